/*
 * Packs the valid frames of a PCM buffer into one contiguous byte block and copies ranges of
 * frames back out. Both directions rely on the same layout: one run of bytes per buffer, each
 * spanning the full sample count. copyPcmData() makes all its checks before the first write.
 */
#include "platform/audio/MediaSampleBuffer.h"

#include <cstring>
#include <utility>

namespace tessaphon::audio {

MediaSampleBuffer::MediaSampleBuffer(std::optional<StreamDescription> streamDescription,
                                     std::int64_t sampleCount, std::vector<std::uint8_t> data)
    : description_(std::move(streamDescription)),
      sampleCount_(sampleCount),
      data_(std::move(data)) {}

MediaSampleBuffer MediaSampleBuffer::fromPcmBuffer(const PcmBuffer& buffer) {
  const AudioFormat& format = buffer.format();
  const std::size_t bufferBytes =
      static_cast<std::size_t>(buffer.frameLength()) * format.bytesPerBufferFrame();
  std::vector<std::uint8_t> bytes(bufferBytes * format.bufferCount());
  for (std::uint32_t b = 0; b < format.bufferCount(); ++b) {
    if (bufferBytes > 0)
      std::memcpy(bytes.data() + b * bufferBytes, buffer.bufferData(b), bufferBytes);
  }
  return MediaSampleBuffer(format.streamDescription(), buffer.frameLength(), std::move(bytes));
}

std::int32_t MediaSampleBuffer::copyPcmData(std::int64_t frameOffset, std::int64_t frameCount,
                                            PcmBuffer& destination) const {
  if (!description_) return statusFormatMismatch;
  auto format = AudioFormat::fromStreamDescription(*description_);
  if (!format || !(*format == destination.format())) return statusFormatMismatch;
  // The order matters: once the offset is known to lie within 0 and the sample count, the
  // subtraction cannot overflow. With 100 samples and offset 90, a request for 20 exceeds the 10
  // left.
  if (frameOffset < 0 || frameCount < 0 || sampleCount_ < 0 || frameOffset > sampleCount_ ||
      frameCount > sampleCount_ - frameOffset || frameCount > destination.frameCapacity()) {
    return statusInvalidRange;
  }
  // Checked by division, so that a huge sample count cannot overflow the products below.
  const std::uint64_t frameBytes = format->bytesPerBufferFrame();
  const std::uint64_t buffers = format->bufferCount();
  const std::uint64_t count = static_cast<std::uint64_t>(sampleCount_);
  // The block must hold all its samples, not just those requested, because later runs start at
  // multiples of the full run. For 1000 deinterleaved stereo Float32 frames, 8000 bytes pass (8000
  // / 2 / 4 = 1000), while 7999 give 999 and fail.
  if (count != 0 && (data_.size() / buffers) / frameBytes < count) return statusDataTooShort;
  const std::uint64_t runBytes = count * frameBytes;
  for (std::uint64_t b = 0; b < buffers; ++b) {
    // In that layout, frame 100 of the second channel starts at byte 4000 + 400 = 4400.
    const std::uint8_t* source =
        data_.data() + b * runBytes + static_cast<std::uint64_t>(frameOffset) * frameBytes;
    const std::size_t bytes = static_cast<std::size_t>(frameCount) * frameBytes;
    if (bytes > 0)
      std::memcpy(destination.bufferData(static_cast<std::uint32_t>(b)), source, bytes);
  }
  return statusSuccess;
}

}  // namespace tessaphon::audio
