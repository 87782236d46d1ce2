#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/TextFormat.h"

namespace tessaphon {

// A shape in the platform's list form, e.g. "[1, 640, 1]" (error texts of the decoder use it).
inline std::string shapeListText(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += text::integer(shape[i]);
  }
  return out + "]";
}

}  // namespace tessaphon
