#pragma once

#include <QObject>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "app/AsrService.h"
#include "app/AudioCaptureService.h"
#include "app/Executor.h"
#include "app/HotkeyService.h"
#include "app/PasteService.h"
#include "app/PermissionProbe.h"
#include "app/RecordingState.h"
#include "app/Settings.h"

namespace quorvel {

// The four services the app's state owns.
struct AppServices {
  std::unique_ptr<AudioCaptureService> audioService;
  std::unique_ptr<AsrService> asrService;
  std::unique_ptr<PasteService> pasteService;
  std::unique_ptr<HotkeyService> hotkeyService;
};

// Where the state's work runs and what it reads the platform through. `mainQueue` runs jobs on
// the thread that owns the state; `background` runs the services' blocking calls (capture start
// and stop, model preparation, recognition), one after the other.
struct AppEnvironment {
  PermissionProbe& permissions;
  SettingsStore& settings;
  Executor& mainQueue;
  Executor& background;
};

// The one object that holds the dictation app's state and runs the recording state machine:
// a hot-key press starts a recording, the next one stops it, the recording is transcribed and
// the text pasted. Lives on the main thread; every change is announced after it is stored.
class AppState : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* hotkeyCodeKey = "hotkeyCode";
  static constexpr const char* hotkeyModifiersKey = "hotkeyModifiers";
  static constexpr const char* hasCompletedOnboardingKey = "hasCompletedOnboarding";
  static constexpr std::uint32_t defaultHotkeyCode = 1;          // S
  static constexpr std::uint32_t defaultHotkeyModifiers = 4352;  // control and command

  // Reads the settings, checks the accessibility trust, registers the hot key and starts the
  // recogniser's preparation (the state is loadingModel until it ends). Never fails.
  AppState(AppServices services, AppEnvironment environment, QObject* parent = nullptr);
  ~AppState() override;

  const RecordingState& state() const { return state_; }
  const std::string& lastTranscript() const { return lastTranscript_; }
  std::uint32_t hotkeyCode() const { return hotkeyCode_; }
  std::uint32_t hotkeyModifiers() const { return hotkeyModifiers_; }
  bool hasCompletedOnboarding() const { return hasCompletedOnboarding_; }
  // Stores the flag in the settings as well.
  void setHasCompletedOnboarding(bool completed);

  // The hot key's action. `done` runs once the step it started has finished: a start once
  // capture runs or has failed, a stop once the text is stored and pasted or the failure is
  // recorded, an ignored press at once.
  void toggleRecording(std::function<void()> done = {});

  // Stores and registers a new shortcut. Any pair is accepted.
  void updateHotkey(std::uint32_t keyCode, std::uint32_t modifiers);

  // Why the shortcut does not work in other applications, absent while it does.
  const std::optional<std::string>& hotkeyProblem() const {
    return services_.hotkeyService->shortcutProblem();
  }

  // Asked afresh on every read.
  bool isMicrophoneAuthorized() const;
  bool isAccessibilityAuthorized() const;
  bool allPermissionsGranted() const;

  AudioCaptureService& audioService() { return *services_.audioService; }
  AsrService& asrService() { return *services_.asrService; }
  PasteService& pasteService() { return *services_.pasteService; }
  HotkeyService& hotkeyService() { return *services_.hotkeyService; }

 signals:
  void stateChanged();
  void lastTranscriptChanged();
  void hotkeyCodeChanged();
  void hotkeyModifiersChanged();
  void hasCompletedOnboardingChanged();
  void hotkeyProblemChanged();

 private:
  void setState(RecordingState state);
  void setLastTranscript(std::string text);

  void checkAccessibilityPermissions();
  void setupHotkey();
  void prewarmAsr();
  void startRecording(std::function<void()> done);
  void stopAndTranscribe(std::function<void()> done);

  // Runs `work` on the background executor and then `done` on the main queue with its error
  // (null on success), unless this object is gone by then.
  void runInBackground(std::function<void()> work, std::function<void(std::exception_ptr)> done);

  AppServices services_;
  AppEnvironment environment_;
  RecordingState state_ = RecordingState::idle();
  std::string lastTranscript_;
  std::uint32_t hotkeyCode_ = defaultHotkeyCode;
  std::uint32_t hotkeyModifiers_ = defaultHotkeyModifiers;
  bool hasCompletedOnboarding_ = false;
  std::shared_ptr<AppState*> self_;
};

}  // namespace quorvel
