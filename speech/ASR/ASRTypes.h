#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/TypedError.h"
#include "speech/ASR/TDT/TdtConfig.h"

namespace tessaphon {

// The batch recogniser's configuration. The sample rate only turns a sample count into a result's
// duration; the window, frame and converter rates are fixed constants of the recogniser.
struct ASRConfig {
  std::int64_t sampleRate;
  TdtConfig tdtConfig;

  ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig)
      : sampleRate(sampleRate), tdtConfig(std::move(tdtConfig)) {}

  // 16000 and TdtConfig::defaults(), built once; every call hands out an independent copy.
  static ASRConfig defaults();

  bool operator==(const ASRConfig&) const = default;
};

// Failure to encode a record (a number JSON cannot carry) or to decode one (a key missing, null
// or of the wrong type). what() names the key.
class ASRCodingError : public std::exception {
 public:
  enum class Kind { invalidValue, keyNotFound, valueNotFound, typeMismatch };

  ASRCodingError(Kind kind, std::string key);

  Kind kind() const noexcept { return kind_; }
  const std::string& key() const noexcept { return key_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string key_;
  std::string description_;
};

// The optional performance record of a result; built by the performance monitor.
struct ASRPerformanceMetrics {
  double preprocessorTime = 0;
  double encoderTime = 0;
  double decoderTime = 0;
  double totalProcessingTime = 0;
  float rtfx = 0;
  float peakMemoryMB = 0;
  std::optional<float> gpuUtilization;

  // Eight lines joined by line feeds, numbers in fixed point whatever the locale.
  std::string summary() const;

  // Keys in field order; "gpuUtilization" only when present. Non-finite numbers throw
  // ASRCodingError(invalidValue).
  nlohmann::ordered_json toJSON() const;
  // The first six keys are required; a missing or null "gpuUtilization" is absent; other keys
  // are ignored.
  static ASRPerformanceMetrics fromJSON(const nlohmann::ordered_json& json);

  bool operator==(const ASRPerformanceMetrics&) const = default;
};

// One emitted token with its text, id, times (seconds) and the decoder's probability.
struct TokenTiming {
  std::string token;
  std::int64_t tokenId = 0;
  double startTime = 0;
  double endTime = 0;
  float confidence = 0;

  nlohmann::ordered_json toJSON() const;
  // All five keys are required.
  static TokenTiming fromJSON(const nlohmann::ordered_json& json);

  bool operator==(const TokenTiming&) const = default;
};

// What a transcription returns.
struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;
  double processingTime = 0;
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;

  // Real-time factor in single precision, unguarded: a zero processing time gives infinity (not
  // a number when the duration is zero too). Not part of the encoded form.
  float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

  // Keys "text", "confidence", "duration", "processingTime", then "tokenTimings" and
  // "performanceMetrics" only when present (an empty list is written as []).
  nlohmann::ordered_json toJSON() const;
  // The first four keys are required; the optional two may be missing or null.
  static ASRResult fromJSON(const nlohmann::ordered_json& json);

  bool operator==(const ASRResult&) const = default;
};

// Where live audio comes from; the batch recogniser keeps one decoder state per case.
enum class AudioSource { microphone, system };

// The cases of ASRError, named there as ASRError::Kind.
enum class ASRErrorKind {
  processingFailed,
  unsupportedPlatform,
  notInitialized,
  invalidAudioData,
  modelLoadFailed,
  modelCompilationFailed,
};

// The recogniser's typed failure. what() is the fixed description of the case. message() is the
// payload of processingFailed and unsupportedPlatform; empty for the other cases.
class ASRError : public TypedError<ASRErrorKind> {
 public:
  // For the cases without payload; the two message cases made here have an empty message.
  explicit ASRError(Kind kind);

  static ASRError processingFailed(std::string message);
  static ASRError unsupportedPlatform(std::string message);
  static ASRError notInitialized() { return ASRError(Kind::notInitialized); }
  static ASRError invalidAudioData() { return ASRError(Kind::invalidAudioData); }
  static ASRError modelLoadFailed() { return ASRError(Kind::modelLoadFailed); }
  static ASRError modelCompilationFailed() { return ASRError(Kind::modelCompilationFailed); }

  const std::string& errorDescription() const noexcept { return localizedDescription(); }
  // The other localized-error texts are never given.
  std::optional<std::string> failureReason() const { return std::nullopt; }
  std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
  std::optional<std::string> helpAnchor() const { return std::nullopt; }

  static std::string description(Kind kind, std::string_view message = {});

 private:
  ASRError(Kind kind, std::string message);
};

}  // namespace tessaphon
