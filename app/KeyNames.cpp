/*
 * Turns a stored shortcut into the text shown to the user: modifier signs first, then the key's
 * name. Fixed names come before the character source, whose answer depends on what the key types.
 */
#include "app/KeyNames.h"

#include <QString>

#include "app/KeyCodes.h"
#include "platform/base/TextFormat.h"

namespace quorvel {

std::string keyName(std::uint32_t keyCode, KeyCharacterSource& characters) {
  switch (keyCode) {
    case keys::keyReturn:
      return "RETURN";
    case keys::keyTab:
      return "TAB";
    case keys::keySpace:
      return "SPACE";
    case keys::keyDelete:
      return "DELETE";
    case keys::keyEscape:
      return "ESC";
    case keys::keyLeftArrow:
      return "\u2190";
    case keys::keyRightArrow:
      return "\u2192";
    case keys::keyDownArrow:
      return "\u2193";
    case keys::keyUpArrow:
      return "\u2191";
    default:
      break;
  }
  // A larger code would be cut to 16 bits and named as another key: 65537 would become 1. It is
  // shown as "K65537" instead.
  if (keyCode <= 0xFFFF) {
    const std::optional<std::string> typed =
        characters.charactersIgnoringModifiers(static_cast<std::uint16_t>(keyCode));
    if (typed && !typed->empty()) {
      return QString::fromStdString(*typed).toUpper().toStdString();
    }
  }
  return "K" + tessaphon::text::integer(keyCode);
}

std::string hotkeyString(std::uint32_t keyCode, std::uint32_t modifiers,
                         KeyCharacterSource& characters) {
  std::string shown;
  // The order of these tests is the order of the signs: 4352 (0x1100) gives control, then command.
  if (modifiers & keys::controlMask) shown += "\u2303";
  if (modifiers & keys::optionMask) shown += "\u2325";
  if (modifiers & keys::shiftMask) shown += "\u21E7";
  if (modifiers & keys::commandMask) shown += "\u2318";
  return shown + keyName(keyCode, characters);
}

}  // namespace quorvel
