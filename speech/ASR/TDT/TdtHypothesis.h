#pragma once

#include <optional>
#include <vector>

#include "speech/ASR/TDT/TdtDecoderState.h"

namespace tessaphon {

// What one decoding call returns. ySequence, timestamps and tokenConfidences always have the
// same length.
struct TdtHypothesis {
  // Sum of the confidences of the emitted tokens.
  float score = 0;
  // Emitted token ids in order.
  std::vector<int> ySequence;
  // The decoder's working copy of the state (its arrays are the caller's).
  std::optional<TdtDecoderState> decState;
  // Per token: the window frame it was emitted at plus the call's global frame offset.
  std::vector<int> timestamps;
  // No decoder appends to it.
  std::vector<int> tokenDurations;
  // Per token: its probability clamped to [0, 1].
  std::vector<float> tokenConfidences;
  // The call's last emitted token, or the state's when it emitted nothing; absent after the
  // early returns.
  std::optional<int> lastToken;
  // The window frame of a token the call decided on but did not emit, because its advance reached
  // the window's end or the token cap stopped the call; absent when decoding ended on a blank. A
  // caller that goes on decoding the same stream resumes at this frame, so that the token is not
  // lost at the seam.
  std::optional<int> unemittedFrame;

  explicit TdtHypothesis(std::optional<TdtDecoderState> decState) : decState(std::move(decState)) {}

  bool isEmpty() const { return ySequence.empty(); }
  bool hasTokens() const { return !isEmpty(); }
};

}  // namespace tessaphon
