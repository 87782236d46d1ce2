#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/TypedError.h"
#include "platform/ml/MLModel.h"

namespace tessaphon {

// Settings of a VadManager, fixed when it is made.
struct VadConfig {
  // Speech probability at or above which a chunk counts as voice; also the onset threshold of
  // streaming and segmentation when their configuration names no negative threshold.
  float defaultThreshold = 0.85f;
  // Reserved; nothing reads it.
  bool debugMode = false;
  // Compute units the model is loaded with.
  ml::MLComputeUnits computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;

  // 0.85, off, CPU and Neural Engine.
  static VadConfig defaults() { return {}; }
};

// The model's recurrent state between two chunks of one stream. The lengths are not checked:
// the model step takes at most 128, 128 and 64 values and leaves the rest of its input zero.
struct VadState {
  static constexpr int contextLength = 64;
  static constexpr int stateLength = 128;

  std::vector<float> hiddenState;
  std::vector<float> cellState;
  // The last 64 samples of the previous (normalised) chunk.
  std::vector<float> context;
  // Set once a chunk of this recording or stream held NaN or infinite samples (taken as
  // silence) and that was logged: the warning comes once per stream, not once per chunk.
  bool nonFiniteReported = false;

  // 128, 128 and 64 zeros.
  static VadState initial();
};

// The outcome of one chunk.
struct VadResult {
  float probability = 0;
  // probability >= VadConfig::defaultThreshold (false for NaN).
  bool isVoiceActive = false;
  // Wall time of the chunk step in seconds (normalisation and model step).
  double processingTime = 0;
  // The state to pass with the next chunk of the same stream.
  VadState outputState;
};

// The cases of VadError, named there as VadError::Kind.
enum class VadErrorKind { modelProcessingFailed, notInitialized, modelLoadingFailed };

// Failures of the voice activity manager; what() is the fixed description of the case. message()
// is the payload of modelProcessingFailed; empty for the other cases.
class VadError : public TypedError<VadErrorKind> {
 public:
  // "Model processing failed: " + message.
  static VadError modelProcessingFailed(std::string message);
  // "VAD system not initialized".
  static VadError notInitialized() { return VadError(Kind::notInitialized, {}); }
  // "Failed to load VAD model".
  static VadError modelLoadingFailed() { return VadError(Kind::modelLoadingFailed, {}); }

 private:
  VadError(Kind kind, std::string message);
};

}  // namespace tessaphon
