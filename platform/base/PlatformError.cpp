#include "platform/base/PlatformError.h"

#include <utility>

namespace tessaphon {

PlatformError::PlatformError(std::string domain, std::int64_t code, std::string description,
                             std::optional<std::string> filePath)
    : domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)),
      filePath_(std::move(filePath)) {
  if (description_.empty()) {
    description_ = "The operation couldn\u2019t be completed. (" + domain_ + " error " +
                   std::to_string(code_) + ".)";
  }
}

PlatformError PlatformError::file(std::int64_t code, const std::string& path,
                                  std::string description) {
  return PlatformError(fileDomain, code, std::move(description), path);
}

std::string localizedDescription(const std::exception& error) { return error.what(); }

}  // namespace tessaphon
