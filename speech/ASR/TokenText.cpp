/*
 * Reads token ids and tidies UTF-8 text for the code that turns vocabulary pieces into words.
 * Trimming decodes one code point at a time and asks a predicate such as isBlank or
 * isBlankOrLineEnd whether to drop it, first from the front and then from the back. The functions
 * share no state.
 */
#include "speech/ASR/TokenText.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace tessaphon::tokentext {

namespace {

// The code point that starts at byte `at` and its length in bytes; a malformed sequence reads
// as U+FFFD of one byte.
std::pair<char32_t, std::size_t> codePointAt(const std::string& text, std::size_t at) {
  constexpr std::pair<char32_t, std::size_t> malformed = {0xFFFD, 1};
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80             ? 1
                             : (lead & 0xE0) == 0xC0 ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
  if (length == 0 || at + length > text.size()) return malformed;
  // The mask keeps the payload bits of the lead byte. For E2 96 81 it is 0x0F, giving 2; the two
  // following bytes add six bits each, giving 0x96 and then 0x2581.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return malformed;
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

}  // namespace

std::optional<std::int64_t> parseTokenId(std::string_view key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed with its sign so that the most negative value stays in range.
  std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  // std::from_chars takes a minus but no plus, so "+7" arrives here as "7". A number beyond 64
  // bits comes back as an error and becomes no id.
  std::int64_t id = 0;
  const auto* end = signedDigits.data() + signedDigits.size();
  auto [ptr, error] = std::from_chars(signedDigits.data(), end, id);
  if (error != std::errc() || ptr != end) return std::nullopt;
  return id;
}

bool isBlank(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isBlankOrLineEnd(char32_t c) {
  return isBlank(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trimmed(const std::string& text, bool (*trims)(char32_t)) {
  std::size_t first = 0;
  while (first < text.size()) {
    const auto [c, length] = codePointAt(text, first);
    if (!trims(c)) break;
    first += length;
  }
  std::size_t last = text.size();
  while (last > first) {
    // Steps back over continuation bytes to a possible lead byte. The length test below then stops
    // at a stray tail: in a space followed by byte 0x80, the space ends one byte short of `last`.
    std::size_t start = last - 1;
    while (start > first && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [c, length] = codePointAt(text, start);
    if (start + length != last || !trims(c)) break;
    last = start;
  }
  return text.substr(first, last - first);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so replacing "a" with "aa" ends instead of
  // matching its own output.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace tessaphon::tokentext
