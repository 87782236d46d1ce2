#include "app/platform/JsonSettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quorvel {

std::filesystem::path JsonSettingsFile::defaultPath() {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / "Quorvel" / "settings.json";
}

JsonSettingsFile::JsonSettingsFile(std::filesystem::path path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  nlohmann::json parsed = nlohmann::json::parse(in, nullptr, false);
  if (parsed.is_object()) values_ = std::move(parsed);
}

std::optional<nlohmann::json> JsonSettingsFile::object(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void JsonSettingsFile::setObject(const std::string& key, const nlohmann::json& value) {
  values_[key] = value;
  if (!write()) {
    std::fprintf(stderr, "Quorvel: could not write the settings file %s: %s\n", path_.c_str(),
                 std::strerror(errno));
  }
}

bool JsonSettingsFile::write() const {
  std::error_code ec;
  const std::filesystem::path folder = path_.parent_path();
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    errno = ec.value();
    return false;
  }
  std::string temporary = (folder / ".settings.json.XXXXXX").string();
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  const std::string text = values_.dump(2) + "\n";
  const char* data = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  const int savedErrno = errno;
  close(fd);
  if (ok && std::rename(temporary.c_str(), path_.c_str()) == 0) return true;
  unlink(temporary.c_str());
  errno = ok ? errno : savedErrno;
  return false;
}

}  // namespace quorvel
