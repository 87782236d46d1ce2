#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/RecordingBackend.h"

namespace tessaphon::testing {

// Records every log entry while it lives, for the online and the offline diarizer's tests.
// Signpost marks are kept apart from the lines.
class LogCapture {
 public:
  LogCapture() : backend_(std::make_shared<logging::RecordingBackend>()), scope_(backend_) {}

  // The lines of one category, in order.
  std::vector<logging::LogEntry> lines(const std::string& category) const {
    std::vector<logging::LogEntry> out;
    for (const auto& e : backend_->entries()) {
      if (e.category == category && !e.signpost) out.push_back(e);
    }
    return out;
  }
  // Their messages.
  std::vector<std::string> messages(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& e : lines(category)) out.push_back(e.message);
    return out;
  }
  bool contains(const std::string& category, const std::string& message) const {
    const auto all = messages(category);
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  bool contains(const std::string& category, logging::LogType type,
                const std::string& message) const {
    for (const auto& e : lines(category)) {
      if (e.type == type && e.message == message) return true;
    }
    return false;
  }
  // The type of the first entry with this message.
  logging::LogType typeOf(const std::string& message) const {
    for (const auto& e : backend_->entries()) {
      if (e.message == message) return e.type;
    }
    return logging::LogType::fault;
  }
  std::vector<logging::LogEntry> signposts() const {
    std::vector<logging::LogEntry> out;
    for (const auto& e : backend_->entries()) {
      if (e.signpost) out.push_back(e);
    }
    return out;
  }
  void clear() { backend_->clear(); }

 private:
  std::shared_ptr<logging::RecordingBackend> backend_;
  logging::ScopedLogBackend scope_;
};

}  // namespace tessaphon::testing
