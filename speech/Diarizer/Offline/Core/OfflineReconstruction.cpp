/*
 * Builds the speaker timeline from per-window weights and cluster labels. buildSegments adds the
 * weights up on one frame grid, decides how many clusters speak in each frame, and follows a
 * cluster from the frame where it switches on to the one where it switches off. The runs then pass
 * through mergeSegments and after it sanitize, so that fragments are joined before the length
 * filter can drop them; excludeOverlaps, when configured, comes last. Working data stays in
 * locals, and buildSpeakerDatabase stands apart, averaging the embeddings of whatever segments it
 * is given.
 */
#include "speech/Diarizer/Offline/Core/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "platform/base/TextFormat.h"

namespace tessaphon {

namespace {

double clampUnit(double value) {
  if (value <= 0) return 0;
  if (value > 1) return 1;
  return value;
}

void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
    return a.startTimeSeconds() < b.startTimeSeconds();
  });
}

// A frame index from a value that may lie outside the grid (or be NaN): clamped to [0, last].
std::size_t clampedFrame(double value, std::size_t last) {
  // The negated test also catches NaN. Both comparisons must come before the cast, because
  // converting a double outside the range of the integer type is undefined.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(last)) return last;
  return static_cast<std::size_t>(value);
}

}  // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config)
    : config_(std::move(config)), logger_("OfflineReconstruction") {}

// Without a stored offset the windows are taken to follow one another without overlap: with 10 s
// windows, chunk 3 starts at 30 s.
double OfflineReconstruction::chunkStartTime(std::size_t chunk,
                                             const SegmentationOutput& segmentation) const {
  if (chunk < segmentation.chunkOffsets.size()) return segmentation.chunkOffsets[chunk];
  return config_.segmentation.windowDurationSeconds * static_cast<double>(chunk);
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
  const double fd = segmentation.frameDuration;
  if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(fd > 0)) return {};
  const auto chunks = static_cast<std::size_t>(segmentation.numChunks);

  double span = 0;
  for (std::size_t j = 0; j < chunks; ++j) {
    // The grid reaches to the latest end of any window, so the offsets need not be sorted. Windows
    // of 10 frames of 0.5 s starting at 0 s and 2 s give a span of 7 s and T = 14.
    span = std::max(span, chunkStartTime(j, segmentation) +
                              fd * static_cast<double>(segmentation.numFrames));
  }
  // K and T are both at least 1, so the tables below are never empty and T - 1 cannot wrap around.
  const std::size_t K = std::max<std::size_t>(1, centroids.size());
  const double frameSpan = std::ceil(span / fd);
  const std::size_t T = frameSpan >= 1 ? static_cast<std::size_t>(frameSpan) : 1;

  // Tables of T rows and K columns in one block: cluster k in frame t is at t * K + k.
  std::vector<double> activationSums(T * K, 0.0);
  std::vector<std::int64_t> activationCounts(T * K, 0);
  std::vector<double> speechSums(T, 0.0);
  std::vector<std::int64_t> contributions(T, 0);
  std::vector<double> activation(K, 0.0);

  const std::vector<int> unassigned(static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers)), -2);
  for (std::size_t j = 0; j < chunks && j < segmentation.speakerWeights.size(); ++j) {
    const auto& weights = segmentation.speakerWeights[j];
    if (weights.rows() == 0) continue;
    // A window without labels gets -2 for each local speaker. It adds no cluster activation, but
    // its speech still counts towards the number of speakers.
    const auto& clusterRow = j < hardClusters.size() ? hardClusters[j] : unassigned;
    const double start = chunkStartTime(j, segmentation);
    const std::size_t speakers = std::min(clusterRow.size(), weights.columns());
    for (std::size_t f = 0; f < weights.rows(); ++f) {
      // With a frame of 0.5 s, frame 3 of a window starting at 2 s lands on (2 + 1.5) / 0.5 = 7.
      // Rounding puts windows that start between two grid frames on the nearest one.
      const std::size_t t =
          clampedFrame(std::round((start + fd * static_cast<double>(f)) / fd), T - 1);
      const auto row = weights[f];
      std::fill(activation.begin(), activation.end(), 0.0);
      for (std::size_t s = 0; s < speakers; ++s) {
        const int k = clusterRow[s];
        if (k >= 0 && static_cast<std::size_t>(k) < K) {
          // Two local speakers of one window may carry the same cluster. The larger weight is
          // taken, not the sum, so 0.6 and 0.9 count as 0.9.
          activation[static_cast<std::size_t>(k)] =
              std::max(activation[static_cast<std::size_t>(k)], static_cast<double>(row[s]));
        }
      }
      double speech = 0;
      for (float w : row) speech += w;
      speechSums[t] += speech;
      contributions[t] += 1;
      for (std::size_t k = 0; k < K; ++k) {
        // Only windows that heard the cluster are counted, so the mean below is not pulled down by
        // windows where it was silent.
        if (activation[k] > 0) {
          activationSums[t * K + k] += activation[k];
          activationCounts[t * K + k] += 1;
        }
      }
    }
  }

  std::vector<double> means(T * K, 0.0);
  for (std::size_t i = 0; i < means.size(); ++i) {
    if (activationCounts[i] > 0) means[i] = activationSums[i] / static_cast<double>(activationCounts[i]);
  }

  const auto maxCount = static_cast<std::int64_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(0, segmentation.numSpeakers),
                             static_cast<std::int64_t>(K)));
  std::vector<std::int64_t> speakerCounts(T, 0);
  std::map<std::int64_t, std::int64_t> histogram;
  for (std::size_t t = 0; t < T; ++t) {
    // Frames that no window covers keep a count of 0 and stay out of the histogram.
    if (contributions[t] == 0) continue;
    // Halves go to the even neighbour here, unlike the frame index above.
    const double rounded = std::nearbyint(speechSums[t] / static_cast<double>(contributions[t]));
    std::int64_t n = 0;
    // Compared with the cap before the cast. Under the default rounding mode an average of 1.5
    // gives 2 speakers and 2.5 also gives 2, limited to maxCount.
    if (rounded > 0) n = rounded >= static_cast<double>(maxCount) ? maxCount : static_cast<std::int64_t>(rounded);
    speakerCounts[t] = n;
    ++histogram[n];
  }
  if (!histogram.empty()) {
    std::string entries;
    for (const auto& [count, frames] : histogram) {
      if (!entries.empty()) entries += ", ";
      entries += text::integer(count) + ":" + text::integer(frames);
    }
    logger_.debug("Speaker-count histogram " + entries);
  }

  std::vector<TimedSpeakerSegment> raw;
  std::map<int, Accumulator> open;
  std::vector<std::size_t> order(K);
  std::vector<int> active;
  for (std::size_t t = 0; t < T; ++t) {
    active.clear();
    if (speakerCounts[t] >= 1) {
      // Ranked by the sums over windows, so a cluster seen in more windows wins.
      std::iota(order.begin(), order.end(), std::size_t{0});
      // The order is reset for each frame and the sort is stable, so equal sums go to the lower
      // cluster index.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return activationSums[t * K + a] > activationSums[t * K + b];
      });
      const auto take = std::min<std::size_t>(K, static_cast<std::size_t>(speakerCounts[t]));
      for (std::size_t i = 0; i < take; ++i) active.push_back(static_cast<int>(order[i]));
    }
    const double s = fd * static_cast<double>(t);
    // Runs that stopped are closed before the active ones are extended, and they end where this
    // frame begins. With frames of 0.5 s, a cluster active in frames 4 to 7 is opened at 2.0 s and
    // closed at t = 8 with the end 4.0 s.
    for (auto it = open.begin(); it != open.end();) {
      if (std::find(active.begin(), active.end(), it->first) == active.end()) {
        if (it->second.start < s) appendSegment(it->first, it->second, s, centroids, raw);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
    for (int k : active) {
      const double score = means[t * K + static_cast<std::size_t>(k)];
      auto found = open.find(k);
      if (found != open.end()) {
        found->second.end = s + fd;
        found->second.scoreSum += score;
        found->second.frameCount += 1;
      } else {
        open.emplace(k, Accumulator{s, s + fd, score, 1});
      }
    }
  }
  // Clusters still active in the last frame were not closed by the loop; they end at the end of
  // their last frame.
  for (const auto& [cluster, accumulator] : open) {
    if (accumulator.start < accumulator.end) {
      appendSegment(cluster, accumulator, accumulator.end, centroids, raw);
    }
  }

  const double gap = std::max(config_.postProcessing.minGapDurationSeconds,
                              config_.segmentation.minDurationOff);
  return sanitize(mergeSegments(std::move(raw), gap));
}

// The label counts from 1, so cluster 0 becomes "S1". The quality is the mean frame score of the
// run. A cluster without a centroid gets zeros of the first centroid's width, or an empty
// embedding when there are no centroids at all.
void OfflineReconstruction::appendSegment(int cluster, const Accumulator& accumulator,
                                          double endTime,
                                          const std::vector<std::vector<double>>& centroids,
                                          std::vector<TimedSpeakerSegment>& output) const {
  double quality = 0;
  if (accumulator.frameCount > 0) {
    quality = accumulator.scoreSum / static_cast<double>(accumulator.frameCount);
  }
  quality = clampUnit(quality);
  std::vector<float> embedding;
  if (cluster >= 0 && static_cast<std::size_t>(cluster) < centroids.size()) {
    const auto& centroid = centroids[static_cast<std::size_t>(cluster)];
    embedding.assign(centroid.begin(), centroid.end());
  } else if (!centroids.empty()) {
    embedding.assign(centroids.front().size(), 0.0f);
  }
  output.emplace_back("S" + text::integer(static_cast<std::int64_t>(cluster) + 1),
                      std::move(embedding), static_cast<float>(accumulator.start),
                      static_cast<float>(endTime), static_cast<float>(quality));
}

// Only neighbours in start order are compared. With a threshold of 0.5 s, S1 at 0-2 s and S1 at
// 2.3-4 s become S1 at 0-4 s, but an S2 segment starting between them keeps them apart.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(
    std::vector<TimedSpeakerSegment> segments, double gapThreshold) const {
  if (segments.empty()) return {};
  sortByStart(segments);
  std::vector<TimedSpeakerSegment> merged;
  TimedSpeakerSegment current = segments.front();
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const auto& next = segments[i];
    const double gap = static_cast<double>(next.startTimeSeconds()) -
                       static_cast<double>(current.endTimeSeconds());
    if (next.speakerId() == current.speakerId() && gap <= gapThreshold) {
      current = TimedSpeakerSegment(current.speakerId(), current.embedding(),
                                    current.startTimeSeconds(),
                                    std::max(current.endTimeSeconds(), next.endTimeSeconds()),
                                    static_cast<float>(blendedQuality(current, next)));
    } else {
      merged.push_back(std::move(current));
      current = next;
    }
  }
  merged.push_back(std::move(current));
  return merged;
}

// Weighted by duration: 2 s at 0.8 and 1 s at 0.5 give (1.6 + 0.5) / 3 = 0.7. Two segments without
// length fall back to the plain mean.
double OfflineReconstruction::blendedQuality(const TimedSpeakerSegment& a,
                                             const TimedSpeakerSegment& b) {
  const double dA = static_cast<double>(a.endTimeSeconds() - a.startTimeSeconds());
  const double dB = static_cast<double>(b.endTimeSeconds() - b.startTimeSeconds());
  const double qA = a.qualityScore();
  const double qB = b.qualityScore();
  if (dA + dB > 0) return clampUnit((dA * qA + dB * qB) / (dA + dB));
  return clampUnit((qA + qB) * 0.5);
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(
    std::vector<TimedSpeakerSegment> segments) const {
  sortByStart(segments);
  const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
  std::vector<TimedSpeakerSegment> kept;
  for (auto& segment : segments) {
    if (segment.endTimeSeconds() - segment.startTimeSeconds() >= minimum) {
      kept.push_back(std::move(segment));
    }
  }
  if (config_.embedding.excludeOverlap) return excludeOverlaps(kept);
  return kept;
}

// The earlier segment keeps its time and the later one loses its beginning. After S1 at 0-4 s, an
// S2 at 3-6 s with quality 0.9 becomes 4-6 s with 0.9 * 2/3 = 0.6. Looking at the last kept
// segment is enough, because the kept ends only grow.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const float minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> kept;
  for (const auto& segment : segments) {
    const float start = segment.startTimeSeconds();
    const float end = segment.endTimeSeconds();
    float newStart = start;
    if (!kept.empty() && kept.back().endTimeSeconds() > newStart) {
      newStart = kept.back().endTimeSeconds();
    }
    // Drops a segment that lies wholly inside the previous one, or whose remainder is too short.
    if (!(end > newStart) || end - newStart < minimum) continue;
    double factor = 1;
    if (end - start > 0) {
      factor = static_cast<double>(end - newStart) / static_cast<double>(end - start);
    }
    const double quality = std::max(0.0, std::min(1.0, segment.qualityScore() * factor));
    kept.emplace_back(segment.speakerId(), segment.embedding(), newStart, end,
                      static_cast<float>(quality));
  }
  return kept;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
  std::map<std::string, std::pair<std::vector<float>, std::int64_t>> sums;
  for (const auto& segment : segments) {
    // The first segment of a speaker seeds the sum with its embedding and a count of 0; the
    // increment below then counts it like the others. Each segment weighs the same, whatever its
    // length.
    auto [it, inserted] = sums.try_emplace(segment.speakerId(), segment.embedding(), 0);
    if (!inserted) {
      auto& sum = it->second.first;
      const auto& embedding = segment.embedding();
      for (std::size_t i = 0; i < std::min(sum.size(), embedding.size()); ++i) sum[i] += embedding[i];
    }
    it->second.second += 1;
  }
  std::map<std::string, std::vector<float>> database;
  for (auto& [id, entry] : sums) {
    const float scale = 1.0f / static_cast<float>(entry.second);
    for (auto& v : entry.first) v *= scale;
    database.emplace(id, std::move(entry.first));
  }
  return database;
}

}  // namespace tessaphon
