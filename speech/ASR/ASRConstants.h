#pragma once

#include <cstdint>

namespace tessaphon {

// Fixed dimensions of the recogniser's models.
namespace ASRConstants {

inline constexpr int melHopSize = 160;        // samples per mel frame (10 ms at 16 kHz)
inline constexpr int encoderSubsampling = 8;  // mel frames per encoder frame
inline constexpr int samplesPerEncoderFrame = melHopSize * encoderSubsampling;  // 1280, 80 ms
inline constexpr int encoderHiddenSize = 1024;  // width of one encoder output frame
inline constexpr int decoderHiddenSize = 640;   // width of the prediction network's state
inline constexpr double highWERThreshold = 0.15;

// Encoder frames covering `samples` samples: samples / 1280, rounded up (0 gives 0).
std::int64_t calculateEncoderFrames(std::int64_t samples);

}  // namespace ASRConstants

}  // namespace tessaphon
