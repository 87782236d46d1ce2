#include "speech/ASR/Streaming/StreamingWindowPieces.h"

#include <algorithm>

namespace tessaphon::streamingpieces {

namespace {

std::int64_t contextBefore(std::int64_t windowStart, std::int64_t frame) {
  return frame - windowStart;
}

// True when every one of `count` even pieces of [from, to) fits with its least context.
bool fits(std::int64_t windowStart, std::int64_t from, std::int64_t to, std::int64_t count) {
  const std::int64_t total = to - from;
  const std::int64_t base = total / count;
  const std::int64_t longer = total % count;
  std::int64_t at = from;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t size = base + (i < longer ? 1 : 0);
    const std::int64_t least = std::min(kMinContextFrames, contextBefore(windowStart, at));
    if (size + least > kMaxInputFrames) return false;
    at += size;
  }
  return true;
}

}  // namespace

std::optional<Piece> firstPiece(std::int64_t windowStart, std::int64_t from, std::int64_t to) {
  if (from >= to) return std::nullopt;
  const std::int64_t total = to - from;
  std::int64_t count = 1;
  // A piece of a single frame always fits, so this ends at `total` pieces at the latest.
  while (count < total && !fits(windowStart, from, to, count)) ++count;
  const std::int64_t size = total / count + (total % count > 0 ? 1 : 0);
  const std::int64_t context = std::min(kMaxInputFrames - size, contextBefore(windowStart, from));
  return Piece{from - std::max<std::int64_t>(context, 0), from, from + size};
}

}  // namespace tessaphon::streamingpieces
