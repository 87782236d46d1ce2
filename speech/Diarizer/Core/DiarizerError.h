#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tessaphon {

// The online diarizer's typed failure. what() is the fixed description of the case; only
// processingFailed carries a message, which follows "Processing failed: ".
class DiarizerError : public std::exception {
 public:
  enum class Kind {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
  };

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

  Kind kind() const noexcept { return kind_; }
  // The payload of processingFailed; empty for every other case.
  const std::string& message() const noexcept { return message_; }
  const std::string& localizedDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  static std::string description(Kind kind, std::string_view message = {});

 private:
  DiarizerError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
  std::string description_;
};

}  // namespace tessaphon
