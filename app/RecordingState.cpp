#include "app/RecordingState.h"

#include <cstdio>

namespace quorvel {

namespace {

// Quotes a message the way a debugger prints a string literal, so that a message holding quotes
// or line breaks still reads as one line.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%X}", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string RecordingState::description() const {
  switch (kind_) {
    case Kind::loadingModel:
      return "loadingModel";
    case Kind::idle:
      return "idle";
    case Kind::recording:
      return "recording";
    case Kind::processing:
      return "processing";
    case Kind::error:
      return "error(" + quoted(message_) + ")";
  }
  return {};
}

}  // namespace quorvel
