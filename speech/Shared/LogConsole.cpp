/*
 * Formats a log line and pushes it to standard error with raw write calls, under the mutex of one
 * process-wide instance.
 */
#include "speech/Shared/LogConsole.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

namespace tessaphon {

LogConsole& LogConsole::shared() {
  // Lives for the process: threads may still log while static objects are destroyed.
  static LogConsole* instance = new LogConsole;
  return *instance;
}

void LogConsole::write(AppLogger::Level level, std::string_view category,
                       std::string_view message) {
  std::lock_guard lock(mutex_);
  // The clock is read under the lock, so time stamps are taken in the order the lines come out.
  const std::string line =
      AppLogger::mirrorLine(level, category, message, std::chrono::system_clock::now());
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it.
      const int code = n < 0 ? errno : EIO;
      const std::string report = "Fatal: Failed to write to standard error. Underlying error: " +
                                 std::generic_category().message(code) + "\n";
      std::fwrite(report.data(), 1, report.size(), stdout);
      std::fflush(stdout);
      return;
    }
    // After a short write, say 50 of 120 bytes, the next turn sends the remaining 70.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tessaphon
