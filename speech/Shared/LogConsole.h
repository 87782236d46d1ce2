#pragma once

#include <mutex>
#include <string_view>

#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// A serialised writer of the logger's standard-error lines: one caller at a time, each line
// written completely. A failed write is reported once on standard output.
class LogConsole {
 public:
  static LogConsole& shared();

  void write(AppLogger::Level level, std::string_view category, std::string_view message);

  LogConsole(const LogConsole&) = delete;
  LogConsole& operator=(const LogConsole&) = delete;

 private:
  LogConsole() = default;

  std::mutex mutex_;
};

}  // namespace tessaphon
