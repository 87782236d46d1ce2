/*
 * Walks an emitter through the life of its sessions. A session opens on demand with 0.0 already
 * queued, takes reports, and ends when it is finished, failed or cancelled by its reader; the next
 * request then yields a different stream. Streams are compared with == for identity and mostly
 * read back through a helper that never waits, so everything runs on one thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "speech/ASR/ProgressEmitter.h"

namespace tessaphon {
namespace {

using namespace std::chrono_literals;

// Everything the stream holds now, without waiting for more; `ended` tells whether it ended.
std::vector<double> drain(ProgressEmitter::Stream stream, bool* ended = nullptr) {
  std::vector<double> values;
  std::optional<double> value;
  for (;;) {
    // The zero wait lets a session that is still open be drained; a blocking read would hang once
    // its queue was empty.
    auto poll = stream.nextFor(0ms, value);
    if (poll != AsyncStreamPoll::value) {
      if (ended) *ended = poll == AsyncStreamPoll::ended;
      return values;
    }
    values.push_back(*value);
  }
}

TEST(ProgressEmitter, NewSessionStartsAtZeroAndStaysTheSameStream) {
  auto emitter = ProgressEmitter::make();
  EXPECT_FALSE(emitter->isActive());
  auto stream = emitter->currentStream();
  EXPECT_TRUE(emitter->isActive());
  EXPECT_TRUE(emitter->currentStream() == stream);
  EXPECT_TRUE(emitter->ensureSession() == stream);
  // One 0.0 although the stream was requested three times: only opening a session queues it.
  EXPECT_EQ(drain(stream), std::vector<double>{0.0});
}

TEST(ProgressEmitter, ReportsAreClampedAndOnlyDeliveredInASession) {
  auto emitter = ProgressEmitter::make();
  emitter->report(0.5);  // no session: nothing happens, none starts
  EXPECT_FALSE(emitter->isActive());

  auto stream = emitter->ensureSession();
  for (double p : {-0.5, 0.3, 1.7, std::nan("")}) emitter->report(p);
  auto values = drain(stream);
  // The opening 0.0 plus four reports; the 0.5 sent before the session is not among them.
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0], 0.0);
  EXPECT_EQ(values[1], 0.0);
  EXPECT_EQ(values[2], 0.3);
  EXPECT_EQ(values[3], 1.0);
  // NaN never equals itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(values[4]));  // not a number passes unchanged
}

TEST(ProgressEmitter, FinishEndsWithOneAndTheNextSessionIsReadyAtOnce) {
  auto emitter = ProgressEmitter::make();
  auto first = emitter->ensureSession();
  emitter->report(0.25);
  emitter->finishSession();
  bool ended = false;
  // The closing 1.0 comes from finishSession(), not from a report, and values queued earlier
  // remain readable after the end.
  EXPECT_EQ(drain(first, &ended), (std::vector<double>{0.0, 0.25, 1.0}));
  EXPECT_TRUE(ended);

  // A long transcription that starts right away reports into the new session, not into the
  // ended one.
  auto second = emitter->currentStream();
  EXPECT_FALSE(second == first);
  emitter->report(0.5);
  emitter->finishSession();
  EXPECT_EQ(drain(second, &ended), (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_TRUE(ended);
}

TEST(ProgressEmitter, FailEndsTheStreamWithTheError) {
  auto emitter = ProgressEmitter::make();
  auto stream = emitter->ensureSession();
  emitter->failSession(std::make_exception_ptr(std::runtime_error("window 2 failed")));
  // The queued 0.0 is delivered first; the error surfaces on the read after it.
  EXPECT_EQ(stream.next(), 0.0);
  try {
    stream.next();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "window 2 failed");
  }
  auto next = emitter->currentStream();
  EXPECT_FALSE(next == stream);
  EXPECT_EQ(drain(next), std::vector<double>{0.0});
}

TEST(ProgressEmitter, FinishWithoutSessionOnlyOpensOne) {
  auto emitter = ProgressEmitter::make();
  emitter->finishSession();
  EXPECT_TRUE(emitter->isActive());
  // Starts as true so that the false checked below must have been written by the drain.
  bool ended = true;
  EXPECT_EQ(drain(emitter->currentStream(), &ended), std::vector<double>{0.0});
  EXPECT_FALSE(ended);
}

TEST(ProgressEmitter, AReaderThatStopsEndsTheSession) {
  auto emitter = ProgressEmitter::make();
  auto stream = emitter->ensureSession();
  stream.cancel();
  auto next = emitter->currentStream();
  EXPECT_FALSE(next == stream);
  EXPECT_EQ(drain(next), std::vector<double>{0.0});
  // The emitter may go away before its streams.
  emitter.reset();
  // Cancelling must work without the emitter, which is already destroyed here.
  next.cancel();
}

}  // namespace
}  // namespace tessaphon
