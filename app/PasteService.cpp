#include "app/PasteService.h"

#include "app/KeyCodes.h"

namespace quorvel {

PasteService::PasteService(Pasteboard& pasteboard, KeyboardEventPoster& keyboard)
    : pasteboard_(pasteboard), keyboard_(keyboard) {}

void PasteService::paste(const std::string& text) {
  pasteboard_.clearContents();
  pasteboard_.setString(text);

  std::optional<SyntheticKeyEvent> down = keyboard_.makeKeyEvent(keys::keyV, true);
  std::optional<SyntheticKeyEvent> up = keyboard_.makeKeyEvent(keys::keyV, false);
  // The paste shortcut with nothing but its own modifier, whatever the user still holds.
  if (down) down->flags = keys::flagCommand;
  if (up) up->flags = keys::flagCommand;
  if (down) keyboard_.post(*down);
  if (up) keyboard_.post(*up);
}

}  // namespace quorvel
