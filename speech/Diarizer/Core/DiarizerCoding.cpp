/*
 * Converts numbers, dates, UUIDs and other plain values to and from JSON with strict type checks.
 * A reader calls requireObject, then required for each key, then the decoder for the type wanted;
 * the key passed along serves only to name the field in a CodingError. Encoders refuse non-finite
 * numbers, and decoders refuse a value of the wrong JSON type instead of converting it. List, date
 * and UUID helpers build on the scalar ones, so they fail in the same way.
 */
#include "speech/Diarizer/Core/DiarizerCoding.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace tessaphon::diarizer_json {

namespace {

std::string codingMessage(CodingError::Kind kind, const std::string& key) {
  switch (kind) {
    case CodingError::Kind::keyNotFound:
      return "No value associated with key \"" + key + "\"";
    case CodingError::Kind::typeMismatch:
      return "Value of the wrong type for key \"" + key + "\"";
    case CodingError::Kind::invalidValue:
      return "Unable to encode a non-finite number for key \"" + key + "\"";
  }
  return {};
}

// Takes both letter cases; -1 marks a character that is no hex digit, which parseUuid tests for.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The base class is initialised before the members, so the message is built from `key` before it
// is moved into key_.
CodingError::CodingError(Kind kind, std::string key)
    : std::runtime_error(codingMessage(kind, key)), kind_(kind), key_(std::move(key)) {}

// Dates before the reference date come out negative. A double near present-day epoch values
// resolves about 0.24 microseconds, so finer clock ticks do not survive a round trip.
double secondsSinceReferenceDate(Date date) {
  const auto sinceEpoch =
      std::chrono::duration<double>(date.time_since_epoch()).count();
  return sinceEpoch - referenceDateOffset;
}

// Rounds to the nearest clock tick, where a plain cast would cut towards zero. The caller must
// have checked the range, as decodeDate does.
Date dateFromReferenceSeconds(double seconds) {
  const std::chrono::duration<double> sinceEpoch(seconds + referenceDateOffset);
  return Date(std::chrono::round<Date::duration>(sinceEpoch));
}

// Goes through the shortest decimal text that identifies the float, so 0.1f is stored as 0.1;
// widening it directly would store 0.10000000149011612.
Json encodeFloat(float value, std::string_view key) {
  if (!std::isfinite(value)) throw CodingError(CodingError::Kind::invalidValue, std::string(key));
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0;
  std::from_chars(buffer, written.ptr, shortest);
  return Json(shortest);
}

Json encodeDouble(double value, std::string_view key) {
  if (!std::isfinite(value)) throw CodingError(CodingError::Kind::invalidValue, std::string(key));
  return Json(value);
}

Json encodeFloats(const std::vector<float>& values, std::string_view key) {
  // Starts as an array so that an empty vector is written as [] and not as null.
  Json out = Json::array();
  for (float v : values) out.push_back(encodeFloat(v, key));
  return out;
}

Json encodeDate(Date date, std::string_view key) {
  return encodeDouble(secondsSinceReferenceDate(date), key);
}

const Json& requireObject(const Json& json, std::string_view what) {
  if (!json.is_object()) throw CodingError(CodingError::Kind::typeMismatch, std::string(what));
  return json;
}

// The reference points into `json` and lives no longer than it. A key holding null counts as
// present and is left to the decoder to refuse.
const Json& required(const Json& json, std::string_view key) {
  auto it = json.find(key);
  if (it == json.end()) throw CodingError(CodingError::Kind::keyNotFound, std::string(key));
  return *it;
}

std::string decodeString(const Json& value, std::string_view key) {
  if (!value.is_string()) throw CodingError(CodingError::Kind::typeMismatch, std::string(key));
  return value.get<std::string>();
}

double decodeDouble(const Json& value, std::string_view key) {
  // Integers count as numbers here, so 3 reads as 3.0.
  if (!value.is_number()) throw CodingError(CodingError::Kind::typeMismatch, std::string(key));
  return value.get<double>();
}

float decodeFloat(const Json& value, std::string_view key) {
  const double d = decodeDouble(value, key);
  // Checked before the cast, because converting a double outside the float range is undefined:
  // 1e39 is refused.
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    throw CodingError(CodingError::Kind::typeMismatch, std::string(key));
  }
  return static_cast<float>(d);
}

std::vector<float> decodeFloats(const Json& value, std::string_view key) {
  if (!value.is_array()) throw CodingError(CodingError::Kind::typeMismatch, std::string(key));
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& v : value) out.push_back(decodeFloat(v, key));
  return out;
}

// The library's parser stores non-negative integers as unsigned, so 5 takes the second branch and
// -5 the first. 9223372036854775808 is one too large and is refused, as is 3.0, which is a
// floating-point value.
std::int64_t decodeInt64(const Json& value, std::string_view key) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  throw CodingError(CodingError::Kind::typeMismatch, std::string(key));
}

bool decodeBool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) throw CodingError(CodingError::Kind::typeMismatch, std::string(key));
  return value.get<bool>();
}

Date decodeDate(const Json& value, std::string_view key) {
  const double seconds = decodeDouble(value, key);
  // The nanosecond clock holds about ±292 years around 1970 (from 1677 to 2262), which is not
  // symmetric around 2001: whole seconds within its range, counted from 1970, are accepted.
  constexpr double clockLimit = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count());
  const double sinceEpoch = seconds + referenceDateOffset;
  // Must precede the conversion, whose rounding to an integer tick count would overflow outside
  // these limits.
  if (!std::isfinite(seconds) || !(sinceEpoch >= -clockLimit && sinceEpoch <= clockLimit)) {
    throw CodingError(CodingError::Kind::typeMismatch, std::string(key));
  }
  return dateFromReferenceSeconds(seconds);
}

// Malformed UUID text is reported as a type mismatch, just like a value that is not a string.
Uuid decodeUuid(const Json& value, std::string_view key) {
  auto uuid = parseUuid(decodeString(value, key));
  if (!uuid) throw CodingError(CodingError::Kind::typeMismatch, std::string(key));
  return *uuid;
}

std::optional<Uuid> parseUuid(std::string_view text) {
  // Fixes the layout 8-4-4-4-12. Each group has an even length, so a digit pair never straddles a
  // hyphen, text[i + 1] stays in range and exactly 16 bytes are filled.
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return Uuid(bytes);
}

}  // namespace tessaphon::diarizer_json
