#include "app/platform/XTestKeyboard.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

#include "app/KeyCodes.h"
#include "app/platform/X11Errors.h"

namespace quorvel {

std::unique_ptr<XTestKeyboard> XTestKeyboard::open(const XkbKeymap* keymap) {
  installX11ErrorHandler();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::unique_ptr<XTestKeyboard>(new XTestKeyboard(display, keymap));
}

XTestKeyboard::XTestKeyboard(Display* display, const XkbKeymap* keymap)
    : display_(display), keymap_(keymap) {}

XTestKeyboard::~XTestKeyboard() { XCloseDisplay(display_); }

bool XTestKeyboard::hasXTest() {
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  return XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor) == True;
}

std::optional<unsigned> XTestKeyboard::keycodeFor(std::uint16_t virtualKey) const {
  if (keymap_) {
    if (std::optional<std::uint32_t> code = keymap_->keycode(virtualKey)) return *code;
  }
  // Without the key's position, V can still be found by what it types.
  if (virtualKey == keys::keyV) {
    const KeyCode code = XKeysymToKeycode(display_, XK_v);
    if (code != 0) return code;
  }
  return std::nullopt;
}

std::optional<SyntheticKeyEvent> XTestKeyboard::makeKeyEvent(std::uint16_t virtualKey,
                                                             bool keyDown) {
  if (!keycodeFor(virtualKey)) return std::nullopt;
  SyntheticKeyEvent event;
  event.virtualKey = virtualKey;
  event.keyDown = keyDown;
  return event;
}

std::vector<unsigned> XTestKeyboard::modifierKeycodes(std::uint64_t flags) const {
  std::vector<unsigned> codes;
  auto add = [&](KeySym sym) {
    if (KeyCode code = XKeysymToKeycode(display_, sym)) codes.push_back(code);
  };
  if (flags & (keys::flagCommand | keys::flagControl)) add(XK_Control_L);
  if (flags & keys::flagOption) add(XK_Alt_L);
  if (flags & keys::flagShift) add(XK_Shift_L);
  return codes;
}

void XTestKeyboard::releaseHeldKeys() {
  // Whatever the user still holds would join the paste: a modifier changes the keystroke, and
  // the shortcut's own key, held down, keeps the keyboard grabbed, so the paste would come back
  // to this app instead of reaching the focused window (releasing it ends that grab).
  char held[32];
  XQueryKeymap(display_, held);
  XModifierKeymap* map = XGetModifierMapping(display_);
  if (!map) return;
  std::vector<bool> lockKeys(256, false);
  // Lock keys report "down" while locked on some servers; leave them alone.
  for (int i = map->max_keypermod; i < 2 * map->max_keypermod; ++i) {
    lockKeys[map->modifiermap[i]] = true;
  }
  XFreeModifiermap(map);
  for (unsigned code = 8; code < 256; ++code) {
    if (lockKeys[code] || !(held[code / 8] & (1 << (code % 8)))) continue;
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
  }
}

void XTestKeyboard::post(const SyntheticKeyEvent& event) {
  const std::optional<unsigned> keycode = keycodeFor(event.virtualKey);
  if (!keycode || !hasXTest()) return;
  X11ErrorTrap trap(display_);
  const std::vector<unsigned> modifiers = modifierKeycodes(event.flags);
  if (event.keyDown) {
    releaseHeldKeys();
    for (unsigned code : modifiers) XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, *keycode, True, CurrentTime);
  } else {
    XTestFakeKeyEvent(display_, *keycode, False, CurrentTime);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
      XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    }
  }
  XFlush(display_);
}

std::optional<WindowClass> XTestKeyboard::focusedWindowClass() {
  X11ErrorTrap trap(display_);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  const Window root = DefaultRootWindow(display_);
  std::optional<WindowClass> found;
  // A few levels suffice: the focus is the client window or a child of it.
  for (int depth = 0; depth < 16 && focus != None && focus != PointerRoot && focus != root;
       ++depth) {
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(display_, focus, &hint)) {
      found = WindowClass{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      break;
    }
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, focus, &rootReturn, &parent, &children, &count)) break;
    if (children) XFree(children);
    focus = parent;
  }
  // A window that went away while we asked reports an error: nothing is known then.
  if (trap.finish() != 0) return std::nullopt;
  return found;
}

}  // namespace quorvel
