#pragma once

#include <cstdint>
#include <optional>

namespace tessaphon {

// A caller's exact, minimum and maximum speaker counts made consistent for one set of embeddings:
// after resolve(), 1 <= minSpeakers <= maxSpeakers <= max(1, embeddings), and numSpeakers is set
// exactly when the two bounds meet.
struct SpeakerCountConstraints {
  std::optional<int> numSpeakers;
  int minSpeakers = 1;
  int maxSpeakers = 1;

  // An exact count wins over the bounds; missing bounds are 1 and the number of embeddings; a
  // minimum above the maximum is lowered to it, with a warning.
  static SpeakerCountConstraints resolve(std::int64_t numEmbeddings,
                                         std::optional<int> numSpeakers,
                                         std::optional<int> minSpeakers,
                                         std::optional<int> maxSpeakers);

  bool needsAdjustment(int detectedCount) const {
    return detectedCount < minSpeakers || detectedCount > maxSpeakers;
  }
  // The nearest bound: the minimum below it, otherwise the maximum.
  int targetCount(int detectedCount) const {
    return detectedCount < minSpeakers ? minSpeakers : maxSpeakers;
  }

  bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace tessaphon
