/*
 * Checks the arrays and named values that carry model data: how shape, strides and element type
 * decide where an element lies, who frees the memory, how floats become half-precision bits, and
 * how features are looked up by name. Arrays get storage of their own from a shape alone, or wrap
 * caller memory with explicit strides. The layout tests also look at the raw memory, so a wrong
 * offset shows even when writes and reads through the array agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "platform/base/PlatformError.h"
#include "platform/ml/Float16.h"
#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

namespace tessaphon::ml {
namespace {

TEST(MLMultiArray, OwnedArrayIsDenseAndZeroed) {
  MLMultiArray a({2, 3}, MLMultiArrayDataType::float32);
  EXPECT_EQ(a.count(), 6);
  EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{3, 1}));
  EXPECT_TRUE(a.isDense());
  EXPECT_EQ(a.extentBytes(), 24u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], 0.0);
  // With strides {3, 1}, index {1, 2} lies at 1 * 3 + 2 * 1 = 5, the last of the six slots.
  a.setValue({1, 2}, 7.5);
  EXPECT_EQ(a.data<float>()[5], 7.5f);
  EXPECT_EQ(a.shapeString(), "2x3");
}

TEST(MLMultiArray, PaddedStridesAreHonouredByElementAccess) {
  alignas(64) float storage[48] = {};
  MLMultiArray a(storage, {3, 5}, MLMultiArrayDataType::float32, {16, 1});
  EXPECT_FALSE(a.isDense());
  // The extent stops after the last element, not after its row's padding: 37 floats or 148 bytes,
  // while the storage holds 48 floats.
  EXPECT_EQ(a.extentBytes(), (2 * 16 + 5) * sizeof(float));
  // A flat index counts elements in row order and skips padding: 5 is row 1, column 0, at
  // storage[16]; 14 is row 2, column 4, at 2 * 16 + 4 = 36.
  for (int i = 0; i < 15; ++i) a.setValue(i, i + 1);
  EXPECT_EQ(storage[0], 1.0f);
  EXPECT_EQ(storage[4], 5.0f);
  EXPECT_EQ(storage[5], 0.0f);  // padding untouched
  EXPECT_EQ(storage[16], 6.0f);
  EXPECT_EQ(storage[36], 15.0f);
  EXPECT_EQ(a.valueAt({2, 4}), 15.0);
  EXPECT_THROW(a.valueAt(15), std::out_of_range);
  EXPECT_THROW(a.valueAt(-1), std::out_of_range);
}

TEST(MLMultiArray, CallerMemoryIsFreedOnlyThroughTheDeallocator) {
  int calls = 0;
  void* seen = nullptr;
  void* memory = std::malloc(64);
  {
    // The inner scope destroys the array before the counters are read.
    MLMultiArray a(memory, {16}, MLMultiArrayDataType::float32, {1}, [&](void* p) {
      ++calls;
      seen = p;
      std::free(p);
    });
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, memory);

  float view[4] = {1, 2, 3, 4};
  { MLMultiArray v(view, {4}, MLMultiArrayDataType::float32, {1}); }
  EXPECT_EQ(view[3], 4.0f);  // a view without deallocator leaves its memory alone
}

TEST(MLMultiArray, EveryElementTypeRoundTrips) {
  struct Case {
    MLMultiArrayDataType type;
    double value;
    std::size_t size;
  };
  // Each value is exact in its own type, so plain equality holds. 1e-300 would underflow in a
  // float32, and 2^40 does not fit an int32.
  for (const auto& c : {Case{MLMultiArrayDataType::float16, -2.5, 2},
                        Case{MLMultiArrayDataType::float32, 0.25, 4},
                        Case{MLMultiArrayDataType::float64, 1e-300, 8},
                        Case{MLMultiArrayDataType::int32, -123456, 4},
                        Case{MLMultiArrayDataType::int64, 1LL << 40, 8}}) {
    MLMultiArray a({2}, c.type);
    a.setValue(1, c.value);
    EXPECT_EQ(a[1], c.value) << dataTypeName(c.type);
    EXPECT_EQ(elementSize(c.type), c.size);
  }
}

TEST(Float16, RoundsToNearestEvenAndSaturatesToInfinity) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float value;
    std::uint16_t bits;
  };
  // Near 1 a half steps by 2^-10, so 2^-11 is a tie: 1 + 3 * 2^-11 lies midway between 0x3C01 and
  // 0x3C02 and takes the even one. 65520 is midway between 65504 and 65536, hence infinity.
  const Case cases[] = {
      {"one", 1.0f, 0x3C00},
      {"minus two", -2.0f, 0xC000},
      {"largest half", 65504.0f, 0x7BFF},
      {"rounds up past the largest", 65520.0f, 0x7C00},
      {"infinity", -inf, 0xFC00},
      {"tie goes to even (down)", 1.0f + 0x1p-11f, 0x3C00},
      {"tie goes to even (up)", 1.0f + 3 * 0x1p-11f, 0x3C02},
      {"smallest subnormal", 0x1p-24f, 0x0001},
      {"below half the smallest subnormal", 0x1p-26f, 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(float16Bits(c.value), c.bits);
  }
  EXPECT_EQ(float16Value(0x3C02), 1.0f + 0x1p-9f);
  EXPECT_EQ(float16Value(0x7C00), inf);
  EXPECT_TRUE(std::isnan(float16Value(float16Bits(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(MLMultiArray, InvalidShapesFailWithAnError) {
  const auto big = std::numeric_limits<std::int64_t>::max() / 2;
  EXPECT_THROW(MLMultiArray({-1, 4}, MLMultiArrayDataType::float32), PlatformError);
  EXPECT_THROW(MLMultiArray({big, big}, MLMultiArrayDataType::float32), PlatformError);
  // The count fits in 64 bits here, but eight bytes for each element do not.
  EXPECT_THROW(MLMultiArray({big}, MLMultiArrayDataType::float64), PlatformError);
  float f[4];
  // Strides need one entry for each dimension, and none may be negative.
  EXPECT_THROW(MLMultiArray(f, {2, 2}, MLMultiArrayDataType::float32, {1}), PlatformError);
  EXPECT_THROW(MLMultiArray(f, {2, 2}, MLMultiArrayDataType::float32, {-2, 1}), PlatformError);
}

TEST(MLMultiArray, EmptyShapesHaveNoElementsButValidArrays) {
  MLMultiArray a({0, 4}, MLMultiArrayDataType::float32);
  EXPECT_EQ(a.count(), 0);
  EXPECT_EQ(a.extentBytes(), 0u);
  // No dimensions at all is a scalar: the empty product is 1, whereas a zero dimension makes the
  // count 0.
  MLMultiArray scalar(std::vector<std::int64_t>{}, MLMultiArrayDataType::int32);
  EXPECT_EQ(scalar.count(), 1);
}

TEST(MLFeatureProvider, DictionaryProviderAndValues) {
  auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
  MLDictionaryFeatureProvider p({{"a", MLFeatureValue(array)},
                                 {"n", MLFeatureValue::fromInt64(7)},
                                 {"s", MLFeatureValue::fromString("hi")}});
  EXPECT_EQ(p.featureNames(), (std::set<std::string>{"a", "n", "s"}));
  EXPECT_EQ(p.featureValue("a")->multiArrayValue(), array);  // the same array, not a copy
  EXPECT_EQ(p.featureValue("n")->type(), MLFeatureType::int64);
  EXPECT_EQ(p.featureValue("n")->int64Value(), 7);
  EXPECT_EQ(p.featureValue("s")->stringValue(), "hi");
  // A value of another type gives a null array, while an unknown name gives no value at all.
  EXPECT_EQ(p.featureValue("n")->multiArrayValue(), nullptr);
  EXPECT_FALSE(p.featureValue("missing").has_value());
}

}  // namespace
}  // namespace tessaphon::ml
