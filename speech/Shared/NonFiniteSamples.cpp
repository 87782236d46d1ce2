/*
 * Counts NaN and infinite float samples, or overwrites them in place with 0. Both overwriting
 * forms run the same loop, one over a span and one over each buffer of a PcmBuffer, and return how
 * many samples they changed. Logging is a separate call that takes such a count, so the caller
 * decides when to warn.
 */
#include "speech/Shared/NonFiniteSamples.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/base/TextFormat.h"

namespace tessaphon {

namespace {

template <typename T>
std::size_t silence(T* samples, std::size_t count) {
  std::size_t replaced = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(samples[i])) {
      samples[i] = 0;
      ++replaced;
    }
  }
  return replaced;
}

}  // namespace

std::size_t countNonFiniteSamples(std::span<const float> samples) {
  return static_cast<std::size_t>(
      std::count_if(samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); }));
}

std::size_t silenceNonFiniteSamples(std::span<float> samples) {
  return silence(samples.data(), samples.size());
}

std::size_t silenceNonFiniteSamples(audio::PcmBuffer& buffer) {
  const audio::AudioFormat& format = buffer.format();
  const bool isFloat32 = format.commonFormat() == audio::CommonFormat::pcmFormatFloat32;
  // Other sample formats leave before any data pointer is fetched, because the casts below fit
  // only 32- and 64-bit floats.
  if (!isFloat32 && format.commonFormat() != audio::CommonFormat::pcmFormatFloat64) return 0;
  // Each buffer holds frameLength frames of stride() samples (all channels when interleaved).
  const std::size_t count = std::size_t{buffer.frameLength()} * format.stride();
  std::size_t replaced = 0;
  // Two channels of 480 frames kept apart are two buffers of 480 samples; interleaved they are one
  // buffer with a stride of 2, so 960 samples.
  for (std::uint32_t i = 0; i < format.bufferCount(); ++i) {
    std::byte* data = buffer.bufferData(i);
    replaced += isFloat32 ? silence(reinterpret_cast<float*>(data), count)
                          : silence(reinterpret_cast<double*>(data), count);
  }
  return replaced;
}

void warnNonFiniteSamples(const AppLogger& logger, std::size_t count, std::string_view scope) {
  logger.warning("Treating " + text::integer(static_cast<std::int64_t>(count)) +
                 " NaN or infinite samples as silence (reported once per " + std::string(scope) +
                 ")");
}

}  // namespace tessaphon
