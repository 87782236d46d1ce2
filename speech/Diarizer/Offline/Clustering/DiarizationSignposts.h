#pragma once

#include <string_view>

#include "platform/log/Signposter.h"

namespace tessaphon {

// The signposter of the offline diarizer's stages, and an interval that ends on every way out of
// the scope that began it.
inline logging::Signposter makeDiarizationSignposter() {
  return logging::Signposter("com.tessaphon.diarization", "PointsOfInterest");
}

class ScopedSignpostInterval {
 public:
  ScopedSignpostInterval(const logging::Signposter& signposter, std::string_view name)
      : signposter_(signposter), interval_(signposter.beginInterval(name)) {}
  ~ScopedSignpostInterval() { signposter_.endInterval(interval_); }
  ScopedSignpostInterval(const ScopedSignpostInterval&) = delete;
  ScopedSignpostInterval& operator=(const ScopedSignpostInterval&) = delete;

 private:
  const logging::Signposter& signposter_;
  logging::Signposter::Interval interval_;
};

}  // namespace tessaphon
