#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tessaphon::net {

// SHA-256 over data that arrives in pieces (a download as it streams in), so that a file can be
// checked against the digest its listing gives without being read a second time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits. Further updates
  // continue from the same state.
  std::string hexDigest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaphon::net
