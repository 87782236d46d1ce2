#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tessaphon {

// The offline diarizer's typed failure. what() is the fixed description of the case: a prefix
// naming the case followed by the message, or the fixed text of noSpeechDetected.
class OfflineDiarizationError : public std::exception {
 public:
  enum class Kind {
    modelNotLoaded,
    invalidConfiguration,
    invalidBatchSize,
    processingFailed,
    exportFailed,
    noSpeechDetected,
  };

  static OfflineDiarizationError modelNotLoaded(std::string message);
  static OfflineDiarizationError invalidConfiguration(std::string message);
  static OfflineDiarizationError invalidBatchSize(std::string message);
  static OfflineDiarizationError processingFailed(std::string message);
  static OfflineDiarizationError exportFailed(std::string message);
  static OfflineDiarizationError noSpeechDetected();

  Kind kind() const noexcept { return kind_; }
  // The payload; empty for noSpeechDetected.
  const std::string& message() const noexcept { return message_; }
  const std::string& localizedDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  static std::string description(Kind kind, std::string_view message = {});

 private:
  OfflineDiarizationError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
  std::string description_;
};

}  // namespace tessaphon
