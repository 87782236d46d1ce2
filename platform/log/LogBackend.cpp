/*
 * Holds the process-wide log backend in one slot behind a mutex. The first logBackend() call
 * creates the default if none is installed, and callers get a shared_ptr, so a backend replaced
 * meanwhile lives on until its last user lets go. ScopedLogBackend swaps a backend in and later
 * restores the earlier one through the same two functions.
 */
#include "platform/log/LogBackend.h"

#include <mutex>
#include <utility>

#include "platform/log/JournalBackend.h"

namespace tessaphon::logging {
namespace {

struct BackendSlot {
  std::mutex mutex;
  std::shared_ptr<LogBackend> backend;
};

BackendSlot& slot() {
  // Never destroyed: loggers may still write from other threads' exit paths.
  static BackendSlot* instance = new BackendSlot;
  return *instance;
}

}  // namespace

const char* logTypeName(LogType type) {
  switch (type) {
    case LogType::debug:
      return "debug";
    case LogType::info:
      return "info";
    case LogType::defaultType:
      return "default";
    case LogType::error:
      return "error";
    case LogType::fault:
      return "fault";
  }
  return "default";
}

std::shared_ptr<LogBackend> makeDefaultLogBackend() {
  auto journal = std::make_shared<JournalBackend>();
  if (journal->available()) return journal;
  return std::make_shared<NullBackend>();
}

std::shared_ptr<LogBackend> logBackend() {
  BackendSlot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.backend) s.backend = makeDefaultLogBackend();
  return s.backend;
}

void setLogBackend(std::shared_ptr<LogBackend> backend) {
  BackendSlot& s = slot();
  std::lock_guard lock(s.mutex);
  s.backend = backend ? std::move(backend) : makeDefaultLogBackend();
}

// The current backend is saved before the new one goes in; scopes that nest must end in reverse
// order.
ScopedLogBackend::ScopedLogBackend(std::shared_ptr<LogBackend> backend) : previous_(logBackend()) {
  setLogBackend(std::move(backend));
}

ScopedLogBackend::~ScopedLogBackend() { setLogBackend(std::move(previous_)); }

}  // namespace tessaphon::logging
