#include "speech/VAD/VadTypes.h"

#include <utility>

namespace tessaphon {

VadState VadState::initial() {
  return VadState{std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
                  std::vector<float>(contextLength, 0.0f)};
}

VadError VadError::modelProcessingFailed(std::string message) {
  return VadError(Kind::modelProcessingFailed, std::move(message));
}

VadError::VadError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  switch (kind_) {
    case Kind::modelProcessingFailed:
      description_ = "Model processing failed: " + message_;
      break;
    case Kind::notInitialized:
      description_ = "VAD system not initialized";
      break;
    case Kind::modelLoadingFailed:
      description_ = "Failed to load VAD model";
      break;
  }
}

}  // namespace tessaphon
