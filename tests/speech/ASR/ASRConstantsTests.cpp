#include <gtest/gtest.h>

#include "platform/base/PlatformError.h"
#include "speech/ASR/ASRConstants.h"
#include "speech/ASR/CompatPrediction.h"
#include "tests/speech/ASR/AsrFixture.h"

namespace tessaphon {
namespace {

TEST(ASRConstants, FramesAreSamplesOver1280RoundedUp) {
  EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, 1280);
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0},    {1, 1},        {1280, 1},
                                                         {1281, 2}, {239360, 187}, {240000, 188}};
  for (auto [samples, frames] : cases) {
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
  }
}

TEST(CompatPrediction, ReturnsThePredictionAndPassesErrorsThrough) {
  auto decoder = ml::MLModel::load(asrtest::fixtureRepository() / "Decoder.mlmodelc");
  auto state = [](float v) {
    auto a = ml::MLMultiArray::make({2, 1, 640}, ml::MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < a->count(); ++i) a->setValue(i, v);
    return a;
  };
  auto targets = ml::MLMultiArray::make({1, 1}, ml::MLMultiArrayDataType::int32);
  targets->setValue(0, 7);
  auto length = ml::MLMultiArray::make({1}, ml::MLMultiArrayDataType::int32);
  length->setValue(0, 1);
  auto input = std::make_shared<ml::MLDictionaryFeatureProvider>(ml::MLFeatureDictionary{
      {"targets", targets}, {"target_length", length}, {"h_in", state(2)}, {"c_in", state(0)}});
  auto output = compatPrediction(*decoder, input, {});
  EXPECT_EQ(output->featureValue("h_out")->multiArrayValue()->valueAt(0), 3.0);
  EXPECT_EQ(output->featureValue("decoder")->multiArrayValue()->valueAt(0), 7.0);

  auto incomplete = std::make_shared<ml::MLDictionaryFeatureProvider>(
      ml::MLFeatureDictionary{{"targets", targets}});
  EXPECT_THROW(compatPrediction(*decoder, incomplete, {}), PlatformError);
}

}  // namespace
}  // namespace tessaphon
