#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/LogBackend.h"

namespace tessaphon {

// The package's logger: one value per component and category. Every entry goes to the system
// log under the logger's subsystem and category; warnings, errors and faults are also written
// at once, one line each, to standard error.
class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
  // Level from its raw value: 0 to 5, otherwise none.
  static std::optional<Level> levelFromRawValue(int rawValue);
  // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
  static const char* label(Level level);
  // System-log type of a level: debug and info as themselves, notice as the default type,
  // warning and error both as error, fault as fault.
  static logging::LogType logType(Level level);
  // The standard-error line "[HH:mm:ss.SSS] [LABEL] [Tessaphon.<category>] <message>\n", local
  // wall-clock time with the milliseconds cut, not rounded.
  static std::string mirrorLine(Level level, std::string_view category, std::string_view message,
                                std::chrono::system_clock::time_point time);

  // Subsystem that loggers made by AppLogger(category) take; initially "com.kelvarro".
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void notice(std::string_view message) const { log(Level::notice, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }

  void log(Level level, std::string_view message) const;

 private:
  void logToConsole(Level level, std::string_view message) const;
  static void logToConsoleSynchronously(Level level, std::string_view category,
                                        std::string_view message);

  std::string subsystem_;
  std::string category_;
};

}  // namespace tessaphon
