/*
 * Turns the recogniser's result records into ordered JSON and back, and words its errors. Numbers
 * are encoded through encodeDouble and encodeFloat, which refuse non-finite values. Decoding looks
 * a key up with required or optional, then checks the value's type in a decode function, so a bad
 * record ends in an exception and not in a half-filled object. ASRResult hands its nested parts to
 * TokenTiming and ASRPerformanceMetrics in both directions. Keys are spelled out separately in
 * toJSON and fromJSON, so a renamed key has to change in both.
 */
#include "speech/ASR/ASRTypes.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/base/TextFormat.h"

namespace tessaphon {

ASRConfig ASRConfig::defaults() {
  // A function-local static is initialised on the first call, and C++ makes that initialisation
  // thread-safe.
  static const ASRConfig config(16000, TdtConfig::defaults());
  return config;
}

// ---- Coding errors and JSON helpers ----

namespace {

std::string codingDescription(ASRCodingError::Kind kind, const std::string& key) {
  switch (kind) {
    case ASRCodingError::Kind::invalidValue:
      return "Unable to encode a non-finite number for key \"" + key + "\"";
    case ASRCodingError::Kind::keyNotFound:
      return "No value associated with key \"" + key + "\"";
    case ASRCodingError::Kind::valueNotFound:
      return "Expected a value for key \"" + key + "\" but found null";
    case ASRCodingError::Kind::typeMismatch:
      return "Value of the wrong type for key \"" + key + "\"";
  }
  // Reached only if kind holds a value outside the enumeration; each named case returns above.
  return {};
}

using Json = nlohmann::ordered_json;

Json encodeDouble(double value, const char* key) {
  // JSON has no NaN or infinity. The library would write null in their place, and a required key
  // would then fail on decoding, so the error is raised here, where the key is still known.
  if (!std::isfinite(value)) throw ASRCodingError(ASRCodingError::Kind::invalidValue, key);
  return Json(value);
}

// A single-precision field is written with the shortest digits that give the float back, so
// 0.95f reads 0.95 rather than its double expansion 0.949999988079071.
Json encodeFloat(float value, const char* key) {
  if (!std::isfinite(value)) throw ASRCodingError(ASRCodingError::Kind::invalidValue, key);
  char buffer[64];
  // to_chars writes no terminator, so the read below is bounded by written.ptr. The digits are
  // then parsed as a double, because the JSON value stores doubles.
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0;
  std::from_chars(buffer, written.ptr, shortest);
  return Json(shortest);
}

// For a record that is not an object, the record's type name takes the place of the key in the
// error.
const Json& requireObject(const Json& json, const char* what) {
  if (!json.is_object()) throw ASRCodingError(ASRCodingError::Kind::typeMismatch, what);
  return json;
}

// The value under a required key: missing and null are both failures.
const Json& required(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end()) throw ASRCodingError(ASRCodingError::Kind::keyNotFound, key);
  if (it->is_null()) throw ASRCodingError(ASRCodingError::Kind::valueNotFound, key);
  return *it;
}

// The value under an optional key, or null when it is missing or null.
const Json* optional(const Json& json, const char* key) {
  // The pointer refers into json itself, so it may be used only while that document lives
  // unchanged.
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string decodeString(const Json& value, const char* key) {
  if (!value.is_string()) throw ASRCodingError(ASRCodingError::Kind::typeMismatch, key);
  return value.get<std::string>();
}

double decodeDouble(const Json& value, const char* key) {
  if (!value.is_number()) throw ASRCodingError(ASRCodingError::Kind::typeMismatch, key);
  return value.get<double>();
}

// Out-of-range numbers are refused rather than turned into infinity.
float decodeFloat(const Json& value, const char* key) {
  const double d = decodeDouble(value, key);
  // The test runs on the double, before narrowing: 1e39 is refused, while 0.1 is accepted and
  // rounded to the nearest float.
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    throw ASRCodingError(ASRCodingError::Kind::typeMismatch, key);
  }
  return static_cast<float>(d);
}

// Only integral values in range: 3.7 is not an id.
std::int64_t decodeInt64(const Json& value, const char* key) {
  // The library counts unsigned values as integers too, and parses non-negative literals as
  // unsigned. This line therefore takes the signed ones, such as -5, and 5 from parsed text goes
  // to the branch below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more fails the test and falls through to the throw at
    // the end.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  } else if (value.is_number_float()) {
    // Whole numbers written with a fraction or exponent are accepted: 3.0 and 3e0 both give 3.
    // Infinity equals its own truncation, so it is the range test that stops it.
    const double d = value.get<double>();
    // 2^63 itself does not fit; every double below it in magnitude that is integral does.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  throw ASRCodingError(ASRCodingError::Kind::typeMismatch, key);
}

}  // namespace

// Members are initialised in the order of their declaration, so description_ must stay declared
// after kind_ and key_. It reads the members because the parameter key has been moved from by
// then.
ASRCodingError::ASRCodingError(Kind kind, std::string key)
    : kind_(kind), key_(std::move(key)), description_(codingDescription(kind_, key_)) {}

// ---- ASRPerformanceMetrics ----

std::string ASRPerformanceMetrics::summary() const {
  std::string out = "Performance Metrics:\n";
  out += "- Preprocessor: " + text::fixed(preprocessorTime, 3) + "s\n";
  out += "- Encoder: " + text::fixed(encoderTime, 3) + "s\n";
  out += "- Decoder: " + text::fixed(decoderTime, 3) + "s\n";
  out += "- Total: " + text::fixed(totalProcessingTime, 3) + "s\n";
  out += "- RTFx: " + text::fixed(rtfx, 1) + "x real-time\n";
  out += "- Peak Memory: " + text::fixed(peakMemoryMB, 1) + " MB\n";
  // The parentheses keep the whole choice together; without them the sum would become the
  // condition. This last line has no line feed, so the summary does not end in one.
  out += "- GPU Utilization: " + (gpuUtilization ? text::fixed(*gpuUtilization, 1) + "%" : "N/A");
  return out;
}

nlohmann::ordered_json ASRPerformanceMetrics::toJSON() const {
  Json json = Json::object();
  json["preprocessorTime"] = encodeDouble(preprocessorTime, "preprocessorTime");
  json["encoderTime"] = encodeDouble(encoderTime, "encoderTime");
  json["decoderTime"] = encodeDouble(decoderTime, "decoderTime");
  json["totalProcessingTime"] = encodeDouble(totalProcessingTime, "totalProcessingTime");
  json["rtfx"] = encodeFloat(rtfx, "rtfx");
  json["peakMemoryMB"] = encodeFloat(peakMemoryMB, "peakMemoryMB");
  // An absent value leaves the key out instead of writing null, though fromJSON reads both as
  // absent.
  if (gpuUtilization) json["gpuUtilization"] = encodeFloat(*gpuUtilization, "gpuUtilization");
  return json;
}

ASRPerformanceMetrics ASRPerformanceMetrics::fromJSON(const nlohmann::ordered_json& json) {
  requireObject(json, "ASRPerformanceMetrics");
  ASRPerformanceMetrics m;
  // Fields are checked one after another, so a record with several faults reports just the first
  // in this order.
  m.preprocessorTime = decodeDouble(required(json, "preprocessorTime"), "preprocessorTime");
  m.encoderTime = decodeDouble(required(json, "encoderTime"), "encoderTime");
  m.decoderTime = decodeDouble(required(json, "decoderTime"), "decoderTime");
  m.totalProcessingTime =
      decodeDouble(required(json, "totalProcessingTime"), "totalProcessingTime");
  m.rtfx = decodeFloat(required(json, "rtfx"), "rtfx");
  m.peakMemoryMB = decodeFloat(required(json, "peakMemoryMB"), "peakMemoryMB");
  if (const Json* gpu = optional(json, "gpuUtilization")) {
    m.gpuUtilization = decodeFloat(*gpu, "gpuUtilization");
  }
  return m;
}

// ---- TokenTiming ----

nlohmann::ordered_json TokenTiming::toJSON() const {
  Json json = Json::object();
  json["token"] = token;
  json["tokenId"] = tokenId;
  json["startTime"] = encodeDouble(startTime, "startTime");
  json["endTime"] = encodeDouble(endTime, "endTime");
  json["confidence"] = encodeFloat(confidence, "confidence");
  return json;
}

TokenTiming TokenTiming::fromJSON(const nlohmann::ordered_json& json) {
  requireObject(json, "TokenTiming");
  TokenTiming t;
  t.token = decodeString(required(json, "token"), "token");
  // The id must be integral, while the times below also accept integers: 2 is read as 2.0.
  t.tokenId = decodeInt64(required(json, "tokenId"), "tokenId");
  t.startTime = decodeDouble(required(json, "startTime"), "startTime");
  t.endTime = decodeDouble(required(json, "endTime"), "endTime");
  t.confidence = decodeFloat(required(json, "confidence"), "confidence");
  return t;
}

// ---- ASRResult ----

nlohmann::ordered_json ASRResult::toJSON() const {
  Json json = Json::object();
  json["text"] = text;
  json["confidence"] = encodeFloat(confidence, "confidence");
  json["duration"] = encodeDouble(duration, "duration");
  json["processingTime"] = encodeDouble(processingTime, "processingTime");
  // An absent list and an empty one stay distinct through a round trip: no key against [].
  if (tokenTimings) {
    Json list = Json::array();
    for (const auto& timing : *tokenTimings) list.push_back(timing.toJSON());
    json["tokenTimings"] = std::move(list);
  }
  if (performanceMetrics) json["performanceMetrics"] = performanceMetrics->toJSON();
  return json;
}

ASRResult ASRResult::fromJSON(const nlohmann::ordered_json& json) {
  requireObject(json, "ASRResult");
  ASRResult r;
  r.text = decodeString(required(json, "text"), "text");
  r.confidence = decodeFloat(required(json, "confidence"), "confidence");
  r.duration = decodeDouble(required(json, "duration"), "duration");
  r.processingTime = decodeDouble(required(json, "processingTime"), "processingTime");
  if (const Json* list = optional(json, "tokenTimings")) {
    // Checked before the loop, so a value that is no list is reported under "tokenTimings" and not
    // as a bad token.
    if (!list->is_array()) throw ASRCodingError(ASRCodingError::Kind::typeMismatch, "tokenTimings");
    std::vector<TokenTiming> timings;
    timings.reserve(list->size());
    // One bad token fails the whole result. The error names the key inside the token, such as
    // "tokenId", but not the token's position.
    for (const auto& item : *list) timings.push_back(TokenTiming::fromJSON(item));
    r.tokenTimings = std::move(timings);
  }
  if (const Json* metrics = optional(json, "performanceMetrics")) {
    // Present but incomplete metrics also fail the whole result; only a missing or null key is
    // tolerated.
    r.performanceMetrics = ASRPerformanceMetrics::fromJSON(*metrics);
  }
  return r;
}

// ---- ASRError ----

ASRError::ASRError(Kind kind) : ASRError(kind, std::string()) {}

// message is passed without a move on purpose: the order in which arguments are evaluated is
// unspecified, so a move could empty it before description reads it.
ASRError::ASRError(Kind kind, std::string message)
    : TypedError(kind, message, description(kind, message)) {}

ASRError ASRError::processingFailed(std::string message) {
  return ASRError(Kind::processingFailed, std::move(message));
}

ASRError ASRError::unsupportedPlatform(std::string message) {
  return ASRError(Kind::unsupportedPlatform, std::move(message));
}

// Only the first two cases use message; the others ignore it and return fixed text.
// unsupportedPlatform adds no prefix, so its description is empty when its message is.
std::string ASRError::description(Kind kind, std::string_view message) {
  switch (kind) {
    case Kind::processingFailed:
      return "ASR processing failed: " + std::string(message);
    case Kind::unsupportedPlatform:
      return std::string(message);
    case Kind::notInitialized:
      return "AsrManager not initialized. Call initialize() first.";
    case Kind::invalidAudioData:
      return "Invalid audio data provided. Must be at least 1 second of 16kHz audio.";
    case Kind::modelLoadFailed:
      return "Failed to load Parakeet CoreML models.";
    case Kind::modelCompilationFailed:
      return "CoreML model compilation failed after recovery attempts.";
  }
  return {};
}

}  // namespace tessaphon
