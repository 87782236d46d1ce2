// Shows the panel or the onboarding window in one chosen state, on the current display, for
// screenshots. The state is reached through the real state machine over fake services.
//
//   quorvel_view_gallery panel <loading|idle|transcript|recording|processing|error|capture>
//   quorvel_view_gallery onboarding <none|microphone|all>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <cstdio>
#include <cstring>

#include "app/MenuBarViewModel.h"
#include "app/OnboardingViewModel.h"
#include "app/SymbolImages.h"
#include "tests/app/AppTestSupport.h"

using namespace quorvel;
using namespace quorvel::testing;

// Exit codes are 2 for missing arguments, 1 when the QML does not load, and otherwise the event
// loop's own code.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s panel|onboarding <state>\n", argv[0]);
    return 2;
  }
  const std::string view = argv[1];
  const std::string state = argv[2];
  QGuiApplication application(argc, argv);

  FakeDesktop desktop;  // its line capture keeps the app's own lines out of a screenshot
  desktop.recognition.answer = [](const std::vector<float>&) {
    return std::string("Remind me to send the quarterly report to Dana before Friday's meeting.");
  };

  if (view == "onboarding") {
    desktop.permissions.microphone = state == "none" ? MicrophoneAuthorization::notDetermined
                                                     : MicrophoneAuthorization::authorized;
    desktop.permissions.trusted = state == "all";
  }
  // The scripted answer and the permissions are in place before the app exists, so nothing it does
  // while starting sees other values.
  desktop.makeApp();
  AppState& app = *desktop.app;
  MenuBarViewModel panelModel(app, desktop.monitors, desktop.characters, desktop.windows);
  OnboardingViewModel onboardingModel(app, desktop.permissions, desktop.mainQueue);

  // Unsettled, the model load stays pending, and that is what keeps the loading state on screen.
  if (state != "loading") desktop.settle();
  // One full dictation, started and stopped. Processing takes this path too, so it begins its
  // second dictation with an earlier transcript in place.
  if (state == "transcript" || state == "processing") {
    app.toggleRecording();
    desktop.settle();
    app.toggleRecording();
    desktop.settle();
  }
  if (state == "recording" || state == "processing") {
    app.toggleRecording();
    desktop.settle();
  }
  if (state == "processing") app.toggleRecording();  // the stop's work is left pending
  // Access is withdrawn only after the app has settled, so the start of the recording is what
  // fails.
  if (state == "error") {
    desktop.permissions.microphone = MicrophoneAuthorization::denied;
    app.toggleRecording();
    desktop.settle();
  }
  if (state == "capture") panelModel.toggleHotkeyRecording();

  QQmlEngine engine;
  // The engine takes ownership of the provider.
  engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
  // Declared after the engine and both models, so the window is destroyed first and its bindings
  // never outlive what they read.
  QQuickView window(&engine, nullptr);
  window.setResizeMode(QQuickView::SizeViewToRootObject);
  QObject* model = view == "panel" ? static_cast<QObject*>(&panelModel)
                                   : static_cast<QObject*>(&onboardingModel);
  // Must come before setSource, which creates the root object with these properties.
  window.setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)}});
  window.setSource(QUrl(view == "panel" ? QStringLiteral("qrc:/qml/MenuBarView.qml")
                                        : QStringLiteral("qrc:/qml/OnboardingView.qml")));
  if (window.status() != QQuickView::Ready) return 1;
  if (view == "panel") {
    window.setFlags(Qt::Tool | Qt::FramelessWindowHint);
    window.setPosition(40, 40);
  } else {
    // The onboarding flags stay false until this call reads the permissions.
    onboardingModel.contentShown();
    window.setTitle(QString());
    window.setPosition(40, 40);
  }
  window.show();
  std::printf("shown\n");
  // Into a pipe stdout is block buffered, so without the flush a waiting script would see the line
  // only at exit.
  std::fflush(stdout);
  const int code = QGuiApplication::exec();
  // Runs work still queued, such as the stop left pending for processing, while the app and the
  // models are alive.
  desktop.settle();
  return code;
}
