/*
 * Reduces audio input to a PCM buffer and then to a vector of floats. The file and sample-buffer
 * entry points build the buffer first; files then join resampleBuffer, which can skip conversion,
 * while sample buffers go straight to convertBuffer. There the input rate is checked, and the work
 * goes either to linearResample or to a rate converter that runs one large pass and then a drain.
 * Helpers turn impossible sizes and failed vector allocations into AudioConverterError. Conversion
 * state lives in local variables, so nothing carries over from one call to the next.
 */
#include "speech/Shared/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
  audio::AudioFile file(fileUrl);  // its PlatformError passes through
  const std::int64_t length = file.length();
  // Checked before the cast to 32 bits, which would wrap silently: a length of 2^32 + 5 would
  // become a 5-frame buffer.
  if (length < 0 || length > std::numeric_limits<std::uint32_t>::max()) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  auto buffer = PcmBuffer::make(file.processingFormat(), static_cast<std::uint32_t>(length));
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  file.read(*buffer);
  return resampleBuffer(*buffer);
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
  const float* const* data = buffer.floatChannelData();
  // A buffer without float data is an error here, whereas appendChannel0 just adds nothing.
  if (!data) throw AudioConverterError::failedToCreateBuffer();
  const std::uint32_t channels = buffer.format().channelCount();
  const std::uint32_t frames = buffer.frameLength();

  // Interleaved buffers have a single data pointer: channel c of frame i is at i * stride + c.
  const bool interleaved = buffer.format().isInterleaved();
  const std::size_t stride = buffer.stride();
  const double inputRate = buffer.format().sampleRate();
  const double targetRate = format.sampleRate();
  // Input frames per output frame: 48000 Hz to 16000 Hz gives 3. The count below is rounded down,
  // unlike in convertBuffer, so 10 frames give 3 outputs, taken at positions 0, 3 and 6.
  const double ratio = inputRate / targetRate;
  const std::size_t n =
      inputRate == targetRate
          ? frames
          : checkedOutputCount(std::trunc(static_cast<double>(frames) / ratio),
                               static_cast<double>(std::numeric_limits<std::uint32_t>::max()));

  auto mono = allocating([&] { return std::vector<float>(frames); });
  // Only convertBuffer calls this method, with three or more channels, so the divisor is not zero.
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::uint32_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (std::uint32_t c = 0; c < channels; ++c) {
      // As the rate converter does: one NaN or infinity would poison the mix and its neighbours.
      const float sample = interleaved ? data[0][i * stride + c] : data[c][i];
      // A replaced sample still counts in the average: with six channels, one NaN and five at 0.6,
      // the mix is 0.5.
      sum += std::isfinite(sample) ? sample : 0.0f;
    }
    mono[i] = scale * sum;
  }
  // Equal rates need only the mix. This return also comes before the debug line, so nothing is
  // logged for them.
  if (inputRate == targetRate) return mono;

  auto out = allocating([&] { return std::vector<float>(n); });
  for (std::size_t i = 0; i < n; ++i) {
    // Computed from i each time rather than summed up, so rounding errors do not accumulate. From
    // 44100 Hz to 16000 Hz the ratio is 2.75625; output 3 falls at 8.26875 and blends about 73% of
    // mono[8] with 27% of mono[9].
    const double position = ratio * static_cast<double>(i);
    const auto index = static_cast<std::size_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(index));
    if (index + 1 < frames) {
      out[i] = (1 - fraction) * mono[index] + mono[index + 1] * fraction;
    } else if (index + 1 == frames) {
      // The last input frame has no right neighbour and is repeated as it is. Doubling the rate of
      // 4 frames puts output 7 at position 3.5, which yields mono[3].
      out[i] = mono[index];
    } else {
      // Keeps reads inside mono even if rounding were to push a position past the last frame; such
      // an output is silence.
      out[i] = 0;
    }
  }
  if (debug_) {
    logger_.debug(manualResamplingLine(channels, inputRate, targetRate));
  }
  return out;
}

}  // namespace tessaphon
