#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/MediaSampleBuffer.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/audio/RateConverter.h"
#include "platform/base/PlatformError.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// Errors of AudioConverter; what() is the fixed description of the case.
class AudioConverterError : public std::exception {
 public:
  enum class Case {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
  };

  // "Audio conversion failed: " + the underlying error's description, or "Unknown error".
  static AudioConverterError conversionFailed(std::optional<PlatformError> underlying);
  // "Failed to copy samples from CMSampleBuffer (status: <status>)".
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
  static AudioConverterError failedToCreateConverter();
  static AudioConverterError failedToCreateBuffer();
  static AudioConverterError sampleBufferFormatMissing();
  static AudioConverterError failedToCreateSourceFormat();

  Case errorCase() const { return case_; }
  const std::optional<PlatformError>& underlyingError() const { return underlying_; }
  std::int32_t status() const { return status_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AudioConverterError(Case errorCase, std::optional<PlatformError> underlying, std::int32_t status);

  Case case_;
  std::optional<PlatformError> underlying_;
  std::int32_t status_;
  std::string description_;
};

// An open audio file as the converter reads it: block by block, in its processing format. The
// path entry points read an audio::AudioFile through it; tests stand in readers of their own.
class AudioFileReader {
 public:
  virtual ~AudioFileReader() = default;
  virtual const std::filesystem::path& url() const = 0;
  virtual const audio::AudioFormat& processingFormat() const = 0;
  // Frames in the file: the reads must deliver exactly this many.
  virtual std::int64_t length() const = 0;
  // As audio::AudioFile::read: up to `frameCount` frames from the current position, fewer only at
  // the end; the buffer's frame length is set to the frames read.
  virtual void read(audio::PcmBuffer& buffer, std::uint32_t frameCount) = 0;
};

// Turns PCM buffers, audio files and media sample buffers into a list of single-precision samples
// in its target format (channel 0 only), 16 kHz mono float32 by default. Buffers of one or two
// channels go through the sample-rate converter (stereo keeps its left channel); three or more
// channels are averaged and resampled by linear interpolation. Holds only fixed fields, so one
// converter may serve several threads at once.
class AudioConverter {
 public:
  // 32-bit float, 16000 Hz, 1 channel, not interleaved.
  static audio::AudioFormat defaultTargetFormat();

  // Input rates that real audio has; buffers at other rates are refused with
  // failedToCreateConverter. A file's header may claim anything (1 Hz, say), and the output of
  // such a file would be thousands of times its size.
  static constexpr double minimumInputSampleRate = 1000;
  static constexpr double maximumInputSampleRate = 1000000;

  // An absent target means the default one. `rateConverterFactory` makes the sample-rate
  // converter of each conversion; empty means the standard one.
  explicit AudioConverter(std::optional<audio::AudioFormat> targetFormat = std::nullopt,
                          bool debug = false,
                          audio::RateConverterFactory rateConverterFactory = {});

  const audio::AudioFormat& targetFormat() const { return targetFormat_; }
  bool debug() const { return debug_; }

  // A buffer already in the target format comes back as a copy of channel 0; any other is
  // converted. Throws AudioConverterError.
  std::vector<float> resampleBuffer(const audio::PcmBuffer& buffer) const;

  // Converts the whole file, giving the samples a conversion of the file read into one buffer
  // would give. The file is read and converted block by block, so only the result and a few
  // blocks are held, however long the file is. Errors of opening or reading the file come as the
  // file's PlatformError, unchanged; a file whose reads end before its length fails alike (file
  // domain code 259, naming the file); conversion errors come as AudioConverterError.
  std::vector<float> resampleAudioFile(const std::filesystem::path& fileUrl) const;
  std::vector<float> resampleAudioFile(const std::string& path) const;
  std::vector<float> resampleAudioFile(const char* path) const;
  std::vector<float> resampleAudioFile(AudioFileReader& file) const;

  // Frames read from a file at a time.
  static constexpr std::uint32_t fileBlockFrames = 16384;

  // Always converts, even a sample buffer already in the target format.
  std::vector<float> resampleSampleBuffer(const audio::MediaSampleBuffer& sampleBuffer) const;

  // The sample buffer's frames as a PCM buffer of its own format.
  std::shared_ptr<audio::PcmBuffer> extractAVAudioPCMBuffer(
      const audio::MediaSampleBuffer& sampleBuffer) const;

 private:
  bool isTargetFormat(const audio::AudioFormat& format) const;
  std::vector<float> convertBuffer(const audio::PcmBuffer& buffer,
                                   const audio::AudioFormat& format) const;
  std::vector<float> linearResample(const audio::PcmBuffer& buffer,
                                    const audio::AudioFormat& format) const;
  // The file counterparts of convertBuffer and linearResample, for files of `length` > 0 frames.
  std::vector<float> convertFile(AudioFileReader& file, std::uint32_t length,
                                 const audio::AudioFormat& format) const;
  std::vector<float> linearResampleFile(AudioFileReader& file, std::uint32_t length,
                                        const audio::AudioFormat& format) const;
  std::vector<float> extractFloatArray(const audio::PcmBuffer& buffer) const;

  AppLogger logger_;
  audio::AudioFormat targetFormat_;
  bool debug_;
  audio::RateConverterFactory rateConverterFactory_;
};

}  // namespace tessaphon
