#pragma once

#include <exception>
#include <string>
#include <utility>

namespace tessaphon {

// What the package's typed errors have in common: the case, an optional message and the fixed
// description of the case, which what() and localizedDescription() return. A derived error names
// its cases, offers one factory per case and builds the description; payloads other than the
// message (a status code, a path, an underlying error) stay on the derived type.
//
// The case enumeration is declared beside the derived error rather than inside it, because a
// base cannot name a member of a class that is still being defined; `Kind` below makes it
// reachable as `DerivedError::Kind` all the same.
template <typename KindEnum>
class TypedError : public std::exception {
 public:
  using Kind = KindEnum;

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& localizedDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 protected:
  TypedError(Kind kind, std::string message, std::string description)
      : kind_(kind), message_(std::move(message)), description_(std::move(description)) {}

 private:
  Kind kind_;
  std::string message_;
  std::string description_;
};

}  // namespace tessaphon
