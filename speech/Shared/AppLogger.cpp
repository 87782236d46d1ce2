#include "speech/Shared/AppLogger.h"

#include <unistd.h>

#include <charconv>
#include <ctime>
#include <mutex>
#include <utility>

#include "speech/Shared/LogConsole.h"

namespace tessaphon {
namespace {

struct DefaultSubsystem {
  std::mutex mutex;
  std::string value = "com.kelvarro";
};

DefaultSubsystem& defaultSubsystemSlot() {
  // Never destroyed: components may create loggers while other threads are shutting down.
  static DefaultSubsystem* slot = new DefaultSubsystem;
  return *slot;
}

void appendPadded(std::string& out, int value, int width) {
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  const auto length = static_cast<int>(result.ptr - digits);
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(digits, result.ptr);
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
  if (rawValue < 0 || rawValue > 5) return std::nullopt;
  return static_cast<Level>(rawValue);
}

const char* AppLogger::label(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::notice:
      return "NOTICE";
    case Level::warning:
      return "WARN";
    case Level::error:
      return "ERROR";
    case Level::fault:
      return "FAULT";
  }
  return "INFO";
}

logging::LogType AppLogger::logType(Level level) {
  switch (level) {
    case Level::debug:
      return logging::LogType::debug;
    case Level::info:
      return logging::LogType::info;
    case Level::notice:
      return logging::LogType::defaultType;
    case Level::warning:
    case Level::error:
      return logging::LogType::error;
    case Level::fault:
      return logging::LogType::fault;
  }
  return logging::LogType::defaultType;
}

std::string AppLogger::mirrorLine(Level level, std::string_view category, std::string_view message,
                                  std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto wholeSeconds = floor<seconds>(time);
  const auto millis = static_cast<int>(duration_cast<milliseconds>(time - wholeSeconds).count());
  const std::time_t seconds = system_clock::to_time_t(wholeSeconds);
  std::tm local{};
  localtime_r(&seconds, &local);

  std::string line;
  line.reserve(48 + category.size() + message.size());
  line += '[';
  appendPadded(line, local.tm_hour, 2);
  line += ':';
  appendPadded(line, local.tm_min, 2);
  line += ':';
  appendPadded(line, local.tm_sec, 2);
  line += '.';
  appendPadded(line, millis, 3);
  line += "] [";
  line += label(level);
  line += "] [Tessaphon.";
  line += category;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

std::string AppLogger::defaultSubsystem() {
  DefaultSubsystem& slot = defaultSubsystemSlot();
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  DefaultSubsystem& slot = defaultSubsystemSlot();
  std::lock_guard lock(slot.mutex);
  slot.value = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const {
  const logging::LogType type = logType(level);
  // The entry is only built when the backend keeps this type: debug and info stay cheap.
  auto backend = logging::logBackend();
  if (backend->isEnabled(type)) {
    backend->write(logging::LogEntry{subsystem_, category_, type, std::string(message), {}});
  }
  // A disabled log type never hides a warning from standard error.
  if (level >= Level::warning) logToConsole(level, message);
}

void AppLogger::logToConsole(Level level, std::string_view message) const {
  if (level >= Level::warning) {
    logToConsoleSynchronously(level, category_, message);
    return;
  }
  // No level reaches this branch (log() mirrors warnings and above only); the serialised
  // console stays as the alternative writer.
  LogConsole::shared().write(level, category_, message);
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view category,
                                          std::string_view message) {
  const std::string line = mirrorLine(level, category, message, std::chrono::system_clock::now());
  // One write per line, no lock, no buffer: concurrent lines reach the kernel whole. A failed
  // write is deliberately ignored; there is nowhere left to report it.
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;
}

}  // namespace tessaphon
