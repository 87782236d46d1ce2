#pragma once

#include <QElapsedTimer>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickView>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>

#include "app/AppState.h"
#include "app/MenuBarViewModel.h"
#include "app/OnboardingViewModel.h"
#include "app/WindowActions.h"
#include "app/platform/DesktopKeyMonitors.h"
#include "app/platform/DesktopPermissionProbe.h"
#include "app/platform/JsonSettingsFile.h"
#include "app/platform/QtClipboard.h"
#include "app/platform/QtMainQueue.h"
#include "app/platform/X11HotkeyGrabber.h"
#include "app/platform/XTestKeyboard.h"
#include "app/platform/XkbKeymap.h"

namespace quorvel {

// The application: one AppState, a tray icon standing for the menu-bar item, the panel it
// opens, and the onboarding window. The app has no main window and keeps running with all
// windows closed, until Quit.
class QuorvelApp final : public QObject, public WindowActions {
  Q_OBJECT

 public:
  QuorvelApp();
  ~QuorvelApp() override;

  void openOnboardingWindow() override;
  void activateApplication() override;
  void terminateApplication() override;

 private:
  // Draws the state's symbol in the colour the tray asks for or that stands out from its panel;
  // true when the desktop gave that colour, false when the theme's text colour stood in.
  bool updateTrayIcon();
  // Without a tray the panel is an ordinary window, shown from the start.
  bool panelIsWindow() const { return !trayAvailable_; }
  void togglePanel();
  void showPanel();
  void placePanel();
  void panelShown();
  void panelHidden();
  // Opens the onboarding window 0.2 s from now and brings the app forward.
  void showOnboarding();

  // Desktop stand-ins.
  std::unique_ptr<XkbKeymap> keymap_;
  std::unique_ptr<X11HotkeyGrabber> grabber_;
  std::unique_ptr<XTestKeyboard> keyboard_;
  std::unique_ptr<KeyboardEventPoster> noKeyboard_;
  std::unique_ptr<KeyCharacterSource> noCharacters_;
  std::unique_ptr<DesktopPermissionProbe> permissions_;
  JsonSettingsFile settings_;
  QtClipboard clipboard_;
  QtMainQueue mainQueue_;
  std::unique_ptr<DesktopKeyMonitors> monitors_;
  std::unique_ptr<SerialQueue> background_;

  std::unique_ptr<AppState> appState_;
  std::unique_ptr<MenuBarViewModel> panelModel_;

  QQmlEngine engine_;
  QSystemTrayIcon tray_;
  bool trayAvailable_ = true;
  QString trayIconName_;
  QColor trayIconColor_;
  QTimer trayPlacement_;
  int trayPlacementChecks_ = 0;
  std::unique_ptr<QQuickView> panel_;
  QElapsedTimer sincePanelHidden_;
  QPointer<QQuickView> onboarding_;
  QPointer<OnboardingViewModel> onboardingModel_;
};

}  // namespace quorvel
