#pragma once

#include <cstdint>
#include <string>

// Number-to-text forms that never follow the process locale (the app calls setlocale, which
// would turn printf's "1.5" into "1,5").
namespace tessaphon::text {

// The platform's default text of a double: shortest round-trip digits, with ".0" on integral
// values ("48000.0", "0.3333333333333333", "1e-05" below 1e-4, "1e+16" from 1e16 on).
std::string platformDouble(double value);

// printf's "%.<precision>f", locale-free ("%.2f" of 1.005 is "1.00" as printf gives it).
std::string fixed(double value, int precision);

// Decimal integer text.
std::string integer(std::int64_t value);

}  // namespace tessaphon::text
