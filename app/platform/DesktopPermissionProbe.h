#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/PermissionProbe.h"
#include "app/platform/PulseConnection.h"
#include "app/platform/XTestKeyboard.h"

namespace quorvel {

// The two permissions as a Linux desktop has them.
//
// Microphone: Linux has no per-application microphone permission; what stands for it is whether
// the sound server lets this process in. A persistent connection is kept: ready means
// authorized, a refusal for lack of access means denied, anything else (no server, still
// connecting) means not determined. A lost connection is retried twice a second, so the status
// follows a server that comes and goes without any read ever blocking.
//
// Accessibility: synthetic keys reach other applications only through the XTEST extension, so
// the process counts as trusted when its display offers it. There is no prompt to show.
class DesktopPermissionProbe final : public PermissionProbe {
 public:
  // `keyboard` may be null (no display: never trusted).
  explicit DesktopPermissionProbe(XTestKeyboard* keyboard);
  ~DesktopPermissionProbe() override;

  MicrophoneAuthorization microphoneStatus() override;
  bool isAccessibilityTrusted(bool prompt) override;
  void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;

 private:
  void onStateChanged();  // loop thread, locked
  void scheduleReconnect();
  void cancelReconnect();
  void resolvePending(bool granted);

  XTestKeyboard* keyboard_;
  std::unique_ptr<PulseConnection> connection_;
  pa_time_event* reconnectTimer_ = nullptr;
  std::vector<std::function<void(bool)>> pending_;
};

}  // namespace quorvel
