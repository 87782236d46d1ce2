#include "speech/Shared/AudioWAV.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/base/TextFormat.h"

namespace tessaphon::AudioWAV {

namespace {
// Writes little-endian fields at a running offset into storage sized beforehand.
struct Writer {
  std::uint8_t* at;
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *at++ = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u16(std::uint16_t v) {
    *at++ = static_cast<std::uint8_t>(v);
    *at++ = static_cast<std::uint8_t>(v >> 8);
  }
  void tag(const char (&name)[5]) {
    for (int i = 0; i < 4; ++i) *at++ = static_cast<std::uint8_t>(name[i]);
  }
};
}  // namespace

std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate) {
  // Converting an out-of-range double to an integer is undefined, so such rates are refused.
  if (!std::isfinite(sampleRate) || sampleRate < 0 || sampleRate >= 2147483648.0) {
    throw std::invalid_argument("WAV sample rate out of range: " +
                                text::platformDouble(sampleRate));
  }
  constexpr std::size_t kMaxSamples = (std::numeric_limits<std::uint32_t>::max() - 36) / 2;
  if (samples.size() > kMaxSamples) {
    throw std::length_error("too many samples for one WAV file: " +
                            text::integer(static_cast<std::int64_t>(samples.size())));
  }

  // Only finite samples set the scale: an infinity would turn every other sample into 0 (and
  // itself into NaN), and NaN compares false against everything.
  float peak = 0;
  for (float s : samples) {
    if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
  }
  const bool normalise = !samples.empty() && peak > 0;

  const auto rate = static_cast<std::uint32_t>(sampleRate);
  const auto dataSize = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out(44 + static_cast<std::size_t>(dataSize));
  Writer w{out.data()};
  w.tag("RIFF");
  w.u32(36 + dataSize);
  w.tag("WAVE");
  w.tag("fmt ");
  w.u32(16);
  w.u16(1);  // PCM
  w.u16(1);  // channels
  w.u32(rate);
  w.u32(static_cast<std::uint32_t>(2 * sampleRate));  // below 2^32 since the rate is below 2^31
  w.u16(2);                                           // block alignment
  w.u16(16);                                          // bits per sample
  w.tag("data");
  w.u32(dataSize);
  for (float s : samples) {
    float v = normalise ? s / peak : s;
    // NaN has no value to keep; clamping handles the infinities (inf / peak is still inf).
    if (std::isnan(v)) v = 0;
    v = std::clamp(v, -1.0f, 1.0f);
    w.u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767.0f)));
  }
  return out;
}

}  // namespace tessaphon::AudioWAV
