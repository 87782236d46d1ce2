/*
 * Finds which modifier bits carry Alt, Super and Num Lock on a display, then translates between
 * those bits and the app's own flags and masks. The display is consulted only in fromDisplay;
 * later conversions are plain bit tests on the stored layout. Without a display or a mapping the
 * default bits stay.
 */
#include "app/platform/X11Modifiers.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "app/KeyCodes.h"

namespace quorvel {

X11ModifierLayout X11ModifierLayout::fromDisplay(Display* display) {
  X11ModifierLayout layout;
  if (!display) return layout;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return layout;
  unsigned alt = 0, super = 0, numLock = 0;
  // Rows 3..7 are Mod1..Mod5.
  for (int row = 3; row < 8; ++row) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[row * map->max_keypermod + i];
      // Rows have a fixed width, so unused slots are filled with keycode 0.
      if (code == 0) continue;
      const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
      const unsigned bit = 1u << row;
      if (sym == XK_Alt_L || sym == XK_Alt_R) alt |= bit;
      if (sym == XK_Super_L || sym == XK_Super_R) super |= bit;
      if (sym == XK_Num_Lock) numLock |= bit;
    }
  }
  XFreeModifiermap(map);
  // A bit that carries two of them (some layouts put Super on Mod1 beside Alt) goes to Alt; a
  // modifier not found keeps its usual bit.
  auto lowestBit = [](unsigned bits) { return bits & (~bits + 1); };
  if (alt) layout.alt = lowestBit(alt);
  // Alt has to be settled first. With Alt on 0x08 and Super on 0x48, 0x40 is left; with Super on
  // 0x08 alone, nothing is, and the default stays.
  if (const unsigned superOnly = super & ~layout.alt) layout.super = lowestBit(superOnly);
  if (numLock) layout.numLock = lowestBit(numLock);
  return layout;
}

std::uint64_t X11ModifierLayout::eventFlags(unsigned state) const {
  std::uint64_t flags = 0;
  if (state & ShiftMask) flags |= keys::flagShift;
  if (state & LockMask) flags |= keys::flagCapsLock;
  if (state & ControlMask) flags |= keys::flagControl;
  if (state & alt) flags |= keys::flagOption;
  if (state & super) flags |= keys::flagCommand;
  return flags;
}

// Lock bits are left out here; X11HotkeyGrabber adds each lock combination itself when it grabs.
unsigned X11ModifierLayout::xModifiers(std::uint32_t mask) const {
  unsigned modifiers = 0;
  if (mask & keys::controlMask) modifiers |= ControlMask;
  if (mask & keys::optionMask) modifiers |= alt;
  if (mask & keys::shiftMask) modifiers |= ShiftMask;
  if (mask & keys::commandMask) modifiers |= super;
  return modifiers;
}

unsigned X11ModifierLayout::lockBits() const { return LockMask | numLock; }

}  // namespace quorvel
