#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace tessaphon {

// The platform's error object: a domain, an integer code and a description. Errors of the model
// runtime, of files and of the app's own services travel as this type and pass through the
// package's code unchanged.
class PlatformError : public std::exception {
 public:
  // Well-known file error codes (as the platform's file errors number them).
  static constexpr std::int64_t fileNoSuchFile = 4;
  static constexpr std::int64_t fileReadCorruptFile = 259;
  static constexpr const char* fileDomain = "NSCocoaErrorDomain";

  // `description` empty means the platform's generic text:
  // "The operation couldn’t be completed. (<domain> error <code>.)".
  PlatformError(std::string domain, std::int64_t code, std::string description = {},
                std::optional<std::string> filePath = std::nullopt);

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  const std::string& localizedDescription() const noexcept { return description_; }
  const std::optional<std::string>& filePath() const noexcept { return filePath_; }
  const char* what() const noexcept override { return description_.c_str(); }

  static PlatformError file(std::int64_t code, const std::string& path, std::string description);

 private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
  std::optional<std::string> filePath_;
};

// The platform's file error for a failed system call (errno) on `path`: the file codes for a
// missing file, no permission, no space, a read-only volume and an existing file; 512 otherwise.
// The description is "<action> <path>: <system message>".
PlatformError fileError(int error, const std::string& path, const std::string& action);

// The description the platform gives any error: PlatformError and the package's own typed errors
// say what() ; anything else its what() text.
std::string localizedDescription(const std::exception& error);

}  // namespace tessaphon
