#include "speech/Diarizer/Core/FloatText.h"

#include <charconv>
#include <cmath>

namespace tessaphon::text {

std::string floatText(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const float magnitude = std::fabs(value);
  const bool plain = value == 0.0f || (magnitude >= 1e-4f && magnitude < 1e16f);
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                              plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string out(buffer, result.ptr);
  if (plain) {
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  // to_chars writes "1e-05" already; only make sure of two exponent digits and a sign.
  const auto e = out.find('e');
  if (e == std::string::npos) return out;
  std::string mantissa = out.substr(0, e);
  std::string exponent = out.substr(e + 1);
  char sign = '+';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
    sign = exponent[0];
    exponent.erase(0, 1);
  }
  if (exponent.size() < 2) exponent.insert(0, 2 - exponent.size(), '0');
  return mantissa + "e" + sign + exponent;
}

}  // namespace tessaphon::text
