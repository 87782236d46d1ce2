/*
 * Checks the monitor that times blocks of work, marks them as log intervals and averages the
 * finished sessions. Each fixture test runs a block through the monitor and then compares three
 * traces of it: the returned value and times, the entries captured by the recording backend, and
 * the aggregate. Sessions add a record to the aggregate and log an info line, while components
 * only leave interval marks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/RecordingBackend.h"
#include "speech/ASR/PerformanceMonitor.h"

namespace tessaphon {
namespace {

using logging::SignpostRecord;

class PerformanceMonitorTest : public ::testing::Test {
 protected:
  // Interval marks of the monitor, as "begin ASR.Operation" and so on.
  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    for (const auto& entry : recorder_->entries()) {
      if (!entry.signpost || entry.category != "Performance") continue;
      // Runs for each mark collected, so a test that calls marks() also checks the subsystem its
      // intervals were logged under.
      EXPECT_EQ(entry.subsystem, AppLogger::defaultSubsystem());
      out.push_back((entry.signpost->phase == SignpostRecord::Phase::begin ? "begin " : "end ") +
                    entry.signpost->name);
    }
    return out;
  }
  std::vector<std::string> infoLines() const {
    std::vector<std::string> out;
    for (const auto& entry : recorder_->entries()) {
      if (entry.type == logging::LogType::info && entry.category == "Performance") {
        out.push_back(entry.message);
      }
    }
    return out;
  }

  // Members are built in declaration order, so the recorder must stay above the scope that
  // installs it. Both exist before a test body creates its monitor.
  std::shared_ptr<logging::RecordingBackend> recorder_ =
      std::make_shared<logging::RecordingBackend>();
  logging::ScopedLogBackend scoped_{recorder_};
};

ASRPerformanceMetrics record(float rtfx, double time, float peak) {
  ASRPerformanceMetrics m;
  m.rtfx = rtfx;
  m.totalProcessingTime = time;
  m.peakMemoryMB = peak;
  return m;
}

// Times and speeds are averaged, (10 + 20) / 2 = 15 and (1 + 3) / 2 = 2, but memory takes the
// maximum, 300 from the first record. An empty list gives no aggregate, which avoids a division by
// zero samples.
TEST(AggregatedMetricsTest, AveragesTheRecords) {
  EXPECT_FALSE(AggregatedMetrics::of({}));
  const auto aggregate = AggregatedMetrics::of({record(10, 1.0, 300), record(20, 3.0, 200)});
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->averageRTFx, 15.0f);
  EXPECT_EQ(aggregate->averageProcessingTime, 2.0);
  EXPECT_EQ(aggregate->maxMemoryMB, 300.0f);
  EXPECT_EQ(aggregate->sampleCount, 2);
  EXPECT_EQ(aggregate->summary(),
            "Aggregated Metrics (2 samples):\n"
            "- Average RTFx: 15.0x real-time\n"
            "- Average Processing Time: 2.000s\n"
            "- Max Memory Usage: 300.0 MB");
}

TEST_F(PerformanceMonitorTest, SessionKeepsARecordOfTheOperation) {
  PerformanceMonitor monitor;
  EXPECT_FALSE(monitor.getAggregatedMetrics());

  // The 30 is the audio length that the speed factor is computed from; sleep_for waits at least
  // the given time, which gives the lower bound of 0.02 s below.
  auto session = monitor.trackSession("transcribe", 30.0f, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::string("hello");
  });
  EXPECT_EQ(session.result, "hello");
  const ASRPerformanceMetrics& m = session.metrics;
  EXPECT_EQ(m.preprocessorTime, 0);
  EXPECT_EQ(m.encoderTime, 0);
  EXPECT_EQ(m.decoderTime, 0);
  EXPECT_GE(m.totalProcessingTime, 0.02);
  // The time is narrowed to float before the division, as the exact comparison needs the same
  // rounding as the monitor's own result.
  EXPECT_EQ(m.rtfx, 30.0f / static_cast<float>(m.totalProcessingTime));
  EXPECT_GT(m.peakMemoryMB, 1.0f) << "resident memory of this process";
  EXPECT_FALSE(m.gpuUtilization);
  EXPECT_TRUE(m.summary().ends_with("- GPU Utilization: N/A"));

  EXPECT_EQ(infoLines(), std::vector<std::string>{"transcribe completed: " + m.summary()});
  EXPECT_EQ(marks(), (std::vector<std::string>{"begin ASR.Operation", "end ASR.Operation"}));

  const auto aggregate = monitor.getAggregatedMetrics();
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->sampleCount, 1);
  EXPECT_EQ(aggregate->maxMemoryMB, m.peakMemoryMB);

  monitor.reset();
  EXPECT_FALSE(monitor.getAggregatedMetrics());
}

// The exception passes through to the caller and skips everything after the block: the end mark,
// the info line and the record. A begin mark without an end is therefore the expected trace of a
// failed session.
TEST_F(PerformanceMonitorTest, FailedBlockLeavesNoRecord) {
  PerformanceMonitor monitor;
  EXPECT_THROW(monitor.trackSession("transcribe", 1.0f,
                                    []() -> int { throw std::runtime_error("model failed"); }),
               std::runtime_error);
  EXPECT_FALSE(monitor.getAggregatedMetrics());
  EXPECT_TRUE(infoLines().empty());
  EXPECT_EQ(marks(), std::vector<std::string>{"begin ASR.Operation"});
}

TEST_F(PerformanceMonitorTest, ComponentIsTimedButNotKept) {
  PerformanceMonitor monitor;
  // One block returns nothing and the other an int, so both forms of the call are covered.
  auto component = monitor.trackComponent(
      "encoder", [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
  EXPECT_GE(component.time, 0.01);
  auto value = monitor.trackComponent("decoder", [] { return 7; });
  EXPECT_EQ(value.result, 7);
  EXPECT_FALSE(monitor.getAggregatedMetrics());
  EXPECT_TRUE(infoLines().empty());
  EXPECT_EQ(marks(), (std::vector<std::string>{"begin ASR.Component", "end ASR.Component",
                                               "begin ASR.Component", "end ASR.Component"}));
}

TEST_F(PerformanceMonitorTest, OperationsMayOverlap) {
  PerformanceMonitor monitor;
  // Makes the first session outlast the start of the second. Either thread may get there first,
  // because the promise keeps its signal until the future waits for it.
  std::promise<void> secondStarted;
  std::thread first([&] {
    // Waits inside its block for a second session, which could not start if the monitor were
    // locked while a block runs.
    monitor.trackSession("first", 1.0f, [&] { secondStarted.get_future().wait(); });
  });
  monitor.trackSession("second", 1.0f, [&] {
    // No record can exist yet: the first session is still held back by the promise, and the second
    // is inside its own block. The call also shows that the monitor can be queried from within a
    // block.
    EXPECT_FALSE(monitor.getAggregatedMetrics());
    secondStarted.set_value();
  });
  // The first session adds its record on its own thread, so the count of 2 is certain only after
  // the join.
  first.join();
  const auto aggregate = monitor.getAggregatedMetrics();
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->sampleCount, 2);
}

}  // namespace
}  // namespace tessaphon
