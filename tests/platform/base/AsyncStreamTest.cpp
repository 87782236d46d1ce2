#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/AsyncStream.h"

namespace tessaphon {
namespace {

using namespace std::chrono_literals;

TEST(AsyncStream, DeliversBufferedValuesInOrderThenEnds) {
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  EXPECT_TRUE(continuation.yield(1));
  EXPECT_TRUE(continuation.yield(2));
  continuation.finish();
  EXPECT_FALSE(continuation.yield(3));  // after the end: dropped
  EXPECT_EQ(stream.next(), 1);
  EXPECT_EQ(stream.next(), 2);
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStream, ReaderWaitsForAValueFromAnotherThread) {
  auto [stream, continuation] = AsyncStream<std::string>::makeStream();
  std::optional<std::string> out;
  EXPECT_EQ(stream.nextFor(10ms, out), AsyncStreamPoll::timeout);
  std::jthread producer([c = continuation] {
    std::this_thread::sleep_for(20ms);
    c.yield("late");
    c.finish();
  });
  EXPECT_EQ(stream.next(), "late");
  EXPECT_EQ(stream.nextFor(1s, out), AsyncStreamPoll::ended);
}

TEST(AsyncThrowingStream, ErrorArrivesAfterTheBufferedValues) {
  auto [stream, continuation] = AsyncThrowingStream<double>::makeStream();
  continuation.yield(0.5);
  continuation.finish(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(stream.next(), 0.5);
  EXPECT_THROW(stream.next(), std::runtime_error);
  EXPECT_THROW(stream.next(), std::runtime_error);  // the end stays the error
}

TEST(AsyncThrowingStream, TerminationHandlerRunsOnceWithHowTheStreamEnded) {
  struct Case {
    const char* name;
    std::function<void(AsyncThrowingStream<int>&, AsyncThrowingStream<int>::Continuation&)> end;
    bool cancelled;
    bool error;
  };
  const std::vector<Case> cases = {
      {"finish", [](auto&, auto& c) { c.finish(); }, false, false},
      {"fail", [](auto&, auto& c) { c.finish(std::make_exception_ptr(std::logic_error("x"))); },
       false, true},
      {"cancel", [](auto& s, auto&) { s.cancel(); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stream, continuation] = AsyncThrowingStream<int>::makeStream();
    std::vector<AsyncStreamTermination> seen;
    continuation.setOnTermination([&](AsyncStreamTermination how) { seen.push_back(how); });
    continuation.yield(7);
    c.end(stream, continuation);
    // Ending twice, in any way, does not call the handler again.
    continuation.finish();
    stream.cancel();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cancelled, c.cancelled);
    EXPECT_EQ(seen[0].error != nullptr, c.error);
    EXPECT_TRUE(stream.isTerminated());
    if (c.cancelled) {
      EXPECT_EQ(stream.next(), std::nullopt);  // the buffer was discarded
    }
  }
}

TEST(AsyncStream, HandlerMayReenterTheStreamAndHandlesCompareByStream) {
  auto [stream, continuation] = AsyncStream<int>::makeStream();
  auto copy = stream;
  auto other = AsyncStream<int>::makeStream().first;
  EXPECT_TRUE(copy == stream);
  EXPECT_FALSE(other == stream);
  // The handler runs outside the stream's lock, so it can use the stream itself.
  bool yielded = true;
  continuation.setOnTermination(
      [&, c = continuation](AsyncStreamTermination) { yielded = c.yield(1); });
  continuation.finish();
  EXPECT_FALSE(yielded);
  // Installed after the end: runs at once.
  std::atomic<int> late{0};
  continuation.setOnTermination([&](AsyncStreamTermination) { ++late; });
  EXPECT_EQ(late, 1);
}

// A stream nobody can read any more ends as if cancelled, so its producer stops piling values
// up and its termination handler lets go of the producing end; a copy of the reading end keeps
// it open.
TEST(AsyncStream, DestroyingTheLastReaderCancelsTheStream) {
  auto made = AsyncStream<int>::makeStream();
  const auto continuation = made.second;
  std::vector<AsyncStreamTermination> seen;
  continuation.setOnTermination([&](AsyncStreamTermination how) { seen.push_back(how); });
  {
    auto reader = std::move(made.first);
    std::optional<AsyncStream<int>> copy = reader;
    EXPECT_TRUE(continuation.yield(1));
    copy.reset();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(continuation.yield(2));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].cancelled);
  EXPECT_FALSE(continuation.yield(3));
}

}  // namespace
}  // namespace tessaphon
