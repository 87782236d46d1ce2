#include "app/QuorvelApp.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlContext>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cstdio>

#include "app/RecordingIcon.h"
#include "app/SymbolImages.h"
#include "app/platform/PulseAudioEngine.h"
#include "app/platform/TrayColors.h"

namespace quorvel {

namespace {

// When the desktop has no keyboard layout or no XTEST, keys cannot be named or typed.
class NoKeyboard final : public KeyboardEventPoster {
 public:
  std::optional<SyntheticKeyEvent> makeKeyEvent(std::uint16_t, bool) override {
    return std::nullopt;
  }
  void post(const SyntheticKeyEvent&) override {}
};

class NoCharacters final : public KeyCharacterSource {
 public:
  std::optional<std::string> charactersIgnoringModifiers(std::uint16_t) override {
    return std::nullopt;
  }
};

constexpr int kPanelGap = 4;

}  // namespace

QuorvelApp::QuorvelApp()
    : keymap_(XkbKeymap::fromX11()),
      grabber_(X11HotkeyGrabber::open()),
      keyboard_(XTestKeyboard::open(keymap_.get())),
      noKeyboard_(std::make_unique<NoKeyboard>()),
      noCharacters_(std::make_unique<NoCharacters>()),
      permissions_(std::make_unique<DesktopPermissionProbe>(keyboard_.get())),
      monitors_(std::make_unique<DesktopKeyMonitors>(grabber_.get(), keymap_.get())),
      background_(std::make_unique<SerialQueue>("QuorvelWork")) {
  if (!keymap_ || !grabber_ || !keyboard_) {
    std::fprintf(stderr,
                 "Quorvel: no X11 display; the global shortcut and pasting are unavailable\n");
  }
  KeyboardEventPoster& keyboard =
      keyboard_ ? static_cast<KeyboardEventPoster&>(*keyboard_) : *noKeyboard_;

  AppServices services;
  services.audioService = std::make_unique<AudioCaptureService>(
      *permissions_, AudioActor::make(PulseAudioEngine::factory()));
  services.asrService = std::make_unique<AsrService>(tessaphonRecognizerPreparer());
  services.pasteService = std::make_unique<PasteService>(clipboard_, keyboard, keyboard_.get());
  services.hotkeyService = std::make_unique<HotkeyService>(*monitors_, mainQueue_);
  appState_ = std::make_unique<AppState>(
      std::move(services), AppEnvironment{*permissions_, settings_, mainQueue_, *background_});

  KeyCharacterSource& characters =
      keymap_ ? static_cast<KeyCharacterSource&>(*keymap_) : *noCharacters_;
  panelModel_ = std::make_unique<MenuBarViewModel>(*appState_, *monitors_, characters, *this);

  engine_.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);

  // The tray icon stands for the menu-bar item; its symbol follows the state.
  tray_.setToolTip(QStringLiteral("Quorvel"));
  updateTrayIcon();
  connect(appState_.get(), &AppState::stateChanged, this, &QuorvelApp::updateTrayIcon);
  connect(&tray_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
              togglePanel();
            }
          });
  tray_.show();
  trayAvailable_ = QSystemTrayIcon::isSystemTrayAvailable();
  if (!trayAvailable_) {
    std::fprintf(stderr,
                 "Quorvel: the desktop shows no tray icons; the panel opens as a window instead\n");
  } else {
    // The icon is drawn again once the tray has placed it, in the colour of the panel behind
    // it: looked at every half second for the first 1.5 s (a tray may move the icon once it has
    // placed it), then until the desktop answers, which a busy machine at login may take a while
    // to do, for at most a minute.
    QTimer::singleShot(300, this, &QuorvelApp::updateTrayIcon);
    trayPlacement_.setInterval(500);
    connect(&trayPlacement_, &QTimer::timeout, this, [this] {
      const bool fromDesktop = updateTrayIcon();
      ++trayPlacementChecks_;
      if ((fromDesktop && trayPlacementChecks_ >= 3) || trayPlacementChecks_ >= 120) {
        trayPlacement_.stop();
      }
    });
    trayPlacement_.start();
  }

  // The panel, a window hanging from the tray icon; without a tray, an ordinary window that
  // stays open, and whose closing ends the app as Quit does.
  panel_ = std::make_unique<QQuickView>(&engine_, nullptr);
  if (panelIsWindow()) {
    panel_->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                     Qt::WindowMinimizeButtonHint);
  } else {
    panel_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  }
  panel_->setTitle(QStringLiteral("Quorvel"));
  panel_->setResizeMode(QQuickView::SizeViewToRootObject);
  panel_->setInitialProperties(
      {{QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(panelModel_.get()))}});
  panel_->setSource(QUrl(QStringLiteral("qrc:/qml/MenuBarView.qml")));
  connect(panel_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
    if (visible) {
      panelShown();
    } else {
      panelHidden();
    }
  });
  // Like a menu, the panel closes when another window takes the focus.
  connect(panel_.get(), &QWindow::activeChanged, this, [this] {
    if (!panelIsWindow() && !panel_->isActive() && panel_->isVisible()) panel_->hide();
  });
  if (panelIsWindow()) {
    connect(panel_.get(), &QWindow::visibleChanged, this, [this](bool visible) {
      if (!visible) terminateApplication();
    });
    showPanel();
  }

  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) panelModel_->applicationWillBecomeActive();
          });
}

QuorvelApp::~QuorvelApp() {
  // Work still queued is dropped and the running job is waited for before the services it
  // uses go away.
  background_.reset();
  if (onboarding_) delete onboarding_.data();
  panel_.reset();
  panelModel_.reset();
  appState_.reset();
}

bool QuorvelApp::updateTrayIcon() {
  const QString name = recordingIcon(appState_->state());
  std::optional<std::array<int, 4>> geometry;
  if (const QRect area = tray_.geometry(); area.isValid()) {
    geometry = std::array<int, 4>{area.x(), area.y(), area.width(), area.height()};
  }
  const QColor text = QGuiApplication::palette().color(QPalette::WindowText);
  const std::optional<Rgb> desktop = traySymbolColor(readTrayAppearance(geometry));
  const bool fromDesktop = desktop.has_value();
  const Rgb rgb = desktop.value_or(Rgb{text.red(), text.green(), text.blue()});
  const QColor color(rgb.r, rgb.g, rgb.b);
  if (trayIconName_ == name && trayIconColor_ == color) return fromDesktop;
  trayIconName_ = name;
  trayIconColor_ = color;
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48, 64}) {
    icon.addPixmap(QPixmap::fromImage(renderSymbol(name, color, {side, side})));
  }
  tray_.setIcon(icon);
  return fromDesktop;
}

void QuorvelApp::togglePanel() {
  if (panelIsWindow()) {
    showPanel();
    return;
  }
  if (panel_->isVisible()) {
    panel_->hide();
    return;
  }
  // A click on the tray icon first takes the focus from the open panel, which closes it; that
  // same click must not open it again.
  if (sincePanelHidden_.isValid() && sincePanelHidden_.elapsed() < 300) return;
  showPanel();
}

void QuorvelApp::showPanel() {
  placePanel();
  panel_->show();
  panel_->raise();
  panel_->requestActivate();
}

void QuorvelApp::placePanel() {
  // An ordinary window is placed by the window manager.
  if (panelIsWindow()) return;
  const QRect icon = tray_.geometry();
  const QPoint anchor = icon.isValid() ? icon.center() : QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  const QSize size = panel_->size();
  int x = anchor.x() - size.width() / 2;
  x = std::max(area.left(), std::min(x, area.right() - size.width() + 1));
  int y;
  if (anchor.y() < area.center().y()) {
    y = (icon.isValid() ? icon.bottom() : anchor.y()) + kPanelGap;
  } else {
    y = (icon.isValid() ? icon.top() : anchor.y()) - size.height() - kPanelGap;
  }
  y = std::max(area.top(), std::min(y, area.bottom() - size.height() + 1));
  panel_->setPosition(x, y);
}

void QuorvelApp::panelShown() {
  panelModel_->setupEventMonitor();
  if (appState_->allPermissionsGranted()) return;
  if (!appState_->hasCompletedOnboarding()) showOnboarding();
}

void QuorvelApp::panelHidden() {
  sincePanelHidden_.start();
  panelModel_->panelDidHide();
}

void QuorvelApp::showOnboarding() {
  QTimer::singleShot(200, this, [this] {
    openOnboardingWindow();
    activateApplication();
  });
}

void QuorvelApp::openOnboardingWindow() {
  if (onboarding_) {
    onboarding_->show();
    onboarding_->raise();
    return;
  }
  // A fresh view each time the window opens: its permission flags start false and are checked
  // before the first frame.
  auto* model = new OnboardingViewModel(*appState_, *permissions_, mainQueue_);
  auto* view = new QQuickView(&engine_, nullptr);
  model->setParent(view);
  view->setTitle(QString());
  view->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  view->setMinimumSize(QSize(400, 550));
  view->setMaximumSize(QSize(400, 550));
  view->setResizeMode(QQuickView::SizeViewToRootObject);
  view->setInitialProperties(
      {{QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(model))}});
  view->setSource(QUrl(QStringLiteral("qrc:/qml/OnboardingView.qml")));
  connect(model, &OnboardingViewModel::dismissRequested, view, &QWindow::close);
  connect(view, &QWindow::visibleChanged, view, [view, model](bool visible) {
    if (!visible) {
      model->contentHidden();
      view->deleteLater();
    }
  });
  model->contentShown();
  onboarding_ = view;
  onboardingModel_ = model;
  view->show();
  view->raise();
}

void QuorvelApp::activateApplication() {
  QWindow* window = onboarding_ ? static_cast<QWindow*>(onboarding_.data())
                                : (panel_->isVisible() ? panel_.get() : nullptr);
  if (!window) return;
  window->raise();
  window->requestActivate();
}

void QuorvelApp::terminateApplication() { QCoreApplication::quit(); }

}  // namespace quorvel
