/*
 * Runs small fixture models through load and predict and compares the results with values worked
 * out by hand. Inputs travel in a feature provider, outputs come back as new arrays or in backings
 * named in the options, and many cases vary the memory layout: padded strides, spaced elements, or
 * a backing that is also an input. Marker values fill the padding so that a stray write shows. The
 * remaining cases cover failures, reuse of a result object, and batch and asynchronous calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/base/PlatformError.h"
#include "platform/ml/MLModel.h"
#include "tests/support/TestSupport.h"

namespace tessaphon::ml {
namespace {

using tessaphon::testing::fixtureDir;

MLModelPtr loadFixture(const std::string& name) { return MLModel::load(fixtureDir() / name); }

// Values are set by flat index and may be fewer than the shape holds; the shape mismatch test
// passes none, since there the contents do not matter. More values than elements would index past
// the end.
MLMultiArrayPtr floats(std::vector<std::int64_t> shape, std::vector<float> values) {
  auto a = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
  for (std::size_t i = 0; i < values.size(); ++i) a->setValue(static_cast<std::int64_t>(i), values[i]);
  return a;
}

// 64-byte aligned storage with padded rows, like the package's aligned tensors.
MLMultiArrayPtr padded(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                       std::size_t elements) {
  // elements counts the whole block including padding and must cover the strides: shape {1, 10}
  // with strides {16, 1} needs 16. The marker -99 lets a test see whether padding was touched, and
  // the deleter uses free because the block comes from posix_memalign.
  void* p = nullptr;
  EXPECT_EQ(posix_memalign(&p, 64, elements * sizeof(float)), 0);
  std::fill_n(static_cast<float*>(p), elements, -99.0f);
  return std::make_shared<MLMultiArray>(p, std::move(shape), MLMultiArrayDataType::float32,
                                        std::move(strides), [](void* q) { std::free(q); });
}

TEST(MLModel, DescribesInputsAndOutputs) {
  auto model = loadFixture("ml_add.mlmodelc");
  const auto& d = model->modelDescription();
  // The order lists keep the model's own order, here z before idx, which a map sorted by name
  // would lose.
  EXPECT_EQ(d.inputOrder, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(d.outputOrder, (std::vector<std::string>{"z", "idx"}));
  EXPECT_EQ(d.outputDescriptionsByName.at("idx").dataType, MLMultiArrayDataType::int64);
  EXPECT_EQ(d.inputDescriptionsByName.at("x").shape, (std::vector<std::int64_t>{1, 4}));
  auto dynamic = loadFixture("ml_dynamic.mlmodelc");
  // A size left open by the model is reported as -1.
  EXPECT_EQ(dynamic->modelDescription().inputDescriptionsByName.at("x").shape,
            (std::vector<std::int64_t>{1, -1}));
}

TEST(MLModel, PredictsIntoOwnedOutputsAndIntoBackings) {
  auto model = loadFixture("ml_add.mlmodelc");
  // z is the sum by element, so 1 + 10 = 11 and 3 + 40 = 43; idx is the position of the largest x,
  // the 5 at index 1.
  MLDictionaryFeatureProvider in({{"x", MLFeatureValue(floats({1, 4}, {1, 5, 2, 3}))},
                                  {"y", MLFeatureValue(floats({1, 4}, {10, 20, 30, 40}))}});
  auto out = model->prediction(in);
  auto z = out->featureValue("z")->multiArrayValue();
  ASSERT_TRUE(z);
  EXPECT_EQ(z->shape(), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ((*z)[0], 11);
  EXPECT_EQ((*z)[3], 43);
  auto idx = out->featureValue("idx")->multiArrayValue();
  EXPECT_EQ(idx->dataType(), MLMultiArrayDataType::int64);
  EXPECT_EQ((*idx)[0], 1);

  // A backing is written in place and handed back as the very same array.
  auto backing = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32);
  MLPredictionOptions options;
  options.outputBackings["z"] = backing;
  // Several rounds with the same options show that a backing stays usable after a prediction has
  // filled it.
  for (int round = 0; round < 3; ++round) {
    auto out2 = model->prediction(in, options);
    // Compares the shared pointers, so an equal copy would fail.
    EXPECT_EQ(out2->featureValue("z")->multiArrayValue(), backing);
    EXPECT_EQ(backing->data<float>()[1], 25.0f);
  }
}

// A reused result is refilled by each prediction: backed outputs are the backings themselves,
// the others new arrays of that prediction, and a failed prediction leaves nothing behind.
TEST(MLModel, PredictsIntoAReusedResult) {
  auto model = loadFixture("ml_add.mlmodelc");
  auto x = floats({1, 4}, {1, 5, 2, 3});
  MLDictionaryFeatureProvider in({{"x", MLFeatureValue(x)},
                                  {"y", MLFeatureValue(floats({1, 4}, {10, 20, 30, 40}))}});
  auto backing = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32);
  MLPredictionOptions options;
  options.outputBackings["z"] = backing;
  MLPredictionResult result;
  EXPECT_TRUE(result.featureNames().empty());
  model->prediction(in, options, result);
  EXPECT_EQ(result.featureNames(), (std::set<std::string>{"idx", "z"}));
  EXPECT_EQ(result.featureValue("z")->multiArrayValue(), backing);
  EXPECT_EQ((*backing)[1], 25.0f);
  auto firstIdx = result.featureValue("idx")->multiArrayValue();
  EXPECT_EQ((*firstIdx)[0], 1);
  EXPECT_FALSE(result.featureValue("w"));

  // The provider still refers to this array, so the change reaches the next prediction without
  // rebuilding the input: the largest x moves to index 3 and z there becomes 9 + 40 = 49.
  x->setValue(3, 9);
  model->prediction(in, options, result);
  EXPECT_EQ((*result.featureValue("idx")->multiArrayValue())[0], 3);
  EXPECT_EQ((*firstIdx)[0], 1);  // an earlier output array is the caller's to keep
  EXPECT_EQ((*backing)[3], 49.0f);

  // The same result object serves another model, then a failing prediction empties it.
  auto other = loadFixture("ml_dynamic.mlmodelc");
  MLDictionaryFeatureProvider row({{"x", MLFeatureValue(floats({1, 2}, {1, 2}))}});
  other->prediction(row, {}, result);
  // The names of the earlier model, idx and z, must be gone, not merged with the new one.
  EXPECT_EQ(result.featureNames(), (std::set<std::string>{"y"}));
  // The row has no y and an x of the wrong shape for this model, so the prediction throws.
  EXPECT_THROW(model->prediction(row, options, result), PlatformError);
  EXPECT_TRUE(result.featureNames().empty());
}

TEST(MLModel, EveryElementTypeAndConversionOfInputs) {
  auto model = loadFixture("ml_types.mlmodelc");
  auto h = MLMultiArray::make({1, 3}, MLMultiArrayDataType::float16);
  auto d = MLMultiArray::make({1, 3}, MLMultiArrayDataType::float64);
  auto i = MLMultiArray::make({1, 3}, MLMultiArrayDataType::int32);
  for (int k = 0; k < 3; ++k) {
    // The float16 inputs -1, -0.5 and 0 are exact in that type. Near 1e10 neighbouring float32
    // values are 1024 apart, so 1e10, 1e10 + 1 and 1e10 + 2 stay distinct only if the doubles are
    // not narrowed on the way.
    h->setValue(k, 0.5 * k - 1);
    d->setValue(k, 1e10 + k);
    i->setValue(k, -7 * k);
  }
  auto out = model->prediction(MLDictionaryFeatureProvider(
      {{"h", MLFeatureValue(h)}, {"d", MLFeatureValue(d)}, {"i", MLFeatureValue(i)}}));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ((*out->featureValue("h2")->multiArrayValue())[k], 2 * (0.5 * k - 1));
    EXPECT_EQ((*out->featureValue("d2")->multiArrayValue())[k], 2 * (1e10 + k));
    EXPECT_EQ((*out->featureValue("i2")->multiArrayValue())[k], -14 * k);
  }
  // A float32 array given for the float16 input is converted, not rejected.
  auto h32 = floats({1, 3}, {1.5f, 2, 3});
  auto out2 = model->prediction(MLDictionaryFeatureProvider(
      {{"h", MLFeatureValue(h32)}, {"d", MLFeatureValue(d)}, {"i", MLFeatureValue(i)}}));
  EXPECT_EQ((*out2->featureValue("h2")->multiArrayValue())[0], 3.0);
}

TEST(MLModel, SymbolicSizesFollowTheInput) {
  auto model = loadFixture("ml_dynamic.mlmodelc");
  // One loaded model serves all three lengths in turn, so no size may be kept from an earlier
  // call. The largest value, 3 * 4095 = 12285, is exact in float32.
  for (int n : {1, 7, 4096}) {
    std::vector<float> v(n);
    for (int k = 0; k < n; ++k) v[k] = static_cast<float>(k);
    auto out = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(floats({1, n}, v))}}));
    auto y = out->featureValue("y")->multiArrayValue();
    ASSERT_EQ(y->count(), n);
    EXPECT_EQ((*y)[n - 1], 3.0 * (n - 1));
  }
}

TEST(MLModel, PaddedInputsAndBackingsArePackedAndUnpacked) {
  auto model = loadFixture("ml_padded.mlmodelc");
  // One row of 10 values in a block of 16, which leaves elements 10 to 15 as padding.
  auto x = padded({1, 10}, {16, 1}, 16);
  for (int k = 0; k < 10; ++k) x->setValue(k, k * 10);
  auto y = padded({1, 10}, {16, 1}, 16);
  MLPredictionOptions options;
  options.outputBackings["y"] = y;
  auto out = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}}), options);
  EXPECT_EQ(out->featureValue("y")->multiArrayValue(), y);
  for (int k = 0; k < 10; ++k) EXPECT_EQ((*y)[k], k * 10 + 1);
  for (int k = 10; k < 16; ++k) EXPECT_EQ(y->data<float>()[k], -99.0f) << "padding was written";

  // Innermost size 1, padded to 16 apart: the joint-input layout.
  auto model2 = loadFixture("ml_add.mlmodelc");
  // Value k sits at element 16 * k, so 1 to 4 are at 0, 16, 32 and 48. Reading the block as if it
  // were dense would give 1 followed by markers. The same array serves as x and y, so the last sum
  // is 4 + 4 = 8.
  auto col = padded({1, 4}, {64, 16}, 64);
  for (int k = 0; k < 4; ++k) col->setValue(k, k + 1);
  auto out2 = model2->prediction(
      MLDictionaryFeatureProvider({{"x", MLFeatureValue(col)}, {"y", MLFeatureValue(col)}}));
  EXPECT_EQ((*out2->featureValue("z")->multiArrayValue())[3], 8.0);
}

// Padded layouts of every element size, with strided rows and several rows, packed for the
// runtime and unpacked into backings without touching the padding.
TEST(MLModel, PaddedLayoutsOfEveryElementSize) {
  auto model = loadFixture("ml_types.mlmodelc");
  // Storage for 3 values 2 elements apart, each array over its own block filled with a marker.
  auto strided = [](MLMultiArrayDataType type) {
    // Strides {6, 2} put the three values at elements 0, 2 and 4 and leave 1, 3 and 5 as gaps.
    const std::size_t bytes = 6 * elementSize(type);
    void* p = std::malloc(bytes);
    auto a = std::make_shared<MLMultiArray>(p, std::vector<std::int64_t>{1, 3}, type,
                                            std::vector<std::int64_t>{6, 2},
                                            [](void* q) { std::free(q); });
    // A second, dense view over the same block, used to reach the gaps as well. It is given no
    // deleter, as the block is released by the one passed to a. The fill must come before the test
    // stores its values.
    MLMultiArray whole(p, {6}, type, {1});
    for (int k = 0; k < 6; ++k) whole.setValue(k, -5.0);
    return a;
  };
  auto h = strided(MLMultiArrayDataType::float16);
  auto d = strided(MLMultiArrayDataType::float64);
  auto i = strided(MLMultiArrayDataType::int32);
  auto h2 = strided(MLMultiArrayDataType::float16);
  auto d2 = strided(MLMultiArrayDataType::float64);
  for (int k = 0; k < 3; ++k) {
    h->setValue(k, 0.25 * k);
    d->setValue(k, 1e10 + k);
    i->setValue(k, 3 * k);
  }
  // i2 gets no backing, so backed and unbacked outputs are mixed in one call.
  MLPredictionOptions options;
  options.outputBackings["h2"] = h2;
  options.outputBackings["d2"] = d2;
  MLDictionaryFeatureProvider in(
      {{"h", MLFeatureValue(h)}, {"d", MLFeatureValue(d)}, {"i", MLFeatureValue(i)}});
  model->prediction(in, options);
  // Dense views of the backings again, so values and gaps can be read by their place in storage.
  MLMultiArray h2Whole(h2->dataPointer(), {6}, MLMultiArrayDataType::float16, {1});
  MLMultiArray d2Whole(d2->dataPointer(), {6}, MLMultiArrayDataType::float64, {1});
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(h2Whole[2 * k], 0.5 * k);
    EXPECT_EQ(d2Whole[2 * k], 2 * (1e10 + k));
    EXPECT_EQ(h2Whole[2 * k + 1], -5.0) << "padding was written";
    EXPECT_EQ(d2Whole[2 * k + 1], -5.0) << "padding was written";
  }

  // Two rows of a recurrent state, each padded at its end.
  auto recurrent = loadFixture("ml_recurrent.mlmodelc");
  // Each row has 640 values and 60 elements of padding, so the second row starts at element 700
  // and flat index 640 lands there.
  auto hIn = padded({2, 1, 640}, {700, 700, 1}, 1400);
  auto c = padded({2, 1, 640}, {700, 700, 1}, 1400);
  for (int k = 0; k < 1280; ++k) {
    hIn->setValue(k, 0);
    c->setValue(k, k);
  }
  // The backings for h2 and d2 belong to the other model and would not fit this one.
  options.outputBackings.clear();
  // c is both the input c_in and the backing for c_out, so padded data is packed and unpacked
  // through the same array.
  options.outputBackings["c_out"] = c;
  recurrent->prediction(
      MLDictionaryFeatureProvider({{"h_in", MLFeatureValue(hIn)}, {"c_in", MLFeatureValue(c)}}),
      options);
  for (int k = 0; k < 1280; ++k) ASSERT_EQ((*c)[k], k + 1) << k;
  // Element 640 is the first padding of row one and 1399 the last of row two.
  EXPECT_EQ(c->data<float>()[640], -99.0f);
  EXPECT_EQ(c->data<float>()[1399], -99.0f);
}

// The recurrent state is read and rewritten by one prediction: the new state must be computed
// from the old one as a whole, call after call.
TEST(MLModel, BackingsThatShareMemoryWithInputsAreUpdatedCorrectly) {
  auto model = loadFixture("ml_recurrent.mlmodelc");
  const int n = 640;
  // Here the strides equal the row length, so the rows are contiguous, unlike the padded state
  // above. That lets the model work directly on memory which is input and output at once.
  auto h = padded({2, 1, n}, {n, n, 1}, 2 * n);
  auto c = padded({2, 1, n}, {n, n, 1}, 2 * n);
  std::vector<float> expectH(2 * n), expectC(2 * n, 0.0f);
  for (int k = 0; k < 2 * n; ++k) {
    // Uneven values make neighbours differ, so a shifted or partly updated state cannot pass as
    // the right one.
    h->data<float>()[k] = static_cast<float>((k * 37) % 101) / 7.0f;
    c->data<float>()[k] = 0;
    expectH[k] = h->data<float>()[k];
  }
  MLDictionaryFeatureProvider in({{"h_in", MLFeatureValue(h)}, {"c_in", MLFeatureValue(c)}});
  MLPredictionOptions options;
  options.outputBackings["h_out"] = h;
  options.outputBackings["c_out"] = c;
  for (int step = 0; step < 4; ++step) {
    model->prediction(in, options);
    std::vector<float> next(2 * n);
    for (int r = 0; r < 2; ++r) {
      for (int j = 0; j < n; ++j) {
        // Each new element needs its old right neighbour, wrapping within the row. Element 639
        // needs the old element 0, so a model writing in place from the front would read the new
        // one and be wrong there.
        next[r * n + j] = expectH[r * n + (j + 1) % n] + 0.5f * expectH[r * n + j];
      }
    }
    expectH = next;
    for (auto& v : expectC) v += 1;
    for (int k = 0; k < 2 * n; ++k) {
      // The h state can grow with each step, so the tolerance scales with the expected size; c
      // just gains 1 per step and is compared exactly.
      ASSERT_NEAR(h->data<float>()[k], expectH[k], 1e-3f * std::max(1.0f, std::abs(expectH[k])))
          << "step " << step << " element " << k;
      ASSERT_EQ(c->data<float>()[k], expectC[k]);
    }
  }
}

TEST(MLModel, RuntimeFailuresAreErrorsNotCrashes) {
  auto model = loadFixture("ml_add.mlmodelc");
  auto x = floats({1, 4}, {1, 2, 3, 4});
  auto expectError = [&](const MLFeatureProvider& in, const MLPredictionOptions& options,
                         const std::string& fragment) {
    // ADD_FAILURE records the miss and lets the later cases run. An exception of another type is
    // not caught here and fails the test as a whole.
    try {
      model->prediction(in, options);
      ADD_FAILURE() << "no error for " << fragment;
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.domain(), MLModelError::domain);
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
  };
  expectError(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}}), {}, "Feature y is required");
  expectError(MLDictionaryFeatureProvider(
                  {{"x", MLFeatureValue(x)}, {"y", MLFeatureValue(floats({1, 5}, {}))}}),
              {}, "does not match the shape");
  MLDictionaryFeatureProvider good({{"x", MLFeatureValue(x)}, {"y", MLFeatureValue(x)}});
  MLPredictionOptions wrongType;
  wrongType.outputBackings["z"] = MLMultiArray::make({1, 4}, MLMultiArrayDataType::int32);
  expectError(good, wrongType, "Output backing for z");
  MLPredictionOptions wrongShape;
  wrongShape.outputBackings["z"] = MLMultiArray::make({1, 8}, MLMultiArrayDataType::float32);
  expectError(good, wrongShape, "Output backing shape");
  // The same model must still predict after the four rejected calls.
  EXPECT_NO_THROW(model->prediction(good));
}

TEST(MLModel, BadFoldersAndFilesFailToLoad) {
  tessaphon::testing::TempDir dir;
  EXPECT_THROW(MLModel::load(dir / "missing.mlmodelc"), PlatformError);
  // The folder exists but holds no model, a different failure from the missing path above.
  std::filesystem::create_directories(dir / "empty.mlmodelc");
  EXPECT_THROW(MLModel::load(dir / "empty.mlmodelc"), PlatformError);
  std::filesystem::create_directories(dir / "junk.mlmodelc");
  std::vector<std::uint8_t> junk(4096);
  // The fixed seed gives the same junk on each run.
  std::mt19937 rng(7);
  for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
  tessaphon::testing::writeFileBytes(dir / "junk.mlmodelc" / "model.onnx", junk);
  try {
    MLModel::load(dir / "junk.mlmodelc");
    FAIL() << "random bytes loaded as a model";
  } catch (const PlatformError& e) {
    // The message has to name the folder, so a user can tell which model failed to load.
    EXPECT_NE(std::string(e.what()).find("junk.mlmodelc"), std::string::npos);
  }
}

TEST(MLModel, AsynchronousAndBatchPredictions) {
  auto model = loadFixture("ml_add.mlmodelc");
  std::vector<MLFeatureProviderPtr> inputs;
  for (int k = 0; k < 5; ++k) {
    // The first x differs per input, so result k must start with k + 1; a result returned out of
    // order would show.
    inputs.push_back(std::make_shared<MLDictionaryFeatureProvider>(MLFeatureDictionary{
        {"x", MLFeatureValue(floats({1, 4}, {float(k), 0, 0, 0}))},
        {"y", MLFeatureValue(floats({1, 4}, {1, 1, 1, 1}))}}));
  }
  auto results = model->predictions(MLArrayBatchProvider(inputs));
  ASSERT_EQ(results.size(), 5u);
  for (int k = 0; k < 5; ++k) EXPECT_EQ((*results[k]->featureValue("z")->multiArrayValue())[0], k + 1);

  std::vector<std::future<MLFeatureProviderPtr>> futures;
  // The five predictions are started before the first is waited for, so they may overlap on one
  // model.
  for (int k = 0; k < 5; ++k) futures.push_back(model->predictionAsync(inputs[k]));
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ((*futures[k].get()->featureValue("z")->multiArrayValue())[0], k + 1);
  }
  auto failing = model->predictionAsync(std::make_shared<MLDictionaryFeatureProvider>(MLFeatureDictionary{}));
  // The call itself returns a future even though the inputs are missing; the error comes out of
  // get().
  EXPECT_THROW(failing.get(), PlatformError);
}

}  // namespace
}  // namespace tessaphon::ml
