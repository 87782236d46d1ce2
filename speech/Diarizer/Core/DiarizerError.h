#pragma once

#include <string>
#include <string_view>

#include "platform/base/TypedError.h"

namespace tessaphon {

// The cases of DiarizerError, named there as DiarizerError::Kind.
enum class DiarizerErrorKind {
  processingFailed,
  notInitialized,
  modelDownloadFailed,
  modelCompilationFailed,
  embeddingExtractionFailed,
  invalidAudioData,
  memoryAllocationFailed,
  invalidArrayBounds,
};

// The online diarizer's typed failure. what() is the fixed description of the case; only
// processingFailed carries a message, which follows "Processing failed: ". message() is empty for
// every other case.
class DiarizerError : public TypedError<DiarizerErrorKind> {
 public:
  // For the cases without payload; a processingFailed made here has an empty message.
  explicit DiarizerError(Kind kind);

  static DiarizerError processingFailed(std::string message);
  static DiarizerError notInitialized() { return DiarizerError(Kind::notInitialized); }
  static DiarizerError modelDownloadFailed() { return DiarizerError(Kind::modelDownloadFailed); }
  static DiarizerError modelCompilationFailed() {
    return DiarizerError(Kind::modelCompilationFailed);
  }
  static DiarizerError embeddingExtractionFailed() {
    return DiarizerError(Kind::embeddingExtractionFailed);
  }
  static DiarizerError invalidAudioData() { return DiarizerError(Kind::invalidAudioData); }
  static DiarizerError memoryAllocationFailed() {
    return DiarizerError(Kind::memoryAllocationFailed);
  }
  static DiarizerError invalidArrayBounds() { return DiarizerError(Kind::invalidArrayBounds); }

  static std::string description(Kind kind, std::string_view message = {});

 private:
  DiarizerError(Kind kind, std::string message);
};

}  // namespace tessaphon
