#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "app/PasteService.h"
#include "app/platform/X11Modifiers.h"
#include "app/platform/XkbKeymap.h"

namespace quorvel {

// Synthetic keystrokes through the XTEST extension, on a display connection of its own (main
// thread only). The events reach whichever window has the keyboard focus.
//
// The posted events are application shortcuts: the command flag, the shortcut modifier of the
// settings format, is typed as Control, which plays that part in Linux applications (Control+V
// pastes). Modifier keys the user still holds are released first, so that the shortcut arrives
// with its own modifier alone.
//
// It also tells the paste which application has the focus, by that window's class.
class XTestKeyboard final : public KeyboardEventPoster, public FocusedWindowProbe {
 public:
  // Null without a display. `keymap` may be null (then only V can be found, by its keysym).
  static std::unique_ptr<XTestKeyboard> open(const XkbKeymap* keymap);
  ~XTestKeyboard() override;
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  // Whether the display offers XTEST, asked afresh on each call: without it no synthetic key
  // reaches any application.
  bool hasXTest();

  std::optional<SyntheticKeyEvent> makeKeyEvent(std::uint16_t virtualKey, bool keyDown) override;
  void post(const SyntheticKeyEvent& event) override;

  // The class of the focused window, or of the nearest ancestor that has one (the focus may
  // sit on a child window of the application's top-level window).
  std::optional<WindowClass> focusedWindowClass() override;

 private:
  XTestKeyboard(Display* display, const XkbKeymap* keymap);
  std::optional<unsigned> keycodeFor(std::uint16_t virtualKey) const;
  void releaseHeldKeys();
  std::vector<unsigned> modifierKeycodes(std::uint64_t flags) const;

  Display* display_;
  const XkbKeymap* keymap_;
};

}  // namespace quorvel
