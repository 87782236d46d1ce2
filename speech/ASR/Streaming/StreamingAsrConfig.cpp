/*
 * Holds the window durations and confirmation limits of streaming recognition, offers presets for
 * them and converts the durations to 16 kHz sample counts. The constructors and presets store
 * values unchecked. The sample getters compute their counts anew on each call through samplesOf(),
 * which throws for a value it cannot represent. validate() builds on those getters and then checks
 * the counts against each other, so it should run before the counts are used for window
 * arithmetic.
 */
#include "speech/ASR/Streaming/StreamingAsrConfig.h"

#include <cmath>
#include <limits>

#include "platform/base/TextFormat.h"
#include "speech/ASR/Streaming/StreamingAsrError.h"

namespace tessaphon {

namespace {

constexpr double kSampleRate = 16000.0;

// The sample count of `seconds`, truncated toward zero, or the configuration error that names
// the field. 2^63 is the first double beyond the 64-bit range; NaN fails both comparisons.
std::int64_t samplesOf(const char* field, double seconds) {
  // Two seconds give 32000 samples; 0.00005 s gives 0.8, which the cast below turns into 0.
  const double samples = seconds * kSampleRate;
  constexpr double limit = 9223372036854775808.0;
  if (!(samples > -limit && samples < limit)) {
    throw StreamingAsrError::invalidConfiguration(
        std::string(field) + " does not give a finite 64-bit sample count (got " +
        text::platformDouble(seconds) + ")");
  }
  return static_cast<std::int64_t>(samples);
}

}  // namespace

StreamingAsrConfig::StreamingAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                                       double leftContextSeconds, double rightContextSeconds,
                                       double minContextForConfirmation,
                                       double confirmationThreshold)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold) {}

// The threshold comes first here, and both parameters are doubles, so swapped arguments compile
// without complaint. A chunkDuration of 1.5 gives a hypothesis chunk of 0.75 s; from 2 s upwards
// it stays at 1 s.
StreamingAsrConfig::StreamingAsrConfig(double confirmationThreshold, double chunkDuration)
    : StreamingAsrConfig(chunkDuration, std::min(chunkDuration * 0.5, 1.0), 10.0, 2.0, 10.0,
                         confirmationThreshold) {}

StreamingAsrConfig StreamingAsrConfig::defaults() {
  return StreamingAsrConfig(15.0, 2.0, 10.0, 2.0, 10.0, 0.85);
}

StreamingAsrConfig StreamingAsrConfig::streaming() {
  return StreamingAsrConfig(11.0, 1.0, 2.0, 2.0, 10.0, 0.80);
}

// Takes the two values in the opposite order to the constructor it calls.
StreamingAsrConfig StreamingAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  return StreamingAsrConfig(confirmationThreshold, chunkDuration);
}

// Depends on none of the fields, so every configuration gives the same result.
ASRConfig StreamingAsrConfig::asrConfig() const {
  return ASRConfig(static_cast<std::int64_t>(kSampleRate), TdtConfig::defaults());
}

std::int64_t StreamingAsrConfig::chunkSamples() const {
  return samplesOf("chunkSeconds", chunkSeconds);
}

std::int64_t StreamingAsrConfig::leftContextSamples() const {
  return samplesOf("leftContextSeconds", leftContextSeconds);
}

std::int64_t StreamingAsrConfig::rightContextSamples() const {
  return samplesOf("rightContextSeconds", rightContextSeconds);
}

// Looks at the chunk and the two contexts only; the hypothesis chunk, the confirmation minimum and
// the threshold are not examined.
void StreamingAsrConfig::validate() const {
  const std::int64_t chunk = chunkSamples();
  const std::int64_t left = leftContextSamples();
  const std::int64_t right = rightContextSamples();
  // A chunk without samples never moves the window on: the recogniser would decode the same
  // window for ever.
  if (chunk <= 0) {
    throw StreamingAsrError::invalidConfiguration(
        "chunkSeconds must give at least one sample (got " + text::platformDouble(chunkSeconds) +
        ")");
  }
  if (left < 0) {
    throw StreamingAsrError::invalidConfiguration("leftContextSeconds must not be negative (got " +
                                                  text::platformDouble(leftContextSeconds) + ")");
  }
  if (right < 0) {
    throw StreamingAsrError::invalidConfiguration("rightContextSeconds must not be negative (got " +
                                                  text::platformDouble(rightContextSeconds) + ")");
  }
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Compares by subtraction because the sum itself could overflow, which is undefined for signed
  // integers. This relies on the checks above: with `left` and `right` not negative, neither
  // subtraction can overflow, and `chunk + left` is evaluated only once the first test has shown
  // that it fits.
  if (chunk > max - left || chunk + left > max - right) {
    throw StreamingAsrError::invalidConfiguration(
        "a window of left context, chunk and right context does not fit 64-bit sample counts");
  }
}

std::string StreamingAsrConfig::summary() const {
  return "chunk=" + text::platformDouble(chunkSeconds) +
         "s left=" + text::platformDouble(leftContextSeconds) +
         "s right=" + text::platformDouble(rightContextSeconds) + "s";
}

}  // namespace tessaphon
