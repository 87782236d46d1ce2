#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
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

// Cases where no tokens of the two overlaps lie within two frames of each other: the matching
// then runs at the wide tolerance exactly as it always has.
TEST(ChunkMerge, WithoutTimeAlignedTokensTheWideToleranceDecides) {
  const std::vector<MergeCase> cases = {
      // The right window hears every word four frames later: the run 7 8 still stitches.
      {"run four frames late", leftList({{5, 100}, {7, 110}, {8, 115}}),
       rightList({{7, 114}, {8, 119}, {9, 130}}), "5:100 7:110 8:115 9:130R"},
      // Periodic speech heard three frames late: beyond two frames a late copy cannot be told
      // from the next period, so the longest run at the wide tolerance wins, pairing each left
      // word with the right window's next copy, as it always has.
      {"periodic, three frames late", leftList({{1, 100}, {2, 104}, {1, 108}, {2, 112}}),
       rightList({{1, 111}, {2, 115}, {1, 119}, {2, 123}, {3, 130}}),
       "1:100 2:104 1:108 2:112 3:130R"},
      // Too few contiguous matches four frames off: the common subsequence 3 4 6 7 stitches.
      {"subsequence four frames late",
       leftList({{1, 100}, {2, 102}, {3, 104}, {4, 106}, {5, 108}, {6, 110}, {7, 112}}),
       rightList({{3, 108}, {4, 110}, {9, 112}, {6, 114}, {7, 116}, {8, 124}}),
       "1:100 2:102 3:104 4:106 5:108 6:110 7:112 8:124R"},
  };
  const auto p = processor();
  for (const auto& c : cases) {
    EXPECT_EQ(show(p.mergeChunks(c.left, c.right)), c.expected) << c.name;
  }
}

// Periodic speech on the recording's frame grid: `period` frames long, each period holding the
// tokens of `pattern` at their offsets; the first period begins at `firstFrame`, and nothing is
// spoken at or after `endFrame`.
struct Periodic {
  std::vector<std::pair<int, int>> pattern;  // (token id, frame offset within the period)
  int period;
};
List speak(const Periodic& speech, int firstFrame, int endFrame) {
  List out;
  for (int start = firstFrame;; start += speech.period) {
    for (auto [id, offset] : speech.pattern) {
      if (start + offset >= endFrame) return out;
      out.push_back({id, start + offset, 0.9f});
    }
  }
}

std::vector<int> ids(const List& list) {
  std::vector<int> out;
  for (const auto& t : list) out.push_back(t.token);
  return out;
}

// What a window of frames [start, end) decodes: the words it hears, at their frames plus the
// window's own `jitter`; a window that does not end the recording cannot emit at its last frame.
List heard(const List& speech, int start, int end, bool last,
           const std::function<int(int frame)>& jitter, float confidence) {
  List out;
  for (const auto& t : speech) {
    if (t.timestamp < start || t.timestamp >= end || (!last && t.timestamp == end - 1)) continue;
    out.push_back({t.token, t.timestamp + jitter(t.timestamp), confidence});
  }
  return out;
}

struct PeriodicCase {
  const char* name;
  Periodic speech;
};

// Repeated single words with a blank between, a two-piece word repeated, and two alternating
// words, from a word every two frames to one a second.
std::vector<PeriodicCase> periodicCases() {
  std::vector<PeriodicCase> cases;
  for (int period : {2, 3, 5, 8, 10, 12}) {
    cases.push_back({"five five five", {{{32, 0}}, period}});
  }
  for (int period : {4, 6, 10, 12}) {
    cases.push_back({"hello hello", {{{37, 0}, {38, 2}}, period}});
  }
  for (int period : {2, 4, 6, 10, 12, 24}) {
    cases.push_back({"a b a b", {{{1, 0}, {2, period / 2}}, period}});
  }
  return cases;
}

int noJitter(int) { return 0; }
int oneLate(int) { return 1; }
int oneEarly(int) { return -1; }
int everyOtherLate(int frame) { return frame % 2; }
int twoLate(int) { return 2; }
int twoEarly(int) { return -2; }

struct Jitter {
  const char* name;
  int (*shift)(int);
  int reach;  // frames the right window's times stray at most
};
constexpr Jitter kJitters[] = {
    {"same frames", noJitter, 0},          {"right a frame late", oneLate, 1},
    {"right a frame early", oneEarly, 1},  {"right every other frame late", everyOtherLate, 1},
    {"right two frames late", twoLate, 2}, {"right two frames early", twoEarly, 2}};

// Two neighbouring windows, 187 frames long and 162 apart, over periodic speech with the seam at
// every position within the period: the merge keeps every word once.
TEST(ChunkMerge, PeriodicSpeechAcrossOneSeamKeepsEveryWord) {
  const auto p = processor();
  constexpr int kStart = 324;  // the third window: the left list is not the recording's start
  for (const auto& c : periodicCases()) {
    for (const auto& jitter : kJitters) {
      // When the times stray by half a period, a word is as near the neighbouring copy as its
      // own: no merge can tell them apart.
      if (c.speech.period <= 2 * jitter.reach) continue;
      for (int phase = 0; phase < c.speech.period; ++phase) {
        SCOPED_TRACE(std::string(c.name) + ", period " + std::to_string(c.speech.period) + ", " +
                     jitter.name + ", phase " + std::to_string(phase));
        const List speech = speak(c.speech, kStart + phase, kStart + 162 + 187);
        const List left = heard(speech, kStart, kStart + 187, false, noJitter, 0.9f);
        const List right =
            heard(speech, kStart + 162, kStart + 162 + 187, true, jitter.shift, 0.5f);
        const List merged = p.mergeChunks(left, right);
        ASSERT_EQ(merged.size(), speech.size());
        ASSERT_EQ(ids(merged), ids(speech));
      }
    }
  }
}

// Two minutes of periodic speech cut the way the recogniser cuts it, folded window by window and
// sorted by frame as the recogniser does: every seam keeps every word.
TEST(ChunkMerge, TwoMinutesOfPeriodicSpeechThroughEverySeam) {
  const auto p = processor();
  const int window = static_cast<int>(ChunkProcessor::chunkSamples / 1280);
  const int stride = static_cast<int>(p.strideSamples() / 1280);
  constexpr int kFrames = 1500;  // 120 s
  for (const auto& c : periodicCases()) {
    for (int phase : {0, c.speech.period / 2, c.speech.period - 1}) {
      SCOPED_TRACE(std::string(c.name) + ", period " + std::to_string(c.speech.period) +
                   ", phase " + std::to_string(phase));
      // Silence in the last two frames, as a recording that ends after its last word.
      const List speech = speak(c.speech, phase, kFrames - 2);
      List merged;
      int seams = 0;
      for (int start = 0;; start += stride) {
        const bool last = start + window >= kFrames;
        const List next =
            heard(speech, start, std::min(start + window, kFrames), last, noJitter, 0.5f);
        merged = start == 0 ? next : p.mergeChunks(merged, next);
        seams += start == 0 ? 0 : 1;
        if (last) break;
      }
      EXPECT_EQ(seams, 9);
      std::stable_sort(merged.begin(), merged.end(),
                       [](const Triple& a, const Triple& b) { return a.timestamp < b.timestamp; });
      ASSERT_EQ(merged.size(), speech.size());
      ASSERT_EQ(ids(merged), ids(speech));
    }
  }
}

// The same merge with every comparison made within half the overlap, written out plainly: the
// yardstick for windows whose token times disagree by a few frames, where matching within a frame
// or two has nothing to gain.
List mergeWithinHalfTheOverlap(const List& left, const List& right) {
  constexpr double kFrame = 0.08;
  constexpr double kOverlap = 2.0;
  if (left.empty()) return right;
  if (right.empty()) return left;
  auto start = [](const Triple& t) { return kFrame * t.timestamp; };
  const double leftEnd = start(left.back()) + kFrame;
  const double rightStart = start(right.front());
  List out;
  if (leftEnd <= rightStart) {
    out = left;
    out.insert(out.end(), right.begin(), right.end());
    return out;
  }
  std::vector<int> l;  // the overlaps, as positions in the full lists
  std::vector<int> r;
  for (int i = 0; i < static_cast<int>(left.size()); ++i) {
    if (start(left[i]) + kFrame > rightStart - kOverlap) l.push_back(i);
  }
  for (int j = 0; j < static_cast<int>(right.size()); ++j) {
    if (start(right[j]) < leftEnd + kOverlap) r.push_back(j);
  }
  auto cut = [&] {
    const double middle = (leftEnd + rightStart) * 0.5;
    for (const auto& t : left) {
      if (start(t) <= middle) out.push_back(t);
    }
    for (const auto& t : right) {
      if (start(t) >= middle) out.push_back(t);
    }
    return out;
  };
  if (l.size() < 2 || r.size() < 2) return cut();
  const int n = static_cast<int>(l.size());
  const int m = static_cast<int>(r.size());
  auto match = [&](int i, int j) {
    return left[l[i]].token == right[r[j]].token &&
           std::abs(start(left[l[i]]) - start(right[r[j]])) < kOverlap * 0.5;
  };
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      std::vector<std::pair<int, int>> run;
      for (int k = 0; i + k < n && j + k < m && match(i + k, j + k); ++k)
        run.emplace_back(i + k, j + k);
      if (run.size() > pairs.size()) pairs = run;
    }
  }
  if (static_cast<int>(pairs.size()) < n / 2) {
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1, 0));
    for (int i = 1; i <= n; ++i) {
      for (int j = 1; j <= m; ++j) {
        d[i][j] = match(i - 1, j - 1) ? d[i - 1][j - 1] + 1 : std::max(d[i - 1][j], d[i][j - 1]);
      }
    }
    pairs.clear();
    for (int i = n, j = m; i > 0 && j > 0;) {
      if (match(i - 1, j - 1)) {
        pairs.emplace(pairs.begin(), --i, --j);
      } else if (d[i][j - 1] >= d[i - 1][j]) {
        --j;
      } else {
        --i;
      }
    }
    if (pairs.empty()) return cut();
  }
  out.assign(left.begin(), left.begin() + l[pairs.front().first]);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const int li = l[pairs[k].first];
    const int ri = r[pairs[k].second];
    out.push_back(left[li]);
    if (k + 1 == pairs.size()) {
      out.insert(out.end(), right.begin() + ri + 1, right.end());
      break;
    }
    const int nextLeft = l[pairs[k + 1].first];
    const int nextRight = r[pairs[k + 1].second];
    if (nextRight - ri > nextLeft - li) {
      out.insert(out.end(), right.begin() + ri + 1, right.begin() + nextRight);
    } else {
      out.insert(out.end(), left.begin() + li + 1, left.begin() + nextLeft);
    }
  }
  return out;
}

// Words wrong, missing or extra: the edit distance between two lists of token ids.
int wordErrors(const std::vector<int>& got, const std::vector<int>& want) {
  std::vector<int> d(want.size() + 1);
  for (std::size_t j = 0; j <= want.size(); ++j) d[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= got.size(); ++i) {
    int diagonal = d[0];
    d[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= want.size(); ++j) {
      const int above = d[j];
      d[j] = std::min({d[j] + 1, d[j - 1] + 1, diagonal + (got[i - 1] == want[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return d[want.size()];
}

// One seam as a real encoder gives it: the third window of a recording on the left and the
// fourth on the right, whose token times come `shift` frames late (early when negative), plus,
// when `wobble` is given, one frame more for some of the tokens. A window emits nothing before
// its own first frame.
constexpr int kLeftStart = 324;
constexpr int kRightStart = kLeftStart + 162;
constexpr int kRightEnd = kRightStart + 187;
struct Seam {
  List left;
  List right;
};
Seam seam(const List& speech, int shift, std::mt19937* wobble = nullptr) {
  Seam out;
  out.left = heard(speech, kLeftStart, kLeftStart + 187, false, noJitter, 0.9f);
  out.right = heard(
      speech, kRightStart, kRightEnd, true,
      [&](int) { return shift + (wobble != nullptr ? static_cast<int>((*wobble)() % 2) : 0); },
      0.5f);
  std::erase_if(out.right, [](const Triple& t) { return t.timestamp < kRightStart; });
  return out;
}

// Speech of random words from a vocabulary of `vocabulary` ids, one every 1 to `maxGap` frames
// (from `minGap` on), over both windows of the seam.
List randomWords(unsigned seed, int vocabulary, int minGap, int maxGap) {
  std::mt19937 random(seed);
  List out;
  for (int frame = kLeftStart + static_cast<int>(random() % 4); frame < kRightEnd - 8;
       frame += minGap + static_cast<int>(random() % (maxGap - minGap + 1))) {
    out.push_back({static_cast<int>(random() % vocabulary), frame, 0.9f});
  }
  return out;
}

// A word repeated across a seam whose right window is a few frames late: the first copy must not
// pair with the second by chance within a frame and anchor the seam there.
TEST(ChunkMerge, RepeatedWordAcrossAShiftedSeamIsKeptOnce) {
  const std::vector<MergeCase> cases = {
      // "5 5 7 8 9", the right window three frames late: its first 5 (498) lies a frame from the
      // left window's second (499), and nothing else agrees within a frame.
      {"repeat, right three frames late",
       leftList({{1, 400}, {5, 495}, {5, 499}, {7, 503}, {8, 506}, {9, 509}}),
       rightList({{5, 498}, {5, 502}, {7, 506}, {8, 509}, {9, 512}, {4, 540}}),
       "1:400 5:495 5:499 7:503 8:506 9:509 4:540R"},
      // The same a few frames early: the right window's second 5 (495) meets the left's first.
      {"repeat, right four frames early",
       leftList({{1, 400}, {5, 495}, {5, 499}, {7, 503}, {8, 506}, {9, 509}}),
       rightList({{5, 491}, {5, 495}, {7, 499}, {8, 502}, {9, 505}, {4, 536}}),
       "1:400 5:495 5:499 7:503 8:506 9:509 4:536R"},
      // Three tokens in the left overlap, so a single pair would reach the run threshold: the
      // chance pair of the left's second 5 with the right's first does not anchor the seam.
      {"sparse repeat, right three frames late", leftList({{7, 470}, {5, 500}, {5, 503}}),
       rightList({{5, 503}, {5, 506}, {9, 530}}), "7:470 5:500 5:503 9:530R"},
  };
  const auto p = processor();
  for (const auto& c : cases) {
    EXPECT_EQ(show(p.mergeChunks(c.left, c.right)), c.expected) << c.name;
  }

  // Scripts with repeats, each word `gap` frames after the one before, placed wherever both
  // windows hear the repeats and the two words after them (`heardTo` counts the tokens the left
  // window must hear): at every shift the merge keeps the known text wherever matching within
  // half the overlap does.
  struct Script {
    std::vector<int> words;
    int heardTo;
  };
  const std::vector<Script> scripts = {{{5, 5, 7, 8, 9}, 4},
                                       {{5, 5, 5, 7, 8, 9}, 5},
                                       {{5, 6, 5, 6, 7, 8}, 6},
                                       {{5, 7, 5, 8, 5, 9}, 6},
                                       {{3, 4, 5, 5, 5, 5, 6, 7}, 8}};
  for (const auto& [script, heardTo] : scripts) {
    for (int gap = 1; gap <= 8; ++gap) {
      for (int shift = -5; shift <= 5; ++shift) {
        for (int first = kRightStart + 5; first + (heardTo - 1) * gap < kLeftStart + 186; ++first) {
          List speech = {{1, kLeftStart + 10, 0.9f}, {2, kLeftStart + 60, 0.9f}};
          for (std::size_t k = 0; k < script.size(); ++k) {
            speech.push_back({script[k], first + static_cast<int>(k) * gap, 0.9f});
          }
          speech.push_back({20, kRightStart + 80, 0.9f});
          const Seam s = seam(speech, shift);
          SCOPED_TRACE("script of " + std::to_string(script.size()) + " from " +
                       std::to_string(first) + ", gap " + std::to_string(gap) + ", shift " +
                       std::to_string(shift) + ": " + show(s.left) + " | " + show(s.right));
          const auto merged = ids(p.mergeChunks(s.left, s.right));
          ASSERT_LE(wordErrors(merged, ids(speech)),
                    wordErrors(ids(mergeWithinHalfTheOverlap(s.left, s.right)), ids(speech)));
        }
      }
    }
  }
}

// Random words over small and large vocabularies, dense and sparse (2 or 3 tokens in the left
// overlap), with the right window 0 to 5 frames late or early, steadily or wobbling by a frame:
// matching within a frame or two never merges a seam worse than matching within half the overlap.
TEST(ChunkMerge, ShiftedWindowsMergeNoWorseThanWithinHalfTheOverlap) {
  const auto p = processor();
  int sparseSeams = 0;
  for (int vocabulary : {8, 30, 1000}) {
    for (bool sparse : {false, true}) {
      for (int shift = -5; shift <= 5; ++shift) {
        for (bool wobbling : {false, true}) {
          for (unsigned seed = 1; seed <= 40; ++seed) {
            const List speech =
                sparse ? randomWords(seed * 104729 + vocabulary, vocabulary, 14, 26)
                       : randomWords(seed * 7919 + vocabulary, vocabulary, 1, 1 + seed % 8);
            std::mt19937 wobble(seed);
            const Seam s = seam(speech, shift, wobbling ? &wobble : nullptr);
            SCOPED_TRACE(std::string(sparse ? "sparse, " : "dense, ") + std::to_string(vocabulary) +
                         " words, shift " + std::to_string(shift) + (wobbling ? " wobbling" : "") +
                         ", seed " + std::to_string(seed) + ": " + show(s.left) + " | " +
                         show(s.right));
            const int errors = wordErrors(ids(p.mergeChunks(s.left, s.right)), ids(speech));
            ASSERT_LE(errors,
                      wordErrors(ids(mergeWithinHalfTheOverlap(s.left, s.right)), ids(speech)));
            if (vocabulary == 1000 && !sparse) {
              ASSERT_EQ(errors, 0);
            }
            const auto inLeftOverlap = std::count_if(s.left.begin(), s.left.end(), [&](auto& t) {
              return !s.right.empty() && t.timestamp + 1 > s.right.front().timestamp - 25;
            });
            sparseSeams += inLeftOverlap == 2 || inLeftOverlap == 3 ? 1 : 0;
          }
        }
      }
    }
  }
  EXPECT_GT(sparseSeams, 1000);  // the sparse speech does reach the one-match threshold
}

// Periodic speech shifted by a few frames: an overlap shifted by whole periods reads the same as
// one on time, so single seams can go either way, but over all periods, phases and shifts the
// merge loses fewer words than matching within half the overlap does.
TEST(ChunkMerge, ShiftedPeriodicSpeechLosesFewerWordsThanWithinHalfTheOverlap) {
  const auto p = processor();
  for (int shift = -5; shift <= 5; ++shift) {
    int errors = 0;
    int wideErrors = 0;
    for (const auto& c : periodicCases()) {
      for (int phase = 0; phase < c.speech.period; ++phase) {
        const List speech = speak(c.speech, kLeftStart + phase, kRightEnd - 8);
        const Seam s = seam(speech, shift);
        errors += wordErrors(ids(p.mergeChunks(s.left, s.right)), ids(speech));
        wideErrors += wordErrors(ids(mergeWithinHalfTheOverlap(s.left, s.right)), ids(speech));
      }
    }
    EXPECT_LT(errors, wideErrors) << "shift " << shift;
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
