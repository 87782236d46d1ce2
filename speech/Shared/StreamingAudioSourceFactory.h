#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "platform/audio/AudioFile.h"
#include "platform/audio/RateConverter.h"
#include "platform/base/TypedError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/StreamingAudioSampleSource.h"

namespace tessaphon {

// The one case of StreamingAudioError, named there as StreamingAudioError::Case.
enum class StreamingAudioErrorCase { processingFailed };

// Failures of the disk-backed conversion; what() is "Processing failed: " + the message.
class StreamingAudioError : public TypedError<StreamingAudioErrorCase> {
 public:
  using Case = StreamingAudioErrorCase;

  static StreamingAudioError processingFailed(std::string message);

  Case errorCase() const noexcept { return kind(); }

 private:
  explicit StreamingAudioError(std::string message);
};

// Makes disk-backed sample sources from audio files: the file is converted block by block to mono
// float32 at the requested rate and streamed into a new temporary file ("tessaphon-streaming-" +
// UUID + ".raw" in $TMPDIR or /tmp, readable by the owner only), which is then mapped. Decoded
// audio never has to fit in memory as one list.
class StreamingAudioSourceFactory {
 public:
  struct Result {
    DiskBackedAudioSampleSource source;
    double loadDuration;  // seconds
  };

  // `rateConverterFactory` makes the sample-rate converter; empty means the standard one.
  explicit StreamingAudioSourceFactory(audio::RateConverterFactory rateConverterFactory = {});

  // Throws StreamingAudioError only, among others for a file whose rate is outside the audio
  // converter's input range (1 kHz to 1 MHz). On failure no temporary file is left behind; on
  // success the caller owns the file and calls the source's cleanup() after its last read.
  Result makeDiskBackedSource(const std::filesystem::path& fileUrl,
                              std::int64_t targetSampleRate) const;

  static constexpr std::uint32_t inputBlockFrames = 16384;
  // Frames of the conversion's output buffer: ceil(outputRate x 16384 / inputRate), at least 1024.
  static std::uint32_t outputBufferFrames(double inputRate, double outputRate);

 private:
  std::filesystem::path makeTemporaryURL() const;
  // Returns the number of samples written to `fd`.
  std::int64_t streamConvert(audio::AudioFile& audioFile, audio::RateConverter& converter, int fd,
                             const std::filesystem::path& path) const;

  AppLogger logger_;
  audio::RateConverterFactory rateConverterFactory_;
};

}  // namespace tessaphon
