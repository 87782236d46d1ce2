// The powerset segmentation on the fixture model: decoding of the seven classes, padding and
// cutting of the window, and the refusal of outputs outside the model contract.
#include <gtest/gtest.h>

#include <limits>

#include "platform/base/PlatformError.h"
#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"
#include "tests/speech/Diarizer/DiarizerRecording.h"
#include "tests/speech/Diarizer/DiarizerTestSupport.h"

namespace tessaphon {
namespace {

using testing::fixtureSegmentationModel;
using testing::fixtureVariant;
using testing::renderTones;
using Frame = std::vector<float>;

// Scores of one frame peaking at class `top` (ties: the classes in `alsoTop`).
Frame scores(std::size_t top, std::vector<std::size_t> alsoTop = {}) {
  Frame row(7, -1.0f);
  row[top] = 2.0f;
  for (auto c : alsoTop) row[c] = 2.0f;
  return row;
}

TEST(SegmentationProcessor, PowersetClassesNameTheActiveSpeakers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    Frame scores;
    Frame speakers;
  } rows[] = {
      {"silence", scores(0), {0, 0, 0}},       {"speaker 0", scores(1), {1, 0, 0}},
      {"speaker 1", scores(2), {0, 1, 0}},     {"speaker 2", scores(3), {0, 0, 1}},
      {"0 and 1", scores(4), {1, 1, 0}},       {"0 and 2", scores(5), {1, 0, 1}},
      {"1 and 2", scores(6), {0, 1, 1}},       {"tie of 2 and 4", scores(2, {4}), {0, 1, 0}},
      {"no scores", {}, {0, 0, 0}},
      {"NaN never wins", {nan, 0.5f, 0.1f, nan, 0, 0, 0}, {1, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = SegmentationProcessor::powersetConversion({{row.scores}});
    ASSERT_EQ(decoded.size(), 1u);
    ASSERT_EQ(decoded[0].size(), 1u);
    EXPECT_EQ(decoded[0][0], row.speakers);
  }
  Frame eight(8, 0.0f);
  eight[7] = 1.0f;
  EXPECT_THROW(SegmentationProcessor::powersetConversion({{eight}}), DiarizerError);
}

TEST(SegmentationProcessor, SlidingWindowTimes) {
  const SlidingWindow window{20.0, 0.0619375, 0.016875};
  EXPECT_DOUBLE_EQ(window.time(1), 20.016875);
  EXPECT_EQ(window.time(0), 20.0);
}

class SegmentationModelTest : public ::testing::Test {
 protected:
  static std::vector<int> activeFrames(const SegmentationProcessor::Segmentation& s, int speaker) {
    std::vector<int> frames;
    for (std::size_t f = 0; f < s[0].size(); ++f) {
      if (s[0][f][static_cast<std::size_t>(speaker)] == 1.0f) frames.push_back(static_cast<int>(f));
    }
    return frames;
  }
  SegmentationProcessor processor_;
  ml::MLModelPtr model_ = ml::MLModel::load(fixtureSegmentationModel());
};

TEST_F(SegmentationModelTest, AShortSliceIsZeroPaddedAndALongOneCut) {
  // 5 s of speaker 1: active frames end near 5 s; the padding is silence.
  const auto half = renderTones({{0.0, 5.0, 500, 0.2f, ""}}, 5.0);
  ASSERT_EQ(half.size(), 80000u);
  const auto result = processor_.getSegments(half, *model_, 160000);
  ASSERT_EQ(result.segments.size(), 1u);
  ASSERT_EQ(result.segments[0].size(), 589u);
  const auto active = activeFrames(result.segments, 1);
  ASSERT_FALSE(active.empty());
  EXPECT_EQ(active.front(), 0);
  EXPECT_EQ(active.back(), 80000 / 270);  // the last window that still reaches the tone
  EXPECT_TRUE(activeFrames(result.segments, 0).empty());
  EXPECT_TRUE(result.output != nullptr);

  // 12.5 s with speech only after 10 s: the model sees none of it.
  const auto longSlice = renderTones({{10.0, 12.5, 500, 0.3f, ""}}, 12.5);
  const auto cut = processor_.getSegments(longSlice, *model_, 160000);
  EXPECT_TRUE(activeFrames(cut.segments, 2).empty());
  // The window's own last samples do reach it: only the last frame (samples 158760 to 159750)
  // hears a tone that starts 15 samples before the end of what the model reads.
  const auto edge = renderTones({{159735 / 16000.0, 12.5, 500, 0.3f, ""}}, 12.5);
  EXPECT_EQ(activeFrames(processor_.getSegments(edge, *model_, 160000).segments, 2),
            std::vector<int>{588});
}

TEST_F(SegmentationModelTest, OutputsOutsideTheContractFail) {
  const auto audio = renderTones({{1.0, 2.0, 500, 0.1f, ""}}, 10.0);
  try {
    processor_.getSegments(audio, *ml::MLModel::load(fixtureVariant("seg_no_segments")), 160000);
    ADD_FAILURE() << "no failure";
  } catch (const DiarizerError& error) {
    EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
    EXPECT_STREQ(error.what(),
                 "Processing failed: Missing segments output from segmentation model");
  }
  // Amplitude 0.7 peaks at an eighth class, which no powerset class names.
  const auto loud = renderTones({{1.0, 2.0, 500, 0.7f, ""}}, 10.0);
  EXPECT_THROW(processor_.getSegments(loud, *ml::MLModel::load(fixtureVariant("seg_eight_classes")),
                                      160000),
               DiarizerError);
  // The runtime's own error passes through unchanged.
  EXPECT_THROW(processor_.getSegments(audio, *ml::MLModel::load(fixtureVariant("seg_fixed_80000")),
                                      160000),
               PlatformError);
}

}  // namespace
}  // namespace tessaphon
