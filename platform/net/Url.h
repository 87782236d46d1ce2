#pragma once

#include <optional>
#include <string>
#include <string_view>

// Web addresses are carried as text and checked when they are built. curl's own parser is too
// lenient to serve as that check (it takes blanks, '|' and relative paths), so the checks here
// follow the URI grammar's character rules.
namespace tessaphon::net {

// True when every character may appear in a URI (unreserved, reserved or a well-formed %-escape)
// and an authority, if there is one, has a numeric port of at most 65535. Relative references
// are accepted, as the platform accepts them; they fail later, when a request is sent.
bool isValidUrl(std::string_view text);

// The parts of an absolute or relative URL. `host` is empty when there is no authority; an IPv6
// literal is kept without its brackets.
struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  std::optional<std::string> userInfo;
  std::string host;
  std::optional<int> port;  // only when the text names one
  std::string path;

  // Nothing when `isValidUrl` refuses the text.
  static std::optional<Url> parse(std::string_view text);
};

// Percent-encodes every byte outside the set that may appear in a URL path unencoded (the
// unreserved characters, the sub-delimiters, ':', '@' and '/').
std::string percentEncodePath(std::string_view path);

// "localhost", an address of 127.0.0.0/8 or ::1. Decided on the text alone, without a lookup.
bool isLoopbackHost(std::string_view host);

// The text with the user-info part of its authority (anything up to the last '@') replaced by
// "***", so that a password in a proxy variable never reaches a log line.
std::string redactUserInfo(std::string_view text);

}  // namespace tessaphon::net
