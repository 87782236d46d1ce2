#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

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

// Inputs that note the thread reading them: the runtime reads its inputs where it predicts.
class ThreadNotingProvider final : public ml::MLFeatureProvider {
 public:
  explicit ThreadNotingProvider(ml::MLFeatureDictionary values) : values_(std::move(values)) {}
  std::set<std::string> featureNames() const override { return values_.featureNames(); }
  std::optional<ml::MLFeatureValue> featureValue(const std::string& name) const override {
    std::lock_guard lock(mutex_);
    readers_.push_back(std::this_thread::get_id());
    return values_.featureValue(name);
  }
  std::vector<std::thread::id> readers() const {
    std::lock_guard lock(mutex_);
    return readers_;
  }

 private:
  ml::MLDictionaryFeatureProvider values_;
  mutable std::mutex mutex_;
  mutable std::vector<std::thread::id> readers_;
};

TEST(CompatPrediction, PredictsOffTheCallersThreadAndPassesErrorsThrough) {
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
  auto input = std::make_shared<ThreadNotingProvider>(ml::MLFeatureDictionary{
      {"targets", targets}, {"target_length", length}, {"h_in", state(2)}, {"c_in", state(0)}});
  auto output = compatPrediction(*decoder, input, {});
  EXPECT_EQ(output->featureValue("h_out")->multiArrayValue()->valueAt(0), 3.0);
  EXPECT_EQ(output->featureValue("decoder")->multiArrayValue()->valueAt(0), 7.0);
  const std::vector<std::thread::id> readers = input->readers();
  ASSERT_FALSE(readers.empty());
  for (std::thread::id reader : readers) EXPECT_NE(reader, std::this_thread::get_id());

  auto incomplete = std::make_shared<ml::MLDictionaryFeatureProvider>(
      ml::MLFeatureDictionary{{"targets", targets}});
  EXPECT_THROW(compatPrediction(*decoder, incomplete, {}), PlatformError);
}

}  // namespace
}  // namespace tessaphon
