// The chunk step and whole-input processing on fixture models whose outputs are known exactly:
// probability = max of the 4096 new samples, hidden + 1, cell + sum of the 64 context samples.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>

#include "platform/audio/PcmBuffer.h"
#include "tests/speech/VAD/VadTestSupport.h"

namespace tessaphon {
namespace {

using testing::constantChunk;
using testing::fixtureManager;

std::vector<float> ramp(std::size_t length, float scale) {
  std::vector<float> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<float>(i) * scale;
  return out;
}

float sumOf(const std::vector<float>& values, std::size_t from, std::size_t to) {
  return std::accumulate(values.begin() + from, values.begin() + to, 0.0f);
}

TEST(VadChunkTest, OneStepCarriesStateAndContextToTheNext) {
  auto manager = fixtureManager();
  ASSERT_TRUE(manager->isAvailable());
  const auto first = ramp(4096, 1.0f / 8192);

  const VadResult a = manager->processChunk(first);
  EXPECT_FLOAT_EQ(a.probability, 4095.0f / 8192);
  EXPECT_FALSE(a.isVoiceActive);
  EXPECT_GT(a.processingTime, 0.0);
  EXPECT_EQ(a.outputState.hiddenState, std::vector<float>(128, 1.0f));
  EXPECT_EQ(a.outputState.cellState, std::vector<float>(128, 0.0f));  // zero context at first
  EXPECT_EQ(a.outputState.context, std::vector<float>(first.end() - 64, first.end()));

  const VadResult b = manager->processChunk(constantChunk(0.9f), a.outputState);
  EXPECT_FLOAT_EQ(b.probability, 0.9f);
  EXPECT_TRUE(b.isVoiceActive);
  EXPECT_EQ(b.outputState.hiddenState, std::vector<float>(128, 2.0f));
  for (float c : b.outputState.cellState) EXPECT_NEAR(c, sumOf(first, 4032, 4096), 1e-4);
  EXPECT_EQ(b.outputState.context, std::vector<float>(64, 0.9f));
}

// Chunks of other lengths are used as 4096 samples: cut, or held at their last sample.
TEST(VadChunkTest, ChunksAreNormalisedToOneChunk) {
  auto manager = fixtureManager();

  const VadResult empty = manager->processChunk({});
  EXPECT_EQ(empty.probability, 0.0f);
  EXPECT_EQ(empty.outputState.context, std::vector<float>(64, 0.0f));

  // All negative: padding with zeros would raise the maximum to 0.
  std::vector<float> shortChunk(100, -0.5f);
  shortChunk[10] = -0.25f;
  shortChunk.back() = -0.375f;
  const VadResult held = manager->processChunk(shortChunk);
  EXPECT_EQ(held.probability, -0.25f);
  EXPECT_EQ(held.outputState.context, std::vector<float>(64, -0.375f));

  std::vector<float> longChunk = ramp(5000, 1.0f / 16384);
  longChunk[4500] = 0.99f;  // beyond the chunk: never seen
  const VadResult cut = manager->processChunk(longChunk);
  EXPECT_EQ(cut.probability, 4095.0f / 16384);
  EXPECT_EQ(cut.outputState.context,
            std::vector<float>(longChunk.begin() + 4032, longChunk.begin() + 4096));
}

TEST(VadChunkTest, StateVectorsOfOtherLengthsAreCopiedAsFarAsTheyGo) {
  auto manager = fixtureManager();
  // A full state first: the shorter one after it must not see what is left of it.
  manager->processChunk(constantChunk(0.1f),
                        VadState{std::vector<float>(128, 9.0f), std::vector<float>(128, 9.0f),
                                 std::vector<float>(64, 9.0f)});
  VadState state{{1, 2, 3}, std::vector<float>(200, 5.0f), std::vector<float>(10, 0.5f)};
  const VadResult r = manager->processChunk(constantChunk(0.1f), state);
  std::vector<float> hidden(128, 1.0f);
  hidden[0] = 2, hidden[1] = 3, hidden[2] = 4;
  EXPECT_EQ(r.outputState.hiddenState, hidden);
  // Cell: its first 128 values plus the context sum, which counts the 10 given samples only.
  EXPECT_EQ(r.outputState.cellState, std::vector<float>(128, 10.0f));

  state.context = ramp(100, 1.0f);  // only the first 64 are context
  const VadResult longer = manager->processChunk(constantChunk(0.1f), state);
  EXPECT_EQ(longer.outputState.cellState, std::vector<float>(128, 5.0f + 63 * 64 / 2));
}

TEST(VadChunkTest, VoiceIsActiveFromTheThresholdOn) {
  VadConfig config;
  config.defaultThreshold = 0.5f;
  auto manager = fixtureManager("vad_fixture.mlmodelc", config);
  EXPECT_TRUE(manager->processChunk(constantChunk(0.5f)).isVoiceActive);
  EXPECT_FALSE(manager->processChunk(constantChunk(std::nextafter(0.5f, 0.0f))).isVoiceActive);
  EXPECT_TRUE(fixtureManager()->processChunk(constantChunk(0.85f)).isVoiceActive);
  EXPECT_EQ(manager->currentConfig().defaultThreshold, 0.5f);
}

TEST(VadChunkTest, ProcessChainsEveryChunkFromZeros) {
  auto manager = fixtureManager();
  std::vector<float> samples = ramp(3 * 4096 + 1, 1.0f / 65536);
  samples.back() = 0.7f;  // the last chunk is this one sample, held for 4096
  const auto results = manager->process(samples);
  ASSERT_EQ(results.size(), 4u);
  float cell = 0;
  for (std::size_t k = 0; k < results.size(); ++k) {
    EXPECT_EQ(results[k].outputState.hiddenState[0], static_cast<float>(k + 1)) << k;
    if (k > 0) cell += sumOf(samples, 4096 * k - 64, 4096 * k);
    EXPECT_NEAR(results[k].outputState.cellState[127], cell, 1e-3) << k;
  }
  EXPECT_EQ(results[3].probability, 0.7f);
  EXPECT_EQ(results[3].outputState.context, std::vector<float>(64, 0.7f));

  // A second call starts from zeros again.
  EXPECT_EQ(manager->process(samples)[0].outputState.hiddenState[0], 1.0f);
}

TEST(VadChunkTest, BufferInTheTargetFormatGivesTheSameResultsAsItsSamples) {
  auto manager = fixtureManager();
  const auto samples = ramp(9000, 1.0f / 9000);
  audio::PcmBuffer buffer(
      audio::AudioFormat(audio::CommonFormat::pcmFormatFloat32, 16000, 1, false), 9000);
  buffer.setFrameLength(9000);
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData()[0]);
  const auto fromBuffer = manager->process(buffer);
  const auto fromSamples = manager->process(samples);
  ASSERT_EQ(fromBuffer.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(fromBuffer[k].probability, fromSamples[k].probability);
    EXPECT_EQ(fromBuffer[k].outputState.cellState, fromSamples[k].outputState.cellState);
  }
}

TEST(VadChunkTest, WithoutAModelNothingRunsAndChunksFail) {
  VadManager manager(VadConfig::defaults(), ml::MLModelPtr{});
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_TRUE(manager.process(std::vector<float>{}).empty());  // never reaches the model
  try {
    manager.processChunk(constantChunk(0.5f));
    FAIL() << "a chunk step without a model";
  } catch (const VadError& error) {
    EXPECT_EQ(error.kind(), VadError::Kind::notInitialized);
    EXPECT_STREQ(error.what(), "VAD system not initialized");
  }
  EXPECT_THROW(manager.process(constantChunk(0.5f, 10)), VadError);
}

// Outputs are found by exact name first, then by a name that contains the expected one.
TEST(VadChunkTest, OutputsAreFoundByNameOrPartOfTheirName) {
  struct Case {
    const char* folder;
    const char* failure;  // nullptr: the step succeeds
  } cases[] = {
      {"vad_fixture_substring.mlmodelc", nullptr},
      {"vad_fixture_exact_wins.mlmodelc", nullptr},  // "a_vad_output" (0.25) sorts first
      {"vad_fixture_no_probability.mlmodelc",
       "Model processing failed: Model processing failed: No VAD output"},
      {"vad_fixture_no_hidden.mlmodelc",
       "Model processing failed: Model processing failed: No new hidden state output"},
      {"vad_fixture_no_cell.mlmodelc",
       "Model processing failed: Model processing failed: No new cell state output"},
      {"vad_fixture_short_cell.mlmodelc",
       "Model processing failed: Model processing failed: Output new_cell_state holds 64 float32 "
       "values, expected 128 float32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto manager = fixtureManager(c.folder);
    const VadState state{std::vector<float>(128, 1.0f), std::vector<float>(128, 0.0f),
                         std::vector<float>(64, 0.5f)};
    if (!c.failure) {
      const VadResult r = manager->processChunk(constantChunk(0.6f), state);
      EXPECT_EQ(r.probability, 0.6f);
      EXPECT_EQ(r.outputState.hiddenState, std::vector<float>(128, 2.0f));
      EXPECT_EQ(r.outputState.cellState, std::vector<float>(128, 32.0f));
      continue;
    }
    try {
      manager->processChunk(constantChunk(0.6f), state);
      ADD_FAILURE() << "expected a failure";
    } catch (const VadError& error) {
      EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
      EXPECT_STREQ(error.what(), c.failure);
    }
  }
}

// Streams on one manager from many threads: the shared input tensors are filled by one chunk
// step at a time, so no stream sees another's samples or state.
TEST(VadChunkTest, ConcurrentStreamsOnOneManagerStayApart) {
  auto manager = fixtureManager();
  constexpr int kThreads = 8, kChunks = 150;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const float value = 0.1f * static_cast<float>(t + 1);
      VadState state = VadState::initial();
      for (int k = 0; k < kChunks; ++k) {
        const VadResult r = manager->processChunk(constantChunk(value), state);
        const float context = k == 0 ? 0.0f : 64 * value;
        if (r.probability != value || r.outputState.hiddenState[5] != static_cast<float>(k + 1) ||
            std::abs(r.outputState.cellState[5] - state.cellState[5] - context) > 1e-3f) {
          ++wrong[t];
        }
        state = r.outputState;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace tessaphon
