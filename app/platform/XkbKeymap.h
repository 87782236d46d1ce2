#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/KeyNames.h"

struct xkb_keymap;
struct xkb_state;

namespace quorvel {

// The keyboard layout, read through libxkbcommon: translates the app's virtual key codes (key
// positions) to the desktop's keycodes and back, and tells what a key types. XKB keycodes are X
// keycodes.
class XkbKeymap final : public KeyCharacterSource {
 public:
  // The X server's current keymap; null without a display or the XKB extension.
  static std::unique_ptr<XkbKeymap> fromX11();
  // A keymap compiled from rule names (evdev rules, pc105, the given layout); null when the
  // keyboard data is not installed.
  static std::unique_ptr<XkbKeymap> fromNames(const std::string& layout);
  ~XkbKeymap() override;
  XkbKeymap(const XkbKeymap&) = delete;
  XkbKeymap& operator=(const XkbKeymap&) = delete;

  // The keycode of the key at a virtual key's position; absent when this keyboard lacks it.
  std::optional<std::uint32_t> keycode(std::uint32_t virtualKey) const;
  // The virtual key code of a keycode; keys without one come back as rawKeycodeBase + keycode.
  std::uint16_t virtualKey(std::uint32_t keycode) const;

  // What the key types at the base level, with no modifier held; absent for keys that type
  // nothing or only a control character.
  std::optional<std::string> charactersIgnoringModifiers(std::uint16_t virtualKey) override;

 private:
  explicit XkbKeymap(xkb_keymap* keymap);

  xkb_keymap* keymap_;
  xkb_state* state_;
};

}  // namespace quorvel
