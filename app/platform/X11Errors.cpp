#include "app/platform/X11Errors.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace quorvel {

namespace {

std::mutex& trapMutex() {
  static std::mutex mutex;
  return mutex;
}

// The first error seen per display while a trap is open on it.
std::map<Display*, int>& openTraps() {
  static std::map<Display*, int> traps;
  return traps;
}

int recordError(Display* display, XErrorEvent* event) {
  std::lock_guard lock(trapMutex());
  auto it = openTraps().find(display);
  if (it != openTraps().end() && it->second == 0) it->second = event->error_code;
  return 0;
}

}  // namespace

void initializeX11Threads() { XInitThreads(); }

void installX11ErrorHandler() {
  // Set again on every call: the toolkit installs a handler of its own when it connects, and a
  // handler set before that would be gone, and with it every refused grab.
  XSetErrorHandler(recordError);
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
  installX11ErrorHandler();
  std::lock_guard lock(trapMutex());
  openTraps()[display_] = 0;
}

X11ErrorTrap::~X11ErrorTrap() { finish(); }

int X11ErrorTrap::finish() {
  if (finished_) return error_;
  XSync(display_, False);
  std::lock_guard lock(trapMutex());
  error_ = openTraps()[display_];
  openTraps().erase(display_);
  finished_ = true;
  return error_;
}

}  // namespace quorvel
