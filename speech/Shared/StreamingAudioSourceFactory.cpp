/*
 * Converts an audio file block by block into mono float32 samples in a temporary file and maps
 * that file as a sample source, so a long recording need not fit in one buffer.
 * makeDiskBackedSource() checks the rates, creates the file with its guards and calls
 * streamConvert(), where the converter pulls input through a callback and each output block is
 * written at once. The closing order matters: sync, close, map, and only then keep the file.
 * Standard exceptions on the way reach the caller as StreamingAudioError.
 */
#include "speech/Shared/StreamingAudioSourceFactory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "platform/base/Uuid.h"
#include "speech/Shared/AudioConverter.h"

namespace tessaphon {

using audio::AudioFormat;
using audio::CommonFormat;
using audio::ConverterInputStatus;
using audio::ConverterOutputStatus;
using audio::PcmBuffer;

// ---------------------------------------------------------------------------------------------
// StreamingAudioError

StreamingAudioError::StreamingAudioError(std::string message)
    : TypedError(Case::processingFailed, message, "Processing failed: " + message) {}

StreamingAudioError StreamingAudioError::processingFailed(std::string message) {
  return StreamingAudioError(std::move(message));
}

namespace {

StreamingAudioError failedToAllocateBuffer(std::string kind, std::int64_t requestedFrames) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative character
  // values.
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return StreamingAudioError::processingFailed("Failed to allocate " + kind + " buffer (" +
                                               text::integer(requestedFrames) + " frames)");
}


// Repeats until every byte is written, because write() may accept only part of a request. For 4096
// samples, or 16384 bytes, a first write of 10000 leaves 6384 to send from byte 10000 on.
void writeAll(int fd, const float* samples, std::size_t count, const std::filesystem::path& path) {
  const char* data = reinterpret_cast<const char*>(samples);
  std::size_t size = count * sizeof(float);
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      // A signal interrupted the call before anything was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      throw fileError(errno, path, "Could not write");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Closes the descriptor on every way out; a close error there is of no interest.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { close(); }
  // A copy would close the same descriptor twice.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close do nothing. Without it the destructor, running after an explicit close,
    // could close a descriptor number that has since been given to another file.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Removes the temporary file unless the conversion got as far as handing it to a source. The
// file holds the user's audio, and no caller could find it to remove it.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

std::string describe(const std::exception& error) { return localizedDescription(error); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// StreamingAudioSourceFactory

StreamingAudioSourceFactory::StreamingAudioSourceFactory(
    audio::RateConverterFactory rateConverterFactory)
    : logger_("StreamingAudioSourceFactory"),
      rateConverterFactory_(rateConverterFactory ? std::move(rateConverterFactory)
                                                 : audio::defaultRateConverterFactory()) {}

std::uint32_t StreamingAudioSourceFactory::outputBufferFrames(double inputRate, double outputRate) {
  // The output frames that one full input block yields, rounded up, with a floor of 1024. Going
  // from 48000 to 16000 Hz, 4096 input frames would need 1366, while 1024 input frames would need
  // 342 and get 1024. The input rate must not be 0, which the range check in
  // makeDiskBackedSource() ensures.
  const double frames = std::ceil(outputRate * inputBlockFrames / inputRate);
  return static_cast<std::uint32_t>(std::max(frames, 1024.0));
}

std::filesystem::path StreamingAudioSourceFactory::makeTemporaryURL() const {
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp. Only the path is built here; the caller
  // creates the file, and the UUID gives each conversion a name of its own.
  const std::filesystem::path folder = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
  return folder / ("tessaphon-streaming-" + Uuid().uuidString() + ".raw");
}

StreamingAudioSourceFactory::Result StreamingAudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& fileUrl, std::int64_t targetSampleRate) const {
  // A steady clock, so that a change of the system time during the conversion cannot distort the
  // reported duration.
  const auto start = std::chrono::steady_clock::now();
  try {
    audio::AudioFile audioFile(fileUrl);
    const AudioFormat& inputFormat = audioFile.processingFormat();
    // The work is sized from the rate the header claims: at 7 Hz a small file would make
    // gigabytes of samples. Refused before anything is written, as the batch converter does.
    const double inputRate = inputFormat.sampleRate();
    // Written as a negated range so that a NaN rate is refused as well: both comparisons are false
    // for NaN.
    if (!(inputRate >= AudioConverter::minimumInputSampleRate &&
          inputRate <= AudioConverter::maximumInputSampleRate)) {
      throw StreamingAudioError::processingFailed(
          "Unsupported sample rate " + text::platformDouble(inputRate) + " Hz; the rate must be " +
          text::platformDouble(AudioConverter::minimumInputSampleRate) + " to " +
          text::platformDouble(AudioConverter::maximumInputSampleRate) + " Hz");
    }

    // A single float32 channel is what the rest relies on: streamConvert() writes channel 0 alone,
    // and the mapped source reads 4 bytes per sample.
    const std::optional<AudioFormat> targetFormat = AudioFormat::make(
        CommonFormat::pcmFormatFloat32, static_cast<double>(targetSampleRate), 1, false);
    if (!targetFormat) {
      throw StreamingAudioError::processingFailed("Invalid target sample rate " +
                                                  text::integer(targetSampleRate) +
                                                  "; it must be positive");
    }

    const std::filesystem::path tempURL = makeTemporaryURL();
    // Private to the user, and never a file or link that someone else put there first.
    const int fd =
        ::open(tempURL.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      throw StreamingAudioError::processingFailed("Failed to create temporary audio buffer at " +
                                                  tempURL.string());
    }
    // Set up only after the open succeeded, so a file that already stood at this path is not
    // removed. It comes before the handle because destruction runs in reverse: the descriptor is
    // closed first, then the file is unlinked.
    RemoveUnlessKept removal(tempURL);
    FileHandle handle(fd);

    const std::unique_ptr<audio::RateConverter> converter =
        rateConverterFactory_(inputFormat, *targetFormat);
    if (!converter) {
      throw StreamingAudioError::processingFailed(
          "Unsupported audio format " + inputFormat.description() + "; failed to create converter");
    }

    logger_.debug("Streaming conversion " + text::platformDouble(inputFormat.sampleRate()) +
                  "Hz\u00D7" + text::integer(inputFormat.channelCount()) + "ch \u2192 " +
                  text::platformDouble(targetFormat->sampleRate()) + "Hz\u00D7" +
                  text::integer(targetFormat->channelCount()) + "ch");

    std::int64_t samplesWritten = 0;
    try {
      samplesWritten = streamConvert(audioFile, *converter, handle.fd(), tempURL);
    } catch (const std::exception& error) {
      // Logged here to tell a failed conversion from a failed mapping; the outer handlers decide
      // what the caller receives.
      logger_.error("Streaming conversion failed before file mapping: " + describe(error));
      throw;
    }

    // A write error that the system held back can still surface here, before the samples are
    // offered to a reader.
    if (::fsync(handle.fd()) != 0) throw fileError(errno, tempURL, "Could not synchronize");
    handle.close();

    struct stat info {};
    // The size serves the log alone, so a failing stat() is passed over.
    if (::stat(tempURL.c_str(), &info) == 0) {
      logger_.debug("Streaming audio temp file size=" + text::integer(info.st_size) + " bytes");
    }
    logger_.debug("Streaming audio total samples=" + text::integer(samplesWritten));

    DiskBackedAudioSampleSource source(DiskBackedAudioSampleSource::MappedData::mapFile(tempURL),
                                       tempURL);
    // Readers go by the mapping's own count, which is the file's bytes divided by 4. The tracked
    // total is only a cross-check, so a difference is logged and does not fail the call.
    if (source.sampleCount() != samplesWritten) {
      logger_.warning(
          "Mapped sample count mismatch (reported=" + text::integer(source.sampleCount()) +
          ", tracked=" + text::integer(samplesWritten) + "); continuing");
    }
    // Until this point any exception removes the file. From here on its removal is up to cleanup()
    // on the source.
    removal.keep();

    const double loadDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Result{std::move(source), loadDuration};
  } catch (const StreamingAudioError&) {
    // Already worded for the caller, so it passes without the prefix and the second log entry
    // below.
    throw;
  } catch (const std::exception& error) {
    const std::string message = "Streaming audio source creation failed: " + describe(error);
    logger_.error(message);
    // Other standard exceptions, such as one from opening the input, become the same type, so
    // callers have one error type to handle.
    throw StreamingAudioError::processingFailed(message);
  }
}

std::int64_t StreamingAudioSourceFactory::streamConvert(audio::AudioFile& audioFile,
                                                        audio::RateConverter& converter, int fd,
                                                        const std::filesystem::path& path) const {
  // One input and one output buffer serve the whole file and are refilled on each round.
  const std::shared_ptr<PcmBuffer> inputBuffer =
      PcmBuffer::make(audioFile.processingFormat(), inputBlockFrames);
  if (!inputBuffer) throw failedToAllocateBuffer("Input", inputBlockFrames);

  const double outputRate = converter.outputFormat().sampleRate();
  const double inputRate = audioFile.processingFormat().sampleRate();
  const double requested = std::ceil(outputRate * inputBlockFrames / inputRate);
  const std::shared_ptr<PcmBuffer> outputBuffer =
      PcmBuffer::make(converter.outputFormat(), outputBufferFrames(inputRate, outputRate));
  if (!outputBuffer) throw failedToAllocateBuffer("Output", static_cast<std::int64_t>(requested));

  // The converter may call the input block from inside convert(); these guard what the block
  // and the loop below share.
  std::mutex finishedLock;
  // Once set it stays set, so a converter that asks again after the end gets the same answer and
  // the file is not touched again.
  bool finished = false;
  std::mutex readErrorLock;
  std::optional<std::string> readError;

  const audio::ConverterInputBlock inputBlock =
      [&](std::uint32_t /*framesWanted*/, ConverterInputStatus& status) -> const PcmBuffer* {
    {
      std::lock_guard lock(finishedLock);
      if (finished) {
        status = ConverterInputStatus::endOfStream;
        return nullptr;
      }
    }
    // The file's length can be an estimate (compressed formats), so the frames actually read
    // decide, not the promise.
    const std::int64_t remaining = audioFile.length() - audioFile.framePosition();
    if (remaining > 0) {
      try {
        // The minimum is taken in 64 bits before narrowing, so a very long file cannot wrap around
        // to a small request. The last block asks just for the frames that are left.
        audioFile.read(*inputBuffer, static_cast<std::uint32_t>(
                                         std::min<std::int64_t>(remaining, inputBlockFrames)));
      } catch (const std::exception& error) {
        std::lock_guard lock(readErrorLock);
        // The error is stored instead of thrown through the converter. The empty buffer then makes
        // this call report the end of the stream, and the loop below turns the stored text into a
        // failure.
        readError = describe(error);
        inputBuffer->setFrameLength(0);
      }
    } else {
      inputBuffer->setFrameLength(0);
    }
    // No frames here means the end, even if the estimated length promised more.
    if (inputBuffer->frameLength() > 0) {
      status = ConverterInputStatus::haveData;
      // The buffer stays owned by this function and is overwritten by the next read, so its
      // contents count only until the converter asks again.
      return inputBuffer.get();
    }
    std::lock_guard lock(finishedLock);
    finished = true;
    status = ConverterInputStatus::endOfStream;
    return nullptr;
  };

  std::int64_t total = 0;
  for (;;) {
    // Cleared so that the length read after convert() covers this round alone.
    outputBuffer->setFrameLength(0);
    std::optional<PlatformError> conversionError;
    const ConverterOutputStatus status =
        converter.convert(*outputBuffer, conversionError, inputBlock);
    if (status == ConverterOutputStatus::error) {
      throw StreamingAudioError::processingFailed(
          "Audio conversion failed: " + (conversionError ? conversionError->localizedDescription()
                                                         : std::string("Unknown error")));
    }
    {
      std::lock_guard lock(readErrorLock);
      // Checked before the frames are written and before the end is accepted. To the converter a
      // failed read looks like a normal end, so without this a recording cut short would pass as
      // complete.
      if (readError) {
        throw StreamingAudioError::processingFailed("Failed while reading audio: " + *readError);
      }
    }
    const std::uint32_t frames = outputBuffer->frameLength();
    if (frames > 0) {
      const float* const* channels = outputBuffer->floatChannelData();
      if (!channels) {
        throw StreamingAudioError::processingFailed("Missing channel data during conversion");
      }
      writeAll(fd, channels[0], frames, path);
      total += frames;
    }
    // Tested after the write because the final round can bring frames and the end together. A
    // round that brings no frames without being the end simply leads to another call.
    if (status == ConverterOutputStatus::endOfStream) return total;
  }
}

}  // namespace tessaphon
