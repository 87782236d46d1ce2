#include <gtest/gtest.h>

#include "platform/base/PlatformError.h"
#include "speech/ASR/ANEOptimizer.h"

namespace tessaphon {
namespace {

using ml::MLMultiArrayDataType;

void expectError(const std::function<void()>& f, std::int64_t code, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.domain(), "ANEOptimizer");
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST(ANEOptimizer, AlignedArraysUseThePaddedLayout) {
  auto a = ANEOptimizer::createANEAlignedArray({1, 10}, MLMultiArrayDataType::float32);
  EXPECT_EQ(a->strides(), (std::vector<std::int64_t>{16, 1}));
  auto joint = ANEOptimizer::createANEAlignedArray({1, 1024, 1}, MLMultiArrayDataType::float32);
  EXPECT_EQ(joint->strides(), (std::vector<std::int64_t>{16384, 16, 1}));
  joint->setValue(2, 4.0);
  EXPECT_EQ(joint->data<float>()[32], 4.0f);  // values lie 16 elements apart
  EXPECT_EQ(ANEOptimizer::calculateOptimalStrides({1, 640, 1}, MLMultiArrayDataType::float16),
            (std::vector<std::int64_t>{10240, 16, 1}));
  expectError([] { ANEOptimizer::createANEAlignedArray({-1, 3}, MLMultiArrayDataType::float32); }, -1,
              "Failed to allocate ANE-aligned memory");
}

TEST(ANEOptimizer, ComputeUnitsAreCpuAndNeuralEngineForEveryModel) {
  for (auto type : {ANEOptimizer::ModelType::encoder, ANEOptimizer::ModelType::decoder,
                    ANEOptimizer::ModelType::joint}) {
    EXPECT_EQ(ANEOptimizer::optimalComputeUnits(type), ml::MLComputeUnits::cpuAndNeuralEngine);
  }
}

TEST(ANEOptimizer, Float16ConversionAndViews) {
  auto src = ml::MLMultiArray::make({1, 3}, MLMultiArrayDataType::float32);
  src->setValue(0, 1.0);
  src->setValue(1, 0.5);
  src->setValue(2, -2.0);
  auto half = ANEOptimizer::convertToFloat16(*src);
  EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(half->shape(), src->shape());
  EXPECT_EQ((*half)[0], 1.0);
  EXPECT_EQ((*half)[1], 0.5);
  EXPECT_EQ((*half)[2], -2.0);
  // Two rows: the padded result holds its second row 16 elements in, the dense input 3 in.
  auto rows = ml::MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
  for (int i = 0; i < 6; ++i) rows->setValue(i, 0.25 * i - 0.5);
  auto rowsHalf = ANEOptimizer::convertToFloat16(*rows);
  EXPECT_EQ(rowsHalf->strides(), (std::vector<std::int64_t>{16, 1}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*rowsHalf)[i], 0.25 * i - 0.5) << i;

  auto ints = ml::MLMultiArray::make({2}, MLMultiArrayDataType::int32);
  expectError([&] { ANEOptimizer::convertToFloat16(*ints); }, -3, "Input must be float32");

  auto source = ml::MLMultiArray::make({8}, MLMultiArrayDataType::float32);
  EXPECT_NO_THROW(ANEOptimizer::createZeroCopyView(source, {4}, 4));
  expectError([&] { ANEOptimizer::createZeroCopyView(source, {4}, 5); }, -2,
              "View exceeds source array bounds");
}

TEST(ZeroCopyFeatureProvider, ChainHoldsExactlyTheOneInput) {
  auto a = ml::MLMultiArray::make({1}, MLMultiArrayDataType::float32);
  ZeroCopyFeatureProvider source({{"encoder", ml::MLFeatureValue(a)}, {"other", ml::MLFeatureValue(a)}});
  EXPECT_EQ(ZeroCopyFeatureProvider::chain(source, "nope", "x"), nullptr);
  auto chained = ZeroCopyFeatureProvider::chain(source, "encoder", "encoder_step");
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"encoder_step"}));
  EXPECT_EQ(chained->featureValue("encoder_step")->multiArrayValue(), a);
}

}  // namespace
}  // namespace tessaphon
