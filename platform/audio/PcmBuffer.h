#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/AudioFormat.h"

namespace tessaphon::audio {

// A buffer of PCM audio in one format: room for `frameCapacity` frames, of which the first
// `frameLength` are valid. Samples live in `format().bufferCount()` separate buffers: one per
// channel when the format is not interleaved, a single one holding all channels frame by frame
// when it is. The typed channel-data accessors follow that layout, so for an interleaved format
// they give ONE pointer and channel c of frame i is at [0][i * stride() + c].
//
// Buffers are reference objects: users that queue or share one hold it by std::shared_ptr.
class PcmBuffer {
 public:
  // Zero-filled storage. Throws std::length_error when the size overflows and std::bad_alloc when
  // the memory cannot be had.
  PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
  ~PcmBuffer();
  PcmBuffer(const PcmBuffer&) = delete;
  PcmBuffer& operator=(const PcmBuffer&) = delete;

  // The platform's failable creation: null where the constructor would throw.
  static std::shared_ptr<PcmBuffer> make(const AudioFormat& format,
                                         std::uint32_t frameCapacity) noexcept;

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Throws std::out_of_range beyond the capacity.
  void setFrameLength(std::uint32_t frameLength);
  std::uint32_t stride() const { return format_.stride(); }

  // Null unless the format's samples are of that type.
  float* const* floatChannelData() { return floatData_.empty() ? nullptr : floatData_.data(); }
  const float* const* floatChannelData() const {
    return floatData_.empty() ? nullptr : floatData_.data();
  }
  std::int16_t* const* int16ChannelData() {
    return int16Data_.empty() ? nullptr : int16Data_.data();
  }
  const std::int16_t* const* int16ChannelData() const {
    return int16Data_.empty() ? nullptr : int16Data_.data();
  }
  std::int32_t* const* int32ChannelData() {
    return int32Data_.empty() ? nullptr : int32Data_.data();
  }
  const std::int32_t* const* int32ChannelData() const {
    return int32Data_.empty() ? nullptr : int32Data_.data();
  }

  // Raw access to buffer `index` (< format().bufferCount()), whatever the sample type; each holds
  // frameCapacity() * format().bytesPerBufferFrame() bytes.
  std::byte* bufferData(std::uint32_t index) { return buffers_.at(index); }
  const std::byte* bufferData(std::uint32_t index) const { return buffers_.at(index); }
  std::size_t bufferByteCapacity() const { return bufferBytes_; }

 private:
  AudioFormat format_;
  std::uint32_t frameCapacity_;
  std::uint32_t frameLength_ = 0;
  std::size_t bufferBytes_;
  struct FreeDeleter {
    void operator()(std::byte* p) const;
  };
  std::unique_ptr<std::byte, FreeDeleter> storage_;
  std::vector<std::byte*> buffers_;
  std::vector<float*> floatData_;
  std::vector<std::int16_t*> int16Data_;
  std::vector<std::int32_t*> int32Data_;
};

}  // namespace tessaphon::audio
