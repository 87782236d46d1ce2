#pragma once

#include <QLockFile>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// The X display the app would run on: its canonical name when it can be opened, else why not
// (a text for the user).
struct X11DisplayCheck {
  std::optional<std::string> displayName;
  std::string problem;
};
X11DisplayCheck checkX11Display();

// The display a name denotes, without the screen number (":0.1" and ":0" are one display).
std::string displayWithoutScreen(const std::string& displayName);

// Where the lock of one user's app on one display lives: the user's runtime folder
// ($XDG_RUNTIME_DIR, when absolute), else the temporary folder with the user id in the name.
std::filesystem::path instanceLockPath(const char* runtimeDir, unsigned userId,
                                       const std::string& displayName);

// One Quorvel per user and display: a second one would add a second tray icon and compete for
// the shortcut. Held for the life of the process; a lock left by a process that died is taken
// over.
class SingleInstanceLock {
 public:
  // Null when another live process holds it; `holder` then names that process when known.
  static std::unique_ptr<SingleInstanceLock> acquire(const std::filesystem::path& path,
                                                     std::optional<long long>* holder = nullptr);

 private:
  explicit SingleInstanceLock(std::unique_ptr<QLockFile> lock) : lock_(std::move(lock)) {}
  std::unique_ptr<QLockFile> lock_;
};

}  // namespace quorvel
