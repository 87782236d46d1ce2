#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Text helpers shared by the recognisers' vocabularies and their token-to-text steps.
namespace tessaphon::tokentext {

// U+2581, the mark that starts a word in vocabulary pieces.
inline constexpr const char* wordStartMark = "\u2581";

// A vocabulary key as a token id: "+7", "-1", "42" (an optional sign and decimal digits,
// nothing else, within 64 bits); anything else is no id.
std::optional<std::int64_t> parseTokenId(std::string_view key);

// Spaces in the Unicode sense (the space separators) and the tab; vocabulary texts may hold
// no-break or ideographic spaces as well as U+0020.
bool isBlank(char32_t c);
// The blanks and the line ends (LF, VT, FF, CR, NEL, the line and paragraph separators).
bool isBlankOrLineEnd(char32_t c);

// The text without the code points `trims` accepts at either end. A malformed UTF-8 sequence
// is neither a space nor a line end, so trimming stops there.
std::string trimmed(const std::string& text, bool (*trims)(char32_t));

// Every occurrence of `from` replaced by `to`.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace tessaphon::tokentext
