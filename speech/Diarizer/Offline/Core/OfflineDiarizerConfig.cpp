/*
 * Builds and checks the settings of a diarization run and derives sample counts from them. The
 * constructors store values unchecked; validate() then walks the rules in a fixed order and throws
 * at the first one broken. samplesPerWindow() and samplesPerStep() go through one truncating
 * helper that throws by itself when a product has no integer, so they can be called before
 * validation. The withSpeakers overloads leave the object alone and hand back a changed copy.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "platform/base/TextFormat.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"

namespace tessaphon {

namespace {

// The shortest text that reads back as the same single-precision value, written the way doubles
// are ("0.6", not the 17 digits of the widened value; "2.0", "nan").
std::string shortestFloat(float value) {
  if (!std::isfinite(value)) return text::platformDouble(value);
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  // For 0.6f, to_chars writes "0.6", which reads back as the double 0.6; widening the float
  // directly would give about 0.6000000238. to_chars adds no terminator, so written.ptr marks the
  // end of the text.
  double decimal = 0;
  std::from_chars(buffer, written.ptr, decimal);
  return text::platformDouble(decimal);
}

// The audio converter's range of rates, and the most samples one window may hold (2^21: a
// batch of 32 windows then stays within a few hundred MB).
constexpr std::int64_t kMinSampleRate = 1000;
constexpr std::int64_t kMaxSampleRate = 1000000;
// 2097152 samples, about 131 seconds of audio at 16000 Hz.
constexpr std::int64_t kMaxSamplesPerWindow = std::int64_t{1} << 21;

// Marked noreturn because control leaves only by the throw, so a check needs no return after
// calling it.
[[noreturn]] void invalid(std::string message) {
  throw OfflineDiarizationError::invalidConfiguration(std::move(message));
}

// Truncates toward zero; values outside the signed 64-bit range (and NaN) have no integer.
std::int64_t truncatedSampleCount(double value, const char* what) {
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // Tested before the cast because converting an out-of-range double to an integer is undefined
  // behaviour. The negated form also catches NaN, for which both comparisons are false.
  if (!(value > -limit && value < limit)) {
    invalid(std::string(what) + " of " + text::platformDouble(value) +
            " samples is not a representable sample count");
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding,
                                             Clustering clustering, VBx vbx,
                                             PostProcessing postProcessing, Export exportSettings)
    : segmentation(segmentation),
      embedding(embedding),
      clustering(std::move(clustering)),
      vbx(vbx),
      postProcessing(postProcessing),
      exportSettings(std::move(exportSettings)) {}

// Regroups the flat arguments into the nested settings by position, so the order inside each brace
// list must follow the member order in the header; two doubles swapped by mistake would still
// compile.
OfflineDiarizerConfig::OfflineDiarizerConfig(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, int sampleRate,
    double segmentationStepRatio, int embeddingBatchSize, bool embeddingExcludeOverlap,
    double minSegmentDuration, double minGapDuration, float speechOnsetThreshold,
    float speechOffsetThreshold, double segmentationMinDurationOn,
    double segmentationMinDurationOff, int maxVBxIterations, double convergenceTolerance,
    std::optional<std::string> embeddingExportPath)
    : segmentation{windowDuration,         sampleRate,           segmentationMinDurationOn,
                   segmentationMinDurationOff, segmentationStepRatio, speechOnsetThreshold,
                   speechOffsetThreshold},
      embedding{embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration},
      clustering{clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt},
      vbx{maxVBxIterations, convergenceTolerance},
      postProcessing{minGapDuration},
      exportSettings{std::move(embeddingExportPath)} {}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  return truncatedSampleCount(
      segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate),
      "A window");
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
  const std::int64_t step = truncatedSampleCount(
      segmentation.stepRatio * static_cast<double>(samplesPerWindow()), "A step");
  // A hop of 0 would leave the window starts standing still: a ratio of 0.000001 over 160000
  // samples gives 0.16, truncated to 0 and raised to 1.
  return step < 1 ? 1 : step;
}

// The tests state the accepted range and negate it, so NaN is rejected instead of slipping past a
// check written as value <= 0.
void OfflineDiarizerConfig::validate() const {
  const double threshold = clustering.threshold;
  if (!(threshold > 0 && threshold <= 1.4142135623730951)) {
    invalid("clustering.threshold must be within (0, sqrt(2)], got " +
            text::platformDouble(threshold));
  }
  if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
    invalid("clustering warm-start Fa/Fb must be positive (Fa=" +
            text::platformDouble(clustering.warmStartFa) +
            ", Fb=" + text::platformDouble(clustering.warmStartFb) + ")");
  }
  if (!(segmentation.windowDurationSeconds > 0)) {
    invalid("segmentation.windowDurationSeconds must be positive, got " +
            text::platformDouble(segmentation.windowDurationSeconds));
  }
  // A rate of 0 stops here, while 500 passes and is refused by the range check near the end with a
  // different message.
  if (!(segmentation.sampleRate >= 1)) invalid("sampleRate must be positive");
  if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1)) {
    invalid("segmentation.stepRatio must be within (0, 1], got " +
            text::platformDouble(segmentation.stepRatio));
  }
  if (!(embedding.batchSize >= 1)) {
    throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
  }
  if (!(embedding.batchSize <= 32)) {
    throw OfflineDiarizationError::invalidBatchSize(
        "embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  }
  if (!(vbx.maxIterations >= 1)) {
    invalid("maxVBxIterations must be > 0, got " + text::integer(vbx.maxIterations));
  }
  if (!(vbx.convergenceTolerance > 0)) invalid("convergenceTolerance must be positive");
  if (!(embedding.minSegmentDurationSeconds >= 0)) {
    invalid("embedding.minSegmentDuration must be >= 0");
  }
  if (!(postProcessing.minGapDurationSeconds >= 0)) invalid("minGapDuration must be >= 0");
  if (!(segmentation.minDurationOn >= 0)) invalid("segmentation.minDurationOn must be >= 0");
  if (!(segmentation.minDurationOff >= 0)) invalid("segmentation.minDurationOff must be >= 0");
  const float onset = segmentation.speechOnsetThreshold;
  const float offset = segmentation.speechOffsetThreshold;
  if (!(onset >= 0 && onset <= 1)) {
    invalid("speechOnsetThreshold must be within [0, 1], got " + shortestFloat(onset));
  }
  // Bounded by onset rather than by 1: with an onset of 0.5, an offset of 0.6 is refused. Onset
  // was checked just above, so it is known to lie within [0, 1].
  if (!(offset >= 0 && offset <= onset)) {
    invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
            shortestFloat(offset));
  }
  // Upper bounds: a window is held in memory as one batch of windows and the decoder resamples
  // to this rate, so sizes beyond these would exhaust memory instead of failing here.
  if (!(segmentation.sampleRate >= kMinSampleRate && segmentation.sampleRate <= kMaxSampleRate)) {
    invalid("segmentation.sampleRate must be within [" + text::integer(kMinSampleRate) + ", " +
            text::integer(kMaxSampleRate) + "], got " + text::integer(segmentation.sampleRate));
  }
  // Compared as a double, before any cast, so an infinite window, which the positive-duration
  // check lets through, is refused here. 10 s at 16000 Hz gives 160000 and passes; 200 s gives
  // 3200000 and fails.
  const double windowSamples =
      segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
  if (!(windowSamples <= static_cast<double>(kMaxSamplesPerWindow))) {
    invalid("segmentation window must hold at most " + text::integer(kMaxSamplesPerWindow) +
            " samples (windowDurationSeconds x sampleRate), got " +
            text::platformDouble(windowSamples));
  }
}

// The exact count is cleared so that an earlier one does not compete with the new bounds; passing
// two empty optionals removes every speaker limit.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int> min,
                                                          std::optional<int> max) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers = std::nullopt;
  return copy;
}

// The mirror case: old bounds are cleared so that the exact count stands alone.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = std::nullopt;
  copy.clustering.maxSpeakers = std::nullopt;
  copy.clustering.numSpeakers = exactly;
  return copy;
}

}  // namespace tessaphon
