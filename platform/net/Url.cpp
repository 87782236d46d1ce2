/*
 * Splits address text into scheme, authority and path, and answers questions about hosts and text.
 * isValidUrl and Url::parse both run parseInto, so they accept exactly the same text; one drops
 * the parts, the other returns them. parseInto checks the characters of the whole text first, then
 * peels pieces off the front: scheme, authority after "//", then path. When it returns false the
 * Url may be half filled, so its callers discard it. percentEncodePath, isLoopbackHost and
 * redactUserInfo do not go through this parser.
 */
#include "platform/net/Url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tessaphon::net {
namespace {

// The cast matters wherever char is signed: the <cctype> functions are undefined for negative
// values, which bytes above 0x7F would give.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

bool isSubDelimiter(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool isGeneralDelimiter(char c) {
  switch (c) {
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
      return true;
    default:
      return false;
  }
}

bool charactersAreValid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the '%' is at 1 and 1 + 2 reaches the size
      // 3, so it is refused, while "%41" passes.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelimiter(c) && !isGeneralDelimiter(c)) return false;
  }
  return true;
}

// Length of the scheme (without ':') at the start of `text`, or 0 when there is none.
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Splits an authority into user info, host and port. False when it is malformed.
bool parseAuthority(std::string_view authority, Url& url) {
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  bool hasPortSeparator = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    url.host = std::string(authority.substr(1, close - 1));
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      hasPortSeparator = true;
      portText = rest.substr(1);
    }
  } else {
    if (authority.find_first_of("[]") != std::string_view::npos) return false;
    const auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      hasPortSeparator = true;
      portText = authority.substr(colon + 1);
    }
  }
  // An empty port, as in "host:", is accepted and leaves url.port unset.
  if (hasPortSeparator && !portText.empty()) {
    int port = 0;
    const auto* end = portText.data() + portText.size();
    const auto result = std::from_chars(portText.data(), end, port);
    // from_chars stops at the first character it cannot use, so "80a" is caught by the pointer
    // test. It also reads a minus sign, hence the lower bound.
    if (result.ec != std::errc() || result.ptr != end || port < 0 || port > 65535) return false;
    url.port = port;
  }
  return true;
}

bool parseInto(std::string_view text, Url& url) {
  if (!charactersAreValid(text)) return false;
  const std::size_t schemeEnd = schemeLength(text);
  std::string_view rest = text;
  if (schemeEnd > 0) {
    url.scheme = lower(text.substr(0, schemeEnd));
    rest = text.substr(schemeEnd + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // Without a delimiter end is npos: the authority takes all that remains and the path stays
    // empty.
    const auto end = rest.find_first_of("/?#");
    if (!parseAuthority(rest.substr(0, end), url)) return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Query and fragment are not stored, but rest keeps them so that the bracket test below covers
  // them too.
  const auto pathEnd = rest.find_first_of("?#");
  url.path = std::string(rest.substr(0, pathEnd));
  // Brackets belong to IPv6 literals only; anywhere else they make the text unusable.
  return rest.find_first_of("[]") == std::string_view::npos;
}

}  // namespace

bool isValidUrl(std::string_view text) {
  Url ignored;
  return parseInto(text, ignored);
}

std::optional<Url> Url::parse(std::string_view text) {
  Url url;
  if (!parseInto(text, url)) return std::nullopt;
  return url;
}

std::string percentEncodePath(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/') {
      out += c;
    } else {
      // Unsigned, so that the shift gives an index from 0 to 15. The byte 0xC3 becomes "%C3". A
      // '%' in the input becomes "%25", so text that is already encoded must not be passed again.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0x0F];
    }
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string name = lower(host);
  if (name == "localhost" || name == "::1" || name == "0:0:0:0:0:0:0:1") return true;
  // A dotted quad whose first octet is 127.
  int octets = 0;
  std::string_view rest = name;
  int first = -1;
  while (true) {
    int value = 0;
    const auto* end = rest.data() + rest.size();
    const auto result = std::from_chars(rest.data(), end, value);
    if (result.ec != std::errc() || result.ptr == rest.data() || value < 0 || value > 255) {
      return false;
    }
    if (octets == 0) first = value;
    ++octets;
    rest = std::string_view(result.ptr, static_cast<std::size_t>(end - result.ptr));
    if (rest.empty()) break;
    // A remainder after the fourth number means the text is longer than a quad, so it is refused.
    // Fewer than four numbers, as in "127.1", fail at the final test.
    if (rest.front() != '.' || octets == 4) return false;
    rest.remove_prefix(1);
  }
  return octets == 4 && first == 127;
}

std::string redactUserInfo(std::string_view text) {
  const auto separator = text.find("://");
  const std::size_t start = separator == std::string_view::npos ? 0 : separator + 3;
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

}  // namespace tessaphon::net
