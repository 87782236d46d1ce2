// Windowed segmentation on fixture models whose class scores follow the audio level of each
// frame (tests/fixtures/offline_diarizer_models.py).
#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/net/HttpSession.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "tests/speech/Diarizer/Offline/OfflineRecording.h"
#include "tests/speech/Diarizer/Offline/OfflineTestSupport.h"

namespace tessaphon {
namespace {

using testing::Turn;
using Kind = OfflineDiarizationError::Kind;

// Each call loads the model anew, on one intra-op thread. Tests that need a variant call this
// directly, while the plain fixture goes through fixtureModel().
ml::MLModelPtr load(const std::filesystem::path& folder) {
  ml::MLModelConfiguration configuration;
  configuration.intraOpThreads = 1;
  return ml::MLModel::load(folder, configuration);
}

// The function-local static loads the model on first use and keeps it for the rest of the process,
// so the tests that pass no model of their own share one instance.
const ml::MLModelPtr& fixtureModel() {
  static const auto model = load(testing::offlineFixtureRepo() / "Segmentation.mlmodelc");
  return model;
}

// Frames of 640 samples, frame f at level 0.1 * classes[f] (no voice).
std::vector<float> levels(const std::vector<int>& classes) {
  // 640 samples are 0.04 s at 16 kHz, one model frame, so ten entries of `classes` fill one window
  // step of 6400 samples.
  std::vector<float> samples;
  for (int c : classes) samples.insert(samples.end(), 640, 0.1f * static_cast<float>(c));
  return samples;
}

// Runs `run` and returns the kind of the OfflineDiarizationError it throws. Exceptions of other
// types pass through to the test framework.
Kind failureOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const OfflineDiarizationError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no OfflineDiarizationError";
  // Only a filler to satisfy the return type: ADD_FAILURE has already failed the test, even if a
  // caller happened to expect this kind.
  return Kind::exportFailed;
}

// The test framework builds a new fixture for each test, so a changed `config` does not leak into
// the next one. Within a test the runs share one processor, so comparing two runs also shows
// whether the first left anything behind.
class OfflineSegmentationTest : public ::testing::Test {
 protected:
  // An empty handler means no per-window delivery. The temporary sample source lives until
  // process() returns, which is long enough because the call is synchronous.
  SegmentationOutput run(const std::vector<float>& samples,
                         const OfflineSegmentationProcessor::ChunkHandler& handler = {},
                         const ml::MLModelPtr& model = fixtureModel()) {
    return processor.process(ArrayAudioSampleSource(samples), *model, config, handler);
  }

  OfflineSegmentationProcessor processor;
  OfflineDiarizerConfig config = testing::fixtureConfig();
};

TEST_F(OfflineSegmentationTest, WindowsCoverTheRecordingAndWeightsFollowTheClasses) {
  // Speaker 0 (slot 0) for 3 s, silence for 1 s, speakers 1 and 2 together for 1 s, speaker 1
  // alone for 1.2 s: 6.2 s give ceil(99200 / 6400) = 16 windows.
  const auto samples = testing::makeRecording(
      6.2, {{0, 3, 0}, {4, 5, 1}, {4, 5, 2}, {5, 6.2, 1}});
  const auto out = run(samples);
  ASSERT_EQ(out.numChunks, 16);
  EXPECT_EQ(out.numFrames, 50);
  EXPECT_EQ(out.numSpeakers, 3);
  EXPECT_DOUBLE_EQ(out.frameDuration, 0.04);
  ASSERT_EQ(out.chunkOffsets.size(), 16u);
  for (std::size_t j = 0; j < 16; ++j) EXPECT_DOUBLE_EQ(out.chunkOffsets[j], 0.4 * static_cast<double>(j));
  ASSERT_EQ(out.logProbs.size(), 16u);
  ASSERT_EQ(out.speakerWeights.size(), 16u);

  // Expected active slots at a time on the recording (none past its end).
  const auto activeAt = [](double t) -> std::vector<int> {
    // The bounds are half-open like those in makeRecording: at exactly 3 s speaker 0 is already
    // silent. The last window starts at 6.0 s and reaches 8.0 s, so its frames from 6.2 s on must
    // be silent.
    if (t < 3) return {0};
    if (t < 4) return {};
    if (t < 5) return {1, 2};
    if (t < 6.2) return {1};
    return {};
  };
  for (std::size_t j = 0; j < 16; ++j) {
    const auto& weights = out.speakerWeights[j];
    const auto& logProbs = out.logProbs[j];
    ASSERT_EQ(weights.rows(), 50u);
    ASSERT_EQ(weights.columns(), 3u);
    ASSERT_EQ(logProbs.columns(), 7u);
    for (std::size_t f = 0; f < 50; ++f) {
      SCOPED_TRACE(::testing::Message() << "chunk " << j << " frame " << f);
      // Half a frame is added to test the frame's centre. Turns change on frame borders, where
      // rounding could pick the wrong side: chunk 5, frame 25 starts at 2.0 + 1.0 = 3.0 s, and its
      // centre at 3.02 s is clearly silence.
      const double t = out.chunkOffsets[j] + 0.04 * static_cast<double>(f) + 0.02;
      const auto active = activeAt(t);
      for (int s = 0; s < 3; ++s) {
        const bool on = std::find(active.begin(), active.end(), s) != active.end();
        const float w = weights[f][static_cast<std::size_t>(s)];
        EXPECT_GE(w, 0.0f);
        EXPECT_LE(w, 1.0f);
        if (on) {
          EXPECT_GT(w, 0.999f);
        } else {
          EXPECT_LT(w, 1e-3f);
        }
      }
      // The class probabilities of a frame must sum to 1, so the scores have to be normalised
      // logarithms and not raw model scores.
      double total = 0;
      for (float lp : logProbs[f]) total += std::exp(static_cast<double>(lp));
      EXPECT_NEAR(total, 1.0, 1e-5);
      // A log probability near 0 is a probability near 1. Slots 1 and 2 together must peak at
      // class 6, not at their single classes 2 and 3.
      EXPECT_NEAR(logProbs[f][static_cast<std::size_t>(testing::classOf(active))], 0.0, 1e-3);
    }
  }
}

TEST_F(OfflineSegmentationTest, AShiftFilledWindowEqualsTheSameWindowReadFresh) {
  // A different level in every frame, so a window read from the wrong place shows.
  std::vector<int> classes;
  // Neighbouring frames always differ, since 3 is no multiple of 7. One step of 10 frames moves
  // the level by 30 % 7 = 2 classes, so a window read one step off differs in every frame holding
  // audio.
  for (int f = 0; f < 143; ++f) classes.push_back((f * 3) % 7);
  const auto samples = levels(classes);  // 91520 samples: 15 windows, the last 11 past the end
  const auto whole = run(samples);
  ASSERT_EQ(whole.numChunks, 15);
  for (std::size_t j : {1u, 5u, 13u, 14u}) {
    SCOPED_TRACE(j);
    // Dropping the first 6400 * j samples makes window j of the whole recording window 0 of a new
    // run, where no earlier window exists to shift from. At j = 14 only 1920 samples, three
    // frames, remain before the padding.
    const std::vector<float> tail(samples.begin() + static_cast<std::ptrdiff_t>(6400 * j),
                                  samples.end());
    const auto fresh = run(tail);
    ASSERT_EQ(fresh.logProbs[0].rows(), whole.logProbs[j].rows());
    for (std::size_t f = 0; f < 50; ++f) {
      for (std::size_t k = 0; k < 7; ++k) {
        ASSERT_NEAR(whole.logProbs[j][f][k], fresh.logProbs[0][f][k], 1e-3)
            << "frame " << f << " class " << k;
      }
    }
  }
}

TEST_F(OfflineSegmentationTest, LongRecordingsGoThroughSeveralModelCallsInWindowOrder) {
  // Must exist before the run, since the log lines checked at the end are written during it.
  testing::LogCapture logs;
  // 41 windows: a call of 32 and one of 9.
  std::vector<int> classes(41 * 10, 1);
  std::vector<std::int64_t> delivered;
  const auto out = run(levels(classes), [&](const SegmentationChunk& chunk) {
    delivered.push_back(chunk.chunkIndex);
    EXPECT_DOUBLE_EQ(chunk.chunkOffsetSeconds, 0.4 * static_cast<double>(chunk.chunkIndex));
    EXPECT_EQ(chunk.speakerWeights.rows(), 50u);
    return SegmentationChunkContinuation::proceed;
  });
  EXPECT_EQ(out.numChunks, 41);
  ASSERT_EQ(delivered.size(), 41u);
  for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i], static_cast<std::int64_t>(i));
  // hasLine compares only the start of a message, so the expected text stops before the measured
  // times, which vary.
  EXPECT_TRUE(testing::hasLine(logs, "OfflineSegmentation", "Segmentation timings: windows=41 prepareTotal="));
  EXPECT_TRUE(testing::hasLine(logs, "OfflineSegmentation", "Chunk 0 speaker frame counts: [50, 0, 0]"));
  EXPECT_TRUE(testing::hasLine(logs, "OfflineSegmentation",
                       "Offline segmentation: chunkSize=32000, stepSize=6400, totalSamples=262400"));
}

TEST_F(OfflineSegmentationTest, AStopAnswerEndsDeliveryButNotSegmentation) {
  const auto samples = testing::makeRecording(4.0, {{0, 4, 0}});
  int calls = 0;
  const auto stopped = run(samples, [&](const SegmentationChunk&) {
    ++calls;
    return SegmentationChunkContinuation::stop;
  });
  EXPECT_EQ(calls, 1);
  const auto plain = run(samples);
  EXPECT_EQ(stopped.numChunks, 10);
  // Exact equality is intended: both runs feed the same samples to the same model, so the stop
  // answer must not alter any value.
  EXPECT_EQ(stopped.speakerWeights, plain.speakerWeights);
  EXPECT_EQ(stopped.logProbs, plain.logProbs);
  EXPECT_EQ(stopped.chunkOffsets, plain.chunkOffsets);
}

TEST_F(OfflineSegmentationTest, OneSampleMakesOneWindowPaddedWithZeros) {
  const auto out = run({0.3f});
  ASSERT_EQ(out.numChunks, 1);
  // The frame holding the sample averages 0.3 / 640: still silence.
  EXPECT_NEAR(out.logProbs[0][0][0], 0.0, 1e-3);
  EXPECT_LT(out.speakerWeights[0][0][0], 1e-3f);
}

TEST_F(OfflineSegmentationTest, OutputVariantsOfTheContractWork) {
  testing::LogCapture logs;
  // 6400 samples are exactly one step. Frames 0 to 9 hold slot 1 and the other 40 are padding, so
  // the comparison covers both speech and silence.
  const auto samples = testing::makeRecording(0.4, {{0, 0.4, 1}});  // one window
  const auto reference = run(samples);
  ASSERT_EQ(reference.numChunks, 1);
  for (const char* name : {"segmentation_log_probs", "segmentation_rank2",
                           "segmentation_nine_classes"}) {
    SCOPED_TRACE(name);
    const auto out = run(samples, {}, load(testing::offlineVariant(name)));
    ASSERT_EQ(out.numChunks, 1);
    ASSERT_EQ(out.speakerWeights[0].rows(), 50u);
    for (std::size_t f = 0; f < 50; ++f) {
      for (std::size_t s = 0; s < 3; ++s) {
        EXPECT_NEAR(out.speakerWeights[0][f][s], reference.speakerWeights[0][f][s], 1e-4);
      }
    }
  }
  // The run with nine classes has already returned matching weights, so the surplus class is
  // logged and not treated as an error.
  EXPECT_TRUE(testing::hasLine(logs, "OfflineSegmentation",
                       "Segmentation model returned 9 classes but only 8 powerset entries available"));
}

TEST_F(OfflineSegmentationTest, FailuresAreReportedNotRunPast) {
  testing::LogCapture logs;
  const auto samples = testing::makeRecording(0.4, {{0, 0.4, 1}});
  // An output with more entries than windows sent.
  try {
    (void)run(samples, {}, load(testing::offlineVariant("segmentation_extra_batch")));
    ADD_FAILURE() << "accepted";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.kind(), Kind::processingFailed);
    EXPECT_EQ(e.message(), "Segmentation model returned 2 outputs for 1 windows");
  }
  // The braces make an empty sample vector: a recording without samples is an error, not an output
  // with zero windows.
  EXPECT_EQ(failureOf([&] { (void)run({}); }), Kind::noSpeechDetected);

  // A copy, so that the cancellation check below still runs with a valid configuration.
  OfflineDiarizerConfig huge = config;
  // Finite, but at 16 kHz it gives 1.6e304 samples, far beyond any 64-bit count, so it has to be
  // rejected before conversion to an integer.
  huge.segmentation.windowDurationSeconds = 1e300;
  EXPECT_EQ(failureOf([&] {
              (void)processor.process(ArrayAudioSampleSource(samples), *fixtureModel(), huge);
            }),
            Kind::invalidConfiguration);

  // The stop is requested before the call, so the outcome does not depend on timing. Cancellation
  // has its own exception type, which failureOf would not catch.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW((void)processor.process(ArrayAudioSampleSource(samples), *fixtureModel(), config,
                                       {}, stop.get_token()),
               net::CancellationError);
}

}  // namespace
}  // namespace tessaphon
