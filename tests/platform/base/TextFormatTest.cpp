/*
 * Pins the exact text of three number formatters with tables of values and expected strings, where
 * a failing row prints the text it wanted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/base/TextFormat.h"

namespace tessaphon::text {
namespace {

// The rows sit on both sides of each change of notation: 0.0001 and 1e15 stay positional, 1e-5 and
// 1e16 take an exponent of at least two digits. The literal 9007199254740993.0 is 2^53 + 1, which
// a double cannot hold, so it is already ...992 before formatting.
TEST(TextFormat, PlatformDouble) {
  const struct {
    double value;
    const char* text;
  } rows[] = {
      {48000, "48000.0"},
      {1.0 / 3, "0.3333333333333333"},
      {100000, "100000.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {-1e-5, "-1e-05"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& row : rows) EXPECT_EQ(platformDouble(row.value), row.text) << row.text;
}

TEST(TextFormat, Fixed) {
  const struct {
    double value;
    int precision;
    const char* text;
  } rows[] = {
      {1.25, 1, "1.2"},  // the binary value is exactly halfway: printf rounds to even
      {2.0 / 3, 2, "0.67"}, {1.005, 2, "1.00"},  // just below 1.005 in binary
      {0.5, 0, "0"},        {1.5, 0, "2"},      {-0.004, 2, "-0.00"}, {12345.6789, 3, "12345.679"},
      {3, 1, "3.0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(fixed(row.value, row.precision), row.text) << row.text;
  }
}

// The smallest int64 has no positive counterpart, so negating it before printing would overflow.
TEST(TextFormat, Integer) {
  EXPECT_EQ(integer(0), "0");
  EXPECT_EQ(integer(-42), "-42");
  EXPECT_EQ(integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

}  // namespace
}  // namespace tessaphon::text
