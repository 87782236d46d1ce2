#pragma once

#include <filesystem>
#include <string>

#include "platform/base/PlatformError.h"

namespace tessaphon::net {

// The platform's file error for a failed system call (`error` is an errno value).
inline PlatformError fileError(int error, const std::filesystem::path& path,
                               const std::string& action) {
  return tessaphon::fileError(error, path.string(), action);
}

// A file that exists only until it is moved into place: created in the folder of its final
// destination so that the move is a rename on one file system, and removed when the object goes
// away without a move. A reader therefore never finds a half-written file under the final name.
class TemporaryFile {
 public:
  // Every temporary file's name starts with this; anything so named is an unfinished download.
  static constexpr const char* namePrefix = ".tessaphon-download-";

  // A new, empty file (mode 0600) in `folder`. Throws the platform's file error.
  static TemporaryFile create(const std::filesystem::path& folder);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  const std::filesystem::path& path() const { return path_; }
  // Appends bytes. Throws the platform's file error (a full disk, for example).
  void write(const char* data, std::size_t size);
  // Closes the file and renames it to `destination`, replacing a file there. Throws the
  // platform's file error; the temporary file is removed then.
  void moveTo(const std::filesystem::path& destination);

 private:
  TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void discard() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace tessaphon::net
