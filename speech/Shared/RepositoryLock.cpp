/*
 * Takes an exclusive flock on a lock file and counts nested holds per thread, so only a thread's
 * first lock of a folder reaches the kernel. The constructor either raises the depth in a
 * thread-local map or opens and locks the file, and the destructor undoes that step. A lock must
 * therefore be destroyed on the thread that made it, and nested ones before the outer one, which
 * alone holds the descriptor.
 */
#include "speech/Shared/RepositoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <system_error>

#include "platform/net/HttpSession.h"
#include "platform/net/TemporaryFile.h"
#include "speech/Shared/DownloadUtils.h"

namespace tessaphon {

namespace fs = std::filesystem;

namespace {

// Locks this thread holds, by lock file, with their nesting depth.
std::map<std::string, int>& heldByThisThread() {
  thread_local std::map<std::string, int> held;
  return held;
}

// A stop token can only be honoured by waiting in steps; without one the kernel's own wait is
// exact.
constexpr std::chrono::milliseconds kPollInterval{50};

}  // namespace

fs::path RepositoryLock::lockFileOf(const fs::path& repositoryFolder) {
  fs::path folder = repositoryFolder.lexically_normal();
  // After a trailing slash the filename is empty, so "cache/repo/" is cut to "cache/repo" and both
  // spellings give "cache/repo.lock".
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder.parent_path() / (folder.filename().string() + ".lock");
}

RepositoryLock::RepositoryLock(const fs::path& repositoryFolder, std::stop_token stop) {
  const fs::path lockFile = lockFileOf(fs::absolute(repositoryFolder));
  key_ = lockFile.string();
  auto& held = heldByThisThread();
  if (auto it = held.find(key_); it != held.end()) {
    ++it->second;
    return;
  }

  std::error_code error;
  fs::create_directories(lockFile.parent_path(), error);
  if (error) {
    throw net::fileError(error.value(), lockFile.parent_path(), "Could not create the folder");
  }
  // Each open has its own flock ownership, so threads of one process exclude each other too.
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and prolonging the
  // lock.
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw net::fileError(errno, lockFile, "Could not open the lock file");

  bool waited = false;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int failure = errno;
    if (failure == EINTR) continue;
    if (failure != EWOULDBLOCK) {
      ::close(fd_);
      throw net::fileError(failure, lockFile, "Could not lock");
    }
    if (!waited) {
      waited = true;
      DownloadUtils::logger().info("Waiting for another download or load of " +
                                   repositoryFolder.filename().string() + " to finish\u2026");
    }
    if (!stop.stop_possible()) {
      if (::flock(fd_, LOCK_EX) == 0) break;
      if (errno == EINTR) continue;
      const int blocked = errno;
      ::close(fd_);
      throw net::fileError(blocked, lockFile, "Could not lock");
    }
    try {
      net::interruptibleSleep(kPollInterval, stop);
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
  // Entered only once the lock is held, so a failed attempt leaves no depth behind.
  held[key_] = 1;
}

RepositoryLock::~RepositoryLock() {
  auto& held = heldByThisThread();
  const auto it = held.find(key_);
  if (it == held.end()) return;
  if (--it->second > 0) return;
  held.erase(it);
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace tessaphon
