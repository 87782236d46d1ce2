#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tessaphon::testing {

// Points a file descriptor (standard error or output) at a temporary file, or at a given device,
// for the lifetime of the object, so a test sees exactly the bytes written to it.
class FdCapture {
 public:
  explicit FdCapture(int fd, const char* device = nullptr) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    int target = -1;
    if (device) {
      target = ::open(device, O_WRONLY | O_CLOEXEC);
    } else {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "tessaphon-fd-XXXXXX").string();
      target = ::mkostemp(pattern.data(), O_APPEND | O_CLOEXEC);
      path_ = pattern;
    }
    if (target < 0) throw std::runtime_error("cannot open the capture target");
    saved_ = ::dup(fd_);
    if (saved_ < 0 || ::dup2(target, fd_) < 0) throw std::runtime_error("cannot redirect");
    ::close(target);
  }

  ~FdCapture() {
    restore();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Everything written so far (empty for a device target).
  std::string text() const {
    if (path_.empty()) return {};
    std::fflush(stdout);
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    if (!file) return {};
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    std::fclose(file);
    return out;
  }

  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

}  // namespace tessaphon::testing
