#include "speech/Shared/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include "platform/audio/AudioFile.h"
#include "platform/base/TextFormat.h"

namespace tessaphon {

using audio::AudioFormat;
using audio::CommonFormat;
using audio::ConverterInputStatus;
using audio::ConverterOutputStatus;
using audio::PcmBuffer;

// ---------------------------------------------------------------------------------------------
// AudioConverterError

AudioConverterError::AudioConverterError(Case errorCase, std::optional<PlatformError> underlying,
                                         std::int32_t status)
    : case_(errorCase), underlying_(std::move(underlying)), status_(status) {
  // The text is built once and stored, so what() can hand out a pointer without allocating inside
  // a noexcept function. The switch reads the members because the underlying parameter has already
  // been moved from.
  switch (case_) {
    case Case::conversionFailed:
      // An absent underlying error is allowed: convertBuffer passes on whatever the rate converter
      // reported, which may be nothing.
      description_ = "Audio conversion failed: " +
                     (underlying_ ? underlying_->localizedDescription() : "Unknown error");
      break;
    case Case::sampleBufferCopyFailed:
      description_ =
          "Failed to copy samples from CMSampleBuffer (status: " + text::integer(status_) + ")";
      break;
    case Case::failedToCreateConverter:
      description_ = "Failed to create audio converter";
      break;
    case Case::failedToCreateBuffer:
      description_ = "Failed to create conversion buffer";
      break;
    case Case::sampleBufferFormatMissing:
      description_ = "Sample buffer is missing a valid audio format description.";
      break;
    case Case::failedToCreateSourceFormat:
      description_ = "Failed to create a source audio format description for CMSampleBuffer.";
      break;
  }
}

// The constructor is private, so errors are made through these factories. Status is 0 for the
// cases that carry none.
AudioConverterError AudioConverterError::conversionFailed(std::optional<PlatformError> underlying) {
  return AudioConverterError(Case::conversionFailed, std::move(underlying), 0);
}
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  return AudioConverterError(Case::sampleBufferCopyFailed, std::nullopt, status);
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
  return AudioConverterError(Case::failedToCreateConverter, std::nullopt, 0);
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return AudioConverterError(Case::failedToCreateBuffer, std::nullopt, 0);
}
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
  return AudioConverterError(Case::sampleBufferFormatMissing, std::nullopt, 0);
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return AudioConverterError(Case::failedToCreateSourceFormat, std::nullopt, 0);
}

// ---------------------------------------------------------------------------------------------
// Debug lines

namespace {

// "Audio conversion: 4800 samples → 1600 samples, ratio: 0.3333333333333333"
std::string conversionLine(std::uint64_t inputFrames, std::uint64_t outputSamples) {
  // Output over input, the inverse of the ratio in linearResample. The divisor cannot be zero,
  // because convertBuffer returns early for an empty buffer.
  const double ratio = static_cast<double>(outputSamples) / static_cast<double>(inputFrames);
  return "Audio conversion: " + text::integer(static_cast<std::int64_t>(inputFrames)) +
         " samples \u2192 " + text::integer(static_cast<std::int64_t>(outputSamples)) +
         " samples, ratio: " + text::platformDouble(ratio);
}

// "Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz"
std::string manualResamplingLine(std::uint32_t channels, double inputRate, double targetRate) {
  return "Manual resampling: " + text::integer(channels) + " channels \u2192 mono, " +
         text::platformDouble(inputRate) + "Hz \u2192 " + text::platformDouble(targetRate) + "Hz";
}

// ---------------------------------------------------------------------------------------------
// AudioConverter

// Appends channel 0 of the buffer's valid frames (float32 buffers only; others have no float
// channel data and add nothing).
void appendChannel0(const PcmBuffer& buffer, std::vector<float>& out) {
  const float* const* data = buffer.floatChannelData();
  const std::uint32_t frames = buffer.frameLength();
  if (!data || frames == 0) return;
  const std::uint32_t stride = buffer.stride();
  const float* channel0 = data[0];
  // With a stride of 1 the channel is contiguous and can be copied as a block. Otherwise its
  // samples lie stride apart: 3 frames at stride 2 are read from offsets 0, 2 and 4.
  if (stride == 1) {
    out.insert(out.end(), channel0, channel0 + frames);
  } else {
    // Earlier content is kept, since convertBuffer collects the output of several passes in the
    // same vector.
    const std::size_t start = out.size();
    out.resize(start + frames);
    for (std::uint32_t i = 0; i < frames; ++i) out[start + i] = channel0[std::size_t(i) * stride];
  }
}

void checkInputRate(double rate) {
  // Written as a negated range test so that a NaN rate, for which both comparisons are false, is
  // refused as well.
  if (!(rate >= AudioConverter::minimumInputSampleRate &&
        rate <= AudioConverter::maximumInputSampleRate)) {
    throw AudioConverterError::failedToCreateConverter();
  }
}

// The physical memory of the machine: a result larger than that cannot be held, and asking for
// it would only get the process killed.
double physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // When the system cannot tell its memory size, the largest double switches this limit off rather
  // than refusing every conversion.
  if (pages <= 0 || pageSize <= 0) return std::numeric_limits<double>::max();
  return static_cast<double>(pages) * static_cast<double>(pageSize);
}

// The number of output samples, refused when it cannot be counted or held.
std::size_t checkedOutputCount(double samples, double limit) {
  // The test must come before the cast below, because converting a NaN or out-of-range double to
  // an integer is undefined. The negated form catches NaN. Each sample takes sizeof(float) bytes,
  // so 1600 samples count as 6400 bytes.
  if (!(samples >= 0 && samples <= limit &&
        samples * sizeof(float) <= physicalMemoryBytes())) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  return static_cast<std::size_t>(samples);
}

// Runs the callable and passes its result through, so callers see a failed or over-long vector
// allocation as failedToCreateBuffer and not as a standard library exception.
template <typename F>
auto allocating(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    throw AudioConverterError::failedToCreateBuffer();
  } catch (const std::length_error&) {
    throw AudioConverterError::failedToCreateBuffer();
  }
}

// Mixes three or more channels down to mono (the average of the finite samples) and resamples it
// by linear interpolation, fed one block of frames after another. Each output sample is made as
// soon as both frames it lies between have been read; the last frame of a block is carried over
// for the samples that fall between two blocks. A whole buffer fed as one block and a file fed in
// blocks give the same samples.
class LinearResampler {
 public:
  LinearResampler(std::uint32_t channels, double inputRate, double targetRate,
                  std::uint32_t totalFrames, std::vector<float>& out)
      : channels_(channels),
        equalRates_(inputRate == targetRate),
        ratio_(inputRate / targetRate),
        totalFrames_(totalFrames),
        out_(out) {
    const std::size_t n =
        equalRates_
            ? totalFrames
            : checkedOutputCount(std::trunc(static_cast<double>(totalFrames) / ratio_),
                                 static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    allocating([&] { out_.assign(n, 0.0f); });
  }

  // The block's frames follow those of the blocks before.
  void add(const PcmBuffer& block) {
    const float* const* data = block.floatChannelData();
    if (!data) throw AudioConverterError::failedToCreateBuffer();
    const std::uint32_t frames = block.frameLength();
    if (frames == 0) return;
    if (equalRates_) {
      mix(block, out_.data() + framesRead_);
      framesRead_ += frames;
      return;
    }
    // mono_[0] is the frame before this block, mono_[1 + i] the block's frame i.
    allocating([&] { mono_.resize(std::size_t(frames) + 1); });
    mono_[0] = lastFrame_;
    mix(block, mono_.data() + 1);
    const std::size_t end = framesRead_ + frames;
    for (; next_ < out_.size(); ++next_) {
      const Position p = position(next_);
      if (p.index + 1 >= end) break;  // its right neighbour is still to come
      const std::size_t at = p.index + 1 - framesRead_;
      out_[next_] = (1 - p.fraction) * mono_[at] + mono_[at + 1] * p.fraction;
    }
    lastFrame_ = mono_[frames];
    framesRead_ = end;
  }

  // The samples at the last frame and beyond it, once every frame has been added.
  void finish() {
    if (equalRates_) return;
    for (; next_ < out_.size(); ++next_) {
      out_[next_] = position(next_).index + 1 == totalFrames_ ? lastFrame_ : 0.0f;
    }
  }

 private:
  struct Position {
    std::size_t index;
    float fraction;
  };

  Position position(std::size_t i) const {
    const double position = ratio_ * static_cast<double>(i);
    const auto index = static_cast<std::size_t>(position);
    return {index, static_cast<float>(position - static_cast<double>(index))};
  }

  void mix(const PcmBuffer& block, float* mono) const {
    const float* const* data = block.floatChannelData();
    // Interleaved buffers have a single data pointer: channel c of frame i is at i * stride + c.
    const bool interleaved = block.format().isInterleaved();
    const std::size_t stride = block.stride();
    const float scale = 1.0f / static_cast<float>(channels_);
    for (std::uint32_t i = 0; i < block.frameLength(); ++i) {
      float sum = 0;
      for (std::uint32_t c = 0; c < channels_; ++c) {
        // As the rate converter does: one NaN or infinity would poison the mix and its neighbours.
        const float sample = interleaved ? data[0][i * stride + c] : data[c][i];
        sum += std::isfinite(sample) ? sample : 0.0f;
      }
      mono[i] = scale * sum;
    }
  }

  std::uint32_t channels_;
  bool equalRates_;
  double ratio_;
  std::size_t totalFrames_;
  std::vector<float>& out_;
  std::vector<float> mono_;
  float lastFrame_ = 0;
  std::size_t framesRead_ = 0;
  std::size_t next_ = 0;  // the next output sample to make
};

// Hands out a file's frames one read at a time, exactly its length and never more. A file whose
// reads end before its length is refused as a damaged file, as the reader refuses files cut off
// inside their data: a short result would pass for the whole recording.
class FileBlocks {
 public:
  FileBlocks(AudioFileReader& file, std::uint32_t length)
      : file_(file), length_(length), block_(makeBlock(file, length)) {}

  // The next frames, or null once the whole length has been read.
  const PcmBuffer* next() {
    if (delivered_ == length_) return nullptr;
    file_.read(*block_, std::min(length_ - delivered_, block_->frameCapacity()));
    if (block_->frameLength() == 0) {
      throw audio::dataEndsEarlyError(file_.url(), delivered_, length_);
    }
    delivered_ += block_->frameLength();
    return block_.get();
  }

 private:
  static std::shared_ptr<PcmBuffer> makeBlock(AudioFileReader& file, std::uint32_t length) {
    auto block =
        PcmBuffer::make(file.processingFormat(), std::min(length, AudioConverter::fileBlockFrames));
    if (!block) throw AudioConverterError::failedToCreateBuffer();
    return block;
  }

  AudioFileReader& file_;
  std::uint32_t length_;
  std::uint32_t delivered_ = 0;
  std::shared_ptr<PcmBuffer> block_;
};

// The 3+-channel conversion of `frames` frames of `input`, which `feed` hands to the resampler
// in one block or many; with `debugLog`, the conversion's debug line.
template <typename Feed>
std::vector<float> mixDownAndInterpolate(const AudioFormat& input, std::uint32_t frames,
                                         const AudioFormat& target, const AppLogger* debugLog,
                                         Feed&& feed) {
  const double inputRate = input.sampleRate();
  std::vector<float> out;
  LinearResampler resampler(input.channelCount(), inputRate, target.sampleRate(), frames, out);
  feed(resampler);
  resampler.finish();
  if (debugLog && inputRate != target.sampleRate()) {
    debugLog->debug(manualResamplingLine(input.channelCount(), inputRate, target.sampleRate()));
  }
  return out;
}

// The AudioFile behind the path entry points.
class OpenAudioFile final : public AudioFileReader {
 public:
  explicit OpenAudioFile(const std::filesystem::path& fileUrl) : file_(fileUrl) {}
  const std::filesystem::path& url() const override { return file_.url(); }
  const AudioFormat& processingFormat() const override { return file_.processingFormat(); }
  std::int64_t length() const override { return file_.length(); }
  void read(PcmBuffer& buffer, std::uint32_t frameCount) override {
    file_.read(buffer, frameCount);
  }

 private:
  audio::AudioFile file_;
};

}  // namespace

AudioFormat AudioConverter::defaultTargetFormat() {
  return AudioFormat(CommonFormat::pcmFormatFloat32, 16000, 1, false);
}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug,
                               audio::RateConverterFactory rateConverterFactory)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat ? *targetFormat : defaultTargetFormat()),
      debug_(debug),
      rateConverterFactory_(rateConverterFactory ? std::move(rateConverterFactory)
                                                 : audio::defaultRateConverterFactory()) {}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
  return format == targetFormat_;
}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
  // This shortcut bypasses convertBuffer, and with it the input rate check, the rate converter and
  // the debug line.
  if (isTargetFormat(buffer.format())) return extractFloatArray(buffer);
  return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::extractFloatArray(const PcmBuffer& buffer) const {
  std::vector<float> out;
  appendChannel0(buffer, out);
  return out;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& fileUrl) const {
  OpenAudioFile file(fileUrl);  // its PlatformError passes through
  return resampleAudioFile(file);
}

std::vector<float> AudioConverter::resampleAudioFile(AudioFileReader& file) const {
  const std::int64_t length = file.length();
  if (length < 0 || length > std::numeric_limits<std::uint32_t>::max()) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  if (length == 0) return {};
  const auto frames = static_cast<std::uint32_t>(length);
  const AudioFormat& format = file.processingFormat();
  if (isTargetFormat(format)) {
    std::vector<float> result;
    const std::size_t count =
        checkedOutputCount(static_cast<double>(frames), std::numeric_limits<std::uint32_t>::max());
    allocating([&] { result.reserve(count); });
    FileBlocks blocks(file, frames);
    while (const PcmBuffer* block = blocks.next()) appendChannel0(*block, result);
    return result;
  }
  checkInputRate(format.sampleRate());
  if (format.channelCount() >= 3) return linearResampleFile(file, frames, targetFormat_);
  return convertFile(file, frames, targetFormat_);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::string& path) const {
  return resampleAudioFile(std::filesystem::path(path));
}

// A string literal converts equally well to a path and to std::string, so without this overload
// such a call would be ambiguous.
std::vector<float> AudioConverter::resampleAudioFile(const char* path) const {
  return resampleAudioFile(std::filesystem::path(path));
}

std::vector<float> AudioConverter::resampleSampleBuffer(
    const audio::MediaSampleBuffer& sampleBuffer) const {
  auto buffer = extractAVAudioPCMBuffer(sampleBuffer);
  return convertBuffer(*buffer, targetFormat_);
}

std::shared_ptr<PcmBuffer> AudioConverter::extractAVAudioPCMBuffer(
    const audio::MediaSampleBuffer& sampleBuffer) const {
  const auto& description = sampleBuffer.streamDescription();
  if (!description) throw AudioConverterError::sampleBufferFormatMissing();
  auto format = AudioFormat::fromStreamDescription(*description);
  if (!format) throw AudioConverterError::failedToCreateSourceFormat();
  const std::int64_t n = sampleBuffer.sampleCount();
  // The limit here is the signed 32-bit maximum, half of what resampleAudioFile accepts.
  if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  auto buffer = PcmBuffer::make(*format, static_cast<std::uint32_t>(n));
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  buffer->setFrameLength(static_cast<std::uint32_t>(n));
  // An empty sample buffer gives a valid buffer of zero frames and no copy is attempted;
  // resampleSampleBuffer then returns an empty list.
  if (n > 0) {
    const std::int32_t status = sampleBuffer.copyPcmData(0, n, *buffer);
    if (status != audio::MediaSampleBuffer::statusSuccess) {
      throw AudioConverterError::sampleBufferCopyFailed(status);
    }
  }
  return buffer;
}

std::vector<float> AudioConverter::convertBuffer(const PcmBuffer& buffer,
                                                 const AudioFormat& format) const {
  // Nothing to convert. Without this, the first output buffer would have no room and a
  // zero-length recording would be reported as a buffer failure.
  if (buffer.frameLength() == 0) return {};
  // Must precede the division by the input rate below. It also covers linearResample, which does
  // no rate check of its own.
  checkInputRate(buffer.format().sampleRate());
  if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);

  // A new converter for each call keeps its stream state away from other threads using the same
  // AudioConverter.
  std::unique_ptr<audio::RateConverter> converter = rateConverterFactory_(buffer.format(), format);
  if (!converter) throw AudioConverterError::failedToCreateConverter();

  // Rounded up so that a partial last sample has room: 4801 frames from 48000 Hz to 16000 Hz give
  // 1600.33, hence 1601.
  const double expected = std::ceil(format.sampleRate() / buffer.format().sampleRate() *
                                    static_cast<double>(buffer.frameLength()));
  const auto capacity = static_cast<std::uint32_t>(
      checkedOutputCount(expected, std::numeric_limits<std::uint32_t>::max()));
  std::vector<float> result;
  allocating([&] { result.reserve(capacity); });

  // The whole input is handed over once; every later request hears that the stream has ended.
  std::mutex consumedLock;
  bool consumed = false;
  const audio::ConverterInputBlock inputBlock =
      [&](std::uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
    std::lock_guard lock(consumedLock);
    if (consumed) {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    }
    consumed = true;
    status = ConverterInputStatus::haveData;
    // This points at the caller's buffer, not a copy. It stays valid because the converter is
    // destroyed before this method returns.
    return &buffer;
  };

  // Each pass fills a fresh output buffer and appends its channel 0 to the result. An error
  // throws, and the samples gathered so far are discarded with the local vector.
  auto pass = [&](std::uint32_t frames) {
    auto output = PcmBuffer::make(format, frames);
    if (!output) throw AudioConverterError::failedToCreateBuffer();
    std::optional<PlatformError> error;
    const ConverterOutputStatus status = converter->convert(*output, error, inputBlock);
    if (status == ConverterOutputStatus::error) {
      throw AudioConverterError::conversionFailed(std::move(error));
    }
    appendChannel0(*output, result);
    return status;
  };

  // Asks for the whole expected output at once. Samples the converter still holds back, or any
  // beyond the estimate, are picked up by the drain.
  pass(capacity);
  // The drain runs at least once, whatever the first pass reported, and ends with the pass in
  // which the converter reports the end of the stream.
  while (pass(4096) != ConverterOutputStatus::endOfStream) {
  }

  if (debug_) {
    logger_.debug(conversionLine(buffer.frameLength(), result.size()));
  }
  return result;
}

std::vector<float> AudioConverter::linearResample(const PcmBuffer& buffer,
                                                  const AudioFormat& format) const {
  if (!buffer.floatChannelData()) throw AudioConverterError::failedToCreateBuffer();
  return mixDownAndInterpolate(buffer.format(), buffer.frameLength(), format,
                               debug_ ? &logger_ : nullptr,
                               [&](LinearResampler& resampler) { resampler.add(buffer); });
}

std::vector<float> AudioConverter::linearResampleFile(AudioFileReader& file, std::uint32_t length,
                                                      const AudioFormat& format) const {
  return mixDownAndInterpolate(file.processingFormat(), length, format,
                               debug_ ? &logger_ : nullptr, [&](LinearResampler& resampler) {
                                 FileBlocks blocks(file, length);
                                 while (const PcmBuffer* block = blocks.next()) {
                                   resampler.add(*block);
                                 }
                               });
}


std::vector<float> AudioConverter::convertFile(AudioFileReader& file, std::uint32_t length,
                                               const AudioFormat& format) const {
  const AudioFormat& inputFormat = file.processingFormat();
  std::unique_ptr<audio::RateConverter> converter = rateConverterFactory_(inputFormat, format);
  if (!converter) throw AudioConverterError::failedToCreateConverter();

  const double ratio = format.sampleRate() / inputFormat.sampleRate();
  const double expected = std::ceil(ratio * static_cast<double>(length));
  const auto capacity = static_cast<std::uint32_t>(
      checkedOutputCount(expected, std::numeric_limits<std::uint32_t>::max()));
  std::vector<float> result;
  allocating([&] { result.reserve(capacity); });

  // Each call of the input block hands out the next block read from the file. The converter
  // cannot carry an exception back through its own call, so a failed read ends the stream and is
  // thrown once the converter has returned.
  FileBlocks blocks(file, length);
  std::mutex inputLock;
  bool ended = false;
  std::exception_ptr readFailure;
  const audio::ConverterInputBlock inputBlock =
      [&](std::uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
    std::lock_guard lock(inputLock);
    const PcmBuffer* block = nullptr;
    if (!ended) {
      try {
        block = blocks.next();
      } catch (...) {
        readFailure = std::current_exception();
      }
    }
    ended = block == nullptr;
    status = ended ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
    return block;
  };

  // Room for what one input block yields, so each pass reads about one block.
  const double blockYield = std::ceil(ratio * AudioConverter::fileBlockFrames);
  auto output = PcmBuffer::make(
      format, static_cast<std::uint32_t>(std::clamp(blockYield, 4096.0, 1048576.0)));
  if (!output) throw AudioConverterError::failedToCreateBuffer();
  for (;;) {
    std::optional<PlatformError> error;
    const ConverterOutputStatus status = converter->convert(*output, error, inputBlock);
    {
      std::lock_guard lock(inputLock);
      if (readFailure) std::rethrow_exception(readFailure);
    }
    if (status == ConverterOutputStatus::error) {
      throw AudioConverterError::conversionFailed(std::move(error));
    }
    allocating([&] { appendChannel0(*output, result); });
    if (status == ConverterOutputStatus::endOfStream) break;
  }

  if (debug_) {
    logger_.debug(conversionLine(length, result.size()));
  }
  return result;
}

}  // namespace tessaphon
