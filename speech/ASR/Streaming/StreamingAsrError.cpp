/*
 * Builds the streaming recogniser's errors and renders errors as text in two forms: a readable
 * description and a compact case name with its payload. Each factory passes its case and payload
 * to the one private constructor, which composes the description once and hands it to the
 * TypedError base. A wrapped exception is reduced to two strings at that moment, so the new error
 * doesn't depend on its lifetime. The compact form is put together on request, from the case and
 * the stored payload.
 */
#include "speech/ASR/Streaming/StreamingAsrError.h"

#include <utility>

#include "platform/base/PlatformError.h"

namespace tessaphon {

namespace {

// The switch has no default, so compilers that check enum switches can point out a newly added
// case; the return after it covers a value outside the enumerators.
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

// Any value other than microphone reads as "system", so a further source would need its own branch
// here.
const char* audioSourceName(AudioSource source) {
  return source == AudioSource::microphone ? "microphone" : "system";
}

// Picks the form by the error's dynamic type; a pointer cast that doesn't match gives null and
// falls through to the next test.
std::string errorTextForm(const std::exception& error) {
  if (const auto* streaming = dynamic_cast<const StreamingAsrError*>(&error)) {
    return streaming->textForm();
  }
  if (const auto* asr = dynamic_cast<const ASRError*>(&error)) {
    // Just these two cases show their message: processingFailed with "x" gives
    // "processingFailed(x)", while modelLoadFailed gives its bare name.
    const bool hasMessage = asr->kind() == ASRError::Kind::processingFailed ||
                            asr->kind() == ASRError::Kind::unsupportedPlatform;
    return hasMessage ? std::string(caseName(asr->kind())) + "(" + asr->message() + ")"
                      : caseName(asr->kind());
  }
  return localizedDescription(error);
}

namespace {

// Takes the payload as parameters because it runs while the base is being initialised, before the
// members of StreamingAsrError exist.
std::string streamingAsrErrorDescription(StreamingAsrError::Kind kind,
                                         const std::optional<AudioSource>& source,
                                         const std::string& message,
                                         const std::string& underlyingDescription) {
  using Kind = StreamingAsrError::Kind;
  switch (kind) {
    case Kind::streamAlreadyExists:
      // The source must be set here, as dereferencing an empty optional is undefined;
      // streamAlreadyExists() is the factory that supplies it.
      return std::string("A stream already exists for source: ") + audioSourceName(*source);
    case Kind::audioBufferProcessingFailed:
      return "Audio buffer processing failed: " + underlyingDescription;
    case Kind::audioConversionFailed:
      return "Audio conversion failed: " + underlyingDescription;
    case Kind::modelProcessingFailed:
      return "Model processing failed: " + underlyingDescription;
    case Kind::invalidConfiguration:
      return "Invalid configuration: " + message;
    case Kind::modelsNotLoaded:
      return "ASR models have not been loaded";
    case Kind::bufferOverflow:
      return "Audio buffer overflow occurred";
  }
  return {};
}

}  // namespace

// The message is copied, not moved, into the base: the description in the same call reads it too,
// and the order of evaluating arguments is unspecified. The underlying strings can be moved
// because the base, initialised first, has finished reading them.
StreamingAsrError::StreamingAsrError(Kind kind, std::optional<AudioSource> source,
                                     std::string message, std::string underlyingDescription,
                                     std::string underlyingTextForm)
    : TypedError(kind, message,
                 streamingAsrErrorDescription(kind, source, message, underlyingDescription)),
      source_(source),
      underlyingDescription_(std::move(underlyingDescription)),
      underlyingTextForm_(std::move(underlyingTextForm)) {}

StreamingAsrError StreamingAsrError::streamAlreadyExists(AudioSource source) {
  return StreamingAsrError(Kind::streamAlreadyExists, source, {}, {}, {});
}

// The namespace qualifier is needed: inside the class, the plain name finds the inherited
// localizedDescription() member, which hides the free function.
StreamingAsrError StreamingAsrError::audioBufferProcessingFailed(const std::exception& error) {
  return StreamingAsrError(Kind::audioBufferProcessingFailed, std::nullopt, {},
                           tessaphon::localizedDescription(error), errorTextForm(error));
}

StreamingAsrError StreamingAsrError::audioConversionFailed(const std::exception& error) {
  return StreamingAsrError(Kind::audioConversionFailed, std::nullopt, {},
                           tessaphon::localizedDescription(error), errorTextForm(error));
}

// Forms nest: wrapping an ASRError processingFailed with message "x" stores "processingFailed(x)",
// and textForm() then gives "modelProcessingFailed(processingFailed(x))".
StreamingAsrError StreamingAsrError::modelProcessingFailed(const std::exception& error) {
  return StreamingAsrError(Kind::modelProcessingFailed, std::nullopt, {},
                           tessaphon::localizedDescription(error), errorTextForm(error));
}

StreamingAsrError StreamingAsrError::invalidConfiguration(std::string message) {
  return StreamingAsrError(Kind::invalidConfiguration, std::nullopt, std::move(message), {}, {});
}

StreamingAsrError StreamingAsrError::modelsNotLoaded() {
  return StreamingAsrError(Kind::modelsNotLoaded, std::nullopt, {}, {}, {});
}

StreamingAsrError StreamingAsrError::bufferOverflow() {
  return StreamingAsrError(Kind::bufferOverflow, std::nullopt, {}, {}, {});
}

// Reads the wrapped error's text as captured at construction, so the result stays the same after
// that exception is gone.
std::string StreamingAsrError::textForm() const {
  std::string text = caseName(kind());
  switch (kind()) {
    case Kind::streamAlreadyExists:
      return text + "(" + audioSourceName(*source_) + ")";
    case Kind::audioBufferProcessingFailed:
    case Kind::audioConversionFailed:
    case Kind::modelProcessingFailed:
      return text + "(" + underlyingTextForm_ + ")";
    case Kind::invalidConfiguration:
      return text + "(" + message() + ")";
    // Reached by modelsNotLoaded and bufferOverflow, which carry no payload and so get no
    // parentheses.
    default:
      return text;
  }
}

}  // namespace tessaphon
