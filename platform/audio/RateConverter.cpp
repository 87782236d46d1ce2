/*
 * Converts PCM audio pulled from an input block into the caller's output buffer: channels are
 * remapped first, then libsoxr resamples them, or at equal rates they are only reformatted.
 * convert() drives a loop in which produce() delivers what is already held, and only when that
 * yields nothing is the block asked for a buffer, which feed() consumes whole. In between, samples
 * travel as float32 with one plane per output channel. Output that does not fit stays in the soxr
 * handle or in pending_, so a converter carries state between calls and serves one stream, one
 * call at a time.
 */
#include "platform/audio/RateConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace tessaphon::audio {

namespace {

// Code for a failing soxr_process(); wrong formats and a missing input buffer are reported through
// parameterError() instead.
constexpr std::int64_t kConversionFailed = -1;

// The input channel that feeds output channel `c`, or -1 for silence.
int sourceChannel(std::uint32_t c, std::uint32_t inputChannels) {
  // Tested before the range check, which would otherwise leave outputs 1 and up silent for mono
  // input. With 2 inputs and 4 outputs the results are 0, 1, -1, -1.
  if (inputChannels == 1) return 0;
  return c < inputChannels ? static_cast<int>(c) : -1;
}

// Reads channel `channel` of the buffer's first `frames` frames as floats.
void readChannel(const PcmBuffer& buffer, std::uint32_t channel, std::uint32_t frames, float* out) {
  const AudioFormat& format = buffer.format();
  const std::uint32_t stride = format.stride();
  // Interleaved data sits in buffer 0 and the channel becomes an offset into each frame: in stereo
  // with stride 2, channel 1 of frame 3 is element 3 * 2 + 1 = 7. Planar data has a buffer for
  // each channel and no offset.
  const std::uint32_t plane = format.isInterleaved() ? 0 : channel;
  const std::uint32_t offset = format.isInterleaved() ? channel : 0;
  const std::byte* base = buffer.bufferData(plane);
  switch (format.commonFormat()) {
    case CommonFormat::pcmFormatFloat32: {
      const float* in = reinterpret_cast<const float*>(base) + offset;
      // The index is widened before multiplying, because frame times stride may not fit in 32
      // bits.
      for (std::uint32_t i = 0; i < frames; ++i) out[i] = in[std::size_t(i) * stride];
      break;
    }
    case CommonFormat::pcmFormatFloat64: {
      const double* in = reinterpret_cast<const double*>(base) + offset;
      for (std::uint32_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(in[std::size_t(i) * stride]);
      }
      break;
    }
    case CommonFormat::pcmFormatInt16: {
      const std::int16_t* in = reinterpret_cast<const std::int16_t*>(base) + offset;
      for (std::uint32_t i = 0; i < frames; ++i) {
        // -32768 becomes exactly -1.0, while 32767 becomes just under 1.0.
        out[i] = static_cast<float>(in[std::size_t(i) * stride]) * (1.0f / 32768.0f);
      }
      break;
    }
    case CommonFormat::pcmFormatInt32: {
      const std::int32_t* in = reinterpret_cast<const std::int32_t*>(base) + offset;
      for (std::uint32_t i = 0; i < frames; ++i) {
        // A double holds every 32-bit integer exactly, so the only rounding is in the final cast
        // to float.
        out[i] = static_cast<float>(static_cast<double>(in[std::size_t(i) * stride]) *
                                    (1.0 / 2147483648.0));
      }
      break;
    }
  }
}

bool allFinite(const float* samples, std::uint32_t frames) {
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (!std::isfinite(samples[i])) return false;
  }
  return true;
}

// Works in place, so it is applied to scratch copies and not to the caller's const input buffer.
void zeroNonFinite(float* samples, std::uint32_t frames) {
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (!std::isfinite(samples[i])) samples[i] = 0.0f;
  }
}

// Scales, rounds and clamps one sample. With 16 bits, 0.5 gives 16384, and 1.0 gives 32768, which
// is clamped to 32767. Infinities end at the limits too.
template <typename Int>
Int toInteger(float value, double scale) {
  // NaN has to be caught first: clamping would let it through, and casting it to an integer is
  // undefined.
  if (std::isnan(value)) return 0;
  const double scaled = std::nearbyint(static_cast<double>(value) * scale);
  const double lo = static_cast<double>(std::numeric_limits<Int>::min());
  const double hi = static_cast<double>(std::numeric_limits<Int>::max());
  return static_cast<Int>(std::clamp(scaled, lo, hi));
}

// Writes `frames` frames of planar floats (one plane per output channel) at frame `at`.
void writeFrames(PcmBuffer& buffer, std::uint32_t at, const float* const* planes,
                 std::size_t frames) {
  const AudioFormat& format = buffer.format();
  const std::uint32_t channels = format.channelCount();
  const std::uint32_t stride = format.stride();
  for (std::uint32_t c = 0; c < channels; ++c) {
    const std::uint32_t plane = format.isInterleaved() ? 0 : c;
    // Element index of the first sample to write. For interleaved stereo at frame 10, channel 1
    // starts at 10 * 2 + 1 = 21.
    const std::size_t first = std::size_t(at) * stride + (format.isInterleaved() ? c : 0);
    std::byte* base = buffer.bufferData(plane);
    const float* in = planes[c];
    switch (format.commonFormat()) {
      case CommonFormat::pcmFormatFloat32: {
        float* out = reinterpret_cast<float*>(base) + first;
        // Only contiguous samples can be copied as a block; with a larger stride the elements
        // between belong to other channels.
        if (stride == 1) {
          std::memcpy(out, in, frames * sizeof(float));
        } else {
          for (std::size_t i = 0; i < frames; ++i) out[i * stride] = in[i];
        }
        break;
      }
      case CommonFormat::pcmFormatFloat64: {
        double* out = reinterpret_cast<double*>(base) + first;
        for (std::size_t i = 0; i < frames; ++i) out[i * stride] = in[i];
        break;
      }
      case CommonFormat::pcmFormatInt16: {
        std::int16_t* out = reinterpret_cast<std::int16_t*>(base) + first;
        for (std::size_t i = 0; i < frames; ++i) {
          out[i * stride] = toInteger<std::int16_t>(in[i], 32768.0);
        }
        break;
      }
      case CommonFormat::pcmFormatInt32: {
        std::int32_t* out = reinterpret_cast<std::int32_t*>(base) + first;
        for (std::size_t i = 0; i < frames; ++i) {
          out[i * stride] = toInteger<std::int32_t>(in[i], 2147483648.0);
        }
        break;
      }
    }
  }
}

PlatformError parameterError(const std::string& what) {
  return PlatformError(statusErrorDomain, statusParameterError, what);
}

class StandardRateConverter final : public RateConverter {
 public:
  // Takes ownership of the soxr handle, which may be null. planes_ gets its final size here, and
  // gatherInput() only overwrites its entries.
  StandardRateConverter(const AudioFormat& input, const AudioFormat& output, soxr_t soxr)
      : input_(input), output_(output), soxr_(soxr), planes_(output.channelCount()) {}
  ~StandardRateConverter() override {
    if (soxr_) soxr_delete(soxr_);
  }
  // Not copyable, since two objects would delete the same soxr handle.
  StandardRateConverter(const StandardRateConverter&) = delete;
  StandardRateConverter& operator=(const StandardRateConverter&) = delete;

  const AudioFormat& inputFormat() const override { return input_; }
  const AudioFormat& outputFormat() const override { return output_; }

  ConverterOutputStatus convert(PcmBuffer& output, std::optional<PlatformError>& error,
                                const ConverterInputBlock& input) override;

 private:
  // Frames of output made from what the converter already holds, written at `at`.
  std::size_t produce(PcmBuffer& output, std::uint32_t at, std::size_t room,
                      std::optional<PlatformError>& error);
  // Takes all frames of `buffer` and writes what output they yield at `at`.
  std::size_t feed(const PcmBuffer& buffer, PcmBuffer& output, std::uint32_t at, std::size_t room,
                   std::optional<PlatformError>& error);
  // Points planes_ at the input's channels (converted into scratch when not planar float32).
  void gatherInput(const PcmBuffer& buffer);
  // Returns the number of frames written at `at`, or 0 with `error` set. A null `in` tells soxr
  // that the input has ended.
  std::size_t runSoxr(const float* const* in, std::size_t inFrames, PcmBuffer& output,
                      std::uint32_t at, std::size_t room, std::optional<PlatformError>& error);

  AudioFormat input_;
  AudioFormat output_;
  soxr_t soxr_;  // null when the rates are equal: samples are only reformatted
  // Never reset: once set, the input block is not called again.
  bool inputEnded_ = false;

  // The entries may point into the caller's buffer, so they are only valid during the feed() call
  // that gathered them.
  std::vector<const float*> planes_;              // one per output channel
  std::vector<std::vector<float>> inputScratch_;  // converted input channels
  // Zeros shared by all silent output channels; it grows to the longest input buffer that needed
  // it.
  std::vector<float> silence_;
  std::vector<std::vector<float>> outputScratch_;  // when the output is not planar float32
  // Equal rates: frames taken from the input that did not fit the output yet.
  std::vector<std::vector<float>> pending_;
  // Frames of pending_ already delivered, the same for every channel.
  std::size_t pendingOffset_ = 0;
};

void StandardRateConverter::gatherInput(const PcmBuffer& buffer) {
  const std::uint32_t frames = buffer.frameLength();
  const std::uint32_t inChannels = input_.channelCount();
  const bool planarFloat =
      input_.commonFormat() == CommonFormat::pcmFormatFloat32 && !input_.isInterleaved();
  if (inputScratch_.size() < inChannels) inputScratch_.resize(inChannels);
  // Marks input channels already in scratch, so a mono input feeding six outputs is converted once
  // and all six planes share the result. It also spares a channel that failed the finite check a
  // second scan.
  std::vector<bool> converted(inChannels, false);
  for (std::uint32_t c = 0; c < output_.channelCount(); ++c) {
    const int source = sourceChannel(c, inChannels);
    if (source < 0) {
      // Grows at the first silent channel at most, so planes set earlier in this loop stay valid.
      if (silence_.size() < frames) silence_.assign(frames, 0.0f);
      planes_[c] = silence_.data();
    } else if (planarFloat && !converted[source] &&
               allFinite(buffer.floatChannelData()[source], frames)) {
      planes_[c] = buffer.floatChannelData()[source];  // used in place: nothing to clean
    } else {
      // Planar float input comes here too when it holds a NaN or an infinity, because the cleaning
      // needs a writable copy.
      auto& scratch = inputScratch_[source];
      if (!converted[source]) {
        scratch.resize(frames);
        readChannel(buffer, static_cast<std::uint32_t>(source), frames, scratch.data());
        zeroNonFinite(scratch.data(), frames);
        converted[source] = true;
      }
      planes_[c] = scratch.data();
    }
  }
}

std::size_t StandardRateConverter::runSoxr(const float* const* in, std::size_t inFrames,
                                           PcmBuffer& output, std::uint32_t at, std::size_t room,
                                           std::optional<PlatformError>& error) {
  const std::uint32_t channels = output_.channelCount();
  std::vector<void*> out(channels);
  // Planar float32 is what soxr writes, so such an output needs no detour through scratch.
  const bool direct =
      output_.commonFormat() == CommonFormat::pcmFormatFloat32 && !output_.isInterleaved();
  if (direct) {
    for (std::uint32_t c = 0; c < channels; ++c) out[c] = output.floatChannelData()[c] + at;
  } else {
    outputScratch_.resize(channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
      // soxr is allowed to write up to `room` frames per channel, so each scratch plane must hold
      // that many.
      outputScratch_[c].resize(room);
      out[c] = outputScratch_[c].data();
    }
  }
  size_t odone = 0;
  // No idone pointer: libsoxr then takes every input frame at once and keeps whatever output
  // does not fit for the next call; a null input means end of input (flush).
  soxr_error_t failure = soxr_process(soxr_, in, inFrames, nullptr, out.data(), room, &odone);
  // soxr reports errors as a string, null on success, which is why the value can be appended to
  // the message.
  if (failure) {
    error = PlatformError(statusErrorDomain, kConversionFailed,
                          std::string("Sample-rate conversion failed (") + failure + ").");
    return 0;
  }
  if (!direct && odone > 0) {
    std::vector<const float*> scratch(channels);
    for (std::uint32_t c = 0; c < channels; ++c) scratch[c] = outputScratch_[c].data();
    writeFrames(output, at, scratch.data(), odone);
  }
  return odone;
}

std::size_t StandardRateConverter::produce(PcmBuffer& output, std::uint32_t at, std::size_t room,
                                           std::optional<PlatformError>& error) {
  if (soxr_) {
    // A non-null input of no frames asks only for output; null flushes the filter's tail.
    static const float kNone = 0;
    std::vector<const float*> none(output_.channelCount(), &kNone);
    return runSoxr(inputEnded_ ? nullptr : none.data(), 0, output, at, room, error);
  }
  if (pending_.empty()) return 0;
  // Channel 0 stands for all, since feed() stores equally many frames in each. If 1000 frames
  // arrive with room for 600, 400 are kept; a later call with room for 300 moves the offset to
  // 300, and the last 100 follow after that.
  const std::size_t available = pending_[0].size() - pendingOffset_;
  const std::size_t n = std::min(room, available);
  std::vector<const float*> from(output_.channelCount());
  for (std::size_t c = 0; c < from.size(); ++c) from[c] = pending_[c].data() + pendingOffset_;
  writeFrames(output, at, from.data(), n);
  pendingOffset_ += n;
  if (pendingOffset_ == pending_[0].size()) {
    pending_.clear();
    pendingOffset_ = 0;
  }
  return n;
}

std::size_t StandardRateConverter::feed(const PcmBuffer& buffer, PcmBuffer& output,
                                        std::uint32_t at, std::size_t room,
                                        std::optional<PlatformError>& error) {
  const std::uint32_t frames = buffer.frameLength();
  // An empty buffer is not the end of the stream: convert() goes on to ask the block again.
  if (frames == 0) return 0;
  gatherInput(buffer);
  if (soxr_) return runSoxr(planes_.data(), frames, output, at, room, error);
  // Equal rates: what fits goes straight out, the rest waits (nothing is pending here, since
  // input is only asked for once everything held has been delivered).
  const std::size_t n = std::min<std::size_t>(room, frames);
  writeFrames(output, at, planes_.data(), n);
  if (n < frames) {
    pending_.assign(output_.channelCount(), {});
    for (std::size_t c = 0; c < pending_.size(); ++c) {
      // The remainder is copied because planes_ may point into the caller's buffer, which may be
      // refilled before the next call.
      pending_[c].assign(planes_[c] + n, planes_[c] + frames);
    }
    pendingOffset_ = 0;
  }
  return n;
}

// Fills `output` until it is full, the block has no data, or the stream is finished. After an
// error return, the frame length is not raised to cover frames already written in this call.
ConverterOutputStatus StandardRateConverter::convert(PcmBuffer& output,
                                                     std::optional<PlatformError>& error,
                                                     const ConverterInputBlock& input) {
  // The loop tests `error` after each step, so a value left from an earlier call would end this
  // one.
  error.reset();
  if (!(output.format() == output_)) {
    error = parameterError("The output buffer\u2019s format (" + output.format().description() +
                           ") is not the converter\u2019s output format (" + output_.description() +
                           ").");
    return ConverterOutputStatus::error;
  }
  output.setFrameLength(0);
  const std::uint32_t capacity = output.frameCapacity();
  std::uint32_t written = 0;
  bool ranDry = false;
  bool finished = false;
  // With zero capacity the loop is skipped and the block is never asked.
  while (written < capacity) {
    const std::size_t room = capacity - written;
    // Held frames must go out before new input is taken: this keeps the order, and feed() would
    // overwrite pending_.
    std::size_t made = produce(output, written, room, error);
    if (error) return ConverterOutputStatus::error;
    if (made > 0) {
      written += static_cast<std::uint32_t>(made);
      continue;
    }
    // The input has ended and produce() gave nothing more, so the tail is fully delivered.
    if (inputEnded_) {
      finished = true;
      break;
    }
    // The default covers an empty input function and a block that leaves the status alone: both
    // end the stream.
    ConverterInputStatus status = ConverterInputStatus::endOfStream;
    // Room converted to input frames: 441 frames at 44100 Hz from a 48000 Hz input ask for 480.
    // The value is capped before the cast, as a double beyond the 32-bit range cannot be
    // converted.
    const double wanted =
        std::ceil(static_cast<double>(room) * input_.sampleRate() / output_.sampleRate());
    const PcmBuffer* buffer = input ? input(static_cast<std::uint32_t>(std::min<double>(
                                                wanted, std::numeric_limits<std::uint32_t>::max())),
                                            status)
                                    : nullptr;
    if (status == ConverterInputStatus::noDataNow) {
      ranDry = true;
      break;
    }
    if (status == ConverterInputStatus::endOfStream) {
      // Goes round once more instead of leaving, so that produce() can flush the resampler's tail
      // into the remaining room.
      inputEnded_ = true;
      continue;
    }
    if (!buffer) {
      error = parameterError(
          "The converter\u2019s input block answered that it has data but "
          "gave no buffer.");
      return ConverterOutputStatus::error;
    }
    // gatherInput() reads the buffer by input_'s channel count and layout, so another format must
    // not get past here.
    if (!(buffer->format() == input_)) {
      error = parameterError("The input buffer\u2019s format (" + buffer->format().description() +
                             ") is not the converter\u2019s input format (" + input_.description() +
                             ").");
      return ConverterOutputStatus::error;
    }
    // This may make 0 frames while the resampler is still gathering input; the loop then asks for
    // more.
    made = feed(*buffer, output, written, room, error);
    if (error) return ConverterOutputStatus::error;
    written += static_cast<std::uint32_t>(made);
  }
  output.setFrameLength(written);
  // Frames take precedence over the reason for stopping. If the block runs dry after 300 frames,
  // this call reports haveData, and inputRanDry comes only from a call that wrote nothing. The end
  // of the stream is reported the same way.
  if (written > 0) return ConverterOutputStatus::haveData;
  if (ranDry) return ConverterOutputStatus::inputRanDry;
  if (finished) return ConverterOutputStatus::endOfStream;
  // Reached only when the output has no capacity.
  return ConverterOutputStatus::haveData;
}

}  // namespace

std::unique_ptr<RateConverter> makeRateConverter(const AudioFormat& inputFormat,
                                                 const AudioFormat& outputFormat) {
  soxr_t soxr = nullptr;
  // An exact comparison: the smallest difference in rate creates a resampler.
  if (inputFormat.sampleRate() != outputFormat.sampleRate()) {
    soxr_error_t failure = nullptr;
    // The _S formats keep each channel in its own array, matching the planes passed to
    // soxr_process().
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    // One thread: several conversions may run at once, and none should take every core.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // Uses the output's channel count, because channels are remapped before they reach soxr.
    soxr = soxr_create(inputFormat.sampleRate(), outputFormat.sampleRate(),
                       outputFormat.channelCount(), &failure, &io, &quality, &runtime);
    if (failure || !soxr) {
      if (soxr) soxr_delete(soxr);
      return nullptr;
    }
  }
  return std::make_unique<StandardRateConverter>(inputFormat, outputFormat, soxr);
}

// The lambda captures nothing, and each call builds a converter with its own stream state.
RateConverterFactory defaultRateConverterFactory() {
  return [](const AudioFormat& input, const AudioFormat& output) {
    return makeRateConverter(input, output);
  };
}

}  // namespace tessaphon::audio
