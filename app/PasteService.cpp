/*
 * Puts text on the clipboard and sends the keystroke that makes the focused application paste it.
 * pasteShortcutFor picks the keystroke from the window class, and paste applies it. The clipboard
 * is filled before any key is posted, because the application reads it in answer to the key.
 */
#include "app/PasteService.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <string_view>

#include "app/KeyCodes.h"

namespace quorvel {

namespace {

std::string lowerCase(std::string text) {
  // std::tolower is undefined for most negative values, which a plain char can hold, hence the
  // unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Terminals that paste the primary selection with Shift+Insert and take Control+Shift+V for
// nothing.
constexpr std::string_view primarySelectionTerminals[] = {"xterm", "uxterm", "urxvt",
                                                          "rxvt",  "aterm",  "eterm"};
// Terminals whose window class does not say "terminal".
constexpr std::string_view otherTerminals[] = {
    "konsole", "alacritty",   "kitty",      "org.wezfurlong.wezterm",
    "st",      "st-256color", "terminator", "tilix",
    "guake",   "tilda",       "sakura",     "terminology",
    "foot",    "footclient",  "kgx",        "termite",
    "yakuake"};

bool oneOf(const std::string& name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

PasteShortcut pasteShortcutFor(const std::optional<WindowClass>& focused) {
  const PasteShortcut ordinary{keys::keyV, keys::flagCommand, false};
  if (!focused) return ordinary;
  // The class name is tried before the instance, which decides when the name matches nothing. A
  // name of "XTerm" becomes "xterm" and gives Shift+Insert at once.
  for (const std::string& raw : {focused->name, focused->instance}) {
    const std::string name = lowerCase(raw);
    if (name.empty()) continue;
    if (oneOf(name, primarySelectionTerminals)) return {keys::keyInsert, keys::flagShift, true};
    // Listed names must match whole, as a short one like "st" would turn up inside many others;
    // "terminal" may stand anywhere, so "Gnome-terminal" gets Control+Shift+V.
    if (oneOf(name, otherTerminals) || name.find("terminal") != std::string::npos) {
      return {keys::keyV, keys::flagCommand | keys::flagShift, false};
    }
  }
  return ordinary;
}

PasteService::PasteService(Pasteboard& pasteboard, KeyboardEventPoster& keyboard,
                           FocusedWindowProbe* focus)
    : pasteboard_(pasteboard), keyboard_(keyboard), focus_(focus) {}

void PasteService::paste(const std::string& text) {
  pasteboard_.clearContents();
  pasteboard_.setString(text);

  const PasteShortcut shortcut =
      pasteShortcutFor(focus_ ? focus_->focusedWindowClass() : std::nullopt);
  // Set before the keys go out, and skipped for other applications so that the user's own
  // selection is not replaced here.
  if (shortcut.pastesPrimarySelection) pasteboard_.setPrimarySelection(text);

  std::optional<SyntheticKeyEvent> down = keyboard_.makeKeyEvent(shortcut.virtualKey, true);
  std::optional<SyntheticKeyEvent> up = keyboard_.makeKeyEvent(shortcut.virtualKey, false);
  // The paste shortcut with nothing but its own modifiers, whatever the user still holds.
  if (down) down->flags = shortcut.flags;
  if (up) up->flags = shortcut.flags;
  if (down) keyboard_.post(*down);
  if (up) keyboard_.post(*up);
}

}  // namespace quorvel
