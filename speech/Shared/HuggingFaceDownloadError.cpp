#include "speech/Shared/HuggingFaceDownloadError.h"

namespace tessaphon {
namespace {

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
  HuggingFaceDownloadError error(Kind::rateLimited);
  error.statusCode_ = statusCode;
  error.message_ = std::move(message);
  error.description_ = "Hugging Face rate limit encountered: " + error.message_;
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(std::string path,
                                                                  std::exception_ptr underlying) {
  HuggingFaceDownloadError error(Kind::downloadFailed);
  error.path_ = std::move(path);
  error.underlying_ = std::move(underlying);
  error.description_ = "Failed to download " + error.path_ + ": " + describe(error.underlying_);
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(std::string path) {
  HuggingFaceDownloadError error(Kind::modelNotFound);
  error.path_ = std::move(path);
  error.description_ = "Model file not found: " + error.path_;
  return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
  HuggingFaceDownloadError error(Kind::invalidResponse);
  error.description_ = "Received an invalid response from Hugging Face.";
  return error;
}

}  // namespace tessaphon
