#pragma once

#include <cstdint>

typedef struct _XDisplay Display;

namespace quorvel {

// Which of the X modifier bits Mod1..Mod5 carry Alt, Super and Num Lock on this display (Shift,
// Lock and Control have fixed bits). Command maps to Super and Option to Alt.
struct X11ModifierLayout {
  unsigned alt = 1u << 3;      // Mod1Mask
  unsigned super = 1u << 6;    // Mod4Mask
  unsigned numLock = 1u << 4;  // Mod2Mask

  // Reads the display's modifier mapping; keeps the usual bits for a modifier it does not find.
  static X11ModifierLayout fromDisplay(Display* display);

  // The key event flags of an X event state (Shift, Lock, Control and the Alt and Super bits).
  std::uint64_t eventFlags(unsigned state) const;
  // The X modifier bits of a shortcut mask.
  unsigned xModifiers(std::uint32_t mask) const;
  // The lock bits whose state must not affect a grab.
  unsigned lockBits() const;
};

}  // namespace quorvel
