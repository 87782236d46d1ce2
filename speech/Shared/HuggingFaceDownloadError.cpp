/*
 * Builds the hub client's errors, one factory for each case, composing the full what() text at
 * creation so that a caller can show it without checking the case.
 */
#include "speech/Shared/HuggingFaceDownloadError.h"

#include <utility>

namespace tessaphon {
namespace {

// An exception_ptr can be read only by rethrowing it; null and exceptions not derived from
// std::exception both give "unknown error".
std::string describe(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(int statusCode,
                                                               std::string message) {
  // Composed before the next line moves `message` away; the bare text stays available through
  // message().
  std::string description = "Hugging Face rate limit encountered: " + message;
  HuggingFaceDownloadError error(Kind::rateLimited, std::move(message), std::move(description));
  error.statusCode_ = statusCode;
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(std::string path,
                                                                  std::exception_ptr underlying) {
  // The text reads `path` and `underlying`, so both may be moved into the error only after this.
  HuggingFaceDownloadError error(Kind::downloadFailed, {},
                                 "Failed to download " + path + ": " + describe(underlying));
  error.path_ = std::move(path);
  error.underlying_ = std::move(underlying);
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(std::string path) {
  HuggingFaceDownloadError error(Kind::modelNotFound, {}, "Model file not found: " + path);
  error.path_ = std::move(path);
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
  return HuggingFaceDownloadError(Kind::invalidResponse, {},
                                  "Received an invalid response from Hugging Face.");
}

}  // namespace tessaphon
