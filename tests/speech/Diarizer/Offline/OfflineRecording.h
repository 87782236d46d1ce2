#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

// Test recordings for the fixture models (tests/fixtures/offline_diarizer_models.py): every
// sample is c + a sin(2 pi 1000 t), where c = 0.1 x the powerset class of the local speakers
// talking and a is the voice of the one speaker talking (0.04 x (speaker + 1)), 0 for silence
// and overlap. Turns should start and end on multiples of 0.04 s, the fixtures' frame.
// Fixture speaker g takes the local slot g % 3, so two speakers who talk at once, or within one
// window of each other, must have different slots.
namespace tessaphon::testing {

struct Turn {
  double start;  // seconds
  double end;
  int speaker;
};

inline int localSlot(int speaker) { return speaker % 3; }
inline float voiceOf(int speaker) { return 0.04f * static_cast<float>(speaker + 1); }

// The powerset class of a set of local slots (one or two of them).
inline int classOf(const std::vector<int>& slots) {
  if (slots.empty()) return 0;
  if (slots.size() == 1) return slots[0] + 1;
  if (slots.size() == 2) {
    const int a = std::min(slots[0], slots[1]);
    const int b = std::max(slots[0], slots[1]);
    if (a == b) throw std::invalid_argument("overlapping speakers share a local slot");
    return a == 0 ? (b == 1 ? 4 : 5) : 6;
  }
  throw std::invalid_argument("at most two speakers at once");
}

inline std::vector<float> makeRecording(double seconds, const std::vector<Turn>& turns,
                                        int sampleRate = 16000) {
  const auto count = static_cast<std::int64_t>(std::llround(seconds * sampleRate));
  std::vector<float> samples(static_cast<std::size_t>(count));
  for (std::int64_t n = 0; n < count; ++n) {
    const double t = static_cast<double>(n) / sampleRate;
    std::vector<int> slots;
    int talking = -1;
    for (const auto& turn : turns) {
      if (t >= turn.start && t < turn.end) {
        slots.push_back(localSlot(turn.speaker));
        talking = turn.speaker;
      }
    }
    const float c = 0.1f * static_cast<float>(classOf(slots));
    const float a = slots.size() == 1 ? voiceOf(talking) : 0.0f;
    const double tone = std::sin(2.0 * 3.14159265358979323846 * 1000.0 * t);
    samples[static_cast<std::size_t>(n)] = c + a * static_cast<float>(tone);
  }
  return samples;
}

// The geometry the fixture tests use: 2 s windows of 50 frames (0.04 s each), a step of 0.4 s,
// and masks and segments of at least 0.4 s.
inline OfflineDiarizerConfig fixtureConfig() {
  OfflineDiarizerConfig config;
  config.segmentation.windowDurationSeconds = 2.0;
  config.embedding.minSegmentDurationSeconds = 0.4;
  return config;
}

}  // namespace tessaphon::testing
