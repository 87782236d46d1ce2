#include "speech/ASR/ASRConstants.h"

#include <cmath>

namespace tessaphon::ASRConstants {

std::int64_t calculateEncoderFrames(std::int64_t samples) {
  // In double precision, as the frame count of every window has always been computed.
  return static_cast<std::int64_t>(
      std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

}  // namespace tessaphon::ASRConstants
