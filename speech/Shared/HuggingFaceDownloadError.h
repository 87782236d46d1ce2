#pragma once

#include <exception>
#include <string>

namespace tessaphon {

// The hub client's typed failure. what() is the description that model loaders pass on to
// their callers (the app shows it after "Model load failed: ").
class HuggingFaceDownloadError : public std::exception {
 public:
  enum class Kind { rateLimited, downloadFailed, modelNotFound, invalidResponse };

  static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
  // `underlying` is the error that made the download fail; its description becomes part of
  // this one.
  static HuggingFaceDownloadError downloadFailed(std::string path, std::exception_ptr underlying);
  static HuggingFaceDownloadError modelNotFound(std::string path);
  static HuggingFaceDownloadError invalidResponse();

  Kind kind() const noexcept { return kind_; }
  int statusCode() const noexcept { return statusCode_; }           // rateLimited
  const std::string& message() const noexcept { return message_; }  // rateLimited
  const std::string& path() const noexcept { return path_; }        // downloadFailed, modelNotFound
  const std::exception_ptr& underlying() const noexcept { return underlying_; }
  const std::string& localizedDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  explicit HuggingFaceDownloadError(Kind kind) : kind_(kind) {}

  Kind kind_;
  int statusCode_ = 0;
  std::string message_;
  std::string path_;
  std::exception_ptr underlying_;
  std::string description_;
};

}  // namespace tessaphon
