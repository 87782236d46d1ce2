/*
 * Stores copies of log entries under a mutex, while an atomic bit mask answers isEnabled();
 * write() itself does not look at the mask, so the caller has to ask first.
 */
#include "platform/log/RecordingBackend.h"

namespace tessaphon::logging {
namespace {
// The type's value is the bit number: error, with the value 3, maps to 0x08.
unsigned bit(LogType type) { return 1u << static_cast<unsigned>(type); }
}  // namespace

void RecordingBackend::setEnabled(LogType type, bool enabled) {
  if (enabled) {
    enabledMask_.fetch_or(bit(type));
  } else {
    enabledMask_.fetch_and(~bit(type));
  }
}

bool RecordingBackend::isEnabled(LogType type) const {
  return (enabledMask_.load() & bit(type)) != 0;
}

void RecordingBackend::write(const LogEntry& entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
}

std::vector<LogEntry> RecordingBackend::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void RecordingBackend::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace tessaphon::logging
