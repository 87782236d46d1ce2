#include <QApplication>
#include <clocale>

#include "app/QuorvelApp.h"
#include "app/platform/X11Errors.h"

int main(int argc, char** argv) {
  // Several threads talk to the X server on connections of their own.
  quorvel::initializeX11Threads();
  // The app lives on X11 (or XWayland): global shortcuts and synthetic keys need it.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");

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
