#pragma once

#include <exception>
#include <optional>
#include <string>

#include "platform/base/TypedError.h"
#include "speech/ASR/ASRTypes.h"

namespace tessaphon {

// The cases of StreamingAsrError, named there as StreamingAsrError::Kind.
enum class StreamingAsrErrorKind {
  streamAlreadyExists,
  audioBufferProcessingFailed,
  audioConversionFailed,
  modelProcessingFailed,
  invalidConfiguration,
  modelsNotLoaded,
  bufferOverflow,
};

// Failures of the streaming recogniser and its session. what() and errorDescription() give the
// fixed description of the case; textForm() the case name with its payload, as log lines show
// errors. message() is the message of invalidConfiguration; empty for the other cases.
class StreamingAsrError : public TypedError<StreamingAsrErrorKind> {
 public:
  // "A stream already exists for source: <source>"
  static StreamingAsrError streamAlreadyExists(AudioSource source);
  // "Audio buffer processing failed: <the error's description>"
  static StreamingAsrError audioBufferProcessingFailed(const std::exception& error);
  // "Audio conversion failed: <the error's description>"
  static StreamingAsrError audioConversionFailed(const std::exception& error);
  // "Model processing failed: <the error's description>"
  static StreamingAsrError modelProcessingFailed(const std::exception& error);
  // "Invalid configuration: <message>"
  static StreamingAsrError invalidConfiguration(std::string message);
  // "ASR models have not been loaded"
  static StreamingAsrError modelsNotLoaded();
  // "Audio buffer overflow occurred"
  static StreamingAsrError bufferOverflow();

  // The source of streamAlreadyExists.
  const std::optional<AudioSource>& source() const noexcept { return source_; }
  // Description and text form of the wrapped error of the three error cases; empty otherwise.
  const std::string& underlyingDescription() const noexcept { return underlyingDescription_; }
  const std::string& underlyingTextForm() const noexcept { return underlyingTextForm_; }

  const std::string& errorDescription() const noexcept { return localizedDescription(); }
  // "modelsNotLoaded", "invalidConfiguration(<message>)", "modelProcessingFailed(<error>)" ...
  std::string textForm() const;

 private:
  StreamingAsrError(Kind kind, std::optional<AudioSource> source, std::string message,
                    std::string underlyingDescription, std::string underlyingTextForm);

  std::optional<AudioSource> source_;
  std::string underlyingDescription_;
  std::string underlyingTextForm_;
};

// "microphone" or "system".
const char* audioSourceName(AudioSource source);

// How log lines show an error: the case name with its payload for the recognisers' own error
// types, the description for any other.
std::string errorTextForm(const std::exception& error);

}  // namespace tessaphon
