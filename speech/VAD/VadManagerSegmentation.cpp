// Speech segmentation of whole recordings: hysteresis over the per-chunk probabilities, a minimum
// silence to end a run, a minimum length to keep one, splitting of over-long runs at their best
// silence, and padding that never lets neighbours overlap.
#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/VAD/VadManager.h"

namespace tessaphon {

namespace {

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// A silence inside a run, remembered once speech came back after it.
struct CandidateSilence {
  std::int64_t start;
  std::int64_t duration;
  float minProbability;
};

// a + b, held at the largest position instead of overflowing (callers may claim audio of any
// length).
std::int64_t addClamped(std::int64_t a, std::int64_t b) {
  return b > 0 && a > kNoLimit - b ? kNoLimit : a + b;
}

// The longest candidate, the earliest of equals.
const CandidateSilence* longest(const std::vector<CandidateSilence>& candidates,
                                const float* maxProbability) {
  const CandidateSilence* best = nullptr;
  for (const auto& candidate : candidates) {
    if (maxProbability && !(candidate.minProbability <= *maxProbability)) continue;
    if (!best || candidate.duration > best->duration) best = &candidate;
  }
  return best;
}

}  // namespace

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
  config.validate();  // before the model pass, not after it
  const auto results = processAudioSamples(samples);
  return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results,
                                                  std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  config.validate();
  std::vector<VadSegment> segments;
  if (results.empty() || totalSamples < 1) return segments;

  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const auto& result : results) probabilities.push_back(result.probability);
  const float onset = config.thresholds(config_.defaultThreshold).onset;

  for (const auto& range : detectSpeechSampleRanges(probabilities, totalSamples, onset, config)) {
    const std::int64_t start = std::clamp<std::int64_t>(range.start, 0, totalSamples);
    const std::int64_t end = std::clamp<std::int64_t>(range.end, start, totalSamples);
    segments.push_back(
        VadSegment{static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate});
  }
  return segments;
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(
    std::span<const float> samples, const VadSegmentationConfig& config) {
  const auto segments = segmentSpeech(samples, config);
  const auto count = static_cast<std::int64_t>(samples.size());
  std::vector<std::vector<float>> audio;
  audio.reserve(segments.size());
  for (const auto& segment : segments) {
    const std::int64_t start = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(segment.startTime * sampleRate), 0, count);
    const std::int64_t end = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(segment.endTime * sampleRate), start, count);
    audio.emplace_back(samples.begin() + start, samples.begin() + end);
  }
  return audio;
}

std::vector<VadManager::SampleRange> VadManager::detectSpeechSampleRanges(
    const std::vector<float>& probabilities, std::int64_t audioLengthSamples, float threshold,
    const VadSegmentationConfig& config) const {
  std::vector<SampleRange> ranges;
  if (probabilities.empty()) return ranges;

  const std::int64_t length = audioLengthSamples;
  const float onset = threshold;
  const float offset = config.effectiveNegativeThreshold(onset);
  const std::int64_t minSpeech = VadSegmentationConfig::samples(config.minSpeechDuration);
  const std::int64_t minSilence = VadSegmentationConfig::samples(config.minSilenceDuration);
  const std::int64_t pad = VadSegmentationConfig::samples(config.speechPadding);
  const std::int64_t minSilenceAtMax = VadSegmentationConfig::samples(config.minSilenceAtMaxSpeech);
  const std::int64_t maxSpeech =
      std::isinf(config.maxSpeechDuration)
          ? kNoLimit
          : std::max<std::int64_t>(
                0, VadSegmentationConfig::samples(config.maxSpeechDuration) - chunkSize - 2 * pad);

  bool triggered = false;
  std::int64_t start = 0;
  // The pending silence, as a flag and a position (g++ 12 warns falsely about an optional here).
  bool silencePending = false;
  std::int64_t silenceStart = 0;
  float silenceMin = 0;
  std::vector<CandidateSilence> candidates;

  auto flush = [&](std::int64_t s, std::int64_t e) {
    if (s < e && e - s >= minSpeech) ranges.push_back({s, std::min(e, length)});
  };
  // A silence that lasted long enough closes the run where the silence began.
  auto closeOnLongSilence = [&](std::int64_t pos) {
    if (pos - silenceStart >= minSilence) {
      flush(start, silenceStart);
      triggered = false;
      silencePending = false;
      candidates.clear();
    }
  };

  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const std::int64_t pos = static_cast<std::int64_t>(i) * chunkSize;
    const float p = probabilities[i];

    if (p >= onset) {
      if (silencePending && pos - silenceStart > minSilenceAtMax) {
        candidates.push_back({silenceStart, pos - silenceStart, silenceMin});
      }
      silencePending = false;
      if (!triggered) {
        triggered = true;
        start = pos;
        continue;
      }
    } else if (!triggered) {
      continue;  // also NaN: it starts nothing
    }

    if (maxSpeech != kNoLimit && pos - start > maxSpeech) {
      // Split at the best silence of the run: a quiet one if there is any, else the longest (or
      // the latest), else right here.
      const CandidateSilence* chosen = longest(candidates, &config.silenceThresholdForSplit);
      if (!chosen && !candidates.empty()) {
        chosen = config.useMaxPossibleSilenceAtMaxSpeech ? longest(candidates, nullptr)
                                                         : &candidates.back();
      }
      const std::optional<CandidateSilence> split =
          chosen ? std::optional<CandidateSilence>(*chosen) : std::nullopt;
      flush(start, split ? split->start : pos);
      candidates.clear();
      const std::int64_t resume = split ? split->start + split->duration : pos;
      if (split && resume < pos) {
        // The speech after the chosen silence belongs to a new run that is already under way.
        start = resume;
        silencePending = false;
        if (p < offset) {
          silencePending = true;
          silenceStart = pos;
          silenceMin = p;
          closeOnLongSilence(pos);
        }
      } else {
        triggered = false;
        silencePending = false;
      }
      continue;
    }

    if (p < offset) {
      if (!silencePending) {
        silencePending = true;
        silenceStart = pos;
        silenceMin = p;
      } else {
        silenceMin = std::min(silenceMin, p);
      }
      closeOnLongSilence(pos);
    }
    // offset <= p < onset (and NaN) neither starts nor ends a silence.
  }
  if (triggered) flush(start, length);

  if (!ranges.empty()) {
    ranges.front().start = std::max<std::int64_t>(0, ranges.front().start - pad);
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
      const std::int64_t gap = ranges[i + 1].start - ranges[i].end;
      const std::int64_t shift = gap < 2 * pad ? gap / 2 : pad;
      ranges[i].end = std::min(addClamped(ranges[i].end, shift), length);
      ranges[i + 1].start = std::max<std::int64_t>(0, ranges[i + 1].start - shift);
    }
    ranges.back().end = std::min(addClamped(ranges.back().end, pad), length);
  }

  std::vector<SampleRange> clamped;
  clamped.reserve(ranges.size());
  for (const auto& range : ranges) {
    const std::int64_t s = std::max<std::int64_t>(std::min(range.start, length), 0);
    const std::int64_t e = std::max(std::min(range.end, length), s);
    if (s < e) clamped.push_back({s, e});
  }
  return clamped;
}

}  // namespace tessaphon
