#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include "app/AppState.h"
#include "app/Executor.h"
#include "app/PermissionProbe.h"

namespace quorvel {

// What the onboarding window shows and does. One is made for each opening of the window, so
// both flags start false every time. Main thread only.
class OnboardingViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool micAuthorized READ micAuthorized NOTIFY permissionsChanged)
  Q_PROPERTY(bool accessibilityAuthorized READ accessibilityAuthorized NOTIFY permissionsChanged)
  Q_PROPERTY(bool allReady READ allReady NOTIFY permissionsChanged)
  Q_PROPERTY(QString finishLabel READ finishLabel NOTIFY permissionsChanged)

 public:
  OnboardingViewModel(AppState& appState, PermissionProbe& permissions, Executor& mainQueue,
                      QObject* parent = nullptr);

  bool micAuthorized() const { return micAuthorized_; }
  bool accessibilityAuthorized() const { return accessibilityAuthorized_; }
  bool allReady() const { return micAuthorized_ && accessibilityAuthorized_; }
  QString finishLabel() const;

  // Refreshes both flags.
  Q_INVOKABLE void checkPermissions();
  // The microphone row's Grant action.
  Q_INVOKABLE void requestMic();
  // The accessibility row's Grant action: asks the desktop for its prompt; the flag follows on
  // the next check.
  Q_INVOKABLE void openAccessibilitySettings();
  // The finish button: marks onboarding as completed, then closes the window.
  Q_INVOKABLE void completeSetup();

  // The content was shown: check at once, then every second until it is hidden.
  void contentShown();
  void contentHidden();

 signals:
  void permissionsChanged();
  void dismissRequested();

 private:
  void setFlags(bool mic, bool accessibility);

  AppState& appState_;
  PermissionProbe& permissions_;
  Executor& mainQueue_;
  bool micAuthorized_ = false;
  bool accessibilityAuthorized_ = false;
  QTimer timer_;
  std::shared_ptr<OnboardingViewModel*> self_;
};

}  // namespace quorvel
