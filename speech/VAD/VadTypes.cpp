/*
 * Builds the all-zero state a new stream starts from, and the voice activity errors with their
 * fixed descriptions.
 */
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

namespace {

std::string vadErrorDescription(VadErrorKind kind, const std::string& message) {
  switch (kind) {
    case VadErrorKind::modelProcessingFailed:
      return "Model processing failed: " + message;
    case VadErrorKind::notInitialized:
      return "VAD system not initialized";
    case VadErrorKind::modelLoadingFailed:
      return "Failed to load VAD model";
  }
  return {};
}

}  // namespace

// The message serves twice, as payload and inside the description: payload "x" reads "Model
// processing failed: x". The other two kinds leave it out of their text.
VadError::VadError(Kind kind, std::string message)
    : TypedError(kind, message, vadErrorDescription(kind, message)) {}

}  // namespace tessaphon
