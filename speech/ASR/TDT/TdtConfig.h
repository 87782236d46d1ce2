#pragma once

#include <vector>

namespace tessaphon {

// Parameters of the greedy token-and-duration decoder.
struct TdtConfig {
  // Carried along; no operation reads it.
  bool includeTokenDuration = true;
  // Emissions counted at one encoder frame before the decoder forces a one-frame advance; also
  // the number of flush steps after the last chunk.
  int maxSymbolsPerStep = 10;
  // The joint model's duration index i advances durationBins[i] frames.
  std::vector<int> durationBins = {0, 1, 2, 3, 4};
  // Token id of the blank symbol (the version-2 decoder uses 1024).
  int blankId = 8192;
  // Read only by the overlap de-duplication of streaming chunks.
  int boundarySearchFrames = 20;
  // Most tokens the main decoding loop emits in one call.
  int maxTokensPerChunk = 150;
  // The last-chunk flush stops after this many blank decisions in a row.
  int consecutiveBlankLimit = 5;

  // The defaults above, built once; every call hands out an independent copy.
  static TdtConfig defaults() {
    static const TdtConfig config{};
    return config;
  }

  bool operator==(const TdtConfig&) const = default;
};

}  // namespace tessaphon
