/*
 * Pins the default decoder settings and the rules by which TdtDecoderState shares, replaces and
 * clears its arrays. The state reaches its hidden and cell arrays through shared pointers, so the
 * tests compare pointers to tell the same array from an equal one. copyData and resetData are
 * checked on a padded array, and a new TdtHypothesis is checked to hold no tokens.
 */
#include <gtest/gtest.h>

#include "speech/ASR/TDT/TdtConfig.h"
#include "speech/ASR/TDT/TdtDecoderState.h"
#include "speech/ASR/TDT/TdtHypothesis.h"

namespace tessaphon {
namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

// The comparison is exact, and an array without elements passes.
bool allEqual(const MLMultiArray& array, double value) {
  for (std::int64_t i = 0; i < array.count(); ++i) {
    if (array[i] != value) return false;
  }
  return true;
}

TEST(TdtConfig, DefaultsFieldByField) {
  const TdtConfig config = TdtConfig::defaults();
  EXPECT_TRUE(config.includeTokenDuration);
  EXPECT_EQ(config.maxSymbolsPerStep, 10);
  EXPECT_EQ(config.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(config.blankId, 8192);
  EXPECT_EQ(config.boundarySearchFrames, 20);
  EXPECT_EQ(config.maxTokensPerChunk, 150);
  EXPECT_EQ(config.consecutiveBlankLimit, 5);
  // defaults() hands out a fresh value, so changing one result must not reach later callers.
  TdtConfig changed = TdtConfig::defaults();
  changed.blankId = 1024;
  EXPECT_EQ(TdtConfig::defaults().blankId, 8192);
}

TEST(TdtDecoderState, NewStateIsZeroedAlignedAndEmpty) {
  TdtDecoderState state;
  for (const auto& array : {state.hiddenState, state.cellState}) {
    EXPECT_EQ(array->shape(), (std::vector<std::int64_t>{2, 1, 640}));
    EXPECT_EQ(array->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
    EXPECT_TRUE(allEqual(*array, 0));
  }
  // Both arrays hold zeros, so only the pointers can show that a write to one will not appear in
  // the other.
  EXPECT_NE(state.hiddenState, state.cellState);
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
}

TEST(TdtDecoderState, CopiesShareArraysAndResetZeroesInPlace) {
  TdtDecoderState state = TdtDecoderState::make();
  resetData(*state.hiddenState, 3);
  resetData(*state.cellState, -1);
  state.lastToken = 5;
  state.predictorOutput = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
  state.timeJump = 2;

  // The copy takes the pointers, not the elements. reset() then writes zeros into the shared
  // arrays, so the copy loses its values too; a caller that needs a snapshot has to copy the
  // elements.
  const TdtDecoderState copy = state;
  const auto hidden = state.hiddenState;
  const auto cell = state.cellState;
  EXPECT_EQ(copy.hiddenState, hidden);
  EXPECT_TRUE(allEqual(*copy.hiddenState, 3));

  state.reset();
  EXPECT_EQ(state.hiddenState, hidden);
  EXPECT_EQ(state.cellState, cell);
  EXPECT_TRUE(allEqual(*hidden, 0));
  EXPECT_TRUE(allEqual(*copy.cellState, 0));  // the copy sees the zeros
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
  EXPECT_EQ(copy.lastToken, 5);  // plain fields are the copy's own
}

TEST(TdtDecoderState, UpdateTakesOnlyTheOutputsPresent) {
  TdtDecoderState state;
  const auto cell = state.cellState;
  auto newHidden = MLMultiArray::make({2, 1, 640}, MLMultiArrayDataType::float32);
  state.lastToken = 9;
  // The cell array must stay, because c_in is not the name of an output even though it carries an
  // array. For h_out the state takes over the given array itself instead of copying its values.
  ml::MLDictionaryFeatureProvider onlyHidden(
      {{"h_out", ml::MLFeatureValue(newHidden)}, {"c_in", ml::MLFeatureValue(newHidden)}});
  state.update(onlyHidden);
  EXPECT_EQ(state.hiddenState, newHidden);
  EXPECT_EQ(state.cellState, cell);
  EXPECT_EQ(state.lastToken, 9);
  state.update(ml::MLDictionaryFeatureProvider({}));
  EXPECT_EQ(state.hiddenState, newHidden);

  // Any array will do here, as the check is only that finalizeLastChunk lets go of it.
  state.predictorOutput = newHidden;
  state.finalizeLastChunk();
  EXPECT_FALSE(state.predictorOutput);
}

TEST(TdtDecoderState, CopyAndResetDataFollowStrides) {
  // A padded destination: logical element i lives at storage offset 16 x i.
  std::vector<float> storage(16 * 3, -7.0f);
  MLMultiArray padded(storage.data(), {3, 1}, MLMultiArrayDataType::float32, {16, 1});
  auto source = MLMultiArray::make({4}, MLMultiArrayDataType::float32);
  for (int i = 0; i < 4; ++i) source->setValue(i, i + 1);
  // The destination's size decides how much is copied: it has three elements, so the source's
  // fourth is left out.
  copyData(padded, *source);
  EXPECT_EQ(storage[0], 1.0f);
  EXPECT_EQ(storage[16], 2.0f);
  EXPECT_EQ(storage[32], 3.0f);
  EXPECT_EQ(storage[1], -7.0f);  // padding untouched
  resetData(padded, 0.5);
  EXPECT_EQ(storage[32], 0.5f);
  EXPECT_EQ(storage[33], -7.0f);
  auto small = MLMultiArray::make({2}, MLMultiArrayDataType::float32);
  // Now the destination has four elements and the source two. A source that is too short throws,
  // while one that is too long is accepted.
  EXPECT_THROW(copyData(*source, *small), std::out_of_range);
}

TEST(TdtHypothesis, NewHypothesisIsEmpty) {
  // The hypothesis keeps the decoder state it was given, so decState is set even though there are
  // no tokens.
  TdtHypothesis hypothesis(TdtDecoderState::make());
  EXPECT_EQ(hypothesis.score, 0.0f);
  EXPECT_TRUE(hypothesis.ySequence.empty() && hypothesis.timestamps.empty() &&
              hypothesis.tokenDurations.empty() && hypothesis.tokenConfidences.empty());
  EXPECT_FALSE(hypothesis.lastToken);
  EXPECT_TRUE(hypothesis.decState.has_value());
  EXPECT_TRUE(hypothesis.isEmpty());
  EXPECT_FALSE(hypothesis.hasTokens());
}

}  // namespace
}  // namespace tessaphon
