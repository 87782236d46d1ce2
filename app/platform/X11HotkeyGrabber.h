#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/platform/X11Modifiers.h"

namespace quorvel {

// Global shortcuts on X11: passive key grabs on the root window, on a display connection and a
// thread of their own. A grabbed press is taken: it reaches no other window. Replaying it to the
// focused window instead would hand terminals and toolkits that ignore Super a bare Control+S
// (a terminal takes that for XOFF and stops its output). Only the grabbed combinations are ever
// seen: no other keystroke reaches this process.
class X11HotkeyGrabber {
 public:
  // Called on the grabber's thread with the press's keycode and modifier state, and whether the
  // press is one the server repeats while the key is held (every press until its release).
  using Handler = std::function<void(unsigned keycode, unsigned state, bool isRepeat)>;

  // Null when no X display can be opened.
  static std::unique_ptr<X11HotkeyGrabber> open();
  ~X11HotkeyGrabber();
  X11HotkeyGrabber(const X11HotkeyGrabber&) = delete;
  X11HotkeyGrabber& operator=(const X11HotkeyGrabber&) = delete;

  const X11ModifierLayout& modifierLayout() const { return layout_; }

  // Grabs the key with exactly these modifiers, whatever the state of Caps Lock and Num Lock.
  // Absent when the server refuses (another client holds the combination: reported on
  // standard error, and in `refusal` as a text for the user).
  std::optional<std::uint64_t> grab(unsigned keycode, unsigned modifiers, Handler handler,
                                    std::string* refusal = nullptr);
  void ungrab(std::uint64_t id);

 private:
  struct Grab {
    unsigned keycode;
    unsigned modifiers;
    Handler handler;
  };

  X11HotkeyGrabber(Display* display, int wakeFd);
  void run();
  // Runs `command` on the grabber's thread and waits for it.
  void perform(std::function<void()> command);
  void wake();
  // 0 on success, else the X error code.
  int grabAllLockVariants(unsigned keycode, unsigned modifiers);
  void ungrabAllLockVariants(unsigned keycode, unsigned modifiers);

  Display* display_;
  int wakeFd_;
  X11ModifierLayout layout_;
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  std::map<std::uint64_t, Grab> grabs_;  // the grabber's thread only
  std::set<unsigned> heldKeys_;          // grabbed keys pressed and not yet released; ditto
  std::uint64_t nextId_ = 1;
  std::thread thread_;
};

}  // namespace quorvel
