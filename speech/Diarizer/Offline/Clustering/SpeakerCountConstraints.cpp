/*
 * Turns optional speaker counts into a consistent range for the embeddings at hand. Each given
 * count is first clamped to between 1 and the number of embeddings, and only then are the bounds
 * compared, so a conflict that clamping removes raises no warning.
 */
#include "speech/Diarizer/Offline/Clustering/SpeakerCountConstraints.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/base/TextFormat.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {
namespace {

const AppLogger& constraintsLogger() {
  static const AppLogger logger("SpeakerCountConstraints");
  return logger;
}

// max(1, min(value, n)) without narrowing n first: n may exceed the int range.
int clampToEmbeddings(std::int64_t value, std::int64_t n) {
  // The outer max comes last so that n = 0 still yields 1; a request for 5 with n = 3 yields 3.
  const std::int64_t clamped = std::max<std::int64_t>(1, std::min(value, n));
  return static_cast<int>(std::min<std::int64_t>(clamped, std::numeric_limits<int>::max()));
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<int> numSpeakers,
                                                         std::optional<int> minSpeakers,
                                                         std::optional<int> maxSpeakers) {
  const std::int64_t n = numEmbeddings;
  int lower = 0;
  int upper = 0;
  if (numSpeakers) {
    lower = upper = clampToEmbeddings(*numSpeakers, n);
  } else {
    lower = clampToEmbeddings(minSpeakers.value_or(1), n);
    upper = maxSpeakers ? clampToEmbeddings(*maxSpeakers, n) : clampToEmbeddings(n, n);
  }
  std::optional<int> exact;
  // The comparison and the warning use clamped values. With 10 embeddings, a minimum of 4 and a
  // maximum of 2 warn and give exactly 2; with 3 embeddings, bounds of 5 and 10 both become 3 and
  // give exactly 3 silently.
  if (upper < lower) {
    constraintsLogger().warning("minSpeakers (" + text::integer(lower) + ") > maxSpeakers (" +
                                text::integer(upper) + "); clamping minSpeakers to " +
                                text::integer(upper));
    lower = upper;
    exact = upper;
  } else if (lower == upper) {
    exact = lower;
  }
  constraintsLogger().debug("Resolved constraints: numSpeakers=" +
                            (exact ? text::integer(*exact) : std::string("nil")) +
                            ", min=" + text::integer(lower) + ", max=" + text::integer(upper));
  return SpeakerCountConstraints{exact, lower, upper};
}

}  // namespace tessaphon
