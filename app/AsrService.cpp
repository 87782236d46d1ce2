#include "app/AsrService.h"

#include "app/AppErrors.h"

namespace quorvel {

AsrService::AsrService(RecognizerPreparer prepare) : prepare_(std::move(prepare)) {}

void AsrService::setup() {
  // The candidate is kept only once it is fully prepared.
  std::unique_ptr<SpeechRecognizer> candidate = prepare_ ? prepare_() : nullptr;
  if (candidate) manager_ = std::move(candidate);
}

std::string AsrService::transcribe(const std::vector<float>& audioBuffer) {
  if (!manager_) setup();
  if (!manager_) throw errors::asrNotInitialized();
  return manager_->transcribe(audioBuffer);
}

}  // namespace quorvel
