/*
 * Drives AppState against fakes for settings, permissions, hotkey monitors, audio input,
 * recogniser, pasteboard and keyboard. A typical test makes the app, lets queued work run with
 * settle(), presses and speaks, then reads the state, the calls the fakes recorded and the log
 * lines. Preparing, starting and transcribing finish only in settle(), so a check made before it
 * sees the state in between. lines.take() hands over the lines gathered since the last take, so an
 * exact comparison needs the earlier ones taken first. The last test covers the text forms and
 * predicates of RecordingState alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "app/AppState.h"
#include "app/KeyCodes.h"
#include "speech/ASR/ASRTypes.h"
#include "tests/app/AppTestSupport.h"

namespace quorvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// As event flags; the hotkey log shows this combination as modifiers 4352, the stored default.
constexpr std::uint64_t kControlCommand = keys::flagControl | keys::flagCommand;

// GoogleTest makes a new fixture for each test, so the fakes start fresh in each; a test that
// loops over cases has to reset what it changed by itself.
class AppStateTest : public ::testing::Test, protected FakeDesktop {
 protected:
  // Leaves the app past model preparation, with the start-up lines dropped so that they do not
  // show up in a test's own comparisons.
  void startedApp() {
    makeApp();
    settle();
    lines.take();
  }
  // One full press: the toggle and the work it queued. Tests that need the state in between call
  // toggleRecording() directly.
  void press() {
    app->toggleRecording();
    settle();
  }
  // About `seconds` of audio at the fake input's rate, in 4096-frame blocks as the tap gives
  // them; channel 0 holds 0.25, the others -0.75.
  void speak(double seconds) {
    // Rounds up to whole blocks: 1 second at 48000 is 11.72 blocks, so 12 are delivered, 49152
    // frames in all.
    const auto blocks = static_cast<int>(std::ceil(seconds * audio.format.sampleRate / 4096));
    for (int b = 0; b < blocks; ++b) {
      // ASSERT returns only from this helper, not from the test, which carries on after a refused
      // block. It also requires the helper to return void.
      ASSERT_TRUE(audio.deliver(
          4096, [](std::uint32_t c, std::uint32_t) { return c == 0 ? 0.25f : -0.75f; }));
    }
  }
  RecordingState::Kind kind() const { return app->state().kind(); }
};

TEST_F(AppStateTest, StartsWithTheStoredDefaultsAndPreparesTheRecogniser) {
  makeApp();
  EXPECT_THAT(lines.take(),
              ElementsAre("AppState: Accessibility permissions granted: true",
                          "HotkeyService: [SYSTEM] Monitors removed.",
                          "HotkeyService: [CONFIG] Targeting KeyCode: 1, Modifiers: 4352",
                          "HotkeyService: [SYSTEM] Monitors installed. If you don't see [EVENT] "
                          "logs below, Accessibility is NOT enabled."));
  EXPECT_EQ(app->hotkeyCode(), 1u);
  EXPECT_EQ(app->hotkeyModifiers(), 4352u);
  EXPECT_FALSE(app->hasCompletedOnboarding());
  // Read before settle(), while the preparation is still queued.
  EXPECT_EQ(kind(), RecordingState::Kind::loadingModel);
  settle();
  EXPECT_EQ(kind(), RecordingState::Kind::idle);
  EXPECT_EQ(recognition.preparations, 1);
  // Nothing is written at first launch.
  EXPECT_EQ(settings.writeCount(), 0);
  ASSERT_EQ(monitors.globals.size(), 1u);
  EXPECT_EQ(monitors.globals.begin()->second.keyCode, 1u);
  EXPECT_EQ(monitors.globals.begin()->second.mask, 4352u);
}

// Missing trust only adds a warning: both monitors are installed all the same.
TEST_F(AppStateTest, WarnsWhenNotTrustedAndRegistersTheHotkeyAnyway) {
  permissions.trusted = false;
  makeApp();
  const auto out = lines.take();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "AppState: Accessibility permissions granted: false");
  EXPECT_EQ(out[1],
            "AppState: WARNING - Accessibility permissions are REQUIRED for global hotkeys and "
            "pasting.");
  EXPECT_EQ(monitors.globals.size(), 1u);
  EXPECT_EQ(monitors.locals.size(), 1u);
}

TEST_F(AppStateTest, ReadsOnlyExactUnsignedValuesFromTheSettings) {
  struct Case {
    nlohmann::json code;
    nlohmann::json modifiers;
    std::uint32_t expectedCode;
    std::uint32_t expectedModifiers;
  };
  // The two settings are judged separately, and a refused one falls back to its default, 1 or
  // 4352. A whole number stored as a double counts (7.0 gives 7), and 4294967295 is the largest
  // value accepted. Negative, fractional, string, null and boolean values are refused, as is
  // 4294967296, one above the 32-bit range.
  const std::vector<Case> cases = {
      {49, 2048, 49, 2048},        {7.0, 0, 7, 0},
      {-1, 4294967296.0, 1, 4352}, {3.5, 4294967295u, 1, 4294967295u},
      {"12", "2048", 1, 4352},     {nullptr, true, 1, 4352},
  };
  for (const Case& c : cases) {
    MemorySettingsStore store;
    store.setObject("hotkeyCode", c.code);
    store.setObject("hotkeyModifiers", c.modifiers);
    // The store has to be in place before makeApp(), because the hotkey is read while the app is
    // made.
    settings = store;
    makeApp();
    EXPECT_EQ(app->hotkeyCode(), c.expectedCode) << c.code.dump();
    EXPECT_EQ(app->hotkeyModifiers(), c.expectedModifiers) << c.modifiers.dump();
    // Lets the queued preparation finish before the app goes away, so that no work from one case
    // runs into the next.
    settle();
    app.reset();
  }
}

TEST_F(AppStateTest, ReadsTheOnboardingFlagAsTheStoreReadsBooleans) {
  // Looser than the hotkey values: numbers and the words YES and no are taken as booleans here,
  // while a string never counts as a key code.
  const std::vector<std::pair<nlohmann::json, bool>> cases = {
      {true, true}, {false, false}, {1, true}, {0, false}, {"YES", true}, {"no", false}};
  for (const auto& [stored, expected] : cases) {
    settings = MemorySettingsStore();
    settings.setObject("hasCompletedOnboarding", stored);
    makeApp();
    EXPECT_EQ(app->hasCompletedOnboarding(), expected) << stored.dump();
    settle();
    app.reset();
  }
}

// Follows one dictation from end to end: the first press starts the capture, the second stops it,
// resamples, transcribes and pastes. The exact log lines also fix the order of the steps.
TEST_F(AppStateTest, DictatesPastesAndReturnsToIdle) {
  startedApp();
  press();
  EXPECT_THAT(lines.take(),
              ElementsAre("AppState: [TOGGLE] Current state: idle",
                          "AppState: [TOGGLE] Starting recording...",
                          "AudioCaptureService: [BRIDGE] Delegating start to Actor...",
                          "AudioActor: [START] Preparing engine on background thread...",
                          "AudioActor: [HARDWARE] Rate: 48000.0, Ch: 2",
                          "AudioActor: [SUCCESS] Recording started."));
  EXPECT_EQ(kind(), RecordingState::Kind::recording);
  EXPECT_EQ(audio.tapBufferSize, 4096u);

  speak(1.0);  // 12 blocks
  press();
  EXPECT_THAT(lines.take(), ElementsAre("AppState: [TOGGLE] Current state: recording",
                                        "AppState: [TOGGLE] Stopping and transcribing...",
                                        "AudioCaptureService: [BRIDGE] Delegating stop to Actor...",
                                        "AudioActor: [STOP] Stopping engine...",
                                        "AudioActor: [DATA] Captured 49152 samples",
                                        "AudioActor: [RESAMPLE] 48000.0 -> 16000.0"));
  EXPECT_EQ(kind(), RecordingState::Kind::idle);
  EXPECT_EQ(app->lastTranscript(), "hello world");

  // Channel 0 only, at 16 kHz: a third of the samples, the level kept.
  ASSERT_EQ(recognition.transcribed.size(), 1u);
  const std::vector<float>& samples = recognition.transcribed[0];
  EXPECT_EQ(samples.size(), 16384u);
  // Averaging the two channels would give (0.25 - 0.75) / 2 = -0.25, so this level shows that
  // channel 0 was taken alone. The middle sample is used because a rate converter may distort the
  // ends.
  EXPECT_NEAR(samples[samples.size() / 2], 0.25f, 1e-3f);

  EXPECT_THAT(pasteboard.calls, ElementsAre("clear", "set:hello world"));
  // The paste is a single Command-V: key down, then key up, with the Command flag on both.
  ASSERT_EQ(keyboard.posted.size(), 2u);
  EXPECT_TRUE(keyboard.posted[0].keyDown);
  EXPECT_FALSE(keyboard.posted[1].keyDown);
  for (const SyntheticKeyEvent& event : keyboard.posted) {
    EXPECT_EQ(event.virtualKey, keys::keyV);
    EXPECT_EQ(event.flags, keys::flagCommand);
  }
}

TEST_F(AppStateTest, AnEmptyTranscriptIsStoredButNotPasted) {
  startedApp();
  recognition.answer = [](const std::vector<float>&) { return std::string(); };
  press();
  speak(1.0);
  bool announced = false;
  // An empty transcript looks the same as one that was never set, so the change signal is what
  // proves the store. It is connected just before the stop to catch only that.
  QObject::connect(app.get(), &AppState::lastTranscriptChanged, [&] { announced = true; });
  press();
  EXPECT_EQ(kind(), RecordingState::Kind::idle);
  EXPECT_TRUE(announced);
  EXPECT_EQ(app->lastTranscript(), "");
  EXPECT_THAT(pasteboard.calls, IsEmpty());
  EXPECT_THAT(keyboard.posted, IsEmpty());
}

TEST_F(AppStateTest, PressesWhileLoadingOrProcessingAreIgnored) {
  // Without settle() the app stays in loadingModel.
  makeApp();
  lines.take();
  app->toggleRecording();
  EXPECT_THAT(lines.take(),
              ElementsAre("AppState: [TOGGLE] Current state: loadingModel",
                          "AppState: [TOGGLE] Ignoring - model loading or processing"));
  settle();
  lines.take();

  press();
  speak(1.0);
  app->toggleRecording();  // stops: processing until the background work is done
  EXPECT_EQ(kind(), RecordingState::Kind::processing);
  lines.take();
  bool done = false;
  // The completion callback runs even for an ignored press, and before toggleRecording() returns,
  // as there is no settle() before the check.
  app->toggleRecording([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_THAT(lines.take(),
              ElementsAre("AppState: [TOGGLE] Current state: processing",
                          "AppState: [TOGGLE] Ignoring - model loading or processing"));
  settle();
  EXPECT_EQ(kind(), RecordingState::Kind::idle);
  // The ignored press neither queued a second transcription nor disturbed the one under way.
  EXPECT_EQ(recognition.transcribed.size(), 1u);
}

TEST_F(AppStateTest, CaptureStartFailuresBecomeTheErrorState) {
  struct Case {
    MicrophoneAuthorization microphone;
    std::optional<std::string> startError;
    std::string message;
    std::string line;
  };
  // The first two cases fail at the microphone permission, before any engine is made. The third
  // passes it and fails when the engine starts, so the hardware line has already been logged by
  // then.
  const std::vector<Case> cases = {
      {MicrophoneAuthorization::notDetermined, std::nullopt,
       "Failed to start recording: Microphone access not authorized",
       "AudioCaptureService: [ERROR] Mic not authorized (status: 0)"},
      {MicrophoneAuthorization::denied, std::nullopt,
       "Failed to start recording: Microphone access not authorized",
       "AudioCaptureService: [ERROR] Mic not authorized (status: 2)"},
      {MicrophoneAuthorization::authorized, std::string("Device busy"),
       "Failed to start recording: Device busy", "AudioActor: [HARDWARE] Rate: 48000.0, Ch: 2"},
  };
  for (const Case& c : cases) {
    permissions.microphone = c.microphone;
    audio.startError = c.startError;
    startedApp();
    // The fake's count runs on from case to case, so it is compared with its value before the
    // press.
    const int enginesBefore = audio.enginesMade;
    press();
    EXPECT_EQ(kind(), RecordingState::Kind::error);
    EXPECT_EQ(app->state().message(), c.message);
    const auto out = lines.take();
    // The cases log different lines around the one of interest, so it is searched for instead of
    // comparing the whole list.
    EXPECT_NE(std::find(out.begin(), out.end(), c.line), out.end()) << c.line;
    if (c.microphone != MicrophoneAuthorization::authorized) {
      EXPECT_EQ(audio.enginesMade, enginesBefore);  // the actor is not touched
    }
    app.reset();
  }
}

TEST_F(AppStateTest, APressInTheErrorStateStartsARecording) {
  permissions.microphone = MicrophoneAuthorization::denied;
  startedApp();
  press();
  ASSERT_EQ(kind(), RecordingState::Kind::error);
  // Changed while the app is alive: the next start succeeds only because the permission is asked
  // for again.
  permissions.microphone = MicrophoneAuthorization::authorized;
  lines.take();
  press();
  const auto out = lines.take();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0],
            "AppState: [TOGGLE] Current state: error(\"Failed to start recording: Microphone "
            "access not authorized\")");
  EXPECT_EQ(out[1], "AppState: [TOGGLE] Starting recording...");
  EXPECT_EQ(kind(), RecordingState::Kind::recording);
}

TEST_F(AppStateTest, ARecordingThatCannotBeResampledEndsInTheErrorState) {
  // A factory that returns no converter stands for a pair of rates that cannot be converted.
  makeApp([](const tessaphon::audio::AudioFormat&, const tessaphon::audio::AudioFormat&) {
    return std::unique_ptr<tessaphon::audio::RateConverter>();
  });
  settle();
  press();
  speak(1.0);
  press();
  EXPECT_EQ(kind(), RecordingState::Kind::error);
  EXPECT_EQ(app->state().message(),
            "Transcription failed: The recording could not be converted to 16 kHz");
  // Nothing reaches the recogniser at the wrong rate.
  EXPECT_THAT(recognition.transcribed, IsEmpty());
  EXPECT_THAT(pasteboard.calls, IsEmpty());
}

TEST_F(AppStateTest, AFailedPreparationIsRetriedByTheNextStop) {
  // The first failure is used up by the preparation at start-up, the second by the first stop; the
  // third attempt succeeds.
  recognition.failuresToCome = 2;
  makeApp();
  settle();
  EXPECT_EQ(app->state().message(), "Model load failed: no network");

  // A failed model load does not block recording. The press starts from the error state, and
  // preparation is tried again only at the stop.
  press();
  speak(1.0);
  press();
  EXPECT_EQ(recognition.preparations, 2);
  // The same cause gets another prefix, depending on whether it struck at start-up or during a
  // stop.
  EXPECT_EQ(app->state().message(), "Transcription failed: no network");

  press();
  speak(1.0);
  press();
  EXPECT_EQ(recognition.preparations, 3);
  EXPECT_EQ(kind(), RecordingState::Kind::idle);
  EXPECT_EQ(app->lastTranscript(), "hello world");

  press();
  speak(1.0);
  press();
  EXPECT_EQ(recognition.preparations, 3);  // prepared once, kept
}

TEST_F(AppStateTest, ATranscriptionFailureKeepsThePreviousTranscript) {
  startedApp();
  press();
  speak(1.0);
  press();
  ASSERT_EQ(app->lastTranscript(), "hello world");
  // Replaced only after a good run, so that there is an earlier transcript to lose.
  recognition.answer = [](const std::vector<float>&) -> std::string {
    throw tessaphon::ASRError::invalidAudioData();
  };
  press();
  press();
  EXPECT_EQ(kind(), RecordingState::Kind::error);
  EXPECT_EQ(app->state().message(),
            "Transcription failed: Invalid audio data provided. Must be at least 1 second of "
            "16kHz audio.");
  EXPECT_EQ(app->lastTranscript(), "hello world");
  // Both calls, clear and set, come from the first dictation; the failed one added none.
  EXPECT_EQ(pasteboard.calls.size(), 2u);
}

// Two quick presses are not merged into a start and a stop. Both starts run, in order: two engines
// made and one stopped leaves one recording.
TEST_F(AppStateTest, APressDuringAStartBeginsASecondStart) {
  startedApp();
  app->toggleRecording();
  app->toggleRecording();  // still idle: the first start has not run yet
  const auto out = lines.take();
  EXPECT_EQ(std::count(out.begin(), out.end(), "AppState: [TOGGLE] Starting recording..."), 2);
  settle();
  EXPECT_EQ(audio.enginesMade, 2);
  EXPECT_EQ(audio.stops, 1);  // the first engine was torn down by the second start
  EXPECT_EQ(kind(), RecordingState::Kind::recording);
}

TEST_F(AppStateTest, HotkeyMatchesToggleFromTheMainQueue) {
  startedApp();
  // Caps Lock is pressed as well, yet the logged modifiers are still 4352 and the event matches,
  // so that flag is left out of the comparison.
  monitors.pressGlobal(KeyEvent{1, kControlCommand | keys::flagCapsLock});
  EXPECT_THAT(lines.take(), ElementsAre("HotkeyService: [EVENT] KeyCode: 1, Modifiers: 4352 "
                                        "(Target: 1/4352)",
                                        "HotkeyService: [MATCH] Triggering Action!"));
  // Never called from inside the monitor's handler.
  EXPECT_EQ(kind(), RecordingState::Kind::idle);
  settle();
  EXPECT_EQ(kind(), RecordingState::Kind::recording);
  // The local monitor leads to the same toggle as the global one: the first press started the
  // recording, this one stops it.
  EXPECT_TRUE(monitors.pressLocal(KeyEvent{1, kControlCommand}));
  settle();
  EXPECT_EQ(kind(), RecordingState::Kind::idle);
}

TEST_F(AppStateTest, UpdateHotkeyStoresAndReregisters) {
  startedApp();
  // The second round sets the same values again: registration is not skipped, and the old monitors
  // are removed first, so there is still one of each kind.
  for (int round = 0; round < 2; ++round) {
    app->updateHotkey(49, 2048);
    EXPECT_THAT(lines.take(),
                ElementsAre("HotkeyService: [SYSTEM] Monitors removed.",
                            "HotkeyService: [CONFIG] Targeting KeyCode: 49, Modifiers: 2048",
                            "HotkeyService: [SYSTEM] Monitors installed. If you don't see "
                            "[EVENT] logs below, Accessibility is NOT enabled."));
    EXPECT_EQ(monitors.globals.size(), 1u);
    EXPECT_EQ(monitors.locals.size(), 1u);
  }
  EXPECT_EQ(settings.values().at("hotkeyCode"), 49);
  EXPECT_EQ(settings.values().at("hotkeyModifiers"), 2048);
  EXPECT_EQ(app->hotkeyCode(), 49u);
  EXPECT_EQ(app->hotkeyModifiers(), 2048u);
  // The old shortcut no longer triggers.
  monitors.pressGlobal(KeyEvent{1, kControlCommand});
  // An event that does not match logs nothing at all, not even an [EVENT] line.
  EXPECT_THAT(lines.take(), IsEmpty());
}

TEST_F(AppStateTest, OnboardingFlagIsStoredOnEveryAssignment) {
  startedApp();
  app->setHasCompletedOnboarding(true);
  EXPECT_EQ(settings.values().at("hasCompletedOnboarding"), true);
  // Launching writes nothing, so the one write counted here belongs to the assignment.
  EXPECT_EQ(settings.writeCount(), 1);
}

TEST_F(AppStateTest, PermissionsAreAskedAfreshAndTrustOnlyWithTheMicrophone) {
  startedApp();
  permissions.microphone = MicrophoneAuthorization::denied;
  // Start-up has already read the trust, so only the change from this value counts.
  const int trustReads = permissions.trustReads;
  EXPECT_FALSE(app->allPermissionsGranted());
  // With the microphone denied the answer is settled, and the trust is not even asked for.
  EXPECT_EQ(permissions.trustReads, trustReads);
  permissions.microphone = MicrophoneAuthorization::authorized;
  EXPECT_TRUE(app->allPermissionsGranted());
  permissions.trusted = false;
  EXPECT_FALSE(app->allPermissionsGranted());
  // Checking the permissions must not bring up a system prompt.
  EXPECT_EQ(permissions.prompts, 0);
}

TEST(RecordingStateTest, TextualForms) {
  const std::vector<std::pair<RecordingState, std::string>> cases = {
      {RecordingState::loadingModel(), "loadingModel"},
      {RecordingState::idle(), "idle"},
      {RecordingState::recording(), "recording"},
      {RecordingState::processing(), "processing"},
      {RecordingState::error("Model load failed: x"), "error(\"Model load failed: x\")"},
      {RecordingState::error("say \"hi\"\\\n\tnow\r"), "error(\"say \\\"hi\\\"\\\\\\n\\tnow\\r\")"},
      {RecordingState::error("caf\xc3\xa9 \x1b"), "error(\"caf\xc3\xa9 \\u{1B}\")"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(state.description(), text);
  EXPECT_TRUE(RecordingState::recording().isRecording());
  EXPECT_FALSE(RecordingState::processing().isRecording());
  EXPECT_TRUE(RecordingState::processing().isProcessing());
  EXPECT_FALSE(RecordingState::error("x").isProcessing());
}

}  // namespace
}  // namespace quorvel::testing
