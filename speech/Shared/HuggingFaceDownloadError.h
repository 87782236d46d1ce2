#pragma once

#include <exception>
#include <string>
#include <utility>

#include "platform/base/TypedError.h"

namespace tessaphon {

// The cases of HuggingFaceDownloadError, named there as HuggingFaceDownloadError::Kind.
enum class HuggingFaceDownloadErrorKind {
  rateLimited,
  downloadFailed,
  modelNotFound,
  invalidResponse,
};

// The hub client's typed failure. what() is the description that model loaders pass on to
// their callers (the app shows it after "Model load failed: "). message() is the payload of
// rateLimited; empty for the other cases.
class HuggingFaceDownloadError : public TypedError<HuggingFaceDownloadErrorKind> {
 public:
  static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
  // `underlying` is the error that made the download fail; its description becomes part of
  // this one.
  static HuggingFaceDownloadError downloadFailed(std::string path, std::exception_ptr underlying);
  static HuggingFaceDownloadError modelNotFound(std::string path);
  static HuggingFaceDownloadError invalidResponse();

  int statusCode() const noexcept { return statusCode_; }     // rateLimited
  const std::string& path() const noexcept { return path_; }  // downloadFailed, modelNotFound
  const std::exception_ptr& underlying() const noexcept { return underlying_; }

 private:
  HuggingFaceDownloadError(Kind kind, std::string message, std::string description)
      : TypedError(kind, std::move(message), std::move(description)) {}

  int statusCode_ = 0;
  std::string path_;
  std::exception_ptr underlying_;
};

}  // namespace tessaphon
