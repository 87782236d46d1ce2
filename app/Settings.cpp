/*
 * Reads loosely typed JSON settings as a Boolean or an exact 32-bit number, and keeps values in a
 * map for the in-memory store. The Boolean read goes through the virtual object(), so it works the
 * same over any store. Values that don't fit give false or nullopt rather than an exception.
 */
#include "app/Settings.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace quorvel {

bool SettingsStore::boolean(const std::string& key) const {
  const std::optional<nlohmann::json> value = object(key);
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  // is_number_integer() also holds for unsigned values, so the unsigned test comes first.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty()) return false;
    const char first = text.front();
    if (first == 'Y' || first == 'y' || first == 'T' || first == 't') return true;
    long long number = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars takes a minus but no plus sign, so a leading plus is skipped. The whole text must
    // parse: "+12" is true, "0" and "12px" are false.
    if (*begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, number);
    return ec == std::errc() && ptr == end && number != 0;
  }
  return false;
}

std::optional<std::uint32_t> exactUInt32(const nlohmann::json& value) {
  constexpr auto maxValue = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > maxValue) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > maxValue) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // The range is checked before the cast because converting an out-of-range double is undefined.
    // 4294967295.0 passes, 4294967296.0 does not.
    if (!std::isfinite(v) || v < 0.0 || v > static_cast<double>(maxValue) || std::trunc(v) != v) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

std::optional<nlohmann::json> MemorySettingsStore::object(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemorySettingsStore::setObject(const std::string& key, const nlohmann::json& value) {
  values_[key] = value;
  // Counts each call, even one that stores an equal value.
  ++writes_;
}

}  // namespace quorvel
