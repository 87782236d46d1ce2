#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

namespace tessaphon {

// Holds one repository folder of the model cache for this thread: an exclusive flock on the file
// "<folder>.lock" beside the folder, so that a download, a load with its delete-and-retry, or a
// forced delete in one process never runs while another process (or thread) works on the same
// folder. The second one waits and then finds the first one's work in place.
//
// Re-entrant within a thread: a nested lock of the same folder (a download inside a load) holds
// nothing more. The lock file itself is never removed; removing it would let a waiter lock a file
// that a newcomer can no longer see.
class RepositoryLock {
 public:
  // Blocks until the folder is free. A stop request while waiting throws net::CancellationError;
  // a lock file that cannot be created or locked throws the platform's file error.
  explicit RepositoryLock(const std::filesystem::path& repositoryFolder, std::stop_token stop = {});
  ~RepositoryLock();
  RepositoryLock(const RepositoryLock&) = delete;
  RepositoryLock& operator=(const RepositoryLock&) = delete;

  // "<parent>/<folder name>.lock"
  static std::filesystem::path lockFileOf(const std::filesystem::path& repositoryFolder);

 private:
  std::string key_;
  int fd_ = -1;
};

}  // namespace tessaphon
