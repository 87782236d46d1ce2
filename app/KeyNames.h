#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The characters a key types with no modifier held, in the current keyboard layout.
class KeyCharacterSource {
 public:
  virtual ~KeyCharacterSource() = default;
  // Absent or empty when the key types nothing (function keys) or does not exist.
  virtual std::optional<std::string> charactersIgnoringModifiers(std::uint16_t virtualKey) = 0;
};

// The name shown for a key: RETURN, TAB, SPACE, DELETE, ESC and the four arrows by a fixed
// table, any other key by its characters upper-cased, and "K" + the code when it has none.
std::string keyName(std::uint32_t keyCode, KeyCharacterSource& characters);

// A shortcut as shown to the user: the symbols of the set modifiers in the order control,
// option, shift, command, then the key's name ("⌃⌘S").
std::string hotkeyString(std::uint32_t keyCode, std::uint32_t modifiers,
                         KeyCharacterSource& characters);

}  // namespace quorvel
