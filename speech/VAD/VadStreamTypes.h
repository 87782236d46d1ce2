#pragma once

#include <cstdint>
#include <optional>

#include "speech/VAD/VadTypes.h"

namespace tessaphon {

// Everything one stream carries from chunk to chunk; the manager keeps none of it, so one manager
// serves any number of streams.
struct VadStreamState {
  // Recurrent model state to start the next chunk from.
  VadState modelState;
  // Inside speech: a start was reported and no end yet.
  bool triggered = false;
  // Sample position (end of the chunk) where the current silence inside speech began.
  std::optional<std::int64_t> tempEndSample;
  // Samples of all chunks processed so far, each chunk counted with its own length.
  std::int64_t processedSamples = 0;

  // Zero model state, not triggered, no pending silence, nothing processed.
  static VadStreamState initial() { return {VadState::initial(), false, std::nullopt, 0}; }
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };

  Kind kind = Kind::speechStart;
  // Position in samples from the start of the stream.
  std::int64_t sampleIndex = 0;
  // The same position in seconds, rounded; present only when seconds were asked for.
  std::optional<double> time;

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }
};

struct VadStreamResult {
  // The state to pass with the next chunk.
  VadStreamState state;
  std::optional<VadStreamEvent> event;
  float probability = 0;
};

}  // namespace tessaphon
