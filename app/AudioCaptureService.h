#pragma once

#include <memory>
#include <vector>

#include "app/AudioActor.h"
#include "app/PermissionProbe.h"

namespace quorvel {

// The front of microphone capture that the app's state calls: it checks the microphone
// permission (never asking for it) and hands start and stop to the audio actor.
class AudioCaptureService {
 public:
  AudioCaptureService(PermissionProbe& permissions, std::shared_ptr<AudioActor> actor);
  ~AudioCaptureService();
  AudioCaptureService(const AudioCaptureService&) = delete;
  AudioCaptureService& operator=(const AudioCaptureService&) = delete;

  // Returns once capture runs. Throws the "Microphone access not authorized" error (domain
  // "AudioCaptureService", code 403) unless the microphone is authorized, or the engine's error.
  void startRecording();
  // The recording at 16 kHz mono (empty when nothing was captured). Throws only when the
  // recording cannot be converted to 16 kHz.
  std::vector<float> stopRecording();

 private:
  PermissionProbe& permissions_;
  std::shared_ptr<AudioActor> actor_;
};

}  // namespace quorvel
