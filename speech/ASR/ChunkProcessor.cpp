/*
 * Transcribes audio longer than one model window by cutting it into overlapping windows and
 * decoding each through AsrManager. Every window starts from a reset decoder state, and its
 * timestamps are placed by a frame offset taken from its start in the recording. The token lists
 * are then merged pairwise from left to right, sorted by time and handed back to the manager,
 * which builds the final result. Window starts are multiples of 1280 samples.
 */
#include "speech/ASR/ChunkProcessor.h"

#include <algorithm>

#include "speech/ASR/ASRConstants.h"
#include "speech/ASR/ASRTypes.h"
#include "speech/ASR/AsrManager.h"

namespace tessaphon {

// Takes the audio as a span, so the caller's samples have to outlive the processor.
ChunkProcessor::ChunkProcessor(std::span<const float> audioSamples, AppLogger logger,
                               int sampleRate, double overlapSeconds)
    : audioSamples_(audioSamples),
      logger_(std::move(logger)),
      sampleRate_(sampleRate),
      overlapSeconds_(overlapSeconds) {}

// Rounded down to a multiple of 1280 samples and held to half a chunk at most. At 16000 samples
// per second, 2.0 s is 32000, exactly 25 units; 1.99 s is 31840 and becomes 30720.
std::int64_t ChunkProcessor::overlapSamples() const {
  const auto requested = static_cast<std::int64_t>(overlapSeconds_ * sampleRate_);
  const auto capped = std::min<std::int64_t>(requested, chunkSamples / 2);
  return capped / 1280 * 1280;
}

std::int64_t ChunkProcessor::strideSamples() const {
  // At least one unit of 1280, so the loop in process moves forward. Rounding down can only make
  // the real overlap larger than requested, so no audio falls between windows.
  const auto stride = std::max<std::int64_t>(chunkSamples - overlapSamples(), 1280);
  return stride / 1280 * 1280;
}

ASRResult ChunkProcessor::process(AsrManager& manager,
                                  std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler) const {
  // One state for the whole call, reset before every window: no window inherits context.
  TdtDecoderState decoderState = TdtDecoderState::make();
  const auto count = static_cast<std::int64_t>(audioSamples_.size());
  const std::int64_t stride = strideSamples();
  std::vector<std::vector<TokenTriple>> windows;

  for (std::int64_t start = 0; count > 0 && start < count; start += stride) {
    const std::int64_t end = std::min(start + chunkSamples, count);
    // The first window that reaches the end is the last; without the break below, another could
    // follow that holds only audio already decoded.
    const bool isLastChunk = start + chunkSamples >= count;
    decoderState.reset();

    // Copied out once, with room for the zeros that fill it to the models' window.
    std::vector<float> window;
    window.reserve(maxModelSamples);
    window.assign(audioSamples_.begin() + start, audioSamples_.begin() + end);
    auto decoded = transcribeChunk(std::move(window), start, isLastChunk, manager, decoderState);
    // The three lists are read by one index below, so unequal lengths would read out of bounds.
    if (decoded.tokens.size() != decoded.timestamps.size() ||
        decoded.tokens.size() != decoded.confidences.size()) {
      throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    std::vector<TokenTriple> triples;
    triples.reserve(decoded.tokens.size());
    for (std::size_t i = 0; i < decoded.tokens.size(); ++i) {
      triples.push_back({decoded.tokens[i], decoded.timestamps[i], decoded.confidences[i]});
    }
    windows.push_back(std::move(triples));

    if (isLastChunk) break;
    // The last window is not reported here, as the loop has already ended.
    if (progressHandler) {
      const double done = static_cast<double>(end) / static_cast<double>(count);
      progressHandler(std::min(std::max(done, 0.0), 1.0));
    }
  }

  std::vector<TokenTriple> merged;
  if (!windows.empty()) {
    merged = std::move(windows.front());
    // Each step merges the result so far with the next window, so the windows have to stay in time
    // order.
    for (std::size_t w = 1; w < windows.size(); ++w) merged = mergeChunks(merged, windows[w]);
    if (merged.size() > 1) {
      std::stable_sort(
          merged.begin(), merged.end(),
          [](const TokenTriple& a, const TokenTriple& b) { return a.timestamp < b.timestamp; });
    }
  }

  std::vector<int> tokens;
  std::vector<int> timestamps;
  std::vector<float> confidences;
  tokens.reserve(merged.size());
  timestamps.reserve(merged.size());
  confidences.reserve(merged.size());
  for (const auto& t : merged) {
    tokens.push_back(t.token);
    timestamps.push_back(t.timestamp);
    confidences.push_back(t.confidence);
  }
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  // No durations are passed, so each token's end is derived from the start of the next. The whole
  // audio goes along for the duration.
  return manager.processTranscriptionResult(tokens, timestamps, confidences, {}, 0, audioSamples_,
                                            processingTime, {});
}

ChunkProcessor::WindowTokens ChunkProcessor::transcribeChunk(std::vector<float> samples,
                                                             std::int64_t chunkStart,
                                                             bool isLastChunk, AsrManager& manager,
                                                             TdtDecoderState& decoderState) const {
  if (samples.empty()) return {};
  const auto length = static_cast<std::int64_t>(samples.size());
  if (samples.size() < static_cast<std::size_t>(maxModelSamples)) {
    samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
  }
  // Uses the length from before the padding, so the zeros are not decoded as audio.
  const std::int64_t frames = ASRConstants::calculateEncoderFrames(length);
  // The last argument turns the window's start into frames, so that timestamps from different
  // windows share one time line for the merge.
  auto inference = manager.executeMLInferenceWithTimings(
      samples, length, frames, decoderState, 0, isLastChunk,
      static_cast<int>(chunkStart / ASRConstants::samplesPerEncoderFrame));
  auto& h = inference.hypothesis;
  if (h.ySequence.empty() || inference.encoderSequenceLength == 0) return {};
  return {std::move(h.ySequence), std::move(h.timestamps), std::move(h.tokenConfidences)};
}

}  // namespace tessaphon
