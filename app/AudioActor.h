#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/AudioEngine.h"
#include "app/Executor.h"
#include "platform/audio/RateConverter.h"

namespace quorvel {

// Owns the capture engine and the recording. Its operations run one at a time on its own worker
// thread; the engine's thread only hands copies of channel 0 over to it, never waiting.
class AudioActor : public std::enable_shared_from_this<AudioActor> {
 public:
  static constexpr double targetSampleRate = 16000.0;
  static constexpr std::uint32_t tapBufferSize = 4096;

  // An empty converter factory means the standard one.
  static std::shared_ptr<AudioActor> make(
      AudioEngineFactory engineFactory,
      tessaphon::audio::RateConverterFactory converterFactory = {});
  ~AudioActor();
  AudioActor(const AudioActor&) = delete;
  AudioActor& operator=(const AudioActor&) = delete;

  // Tears down any running engine and starts a new recording. Throws the engine's error, or
  // tessaphon::PlatformError ("AudioCaptureService", noInputDeviceCode) without an input.
  void start();
  // Stops capture and returns the recording at 16 kHz; empty when nothing was captured. Throws
  // tessaphon::PlatformError ("AudioCaptureService", conversionFailedCode) when the recording
  // cannot be brought to 16 kHz: passing it on at its own rate would transcribe garbage.
  std::vector<float> stop();
  // Appends samples to the recording, after whatever was handed over before.
  void appendData(std::vector<float> samples);

  // Tears the engine down and waits; no tap block runs afterwards.
  void shutdown();

  double hardwareSampleRate();

  // Converts a whole recording from `sourceRate` to `targetRate` (both in Hz). Throws as stop().
  static std::vector<float> resample(const std::vector<float>& samples, double sourceRate,
                                     double targetRate,
                                     const tessaphon::audio::RateConverterFactory& factory);

 private:
  AudioActor(AudioEngineFactory engineFactory,
             tessaphon::audio::RateConverterFactory converterFactory);
  void cleanup();
  void startOnQueue();
  std::vector<float> stopOnQueue();

  AudioEngineFactory engineFactory_;
  tessaphon::audio::RateConverterFactory converterFactory_;
  std::unique_ptr<AudioEngine> engine_;
  std::vector<float> rawBuffer_;
  double hardwareSampleRate_ = 48000.0;
  // Last member: destroyed first, so no job runs against a half-destroyed actor.
  SerialQueue queue_{"AudioActor"};
};

}  // namespace quorvel
