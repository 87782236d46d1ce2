/*
 * Keeps the settings as one JSON object in memory, filled from disk once by the constructor and
 * served from there by object(). setObject() changes the memory copy first and then has write()
 * save the whole object, so a failed save loses nothing for the running session. The helpers
 * report failures through errno and therefore restore it after close. Once the constructor clears
 * writable_, nothing sets it again and no save is attempted.
 */
#include "app/platform/JsonSettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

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

namespace {

// The file's bytes; absent with errno set when it cannot be read (a missing file is ENOENT).
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    // info starts zeroed, so after a failed fstat the folder test is false and fstat's errno is
    // used. Something that is neither file nor folder gives EINVAL, provided errno was 0
    // beforehand, which the constructor sees to.
    const int error = S_ISDIR(info.st_mode) ? EISDIR : (errno != 0 ? errno : EINVAL);
    close(fd);
    errno = error;
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      errno = error;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace

JsonSettingsFile::JsonSettingsFile(std::filesystem::path path) : path_(std::move(path)) {
  errno = 0;
  const std::optional<std::string> text = readWholeFile(path_);
  if (!text) {
    if (errno == ENOENT) return;  // first launch
    // Something is there that cannot be read: start with the defaults, and leave it alone
    // rather than replace what may be the user's settings with a file of defaults.
    writable_ = false;
    std::fprintf(stderr,
                 "Quorvel: cannot read the settings file %s (%s); starting with the default "
                 "settings, and changes are kept for this session only\n",
                 path_.c_str(), std::strerror(errno));
    return;
  }
  // With exceptions off, malformed text yields a discarded value, which is not an object: values_
  // stays {} and writable_ stays true, so the next setObject() replaces the file.
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_object()) values_ = std::move(parsed);
}

std::optional<nlohmann::json> JsonSettingsFile::object(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void JsonSettingsFile::setObject(const std::string& key, const nlohmann::json& value) {
  values_[key] = value;
  if (!writable_) return;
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
  // The temporary file sits in the target's folder because a rename replaces in one step only
  // within one filesystem.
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
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  ok = ok && fsync(fd) == 0;
  const int savedErrno = errno;
  close(fd);
  if (ok && std::rename(temporary.c_str(), path_.c_str()) == 0) return true;
  unlink(temporary.c_str());
  errno = ok ? errno : savedErrno;
  return false;
}

}  // namespace quorvel
