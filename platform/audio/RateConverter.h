#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/base/PlatformError.h"

namespace tessaphon::audio {

// What the input block answers when the converter asks for more input.
enum class ConverterInputStatus {
  haveData,     // here is a buffer
  noDataNow,    // nothing at the moment, but more may come: convert() returns inputRanDry
  endOfStream,  // no more input, ever: the converter flushes what it holds
};

// What convert() reports.
enum class ConverterOutputStatus {
  haveData,     // the output holds frames (it may be full, or the stream ended with it)
  inputRanDry,  // the input block answered noDataNow; the output holds what could be made
  endOfStream,  // everything has been delivered; the output holds no frames
  error,        // see the error argument
};

// Called by the converter whenever it needs input, with the number of input frames it would like
// (a hint). Answers a buffer in the converter's input format together with haveData, or null with
// noDataNow or endOfStream. The converter takes the buffer's frames during the call that
// receives it, so the block may refill the same buffer next time.
using ConverterInputBlock =
    std::function<const PcmBuffer*(std::uint32_t framesWanted, ConverterInputStatus& status)>;

// A sample-rate, sample-format and channel-layout converter between two fixed formats, fed by an
// input block. One converter serves one stream: once the input block has answered endOfStream,
// later calls only deliver what is left and then report endOfStream.
//
// Channels are remapped, never mixed: output channel c is input channel c, a mono input feeds
// every output channel, and output channels without an input are silent. So stereo to mono keeps
// the left channel. Integer input is scaled by 1/32768 (16-bit) or 1/2^31 (32-bit); integer
// output is scaled back, rounded and clamped. Non-finite input samples (NaN, infinities) are read
// as 0: the filter would otherwise smear each of them over hundreds of output samples.
class RateConverter {
 public:
  virtual ~RateConverter() = default;

  virtual const AudioFormat& inputFormat() const = 0;
  virtual const AudioFormat& outputFormat() const = 0;

  // Writes frames from frame 0 of `output` (a buffer in the output format) up to its capacity and
  // sets its frame length. On `error` the error argument holds a PlatformError.
  virtual ConverterOutputStatus convert(PcmBuffer& output, std::optional<PlatformError>& error,
                                        const ConverterInputBlock& input) = 0;
};

// Makes a converter between two formats; null when the pair cannot be converted.
using RateConverterFactory = std::function<std::unique_ptr<RateConverter>(
    const AudioFormat& inputFormat, const AudioFormat& outputFormat)>;

// The standard converter: libsoxr at very high quality for rate changes (linear phase, no
// delay: output frame 0 is input time 0), a plain copy when the rates are equal. Null when libsoxr
// refuses the pair of rates.
std::unique_ptr<RateConverter> makeRateConverter(const AudioFormat& inputFormat,
                                                 const AudioFormat& outputFormat);

// A factory that calls makeRateConverter().
RateConverterFactory defaultRateConverterFactory();

}  // namespace tessaphon::audio
