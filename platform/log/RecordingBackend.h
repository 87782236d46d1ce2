#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/log/LogBackend.h"

namespace tessaphon::logging {

// Keeps every entry in memory, in arrival order, for tests. Every type starts enabled.
class RecordingBackend final : public LogBackend {
 public:
  void setEnabled(LogType type, bool enabled);
  bool isEnabled(LogType type) const override;
  void write(const LogEntry& entry) override;

  std::vector<LogEntry> entries() const;
  void clear();

 private:
  std::atomic<unsigned> enabledMask_{0x1Fu};
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

}  // namespace tessaphon::logging
