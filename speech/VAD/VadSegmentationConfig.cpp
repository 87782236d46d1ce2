/*
 * Checks the settings of speech segmentation and turns them into what detection works with: sample
 * counts at 16 kHz and a pair of thresholds. Construction runs validate(), while the streaming
 * step goes through validateForStreaming(), which looks only at the fields read there. Either
 * check has to come before samples(), which casts without a test of its own. A broken rule throws
 * std::invalid_argument with the field, the rule and the value.
 */
#include "speech/VAD/VadSegmentationConfig.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/base/TextFormat.h"

namespace tessaphon {

namespace {

constexpr double kSampleRate = 16000.0;

[[noreturn]] void refuse(const char* field, const std::string& rule, double value) {
  throw std::invalid_argument(std::string("Invalid VadSegmentationConfig: ") + field + " " + rule +
                              " (got " + text::platformDouble(value) + ")");
}

// The Part's comparisons are written so that NaN fails them.
void requireAtLeastZero(const char* field, double value) {
  if (!(value >= 0)) refuse(field, "must be at least 0", value);
}

// A duration that becomes a sample count: finite and small enough for position arithmetic.
void requireSampleCount(const char* field, double seconds) {
  // The limit is applied to the product, because a finite duration can still overflow here: 1e305
  // seconds times 16000 is infinity.
  const double samples = seconds * kSampleRate;
  // NaN compares false with the limit, so isfinite has to catch it.
  if (!std::isfinite(samples) ||
      samples > static_cast<double>(VadSegmentationConfig::maxSampleCount)) {
    refuse(field,
           "must be a finite number of seconds of at most " +
               text::integer(VadSegmentationConfig::maxSampleCount) + " samples",
           seconds);
  }
}

void requireNegativeThreshold(const std::optional<float>& threshold) {
  // An absent threshold passes; it means that the offset is derived from the onset instead.
  if (threshold && !(*threshold >= 0 && *threshold <= 1)) {
    refuse("negativeThreshold", "must lie between 0 and 1", *threshold);
  }
}

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit,
                                             std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset,
                                             double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
  // Runs after the members are set, since validate() reads them; when it throws, no object comes
  // into being.
  validate();
}

void VadSegmentationConfig::validate() const {
  requireAtLeastZero("minSpeechDuration", minSpeechDuration);
  requireAtLeastZero("minSilenceDuration", minSilenceDuration);
  if (!(maxSpeechDuration > 0))
    refuse("maxSpeechDuration", "must be greater than 0", maxSpeechDuration);
  requireAtLeastZero("speechPadding", speechPadding);
  if (!(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1)) {
    refuse("silenceThresholdForSplit", "must lie between 0 and 1", silenceThresholdForSplit);
  }
  requireAtLeastZero("negativeThresholdOffset", negativeThresholdOffset);
  requireAtLeastZero("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
  requireNegativeThreshold(negativeThreshold);

  // Sample counts come after the range rules, so a negative or NaN duration is reported under its
  // range rule.
  requireSampleCount("minSpeechDuration", minSpeechDuration);
  requireSampleCount("minSilenceDuration", minSilenceDuration);
  // isinf is also true for minus infinity, but the test for greater than 0 has already refused
  // that.
  if (!std::isinf(maxSpeechDuration)) requireSampleCount("maxSpeechDuration", maxSpeechDuration);
  requireSampleCount("speechPadding", speechPadding);
  requireSampleCount("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
}

// A configuration that validate() refuses, say for a maxSpeechDuration of 0, can still be used for
// streaming.
void VadSegmentationConfig::validateForStreaming() const {
  requireAtLeastZero("minSilenceDuration", minSilenceDuration);
  requireAtLeastZero("speechPadding", speechPadding);
  requireAtLeastZero("negativeThresholdOffset", negativeThresholdOffset);
  requireNegativeThreshold(negativeThreshold);
  requireSampleCount("minSilenceDuration", minSilenceDuration);
  requireSampleCount("speechPadding", speechPadding);
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  const float threshold = baseThreshold - negativeThresholdOffset;
  // The floor keeps silence detectable: a base of 0.1 less 0.15 gives -0.05, and no probability
  // from 0 to 1 lies below that, so a run would never end on silence.
  return threshold <= 0.01f ? 0.01f : threshold;
}

VadSegmentationConfig::Thresholds VadSegmentationConfig::thresholds(float defaultThreshold) const {
  if (negativeThreshold) {
    // The default threshold plays no part here: a negative threshold of 0.5 with a distance of
    // 0.15 gives an onset of 0.65, and 0.9 would give 1.05, held at 1.
    return {std::min(*negativeThreshold + negativeThresholdOffset, 1.0f), *negativeThreshold};
  }
  return {defaultThreshold, effectiveNegativeThreshold(defaultThreshold)};
}

std::int64_t VadSegmentationConfig::samples(double seconds) {
  // 0.75 seconds become 12000 samples. Casting a double that does not fit the integer is
  // undefined, hence the need for earlier validation.
  return static_cast<std::int64_t>(seconds * kSampleRate);
}

// The rate is the caller's and need not be 16 kHz: 1.5 seconds at 8000 is sample 12000.
std::int64_t VadSegment::startSample(int sampleRate) const {
  return static_cast<std::int64_t>(startTime * sampleRate);
}

std::int64_t VadSegment::endSample(int sampleRate) const {
  return static_cast<std::int64_t>(endTime * sampleRate);
}

}  // namespace tessaphon
