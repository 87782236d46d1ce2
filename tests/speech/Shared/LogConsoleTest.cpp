/*
 * Redirects a standard stream of this process, writes one message through the shared console and
 * compares the captured text with the one expected.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "speech/Shared/LogConsole.h"
#include "tests/speech/Shared/FdCapture.h"

namespace tessaphon {
namespace {

using Level = AppLogger::Level;
using testing::FdCapture;

TEST(LogConsole, WritesTheMirrorLineForEveryLabel) {
  const struct {
    Level level;
    const char* label;
  } rows[] = {{Level::debug, "DEBUG"},  {Level::info, "INFO"},   {Level::notice, "NOTICE"},
              {Level::warning, "WARN"}, {Level::error, "ERROR"}, {Level::fault, "FAULT"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    FdCapture err(STDERR_FILENO);
    LogConsole::shared().write(row.level, "Performance", "a\nb");
    err.restore();
    // The time is matched by its shape alone, while the rest is literal: "[12:34:56.789] [WARN]
    // [Tessaphon.Performance] a", a line break, "b" and a final line break would pass.
    const std::regex line(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[)" + std::string(row.label) +
                          R"(\] \[Tessaphon\.Performance\] a\nb\n$)");
    EXPECT_TRUE(std::regex_match(err.text(), line)) << err.text();
  }
}

TEST(LogConsole, ReportsAFailedWriteOnStandardOutput) {
  FdCapture out(STDOUT_FILENO);
  {
    // Writing to /dev/full fails with ENOSPC. The inner scope ends first, so this capture is gone
    // before standard output is restored and compared.
    FdCapture full(STDERR_FILENO, "/dev/full");
    LogConsole::shared().write(Level::warning, "ASR", "lost");
  }
  out.restore();
  EXPECT_EQ(out.text(),
            "Fatal: Failed to write to standard error. Underlying error: No space left on "
            "device\n");
}

TEST(LogConsole, SharedIsOneInstance) { EXPECT_EQ(&LogConsole::shared(), &LogConsole::shared()); }

}  // namespace
}  // namespace tessaphon
