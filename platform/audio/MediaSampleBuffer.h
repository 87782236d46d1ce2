#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"

namespace tessaphon::audio {

// A timed block of media samples as a capture pipeline or a network source delivers it: an
// optional stream description (absent when the block carries no audio format), the number of
// samples (frames) and the raw PCM bytes. The bytes are laid out as the description says: frame
// by frame when interleaved, otherwise one run of `sampleCount` samples per channel, channel
// after channel.
class MediaSampleBuffer {
 public:
  // Status codes of copyPcmData().
  static constexpr std::int32_t statusSuccess = 0;
  // The requested frames lie outside the buffer, or the destination cannot hold them.
  static constexpr std::int32_t statusInvalidRange = -12730;
  // The destination's format is not the format of the stream.
  static constexpr std::int32_t statusFormatMismatch = -12731;
  // The bytes end before the requested frames do.
  static constexpr std::int32_t statusDataTooShort = -12732;

  MediaSampleBuffer(std::optional<StreamDescription> streamDescription, std::int64_t sampleCount,
                    std::vector<std::uint8_t> data);

  // A block holding the valid frames of a PCM buffer in the buffer's own format.
  static MediaSampleBuffer fromPcmBuffer(const PcmBuffer& buffer);

  const std::optional<StreamDescription>& streamDescription() const { return description_; }
  std::int64_t sampleCount() const { return sampleCount_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

  // Copies `frameCount` frames from `frameOffset` into the first frames of `destination`, whose
  // format must be the stream's. Returns statusSuccess or one of the error statuses above; the
  // destination is untouched on error. The destination's frame length is not changed.
  std::int32_t copyPcmData(std::int64_t frameOffset, std::int64_t frameCount,
                           PcmBuffer& destination) const;

 private:
  std::optional<StreamDescription> description_;
  std::int64_t sampleCount_;
  std::vector<std::uint8_t> data_;
};

}  // namespace tessaphon::audio
