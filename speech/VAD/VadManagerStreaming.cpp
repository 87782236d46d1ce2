// The streaming step: one chunk of a live stream in, its probability and at most one speech start
// or end event out. Everything a stream needs travels in its VadStreamState.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "speech/VAD/VadManager.h"

namespace tessaphon {

namespace {

// Stream positions come from the caller's state; arithmetic on them must not overflow silently.
std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    throw std::overflow_error("Voice activity stream position overflows");
  }
  return out;
}

std::int64_t checkedSub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    throw std::overflow_error("Voice activity stream position overflows");
  }
  return out;
}

// Decimal places of event times. Beyond 15 a double no longer holds the digits, and 10^places
// overflows (or, for negative places, vanishes) so that the times come out infinite or NaN.
constexpr int kMaxTimeResolution = 15;

}  // namespace

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk,
                                                  const VadStreamState& state,
                                                  const VadSegmentationConfig& config,
                                                  bool returnSeconds, int timeResolution) {
  config.validateForStreaming();
  if (timeResolution < 0 || timeResolution > kMaxTimeResolution) {
    throw std::invalid_argument("timeResolution must be 0 to " +
                                std::to_string(kMaxTimeResolution) + " decimal places, not " +
                                std::to_string(timeResolution));
  }
  const auto n = static_cast<std::int64_t>(chunk.size());
  const std::int64_t end = checkedAdd(state.processedSamples, n);

  const VadResult chunkResult = processChunk(chunk, state.modelState);
  const float p = chunkResult.probability;

  const auto [onset, offset] = config.thresholds(config_.defaultThreshold);
  const std::int64_t pad = VadSegmentationConfig::samples(config.speechPadding);
  const std::int64_t minSilence = VadSegmentationConfig::samples(config.minSilenceDuration);

  bool triggered = state.triggered;
  std::optional<std::int64_t> tempEnd = state.tempEndSample;
  std::optional<VadStreamEvent> event;

  if (p >= onset) {
    tempEnd.reset();
    if (!triggered) {
      triggered = true;
      // The start is reported `pad` samples before this chunk began.
      const std::int64_t index = checkedSub(checkedSub(end, pad), n);
      event = VadStreamEvent{VadStreamEvent::Kind::speechStart, std::max<std::int64_t>(0, index),
                             std::nullopt};
    }
  } else if (p < offset && triggered) {
    if (!tempEnd) tempEnd = end;
    if (checkedSub(end, *tempEnd) >= minSilence) {
      const std::int64_t index = checkedSub(checkedAdd(*tempEnd, pad), n);
      event = VadStreamEvent{VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(0, index),
                             std::nullopt};
      triggered = false;
      tempEnd.reset();
    }
  }
  // Between the thresholds (and NaN) nothing changes.

  if (event && returnSeconds) {
    const double scale = std::pow(10.0, timeResolution);
    // std::round takes halves away from zero.
    event->time = std::round(static_cast<double>(event->sampleIndex) / sampleRate * scale) / scale;
  }

  return VadStreamResult{VadStreamState{chunkResult.outputState, triggered, tempEnd, end}, event,
                         p};
}

}  // namespace tessaphon
