/*
 * Turns numbers into text through std::to_chars, which ignores the process locale, using buffers
 * on the stack; the two forms for doubles answer NaN and the infinities by name before any digits
 * are made.
 */
#include "platform/base/TextFormat.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tessaphon::text {

std::string platformDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero needs its own test: its magnitude is below 1e-4, and without the test 0.0 would come out
  // as "0e+00" instead of "0.0".
  const bool plain = value == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
  auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                      : std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::scientific);
  std::string out(buffer, result.ptr);
  if (plain) {
    // The shortest fixed form of 48000 is "48000", which gets ".0" here; 0.25 already has its
    // point.
    if (out.find('.') == std::string::npos) out += ".0";
  } else {
    // Shortest scientific form uses "1e-05"; make sure the exponent has at least two digits.
    auto e = out.find('e');
    if (e != std::string::npos) {
      std::string mantissa = out.substr(0, e);
      std::string exponent = out.substr(e + 1);
      char sign = '+';
      if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
        sign = exponent[0];
        exponent.erase(0, 1);
      }
      if (exponent.size() < 2) exponent.insert(0, 2 - exponent.size(), '0');
      out = mantissa + "e" + sign + exponent;
    }
  }
  return out;
}

std::string fixed(double value, int precision) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point, so 512 characters leave room for about 200
  // decimals.
  char buffer[512];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
  if (result.ec != std::errc()) return "nan";
  return std::string(buffer, result.ptr);
}

std::string integer(std::int64_t value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace tessaphon::text
