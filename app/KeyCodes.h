#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The app stores and shows shortcuts as the platform-neutral virtual key codes and modifier masks
// of its settings format (the defaults 1 and 0x1100 are part of that format), and translates them
// to the desktop's keys only at the edges (app/platform).
namespace quorvel::keys {

// Modifier mask bits of a shortcut.
inline constexpr std::uint32_t commandMask = 0x100;
inline constexpr std::uint32_t shiftMask = 0x200;
inline constexpr std::uint32_t optionMask = 0x800;
inline constexpr std::uint32_t controlMask = 0x1000;

// Modifier flags of a key event. Only the four modifiers count for a shortcut; the others are
// carried so that code can show they are ignored.
inline constexpr std::uint64_t flagCapsLock = 0x10000;
inline constexpr std::uint64_t flagShift = 0x20000;
inline constexpr std::uint64_t flagControl = 0x40000;
inline constexpr std::uint64_t flagOption = 0x80000;
inline constexpr std::uint64_t flagCommand = 0x100000;
inline constexpr std::uint64_t flagNumericPad = 0x200000;
inline constexpr std::uint64_t flagHelp = 0x400000;
inline constexpr std::uint64_t flagFunction = 0x800000;

// The shortcut mask of an event's flags: one mask bit per modifier flag present, nothing else.
std::uint32_t maskFromEventFlags(std::uint64_t flags);

// Virtual key codes the app names itself.
inline constexpr std::uint16_t keyS = 1;
inline constexpr std::uint16_t keyV = 9;
inline constexpr std::uint16_t keyReturn = 36;
inline constexpr std::uint16_t keyTab = 48;
inline constexpr std::uint16_t keySpace = 49;
inline constexpr std::uint16_t keyDelete = 51;
inline constexpr std::uint16_t keyEscape = 53;
inline constexpr std::uint16_t keyLeftArrow = 123;
inline constexpr std::uint16_t keyRightArrow = 124;
inline constexpr std::uint16_t keyDownArrow = 125;
inline constexpr std::uint16_t keyUpArrow = 126;
// The Help key's position, which is Insert on a PC keyboard.
inline constexpr std::uint16_t keyInsert = 114;

// Keys of the desktop that have no virtual key code of their own are stored as this base plus
// their X keycode (8..255), so that any key can still be a shortcut.
inline constexpr std::uint16_t rawKeycodeBase = 0x8000;

// Virtual key codes are positions on the keyboard, as are XKB key names ("AC02" is the key right
// of Caps Lock's neighbour, S on a US layout). The fixed table between the two.
std::optional<std::string_view> xkbKeyName(std::uint32_t virtualKey);
std::optional<std::uint16_t> virtualKeyForXkbName(std::string_view name);

}  // namespace quorvel::keys

namespace quorvel {

// A key-down as the monitors see it: the virtual key code, the modifier flags, and whether the
// desktop repeats the key because it is held down.
struct KeyEvent {
  std::uint16_t keyCode = 0;
  std::uint64_t modifierFlags = 0;
  bool isRepeat = false;
};

}  // namespace quorvel
