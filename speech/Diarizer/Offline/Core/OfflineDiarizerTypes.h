#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

// The plain records that the stages of the offline diarizer hand to one another.
namespace tessaphon {

// Per-frame rows of one window (log-probabilities of the classes, or speaker weights), stored as
// one row-major block: a long recording has a million such rows, which must not each be an
// allocation of its own.
class FrameMatrix {
 public:
  FrameMatrix() = default;
  // `rows` x `columns` zeros.
  FrameMatrix(std::size_t rows, std::size_t columns)
      : rows_(rows), columns_(columns), values_(rows * columns, 0.0f) {}
  // From nested rows; every row must have the length of the first (shorter rows are padded with
  // zeros, longer ones cut), the way a caller writes a small matrix by hand.
  FrameMatrix(std::initializer_list<std::initializer_list<float>> rows);
  static FrameMatrix fromRows(const std::vector<std::vector<float>>& rows);

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  bool empty() const { return rows_ == 0; }

  std::span<float> operator[](std::size_t row) {
    return {values_.data() + row * columns_, columns_};
  }
  std::span<const float> operator[](std::size_t row) const {
    return {values_.data() + row * columns_, columns_};
  }
  const std::vector<float>& values() const { return values_; }
  std::vector<float>& values() { return values_; }

  std::vector<std::vector<float>> toRows() const;

  bool operator==(const FrameMatrix&) const = default;

 private:
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  std::vector<float> values_;
};

// The windowed segmentation of a whole recording.
struct SegmentationOutput {
  // Per chunk: per frame, the log-probability of each segmentation class.
  std::vector<FrameMatrix> logProbs;
  // Per chunk: per frame, the activation in [0, 1] of each local speaker.
  std::vector<FrameMatrix> speakerWeights;
  std::int64_t numChunks = 0;
  // Frames per chunk.
  std::int64_t numFrames = 0;
  // Local speakers per chunk (the width of a speaker-weight row).
  std::int64_t numSpeakers = 0;
  // Start of each chunk on the recording's timeline, seconds.
  std::vector<double> chunkOffsets;
  // Seconds per frame.
  double frameDuration = 0;
};

// One chunk as the segmentation delivers it while it runs.
struct SegmentationChunk {
  std::int64_t chunkIndex = 0;
  double chunkOffsetSeconds = 0;
  double frameDuration = 0;
  FrameMatrix logProbs;
  FrameMatrix speakerWeights;
};

// One speaker embedding of one local speaker in one chunk.
struct TimedEmbedding {
  std::int64_t chunkIndex = 0;
  // Local speaker slot (a column of the chunk's speaker weights).
  std::int64_t speakerIndex = 0;
  // First and last (inclusive) frame of the chunk where the speaker's mask is active.
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;
  // The per-frame mask the embedding was computed from.
  std::vector<float> frameWeights;
  // Seconds on the recording's timeline.
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
  // The PLDA projection of the embedding.
  std::vector<double> rho128;
};

// The result of the VBx refinement.
struct VBxOutput {
  // Per embedding, the responsibility of each cluster.
  std::vector<std::vector<double>> gamma;
  // Weight of each cluster.
  std::vector<double> pi;
  // Hard labels, as rows of labels.
  std::vector<std::vector<int>> hardClusters;
  // Used by the manager only when wasAdjusted is set.
  std::vector<std::vector<double>> centroids;
  int numClusters = 0;
  // Evidence lower bound after each iteration.
  std::vector<double> elbos;
  // A speaker-count constraint replaced the VBx result.
  bool wasAdjusted = false;
  // Cluster count before that adjustment.
  std::optional<int> originalClusterCount;
};

}  // namespace tessaphon
