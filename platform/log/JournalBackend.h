#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/log/LogBackend.h"

namespace tessaphon::logging {

// Entries to the systemd journal, one native entry each, with the subsystem and the category as
// fields of their own (MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, TESSAPHON_SUBSYSTEM,
// TESSAPHON_CATEGORY). Machines without journald (containers, CI) have no socket; the backend is
// then disabled for every type instead of failing one send per entry.
class JournalBackend final : public LogBackend {
 public:
  static constexpr const char* defaultSocketPath = "/run/systemd/journal/socket";

  // The socket is looked for once, here. The entries themselves always go to journald's own
  // socket; `socketPath` only decides whether the backend takes them.
  explicit JournalBackend(const std::filesystem::path& socketPath = defaultSocketPath);

  bool available() const { return available_; }
  // Types below the minimum are disabled; the minimum starts at info, so debug is off.
  void setMinimumType(LogType type) { minimum_.store(static_cast<int>(type)); }
  LogType minimumType() const { return static_cast<LogType>(minimum_.load()); }

  bool isEnabled(LogType type) const override;
  void write(const LogEntry& entry) override;

  // Syslog priority of a type: debug 7, info 6, default 5, error 3, fault 2.
  static int priority(LogType type);
  // The "FIELD=value" items of one entry, in the order they are sent.
  static std::vector<std::string> fields(const LogEntry& entry);

 private:
  bool available_ = false;
  std::atomic<int> minimum_{static_cast<int>(LogType::info)};
};

}  // namespace tessaphon::logging
