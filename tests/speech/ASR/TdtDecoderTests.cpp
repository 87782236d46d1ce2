// The decoder on fixture models whose decisions a test writes as a table: the joint model reads
// its decision (token, probability, duration index) from the encoder frame, in the column given
// by how many times the fixture decoder has run since a zero state. The fixture decoder reports
// the token it was fed (channel 0 of "decoder") and its run count (channel 1); c_out counts the
// runs in every element and h_out rotates h_in by one element (see tests/fixtures/tdt_models.py).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "platform/ml/MLModel.h"
#include "speech/ASR/ANEOptimizer.h"
#include "speech/ASR/TDT/TdtDecoderV2.h"
#include "speech/ASR/TDT/TdtDecoderV3.h"
#include "tests/speech/ASR/ExpectProcessingFailed.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

using ml::MLModel;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using ml::MLMultiArrayPtr;

constexpr int kBlank = 8192;
constexpr int kColumns = 320;

const MLModel& model(const std::string& name) {
  static std::map<std::string, std::shared_ptr<MLModel>> models;
  auto& slot = models[name];
  if (!slot) {
    ml::MLModelConfiguration configuration;
    configuration.intraOpThreads = 1;
    slot = MLModel::load(testing::fixtureDir() / (name + ".mlmodelc"), configuration);
  }
  return *slot;
}

// Decisions per encoder frame and decoder run count; everything not set is blank, advancing one
// frame (duration index 1).
class DecisionTable {
 public:
  explicit DecisionTable(int frames) : frames_(frames), values_(frames * 3 * kColumns) {
    for (int f = 0; f < frames; ++f) set(f, kBlank, 1.0f, 1);
  }
  // The decision at `frame` whatever the run count.
  DecisionTable& set(int frame, int token, float probability = 0.5f, int durationIndex = 1) {
    for (int c = 0; c < kColumns; ++c) set(frame, c, token, probability, durationIndex);
    return *this;
  }
  // The decision at `frame` when the decoder has run `runs` times.
  DecisionTable& set(int frame, int runs, int token, float probability, int durationIndex) {
    float* v = &values_[(frame * kColumns + runs) * 3];
    v[0] = static_cast<float>(token);
    v[1] = probability;
    v[2] = static_cast<float>(durationIndex);
    return *this;
  }
  MLMultiArrayPtr encoder(bool timeMajor = false) const {
    auto a = timeMajor ? MLMultiArray::make({1, frames_, 1024}, MLMultiArrayDataType::float32)
                       : MLMultiArray::make({1, 1024, frames_}, MLMultiArrayDataType::float32);
    float* data = a->data<float>();
    for (int f = 0; f < frames_; ++f) {
      for (int ch = 0; ch < 3 * kColumns; ++ch) {
        const float v = values_[f * 3 * kColumns + ch];
        data[timeMajor ? f * 1024 + ch : ch * frames_ + f] = v;
      }
    }
    return a;
  }
  int frames() const { return frames_; }

 private:
  int frames_;
  std::vector<float> values_;
};

struct Call {
  int sequenceLength = -1;  // default: the table's frames
  int audioFrames = -1;     // default: the sequence length
  int adjustment = 0;
  bool lastChunk = false;
  int offset = 0;
  TdtConfig config = TdtConfig::defaults();
  std::string decoder = "tdt_decoder";
  std::string joint = "tdt_joint";
  bool timeMajor = false;
};

TdtHypothesis decode(const DecisionTable& table, TdtDecoderState& state, const Call& call = {}) {
  const int T = call.sequenceLength < 0 ? table.frames() : call.sequenceLength;
  const int frames = call.audioFrames < 0 ? T : call.audioFrames;
  TdtDecoderV3 decoder(ASRConfig(16000, call.config));
  return decoder.decodeWithTimings(table.encoder(call.timeMajor), T, frames, model(call.decoder),
                                   model(call.joint), state, call.adjustment, call.lastChunk,
                                   call.offset);
}

using asrtest::expectProcessingFailed;

// Decoder runs since the state was zeroed, as the fixture counts them in every cell element.
int runs(const TdtDecoderState& state) {
  const double first = (*state.cellState)[0];
  for (std::int64_t i = 0; i < state.cellState->count(); ++i) {
    if ((*state.cellState)[i] != first) return -1;
  }
  return static_cast<int>(first);
}

TEST(TdtDecoder, EarlyReturnsRunNoModelAndLeaveTheState) {
  DecisionTable table(188);
  table.set(0, 5);
  for (int length : {0, 1}) {
    TdtDecoderState state;
    state.timeJump = 3;
    auto h = decode(table, state, {.sequenceLength = length});
    EXPECT_TRUE(h.isEmpty());
    EXPECT_FALSE(h.lastToken);
    EXPECT_EQ(runs(state), 0);
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_EQ(state.timeJump, 3);
  }
  // A start at or past the end of the window.
  TdtDecoderState state;
  state.timeJump = 200;
  state.lastToken = 12;
  auto h = decode(table, state);
  EXPECT_TRUE(h.isEmpty());
  EXPECT_FALSE(h.lastToken);
  EXPECT_EQ(runs(state), 0);
  EXPECT_EQ(state.timeJump, 200);
  EXPECT_EQ(state.lastToken, 12);
  // The encoder output is checked before the start position.
  TdtDecoderV3 decoder(ASRConfig::defaults());
  expectProcessingFailed(
      [&] {
        decoder.decodeWithTimings(MLMultiArray::make({1, 512, 188}, MLMultiArrayDataType::float32),
                                  188, 188, model("tdt_decoder"), model("tdt_joint"), state, 0,
                                  false, 0);
      },
      "Encoder hidden size mismatch: [1, 512, 188]");
}

TEST(TdtDecoder, StartPositionFollowsThePendingJump) {
  // Every frame f emits 1000 + f and advances one frame, so the first token names the start.
  DecisionTable table(40);
  for (int f = 0; f < 40; ++f) table.set(f, 1000 + f);
  struct Case {
    std::optional<int> timeJump;
    int adjustment;
    int start;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0}, {std::nullopt, 4, 4}, {0, 0, 25}, {3, 0, 3}, {-5, 2, 0}, {0, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.timeJump) + " + " + std::to_string(c.adjustment));
    TdtDecoderState state;
    state.timeJump = c.timeJump;
    auto h = decode(table, state, {.adjustment = c.adjustment, .offset = 100});
    ASSERT_FALSE(h.isEmpty());
    EXPECT_EQ(h.ySequence.front(), 1000 + c.start);
    EXPECT_EQ(h.timestamps.front(), 100 + c.start);
    // The token at the last frame would advance to the end: never emitted.
    EXPECT_EQ(h.ySequence.back(), 1038);
    EXPECT_EQ(static_cast<int>(h.ySequence.size()), 39 - c.start);
    EXPECT_EQ(h.timestamps.size(), h.ySequence.size());
    EXPECT_EQ(h.tokenConfidences.size(), h.ySequence.size());
    EXPECT_EQ(state.timeJump, 0);
    EXPECT_EQ(state.lastToken, 1038);
    EXPECT_EQ(runs(state), 1 + static_cast<int>(h.ySequence.size()));
  }
}

// A token decided where its duration reaches the end is not emitted; the frame it was decided at
// is reported, so that the next call can decide it again.
TEST(TdtDecoder, DecisionsThatReachTheEndAreNotEmitted) {
  struct Case {
    const char* name;
    std::function<void(DecisionTable&)> fill;
    std::vector<int> tokens;
    int timeJump;
    std::optional<int> unemittedFrame;
  };
  const Case cases[] = {
      {"token at the last frame inside a blank run",
       [](DecisionTable& t) { t.set(3, 21).set(9, 22); },
       {21},
       0,
       9},
      {"token at the last frame right after a token",
       [](DecisionTable& t) { t.set(8, 21).set(9, 22); },
       {21},
       0,
       9},
      {"first decision of an outer step",
       [](DecisionTable& t) { t.set(3, 21, 0.5f, 4).set(7, 23, 0.5f, 4); },
       {21},
       1,
       7},
      {"blank at the last frame right after a token",
       [](DecisionTable& t) { t.set(8, 21); },
       {21},
       0,
       std::nullopt},
      {"long blank at the end",
       [](DecisionTable& t) { t.set(8, kBlank, 1.0f, 4); },
       {},
       2,
       std::nullopt},
      {"token three frames past the end",
       [](DecisionTable& t) { t.set(8, 24, 0.5f, 4); },
       {},
       2,
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionTable table(10);
    c.fill(table);
    TdtDecoderState state;
    auto h = decode(table, state);
    EXPECT_EQ(h.ySequence, c.tokens);
    EXPECT_EQ(state.timeJump, c.timeJump);
    EXPECT_EQ(h.unemittedFrame, c.unemittedFrame);
  }
}

TEST(TdtDecoder, ZeroDurationsAndThePerFrameSymbolLimit) {
  // Frame 0: a blank of duration 0 still moves on. Frame 1: tokens of duration 0; the first is
  // emitted and decoding stays on the frame, the second at the same frame moves on by one.
  DecisionTable table(8);
  table.set(0, kBlank, 1.0f, 0).set(1, 31, 0.5f, 0).set(2, 32);
  {
    TdtDecoderState state;
    auto h = decode(table, state);
    EXPECT_EQ(h.ySequence, (std::vector<int>{31, 31, 32}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{1, 1, 2}));
  }
  {
    // Two symbols at a frame force an advance past the next frame.
    TdtDecoderState state;
    TdtConfig config;
    config.maxSymbolsPerStep = 2;
    auto h = decode(table, state, {.config = config});
    EXPECT_EQ(h.ySequence, (std::vector<int>{31, 31}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{1, 1}));
  }
}

TEST(TdtDecoder, TheTokenCapStopsTheCall) {
  {
    // One token per frame over 200 frames: the 151st is not emitted and the pending jump is
    // negative.
    DecisionTable table(200);
    for (int f = 0; f < 200; ++f) table.set(f, 100 + f % 50);
    TdtDecoderState state;
    auto h = decode(table, state);
    EXPECT_EQ(h.ySequence.size(), 150u);
    EXPECT_EQ(h.timestamps.back(), 149);
    EXPECT_EQ(h.unemittedFrame, 150);
    EXPECT_EQ(state.timeJump, 151 - 200);
    EXPECT_EQ(runs(state), 151);
  }
  {
    // With one symbol per frame, tokens of duration 0 at the last frame repeat until the cap.
    DecisionTable table(6);
    table.set(5, 33, 0.5f, 0);
    TdtConfig config;
    config.maxSymbolsPerStep = 1;
    TdtDecoderState state;
    auto h = decode(table, state, {.config = config});
    EXPECT_EQ(h.ySequence, std::vector<int>(150, 33));
    EXPECT_EQ(h.timestamps, std::vector<int>(150, 5));
    EXPECT_EQ(state.timeJump, -1);
  }
}

TEST(TdtDecoder, ProbabilitiesAreClampedAndSummed) {
  const float inf = std::numeric_limits<float>::infinity();
  DecisionTable table(6);
  table.set(0, 1, std::nanf("")).set(1, 2, inf).set(2, 3, -0.5f).set(3, 4, 1.7f).set(4, 5, 0.25f);
  TdtDecoderState state;
  auto h = decode(table, state);
  EXPECT_EQ(h.ySequence, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0, 0, 0, 1, 0.25f}));
  EXPECT_EQ(h.score, 1.25f);
  EXPECT_TRUE(h.tokenDurations.empty());
}

TEST(TdtDecoder, DurationIndexOutOfRangeFailsAndKeepsTheStateFields) {
  for (int index : {5, -1}) {
    DecisionTable table(10);
    table.set(3, 40, 0.5f, index);
    TdtDecoderState state;
    state.timeJump = 3;
    expectProcessingFailed([&] { decode(table, state); },
                           "Duration bin index out of range: " + std::to_string(index));
    // Priming ran and stays visible; the plain fields are as before the call.
    EXPECT_EQ(runs(state), 1);
    EXPECT_TRUE(state.predictorOutput);
    EXPECT_EQ(state.timeJump, 3);
    EXPECT_FALSE(state.lastToken);
  }
}

TEST(TdtDecoder, StateIsAdvancedInPlaceAcrossCalls) {
  // A seeded state: the fixture rotates h by one element per run, so after k runs h holds the
  // seed rotated by k. A runtime writing h_out straight over h_in would scramble it.
  TdtDecoderState state;
  float* seed = state.hiddenState->data<float>();
  for (int i = 0; i < 1280; ++i) seed[i] = static_cast<float>((i / 640) * 1000 + i % 640);
  state.lastToken = 5;
  const TdtDecoderState before = state;
  const auto expectRotatedBy = [&](int k) {
    for (int b = 0; b < 2; ++b) {
      for (int j = 0; j < 640; ++j) {
        ASSERT_EQ((*before.hiddenState)[b * 640 + j], b * 1000 + (j + k) % 640)
            << "element " << b << "," << j;
      }
    }
  };

  DecisionTable table(40);
  table
      .set(0, 1, 11, 0.5f, 1)  // after the first run, which was fed token 5
      .set(33, 2, 12, 0.5f, 1)
      .set(30, 3, 13, 0.5f, 2)
      .set(39, 4, kBlank, 1.0f, 3)  // ends the second call 2 frames past the window
      .set(26, 4, 14, 0.5f, 1)
      .set(0, 6, 15, 0.5f, 1);

  // 1: no cached output, so the decoder runs on the last token first; then two emissions.
  auto h1 = decode(table, state);
  EXPECT_EQ(h1.ySequence, (std::vector<int>{11, 12}));
  EXPECT_EQ(h1.timestamps, (std::vector<int>{0, 33}));
  EXPECT_EQ(runs(state), 3);
  expectRotatedBy(3);
  EXPECT_EQ(state.lastToken, 12);
  EXPECT_EQ(state.timeJump, 0);
  ASSERT_TRUE(state.predictorOutput);
  EXPECT_EQ((*state.predictorOutput)[0], 12);  // token fed
  EXPECT_EQ((*state.predictorOutput)[1], 3);   // run count
  EXPECT_EQ((*state.predictorOutput)[2], 2);   // h_in[0] of that run: the seed rotated twice
  EXPECT_EQ((*state.predictorOutput)[3], 1);   // target_length

  // 2: a jump of 0 resumes at frame 25, on the cached output.
  auto h2 = decode(table, state, {.offset = 40});
  EXPECT_EQ(h2.ySequence, (std::vector<int>{13}));
  EXPECT_EQ(h2.timestamps, (std::vector<int>{70}));
  EXPECT_EQ(h2.lastToken, 13);
  EXPECT_EQ(h2.decState->lastToken, 12);  // the working copy keeps the fields of the start
  EXPECT_EQ(h2.decState->hiddenState, before.hiddenState);
  EXPECT_EQ(runs(state), 4);
  expectRotatedBy(4);
  EXPECT_EQ(state.timeJump, 2);

  // 3: a last chunk resuming at frame 2; the flush finds only blanks.
  auto h3 = decode(table, state, {.lastChunk = true, .offset = 80});
  EXPECT_EQ(h3.ySequence, (std::vector<int>{14}));
  EXPECT_EQ(h3.timestamps, (std::vector<int>{106}));
  EXPECT_EQ(runs(state), 5);
  expectRotatedBy(5);
  EXPECT_EQ(state.lastToken, 14);
  EXPECT_FALSE(state.predictorOutput);
  EXPECT_FALSE(state.timeJump);

  // 4: after a last chunk the decoder runs on the kept last token and starts at the adjustment.
  auto h4 = decode(table, state);
  ASSERT_FALSE(h4.isEmpty());
  EXPECT_EQ(h4.ySequence.front(), 15);
  EXPECT_EQ(h4.timestamps.front(), 0);
  expectRotatedBy(runs(state));

  // The caller's arrays are the objects it started with.
  EXPECT_EQ(state.hiddenState, before.hiddenState);
  EXPECT_EQ(state.cellState, before.cellState);
}

TEST(TdtDecoder, LastChunkFlush) {
  // The window has 20 frames of which 12 hold audio: the main loop ends at frame 12 with nothing
  // emitted (one decoder run so far), and the flush looks at frames 12, 11, 10, 12, ...
  struct Case {
    const char* name;
    std::function<void(DecisionTable&, TdtConfig&)> fill;
    std::vector<int> tokens;
  };
  const Case cases[] = {
      {"frames in turn, then five blanks",
       [](DecisionTable& t, TdtConfig&) {
         t.set(12, 1, 301, 0.5f, 1).set(11, 2, 302, 0.5f, 1).set(10, 3, 303, 0.5f, 1);
       },
       {301, 302, 303}},
      {"an emission restarts the blank count",
       [](DecisionTable& t, TdtConfig&) {
         t.set(12, 1, 301, 0.5f, 1).set(11, 2, 302, 0.5f, 1).set(10, 3, 303, 0.5f, 1);
         t.set(10, 4, 304, 0.5f, 1);  // step 5, after two blanks
       },
       {301, 302, 303, 304}},
      {"a lower blank limit stops sooner",
       [](DecisionTable& t, TdtConfig& c) {
         t.set(12, 1, 301, 0.5f, 1).set(11, 2, 302, 0.5f, 1).set(10, 3, 303, 0.5f, 1);
         t.set(10, 4, 304, 0.5f, 1);
         c.consecutiveBlankLimit = 2;
       },
       {301, 302, 303}},
      {"at most maxSymbolsPerStep steps",
       [](DecisionTable& t, TdtConfig&) {
         t.set(12, 1, 301, 0.5f, 1);
         for (int runs = 2; runs < 20; ++runs) {
           for (int f : {10, 11, 12}) t.set(f, runs, 500 + runs, 0.5f, 1);
         }
       },
       {301, 502, 503, 504, 505, 506, 507, 508, 509, 510}},
      {"no flush steps",
       [](DecisionTable& t, TdtConfig& c) {
         t.set(12, 1, 301, 0.5f, 1);
         c.maxSymbolsPerStep = 0;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionTable table(20);
    TdtConfig config;
    c.fill(table, config);
    TdtDecoderState state;
    auto h = decode(table, state,
                    {.audioFrames = 12, .lastChunk = true, .offset = 100, .config = config});
    EXPECT_EQ(h.ySequence, c.tokens);
    EXPECT_EQ(h.timestamps, std::vector<int>(c.tokens.size(), 111));
    EXPECT_EQ(runs(state), 1 + static_cast<int>(c.tokens.size()));
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);
    EXPECT_EQ(state.lastToken, c.tokens.empty() ? std::nullopt : std::optional(c.tokens.back()));
  }
}

TEST(TdtDecoder, BoundaryTokensDropTheCachedOutput) {
  for (int boundary : {7883, 7952, 7948}) {
    SCOPED_TRACE(boundary);
    DecisionTable table(40);
    table.set(2, boundary).set(27, 3, 41, 0.5f, 1);
    TdtDecoderState state;
    auto h1 = decode(table, state);
    EXPECT_EQ(h1.ySequence, (std::vector<int>{boundary}));
    EXPECT_EQ(state.lastToken, boundary);
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_EQ(runs(state), 2);
    // The next call feeds the boundary token again before its first joint step (run 3), and a
    // run of blanks reuses that output without another run.
    auto h2 = decode(table, state);
    EXPECT_EQ(h2.ySequence, (std::vector<int>{41}));
    EXPECT_EQ(h2.timestamps, (std::vector<int>{27}));
    EXPECT_EQ(runs(state), 4);
    ASSERT_TRUE(state.predictorOutput);
    EXPECT_EQ((*state.predictorOutput)[0], 41);
  }
}

TEST(TdtDecoder, VersionTwoTreats1024AsBlank) {
  DecisionTable table(5);
  table.set(0, 1024).set(1, 1024).set(2, 8192).set(3, 1024).set(4, 1024);
  TdtDecoderState v3State;
  auto v3 = decode(table, v3State);
  EXPECT_EQ(v3.ySequence, (std::vector<int>{1024, 1024, 1024}));
  EXPECT_EQ(v3.timestamps, (std::vector<int>{0, 1, 3}));

  TdtDecoderV2 decoder(ASRConfig::defaults());
  TdtConfig expected = TdtConfig::defaults();
  expected.blankId = 1024;
  EXPECT_EQ(decoder.config().tdtConfig, expected);
  EXPECT_EQ(decoder.config().sampleRate, 16000);
  TdtDecoderState v2State;
  auto v2 = decoder.decodeWithTimings(table.encoder(), 5, 5, model("tdt_decoder"),
                                      model("tdt_joint"), v2State, 0, false, 0);
  EXPECT_EQ(v2.ySequence, (std::vector<int>{8192}));
  EXPECT_EQ(v2.timestamps, (std::vector<int>{2}));
}

TEST(TdtDecoder, LayoutsOfEncoderAndDecoderOutputsGiveTheSameResult) {
  DecisionTable table(30);
  table.set(2, 7, 0.25f, 2).set(4, 2, 8, 0.5f, 0).set(4, 3, 9, 0.75f, 1).set(20, 10);
  TdtDecoderState reference;
  auto expected = decode(table, reference);
  ASSERT_EQ(expected.ySequence, (std::vector<int>{7, 8, 9, 10}));
  const Call variants[] = {{.timeMajor = true},
                           {.decoder = "tdt_decoder_transposed"},
                           {.decoder = "tdt_decoder_symbolic"}};
  for (const auto& call : variants) {
    SCOPED_TRACE(call.decoder + (call.timeMajor ? " time-major" : ""));
    TdtDecoderState state;
    auto h = decode(table, state, call);
    EXPECT_EQ(h.ySequence, expected.ySequence);
    EXPECT_EQ(h.timestamps, expected.timestamps);
    EXPECT_EQ(h.tokenConfidences, expected.tokenConfidences);
    EXPECT_EQ(runs(state), runs(reference));
  }
}

TEST(TdtDecoder, ModelOutputsItCannotReadAreErrors) {
  struct Case {
    const char* decoder;
    const char* joint;
    const char* message;
  };
  const Case cases[] = {
      {"tdt_decoder_no_output", "tdt_joint", "Invalid decoder output"},
      {"tdt_decoder", "tdt_joint_no_token_id", "Joint decision output missing token_id"},
      {"tdt_decoder", "tdt_joint_no_token_prob", "Joint decision output missing token_prob"},
      {"tdt_decoder", "tdt_joint_no_duration", "Joint decision output missing duration"},
      {"tdt_decoder", "tdt_joint_wide_token", "Joint decision returned unexpected tensor shapes"},
  };
  DecisionTable table(4);
  table.set(0, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TdtDecoderState state;
    expectProcessingFailed([&] { decode(table, state, {.decoder = c.decoder, .joint = c.joint}); },
                           c.message);
  }
}

TEST(TdtDecoder, CachedDecoderOutputsItCannotReadAreErrors) {
  struct Case {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType type;
    const char* message;
  };
  const Case cases[] = {
      {{1, 640}, MLMultiArrayDataType::float32, "Invalid decoder projection rank: [1, 640]"},
      {{2, 640, 1}, MLMultiArrayDataType::float16, "Unsupported decoder batch dimension: 2"},
      {{1, 640, 1}, MLMultiArrayDataType::float16, "Unsupported decoder projection type: float16"},
      {{1, 512, 1},
       MLMultiArrayDataType::float32,
       "Decoder projection hidden size mismatch: [1, 512, 1]"},
      {{1, 640, 2},
       MLMultiArrayDataType::float32,
       "Decoder projection time axis must be 1: [1, 640, 2]"},
  };
  DecisionTable table(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TdtDecoderState state;
    state.lastToken = 5;
    state.predictorOutput = MLMultiArray::make(c.shape, c.type);
    expectProcessingFailed([&] { decode(table, state); }, c.message);
    EXPECT_EQ(runs(state), 0);
  }
  // A padded layout would read past the array's 640 elements.
  TdtDecoderState state;
  state.lastToken = 5;
  state.predictorOutput =
      ANEOptimizer::createANEAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32);
  expectProcessingFailed([&] { decode(table, state); },
                         "Decoder projection stride exceeds buffer bounds");

  // A dense [1, 1, 640] output is read along its last axis: channel 1 picks the column.
  table.set(0, 9, 52, 0.5f, 1);
  state.predictorOutput = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
  state.predictorOutput->setValue(1, 9);
  auto h = decode(table, state);
  ASSERT_FALSE(h.isEmpty());
  EXPECT_EQ(h.ySequence.front(), 52);
}

}  // namespace
}  // namespace tessaphon
