/*
 * Feeds samples into an AudioStream and checks which chunks come out and at which start times.
 * Chunks are either pulled with readChunkIfAvailable and withChunkIfAvailable or pushed to a bound
 * consumer. A synchronous consumer runs inside write, so its results can be checked on the next
 * line, while an asynchronous one reports through a locked recorder that the test has to wait on.
 * Expected times follow from the start time plus a sample position divided by the rate, and many
 * tests use a rate of 100 or 1000 to keep that arithmetic short.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/MediaSampleBuffer.h"
#include "platform/audio/PcmBuffer.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioStream.h"

namespace tessaphon {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Values rise by one per sample, so a chunk's content shows which positions it was cut from. The
// values used here stay far below 2^24, where float still holds each integer exactly and EXPECT_EQ
// is valid.
std::vector<float> ramp(std::size_t count, float first = 0) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

std::vector<float> filled(std::size_t count, float value) {
  return std::vector<float>(count, value);
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Both vectors grow together: index i in each belongs to the same delivery.
struct Recorded {
  std::vector<std::vector<float>> chunks;
  std::vector<double> times;
};

// Binds a synchronous consumer that keeps what it receives.
std::shared_ptr<Recorded> record(AudioStream& stream) {
  // Shared between the test and the consumer stored in the stream, so the record stays valid
  // whichever is destroyed first. It has no lock and therefore suits only consumers that run on
  // the writing thread.
  auto recorded = std::make_shared<Recorded>();
  stream.bind([recorded](std::vector<float> chunk, double time) {
    recorded->chunks.push_back(std::move(chunk));
    recorded->times.push_back(time);
  });
  return recorded;
}

TEST(AudioStreamTest, SizesFollowFromDurationsAndRate) {
  // At 16000 Hz, 1.0 s gives 16000 samples and a 0.5 s skip gives 8000, which leaves 16000 - 8000
  // = 8000 samples of overlap. The capacity expected without an explicit argument equals chunk
  // plus skip: 16000 + 8000 = 24000.
  AudioStream stream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::startSilent, 16000);
  EXPECT_EQ(stream.chunkSize(), 16000);
  EXPECT_EQ(stream.skipSize(), 8000);
  EXPECT_EQ(stream.overlapSize(), 8000);
  EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.5);
  EXPECT_EQ(stream.bufferCapacity(), 24000);

  // Without a skip the step is the whole chunk, so chunks do not overlap and the capacity becomes
  // 16000 + 16000.
  AudioStream noSkip(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::startSilent, 16000);
  EXPECT_EQ(noSkip.skipSize(), 16000);
  EXPECT_DOUBLE_EQ(noSkip.chunkSkip(), 1.0);
  EXPECT_EQ(noSkip.bufferCapacity(), 32000);
}

TEST(AudioStreamTest, ConstructionRefusesBadGeometryInCheckOrder) {
  struct Case {
    double duration;
    std::optional<double> skip;
    std::optional<double> capacity;
    AudioStreamError::Case expected;
  };
  // A duration of 0.00001 s is 0.16 samples at 16000 Hz, less than one whole sample, so it is
  // refused as chunk and as skip alike. A skip may not exceed the chunk, and a capacity of 0.5 s
  // (8000 samples) cannot hold a chunk of 16000.
  const Case cases[] = {
      {1.0, 1.5, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
      {1.0, 0.00001, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
      {0.00001, std::nullopt, std::nullopt, AudioStreamError::Case::invalidChunkDuration},
      {1.0, 0.5, 0.5, AudioStreamError::Case::bufferTooSmall},
      // Several faults: the chunk is reported before the step, the step before the capacity.
      {0.0, 2.0, 0.0, AudioStreamError::Case::invalidChunkDuration},
      {1.0, 2.0, 0.1, AudioStreamError::Case::invalidChunkSkip},
  };
  for (const auto& c : cases) {
    try {
      AudioStream stream(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::startSilent, 16000,
                         c.capacity);
      ADD_FAILURE() << "no error for duration " << c.duration;
    } catch (const AudioStreamError& error) {
      EXPECT_EQ(error.errorCase(), c.expected) << "duration " << c.duration;
    }
  }
}

TEST(AudioStreamTest, ErrorsHaveTheGenericPlatformText) {
  // EXPECT_STREQ compares the whole text, so the typographic apostrophe and the number at the end
  // must both stay as they are.
  EXPECT_STREQ(AudioStreamError(AudioStreamError::Case::invalidChunkDuration).what(),
               "The operation couldn\u2019t be completed. (Tessaphon.AudioStreamError error 2.)");
  EXPECT_EQ(AudioStreamError(AudioStreamError::Case::bufferTooSmall),
            AudioStreamError(AudioStreamError::Case::bufferTooSmall));
}

TEST(AudioStreamTest, ValuesWithoutSamplePositionsAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW({ AudioStream s(nan); }, std::invalid_argument);
  EXPECT_THROW({ AudioStream s(1.0, nan); }, std::invalid_argument);
  EXPECT_THROW({ AudioStream s(1.0, std::nullopt, inf); }, std::invalid_argument);
  // The two negatives multiply to +16000 samples, which looks like a valid chunk size, so the
  // error has to come from checking the sign and not just the product.
  EXPECT_THROW(
      {
        AudioStream s(-1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::startSilent, -16000);
      },
      std::invalid_argument);

  AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100);
  // Each refused block is exactly one chunk long, so storing either of them would make hasNewChunk
  // true. 1e300 is finite, but multiplied by the rate it is far beyond any integer sample
  // position.
  EXPECT_THROW(stream.write(filled(100, 1), nan), std::invalid_argument);
  EXPECT_THROW(stream.write(filled(100, 1), 1e300), std::invalid_argument);
  EXPECT_FALSE(stream.hasNewChunk()) << "a refused write stores nothing";
}

TEST(AudioStreamTest, WorkedExampleWithFixedSkip) {
  // startSilent places chunk minus skip, 8000 zeros, ahead of the start time. The first 8000 real
  // samples therefore complete a chunk that begins at 10.0 - 0.5 = 9.5.
  AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::startSilent, 16000);
  auto recorded = record(stream);

  const std::vector<float> first = ramp(8000, 1);
  stream.write(first);
  // ASSERT leaves the test on failure, which keeps the indexing below from reading past the end of
  // the vectors.
  ASSERT_EQ(recorded->chunks.size(), 1u);
  EXPECT_DOUBLE_EQ(recorded->times[0], 9.5);
  EXPECT_EQ(recorded->chunks[0], concat({filled(8000, 0), first}));

  // The stream forgot the leading silence: the next chunk starts with the first block.
  const std::vector<float> second = ramp(8000, 10000);
  stream.write(second);
  ASSERT_EQ(recorded->chunks.size(), 2u);
  EXPECT_DOUBLE_EQ(recorded->times[1], 10.0);
  EXPECT_EQ(recorded->chunks[1], concat({first, second}));
}

TEST(AudioStreamTest, WorkedExampleWithMostRecent) {
  AudioStream stream(1.0, 0.5, 10.0, Chunking::useMostRecent, Startup::startSilent, 16000);
  const std::vector<float> block = ramp(20000);
  stream.write(block);

  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  // The newest 16000 of the 20000 written samples begin at index 4000, and 10.0 + 4000 / 16000 =
  // 10.25. Older samples, including the leading silence, are skipped for good.
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 10.25);
  EXPECT_EQ(chunk->chunk, std::vector<float>(block.begin() + 4000, block.end()));
  EXPECT_FALSE(stream.hasNewChunk());

  // 8000 samples stayed, from 10.75 on.
  const std::vector<float> more = ramp(8000, 50000);
  stream.write(more);
  chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 10.75);
  EXPECT_EQ(chunk->chunk, concat({std::vector<float>(block.begin() + 12000, block.end()), more}));
}

TEST(AudioStreamTest, WaitForFullChunkNeedsAWholeChunk) {
  AudioStream stream(1.0, 0.5, 3.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100);
  stream.write(filled(99, 1));
  EXPECT_FALSE(stream.hasNewChunk());
  EXPECT_FALSE(stream.readChunkIfAvailable());
  // The failed read above left the 99 samples in place, so a single further sample completes the
  // chunk. No silence is put in front, hence the start at exactly 3.0.
  stream.write(filled(1, 2));
  ASSERT_TRUE(stream.hasNewChunk());
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk.size(), 100u);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 3.0);
}

TEST(AudioStreamTest, RampUpGrowsByOneStepThenAdvances) {
  AudioStream stream(0.3, 0.1, 2.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 100);
  auto recorded = record(stream);
  // The five blocks join into one ramp from 0 to 49, so the first value of a chunk is also its
  // position in the stream.
  for (int i = 0; i < 5; ++i) stream.write(ramp(10, 10.0f * i));

  ASSERT_EQ(recorded->chunks.size(), 5u);
  // The chunk grows by the 10-sample step until it reaches 30, always starting at 2.0. From then
  // on its start moves by 0.1 s per block: the fourth chunk begins at sample 10, the fifth at
  // sample 20.
  const std::size_t lengths[] = {10, 20, 30, 30, 30};
  const double times[] = {2.0, 2.0, 2.0, 2.1, 2.2};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(recorded->chunks[i].size(), lengths[i]) << i;
    EXPECT_NEAR(recorded->times[i], times[i], 1e-12) << i;
    // Only the chosen branch is evaluated, so the unsigned i - 2 is not computed for i below 2,
    // where it would wrap.
    EXPECT_EQ(recorded->chunks[i].front(), i < 3 ? 0.0f : 10.0f * (i - 2)) << i;
  }
}

TEST(AudioStreamTest, RampUpWithMostRecentTakesTheNewestSamples) {
  AudioStream stream(0.2, 0.1, 0.0, Chunking::useMostRecent, Startup::rampUpChunkSize, 100);
  stream.write(ramp(15));
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  // The first ramp-up chunk is one step long, 10 samples. The newest 10 of the 15 are those with
  // values 5 to 14, starting at 5 / 100 = 0.05 s.
  EXPECT_EQ(chunk->chunk, ramp(10, 5));
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.05);
}

// Blocks stamped with their end time on a 100 Hz clock; the chunk is as long as the audio that
// should result, so one take shows the whole buffer.
TEST(AudioStreamTest, TimestampsAlignBlocksToTheTimeline) {
  struct Case {
    const char* name;
    double chunkSeconds;
    double firstEnd;  // end of 'first' ones
    std::size_t first;
    double secondEnd;  // end of 'second' twos
    std::size_t second;
    std::vector<float> expected;
    double expectedTime;
  };
  // A block starts at its end time minus its length. Late: 1.6 - 0.3 = 1.3, while the buffer ends
  // at 0.3, so 100 zeros fill the gap. Early: 0.75 - 0.5 = 0.25, so the last 25 ones are replaced.
  // Earlier than the buffer: 0.3 - 0.5 = -0.2, so all the ones go and the chunk starts before
  // zero.
  const Case cases[] = {
      {"on time", 1.0, 0.5, 50, 1.0, 50, concat({filled(50, 1), filled(50, 2)}), 0.0},
      {"one second late", 1.6, 0.3, 30, 1.6, 30,
       concat({filled(30, 1), filled(100, 0), filled(30, 2)}), 0.0},
      {"a quarter second early", 0.75, 0.5, 50, 0.75, 50, concat({filled(25, 1), filled(50, 2)}),
       0.0},
      {"earlier than the buffer", 0.5, 0.1, 10, 0.3, 50, filled(50, 2), -0.2},
  };
  for (const auto& c : cases) {
    // The capacity of 400 samples exceeds the longest result, 160, so nothing is lost for lack of
    // room. In each case the first block alone is shorter than the chunk, so a chunk becomes
    // available only after the second write.
    AudioStream stream(c.chunkSeconds, std::nullopt, 0, Chunking::useFixedSkip,
                       Startup::waitForFullChunk, 100, 4.0);
    stream.write(filled(c.first, 1), c.firstEnd);
    stream.write(filled(c.second, 2), c.secondEnd);
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk) << c.name;
    EXPECT_EQ(chunk->chunk, c.expected) << c.name;
    EXPECT_NEAR(chunk->chunkStartTime, c.expectedTime, 1e-12) << c.name;
    EXPECT_FALSE(stream.hasNewChunk()) << c.name;
  }
}

TEST(AudioStreamTest, SilenceLongerThanTheBufferKeepsTheBlockAtItsTime) {
  AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk,
                     100);  // capacity 200
  auto recorded = record(stream);
  // The second block starts at 99.9, so 9980 zeros would be needed after the first one. Only the
  // last 200 samples fit, covering 98.0 to 100.0, which gives one chunk of pure silence and one
  // that ends with the twos.
  stream.write(filled(10, 1), 0.1);
  stream.write(filled(10, 2), 100.0);

  ASSERT_EQ(recorded->chunks.size(), 2u);
  EXPECT_EQ(recorded->chunks[0], filled(100, 0));
  EXPECT_NEAR(recorded->times[0], 98.0, 1e-9);
  EXPECT_EQ(recorded->chunks[1], concat({filled(90, 0), filled(10, 2)}));
  EXPECT_NEAR(recorded->times[1], 99.0, 1e-9);
}

TEST(AudioStreamTest, MostRecentKeepsOnlyTheNewestOfALateLongBlock) {
  AudioStream stream(1.0, 0.5, 0, Chunking::useMostRecent, Startup::waitForFullChunk, 100);
  stream.write(filled(20, 1), 0.2);
  // The block covers 8.5 to 10.0. The newest 100 samples are those from value 50 on, and they
  // start one chunk length before the end, at 9.0.
  stream.write(ramp(150), 10.0);
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk, ramp(100, 50));
  EXPECT_NEAR(chunk->chunkStartTime, 9.0, 1e-9);
}

TEST(AudioStreamTest, EmptyWriteChangesNothing) {
  AudioStream stream(1.0, std::nullopt, 5.0, Chunking::useFixedSkip, Startup::waitForFullChunk,
                     100);
  auto recorded = record(stream);
  // Had the time been taken into account, the next block, which carries no time of its own, would
  // no longer start at 5.0.
  stream.write(std::vector<float>{}, 1000.0);
  stream.write(filled(100, 1));
  ASSERT_EQ(recorded->times.size(), 1u);
  EXPECT_DOUBLE_EQ(recorded->times[0], 5.0) << "the empty block's time was ignored";
}

TEST(AudioStreamTest, ConsumerErrorEndsDeliveryButKeepsLaterChunks) {
  // Room for 300 samples lets a single write leave three chunks ready, so the test can see what
  // happens to those after the first.
  AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100,
                     3.0);
  int calls = 0;
  stream.bind([&](std::vector<float>, double) {
    ++calls;
    throw std::runtime_error("consumer failed");
  });
  // The consumer's exception passes out through write. The chunk it was given counts as consumed,
  // so reading later resumes at 1.0 with sample 100, and exactly two chunks are left.
  EXPECT_THROW(stream.write(ramp(300)), std::runtime_error);
  EXPECT_EQ(calls, 1);

  stream.unbind();
  auto second = stream.readChunkIfAvailable();
  ASSERT_TRUE(second) << "the chunks after the failed one stay in the buffer";
  EXPECT_DOUBLE_EQ(second->chunkStartTime, 1.0);
  EXPECT_EQ(second->chunk.front(), 100.0f);
  EXPECT_TRUE(stream.readChunkIfAvailable());
  EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStreamTest, ConsumerThatUnbindsItselfGetsNothingMore) {
  AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100,
                     3.0);
  int calls = 0;
  // The consumer is removed while it is still running inside write. The binding therefore has to
  // be looked at again before the next chunk, and the remaining two chunks stay stored.
  stream.bind([&](std::vector<float>, double) {
    ++calls;
    stream.unbind();
  });
  stream.write(ramp(300));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stream.hasNewChunk());
}

TEST(AudioStreamTest, ConsumerMayWriteToItsOwnStream) {
  AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100,
                     3.0);
  std::vector<double> times;
  // The inner write happens while the outer one is still delivering, so write must tolerate being
  // entered again from a consumer. The size check limits this to one extra block; otherwise each
  // delivery would cause another.
  stream.bind([&](std::vector<float>, double time) {
    times.push_back(time);
    if (times.size() == 1) stream.write(filled(100, 3));
  });
  stream.write(filled(100, 1));
  EXPECT_EQ(times, (std::vector<double>{0.0, 1.0}));
}

TEST(AudioStreamTest, CollectionsOfTheCallersChoice) {
  AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 100);
  std::deque<float> received;
  stream.bind<std::deque<float>>([&](std::deque<float> chunk, double) { received = chunk; });
  std::list<float> input(100, 4.0f);
  stream.write(input);
  EXPECT_EQ(received, std::deque<float>(100, 4.0f));

  // With no consumer bound, the written samples stay in the stream for withChunkIfAvailable to
  // fetch.
  stream.unbind();
  stream.write(ramp(100));
  // The body's return value comes back in an optional-like result, empty when there is no chunk.
  // The sum of 0 to 99 is 4950, and the 0.0 start value makes accumulate add in double.
  auto sum = stream.withChunkIfAvailable<std::deque<float>>([](std::deque<float> chunk, double) {
    return std::accumulate(chunk.begin(), chunk.end(), 0.0);
  });
  ASSERT_TRUE(sum);
  EXPECT_DOUBLE_EQ(*sum, 4950.0);
  // A body that returns void still yields a result that can be tested for whether a chunk was
  // there.
  EXPECT_FALSE(stream.withChunkIfAvailable<std::vector<float>>([](std::vector<float>, double) {}));

  stream.write(ramp(100));
  // The explicit int is needed because a lambda that only throws would be deduced as returning
  // void, and the value-returning form would go untested.
  EXPECT_THROW(stream.withChunkIfAvailable<std::vector<float>>(
                   [](std::vector<float>, double) -> int { throw std::runtime_error("body"); }),
               std::runtime_error);
  EXPECT_FALSE(stream.hasNewChunk()) << "the chunk is consumed when the body throws";
}

TEST(AudioStreamTest, BuffersAreConvertedToTheStreamFormat) {
  AudioStream stream(0.1, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk,
                     16000);
  auto recorded = record(stream);
  // 4800 frames at 48000 Hz last 0.1 s, which is one chunk of 1600 samples at the stream's 16000
  // Hz.
  audio::PcmBuffer buffer(audio::AudioFormat(audio::CommonFormat::pcmFormatInt16, 48000, 2, true),
                          4800);
  buffer.setFrameLength(4800);
  std::int16_t* samples = buffer.int16ChannelData()[0];
  // Even indices are the left channel and odd ones the right. As 16384 / 32768 = 0.5, the left
  // channel alone gives 0.5, whereas a mix of the two would cancel to 0.
  for (int i = 0; i < 4800 * 2; ++i) samples[i] = (i % 2 == 0) ? 16384 : -16384;
  stream.write(buffer);
  ASSERT_EQ(recorded->chunks.size(), 1u);
  ASSERT_EQ(recorded->chunks[0].size(), 1600u);
  // Sample 800 lies in the middle of the chunk, away from the edges where resampling can distort a
  // constant signal.
  EXPECT_NEAR(recorded->chunks[0][800], 0.5f, 1e-3) << "the left channel, resampled";

  // A sample buffer without a format cannot be converted: the error comes out and nothing is
  // written.
  audio::MediaSampleBuffer formatless(std::nullopt, 1600, std::vector<std::uint8_t>(6400));
  EXPECT_THROW(stream.write(formatless), AudioConverterError);
  stream.unbind();
  EXPECT_FALSE(stream.hasNewChunk());
}

// Waits for an asynchronous consumer to have received `count` chunks.
struct AsyncRecorder {
  // Guards times, which the delivery fills while the test thread reads it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<double> times;

  void add(double time) {
    std::lock_guard lock(mutex);
    times.push_back(time);
    // Notifying under the lock keeps a waiter from returning, and the recorder from going out of
    // scope, before notify_all has finished.
    changed.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so deliveries that came earlier are not missed,
    // and again after each wakeup. After 30 seconds the result is false, which turns a lost
    // delivery into a failure instead of a hang.
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return times.size() >= count; });
  }
};

TEST(AudioStreamTest, AsynchronousConsumerReceivesChunksInStreamOrder) {
  // The capacity of 10000 samples exceeds the 4000 written in total, so no block can be pushed out
  // before it is delivered.
  AudioStream stream(0.01, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 1000,
                     10.0);
  AsyncRecorder recorder;
  std::atomic<bool> writerThread{false};
  const auto writer = std::this_thread::get_id();
  stream.bind(AudioStream::TaskPriority::utility, [&](std::vector<float> chunk, double time) {
    if (std::this_thread::get_id() == writer) writerThread = true;
    // A slow consumer makes a reordering of independent deliveries likely.
    if (chunk.front() == 0.0f) std::this_thread::sleep_for(std::chrono::microseconds(50));
    recorder.add(time);
  });
  EXPECT_EQ(stream.boundPriority(), AudioStream::TaskPriority::utility);

  // Two writers at once; every block is one chunk of 10 samples.
  constexpr int kBlocksPerWriter = 200;
  auto write = [&](float value) {
    for (int i = 0; i < kBlocksPerWriter; ++i) stream.write(filled(10, value));
  };
  std::thread a(write, 0.0f);
  std::thread b(write, 1.0f);
  a.join();
  b.join();
  ASSERT_TRUE(recorder.waitFor(2 * kBlocksPerWriter));

  std::lock_guard lock(recorder.mutex);
  // waitFor is satisfied by at least this many, so the exact count is checked separately to catch
  // duplicates.
  ASSERT_EQ(recorder.times.size(), std::size_t(2 * kBlocksPerWriter));
  // Start times depend only on a chunk's place in the stream, not on which thread wrote it.
  // Whatever way the two writers interleave, delivery i must carry 0.01 * i.
  for (std::size_t i = 0; i < recorder.times.size(); ++i) {
    EXPECT_NEAR(recorder.times[i], 0.01 * i, 1e-9) << "delivery " << i;
  }
  EXPECT_FALSE(writerThread) << "asynchronous consumers never run on the writer's thread";
}

TEST(AudioStreamTest, QueuedDeliveriesOutliveTheStream) {
  // Declared outside the inner scope because the consumer holds a reference to it and queued
  // deliveries still use it while the stream is being destroyed.
  AsyncRecorder recorder;
  {
    AudioStream stream(0.01, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk,
                       1000, 1.0);
    stream.bind(AudioStream::TaskPriority::medium, [&](std::vector<float>, double time) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      recorder.add(time);
    });
    // 500 samples make 50 chunks, and each delivery takes at least a millisecond, so many are
    // normally still queued when the scope ends.
    stream.write(filled(500, 1));
  }
  std::lock_guard lock(recorder.mutex);
  // The count is read without waiting, so it holds only if destroying the stream lets the queued
  // deliveries finish first.
  EXPECT_EQ(recorder.times.size(), 50u);
}

TEST(AudioStreamTest, StreamReleasedByItsOwnDeliveryShutsDownCleanly) {
  // The consumer captures the stream that stores it, a reference cycle that only unbind breaks.
  // Afterwards the queued delivery is the last owner, so the stream is destroyed from within that
  // delivery and must not wait there for the delivery to end.
  auto stream = std::make_shared<AudioStream>(0.01, std::nullopt, 0, Chunking::useFixedSkip,
                                              Startup::waitForFullChunk, 1000);
  AsyncRecorder recorder;
  std::weak_ptr<AudioStream> weak = stream;
  stream->bind(AudioStream::TaskPriority::background,
               [keepAlive = stream, &recorder](std::vector<float>, double time) {
                 // The delay gives the test thread time to unbind and drop its own reference while
                 // the delivery is still under way.
                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 recorder.add(time);
               });
  stream->write(filled(10, 1));
  // The queued delivery now holds the last reference to the stream.
  stream->unbind();
  stream.reset();
  ASSERT_TRUE(recorder.waitFor(1));
  // The recorder is notified before the delivery releases its captured reference, so expiry can
  // come slightly later. Polling allows about three seconds for it.
  for (int i = 0; i < 3000 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tessaphon
