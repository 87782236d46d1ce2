#include "speech/ASR/Streaming/StreamingAsrError.h"

#include <utility>

#include "platform/base/PlatformError.h"

namespace tessaphon {

namespace {

const char* caseName(StreamingAsrError::Kind kind) {
  using Kind = StreamingAsrError::Kind;
  switch (kind) {
    case Kind::streamAlreadyExists:
      return "streamAlreadyExists";
    case Kind::audioBufferProcessingFailed:
      return "audioBufferProcessingFailed";
    case Kind::audioConversionFailed:
      return "audioConversionFailed";
    case Kind::modelProcessingFailed:
      return "modelProcessingFailed";
    case Kind::invalidConfiguration:
      return "invalidConfiguration";
    case Kind::modelsNotLoaded:
      return "modelsNotLoaded";
    case Kind::bufferOverflow:
      return "bufferOverflow";
  }
  return "unknown";
}

const char* caseName(ASRError::Kind kind) {
  using Kind = ASRError::Kind;
  switch (kind) {
    case Kind::processingFailed:
      return "processingFailed";
    case Kind::unsupportedPlatform:
      return "unsupportedPlatform";
    case Kind::notInitialized:
      return "notInitialized";
    case Kind::invalidAudioData:
      return "invalidAudioData";
    case Kind::modelLoadFailed:
      return "modelLoadFailed";
    case Kind::modelCompilationFailed:
      return "modelCompilationFailed";
  }
  return "unknown";
}

}  // namespace

const char* audioSourceName(AudioSource source) {
  return source == AudioSource::microphone ? "microphone" : "system";
}

std::string errorTextForm(const std::exception& error) {
  if (const auto* streaming = dynamic_cast<const StreamingAsrError*>(&error)) {
    return streaming->textForm();
  }
  if (const auto* asr = dynamic_cast<const ASRError*>(&error)) {
    const bool hasMessage = asr->kind() == ASRError::Kind::processingFailed ||
                            asr->kind() == ASRError::Kind::unsupportedPlatform;
    return hasMessage ? std::string(caseName(asr->kind())) + "(" + asr->message() + ")"
                      : caseName(asr->kind());
  }
  return localizedDescription(error);
}

StreamingAsrError::StreamingAsrError(Kind kind, std::string payload, std::string payloadTextForm)
    : kind_(kind) {
  switch (kind) {
    case Kind::audioBufferProcessingFailed:
    case Kind::audioConversionFailed:
    case Kind::modelProcessingFailed:
      underlyingDescription_ = std::move(payload);
      underlyingTextForm_ = std::move(payloadTextForm);
      break;
    case Kind::invalidConfiguration:
      message_ = std::move(payload);
      break;
    default:
      break;
  }
  switch (kind) {
    case Kind::streamAlreadyExists:
      break;  // set by the factory, which knows the source
    case Kind::audioBufferProcessingFailed:
      description_ = "Audio buffer processing failed: " + underlyingDescription_;
      break;
    case Kind::audioConversionFailed:
      description_ = "Audio conversion failed: " + underlyingDescription_;
      break;
    case Kind::modelProcessingFailed:
      description_ = "Model processing failed: " + underlyingDescription_;
      break;
    case Kind::invalidConfiguration:
      description_ = "Invalid configuration: " + message_;
      break;
    case Kind::modelsNotLoaded:
      description_ = "ASR models have not been loaded";
      break;
    case Kind::bufferOverflow:
      description_ = "Audio buffer overflow occurred";
      break;
  }
}

StreamingAsrError StreamingAsrError::streamAlreadyExists(AudioSource source) {
  StreamingAsrError error(Kind::streamAlreadyExists, {}, {});
  error.source_ = source;
  error.description_ =
      std::string("A stream already exists for source: ") + audioSourceName(source);
  return error;
}

StreamingAsrError StreamingAsrError::audioBufferProcessingFailed(const std::exception& error) {
  return StreamingAsrError(Kind::audioBufferProcessingFailed,
                           tessaphon::localizedDescription(error), errorTextForm(error));
}

StreamingAsrError StreamingAsrError::audioConversionFailed(const std::exception& error) {
  return StreamingAsrError(Kind::audioConversionFailed, tessaphon::localizedDescription(error),
                           errorTextForm(error));
}

StreamingAsrError StreamingAsrError::modelProcessingFailed(const std::exception& error) {
  return StreamingAsrError(Kind::modelProcessingFailed, tessaphon::localizedDescription(error),
                           errorTextForm(error));
}

StreamingAsrError StreamingAsrError::invalidConfiguration(std::string message) {
  return StreamingAsrError(Kind::invalidConfiguration, std::move(message), {});
}

StreamingAsrError StreamingAsrError::modelsNotLoaded() {
  return StreamingAsrError(Kind::modelsNotLoaded, {}, {});
}

StreamingAsrError StreamingAsrError::bufferOverflow() {
  return StreamingAsrError(Kind::bufferOverflow, {}, {});
}

std::string StreamingAsrError::textForm() const {
  std::string text = caseName(kind_);
  switch (kind_) {
    case Kind::streamAlreadyExists:
      return text + "(" + audioSourceName(*source_) + ")";
    case Kind::audioBufferProcessingFailed:
    case Kind::audioConversionFailed:
    case Kind::modelProcessingFailed:
      return text + "(" + underlyingTextForm_ + ")";
    case Kind::invalidConfiguration:
      return text + "(" + message_ + ")";
    default:
      return text;
  }
}

}  // namespace tessaphon
