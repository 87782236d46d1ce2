#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/Settings.h"

namespace quorvel {

// The app's settings as one JSON object in a file, by default
// $XDG_CONFIG_HOME/Quorvel/settings.json. The file is read once; every change rewrites it
// through a temporary file and a rename, so a crash never leaves half a file. A file that is
// missing or not a JSON object counts as empty; keys the app does not know are kept. A path that
// cannot be read (a folder, a file without read permission) counts as empty too, is reported
// once on standard error, and is never written over.
class JsonSettingsFile final : public SettingsStore {
 public:
  explicit JsonSettingsFile(std::filesystem::path path = defaultPath());

  // $XDG_CONFIG_HOME (when absolute) or ~/.config, then Quorvel/settings.json.
  static std::filesystem::path defaultPath();

  const std::filesystem::path& path() const { return path_; }

  std::optional<nlohmann::json> object(const std::string& key) const override;
  // A failed write is reported on standard error; the value is kept in memory regardless.
  void setObject(const std::string& key, const nlohmann::json& value) override;

 private:
  bool write() const;

  std::filesystem::path path_;
  nlohmann::json values_ = nlohmann::json::object();
  bool writable_ = true;
};

}  // namespace quorvel
