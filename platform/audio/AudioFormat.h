#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaphon::audio {

// Domain of the status errors of the audio layer (a buffer that does not fit, a converter that
// failed); errors about files use the file domain of PlatformError.
inline constexpr const char* statusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr std::int64_t statusParameterError = -50;

// The sample formats that PCM buffers hold.
enum class CommonFormat { pcmFormatFloat32, pcmFormatFloat64, pcmFormatInt16, pcmFormatInt32 };

const char* commonFormatName(CommonFormat format);

// The basic description of a linear-PCM stream, as media sample buffers carry it. Unlike
// AudioFormat it can describe streams that no PCM buffer holds (24-bit, big-endian, compressed),
// which is why turning it into a format can fail.
struct StreamDescription {
  enum class Encoding { linearPcm, compressed };
  enum class SampleKind { floatingPoint, signedInteger, unsignedInteger };

  double sampleRate = 0;
  Encoding encoding = Encoding::linearPcm;
  SampleKind sampleKind = SampleKind::floatingPoint;
  std::uint32_t bitsPerChannel = 0;
  std::uint32_t channelsPerFrame = 0;
  bool interleaved = true;
  bool bigEndian = false;
};

// A PCM audio format: sample format, sample rate, channel count and layout. Two formats are equal
// when all four agree; the converter relies on that to recognise audio already in its target
// format.
class AudioFormat {
 public:
  // Throws std::invalid_argument unless the rate is finite and positive and there is at least one
  // channel.
  AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
              bool interleaved);

  // The same, but an absent value where the platform's format creation would fail.
  static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate,
                                         std::uint32_t channelCount, bool interleaved) noexcept;

  // The format a stream description denotes; absent for compressed, big-endian or unusual sample
  // sizes, and for a rate or channel count that no format can have.
  static std::optional<AudioFormat> fromStreamDescription(const StreamDescription& description);
  StreamDescription streamDescription() const;

  CommonFormat commonFormat() const { return commonFormat_; }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channelCount_; }
  bool isInterleaved() const { return interleaved_; }

  // Bytes of one sample of one channel.
  std::uint32_t bytesPerSample() const;
  // Separate sample buffers of a PCM buffer in this format: 1 when interleaved, else one per
  // channel.
  std::uint32_t bufferCount() const { return interleaved_ ? 1 : channelCount_; }
  // Distance in samples between one frame and the next within a buffer.
  std::uint32_t stride() const { return interleaved_ ? channelCount_ : 1; }
  // Bytes of one frame within one buffer (64-bit: channel counts are not bounded).
  std::uint64_t bytesPerBufferFrame() const { return std::uint64_t{bytesPerSample()} * stride(); }

  // "2 ch, 44100.0 Hz, Float32, deinterleaved".
  std::string description() const;

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

 private:
  CommonFormat commonFormat_;
  double sampleRate_;
  std::uint32_t channelCount_;
  bool interleaved_;
};

}  // namespace tessaphon::audio
