#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/Uuid.h"

// The JSON conventions of the diarizers' encoded records: single-precision numbers written with
// their shortest digits, dates as seconds since 1 January 2001 UTC, UUIDs as their text, and
// strict decoding (a missing key or a value of the wrong kind fails, other keys are ignored).
namespace tessaphon::diarizer_json {

using Json = nlohmann::ordered_json;
using Date = std::chrono::system_clock::time_point;

// A decoding or encoding failure, naming the key concerned.
class CodingError : public std::runtime_error {
 public:
  enum class Kind { keyNotFound, typeMismatch, invalidValue };
  CodingError(Kind kind, std::string key);
  Kind kind() const noexcept { return kind_; }
  const std::string& key() const noexcept { return key_; }

 private:
  Kind kind_;
  std::string key_;
};

// Seconds between 1 January 1970 and 1 January 2001, both UTC.
inline constexpr double referenceDateOffset = 978307200.0;

double secondsSinceReferenceDate(Date date);
Date dateFromReferenceSeconds(double seconds);

// Finite floats only; the value is written as the double that its shortest text reads as, so
// 0.1f appears as 0.1 rather than 0.10000000149011612.
Json encodeFloat(float value, std::string_view key);
Json encodeDouble(double value, std::string_view key);
Json encodeFloats(const std::vector<float>& values, std::string_view key);
Json encodeDate(Date date, std::string_view key);

const Json& requireObject(const Json& json, std::string_view what);
// The value under a required key; a missing key throws keyNotFound.
const Json& required(const Json& json, std::string_view key);

std::string decodeString(const Json& value, std::string_view key);
double decodeDouble(const Json& value, std::string_view key);
// A number within the float range (an out-of-range value is refused rather than made infinite).
float decodeFloat(const Json& value, std::string_view key);
std::vector<float> decodeFloats(const Json& value, std::string_view key);
// Integral numbers only: 1.5 is refused rather than truncated.
std::int64_t decodeInt64(const Json& value, std::string_view key);
bool decodeBool(const Json& value, std::string_view key);
Date decodeDate(const Json& value, std::string_view key);
Uuid decodeUuid(const Json& value, std::string_view key);

// The standard text form (8-4-4-4-12 hexadecimal digits, either case); none for anything else.
std::optional<Uuid> parseUuid(std::string_view text);

}  // namespace tessaphon::diarizer_json
