#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/AudioEngine.h"
#include "app/platform/PulseConnection.h"

namespace quorvel {

// Capture of the default source through PulseAudio (or PipeWire's PulseAudio server), in the
// source's own rate and channel count as 32-bit float, cut into blocks of the tap's size. The
// tap block runs on the connection's loop thread.
class PulseAudioEngine final : public AudioEngine {
 public:
  // Connects and reads the default source. Throws tessaphon::PlatformError (domain
  // "PulseAudio") when the sound server cannot be reached.
  PulseAudioEngine();
  ~PulseAudioEngine() override;

  InputFormat inputFormat() override;
  void installTap(std::uint32_t bufferSize, TapBlock block) override;
  void removeTap() override;
  void prepare() override {}
  void start() override;
  void stop() override;

  static AudioEngineFactory factory();

 private:
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  void consume(const float* frames, std::size_t frameCount);
  void deliverSilence(std::size_t frameCount);
  void disconnectStream();

  PulseConnection connection_;
  std::string sourceName_;
  pa_sample_spec spec_{};
  pa_channel_map channelMap_{};
  bool hasSource_ = false;

  pa_stream* stream_ = nullptr;
  TapBlock tap_;
  std::uint32_t bufferSize_ = 0;
  std::shared_ptr<tessaphon::audio::PcmBuffer> block_;
  std::uint32_t filled_ = 0;
  std::vector<std::uint8_t> partialFrame_;
};

}  // namespace quorvel
