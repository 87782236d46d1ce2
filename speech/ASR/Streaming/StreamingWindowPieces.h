#pragma once

#include <cstdint>
#include <optional>

// How the sliding-window recogniser cuts the new audio of one window into inputs the batch
// recogniser's models take. All positions are encoder frames of the stream (1280 samples each).
namespace tessaphon::streamingpieces {

// The models' fixed input: 240000 samples hold 187 whole frames.
inline constexpr std::int64_t kMaxInputFrames = 240000 / 1280;
// Audio before a piece that the encoder hears as context whenever the window has that much.
inline constexpr std::int64_t kMinContextFrames = 25;  // 2 s

// One model input: frames [inputStart, first) are context already decoded, frames [first, end)
// are decoded now.
struct Piece {
  std::int64_t inputStart = 0;
  std::int64_t first = 0;
  std::int64_t end = 0;

  std::int64_t contextFrames() const { return first - inputStart; }
  bool operator==(const Piece&) const = default;
};

// The first of the fewest consecutive pieces that decode frames [from, to) of a window whose audio
// starts at frame `windowStart`: the new frames are split evenly, each piece keeps at least
// kMinContextFrames before it (or all the window has before it, when that is less) within
// kMaxInputFrames, and it takes as much context as fits. None when there is nothing to decode.
std::optional<Piece> firstPiece(std::int64_t windowStart, std::int64_t from, std::int64_t to);

}  // namespace tessaphon::streamingpieces
