#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Where the package's log entries go. The logger and the signposter hand finished entries to the
// process-wide backend; the backend decides which types it keeps and where they end up.
namespace tessaphon::logging {

// The system log's entry types, in rising severity. `defaultType` is the log's plain default
// type (the package's notice level lands there).
enum class LogType : int { debug = 0, info = 1, defaultType = 2, error = 3, fault = 4 };
const char* logTypeName(LogType type);

// The begin or end mark of a timed interval (see Signposter).
struct SignpostRecord {
  enum class Phase { begin, end };
  Phase phase = Phase::begin;
  std::string name;
  std::uint64_t id = 0;
  std::chrono::nanoseconds duration{0};  // end marks only: time since the matching begin
};

struct LogEntry {
  std::string subsystem;
  std::string category;
  LogType type = LogType::defaultType;
  std::string message;
  std::optional<SignpostRecord> signpost;  // set on interval marks only
};

class LogBackend {
 public:
  virtual ~LogBackend() = default;
  // Cheap: callers ask before they build an entry.
  virtual bool isEnabled(LogType type) const = 0;
  // Never fails towards the caller; a backend that cannot deliver drops the entry.
  virtual void write(const LogEntry& entry) = 0;
};

// Keeps nothing.
class NullBackend final : public LogBackend {
 public:
  bool isEnabled(LogType) const override { return false; }
  void write(const LogEntry&) override {}
};

// The process-wide backend. Until one is installed it is the journal when journald's socket
// exists, else the null backend.
std::shared_ptr<LogBackend> logBackend();
// Installs `backend` for every logger and signposter of the process; nullptr restores the default.
void setLogBackend(std::shared_ptr<LogBackend> backend);
std::shared_ptr<LogBackend> makeDefaultLogBackend();

// Installs a backend for the lifetime of the object and puts the previous one back (tests).
class ScopedLogBackend {
 public:
  explicit ScopedLogBackend(std::shared_ptr<LogBackend> backend);
  ~ScopedLogBackend();
  ScopedLogBackend(const ScopedLogBackend&) = delete;
  ScopedLogBackend& operator=(const ScopedLogBackend&) = delete;

 private:
  std::shared_ptr<LogBackend> previous_;
};

}  // namespace tessaphon::logging
