#pragma once

#include <functional>

namespace quorvel {

// The microphone permission's status values.
enum class MicrophoneAuthorization : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3,
};

// The two permissions dictation needs: recording the microphone, and sending synthetic keys to
// other applications (the accessibility trust). Reads never ask the user and never block: the
// onboarding window polls them every second on the main thread.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;

  virtual MicrophoneAuthorization microphoneStatus() = 0;

  // With `prompt`, also asks the desktop to show its own prompt where it has one.
  virtual bool isAccessibilityTrusted(bool prompt) = 0;

  // Asks for microphone access; `completion` receives whether it was granted, on any thread.
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace quorvel
