#include "speech/Shared/ApplicationSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/base/PlatformError.h"

namespace tessaphon {
namespace {

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  // No usable $HOME (a service, a stripped environment): ask the user database.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  throw PlatformError::file(PlatformError::fileNoSuchFile, "~",
                            "The user's home folder could not be found.");
}

}  // namespace

std::filesystem::path applicationSupportDirectory() {
  // The base directory rules: a relative or empty $XDG_DATA_HOME is to be ignored.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
  return homeDirectory() / ".local" / "share";
}

std::filesystem::path modelCacheDirectory() {
  return applicationSupportDirectory() / "Tessaphon" / "Models";
}

}  // namespace tessaphon
