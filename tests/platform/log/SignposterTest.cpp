/*
 * Checks that intervals from a signposter reach the current log backend as a pair of debug
 * entries, begin then end, tied together by an id. The fixture installs a recording backend for
 * the length of each test, so the entries can be read back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/log/RecordingBackend.h"
#include "platform/log/Signposter.h"

namespace tessaphon::logging {
namespace {

class SignposterTest : public ::testing::Test {
 protected:
  // Declared before scoped_, which is initialised from it; members are destroyed in reverse, so
  // the earlier backend is restored before this pointer is released.
  std::shared_ptr<RecordingBackend> recorder_ = std::make_shared<RecordingBackend>();
  ScopedLogBackend scoped_{recorder_};
};

TEST_F(SignposterTest, RecordsBeginAndEndWithNameIdAndDuration) {
  const Signposter signposter("com.kelvarro", "Performance");
  // Taken before the interval begins and read again after it ends, so the recorded duration must
  // lie between the 2 ms sleep and this outer span.
  const auto outerStart = std::chrono::steady_clock::now();
  const auto interval = signposter.beginInterval("ASR.Operation");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  signposter.endInterval(interval);
  const auto outer = std::chrono::steady_clock::now() - outerStart;

  EXPECT_EQ(interval.name, "ASR.Operation");
  EXPECT_NE(interval.id, 0u);
  const auto entries = recorder_->entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.subsystem, "com.kelvarro");
    EXPECT_EQ(entry.category, "Performance");
    EXPECT_EQ(entry.type, LogType::debug);
    ASSERT_TRUE(entry.signpost.has_value());
    EXPECT_EQ(entry.signpost->name, "ASR.Operation");
    EXPECT_EQ(entry.signpost->id, interval.id);
  }
  EXPECT_EQ(entries[0].signpost->phase, SignpostRecord::Phase::begin);
  EXPECT_EQ(entries[1].signpost->phase, SignpostRecord::Phase::end);
  EXPECT_GE(entries[1].signpost->duration, std::chrono::milliseconds(2));
  EXPECT_LE(entries[1].signpost->duration, outer);
}

TEST_F(SignposterTest, IdsAreUniqueAcrossThreads) {
  const Signposter signposter("com.kelvarro", "Performance");
  // One list per thread, sized up front, so the threads append without a lock.
  std::vector<std::vector<std::uint64_t>> ids(4);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < ids.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) {
          auto interval = signposter.beginInterval("ASR.Component");
          ids[t].push_back(interval.id);
          signposter.endInterval(interval);
        }
      });
    }
  }
  std::set<std::uint64_t> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  // 4 threads times 250 intervals give 1000 ids, and two entries for each interval make 2000.
  EXPECT_EQ(unique.size(), 1000u);
  EXPECT_EQ(unique.count(0), 0u);
  EXPECT_EQ(recorder_->entries().size(), 2000u);
}

TEST_F(SignposterTest, WritesNothingWhenDebugEntriesAreOff) {
  recorder_->setEnabled(LogType::debug, false);
  const Signposter signposter("com.kelvarro", "Performance");
  auto interval = signposter.beginInterval("ASR.Operation");
  signposter.endInterval(interval);
  EXPECT_TRUE(recorder_->entries().empty());
  // The id is handed out even when nothing is written, so callers need not care whether logging is
  // on.
  EXPECT_NE(interval.id, 0u);
}

}  // namespace
}  // namespace tessaphon::logging
