#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The desktop's clipboard (the general pasteboard).
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual void clearContents() = 0;
  // Puts plain text on the clipboard; false when it could not be set.
  virtual bool setString(const std::string& text) = 0;
  // Makes the text the primary selection too, which some terminals paste instead of the
  // clipboard.
  virtual void setPrimarySelection(const std::string& text) = 0;
};

// The window class of the application that has the keyboard focus (X11 WM_CLASS: instance and
// class name), which decides the key that pastes there.
struct WindowClass {
  std::string instance;
  std::string name;
};

class FocusedWindowProbe {
 public:
  virtual ~FocusedWindowProbe() = default;
  // Absent when nothing has the focus or the window has no class.
  virtual std::optional<WindowClass> focusedWindowClass() = 0;
};

// The keystroke that pastes into an application, and whether it pastes the primary selection.
struct PasteShortcut {
  std::uint16_t virtualKey = 0;
  std::uint64_t flags = 0;
  bool pastesPrimarySelection = false;
};

// Control+V (the command flag) for ordinary applications. Terminals read Control+V as a control
// character: the ones recognised by their window class get Control+Shift+V, and xterm and the
// rxvt family, which paste the primary selection, Shift+Insert.
PasteShortcut pasteShortcutFor(const std::optional<WindowClass>& focused);

// A synthetic key event, ready to post.
struct SyntheticKeyEvent {
  std::uint16_t virtualKey = 0;
  bool keyDown = true;
  std::uint64_t flags = 0;  // modifier flags (keys::flag...)
};

// Creates and posts synthetic key events to the focused application.
class KeyboardEventPoster {
 public:
  virtual ~KeyboardEventPoster() = default;
  // Absent when the key does not exist on this keyboard or no event can be made.
  virtual std::optional<SyntheticKeyEvent> makeKeyEvent(std::uint16_t virtualKey, bool keyDown) = 0;
  virtual void post(const SyntheticKeyEvent& event) = 0;
};

// Puts a transcript on the clipboard and types the paste shortcut into the focused application,
// the one that application understands.
class PasteService {
 public:
  // Without a focus probe every application gets the ordinary paste shortcut.
  PasteService(Pasteboard& pasteboard, KeyboardEventPoster& keyboard,
               FocusedWindowProbe* focus = nullptr);

  // Never fails; an event that cannot be made is skipped, the other one is still posted.
  void paste(const std::string& text);

 private:
  Pasteboard& pasteboard_;
  KeyboardEventPoster& keyboard_;
  FocusedWindowProbe* focus_;
};

}  // namespace quorvel
