#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel {

// The per-user settings store: values by key, each a JSON value so that a number stays a number
// and a text stays a text.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  // The object stored under the key, absent when there is none.
  virtual std::optional<nlohmann::json> object(const std::string& key) const = 0;
  virtual void setObject(const std::string& key, const nlohmann::json& value) = 0;

  // The store's Boolean read: false for a missing key. true and false are themselves; a number
  // is true when it is not zero; a text is true when it starts with Y, y, T or t or is a
  // non-zero integer; anything else is false.
  bool boolean(const std::string& key) const;
};

// The value as an unsigned 32-bit integer when it is a number that converts exactly (1.0 does;
// -1, 3.5, 2^32 and texts do not).
std::optional<std::uint32_t> exactUInt32(const nlohmann::json& value);

// A store that lives in memory only.
class MemorySettingsStore final : public SettingsStore {
 public:
  std::optional<nlohmann::json> object(const std::string& key) const override;
  void setObject(const std::string& key, const nlohmann::json& value) override;

  const std::map<std::string, nlohmann::json>& values() const { return values_; }
  int writeCount() const { return writes_; }

 private:
  std::map<std::string, nlohmann::json> values_;
  int writes_ = 0;
};

}  // namespace quorvel
