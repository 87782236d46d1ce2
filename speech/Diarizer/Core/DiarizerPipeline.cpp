/*
 * Holds the diarizer's arithmetic, free of models and stored state. planChunks and checkTimeOffset
 * validate settings before any audio is processed. For each chunk, overlapFreeMasks prepares the
 * input for the embeddings, speakerActivities sums how much each local speaker talks, and
 * createTimedSegments joins frame scores, activities, ids and embeddings into segments. Frame
 * scores are indexed frame first, then speaker, and the first frame sets the number of speakers.
 */
#include "speech/Diarizer/Core/DiarizerPipeline.h"

#include <algorithm>
#include <cmath>

#include "platform/base/TextFormat.h"
#include "speech/Diarizer/Core/DiarizerError.h"

namespace tessaphon::diarizer_pipeline {

namespace {

// Whole seconds of a duration, halves away from zero; none when not finite or beyond any
// sensible recording.
std::optional<std::int64_t> wholeSeconds(float seconds) {
  // 9.6 becomes 10 and 2.5 becomes 3. The limit also keeps the cast to 64 bits in range.
  const double rounded = std::round(static_cast<double>(seconds));
  if (!std::isfinite(rounded) || std::fabs(rounded) > 1e12) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

ChunkPlan planChunks(const DiarizerConfig& config, std::int64_t sampleRate) {
  // The frame grid and both models are fixed at 16 kHz.
  if (sampleRate != 16000) throw DiarizerError::invalidAudioData();
  const auto chunkSeconds = wholeSeconds(config.chunkDuration);
  const auto overlapSeconds = wholeSeconds(config.chunkOverlap);
  if (!chunkSeconds || !overlapSeconds) {
    throw DiarizerError::processingFailed("Chunk duration and overlap must be finite seconds");
  }
  // Chunks set apart by more than their length would leave the audio between them unanalysed.
  if (*overlapSeconds < 0) {
    throw DiarizerError::processingFailed("Chunk overlap must not be negative, got " +
                                          text::integer(*overlapSeconds) + " s");
  }
  ChunkPlan plan{};
  // The operands run left to right, so both sizes are filled in before the subtraction reads them.
  // Seconds are at most 1e12, making a product of at most 1.6e16, so overflow could occur only if
  // that limit were loosened.
  if (__builtin_mul_overflow(sampleRate, *chunkSeconds, &plan.chunkSize) ||
      __builtin_mul_overflow(sampleRate, *overlapSeconds, &plan.overlapSize) ||
      __builtin_sub_overflow(plan.chunkSize, plan.overlapSize, &plan.step)) {
    throw DiarizerError::processingFailed("Chunk size overflows");
  }
  // A duration below half a second rounds to 0 and is refused here; 10 s gives 160000 samples and
  // passes.
  if (plan.chunkSize < 1 || plan.chunkSize > maxChunkSamples) {
    throw DiarizerError::processingFailed("Chunk size must be 1 to 160000 samples, got " +
                                          text::integer(plan.chunkSize));
  }
  // A duration of 10 s with an overlap of 9.6 s ends here, as both round to 10.
  if (plan.step == 0) {
    throw DiarizerError::processingFailed(
        "Chunk step is 0: chunk duration and overlap round to the same seconds");
  }
  return plan;
}

void checkTimeOffset(double atTime) {
  // Written as a negated <= so that NaN, which fails every comparison, is refused as well.
  if (!(std::fabs(atTime) <= maxTimeOffset)) {
    throw DiarizerError::processingFailed(
        "Time offset must be a finite number of seconds within +-1e9, got " +
        text::platformDouble(atTime));
  }
}

// The result is turned round: masks are indexed speaker first, then frame. Frames left out stay 0
// for all speakers.
std::vector<std::vector<float>> overlapFreeMasks(const std::vector<std::vector<float>>& frames) {
  const std::size_t speakers = frames.empty() ? 0 : frames.front().size();
  std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    float sum = 0;
    for (float v : frames[f]) sum += v;
    // Scores 0.9 and 0.8 sum to 1.7 and the frame is kept; two full scores of 1 reach 2 and it is
    // dropped. A NaN sum drops it too.
    if (!(sum < 2.0f)) continue;
    for (std::size_t k = 0; k < speakers && k < frames[f].size(); ++k) masks[k][f] = frames[f][k];
  }
  return masks;
}

// A soft frame count: scores of 1, 0.5 and 0 add up to 1.5 active frames.
std::vector<float> speakerActivities(const std::vector<std::vector<float>>& frames) {
  const std::size_t speakers = frames.empty() ? 0 : frames.front().size();
  std::vector<float> activities(speakers, 0.0f);
  for (const auto& frame : frames) {
    for (std::size_t k = 0; k < speakers && k < frame.size(); ++k) activities[k] += frame[k];
  }
  return activities;
}

std::vector<TimedSpeakerSegment> createTimedSegments(
    const std::vector<std::vector<float>>& frames, const SlidingWindow& window,
    const std::vector<float>& activities, const std::vector<std::string>& speakerIds,
    const std::vector<std::vector<float>>& embeddings, float minActiveFramesCount,
    float minSpeechDuration) {
  std::vector<TimedSpeakerSegment> segments;
  const auto frameCount = static_cast<std::int64_t>(frames.size());

  for (std::size_t k = 0; k < activities.size(); ++k) {
    const float activity = activities[k];
    if (activity < minActiveFramesCount) continue;

    // Turns the run of frames from a up to but not including b into a segment, unless the speaker
    // has no id or embedding or the run is too short. A run holds at least one frame, so b - a is
    // never 0 in the division.
    auto offer = [&](std::int64_t a, std::int64_t b) {
      if (k >= speakerIds.size() || speakerIds[k].empty() || k >= embeddings.size()) return;
      const auto duration = static_cast<float>(window.time(b) - window.time(a));
      if (duration < minSpeechDuration) return;
      const auto& embedding = embeddings[k];
      float sumOfSquares = 0;
      for (float v : embedding) sumOfSquares += v * v;
      const float norm = std::sqrt(sumOfSquares);
      // The embedding's length scales the quality: a norm of 5 halves it, and 10 or more leaves it
      // unchanged.
      const float quality =
          (activity / static_cast<float>(b - a)) * std::min(norm / 10.0f, 1.0f);
      segments.emplace_back(speakerIds[k], embedding, static_cast<float>(window.time(a)),
                            static_cast<float>(window.time(b)), quality);
    };

    std::int64_t runStart = -1;  // no run open
    for (std::int64_t f = 0; f < frameCount; ++f) {
      const auto& frame = frames[static_cast<std::size_t>(f)];
      bool otherActive = false;
      for (std::size_t j = 0; j < frame.size(); ++j) {
        if (j != k && frame[j] > 0.3f) otherActive = true;
      }
      // While someone else is active the bar is lower, so a score of 0.2 counts beside another
      // speaker at 0.8 but not alone. The threshold is chosen anew for each frame, so an open run
      // can end just because the other speaker stops.
      const float threshold = otherActive ? 0.15f : 0.3f;
      const float v = k < frame.size() ? frame[k] : 0.0f;
      // Two explicit tests, so that a value that is not a number changes nothing.
      if (v > threshold && runStart < 0) {
        runStart = f;
      } else if (v <= threshold && runStart >= 0) {
        offer(runStart, f);
        runStart = -1;
      }
    }
    // A run still open at the end of the chunk is closed one past the last frame; without this,
    // speech lasting to the end would be lost.
    if (runStart >= 0) offer(runStart, frameCount);
  }
  // Segments were collected speaker by speaker; the stable sort keeps that order for equal start
  // times, so the output is repeatable.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                     return a.startTimeSeconds() < b.startTimeSeconds();
                   });
  return segments;
}

}  // namespace tessaphon::diarizer_pipeline
