#pragma once

#include <cstdint>
#include <optional>

namespace tessaphon {

// How speech segmentation (and the streaming step, which reads the padding, minimum silence and
// thresholds) turns per-chunk speech probabilities into speech. Durations are in seconds.
//
// The fields stay writable, so every operation that takes a configuration checks it again with
// validate() before it converts any duration into samples.
struct VadSegmentationConfig {
  // Shortest speech run kept (before padding).
  double minSpeechDuration;
  // Silence that ends a speech run.
  double minSilenceDuration;
  // Longest segment before it is split; +infinity means no limit.
  double maxSpeechDuration;
  // Padding before and after each segment; also shifts the streaming event positions.
  double speechPadding;
  // A silence inside an over-long segment is a preferred split point when its lowest
  // probability is at most this.
  float silenceThresholdForSplit;
  // Explicit offset (silence) threshold.
  std::optional<float> negativeThreshold;
  // Distance between the onset and the offset threshold.
  float negativeThresholdOffset;
  // A silence must be longer than this to be remembered as a split candidate.
  double minSilenceAtMaxSpeech;
  // With no candidate quiet enough: split at the longest candidate (true) or the latest (false).
  bool useMaxPossibleSilenceAtMaxSpeech;

  // Durations beyond this many samples (about 17,800 years at 16 kHz) are refused, so that no
  // position arithmetic on them can overflow.
  static constexpr std::int64_t maxSampleCount = std::int64_t{1} << 53;

  // Throws std::invalid_argument naming the first value out of range (see validate()).
  VadSegmentationConfig(double minSpeechDuration = 0.15, double minSilenceDuration = 0.75,
                        double maxSpeechDuration = 14.0, double speechPadding = 0.1,
                        float silenceThresholdForSplit = 0.3f,
                        std::optional<float> negativeThreshold = std::nullopt,
                        float negativeThresholdOffset = 0.15f, double minSilenceAtMaxSpeech = 0.098,
                        bool useMaxPossibleSilenceAtMaxSpeech = true);

  static VadSegmentationConfig defaults() { return VadSegmentationConfig(); }

  // Throws std::invalid_argument for the first violated rule, in this order: minSpeechDuration
  // >= 0, minSilenceDuration >= 0, maxSpeechDuration > 0, speechPadding >= 0,
  // 0 <= silenceThresholdForSplit <= 1, negativeThresholdOffset >= 0, minSilenceAtMaxSpeech >= 0,
  // 0 <= negativeThreshold <= 1 when present (NaN fails every test); then every duration must be
  // finite and at most maxSampleCount samples, maxSpeechDuration alone may be +infinity.
  void validate() const;
  // The rules for the four fields the streaming step reads: speechPadding, minSilenceDuration,
  // negativeThreshold and negativeThresholdOffset. The others have no effect there.
  void validateForStreaming() const;

  // negativeThreshold when present; otherwise baseThreshold - negativeThresholdOffset, raised to
  // 0.01 when it is 0.01 or less.
  float effectiveNegativeThreshold(float baseThreshold) const;

  struct Thresholds {
    float onset;
    float offset;
  };
  // The hysteresis pair: without a negative threshold, onset = defaultThreshold and offset =
  // effectiveNegativeThreshold(onset); with one, offset = negativeThreshold and onset =
  // min(negativeThreshold + negativeThresholdOffset, 1).
  Thresholds thresholds(float defaultThreshold) const;

  // seconds * 16000 truncated toward zero; the value must have passed validation.
  static std::int64_t samples(double seconds);
};

// A stretch of speech in seconds from the start of the audio.
struct VadSegment {
  double startTime = 0;
  double endTime = 0;

  double duration() const { return endTime - startTime; }
  // startTime * sampleRate truncated toward zero.
  std::int64_t startSample(int sampleRate) const;
  std::int64_t endSample(int sampleRate) const;
  std::int64_t sampleCount(int sampleRate) const {
    return endSample(sampleRate) - startSample(sampleRate);
  }
};

}  // namespace tessaphon
