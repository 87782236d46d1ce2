#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/Diarizer/Core/DiarizerTypes.h"
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"

// The model-free steps of the online pipeline, kept apart so that the frame rules can be driven
// by tests on chosen segmentation matrices.
namespace tessaphon::diarizer_pipeline {

// Segmentation frame step (270 samples at 16 kHz) and frame duration, in seconds.
inline constexpr double frameStep = 0.016875;
inline constexpr double frameDuration = 0.0619375;
// The longest chunk the models take: their fixed 10 s window.
inline constexpr std::int64_t maxChunkSamples = 160000;

// The largest time offset of a call, in seconds (about 31 years): beyond it turn times lose the
// precision of the frame grid, and no recording starts there.
inline constexpr double maxTimeOffset = 1e9;

struct ChunkPlan {
  std::int64_t chunkSize;
  std::int64_t overlapSize;
  std::int64_t step;  // negative: no chunk at all
};

// Chunk size, overlap and step from the configuration, durations rounded to whole seconds
// (halves away from zero). Throws DiarizerError::invalidAudioData for a sample rate other than
// 16000, and processingFailed for durations that are not finite or whose sizes overflow, a
// negative overlap, a chunk of 0 samples or more than 160000, and a step of 0.
ChunkPlan planChunks(const DiarizerConfig& config, std::int64_t sampleRate);

// Throws DiarizerError::processingFailed for a time offset that is not a finite number of
// seconds within +-maxTimeOffset.
void checkTimeOffset(double atTime);

// One mask per local speaker: the frame's value when the frame's values sum below 2 (no
// overlap), else 0. A NaN sum counts as overlap.
std::vector<std::vector<float>> overlapFreeMasks(const std::vector<std::vector<float>>& frames);

// Per local speaker, the sum of its values over all frames (overlap frames included); the
// speaker count is the length of the first frame.
std::vector<float> speakerActivities(const std::vector<std::vector<float>>& frames);

// The turns of one chunk, sorted by start (stably). `speakerIds[k]` empty means k gets no turns.
std::vector<TimedSpeakerSegment> createTimedSegments(
    const std::vector<std::vector<float>>& frames, const SlidingWindow& window,
    const std::vector<float>& activities, const std::vector<std::string>& speakerIds,
    const std::vector<std::vector<float>>& embeddings, float minActiveFramesCount,
    float minSpeechDuration);

}  // namespace tessaphon::diarizer_pipeline
