#pragma once

#include <map>
#include <string>
#include <vector>

#include "speech/Diarizer/Core/DiarizerTypes.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// Turns the windowed segmentation and the cluster of every local speaker of every window into
// the speaker timeline: the windows are projected onto one global frame grid, the number of
// speakers per frame is estimated from the segmentation, and that many clusters are switched on,
// the most active first. Runs of active frames become segments, which are merged across short
// gaps, filtered by length and, when overlaps are excluded, cut so that they no longer overlap.
class OfflineReconstruction {
 public:
  explicit OfflineReconstruction(OfflineDiarizerConfig config);

  // `hardClusters`: per window, per local speaker, the cluster index, or a negative value for a
  // local speaker without one. `centroids`: per cluster, its embedding. Segments are sorted by
  // start; degenerate input (no windows, no frames, a frame duration not above 0) gives none.
  std::vector<TimedSpeakerSegment> buildSegments(
      const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& hardClusters,
      const std::vector<std::vector<double>>& centroids) const;

  // Speaker id -> the mean embedding of its segments.
  std::map<std::string, std::vector<float>> buildSpeakerDatabase(
      const std::vector<TimedSpeakerSegment>& segments) const;

  const OfflineDiarizerConfig& config() const { return config_; }

 private:
  struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    std::int64_t frameCount = 0;
  };

  double chunkStartTime(std::size_t chunk, const SegmentationOutput& segmentation) const;
  void appendSegment(int cluster, const Accumulator& accumulator, double endTime,
                     const std::vector<std::vector<double>>& centroids,
                     std::vector<TimedSpeakerSegment>& output) const;
  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                 double gapThreshold) const;
  static double blendedQuality(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b);
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  std::vector<TimedSpeakerSegment> excludeOverlaps(
      const std::vector<TimedSpeakerSegment>& segments) const;

  OfflineDiarizerConfig config_;
  AppLogger logger_;
};

}  // namespace tessaphon
