#pragma once

// Internal to platform/audio: reading the headers of container files through a descriptor, at
// offsets of our own, and the byte orders they are written in.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tessaphon::audio::detail {

// Reads exactly `size` bytes at `offset`; false when the file ends first or the read fails.
inline bool readExactlyAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

inline std::uint32_t littleEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint32_t bigEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[3]) | static_cast<std::uint32_t>(p[2]) << 8 |
         static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[0]) << 24;
}

inline std::uint64_t littleEndian64(const unsigned char* p) {
  return static_cast<std::uint64_t>(littleEndian32(p)) |
         static_cast<std::uint64_t>(littleEndian32(p + 4)) << 32;
}

}  // namespace tessaphon::audio::detail
