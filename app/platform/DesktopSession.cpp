/*
 * Checks that an X display can be reached and keeps to one running instance per user and display.
 * The display name is cut down to its server part, which then goes into the lock file's name, so
 * two screens of one server share a lock.
 */
#include "app/platform/DesktopSession.h"

#include <X11/Xlib.h>

#include <QString>
#include <cstdlib>


namespace quorvel {

X11DisplayCheck checkX11Display() {
  const char* variable = std::getenv("DISPLAY");
  if (!variable || variable[0] == '\0') {
    return {std::nullopt, "DISPLAY is not set"};
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    return {std::nullopt, std::string("the display \"") + variable + "\" cannot be reached"};
  }
  // Copied into a string before closing, because DisplayString points into memory owned by the
  // display.
  std::string name = DisplayString(display);
  XCloseDisplay(display);
  return {displayWithoutScreen(name), {}};
}

std::string displayWithoutScreen(const std::string& displayName) {
  const std::size_t colon = displayName.rfind(':');
  if (colon == std::string::npos) return displayName;
  // The search starts at the last colon, so dots in a host name don't count: "my.host:10.0"
  // becomes "my.host:10", and ":0" stays as it is.
  const std::size_t dot = displayName.find('.', colon);
  return dot == std::string::npos ? displayName : displayName.substr(0, dot);
}

std::filesystem::path instanceLockPath(const char* runtimeDir, unsigned userId,
                                       const std::string& displayName) {
  std::string display = displayWithoutScreen(displayName);
  for (char& c : display) {
    // A slash would split the file name into directories.
    if (c == '/') c = '_';
  }
  if (runtimeDir && runtimeDir[0] == '/') {
    return std::filesystem::path(runtimeDir) / ("Quorvel-" + display + ".lock");
  }
  // The temporary directory is shared between users, so the name carries the user id, as in
  // "Quorvel-1000-:0.lock".
  return std::filesystem::temp_directory_path() /
         ("Quorvel-" + std::to_string(userId) + "-" + display + ".lock");
}

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const std::filesystem::path& path,
                                                                std::optional<long long>* holder) {
  auto lock = std::make_unique<QLockFile>(QString::fromStdString(path.string()));
  // A lock is never stale while its process lives; QLockFile checks the process.
  lock->setStaleLockTime(0);
  // A timeout of 0 means one attempt without waiting.
  if (lock->tryLock(0)) {
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(std::move(lock)));
  }
  if (holder) {
    qint64 pid = 0;
    QString host, application;
    // holder keeps its value when the lock's details can't be read.
    if (lock->getLockInfo(&pid, &host, &application)) *holder = pid;
  }
  return nullptr;
}

}  // namespace quorvel
