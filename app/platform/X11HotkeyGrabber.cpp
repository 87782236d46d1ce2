#include "app/platform/X11HotkeyGrabber.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <vector>

#include "app/platform/X11Errors.h"

namespace quorvel {

std::unique_ptr<X11HotkeyGrabber> X11HotkeyGrabber::open() {
  installX11ErrorHandler();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    XCloseDisplay(display);
    return nullptr;
  }
  return std::unique_ptr<X11HotkeyGrabber>(new X11HotkeyGrabber(display, wakeFd));
}

X11HotkeyGrabber::X11HotkeyGrabber(Display* display, int wakeFd)
    : display_(display), wakeFd_(wakeFd), layout_(X11ModifierLayout::fromDisplay(display)) {
  // A held key then arrives as presses without releases in between, so a press that follows
  // another one of the same key is a repeat, and a press after a release is a new one.
  XkbSetDetectableAutoRepeat(display_, True, nullptr);
  thread_ = std::thread([this] { run(); });
}

X11HotkeyGrabber::~X11HotkeyGrabber() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  XCloseDisplay(display_);
  close(wakeFd_);
}

void X11HotkeyGrabber::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
}

void X11HotkeyGrabber::perform(std::function<void()> command) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard lock(mutex_);
    commands_.push_back([command = std::move(command), done] {
      command();
      done->set_value();
    });
  }
  wake();
  finished.wait();
}

std::optional<std::uint64_t> X11HotkeyGrabber::grab(unsigned keycode, unsigned modifiers,
                                                    Handler handler, std::string* refusal) {
  std::optional<std::uint64_t> id;
  int error = 0;
  perform([&] {
    error = grabAllLockVariants(keycode, modifiers);
    if (error != 0) return;
    id = nextId_++;
    grabs_[*id] = Grab{keycode, modifiers, std::move(handler)};
  });
  if (!id && refusal) {
    *refusal =
        error == BadAccess ? "another application uses this shortcut" : "the X server refused it";
  }
  return id;
}

void X11HotkeyGrabber::ungrab(std::uint64_t id) {
  perform([&] {
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    const Grab grab = it->second;
    grabs_.erase(it);
    // Another registration may hold the same combination; keep the server's grab for it.
    for (const auto& [otherId, other] : grabs_) {
      if (other.keycode == grab.keycode && other.modifiers == grab.modifiers) return;
    }
    ungrabAllLockVariants(grab.keycode, grab.modifiers);
    // Its release may now go to another window; the next press must count as a new one.
    heldKeys_.erase(grab.keycode);
  });
}

int X11HotkeyGrabber::grabAllLockVariants(unsigned keycode, unsigned modifiers) {
  const Window root = DefaultRootWindow(display_);
  const unsigned lockVariants[] = {0u, LockMask, layout_.numLock, LockMask | layout_.numLock};
  X11ErrorTrap trap(display_);
  for (unsigned locks : lockVariants) {
    XGrabKey(display_, static_cast<int>(keycode), modifiers | locks, root, False, GrabModeAsync,
             GrabModeAsync);
  }
  const int error = trap.finish();
  if (error == 0) return 0;
  ungrabAllLockVariants(keycode, modifiers);
  std::fprintf(stderr,
               "Quorvel: the shortcut (X keycode %u, modifiers 0x%x) cannot be grabbed: %s\n",
               keycode, modifiers,
               error == BadAccess ? "another application holds it" : "the X server refused it");
  return error;
}

void X11HotkeyGrabber::ungrabAllLockVariants(unsigned keycode, unsigned modifiers) {
  const Window root = DefaultRootWindow(display_);
  const unsigned lockVariants[] = {0u, LockMask, layout_.numLock, LockMask | layout_.numLock};
  X11ErrorTrap trap(display_);
  for (unsigned locks : lockVariants) {
    XUngrabKey(display_, static_cast<int>(keycode), modifiers | locks, root);
  }
  trap.finish();
}

void X11HotkeyGrabber::run() {
  const int xFd = ConnectionNumber(display_);
  for (;;) {
    std::deque<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      commands.swap(commands_);
    }
    for (auto& command : commands) command();

    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      // The grab holds the keyboard from the press of its key to that key's release; what is
      // typed meanwhile comes here and goes no further.
      if (event.type == KeyRelease) heldKeys_.erase(event.xkey.keycode);
      if (event.type != KeyPress) continue;
      // Only the eight modifier bits take part in a grab; held mouse buttons do not.
      const unsigned state = event.xkey.state & 0xFFu & ~layout_.lockBits();
      bool grabbedKey = false;
      std::vector<Handler> matched;
      for (const auto& [id, grab] : grabs_) {
        if (grab.keycode != event.xkey.keycode) continue;
        grabbedKey = true;
        if (grab.modifiers == state) matched.push_back(grab.handler);
      }
      if (!grabbedKey) continue;
      const bool isRepeat = !heldKeys_.insert(event.xkey.keycode).second;
      for (const Handler& handler : matched) {
        handler(event.xkey.keycode, event.xkey.state, isRepeat);
      }
    }

    pollfd fds[2] = {{xFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t got = read(wakeFd_, &count, sizeof count);
    }
  }
}

}  // namespace quorvel
