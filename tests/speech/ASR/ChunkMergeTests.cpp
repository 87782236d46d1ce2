#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/ASR/ChunkProcessor.h"

namespace tessaphon {
namespace {

using Triple = ChunkProcessor::TokenTriple;
using List = std::vector<Triple>;

// Tokens written as (id, frame); the left list's confidences are 0.9, the right list's 0.5, so the
// result shows which window each kept token came from.
List leftList(std::initializer_list<std::pair<int, int>> tokens) {
  List out;
  for (auto [id, frame] : tokens) out.push_back({id, frame, 0.9f});
  return out;
}
List rightList(std::initializer_list<std::pair<int, int>> tokens) {
  List out;
  for (auto [id, frame] : tokens) out.push_back({id, frame, 0.5f});
  return out;
}

// "id:frame" with an R for tokens that came from the right list.
std::string show(const List& list) {
  std::string out;
  for (const auto& t : list) {
    if (!out.empty()) out += ' ';
    out += std::to_string(t.token) + ':' + std::to_string(t.timestamp);
    if (t.confidence == 0.5f) out += 'R';
  }
  return out;
}

ChunkProcessor processor() { return ChunkProcessor({}, AppLogger("ChunkProcessor"), 16000, 2.0); }

TEST(ChunkMerge, WindowGeometry) {
  auto p = processor();
  EXPECT_EQ(p.overlapSamples(), 32000);
  EXPECT_EQ(p.strideSamples(), 162 * 1280);
  // The overlap is capped at half a window and kept to whole frames.
  EXPECT_EQ(ChunkProcessor({}, AppLogger("x"), 16000, 60.0).overlapSamples(), 119680 / 1280 * 1280);
  EXPECT_EQ(ChunkProcessor({}, AppLogger("x"), 16000, 0.1).overlapSamples(), 1280);
}

struct MergeCase {
  const char* name;
  List left;
  List right;
  const char* expected;
};

TEST(ChunkMerge, WorkedCases) {
  const std::vector<MergeCase> cases = {
      // The typical join: the run 7 8 9 2 agrees, the left list's versions stay.
      {"typical join", leftList({{5, 150}, {7, 165}, {8, 172}, {9, 180}, {2, 186}}),
       rightList({{7, 166}, {8, 173}, {9, 181}, {2, 187}, {4, 200}}),
       "5:150 7:165 8:172 9:180 2:186 4:200R"},
      {"left empty", {}, rightList({{1, 10}, {2, 11}}), "1:10R 2:11R"},
      {"right empty", leftList({{1, 10}, {2, 11}}), {}, "1:10 2:11"},
      // The left list ends (frame 10 + one frame) exactly where the right one starts.
      {"no overlap in time", leftList({{1, 5}, {2, 10}}), rightList({{2, 11}, {3, 12}}),
       "1:5 2:10 2:11R 3:12R"},
      // A single token in the right overlap: midpoint cut (at 9.56 s), even though it matches;
      // neither version of token 2 begins on the kept side of the cut.
      {"single-token overlap", leftList({{1, 100}, {2, 120}}), rightList({{2, 118}}), "1:100"},
      // With two tokens in the left overlap a single match is enough to stitch.
      {"one match suffices", leftList({{1, 100}, {2, 120}}), rightList({{2, 118}, {3, 130}}),
       "1:100 2:120 3:130R"},
      // Seven left overlap tokens: a run of 3 reaches the threshold (7 / 2 = 3)...
      {"run of three",
       leftList({{1, 100}, {2, 102}, {3, 104}, {4, 106}, {5, 108}, {6, 110}, {7, 112}}),
       rightList({{3, 105}, {4, 107}, {5, 109}, {9, 111}, {7, 113}, {8, 120}}),
       "1:100 2:102 3:104 4:106 5:108 9:111R 7:113R 8:120R"},
      // ...a run of 2 does not, and the common subsequence 3 4 6 7 stitches instead; the gap
      // between 4 and 6 is one token on each side, so the left one stays.
      {"run of two",
       leftList({{1, 100}, {2, 102}, {3, 104}, {4, 106}, {5, 108}, {6, 110}, {7, 112}}),
       rightList({{3, 105}, {4, 107}, {9, 109}, {6, 111}, {7, 113}, {8, 120}}),
       "1:100 2:102 3:104 4:106 5:108 6:110 7:112 8:120R"},
      // Two equal runs "1 2": the one at the smaller left position wins.
      {"tie on left position", leftList({{1, 100}, {2, 101}, {3, 102}, {1, 103}, {2, 104}}),
       rightList({{1, 101}, {2, 102}, {4, 110}}), "1:100 2:101 4:110R"},
      // Same left position: the smaller right position wins.
      {"tie on right position", leftList({{1, 100}, {2, 101}, {5, 102}}),
       rightList({{1, 100}, {2, 101}, {1, 102}, {2, 103}, {6, 104}}),
       "1:100 2:101 1:102R 2:103R 6:104R"},
      // p q r s against q p s r: no run longer than 1, the subsequence pairs q-q and s-s (not
      // p-p and r-r); the left gap r is kept, then the right list after its s.
      {"subsequence tie", leftList({{11, 100}, {12, 101}, {13, 102}, {14, 103}}),
       rightList({{12, 101}, {11, 102}, {14, 103}, {13, 104}}),
       "11:100 12:101 13:102 14:103 13:104R"},
      // Between two matches, three right tokens beat two left ones...
      {"right gap longer", leftList({{1, 100}, {21, 101}, {22, 102}, {2, 103}}),
       rightList({{1, 100}, {31, 101}, {32, 102}, {33, 103}, {2, 104}, {3, 110}}),
       "1:100 31:101R 32:102R 33:103R 2:103 3:110R"},
      // ...and two against two keeps the left.
      {"equal gaps", leftList({{1, 100}, {21, 101}, {22, 102}, {2, 103}}),
       rightList({{1, 100}, {31, 101}, {32, 102}, {2, 104}, {3, 110}}),
       "1:100 21:101 22:102 2:103 3:110R"},
      // Nothing matches: cut at the midpoint (8.36 s).
      {"no match", leftList({{1, 100}, {2, 105}}), rightList({{3, 103}, {4, 108}}), "1:100 4:108R"},
      // Token 2 occurs in both overlaps but 13 frames (1.04 s) apart: no match, midpoint cut.
      {"too far apart", leftList({{1, 90}, {2, 100}}), rightList({{2, 87}, {3, 95}}), "1:90 3:95R"},
      // The left list ends at frame 91, the right one starts at 85: the cut (7.04 s, frame 88)
      // falls exactly on a token of each list, and a token on the cut is kept from both sides.
      {"token on the cut", leftList({{1, 80}, {2, 88}, {3, 90}}),
       rightList({{4, 85}, {5, 88}, {6, 95}}), "1:80 2:88 5:88R 6:95R"},
  };
  const auto p = processor();
  for (const auto& c : cases) {
    EXPECT_EQ(show(p.mergeChunks(c.left, c.right)), c.expected) << c.name;
  }
}

TEST(ChunkMerge, TokensMatchOnIdAndStartWithinTheTolerance) {
  auto token = [](int id, double start) {
    return ChunkProcessor::IndexedToken{0, {id, 0, 1.0f}, start, start + 0.08};
  };
  EXPECT_TRUE(ChunkProcessor::tokensMatch(token(4, 1.0), token(4, 1.96), 1.0));
  EXPECT_FALSE(ChunkProcessor::tokensMatch(token(4, 1.0), token(4, 2.0), 1.0));  // strict
  EXPECT_FALSE(ChunkProcessor::tokensMatch(token(4, 1.0), token(5, 1.0), 1.0));
}

}  // namespace
}  // namespace tessaphon
