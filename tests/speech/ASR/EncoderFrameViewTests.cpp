/*
 * Checks the view that picks single frames out of a three-axis encoder output. A helper fills an
 * array in either axis order with a value computed from frame and channel, so a read along the
 * wrong axis or with the wrong stride gives a wrong number. The refused inputs run through
 * expectProcessingFailed, which compares the whole message, so rewording an error in the view
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <functional>

#include "speech/ASR/ASRTypes.h"
#include "speech/ASR/TDT/EncoderFrameView.h"
#include "tests/speech/ASR/ExpectProcessingFailed.h"

namespace tessaphon {
namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

using asrtest::expectProcessingFailed;

// Value of hidden channel h at frame t: distinct for every pair.
float valueAt(std::int64_t t, std::int64_t h) { return static_cast<float>(t * 10000 + h); }

// The largest value used is 187 * 10000 + 1023 = 1871023, which a float holds exactly, so the
// tests can compare with EXPECT_EQ.
ml::MLMultiArrayPtr encoderOutput(std::int64_t frames, bool timeMajor) {
  auto a = timeMajor ? MLMultiArray::make({1, frames, 1024}, MLMultiArrayDataType::float32)
                     : MLMultiArray::make({1, 1024, frames}, MLMultiArrayDataType::float32);
  for (std::int64_t t = 0; t < frames; ++t) {
    for (std::int64_t h = 0; h < 1024; ++h) {
      a->setValue(
          timeMajor ? std::vector<std::int64_t>{0, t, h} : std::vector<std::int64_t>{0, h, t},
          valueAt(t, h));
    }
  }
  return a;
}

TEST(EncoderFrameView, ReadsBothLayoutsIntoAnyDestinationStride) {
  for (bool timeMajor : {false, true}) {
    SCOPED_TRACE(timeMajor ? "[1, T, 1024]" : "[1, 1024, T]");
    // The array holds 188 frames but only 120 are declared valid, so frame 119 is the last
    // readable one and 120 is refused although the array has data there.
    EncoderFrameView view(encoderOutput(188, timeMajor), 120);
    EXPECT_EQ(view.count, 120);
    EXPECT_EQ(view.hiddenAxis, timeMajor ? 2 : 1);
    EXPECT_EQ(view.timeAxis, timeMajor ? 1 : 2);
    // With time last, the next channel of the same frame lies a whole row of 188 elements further
    // on; with channels last it is the next element.
    EXPECT_EQ(view.hiddenStride, timeMajor ? 1 : 188);
    for (std::int64_t destinationStride : {1, 16}) {
      // valueAt is never negative for these frames, so a remaining -1 proves that the gaps between
      // strided channels were not written.
      std::vector<float> out(1024 * destinationStride, -1.0f);
      view.copyFrame(119, out.data(), destinationStride);
      EXPECT_EQ(out[0], valueAt(119, 0));
      EXPECT_EQ(out[1023 * destinationStride], valueAt(119, 1023));
      EXPECT_EQ(out[517 * destinationStride], valueAt(119, 517));
      if (destinationStride > 1) {
        EXPECT_EQ(out[1], -1.0f);
      }
    }
    std::vector<float> out(1024);
    expectProcessingFailed([&] { view.copyFrame(120, out.data(), 1); },
                           "Encoder frame index out of range: 120");
    expectProcessingFailed([&] { view.copyFrame(-1, out.data(), 1); },
                           "Encoder frame index out of range: -1");
  }
}

TEST(EncoderFrameView, RejectsWhatTheDecoderCannotRead) {
  struct Case {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType type;
    std::int64_t validLength;
    const char* message;
  };
  // A frame count of zero can come from the valid length or from the array itself, hence two rows
  // with the same message.
  const Case cases[] = {
      {{1, 1024}, MLMultiArrayDataType::float32, 1, "Invalid encoder output shape: [1, 1024]"},
      {{2, 1024, 188}, MLMultiArrayDataType::float32, 188, "Unsupported batch dimension: 2"},
      {{1, 512, 188},
       MLMultiArrayDataType::float32,
       188,
       "Encoder hidden size mismatch: [1, 512, 188]"},
      {{1, 1024, 4}, MLMultiArrayDataType::float32, 0, "Encoder output has no frames"},
      {{1, 1024, 0}, MLMultiArrayDataType::float32, 5, "Encoder output has no frames"},
      {{1, 1024, 4}, MLMultiArrayDataType::float16, 4, "Unsupported encoder output type: float16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto array = MLMultiArray::make(c.shape, c.type);
    expectProcessingFailed([&] { EncoderFrameView(array, c.validLength); }, c.message);
  }
  // 1024 on both axes: the hidden axis is axis 1.
  EXPECT_EQ(EncoderFrameView(MLMultiArray::make({1, 1024, 1024}, MLMultiArrayDataType::float32), 3)
                .hiddenAxis,
            1);
}

TEST(EncoderFrameView, StridesBeyond32BitsAreRefusedBeforeCopying) {
  // Both ends of the 32-bit range are accepted; one past the upper end is refused, with the
  // caller's label in the message.
  EXPECT_EQ(makeBlasIndex(2147483647, "Destination stride"), 2147483647);
  EXPECT_EQ(makeBlasIndex(-2147483648LL, "Destination stride"), -2147483647 - 1);
  expectProcessingFailed([] { makeBlasIndex(2147483648LL, "Hidden stride"); },
                         "Hidden stride exceeds supported range");

  // The buffer has only four floats, so the stride must be refused before the first write. Frame
  // 0, channel 0 holds 0, so a write would replace the -1.
  EncoderFrameView view(encoderOutput(3, false), 3);
  std::vector<float> out(4, -1.0f);
  expectProcessingFailed([&] { view.copyFrame(0, out.data(), 2147483648LL); },
                         "Destination stride exceeds supported range");
  EXPECT_EQ(out[0], -1.0f);
}

}  // namespace
}  // namespace tessaphon
