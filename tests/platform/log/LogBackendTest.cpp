/*
 * Exercises the log backends and the choice of the one in use. The journal backend is pointed at a
 * socket path in a temporary folder, so its availability depends on what a test binds there, and
 * its output is checked as a list of field strings without reading the socket. The selection test
 * swaps the process-wide backend and checks that nested scopes undo this in reverse order. The
 * recording backend is checked for order, switched-off types and writes from several threads.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/log/JournalBackend.h"
#include "platform/log/LogBackend.h"
#include "platform/log/RecordingBackend.h"
#include "tests/support/TestSupport.h"

namespace tessaphon::logging {
namespace {

const LogType kAllTypes[] = {LogType::debug, LogType::info, LogType::defaultType, LogType::error,
                             LogType::fault};

// A bound datagram socket standing in for journald's.
class FakeJournalSocket {
 public:
  // Binding creates the file at the path, which is what the backend finds. Errors are kept in
  // bound_ instead of thrown, so a test has to assert bound() before relying on the socket.
  explicit FakeJournalSocket(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the field, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~FakeJournalSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(JournalBackend, DisabledForEveryTypeWhenTheSocketIsAbsent) {
  testing::TempDir dir;
  JournalBackend journal(dir / "journal" / "socket");
  EXPECT_FALSE(journal.available());
  journal.setMinimumType(LogType::debug);
  for (LogType type : kAllTypes) EXPECT_FALSE(journal.isEnabled(type)) << logTypeName(type);
  // Called although the type is disabled: a caller that skips isEnabled must still get a plain
  // return when there is no socket.
  journal.write(LogEntry{"com.kelvarro", "ASR", LogType::fault, "dropped", {}});  // no effect
}

TEST(JournalBackend, EnabledFromTheMinimumTypeWhenTheSocketExists) {
  testing::TempDir dir;
  FakeJournalSocket socket(dir / "socket");
  ASSERT_TRUE(socket.bound());
  JournalBackend journal(dir / "socket");
  ASSERT_TRUE(journal.available());

  // The minimum before any call to setMinimumType is info, so debug entries are off unless asked
  // for.
  EXPECT_EQ(journal.minimumType(), LogType::info);
  EXPECT_FALSE(journal.isEnabled(LogType::debug));
  for (LogType type : {LogType::info, LogType::defaultType, LogType::error, LogType::fault}) {
    EXPECT_TRUE(journal.isEnabled(type)) << logTypeName(type);
  }
  journal.setMinimumType(LogType::debug);
  EXPECT_TRUE(journal.isEnabled(LogType::debug));
  // The minimum itself counts as enabled: with error set, defaultType just below it is off while
  // error and fault stay on.
  journal.setMinimumType(LogType::error);
  EXPECT_FALSE(journal.isEnabled(LogType::defaultType));
  EXPECT_TRUE(journal.isEnabled(LogType::error));
  EXPECT_TRUE(journal.isEnabled(LogType::fault));
}

// The order is the point here: the backend is built before the socket is bound, and must keep its
// first answer even though the path exists by the time it is asked.
TEST(JournalBackend, SocketIsLookedForOnlyOnce) {
  testing::TempDir dir;
  JournalBackend before(dir / "socket");
  FakeJournalSocket socket(dir / "socket");
  ASSERT_TRUE(socket.bound());
  EXPECT_FALSE(before.available());
  EXPECT_FALSE(before.isEnabled(LogType::fault));
}

// Syslog levels, where a smaller number is more severe. Level 4 is skipped, so defaultType is 5
// and error goes straight to 3.
TEST(JournalBackend, PriorityPerType) {
  const std::pair<LogType, int> rows[] = {{LogType::debug, 7},
                                          {LogType::info, 6},
                                          {LogType::defaultType, 5},
                                          {LogType::error, 3},
                                          {LogType::fault, 2}};
  for (auto [type, priority] : rows) EXPECT_EQ(JournalBackend::priority(type), priority);
}

TEST(JournalBackend, FieldsCarryTheMessageAsDataAndTheNamesAsFields) {
  // The message holds a percent sign, a conversion and a line break: it must not be used as a
  // format string, and the break must stay inside the one MESSAGE field instead of starting
  // another.
  const LogEntry entry{
      "com.kelvarro", "DownloadUtils", LogType::error, "100% of %s\nsecond line", {}};
  EXPECT_EQ(JournalBackend::fields(entry),
            (std::vector<std::string>{
                "MESSAGE=100% of %s\nsecond line", "PRIORITY=3", "SYSLOG_IDENTIFIER=com.kelvarro",
                "TESSAPHON_SUBSYSTEM=com.kelvarro", "TESSAPHON_CATEGORY=DownloadUtils"}));
}

TEST(JournalBackend, SignpostFields) {
  LogEntry begin{"com.kelvarro", "Performance", LogType::debug, "ASR.Operation",
                 SignpostRecord{SignpostRecord::Phase::begin, "ASR.Operation", 42, {}}};
  LogEntry end = begin;
  // 1500 microseconds plus 999 nanoseconds must come out as 1500: the fraction is cut off, not
  // rounded up to 1501.
  end.signpost = SignpostRecord{SignpostRecord::Phase::end, "ASR.Operation", 42,
                                std::chrono::microseconds{1500} + std::chrono::nanoseconds{999}};
  const std::vector<std::string> common = {
      "MESSAGE=ASR.Operation", "PRIORITY=7", "SYSLOG_IDENTIFIER=com.kelvarro",
      "TESSAPHON_SUBSYSTEM=com.kelvarro", "TESSAPHON_CATEGORY=Performance"};
  auto expectedBegin = common;
  // A begin record carries no duration field, since the interval has not ended yet.
  expectedBegin.insert(expectedBegin.end(),
                       {"TESSAPHON_SIGNPOST=begin", "TESSAPHON_SIGNPOST_NAME=ASR.Operation",
                        "TESSAPHON_SIGNPOST_ID=42"});
  auto expectedEnd = common;
  expectedEnd.insert(expectedEnd.end(),
                     {"TESSAPHON_SIGNPOST=end", "TESSAPHON_SIGNPOST_NAME=ASR.Operation",
                      "TESSAPHON_SIGNPOST_ID=42", "TESSAPHON_SIGNPOST_DURATION_USEC=1500"});
  EXPECT_EQ(JournalBackend::fields(begin), expectedBegin);
  EXPECT_EQ(JournalBackend::fields(end), expectedEnd);
}

TEST(LogBackendSelection, DefaultFollowsTheJournalSocketAndInstalledBackendsAreRestored) {
  // The expected default depends on the machine running the test: a journal backend where the
  // system socket exists, a null backend otherwise, as on many containers.
  const bool journald = std::filesystem::exists(JournalBackend::defaultSocketPath);
  auto isDefault = [journald](const std::shared_ptr<LogBackend>& backend) {
    return journald ? dynamic_cast<JournalBackend*>(backend.get()) != nullptr
                    : dynamic_cast<NullBackend*>(backend.get()) != nullptr;
  };
  EXPECT_TRUE(isDefault(logBackend()));
  EXPECT_TRUE(isDefault(makeDefaultLogBackend()));

  auto outer = std::make_shared<RecordingBackend>();
  {
    ScopedLogBackend scoped(outer);
    EXPECT_EQ(logBackend(), outer);
    auto inner = std::make_shared<RecordingBackend>();
    {
      ScopedLogBackend nested(inner);
      EXPECT_EQ(logBackend(), inner);
    }
    // Leaving the nested scope brings back the backend that was installed when it opened, not the
    // default.
    EXPECT_EQ(logBackend(), outer);
    // Installing null selects the default again, so logBackend() still has something to return.
    setLogBackend(nullptr);
    EXPECT_TRUE(isDefault(logBackend()));
  }
  // The outer scope restores what it found on entry, even though the backend was changed by hand
  // inside it.
  EXPECT_TRUE(isDefault(logBackend()));
}

TEST(NullBackend, KeepsNothing) {
  NullBackend null;
  for (LogType type : kAllTypes) EXPECT_FALSE(null.isEnabled(type));
}

TEST(RecordingBackend, KeepsEntriesInOrderAndHonoursDisabledTypes) {
  RecordingBackend recorder;
  for (LogType type : kAllTypes) EXPECT_TRUE(recorder.isEnabled(type));
  recorder.setEnabled(LogType::info, false);
  EXPECT_FALSE(recorder.isEnabled(LogType::info));
  EXPECT_TRUE(recorder.isEnabled(LogType::debug));
  recorder.setEnabled(LogType::info, true);
  EXPECT_TRUE(recorder.isEnabled(LogType::info));

  // Both categories and types differ between the two entries, so a swap of the order would show.
  recorder.write(LogEntry{"s", "a", LogType::info, "one", {}});
  recorder.write(LogEntry{"s", "b", LogType::fault, "two", {}});
  auto entries = recorder.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "one");
  EXPECT_EQ(entries[1].category, "b");
  EXPECT_EQ(entries[1].type, LogType::fault);
  recorder.clear();
  EXPECT_TRUE(recorder.entries().empty());
}

TEST(RecordingBackend, ConcurrentWritersLoseNoEntry) {
  RecordingBackend recorder;
  {
    // The inner block matters: destroying the vector joins the threads, so every write is done
    // before the entries are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&recorder, t] {
        for (int i = 0; i < 500; ++i) {
          recorder.write(LogEntry{"s", std::to_string(t), LogType::info, std::to_string(i), {}});
        }
      });
    }
  }
  const auto entries = recorder.entries();
  ASSERT_EQ(entries.size(), 4000u);
  // next[t] is the number expected from writer t. Entries of different writers may interleave
  // freely, but a lost, repeated or reordered one makes its writer's count disagree.
  std::vector<int> next(8, 0);  // each writer's entries keep their own order
  for (const auto& e : entries) {
    const int t = std::stoi(e.category);
    EXPECT_EQ(e.message, std::to_string(next[t]++));
  }
}

}  // namespace
}  // namespace tessaphon::logging
