// The streaming step on the fixture model, whose probability is the chunk's largest sample: a
// chunk of constant value p has probability p.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tests/speech/VAD/VadTestSupport.h"

namespace tessaphon {
namespace {

using testing::constantChunk;
using testing::fixtureManager;
using Kind = VadStreamEvent::Kind;

// The chunk is the one whose step returned the event, while the sample index is where the event is
// placed. The two can lie far apart: an end returned on chunk 5 may point into chunk 2.
struct Seen {
  std::size_t chunk;
  Kind kind;
  std::int64_t sampleIndex;
};

// Runs the chunks (value, length) through one stream and lists its events.
std::vector<Seen> run(VadManager& manager, const std::vector<std::pair<float, std::size_t>>& chunks,
                      const VadSegmentationConfig& config = VadSegmentationConfig::defaults(),
                      VadStreamState* finalState = nullptr) {
  // All progress lives in this state. Each step receives it and hands back a new one, so the
  // assignment at the end of the loop is what links the chunks; without it every chunk would be
  // treated as the first.
  VadStreamState state = manager.makeStreamState();
  std::vector<Seen> events;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto result = manager.processStreamingChunk(
        constantChunk(chunks[i].first, chunks[i].second), state, config, false, 2);
    // Exact equality is meant: the boundary cases below feed neighbouring float values and depend
    // on the model returning them unchanged.
    EXPECT_EQ(result.probability, chunks[i].first);
    if (result.event) {
      // Seconds were not asked for in the call above, so an event carries only its sample index.
      EXPECT_FALSE(result.event->time.has_value());
      events.push_back({i, result.event->kind, result.event->sampleIndex});
    }
    state = result.state;
  }
  if (finalState) *finalState = state;
  return events;
}

// Full-size chunks put chunk i at sample i * 4096, which the expected positions below build on.
std::vector<std::pair<float, std::size_t>> chunksOf(const std::vector<float>& values) {
  std::vector<std::pair<float, std::size_t>> out;
  for (float v : values) out.emplace_back(v, VadManager::chunkSize);
  return out;
}

// Lets EXPECT_EQ compare whole event lists, so a missing, extra or reordered event fails as well
// as a wrong position.
bool operator==(const Seen& a, const Seen& b) {
  return a.chunk == b.chunk && a.kind == b.kind && a.sampleIndex == b.sampleIndex;
}
// GoogleTest prints through this when lists differ; it must stay in the namespace of Seen to be
// found.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{chunk " << s.chunk << (s.kind == Kind::speechStart ? " start " : " end ")
             << s.sampleIndex << "}";
}

TEST(VadStreamingTest, SpeechStartsPaddedAndEndsOnTheFourthSilentChunk) {
  auto manager = fixtureManager();
  VadStreamState state;
  // Start: first chunk, clamped to 0. End: the silence began with chunk 2 (sample 8192) and is
  // long enough on chunk 5 (16384 + 4096 - 12288 = 12288 >= 12000); reported at 8192 + 1600.
  EXPECT_EQ(run(*manager, chunksOf({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}), {}, &state),
            (std::vector<Seen>{{0, Kind::speechStart, 0}, {5, Kind::speechEnd, 8192 + 1600}}));
  EXPECT_FALSE(state.triggered);
  EXPECT_FALSE(state.tempEndSample);
  // The count goes on through the silent chunk that follows the end event.
  EXPECT_EQ(state.processedSamples, 7 * 4096);
  EXPECT_EQ(state.modelState.hiddenState[0], 7.0f);  // the model state travelled too

  // A later start is reported the padding before its chunk began.
  EXPECT_EQ(run(*manager, chunksOf({0.1f, 0.1f, 0.9f})),
            (std::vector<Seen>{{2, Kind::speechStart, 8192 - 1600}}));
  // Speech coming back cancels a pending silence without an event.
  EXPECT_EQ(run(*manager, chunksOf({0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f})),
            (std::vector<Seen>{{0, Kind::speechStart, 0}, {7, Kind::speechEnd, 4 * 4096 + 1600}}));
}

TEST(VadStreamingTest, PendingSilenceIsKeptInTheState) {
  auto manager = fixtureManager();
  VadStreamState state;
  run(*manager, chunksOf({0.9f, 0.1f, 0.1f}), {}, &state);
  // On chunk 2 the silence measures 12288 - 8192 = 4096 samples, short of the 12000 needed, so
  // speech still counts as running.
  EXPECT_TRUE(state.triggered);
  // The second silent chunk leaves this mark where it was. An end event would be placed one chunk
  // before it, where the silence began, plus the padding: 8192 - 4096 + 1600.
  EXPECT_EQ(state.tempEndSample, 2 * 4096);  // the end of the first silent chunk
}

TEST(VadStreamingTest, ThresholdsAndTheirBoundaries) {
  VadSegmentationConfig immediate;
  immediate.minSilenceDuration = 0;  // one silent chunk ends speech at once
  // Computed by the same float subtraction as the expected offset in the configuration tests; a
  // literal 0.7f might differ in the last bit and miss the boundary.
  const float off = 0.85f - 0.15f;
  struct Case {
    const char* name;
    float defaultThreshold;
    std::optional<float> negativeThreshold;
    std::vector<float> values;
    std::vector<Seen> events;
  };
  // Speech starts at a probability equal to the onset, but silence needs one strictly below the
  // offset. Thus 0.85 starts, a value equal to the offset keeps speech going, and the next smaller
  // float ends it. The last two cases reach the limits: 0.9 + 0.15 = 1.05 is capped at 1, so that
  // 1.0 can still start speech, and 0.1 - 0.15 = -0.05 is raised to 0.01, so that 0.009 can still
  // end it.
  const Case cases[] = {
      {"onset and offset themselves",
       0.85f,
       std::nullopt,
       {0.85f, off, off, std::nextafter(off, 0.0f)},
       {{0, Kind::speechStart, 0}, {3, Kind::speechEnd, 3 * 4096 + 1600}}},
      {"just below the onset starts nothing",
       0.85f,
       std::nullopt,
       {std::nextafter(0.85f, 0.0f), 0.5f},
       {}},
      {"negative threshold 0.4: onset 0.55 whatever the manager says",
       0.99f,
       0.4f,
       {0.5f, 0.56f, 0.4f, 0.39f},
       {{1, Kind::speechStart, 4096 - 1600}, {3, Kind::speechEnd, 3 * 4096 + 1600}}},
      {"negative threshold 0.9: onset capped at 1",
       0.5f,
       0.9f,
       {0.99f, 1.0f, 0.5f},
       {{1, Kind::speechStart, 4096 - 1600}, {2, Kind::speechEnd, 2 * 4096 + 1600}}},
      {"threshold 0.1: offset raised to 0.01",
       0.1f,
       std::nullopt,
       {0.1f, 0.01f, 0.009f},
       {{0, Kind::speechStart, 0}, {2, Kind::speechEnd, 2 * 4096 + 1600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VadConfig vad;
    vad.defaultThreshold = c.defaultThreshold;
    // The default threshold belongs to the manager's configuration, so each case builds its own
    // manager.
    auto manager = fixtureManager("vad_fixture.mlmodelc", vad);
    VadSegmentationConfig config = immediate;
    config.negativeThreshold = c.negativeThreshold;
    EXPECT_EQ(run(*manager, chunksOf(c.values), config), c.events);
  }
}

TEST(VadStreamingTest, PositionsCountEachChunksOwnLength) {
  auto manager = fixtureManager();
  VadStreamState state;
  // 100 + 4096 + 5000 samples; the speech chunk of 5000 began at 4196.
  EXPECT_EQ(run(*manager, {{0.1f, 100}, {0.1f, 4096}, {0.9f, 5000}}, {}, &state),
            (std::vector<Seen>{{2, Kind::speechStart, 4196 - 1600}}));
  // Counting a fixed 4096 per chunk would give 12288 here and place the start at 8192 - 1600
  // instead of 2596.
  EXPECT_EQ(state.processedSamples, 9196);
}

TEST(VadStreamingTest, EventTimesAreRoundedToTheAskedDecimals) {
  auto manager = fixtureManager();
  struct Case {
    std::size_t silenceBefore;  // samples before the speech chunk
    int decimals;
    std::int64_t index;
    double time;
  } cases[] = {{22080, 2, 20480, 1.28}, {5600, 1, 4000, 0.3}, {5600, 0, 4000, 0.0}, {0, 3, 0, 0.0}};
  // The start lies 1600 samples before the speech chunk: 22080 - 1600 = 20480, which is 1.28 s.
  // For 5600 it is 4000, exactly 0.25 s, and one decimal gives 0.3, so a tie rounds up and not to
  // the even digit. With no silence before it, the start is clamped to 0.
  for (const auto& c : cases) {
    VadStreamState state = manager->makeStreamState();
    if (c.silenceBefore) {
      state = manager
                  ->processStreamingChunk(constantChunk(0.1f, c.silenceBefore), state, {}, true,
                                          c.decimals)
                  .state;
    }
    const auto result =
        manager->processStreamingChunk(constantChunk(0.9f), state, {}, true, c.decimals);
    ASSERT_TRUE(result.event);
    EXPECT_TRUE(result.event->isStart());
    // Rounding touches only the time; the sample index stays exact even when the time becomes 0.0.
    EXPECT_EQ(result.event->sampleIndex, c.index);
    EXPECT_EQ(result.event->time, c.time);
  }
}

TEST(VadStreamingTest, ASilentStreamNeverTriggers) {
  auto manager = fixtureManager();
  VadStreamState state;
  std::vector<std::pair<float, std::size_t>> chunks(50, {0.1f, 4096});
  EXPECT_TRUE(run(*manager, chunks, {}, &state).empty());
  EXPECT_FALSE(state.triggered);
}

// One manager, several streams in turn: each stream's events depend on its own state only.
TEST(VadStreamingTest, InterleavedStreamsOnOneManagerAreIndependent) {
  auto manager = fixtureManager();
  const std::vector<std::vector<float>> streams{{0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f},
                                                {0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f},
                                                {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}};
  // Every stream gets its own copy of the initial state.
  std::vector<VadStreamState> states(streams.size(), manager->makeStreamState());
  std::vector<std::vector<Seen>> interleaved(streams.size());
  for (std::size_t i = 0; i < 6; ++i) {
    // Switching streams after every step means that anything the manager remembered from one call
    // would reach another stream's next chunk.
    for (std::size_t s = 0; s < streams.size(); ++s) {
      const auto r =
          manager->processStreamingChunk(constantChunk(streams[s][i]), states[s], {}, false, 2);
      if (r.event) interleaved[s].push_back({i, r.event->kind, r.event->sampleIndex});
      states[s] = r.state;
    }
  }
  for (std::size_t s = 0; s < streams.size(); ++s) {
    std::vector<std::pair<float, std::size_t>> alone;
    for (float v : streams[s]) alone.emplace_back(v, 4096);
    EXPECT_EQ(interleaved[s], run(*manager, alone)) << "stream " << s;
    // Each state has seen just its own six steps, although the manager ran eighteen in the
    // interleaved loop.
    EXPECT_EQ(states[s].modelState.hiddenState[0], 6.0f);
  }
}

TEST(VadStreamingTest, BadConfigurationsAndOverflowingPositionsAreRefused) {
  auto manager = fixtureManager();
  VadSegmentationConfig badPadding;
  badPadding.speechPadding = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(manager->processStreamingChunk(constantChunk(0.9f), {}, badPadding, false, 2),
               std::invalid_argument);
  VadSegmentationConfig badSilence;
  badSilence.minSilenceDuration = std::numeric_limits<double>::infinity();
  EXPECT_THROW(manager->processStreamingChunk(constantChunk(0.9f), {}, badSilence, false, 2),
               std::invalid_argument);
  // Fields the streaming step does not read do not stop it.
  VadSegmentationConfig unread;
  // The full validation refuses this value, since it lies outside 0 to 1; the streaming step
  // checks only what it uses.
  unread.silenceThresholdForSplit = 7;
  EXPECT_NO_THROW(manager->processStreamingChunk(constantChunk(0.9f), {}, unread, false, 2));

  // Decimal places of event times: 0 to 15, whether or not seconds are asked for; beyond them
  // the times would come out infinite or NaN.
  for (int places :
       {-1, 16, 400, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    for (bool seconds : {true, false}) {
      EXPECT_THROW(manager->processStreamingChunk(constantChunk(0.9f), {}, {}, seconds, places),
                   std::invalid_argument)
          << places;
    }
  }
  VadStreamState late;
  // At 2^50 samples the time is about 7e10 seconds. Scaled by 10^15 for fifteen decimals it no
  // longer fits a 64-bit integer, so the rounding has to cope with that and still give a finite
  // result.
  late.processedSamples = std::int64_t{1} << 50;
  for (int places : {0, 15}) {
    const auto result = manager->processStreamingChunk(constantChunk(0.9f), late, {}, true, places);
    ASSERT_TRUE(result.event && result.event->time);
    EXPECT_TRUE(std::isfinite(*result.event->time)) << places;
    // The tolerance of one second covers rounding to whole seconds, which can move the time by up
    // to half a second.
    EXPECT_NEAR(*result.event->time, static_cast<double>(late.processedSamples - 1600) / 16000,
                1.0) << places;
  }

  VadStreamState nearEnd;
  // Adding a chunk of 4096 samples to this position passes the largest 64-bit value. Signed
  // overflow is undefined in C++, so it has to be detected before the addition.
  nearEnd.processedSamples = std::numeric_limits<std::int64_t>::max() - 100;
  EXPECT_THROW(manager->processStreamingChunk(constantChunk(0.9f), nearEnd, {}, false, 2),
               std::overflow_error);
  VadStreamState oddSilence;
  oddSilence.triggered = true;
  // The silence length is the current position minus this mark, and 4096 minus the smallest 64-bit
  // value does not fit. The chunk must be quiet and the state triggered for that subtraction to be
  // reached.
  oddSilence.tempEndSample = std::numeric_limits<std::int64_t>::min();
  EXPECT_THROW(manager->processStreamingChunk(constantChunk(0.1f), oddSilence, {}, false, 2),
               std::overflow_error);
}

TEST(VadStreamingTest, AFailedStepReportsTheModelError) {
  VadManager manager(VadConfig::defaults(), ml::MLModelPtr{});
  // Making a state works without a model; it stands outside the expectation so that only the step
  // itself can satisfy it.
  const VadStreamState state = manager.makeStreamState();
  EXPECT_THROW(manager.processStreamingChunk(constantChunk(0.9f), state, {}, false, 2), VadError);
}

}  // namespace
}  // namespace tessaphon
