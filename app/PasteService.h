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
};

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

// Puts a transcript on the clipboard and types the paste shortcut into the focused application.
class PasteService {
 public:
  PasteService(Pasteboard& pasteboard, KeyboardEventPoster& keyboard);

  // Never fails; an event that cannot be made is skipped, the other one is still posted.
  void paste(const std::string& text);

 private:
  Pasteboard& pasteboard_;
  KeyboardEventPoster& keyboard_;
};

}  // namespace quorvel
