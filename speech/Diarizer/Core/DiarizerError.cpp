/*
 * Gives every kind of online diarizer failure its fixed text and passes kind, message and text to
 * the base class. Both constructors and the factory end in the two-argument constructor, so the
 * wording is decided in one place.
 */
#include "speech/Diarizer/Core/DiarizerError.h"

#include <utility>

namespace tessaphon {

DiarizerError::DiarizerError(Kind kind) : DiarizerError(kind, std::string()) {}

// The message is copied, not moved: it is read twice here, and the order in which arguments are
// evaluated is unspecified.
DiarizerError::DiarizerError(Kind kind, std::string message)
    : TypedError(kind, message, description(kind, message)) {}

DiarizerError DiarizerError::processingFailed(std::string message) {
  return DiarizerError(Kind::processingFailed, std::move(message));
}

std::string DiarizerError::description(Kind kind, std::string_view message) {
  switch (kind) {
    case Kind::processingFailed:
      return "Processing failed: " + std::string(message);
    case Kind::notInitialized:
      return "Diarization system not initialized. Call initialize() first.";
    case Kind::modelDownloadFailed:
      return "Failed to download required models.";
    case Kind::modelCompilationFailed:
      return "Failed to compile CoreML models.";
    case Kind::embeddingExtractionFailed:
      return "Failed to extract speaker embedding from audio.";
    case Kind::invalidAudioData:
      return "Invalid audio data provided.";
    case Kind::memoryAllocationFailed:
      return "Failed to allocate ANE-aligned memory.";
    case Kind::invalidArrayBounds:
      return "Array bounds exceeded for zero-copy view.";
  }
  // Reached only by a value outside the enum; without a default case a compiler can warn when a
  // new kind lacks its text.
  return {};
}

}  // namespace tessaphon
