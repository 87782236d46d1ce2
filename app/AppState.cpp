/*
 * Runs the dictation cycle as a state machine: a hotkey press reaches toggleRecording, which
 * starts a recording, stops one to transcribe and paste it, or does nothing, depending on the
 * current state. Slow service calls go through runInBackground, whose completions come back
 * through the main queue and set the resulting state; the two busy states are set before their
 * work is posted. The constructor reads the stored hotkey before registering it and starts the
 * model load last. A failure in background work ends in the error state with a readable message.
 */
#include "app/AppState.h"

#include "app/AppErrors.h"
#include "app/StdoutLine.h"

namespace quorvel {

namespace {

// The fallback covers both a missing key and a stored value that exactUInt32 cannot convert.
std::uint32_t storedUInt32(const SettingsStore& settings, const char* key, std::uint32_t fallback) {
  const std::optional<nlohmann::json> value = settings.object(key);
  if (!value) return fallback;
  return exactUInt32(*value).value_or(fallback);
}

// Calling an empty std::function throws, and hotkey presses pass no callback, so emptiness is
// tested here.
void finish(const std::function<void()>& done) {
  if (done) done();
}

}  // namespace

// self_ owns only a heap cell holding this pointer, not the object; its expiry marks the end of
// the object's life. It must exist before setupHotkey and prewarmAsr take weak copies.
AppState::AppState(AppServices services, AppEnvironment environment, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      environment_(environment),
      self_(std::make_shared<AppState*>(this)) {
  hotkeyCode_ = storedUInt32(environment_.settings, hotkeyCodeKey, defaultHotkeyCode);
  hotkeyModifiers_ =
      storedUInt32(environment_.settings, hotkeyModifiersKey, defaultHotkeyModifiers);
  hasCompletedOnboarding_ = environment_.settings.boolean(hasCompletedOnboardingKey);

  checkAccessibilityPermissions();
  setupHotkey();
  prewarmAsr();
}

AppState::~AppState() {
  // Pending completions hold this object weakly; they are dropped from here on.
  self_.reset();
}

void AppState::setHasCompletedOnboarding(bool completed) {
  hasCompletedOnboarding_ = completed;
  environment_.settings.setObject(hasCompletedOnboardingKey, completed);
  emit hasCompletedOnboardingChanged();
}

void AppState::setState(RecordingState state) {
  state_ = std::move(state);
  emit stateChanged();
}

void AppState::setLastTranscript(std::string text) {
  lastTranscript_ = std::move(text);
  emit lastTranscriptChanged();
}

bool AppState::isMicrophoneAuthorized() const {
  return environment_.permissions.microphoneStatus() == MicrophoneAuthorization::authorized;
}

bool AppState::isAccessibilityAuthorized() const {
  return environment_.permissions.isAccessibilityTrusted(false);
}

bool AppState::allPermissionsGranted() const {
  return isMicrophoneAuthorized() && isAccessibilityAuthorized();
}

void AppState::checkAccessibilityPermissions() {
  const bool trusted = environment_.permissions.isAccessibilityTrusted(false);
  writeLine(std::string("AppState: Accessibility permissions granted: ") +
            (trusted ? "true" : "false"));
  // A missing permission is only logged; construction goes on to register the hotkey anyway.
  if (!trusted) {
    writeLine(
        "AppState: WARNING - Accessibility permissions are REQUIRED for global hotkeys and "
        "pasting.");
  }
}

void AppState::setupHotkey() {
  std::weak_ptr<AppState*> weakSelf = self_;
  // Installed before registration, so that the first press already finds its handler.
  services_.hotkeyService->onTrigger = [weakSelf] {
    if (std::shared_ptr<AppState*> self = weakSelf.lock()) (*self)->toggleRecording();
  };
  services_.hotkeyService->registerHotkey(hotkeyCode_, hotkeyModifiers_);
  emit hotkeyProblemChanged();
}

void AppState::prewarmAsr() {
  // Set before the work is posted, so that presses are ignored until setup has finished or failed.
  setState(RecordingState::loadingModel());
  AsrService* asr = services_.asrService.get();
  runInBackground(
      [asr] { asr->setup(); },
      [this](std::exception_ptr error) {
        if (!error) {
          setState(RecordingState::idle());
        } else {
          setState(RecordingState::error("Model load failed: " + errors::describe(error)));
        }
      });
}

void AppState::toggleRecording(std::function<void()> done) {
  writeLine("AppState: [TOGGLE] Current state: " + state_.description());
  switch (state_.kind()) {
    case RecordingState::Kind::loadingModel:
    case RecordingState::Kind::processing:
      writeLine("AppState: [TOGGLE] Ignoring - model loading or processing");
      finish(done);
      return;
    case RecordingState::Kind::recording:
      writeLine("AppState: [TOGGLE] Stopping and transcribing...");
      stopAndTranscribe(std::move(done));
      return;
    case RecordingState::Kind::idle:
    // An error does not block the app: the next press starts a new recording, as from idle.
    case RecordingState::Kind::error:
      writeLine("AppState: [TOGGLE] Starting recording...");
      startRecording(std::move(done));
      return;
  }
}

void AppState::startRecording(std::function<void()> done) {
  AudioCaptureService* audio = services_.audioService.get();
  runInBackground(
      [audio] { audio->startRecording(); },
      [this, done](std::exception_ptr error) {
        if (!error) {
          setState(RecordingState::recording());
        } else {
          setState(RecordingState::error("Failed to start recording: " + errors::describe(error)));
        }
        // Called after the state change on both paths, so the callback sees the outcome. It is not
        // called if this object is destroyed first.
        finish(done);
      });
}

void AppState::stopAndTranscribe(std::function<void()> done) {
  // Set before anything else, so that presses during the stop are ignored.
  setState(RecordingState::processing());
  AudioCaptureService* audio = services_.audioService.get();
  AsrService* asr = services_.asrService.get();
  // Shared by both closures: the background work writes it before the completion is posted, and
  // the completion reads it afterwards, so no lock is needed.
  auto text = std::make_shared<std::string>();
  runInBackground(
      [audio, asr, text] {
        // A recording that cannot be brought to 16 kHz fails here like a transcription does,
        // rather than reaching the recogniser at the wrong rate.
        const std::vector<float> samples = audio->stopRecording();
        *text = asr->transcribe(samples);
      },
      [this, done, text](std::exception_ptr error) {
        if (!error) {
          setLastTranscript(*text);
          // An empty transcript still replaces the previous one but pastes nothing.
          if (!text->empty()) services_.pasteService->paste(*text);
          setState(RecordingState::idle());
        } else {
          setState(RecordingState::error("Transcription failed: " + errors::describe(error)));
        }
        finish(done);
      });
}

void AppState::updateHotkey(std::uint32_t keyCode, std::uint32_t modifiers) {
  hotkeyCode_ = keyCode;
  emit hotkeyCodeChanged();
  hotkeyModifiers_ = modifiers;
  emit hotkeyModifiersChanged();
  environment_.settings.setObject(hotkeyCodeKey, keyCode);
  environment_.settings.setObject(hotkeyModifiersKey, modifiers);
  services_.hotkeyService->registerHotkey(keyCode, modifiers);
  emit hotkeyProblemChanged();
}

// Runs work on the background executor, then passes done its exception, or null on success,
// through the main queue.
void AppState::runInBackground(std::function<void()> work,
                               std::function<void(std::exception_ptr)> done) {
  std::weak_ptr<AppState*> weakSelf = self_;
  // Taken here so that the background closure need not reach through this object, which may be
  // gone when the work ends.
  Executor* mainQueue = &environment_.mainQueue;
  environment_.background.post(
      [work = std::move(work), done = std::move(done), weakSelf, mainQueue] {
        std::exception_ptr error;
        try {
          work();
        } catch (...) {
          error = std::current_exception();
        }
        mainQueue->post([done, error, weakSelf] {
          // The completions capture a raw this, so they may run only while the cell is alive. The
          // check does not keep the object alive; destruction must therefore not overlap a running
          // completion.
          if (weakSelf.lock()) done(error);
        });
      });
}

}  // namespace quorvel
