#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tessaphon {

// A random (version 4) UUID; its text is upper-case with hyphens, as the platform writes it.
class Uuid {
 public:
  Uuid();  // a new random UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  std::string uuidString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tessaphon
