#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/base/PlatformError.h"
#include "speech/ASR/ASRTypes.h"
#include "speech/ASR/Streaming/RnntDecoder.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

// One encoder frame of the scripted joint: it answers b when the last token is a, else a; a g
// of 5 makes it fail.
struct Frame {
  float a;
  float b;
  float g = 0;
};

constexpr float kEou = 1024;
constexpr float kBlank = 1026;

ml::MLMultiArrayPtr encoderOutput(const std::vector<Frame>& frames) {
  auto array = MLMultiArray::make({1, 4, static_cast<std::int64_t>(frames.size())},
                                  MLMultiArrayDataType::float32);
  for (std::size_t t = 0; t < frames.size(); ++t) {
    array->setValue({0, 0, static_cast<std::int64_t>(t)}, frames[t].a);
    array->setValue({0, 1, static_cast<std::int64_t>(t)}, frames[t].b);
    array->setValue({0, 2, static_cast<std::int64_t>(t)}, frames[t].g);
  }
  return array;
}

ml::MLModelPtr model(const std::string& relative) {
  return ml::MLModel::load(testing::fixtureDir() / "eou" / relative);
}

RnntDecoder makeDecoder(const std::string& decoder = "160ms/decoder.mlmodelc",
                        const std::string& joint = "160ms/joint_decision.mlmodelc") {
  return RnntDecoder(model(decoder), model(joint));
}

// The scripted decoder adds one to h and takes one from c on every run, and the state is kept
// only for emitted tokens: h then counts the tokens since the last reset.
void expectState(const RnntDecoder& decoder, std::int32_t lastToken, double tokensEmitted) {
  EXPECT_EQ(decoder.lastToken(), lastToken);
  EXPECT_EQ(decoder.hState()->shape(), (std::vector<std::int64_t>{1, 1, 640}));
  EXPECT_EQ(decoder.hState()->valueAt(639), tokensEmitted);
  EXPECT_EQ(decoder.cState()->valueAt(0), -tokensEmitted);
}

TEST(RnntDecoder, GreedyDecodingOfOneCall) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::int64_t skipFrames;
    std::optional<std::int64_t> validOutLen;
    std::vector<std::int64_t> tokens;
    bool eou;
    std::int32_t lastToken;
    double emitted;
  };
  const std::vector<Case> cases = {
      {"two tokens on one frame, then the next frame",
       {{5, 6}, {8, 6}},
       0,
       {},
       {5, 6, 8, 6},
       false,
       6,
       4},
      {"blank leaves the frame", {{7, kBlank}, {9, kBlank}}, 0, {}, {7, 9}, false, 9, 2},
      {"blank only keeps the start state", {{kBlank, kBlank}}, 0, {}, {}, false, 1026, 0},
      {"end of utterance returns the tokens so far",
       {{5, 6}, {kEou, kEou}, {8, 9}},
       0,
       {},
       {5, 6},
       true,
       6,
       2},
      {"end of utterance first", {{kEou, kEou}, {8, 9}}, 0, {}, {}, true, 1026, 0},
      {"valid length cuts the frames", {{5, 6}, {7, kBlank}, {8, 9}}, 0, 2, {5, 6, 7}, false, 7, 3},
      {"valid length beyond the frames", {{5, kBlank}}, 0, 4, {5}, false, 5, 1},
      {"skipped frames", {{5, 6}, {7, kBlank}}, 1, {}, {7}, false, 7, 1},
      {"skip at the end frame", {{5, 6}, {7, 8}, {9, 9}}, 2, 2, {}, false, 1026, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = makeDecoder();
    const auto result =
        decoder.decodeWithEOU(encoderOutput(c.frames), 0, c.skipFrames, c.validOutLen);
    EXPECT_EQ(result.tokenIds, c.tokens);
    EXPECT_EQ(result.eouDetected, c.eou);
    expectState(decoder, c.lastToken, c.emitted);
  }
}

TEST(RnntDecoder, StateCarriesOverUntilReset) {
  auto decoder = makeDecoder();
  EXPECT_EQ(decoder.decode(encoderOutput({{5, 6}}), 0, 0), (std::vector<std::int64_t>{5, 6}));
  // Fresh, this frame gives 6 then 9; after the first call the last token is already 6.
  EXPECT_EQ(decoder.decode(encoderOutput({{6, 9}}), 0, 0), (std::vector<std::int64_t>{9, 6}));
  expectState(decoder, 6, 4);
  // The end of utterance leaves the state as it was.
  EXPECT_TRUE(decoder.decodeWithEOU(encoderOutput({{kEou, kEou}}), 0, 0).eouDetected);
  expectState(decoder, 6, 4);

  decoder.resetState();
  expectState(decoder, 1026, 0);
  EXPECT_EQ(decoder.decode(encoderOutput({{6, 9}}), 0, 0), (std::vector<std::int64_t>{6, 9}));
}

TEST(RnntDecoder, ACallThatFailsMidwayLeavesTheStateItStartedFrom) {
  auto decoder = makeDecoder();
  ASSERT_EQ(decoder.decode(encoderOutput({{5, 6}}), 0, 0), (std::vector<std::int64_t>{5, 6}));
  // Frame 0 emits 7 and 8 (the state moves twice); the joint model then fails on frame 1.
  EXPECT_THROW(decoder.decodeWithEOU(encoderOutput({{7, 8}, {1, 2, 5}}), 0, 0), PlatformError);
  expectState(decoder, 6, 2);
  // Decoding goes on from there, as if the failed call had never been made.
  EXPECT_EQ(decoder.decode(encoderOutput({{6, 9}}), 0, 0), (std::vector<std::int64_t>{9, 6}));
  expectState(decoder, 6, 4);
}

TEST(RnntDecoder, ReadsEveryModelAndArrayLayoutTheSameWay) {
  // A decoder output of three steps is cut to its last one (its earlier steps say -7, which would
  // give 5, 5); a token id of 64 bits reads as one of 32.
  for (const auto& [decoderModel, jointModel] : std::vector<std::pair<std::string, std::string>>{
           {"160ms/decoder.mlmodelc", "160ms/joint_decision.mlmodelc"},
           {"decoder_multistep.mlmodelc", "160ms/joint_decision.mlmodelc"},
           {"160ms/decoder.mlmodelc", "joint_int64.mlmodelc"}}) {
    SCOPED_TRACE(decoderModel + " + " + jointModel);
    auto decoder = makeDecoder(decoderModel, jointModel);
    EXPECT_EQ(decoder.decode(encoderOutput({{5, 6}, {7, kBlank}}), 0, 0),
              (std::vector<std::int64_t>{5, 6, 7}));
  }

  // An encoder output stored frame by frame (hidden values adjacent) is read through its strides.
  std::vector<float> storage = {5, 6, 0, 0, 7, kBlank, 0, 0};
  auto transposed = std::make_shared<MLMultiArray>(
      storage.data(), std::vector<std::int64_t>{1, 4, 2}, MLMultiArrayDataType::float32,
      std::vector<std::int64_t>{8, 1, 4});
  auto decoder = makeDecoder();
  EXPECT_EQ(decoder.decode(transposed, 0, 0), (std::vector<std::int64_t>{5, 6, 7}));
}

TEST(RnntDecoder, RejectsEncoderOutputsItCannotRead) {
  auto decoder = makeDecoder();
  const auto flat = MLMultiArray::make({4, 2}, MLMultiArrayDataType::float32);
  const auto integers = MLMultiArray::make({1, 4, 2}, MLMultiArrayDataType::int32);
  for (const auto& array : {flat, integers}) {
    try {
      decoder.decodeWithEOU(array, 0, 0);
      ADD_FAILURE() << "no error for " << array->shapeString();
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    }
  }
  expectState(decoder, 1026, 0);
}

}  // namespace
}  // namespace tessaphon
