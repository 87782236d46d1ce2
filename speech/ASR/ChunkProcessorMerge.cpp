// The join of neighbouring windows' token lists. Neighbouring windows share 2 s of audio, so the
// words spoken there come out of both; the join keeps them once, stitching the lists along the
// tokens both windows agree on, or cutting at the middle of the shared stretch when too few agree.
#include <algorithm>
#include <cmath>

#include "speech/ASR/ChunkProcessor.h"

namespace tessaphon {

using TokenTriple = ChunkProcessor::TokenTriple;
using IndexedToken = ChunkProcessor::IndexedToken;
using MatchPair = ChunkProcessor::MatchPair;

std::vector<TokenTriple> ChunkProcessor::mergeChunks(const std::vector<TokenTriple>& left,
                                                     const std::vector<TokenTriple>& right) const {
  if (left.empty()) return right;
  if (right.empty()) return left;

  const double frameDuration = 1280.0 / static_cast<double>(sampleRate_);
  auto startTime = [&](const TokenTriple& t) {
    return frameDuration * static_cast<double>(t.timestamp);
  };
  auto endTime = [&](const TokenTriple& t) {
    return frameDuration + frameDuration * static_cast<double>(t.timestamp);
  };

  const double leftEndTime = endTime(left.back());
  const double rightStartTime = startTime(right.front());
  if (leftEndTime <= rightStartTime) {
    std::vector<TokenTriple> joined = left;
    joined.insert(joined.end(), right.begin(), right.end());
    return joined;
  }

  // Both walks cover the whole lists: the merged left list is not sorted between merges.
  std::vector<IndexedToken> overlapLeft;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (endTime(left[i]) > rightStartTime - overlapSeconds_) {
      overlapLeft.push_back(
          {static_cast<std::int64_t>(i), left[i], startTime(left[i]), endTime(left[i])});
    }
  }
  std::vector<IndexedToken> overlapRight;
  for (std::size_t j = 0; j < right.size(); ++j) {
    if (startTime(right[j]) < leftEndTime + overlapSeconds_) {
      overlapRight.push_back(
          {static_cast<std::int64_t>(j), right[j], startTime(right[j]), endTime(right[j])});
    }
  }

  if (overlapLeft.size() < 2 || overlapRight.size() < 2) {
    return mergeByMidpoint(left, right, leftEndTime, rightStartTime, frameDuration);
  }

  const double tolerance = overlapSeconds_ * 0.5;
  auto pairs = alignedSeamPairs(overlapLeft, overlapRight, frameDuration, tolerance);
  if (!pairs.empty()) return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
  pairs = findBestContiguousPairs(overlapLeft, overlapRight, tolerance);
  if (pairs.size() >= overlapLeft.size() / 2) {
    return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
  }
  pairs = findLongestCommonSubsequencePairs(overlapLeft, overlapRight, tolerance);
  if (!pairs.empty()) return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
  return mergeByMidpoint(left, right, leftEndTime, rightStartTime, frameDuration);
}

// Both windows decode the same audio on the same frame grid, so a word heard by both often comes
// out at the same frame, give or take a frame or two. Matching within the wide tolerance alone
// lets periodic speech ("no, no, no", "a b a b") pair each word with a copy of itself whole
// periods later: that shifted run is longer than the true one by the shift, wins, and the shift's
// words are lost. A run within one frame (else two) avoids that, but only when it is the seam
// itself: at least two tokens in a row that agree from the right window's first overlap token up
// to the left window's last. With a real encoder the right window's tokens often come a few
// frames late or early, and then a repeated word makes short runs of chance matches within a
// frame; such a run stops short of one of those ends, and the wide tolerance decides as if no
// narrow match had been tried. Half-frame bounds keep whole-frame offsets clear of rounding.
std::vector<MatchPair> ChunkProcessor::alignedSeamPairs(
    const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
    double frameDuration, double wideTolerance) {
  const auto lastLeft = static_cast<std::int64_t>(overlapLeft.size()) - 1;
  for (const double frames : {1.5, 2.5}) {
    const double tolerance = std::min(frames * frameDuration, wideTolerance);
    auto run = findBestContiguousPairs(overlapLeft, overlapRight, tolerance);
    if (run.size() >= 2 && run.front().second == 0 && run.back().first == lastLeft) return run;
  }
  return {};
}

bool ChunkProcessor::tokensMatch(const IndexedToken& a, const IndexedToken& b, double tolerance) {
  return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
}

std::vector<MatchPair> ChunkProcessor::findBestContiguousPairs(
    const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
    double tolerance) {
  std::vector<MatchPair> best;
  const auto n = static_cast<std::int64_t>(overlapLeft.size());
  const auto m = static_cast<std::int64_t>(overlapRight.size());
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < m; ++j) {
      if (!tokensMatch(overlapLeft[i], overlapRight[j], tolerance)) continue;
      std::vector<MatchPair> run;
      for (std::int64_t k = 0; i + k < n && j + k < m &&
                               tokensMatch(overlapLeft[i + k], overlapRight[j + k], tolerance);
           ++k) {
        run.emplace_back(i + k, j + k);
      }
      // Strictly longer only: ties go to the run found first.
      if (run.size() > best.size()) best = std::move(run);
    }
  }
  return best;
}

std::vector<MatchPair> ChunkProcessor::findLongestCommonSubsequencePairs(
    const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
    double tolerance) {
  const std::size_t n = overlapLeft.size();
  const std::size_t m = overlapRight.size();
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1, 0));
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      d[i][j] = tokensMatch(overlapLeft[i - 1], overlapRight[j - 1], tolerance)
                    ? d[i - 1][j - 1] + 1
                    : std::max(d[i - 1][j], d[i][j - 1]);
    }
  }
  std::vector<MatchPair> pairs;
  std::size_t i = n;
  std::size_t j = m;
  while (i > 0 && j > 0) {
    if (tokensMatch(overlapLeft[i - 1], overlapRight[j - 1], tolerance)) {
      pairs.emplace_back(static_cast<std::int64_t>(i - 1), static_cast<std::int64_t>(j - 1));
      --i;
      --j;
    } else if (d[i][j - 1] >= d[i - 1][j]) {
      --j;  // on a tie the right list's position moves
    } else {
      --i;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

std::vector<TokenTriple> ChunkProcessor::mergeUsingMatches(
    const std::vector<MatchPair>& matches, const std::vector<IndexedToken>& overlapLeft,
    const std::vector<IndexedToken>& overlapRight, const std::vector<TokenTriple>& left,
    const std::vector<TokenTriple>& right) {
  std::vector<TokenTriple> out;
  if (matches.empty()) return out;
  std::vector<std::pair<std::int64_t, std::int64_t>> indices;  // positions in the full lists
  indices.reserve(matches.size());
  for (const auto& [l, r] : matches) {
    indices.emplace_back(overlapLeft[l].index, overlapRight[r].index);
  }

  out.insert(out.end(), left.begin(), left.begin() + indices.front().first);
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const auto [leftIndex, rightIndex] = indices[k];
    out.push_back(left[leftIndex]);
    if (k + 1 == indices.size()) break;
    const auto [nextLeft, nextRight] = indices[k + 1];
    const auto leftGap = std::max<std::int64_t>(0, nextLeft - leftIndex - 1);
    const auto rightGap = std::max<std::int64_t>(0, nextRight - rightIndex - 1);
    // Between two agreed tokens, the window that heard more there wins; the left on a tie.
    if (rightGap > leftGap) {
      out.insert(out.end(), right.begin() + rightIndex + 1, right.begin() + nextRight);
    } else if (leftGap > 0) {
      out.insert(out.end(), left.begin() + leftIndex + 1, left.begin() + nextLeft);
    }
  }
  const auto lastRight = indices.back().second;
  out.insert(out.end(), right.begin() + lastRight + 1, right.end());
  return out;
}

std::vector<TokenTriple> ChunkProcessor::mergeByMidpoint(const std::vector<TokenTriple>& left,
                                                         const std::vector<TokenTriple>& right,
                                                         double leftEndTime, double rightStartTime,
                                                         double frameDuration) {
  const double cut = (leftEndTime + rightStartTime) * 0.5;
  std::vector<TokenTriple> out;
  for (const auto& t : left) {
    if (frameDuration * static_cast<double>(t.timestamp) <= cut) out.push_back(t);
  }
  for (const auto& t : right) {
    if (frameDuration * static_cast<double>(t.timestamp) >= cut) out.push_back(t);
  }
  return out;
}

}  // namespace tessaphon
