#include "speech/Diarizer/Core/FloatText.h"

#include <charconv>
#include <cmath>

#include "platform/base/TextFormat.h"

namespace tessaphon::text {

std::string floatText(float value) {
  if (!std::isfinite(value)) return platformDouble(value);
  // The shortest digits of the float, read back as a double, have the same shortest digits as
  // that double: the platform's double text then gives the float's own text (0.1f as "0.1").
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0;
  std::from_chars(buffer, written.ptr, shortest);
  return platformDouble(shortest);
}

}  // namespace tessaphon::text
