/*
 * Owns a descriptor and a path as a pair; fd_ at -1 and an empty path_ mean nothing is left to
 * release. create opens the file, write fills it, and moveTo closes and renames it. discard is the
 * one release path, shared by the destructor, move assignment and moveTo's failures.
 */
#include "platform/net/TemporaryFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace tessaphon::net {

TemporaryFile TemporaryFile::create(const std::filesystem::path& folder) {
  std::string pattern = (folder / (std::string(namePrefix) + "XXXXXX")).string();
  // mkostemp replaces the X's in the buffer itself, so pattern holds the real name afterwards.
  // O_CLOEXEC keeps the descriptor out of programs this process executes.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw fileError(errno, folder, "Could not create a temporary file in");
  return TemporaryFile(fd, pattern);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

void TemporaryFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void TemporaryFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw fileError(errno, path_, "Could not write");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void TemporaryFile::moveTo(const std::filesystem::path& destination) {
  if (fd_ >= 0) {
    const int closed = ::close(fd_);
    fd_ = -1;
    // A failed close can mean lost writes (NFS, quotas): the file is not trustworthy.
    if (closed != 0 && errno != EINTR) {
      // Both are copied first: discard clears path_, and its unlink may overwrite errno.
      const int error = errno;
      const auto path = path_;
      discard();
      throw fileError(error, path, "Could not finish writing");
    }
  }
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    discard();
    throw fileError(error, destination, "Could not move the download to");
  }
  // The old name is gone, so the destructor must find nothing to unlink.
  path_.clear();
}

}  // namespace tessaphon::net
