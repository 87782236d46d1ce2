#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/RecordingBackend.h"

namespace tessaphon::testing {

// The 256-value unit vector along axis `axis`.
inline std::vector<float> axis(std::size_t axis, std::size_t size = 256) {
  std::vector<float> v(size, 0.0f);
  v[axis] = 1.0f;
  return v;
}

// A unit vector whose cosine with axis `a` is `cosine`, turned towards axis `b`.
inline std::vector<float> atCosine(std::size_t a, std::size_t b, double cosine,
                                   std::size_t size = 256) {
  std::vector<float> v(size, 0.0f);
  v[a] = static_cast<float>(cosine);
  v[b] = static_cast<float>(std::sqrt(1.0 - cosine * cosine));
  return v;
}

inline std::vector<float> scaled(std::vector<float> v, float factor) {
  for (float& x : v) x *= factor;
  return v;
}

// Records the log entries of one test.
class LogCapture {
 public:
  LogCapture()
      : backend_(std::make_shared<logging::RecordingBackend>()), scope_(backend_) {}

  // Messages of one category, in order.
  std::vector<std::string> messages(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& e : backend_->entries()) {
      if (e.category == category && !e.signpost) out.push_back(e.message);
    }
    return out;
  }
  bool contains(const std::string& category, const std::string& message) const {
    const auto all = messages(category);
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // The type of the first entry with this message.
  logging::LogType typeOf(const std::string& message) const {
    for (const auto& e : backend_->entries()) {
      if (e.message == message) return e.type;
    }
    return logging::LogType::fault;
  }
  void clear() { backend_->clear(); }

 private:
  std::shared_ptr<logging::RecordingBackend> backend_;
  logging::ScopedLogBackend scope_;
};

}  // namespace tessaphon::testing
