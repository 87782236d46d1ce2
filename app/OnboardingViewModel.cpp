/*
 * Tracks the microphone and accessibility permissions while the onboarding content is shown and
 * announces changes to the view. Two paths meet in setFlags: the timer's checkPermissions, and the
 * answer to requestMic, which is passed through the main queue. completeSetup records the
 * completion before it asks for the window to close.
 */
#include "app/OnboardingViewModel.h"

namespace quorvel {

OnboardingViewModel::OnboardingViewModel(AppState& appState, PermissionProbe& permissions,
                                         Executor& mainQueue, QObject* parent)
    : QObject(parent),
      appState_(appState),
      permissions_(permissions),
      mainQueue_(mainQueue),
      self_(std::make_shared<OnboardingViewModel*>(this)) {
  timer_.setInterval(1000);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &OnboardingViewModel::checkPermissions);
}

QString OnboardingViewModel::finishLabel() const {
  return allReady() ? QStringLiteral("Start Using Quorvel") : QStringLiteral("Finish Setup");
}

void OnboardingViewModel::checkPermissions() {
  const bool mic = permissions_.microphoneStatus() == MicrophoneAuthorization::authorized;
  // False keeps this a plain read; true would ask for the prompt every second.
  const bool accessibility = permissions_.isAccessibilityTrusted(false);
  setFlags(mic, accessibility);
}

void OnboardingViewModel::requestMic() {
  // The answer may come on another thread, or after this object is gone. The weak pointer fails to
  // lock once self_ has died, and posting keeps the flags on the main thread.
  std::weak_ptr<OnboardingViewModel*> weakSelf = self_;
  Executor* mainQueue = &mainQueue_;
  permissions_.requestMicrophoneAccess([weakSelf, mainQueue](bool granted) {
    mainQueue->post([weakSelf, granted] {
      if (std::shared_ptr<OnboardingViewModel*> self = weakSelf.lock()) {
        (*self)->setFlags(granted, (*self)->accessibilityAuthorized_);
      }
    });
  });
}

void OnboardingViewModel::openAccessibilitySettings() { permissions_.isAccessibilityTrusted(true); }

void OnboardingViewModel::completeSetup() {
  appState_.setHasCompletedOnboarding(true);
  emit dismissRequested();
}

void OnboardingViewModel::contentShown() {
  checkPermissions();
  timer_.start();
}

void OnboardingViewModel::contentHidden() { timer_.stop(); }

void OnboardingViewModel::setFlags(bool mic, bool accessibility) {
  // A poll that finds nothing new stays silent; otherwise both flags are stored before the signal,
  // so allReady is read from a matching pair.
  if (mic == micAuthorized_ && accessibility == accessibilityAuthorized_) return;
  micAuthorized_ = mic;
  accessibilityAuthorized_ = accessibility;
  emit permissionsChanged();
}

}  // namespace quorvel
