#pragma once

#include <string>
#include <string_view>

#include "platform/base/TypedError.h"

namespace tessaphon {

// The cases of OfflineDiarizationError, named there as OfflineDiarizationError::Kind.
enum class OfflineDiarizationErrorKind {
  modelNotLoaded,
  invalidConfiguration,
  invalidBatchSize,
  processingFailed,
  exportFailed,
  noSpeechDetected,
};

// The offline diarizer's typed failure. what() is the fixed description of the case: a prefix
// naming the case followed by the message, or the fixed text of noSpeechDetected. message() is
// the payload; empty for noSpeechDetected.
class OfflineDiarizationError : public TypedError<OfflineDiarizationErrorKind> {
 public:
  static OfflineDiarizationError modelNotLoaded(std::string message);
  static OfflineDiarizationError invalidConfiguration(std::string message);
  static OfflineDiarizationError invalidBatchSize(std::string message);
  static OfflineDiarizationError processingFailed(std::string message);
  static OfflineDiarizationError exportFailed(std::string message);
  static OfflineDiarizationError noSpeechDetected();

  static std::string description(Kind kind, std::string_view message = {});

 private:
  OfflineDiarizationError(Kind kind, std::string message);
};

}  // namespace tessaphon
