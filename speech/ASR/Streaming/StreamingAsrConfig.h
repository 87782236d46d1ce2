#pragma once

#include <cstdint>
#include <string>

#include "speech/ASR/ASRTypes.h"

namespace tessaphon {

// How the sliding-window streaming recogniser cuts live audio into windows and when it trusts a
// window's text. Durations are in seconds.
//
// Every window holds `leftContextSeconds` of audio already decoded, the central chunk and, while
// audio is still arriving, `rightContextSeconds` of audio after it; the centre advances by one
// chunk per window. A window's text counts as confirmed once the stream holds at least
// `minContextForConfirmation` seconds and the window's confidence reaches
// `confirmationThreshold`.
//
// The record itself accepts any values; StreamingAsrManager checks them with validate() when it
// starts.
struct StreamingAsrConfig {
  double chunkSeconds;
  // Carried for callers; the recogniser does not read it.
  double hypothesisChunkSeconds;
  double leftContextSeconds;
  double rightContextSeconds;
  double minContextForConfirmation;
  // 0 to 1.
  double confirmationThreshold;

  StreamingAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                     double rightContextSeconds, double minContextForConfirmation,
                     double confirmationThreshold);
  // chunkDuration, a hypothesis chunk of min(chunkDuration / 2, 1), 10 s of left and 2 s of
  // right context, 10 s before confirmation.
  StreamingAsrConfig(double confirmationThreshold, double chunkDuration);

  // 15 s chunks with 10 s of left and 2 s of right context, threshold 0.85.
  static StreamingAsrConfig defaults();
  // 11 s chunks with 2 s of context on each side (every later window is 15 s), threshold 0.80.
  static StreamingAsrConfig streaming();
  static StreamingAsrConfig custom(double chunkDuration, double confirmationThreshold);

  // The batch recogniser's configuration: 16 kHz and the default decoder settings.
  ASRConfig asrConfig() const;

  // The durations as 16 kHz sample counts, truncated toward zero. Throw
  // StreamingAsrError::invalidConfiguration when the count is not finite or does not fit 64 bits.
  std::int64_t chunkSamples() const;
  std::int64_t leftContextSamples() const;
  std::int64_t rightContextSamples() const;

  // Throws StreamingAsrError::invalidConfiguration for the first violated rule, in this order:
  // each of the chunk, left and right durations gives a finite sample count that fits 64 bits;
  // the chunk holds at least one sample; neither context is negative; a whole window (left
  // context, chunk and right context) fits 64 bits.
  void validate() const;

  // "chunk=15.0s left=10.0s right=2.0s".
  std::string summary() const;

  bool operator==(const StreamingAsrConfig&) const = default;
};

}  // namespace tessaphon
