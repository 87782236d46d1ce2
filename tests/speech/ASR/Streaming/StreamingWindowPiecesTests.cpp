// How a window's new frames are cut into model inputs: as few as fit the models' 187 frames, each
// with at least 2 s of context when the window has it, as much context as fits, never any from
// before the window.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "speech/ASR/Streaming/StreamingWindowPieces.h"

namespace tessaphon {
namespace {

using streamingpieces::firstPiece;
using streamingpieces::Piece;

}  // namespace

namespace streamingpieces {
void PrintTo(const Piece& piece, std::ostream* out) {
  *out << "{" << piece.inputStart << ", " << piece.first << ", " << piece.end << "}";
}
}  // namespace streamingpieces

namespace {

// Every piece of frames [from, to) of the window that starts at `windowStart`.
std::vector<Piece> pieces(std::int64_t windowStart, std::int64_t from, std::int64_t to) {
  std::vector<Piece> out;
  while (auto piece = firstPiece(windowStart, from, to)) {
    out.push_back(*piece);
    from = piece->end;
  }
  return out;
}

TEST(StreamingWindowPieces, FewestInputsWithTheirContext) {
  struct Case {
    const char* name;
    std::int64_t windowStart, from, to;
    std::vector<Piece> expected;  // {inputStart, first, end}
  };
  const std::vector<Case> cases = {
      {"nothing to decode", 0, 40, 40, {}},
      {"one frame", 10, 40, 41, {{10, 40, 41}}},
      {"the streaming preset's first window, without context", 0, 0, 162, {{0, 0, 162}}},
      {"187 frames of a window without context before them", 100, 100, 287, {{100, 100, 287}}},
      // 162 frames and their 25 of context fill the input exactly.
      {"an exact fit", 0, 25, 187, {{0, 25, 187}}},
      // The streaming preset's second window (9 s to 24 s): 138 new frames, 49 of context.
      {"context as far as fits", 112, 162, 300, {{113, 162, 300}}},
      {"context as far as the window reaches", 112, 130, 200, {{112, 130, 200}}},
      // The default preset's first window (17 s): two even halves; the second takes the
      // first's frames as context.
      {"two even pieces", 0, 0, 212, {{0, 0, 106}, {25, 106, 212}}},
      {"the longer piece first", 0, 30, 219, {{0, 30, 125}, {32, 125, 219}}},
      // The first piece has no context, so it takes the extra frame.
      {"two pieces, the first without context", 0, 0, 325, {{0, 0, 163}, {138, 163, 325}}},
      // 190 frames with only 10 before them do not fit one input.
      {"little context", 200, 210, 400, {{200, 210, 305}, {213, 305, 400}}},
      // With 25 frames of context each but the first, 162 new frames fit an input.
      {"a long stretch",
       0,
       0,
       1000,
       {{0, 0, 143},
        {99, 143, 286},
        {242, 286, 429},
        {385, 429, 572},
        {528, 572, 715},
        {671, 715, 858},
        {813, 858, 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pieces(c.windowStart, c.from, c.to), c.expected);
  }
}

}  // namespace
}  // namespace tessaphon
