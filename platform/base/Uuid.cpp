/*
 * Fills 16 bytes from the kernel's random source, stamps the version and variant bits on them and
 * writes them as hex digits in groups of 8-4-4-4-12.
 */
#include "platform/base/Uuid.h"

#include <sys/random.h>

#include <cstdio>
#include <random>

namespace tessaphon {

Uuid::Uuid() {
  std::size_t got = 0;
  while (got < bytes_.size()) {
    ssize_t n = getrandom(bytes_.data() + got, bytes_.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A partial fill is not kept: the fallback draws all 16 bytes anew.
  if (got < bytes_.size()) {
    std::random_device device;
    for (auto& b : bytes_) b = static_cast<std::uint8_t>(device());
  }
  // The masks keep the low random bits: 0xAB becomes 0x4B in byte 6, and 0xEB becomes 0xAB in byte
  // 8.
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);
}

std::string Uuid::uuidString() const {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes_[i] >> 4];
    out += digits[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace tessaphon
