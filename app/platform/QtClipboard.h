#pragma once

#include "app/PasteService.h"

namespace quorvel {

// The desktop clipboard (the CLIPBOARD selection) through Qt. The app owns the selection while
// it holds the text, so the main loop must stay free to hand the text to the application that
// pastes it.
class QtClipboard final : public Pasteboard {
 public:
  void clearContents() override;
  bool setString(const std::string& text) override;
  void setPrimarySelection(const std::string& text) override;
};

}  // namespace quorvel
