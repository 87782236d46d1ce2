#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "speech/ASR/TDT/TdtDecoderState.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

class AsrManager;
struct ASRResult;

// Transcribes input longer than the models' 15 s window: cuts it into windows of 239360 samples
// (187 encoder frames) that overlap their neighbours by 2 s, decodes each window from a reset
// decoder state through the recogniser's single-window inference, joins the windows' token lists
// along the tokens the overlaps produced twice, and builds one result for the whole input. Made
// for one call and dropped after it.
class ChunkProcessor {
 public:
  // One decoded token: vocabulary id, encoder frame counted from the start of the whole input,
  // and probability.
  struct TokenTriple {
    int token = 0;
    int timestamp = 0;
    float confidence = 0;
    bool operator==(const TokenTriple&) const = default;
  };

  // A token of an overlap list with its position in its own full list and its times in seconds.
  struct IndexedToken {
    std::int64_t index = 0;
    TokenTriple token;
    double start = 0;
    double end = 0;
  };

  // (position in the left overlap list, position in the right overlap list), ascending.
  using MatchPair = std::pair<std::int64_t, std::int64_t>;
  using ProgressHandler = std::function<void(double)>;

  // `audioSamples` is not copied: it must outlive the processor.
  ChunkProcessor(std::span<const float> audioSamples, AppLogger logger, int sampleRate,
                 double overlapSeconds);

  // Throws what a window's inference throws, or ASRError::processingFailed when a window's token
  // lists are misaligned. `progressHandler` receives the fraction done after every window but
  // the last.
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progressHandler) const;

  // Window geometry, in samples.
  static constexpr std::int64_t maxModelSamples = 240000;
  static constexpr std::int64_t chunkSamples = 239360;
  std::int64_t overlapSamples() const;
  std::int64_t strideSamples() const;

  // The merge of two neighbouring windows' token lists (everything decoded so far on the left).
  std::vector<TokenTriple> mergeChunks(const std::vector<TokenTriple>& left,
                                       const std::vector<TokenTriple>& right) const;
  // The seam's pairs when the windows' tokens agree within a frame or two all the way from the
  // right overlap's first token to the left overlap's last; empty otherwise.
  static std::vector<MatchPair> alignedSeamPairs(const std::vector<IndexedToken>& overlapLeft,
                                                 const std::vector<IndexedToken>& overlapRight,
                                                 double frameDuration, double wideTolerance);
  static bool tokensMatch(const IndexedToken& a, const IndexedToken& b, double tolerance);
  static std::vector<MatchPair> findBestContiguousPairs(
      const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
      double tolerance);
  static std::vector<MatchPair> findLongestCommonSubsequencePairs(
      const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
      double tolerance);
  static std::vector<TokenTriple> mergeUsingMatches(const std::vector<MatchPair>& matches,
                                                    const std::vector<IndexedToken>& overlapLeft,
                                                    const std::vector<IndexedToken>& overlapRight,
                                                    const std::vector<TokenTriple>& left,
                                                    const std::vector<TokenTriple>& right);
  static std::vector<TokenTriple> mergeByMidpoint(const std::vector<TokenTriple>& left,
                                                  const std::vector<TokenTriple>& right,
                                                  double leftEndTime, double rightStartTime,
                                                  double frameDuration);

 private:
  struct WindowTokens {
    std::vector<int> tokens;
    std::vector<int> timestamps;
    std::vector<float> confidences;
  };
  WindowTokens transcribeChunk(std::vector<float> samples, std::int64_t chunkStart,
                               bool isLastChunk, AsrManager& manager,
                               TdtDecoderState& decoderState) const;

  std::span<const float> audioSamples_;
  AppLogger logger_;
  int sampleRate_;
  double overlapSeconds_;
};

}  // namespace tessaphon
