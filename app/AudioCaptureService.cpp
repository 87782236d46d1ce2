#include "app/AudioCaptureService.h"

#include "app/AppErrors.h"
#include "app/StdoutLine.h"
#include "platform/base/TextFormat.h"

namespace quorvel {

AudioCaptureService::AudioCaptureService(PermissionProbe& permissions,
                                         std::shared_ptr<AudioActor> actor)
    : permissions_(permissions), actor_(std::move(actor)) {}

AudioCaptureService::~AudioCaptureService() {
  // Stop a running capture here, on the owner's thread: the engine must not be torn down from
  // its own audio thread, which a late tap hand-over could otherwise cause.
  if (actor_) actor_->shutdown();
}

void AudioCaptureService::startRecording() {
  const MicrophoneAuthorization status = permissions_.microphoneStatus();
  if (status == MicrophoneAuthorization::authorized) {
    writeLine("AudioCaptureService: [BRIDGE] Delegating start to Actor...");
    actor_->start();
    return;
  }
  writeLine("AudioCaptureService: [ERROR] Mic not authorized (status: " +
            tessaphon::text::integer(static_cast<int>(status)) + ")");
  throw errors::microphoneNotAuthorized();
}

std::vector<float> AudioCaptureService::stopRecording() {
  writeLine("AudioCaptureService: [BRIDGE] Delegating stop to Actor...");
  return actor_->stop();
}

}  // namespace quorvel
