/*
 * Builds the offline diarizer's typed exceptions. Outside code goes through the named factories,
 * since the constructor is private; a factory pairs its kind with a message, and the constructor
 * hands kind, message and the text from description() to the base class.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"

#include <utility>

namespace tessaphon {

// The message is used twice in one argument list, whose evaluation order is unspecified, so it is
// not moved: a move could empty it before description() reads it.
OfflineDiarizationError::OfflineDiarizationError(Kind kind, std::string message)
    : TypedError(kind, message, description(kind, message)) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(std::string message) {
  return {Kind::modelNotLoaded, std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(std::string message) {
  return {Kind::invalidConfiguration, std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(std::string message) {
  return {Kind::invalidBatchSize, std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(std::string message) {
  return {Kind::processingFailed, std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(std::string message) {
  return {Kind::exportFailed, std::move(message)};
}
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
  return {Kind::noSpeechDetected, std::string()};
}

std::string OfflineDiarizationError::description(Kind kind, std::string_view message) {
  switch (kind) {
    case Kind::modelNotLoaded:
      return "Model not loaded: " + std::string(message);
    case Kind::invalidConfiguration:
      return "Invalid configuration: " + std::string(message);
    case Kind::invalidBatchSize:
      return "Invalid batch size: " + std::string(message);
    case Kind::processingFailed:
      return "Processing failed: " + std::string(message);
    case Kind::exportFailed:
      return "Failed to export data: " + std::string(message);
    case Kind::noSpeechDetected:
      return "No speech detected in audio";
  }
  // Reached only by a Kind value outside the enumerators; without a default label, compilers can
  // warn when a new kind lacks a case.
  return {};
}

}  // namespace tessaphon
