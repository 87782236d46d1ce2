/*
 * Exercises AppLogger at both of its outputs: entries sent to the log backend, and the text line
 * mirrored to standard error for warning, error and fault. The fixture swaps in a recording
 * backend, while FdCapture collects what the mirror writes, so a single call can be checked on
 * both sides. Tests clear the recorder, capture, log, restore and then compare, in that order.
 * Time stamps vary from run to run, so captured lines are compared after the stamp is stripped;
 * the stamp itself is checked separately with fixed times and time zones.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/RecordingBackend.h"
#include "speech/Shared/AppLogger.h"
#include "tests/speech/Shared/FdCapture.h"

namespace tessaphon {
namespace {

using logging::LogType;
using Level = AppLogger::Level;
using testing::FdCapture;

// Keeps the line feed on each piece, so a comparison also proves that the line was ended. A last
// piece without one is returned as it is: "a\nb" gives "a\n" and "b", and empty text gives no
// lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

const std::regex kTimePrefix(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] )");

// The fixed part of a mirror line after the time stamp.
std::string afterTime(const std::string& line) {
  // A line without a stamp comes back wrapped in a marker, so the caller's comparison fails and
  // its message shows the offending text.
  std::smatch match;
  if (!std::regex_search(line, match, kTimePrefix)) return "<no time stamp: " + line + ">";
  return line.substr(static_cast<std::size_t>(match.length(0)));
}

// Sets the process-wide TZ variable for one scope and puts it back on destruction. The environment
// is shared, so no other thread may read or change it meanwhile.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = ::getenv("TZ")) saved_ = old;
    hadOld_ = ::getenv("TZ") != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (hadOld_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  // Tells an unset TZ from one set to an empty string; the first has to be removed again, not set
  // to "".
  bool hadOld_ = false;
};

class AppLoggerTest : public ::testing::Test {
 protected:
  // Declared before scoped_, because members are initialised in order and scoped_ takes this
  // pointer.
  std::shared_ptr<logging::RecordingBackend> recorder_ =
      std::make_shared<logging::RecordingBackend>();
  logging::ScopedLogBackend scoped_{recorder_};
};

struct LevelRow {
  int raw;
  Level level;
  const char* label;
  LogType type;
};

TEST(AppLoggerLevels, RawValuesLabelsAndLogTypes) {
  const LevelRow rows[] = {
      {0, Level::debug, "DEBUG", LogType::debug},
      {1, Level::info, "INFO", LogType::info},
      {2, Level::notice, "NOTICE", LogType::defaultType},
      {3, Level::warning, "WARN", LogType::error},
      {4, Level::error, "ERROR", LogType::error},
      {5, Level::fault, "FAULT", LogType::fault},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(AppLogger::levelFromRawValue(row.raw), row.level);
    EXPECT_EQ(static_cast<int>(row.level), row.raw);
    EXPECT_STREQ(AppLogger::label(row.level), row.label);
    EXPECT_EQ(AppLogger::logType(row.level), row.type);
  }
  // The two neighbours of the valid range 0 to 5 and the extremes of int have to give no level
  // instead of being clamped.
  for (int raw : {-1, 6, INT_MIN, INT_MAX}) {
    EXPECT_EQ(AppLogger::levelFromRawValue(raw), std::nullopt) << raw;
  }
}

TEST(AppLoggerMirrorLine, LocalWallClockWithTruncatedMilliseconds) {
  using namespace std::chrono;
  // The base is a UTC instant, 5 March 2024 at 09:41:07, so the rows' zones alone decide the
  // printed hour.
  const auto base = sys_days{year{2024} / 3 / 5} + hours{9} + minutes{41} + seconds{7};
  struct Row {
    const char* tz;
    system_clock::duration offset;
    const char* stamp;
  };
  // The fourth offset lands on the last second of the day: 09:41:07 plus 14:18:52 is 23:59:59, and
  // rounding its 999.9 ms up would carry into the next day. In POSIX TZ strings the sign is
  // reversed, so "TST-2" lies ahead of UTC and 09:41 prints as 11:41.
  const Row rows[] = {
      {"UTC", milliseconds{250}, "[09:41:07.250]"},
      {"UTC", microseconds{999999}, "[09:41:07.999]"},  // cut, never rounded up to .000
      {"UTC", microseconds{1999}, "[09:41:07.001]"},
      {"UTC", hours{14} + minutes{18} + seconds{52} + microseconds{999900}, "[23:59:59.999]"},
      {"TST-2", milliseconds{5}, "[11:41:07.005]"},  // two hours east of UTC
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stamp);
    // Lives for one row, so the previous zone is back before the next row sets its own.
    TimeZone zone(row.tz);
    EXPECT_EQ(AppLogger::mirrorLine(Level::warning, "DownloadUtils", "Retrying", base + row.offset),
              std::string(row.stamp) + " [WARN] [Tessaphon.DownloadUtils] Retrying\n");
  }
}

TEST_F(AppLoggerTest, WarningAndAboveWriteOneLineEachLowerLevelsNone) {
  struct Row {
    // A pointer to a const member function lets one loop body drive all six level methods.
    void (AppLogger::*call)(std::string_view) const;
    const char* label;  // nullptr: nothing on standard error
    LogType type;
  };
  const Row rows[] = {
      {&AppLogger::debug, nullptr, LogType::debug},
      {&AppLogger::info, nullptr, LogType::info},
      {&AppLogger::notice, nullptr, LogType::defaultType},
      {&AppLogger::warning, "WARN", LogType::error},
      {&AppLogger::error, "ERROR", LogType::error},
      {&AppLogger::fault, "FAULT", LogType::fault},
  };
  const AppLogger logger("com.example.host", "ChunkProcessor");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label ? row.label : "quiet level");
    // Without this the entries of earlier rows would add up and the count of one below would fail.
    recorder_->clear();
    FdCapture err(STDERR_FILENO);
    (logger.*row.call)("window 3 of 7");
    err.restore();

    const std::string text = err.text();
    if (row.label) {
      // The count is asserted first, since afterTime strips just the leading stamp and would leave
      // a second line in the text.
      ASSERT_EQ(splitLines(text).size(), 1u) << text;
      EXPECT_EQ(afterTime(text),
                "[" + std::string(row.label) + "] [Tessaphon.ChunkProcessor] window 3 of 7\n");
    } else {
      EXPECT_EQ(text, "");
    }
    // Checked for quiet levels too: debug, info and notice skip the mirror but still reach the
    // backend.
    const auto entries = recorder_->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subsystem, "com.example.host");
    EXPECT_EQ(entries[0].category, "ChunkProcessor");
    EXPECT_EQ(entries[0].type, row.type);
    EXPECT_EQ(entries[0].message, "window 3 of 7");
    EXPECT_FALSE(entries[0].signpost.has_value());
  }
}

TEST_F(AppLoggerTest, MessagesAreWrittenVerbatim) {
  // The length is given explicitly, 6 + 1 + 5 bytes, because construction from a plain literal
  // would stop at the NUL.
  const std::string withNul("before\0after", 12);
  const std::string messages[] = {
      "",                          // the line ends "] " and the added line feed
      "first\nsecond\n",           // line feeds kept; exactly one more is added
      "%s %d %n %@ {} \\n",        // no formatting of values inside the logger
      "caf\xc3\xa9 \xe2\x9c\x93",  // UTF-8 bytes pass unchanged
      withNul,
  };
  const AppLogger logger("ASR");
  for (const auto& message : messages) {
    SCOPED_TRACE(message);
    recorder_->clear();
    FdCapture err(STDERR_FILENO);
    logger.error(message);
    err.restore();
    // The whole capture is compared rather than split lines, because a message may hold line feeds
    // of its own.
    EXPECT_EQ(afterTime(err.text()), "[ERROR] [Tessaphon.ASR] " + message + "\n");
    const auto entries = recorder_->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, message);
  }
}

TEST_F(AppLoggerTest, DefaultSubsystemIsReadWhenALoggerIsCreated) {
  // The default subsystem is static state shared by the whole process, so the test first makes
  // sure that it starts from the expected value.
  ASSERT_EQ(AppLogger::defaultSubsystem(), "com.kelvarro");
  const AppLogger before("Early");
  AppLogger::setDefaultSubsystem("org.example.dictation");
  const AppLogger after("Late");
  // Put back before the first ASSERT that could leave the test early, so later tests find the
  // usual default.
  AppLogger::setDefaultSubsystem("com.kelvarro");

  EXPECT_EQ(before.subsystem(), "com.kelvarro");
  EXPECT_EQ(after.subsystem(), "org.example.dictation");
  EXPECT_EQ(after.category(), "Late");

  // The mirror's "Tessaphon." tag is fixed text, whatever the subsystem.
  FdCapture err(STDERR_FILENO);
  before.info("one");
  after.warning("two");
  err.restore();
  EXPECT_EQ(afterTime(err.text()), "[WARN] [Tessaphon.Late] two\n");
  const auto entries = recorder_->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].subsystem, "com.kelvarro");
  EXPECT_EQ(entries[1].subsystem, "org.example.dictation");
}

TEST_F(AppLoggerTest, DisabledLogTypeSuppressesTheEntryButNeverTheMirror) {
  // Warning and error share LogType::error, so this one switch silences both in the backend. With
  // fault and debug off as well, info is the one call below that still leaves an entry, while the
  // three upper levels still write their mirror lines.
  recorder_->setEnabled(LogType::error, false);
  recorder_->setEnabled(LogType::fault, false);
  recorder_->setEnabled(LogType::debug, false);
  const AppLogger logger("MLArrayCache");
  FdCapture err(STDERR_FILENO);
  logger.debug("d");
  logger.info("i");
  logger.warning("w");
  logger.error("e");
  logger.fault("f");
  err.restore();

  const auto lines = splitLines(err.text());
  ASSERT_EQ(lines.size(), 3u) << err.text();
  EXPECT_EQ(afterTime(lines[0]), "[WARN] [Tessaphon.MLArrayCache] w\n");
  EXPECT_EQ(afterTime(lines[1]), "[ERROR] [Tessaphon.MLArrayCache] e\n");
  EXPECT_EQ(afterTime(lines[2]), "[FAULT] [Tessaphon.MLArrayCache] f\n");
  const auto entries = recorder_->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "i");
}

TEST_F(AppLoggerTest, ConcurrentWarningsReachStandardErrorAsWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  const std::string padding(300, 'x');
  FdCapture err(STDERR_FILENO);
  {
    // The jthreads join when this block ends, so all writes are finished before the capture is
    // restored.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes it; padding outlives the threads
      // and may be shared by reference.
      threads.emplace_back([t, &padding] {
        // Each thread has a logger of its own, so lines must stay whole across separate instances,
        // not just within one.
        const AppLogger logger("Worker" + std::to_string(t));
        for (int i = 0; i < kPerThread; ++i) logger.warning(padding + std::to_string(i));
      });
    }
  }
  err.restore();

  // The single \d after Worker holds for at most ten threads. Two interleaved writes would break
  // this pattern or change the count of 8 * 200 = 1600 lines.
  const std::regex whole(
      R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[WARN\] \[Tessaphon\.Worker\d\] x{300}\d+\n$)");
  const auto lines = splitLines(err.text());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_EQ(recorder_->entries().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(AppLoggerTest, FailedMirrorWriteIsIgnored) {
  const AppLogger logger("DownloadUtils");
  // Standard output is captured as well, to show that a failed mirror write is not redirected
  // there.
  FdCapture out(STDOUT_FILENO);
  {
    // Writes to /dev/full fail with ENOSPC on Linux. The call has to return normally and still
    // leave its backend entry.
    FdCapture full(STDERR_FILENO, "/dev/full");
    logger.fault("disk is full");
  }
  out.restore();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(recorder_->entries().size(), 1u);
}

}  // namespace
}  // namespace tessaphon
