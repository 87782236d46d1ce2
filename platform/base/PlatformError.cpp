/*
 * Builds the platform's error objects and turns failed system calls into them: fileError picks a
 * code from errno, composes the text and goes through PlatformError::file, which sets the file
 * domain.
 */
#include "platform/base/PlatformError.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace tessaphon {

PlatformError::PlatformError(std::string domain, std::int64_t code, std::string description,
                             std::optional<std::string> filePath)
    : domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)),
      filePath_(std::move(filePath)) {
  // Filling in the generic text here gives what() something to return when the caller passed no
  // description. It is built from the members because the parameters have been moved from by now.
  if (description_.empty()) {
    description_ = "The operation couldn\u2019t be completed. (" + domain_ + " error " +
                   std::to_string(code_) + ".)";
  }
}

PlatformError PlatformError::file(std::int64_t code, const std::string& path,
                                  std::string description) {
  return PlatformError(fileDomain, code, std::move(description), path);
}

// With ENOSPC, the path "/a/b" and the action "Writing" the result has code 640 and a text that
// starts with "Writing /a/b: ".
PlatformError fileError(int error, const std::string& path, const std::string& action) {
  std::int64_t code = 512;  // write failed for an unknown reason
  switch (error) {
    case ENOENT: code = PlatformError::fileNoSuchFile; break;
    case EACCES:
    case EPERM: code = 513; break;  // no permission
    case ENOSPC:
    case EDQUOT: code = 640; break;  // out of space
    case EROFS: code = 642; break;   // read-only volume
    case EEXIST: code = 516; break;  // file exists
    default: break;
  }
  return PlatformError::file(code, path,
                             action + " " + path + ": " + std::generic_category().message(error));
}

std::string localizedDescription(const std::exception& error) { return error.what(); }

}  // namespace tessaphon
