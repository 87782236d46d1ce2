#include "platform/audio/PcmBuffer.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/base/TextFormat.h"

namespace tessaphon::audio {

namespace {
// Each channel buffer starts on a 64-byte boundary so that vector loops over it stay aligned.
constexpr std::size_t kAlignment = 64;

std::size_t checkedBufferBytes(const AudioFormat& format, std::uint32_t frameCapacity) {
  const std::size_t perFrame = format.bytesPerBufferFrame();
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  if (frameCapacity != 0 && perFrame > max / frameCapacity) {
    throw std::length_error("PCM buffer size overflows");
  }
  std::size_t bytes = perFrame * frameCapacity;
  if (bytes > max - kAlignment) throw std::length_error("PCM buffer size overflows");
  bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  if (format.bufferCount() != 0 && bytes > (max - kAlignment) / format.bufferCount()) {
    throw std::length_error("PCM buffer size overflows");
  }
  return bytes;
}
}  // namespace

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format),
      frameCapacity_(frameCapacity),
      bufferBytes_(checkedBufferBytes(format, frameCapacity)) {
  const std::uint32_t count = format_.bufferCount();
  // One extra alignment unit so that the first buffer can be moved onto a boundary.
  const std::size_t total = bufferBytes_ * count + kAlignment;
  // calloc rather than new[]: large buffers then come as fresh zero pages instead of being
  // cleared byte by byte.
  storage_.reset(static_cast<std::byte*>(std::calloc(total, 1)));
  if (!storage_) throw std::bad_alloc();
  auto base = reinterpret_cast<std::uintptr_t>(storage_.get());
  std::byte* aligned = storage_.get() + ((kAlignment - base % kAlignment) % kAlignment);
  buffers_.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) buffers_.push_back(aligned + i * bufferBytes_);
  for (std::byte* b : buffers_) {
    switch (format_.commonFormat()) {
      case CommonFormat::pcmFormatFloat32:
        floatData_.push_back(reinterpret_cast<float*>(b));
        break;
      case CommonFormat::pcmFormatInt16:
        int16Data_.push_back(reinterpret_cast<std::int16_t*>(b));
        break;
      case CommonFormat::pcmFormatInt32:
        int32Data_.push_back(reinterpret_cast<std::int32_t*>(b));
        break;
      case CommonFormat::pcmFormatFloat64:
        break;  // no typed accessor: reached through bufferData()
    }
  }
}

PcmBuffer::~PcmBuffer() = default;

void PcmBuffer::FreeDeleter::operator()(std::byte* p) const { std::free(p); }

std::shared_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format,
                                           std::uint32_t frameCapacity) noexcept {
  try {
    return std::make_shared<PcmBuffer>(format, frameCapacity);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void PcmBuffer::setFrameLength(std::uint32_t frameLength) {
  if (frameLength > frameCapacity_) {
    throw std::out_of_range("frame length " + text::integer(frameLength) +
                            " exceeds the buffer's capacity of " + text::integer(frameCapacity_) +
                            " frames");
  }
  frameLength_ = frameLength;
}

}  // namespace tessaphon::audio
