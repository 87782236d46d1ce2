#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio/PcmBuffer.h"

namespace quorvel {

// The input's format as the engine reports it. A rate of zero or no channels means there is no
// input device.
struct InputFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
};

// Receives one captured buffer (32-bit float, the input's channels, not interleaved). Runs on the
// engine's own thread.
using TapBlock = std::function<void(const tessaphon::audio::PcmBuffer& buffer)>;

// One capture session of the default input, in the shape the capture code is written against:
// read the input format, install a tap of a fixed block size, prepare, start, stop. An engine is
// used for one recording and then dropped.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  virtual InputFormat inputFormat() = 0;
  // Delivers blocks of exactly `bufferSize` frames to `block` while the engine runs.
  virtual void installTap(std::uint32_t bufferSize, TapBlock block) = 0;
  // After it returns, the tap block is not called again.
  virtual void removeTap() = 0;
  virtual void prepare() = 0;
  // Throws tessaphon::PlatformError when capture cannot start.
  virtual void start() = 0;
  virtual void stop() = 0;
};

// Makes a new engine for the default input; throws when the sound server cannot be reached.
using AudioEngineFactory = std::function<std::unique_ptr<AudioEngine>()>;

}  // namespace quorvel
