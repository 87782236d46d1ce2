/*
 * Lets a test check what was logged while the object lived, by filtering copies of the recorded
 * entries.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/log/RecordingBackend.h"

namespace tessaphon::testing {

// Records every log entry while it lives; the lines of one category, signpost marks left out.
class LogCapture {
 public:
  std::vector<logging::LogEntry> lines(const std::string& category) const {
    std::vector<logging::LogEntry> out;
    for (const auto& e : recorder_->entries()) {
      if (e.category == category && !e.signpost) out.push_back(e);
    }
    return out;
  }
  bool contains(const std::string& category, logging::LogType type,
                const std::string& message) const {
    for (const auto& e : lines(category)) {
      // The whole message must match exactly, and a signpost never does, since lines() drops it.
      if (e.type == type && e.message == message) return true;
    }
    return false;
  }
  std::vector<logging::LogEntry> signposts() const {
    std::vector<logging::LogEntry> out;
    for (const auto& e : recorder_->entries()) {
      if (e.signpost) out.push_back(e);
    }
    return out;
  }

 private:
  std::shared_ptr<logging::RecordingBackend> recorder_ =
      std::make_shared<logging::RecordingBackend>();
  // Must stay declared after recorder_, which initialises it; members are destroyed in reverse, so
  // this one goes first.
  logging::ScopedLogBackend scoped_{recorder_};
};

}  // namespace tessaphon::testing
