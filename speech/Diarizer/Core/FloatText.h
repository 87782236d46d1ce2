#pragma once

#include <string>

namespace tessaphon::text {

// The platform's default text of a single-precision number: the shortest digits that read back
// as the same float, with ".0" on integral values ("1.0", "0.1", "3.9"), scientific notation
// below 1e-4 and from 1e16 on ("1e-05"), and "inf", "-inf", "nan". Never follows the locale.
std::string floatText(float value);

}  // namespace tessaphon::text
