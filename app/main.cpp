#include <unistd.h>

#include <QApplication>
#include <clocale>
#include <cstdio>
#include <memory>

#include "app/QuorvelApp.h"
#include "app/platform/DesktopSession.h"
#include "app/platform/X11Errors.h"

int main(int argc, char** argv) {
  // Several threads talk to the X server on connections of their own.
  quorvel::initializeX11Threads();
  // The app lives on X11 (or XWayland): global shortcuts and synthetic keys need it.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");

  // Without a display the toolkit would abort with advice about reinstalling; say what is wrong.
  std::string displayName = "none";
  if (qgetenv("QT_QPA_PLATFORM") == "xcb") {
    const quorvel::X11DisplayCheck display = quorvel::checkX11Display();
    if (!display.displayName) {
      std::fprintf(stderr,
                   "Quorvel: no X display: %s. Quorvel needs an X11 desktop session (or "
                   "XWayland); start it from one.\n",
                   display.problem.c_str());
      return 1;
    }
    displayName = *display.displayName;
  }
  std::optional<long long> holder;
  const std::unique_ptr<quorvel::SingleInstanceLock> instance =
      quorvel::SingleInstanceLock::acquire(
          quorvel::instanceLockPath(std::getenv("XDG_RUNTIME_DIR"), getuid(), displayName),
          &holder);
  if (!instance) {
    const std::string process = holder ? " (process " + std::to_string(*holder) + ")" : "";
    std::fprintf(stderr, "Quorvel: already running on display %s%s; not starting a second copy\n",
                 displayName.c_str(), process.c_str());
    return 1;
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvel"));
  QApplication::setOrganizationName(QStringLiteral("Quorvel"));
  // No main window: closing the onboarding window or the panel must not end the app.
  QApplication::setQuitOnLastWindowClosed(false);
  // Qt sets the process locale from the environment; numbers in texts never follow it anyway.
  std::setlocale(LC_NUMERIC, "C");

  quorvel::QuorvelApp app;
  return QApplication::exec();
}
