#pragma once

// Helpers shared by the audio suites: buffers filled from functions, and sine references.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"

namespace tessaphon::testing {

// A buffer of `frames` frames whose channel c at frame i holds value(c, i), in any format
// (integers take value * 32768 or * 2^31, rounded).
inline std::shared_ptr<audio::PcmBuffer> makeBuffer(
    audio::CommonFormat format, double rate, std::uint32_t channels, bool interleaved,
    std::uint32_t frames, const std::function<double(std::uint32_t, std::uint32_t)>& value) {
  auto buffer = std::make_shared<audio::PcmBuffer>(
      audio::AudioFormat(format, rate, channels, interleaved), frames);
  buffer->setFrameLength(frames);
  const std::uint32_t stride = buffer->stride();
  for (std::uint32_t c = 0; c < channels; ++c) {
    const std::uint32_t plane = interleaved ? 0 : c;
    const std::size_t first = interleaved ? c : 0;
    std::byte* base = buffer->bufferData(plane);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const std::size_t at = first + std::size_t(i) * stride;
      const double v = value(c, i);
      switch (format) {
        case audio::CommonFormat::pcmFormatFloat32:
          reinterpret_cast<float*>(base)[at] = static_cast<float>(v);
          break;
        case audio::CommonFormat::pcmFormatFloat64:
          reinterpret_cast<double*>(base)[at] = v;
          break;
        case audio::CommonFormat::pcmFormatInt16:
          reinterpret_cast<std::int16_t*>(base)[at] =
              static_cast<std::int16_t>(std::lround(v * 32768));
          break;
        case audio::CommonFormat::pcmFormatInt32:
          reinterpret_cast<std::int32_t*>(base)[at] =
              static_cast<std::int32_t>(std::llround(v * 2147483648.0));
          break;
      }
    }
  }
  return buffer;
}

inline double sineAt(double frequency, double seconds, double amplitude = 0.5) {
  return amplitude * std::sin(2 * std::numbers::pi * frequency * seconds);
}

// Largest deviation of `samples` (at `rate`) from the sine, over samples whose time lies at least
// `margin` seconds inside [0, duration]: the edges of a cut-off signal ring in any band-limited
// resampler.
inline double maxSineError(const std::vector<float>& samples, double rate, double frequency,
                           double duration, double margin, double amplitude = 0.5) {
  double worst = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    if (t < margin || t > duration - margin) continue;
    worst = std::max(worst, std::fabs(samples[i] - sineAt(frequency, t, amplitude)));
  }
  return worst;
}

}  // namespace tessaphon::testing
