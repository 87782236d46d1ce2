/*
 * Checks the parts of a PCM format and converts between formats and stream descriptions. The
 * constructor and make() share one validity test, so they accept the same values and differ only
 * in how they refuse: one throws, the other returns nothing. fromStreamDescription() narrows a
 * description to one of the four sample formats and leaves the rate and channel check to make().
 * streamDescription() goes the other way, and its result converts back to an equal format.
 */
#include "platform/audio/AudioFormat.h"

#include <cmath>
#include <stdexcept>

#include "platform/base/TextFormat.h"

namespace tessaphon::audio {

const char* commonFormatName(CommonFormat format) {
  switch (format) {
    case CommonFormat::pcmFormatFloat32:
      return "Float32";
    case CommonFormat::pcmFormatFloat64:
      return "Float64";
    case CommonFormat::pcmFormatInt16:
      return "Int16";
    case CommonFormat::pcmFormatInt32:
      return "Int32";
  }
  return "unknown";
}

namespace {
// The enum is checked too, because a cast can give it a value outside the four formats. isfinite()
// turns away NaN and infinity, and zero is refused for both rate and channels, so bufferCount()
// and stride() are at least 1 in a constructed format.
bool validFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount) {
  switch (commonFormat) {
    case CommonFormat::pcmFormatFloat32:
    case CommonFormat::pcmFormatFloat64:
    case CommonFormat::pcmFormatInt16:
    case CommonFormat::pcmFormatInt32:
      break;
    default:
      return false;
  }
  return std::isfinite(sampleRate) && sampleRate > 0 && channelCount > 0;
}
}  // namespace

AudioFormat::AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
                         bool interleaved)
    : commonFormat_(commonFormat),
      sampleRate_(sampleRate),
      channelCount_(channelCount),
      interleaved_(interleaved) {
  if (!validFormat(commonFormat, sampleRate, channelCount)) {
    throw std::invalid_argument("invalid audio format: " + text::platformDouble(sampleRate) +
                                " Hz, " + text::integer(channelCount) + " channels");
  }
}

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount,
                                             bool interleaved) noexcept {
  // Testing first keeps the constructor from throwing, which inside this noexcept function would
  // end the program.
  if (!validFormat(commonFormat, sampleRate, channelCount)) return std::nullopt;
  return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(
    const StreamDescription& description) {
  using Kind = StreamDescription::SampleKind;
  if (description.encoding != StreamDescription::Encoding::linearPcm) return std::nullopt;
  // Buffers hold the machine's own byte order, which is little-endian on every target we build.
  if (description.bigEndian) return std::nullopt;
  // Stays empty for any pair of kind and size not matched below: signed 24-bit, 16-bit floating
  // point and all unsigned samples end as no format.
  std::optional<CommonFormat> common;
  if (description.sampleKind == Kind::floatingPoint) {
    if (description.bitsPerChannel == 32) common = CommonFormat::pcmFormatFloat32;
    if (description.bitsPerChannel == 64) common = CommonFormat::pcmFormatFloat64;
  } else if (description.sampleKind == Kind::signedInteger) {
    if (description.bitsPerChannel == 16) common = CommonFormat::pcmFormatInt16;
    if (description.bitsPerChannel == 32) common = CommonFormat::pcmFormatInt32;
  }
  if (!common) return std::nullopt;
  return make(*common, description.sampleRate, description.channelsPerFrame,
              description.interleaved);
}

StreamDescription AudioFormat::streamDescription() const {
  StreamDescription d;
  d.sampleRate = sampleRate_;
  d.encoding = StreamDescription::Encoding::linearPcm;
  d.sampleKind = (commonFormat_ == CommonFormat::pcmFormatFloat32 ||
                  commonFormat_ == CommonFormat::pcmFormatFloat64)
                     ? StreamDescription::SampleKind::floatingPoint
                     : StreamDescription::SampleKind::signedInteger;
  // Int16 gives 2 * 8 = 16 bits, the size that fromStreamDescription() maps back to Int16. Float32
  // and Int32 both give 32 and are told apart by the sample kind alone.
  d.bitsPerChannel = bytesPerSample() * 8;
  d.channelsPerFrame = channelCount_;
  d.interleaved = interleaved_;
  d.bigEndian = false;
  return d;
}

std::uint32_t AudioFormat::bytesPerSample() const {
  switch (commonFormat_) {
    case CommonFormat::pcmFormatFloat32:
      return 4;
    case CommonFormat::pcmFormatFloat64:
      return 8;
    case CommonFormat::pcmFormatInt16:
      return 2;
    case CommonFormat::pcmFormatInt32:
      return 4;
  }
  // Not reached for a constructed format, since the constructor refuses values outside the enum.
  return 4;
}

std::string AudioFormat::description() const {
  return text::integer(channelCount_) + " ch, " + text::platformDouble(sampleRate_) + " Hz, " +
         commonFormatName(commonFormat_) + (interleaved_ ? ", interleaved" : ", deinterleaved");
}

}  // namespace tessaphon::audio
