// Embedding extraction on the fixture models, whose embedding is a bump at 1024 x the voice of
// the frames a mask selects (tests/fixtures/offline_diarizer_models.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/net/HttpSession.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "speech/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.h"
#include "tests/speech/Diarizer/Offline/OfflineRecording.h"
#include "tests/speech/Diarizer/Offline/OfflineTestSupport.h"

namespace tessaphon {
namespace {

using Kind = OfflineDiarizationError::Kind;
using Extractor = OfflineEmbeddingExtractor;

ml::MLModelPtr load(const std::filesystem::path& folder) {
  ml::MLModelConfiguration configuration;
  configuration.intraOpThreads = 1;
  return ml::MLModel::load(folder, configuration);
}

struct Models {
  ml::MLModelPtr segmentation = load(testing::offlineFixtureRepo() / "Segmentation.mlmodelc");
  ml::MLModelPtr fbank = load(testing::offlineFixtureRepo() / "FBank.mlmodelc");
  ml::MLModelPtr embedding = load(testing::offlineFixtureRepo() / "Embedding.mlmodelc");
  ml::MLModelPtr plda = load(testing::offlineFixtureRepo() / "PldaRho.mlmodelc");
};

const Models& models() {
  static const Models instance;
  return instance;
}

PLDATransform plda() { return PLDATransform(models().plda, std::vector<double>(128, 1.0)); }

Extractor extractor(const OfflineDiarizerConfig& config = testing::fixtureConfig()) {
  return Extractor(models().fbank, models().embedding, plda(), config);
}

// The index of the largest embedding value: where the fixture put the speaker's bump.
std::size_t peak(const std::vector<float>& embedding) {
  return static_cast<std::size_t>(std::max_element(embedding.begin(), embedding.end()) -
                                  embedding.begin());
}
std::size_t peakOf(int speaker) {
  return static_cast<std::size_t>(std::lround(1024.0 * testing::voiceOf(speaker)));
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// One chunk of `frames` frames of 3 slots; `active` lists (slot, from, to) ranges at weight 1.
SegmentationOutput oneChunk(std::size_t frames, double offset, double frameDuration,
                            const std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>& active) {
  SegmentationOutput out;
  FrameMatrix weights(frames, 3);
  for (const auto& [slot, from, to] : active) {
    for (std::size_t f = from; f < to; ++f) weights[f][slot] = 1.0f;
  }
  out.speakerWeights.push_back(std::move(weights));
  out.numChunks = 1;
  out.numFrames = static_cast<std::int64_t>(frames);
  out.numSpeakers = 3;
  out.chunkOffsets = {offset};
  out.frameDuration = frameDuration;
  return out;
}

TEST(OfflineEmbeddingExtractorTest, ShapesAndLimitsComeFromTheModelsAndTheConfiguration) {
  testing::LogCapture logs;
  auto e = extractor();
  EXPECT_EQ(e.fbankInputShape(), (std::vector<std::int64_t>{1, 1, 32000}));
  EXPECT_EQ(e.audioSampleCount(), 32000);
  EXPECT_EQ(e.weightInputShape(), (std::vector<std::int64_t>{1, 100}));
  EXPECT_EQ(e.weightFrameCount(), 100);
  EXPECT_EQ(e.modelBatchLimit(), 32);
  EXPECT_TRUE(testing::hasLine(logs, "OfflineEmbedding",
                       "Offline embedding configured with FBANK input audio[1\u00d71\u00d732000] "
                       "\u2192 fbank_features; embedding consumes fbank_features + "
                       "weights[1\u00d7100] (frames=100), maxBatch=32, output=embedding"));
  for (auto [batch, limit] : {std::pair{0, 1}, {-4, 1}, {8, 8}, {100, 32}}) {
    auto config = testing::fixtureConfig();
    config.embedding.batchSize = batch;
    EXPECT_EQ(extractor(config).modelBatchLimit(), limit) << batch;
  }
}

TEST(OfflineEmbeddingExtractorTest, ShapeHelpersFollowTheirRules) {
  using Shape = std::vector<std::int64_t>;
  EXPECT_EQ(Extractor::resolveElementCount(std::nullopt, 7), 7);
  EXPECT_EQ(Extractor::resolveElementCount(Shape{}, 7), 7);
  EXPECT_EQ(Extractor::resolveElementCount(Shape{1, 589}, 7), 589);
  EXPECT_EQ(Extractor::resolveElementCount(Shape{1, 80, 0}, 7), 80);
  EXPECT_EQ(Extractor::resolveElementCount(Shape{1, 1, -1}, 7), 7);  // open size
  EXPECT_EQ(Extractor::resolveElementCount(Shape{0}, 7), 7);
  EXPECT_EQ(Extractor::dimensionHint(Shape{1, 2, 3}), 3);
  EXPECT_EQ(Extractor::dimensionHint(std::nullopt), 0);
  EXPECT_EQ(Extractor::defaultShape(0, 3, 160000), (Shape{1, 1, 160000}));
  EXPECT_EQ(Extractor::defaultShape(4, 2, 0), (Shape{1, 1, 1, 1}));
  EXPECT_EQ(Extractor::fallbackValue({}, 2), 1);
  EXPECT_EQ(Extractor::fallbackValue({4, 5}, 1), 5);
  EXPECT_EQ(Extractor::fallbackValue({4, 5}, 9), 5);
  EXPECT_EQ(Extractor::sanitizedShape({}, {0, 3}), (Shape{1, 3}));
  EXPECT_EQ(Extractor::sanitizedShape({-1, 1, -1}, {2, 1, 500}), (Shape{2, 1, 500}));
  EXPECT_EQ(Extractor::sanitizedShape({3, 0}, {1}), (Shape{3, 1}));
}

TEST(OfflineEmbeddingExtractorTest, AModelWithoutARequiredFeatureCannotBeUsed) {
  testing::LogCapture logs;
  struct Case {
    ml::MLModelPtr fbank;
    ml::MLModelPtr embedding;
    std::string message;
  };
  const Case cases[] = {
      {models().embedding, models().embedding,
       "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
      {load(testing::offlineVariant("fbank_no_features")), models().embedding,
       "FBANK model missing `fbank_features` multiarray output"},
      {models().fbank, models().fbank, "Embedding model missing `fbank_features` multiarray input"},
      {models().fbank, load(testing::offlineVariant("embedding_no_weights")),
       "Embedding model missing `weights` multiarray input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Extractor(c.fbank, c.embedding, plda(), testing::fixtureConfig());
      ADD_FAILURE() << "built";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.kind(), Kind::modelNotLoaded);
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_TRUE(testing::hasLine(logs, "OfflineEmbedding", c.message));
  }
}

TEST(OfflineEmbeddingExtractorTest, EachLocalSpeakerOfEachWindowGetsItsEmbedding) {
  // Speaker 0 (slot 0), then speaker 1 (slot 1), then speaker 3 (slot 0 again, far away).
  const auto audio = testing::makeRecording(10.0, {{0, 3, 0}, {3, 6, 1}, {8, 10, 3}});
  const auto config = testing::fixtureConfig();
  const auto segmentation = OfflineSegmentationProcessor().process(
      ArrayAudioSampleSource(audio), *models().segmentation, config);
  const auto embeddings = extractor(config).extractEmbeddings(audio, segmentation);

  // Windows start every 0.4 s and last 2 s: a window holds a speaker when it overlaps a turn by
  // at least one frame.
  std::size_t expected = 0;
  for (std::int64_t j = 0; j < segmentation.numChunks; ++j) {
    const double start = 0.4 * static_cast<double>(j);
    for (auto [from, to] : {std::pair{0.0, 3.0}, {3.0, 6.0}, {8.0, 10.0}}) {
      if (start < to && start + 2.0 > from && from < 10.0) ++expected;
    }
  }
  ASSERT_EQ(embeddings.size(), expected);

  std::int64_t lastChunk = -1, lastSlot = -1;
  for (const auto& e : embeddings) {
    SCOPED_TRACE(::testing::Message() << "chunk " << e.chunkIndex << " slot " << e.speakerIndex);
    // Stream order, slots ascending within a window.
    EXPECT_TRUE(e.chunkIndex > lastChunk || (e.chunkIndex == lastChunk && e.speakerIndex > lastSlot));
    lastChunk = e.chunkIndex;
    lastSlot = e.speakerIndex;
    const double offset = 0.4 * static_cast<double>(e.chunkIndex);
    EXPECT_DOUBLE_EQ(e.startTime, offset + 0.04 * static_cast<double>(e.startFrame));
    EXPECT_DOUBLE_EQ(e.endTime, offset + 0.04 * static_cast<double>(e.endFrame + 1));
    ASSERT_EQ(e.embedding256.size(), 256u);
    ASSERT_EQ(e.rho128.size(), 128u);
    EXPECT_EQ(e.frameWeights.size(), 50u);
    // Which speaker the frames belong to: slot 1 is speaker 1; slot 0 is speaker 0 before 6 s
    // and speaker 3 after.
    const int speaker = e.speakerIndex == 1 ? 1 : (e.startTime < 6.0 ? 0 : 3);
    EXPECT_NEAR(static_cast<double>(peak(e.embedding256)), static_cast<double>(peakOf(speaker)), 1.0);
    EXPECT_GE(e.startTime, speaker == 0 ? 0.0 : speaker == 1 ? 3.0 : 8.0);
    EXPECT_LE(e.endTime, speaker == 0 ? 3.0 : speaker == 1 ? 6.0 : 10.0);
  }
  // Embeddings of one speaker agree; of two speakers, they do not.
  const auto& first = embeddings.front().embedding256;
  for (const auto& e : embeddings) {
    const bool same = e.speakerIndex == 0 && e.startTime < 6.0;
    if (same) {
      EXPECT_GT(cosine(first, e.embedding256), 0.99);
    } else {
      EXPECT_LT(cosine(first, e.embedding256), 0.1);
    }
  }
}

TEST(OfflineEmbeddingExtractorTest, FrameRangesAreInclusiveAndTimesEndWithTheLastFrame) {
  auto config = testing::fixtureConfig();
  config.segmentation.windowDurationSeconds = 10.0;  // 589 frames of 10/589 s
  const std::vector<float> audio(160000, 0.0f);
  const auto out = extractor(config).extractEmbeddings(audio, oneChunk(589, 4.0, 10.0 / 589, {{1, 10, 21}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].speakerIndex, 1);
  EXPECT_EQ(out[0].startFrame, 10);
  EXPECT_EQ(out[0].endFrame, 20);
  EXPECT_NEAR(out[0].startTime, 4.169779, 1e-6);
  EXPECT_NEAR(out[0].endTime, 4.356537, 1e-6);
}

TEST(OfflineEmbeddingExtractorTest, ChunksWithoutAnOffsetOrAFrameDurationFallBack) {
  // Speaker 0 talks for the first 4 s, speaker 4 (slot 1) for the next 4. Chunk 2 of 2 s windows
  // comes without a finite offset, so it is read at 2 x 2 s, where speaker 4 talks; its frame
  // duration of 0 (or less) becomes the window over its 40 frames, 0.05 s.
  const auto audio = testing::makeRecording(8.0, {{0, 4, 0}, {4, 8, 4}});
  const ArrayAudioSampleSource source(audio);
  for (auto [offset, frameDuration] :
       {std::pair{std::nan(""), 0.0}, {std::numeric_limits<double>::infinity(), -1.0}}) {
    SCOPED_TRACE(::testing::Message() << offset << ", " << frameDuration);
    FrameMatrix weights(40, 3);
    for (std::size_t f = 4; f < 40; ++f) weights[f][1] = 1.0f;
    auto [stream, continuation] = Extractor::ChunkStream::makeStream();
    continuation.yield(SegmentationChunk{2, offset, frameDuration, FrameMatrix(), weights});
    continuation.finish();
    const auto out = extractor().extractEmbeddings(source, std::move(stream));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].startFrame, 4);
    EXPECT_EQ(out[0].endFrame, 39);
    EXPECT_DOUBLE_EQ(out[0].startTime, 4.0 + 0.05 * 4);
    EXPECT_DOUBLE_EQ(out[0].endTime, 4.0 + 0.05 * 40);
    EXPECT_NEAR(static_cast<double>(peak(out[0].embedding256)), static_cast<double>(peakOf(4)),
                1.0);
  }
}

TEST(OfflineEmbeddingExtractorTest, OverlappedFramesLeaveTheMaskOnlyWhenEnoughCleanSpeechIsLeft) {
  testing::LogCapture logs;
  const auto config = testing::fixtureConfig();  // 0.4 s minimum: 10 frames of 0.04 s
  // Slot 0 talks in frames 0..29, slot 1 in 20..49; frames 20..29 overlap. Slot 2 only inside
  // the overlap.
  const auto chunk = oneChunk(50, 0.0, 0.04, {{0, 0, 30}, {1, 20, 50}, {2, 22, 26}});
  const std::vector<float> audio(32000, 0.0f);
  const auto out = extractor(config).extractEmbeddings(audio, chunk);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].startFrame, 0);
  EXPECT_EQ(out[0].endFrame, 19);  // clean mask: overlap left out
  EXPECT_EQ(out[1].startFrame, 30);
  EXPECT_EQ(out[1].endFrame, 49);
  EXPECT_EQ(out[2].startFrame, 22);  // nothing clean: the full mask is used
  EXPECT_EQ(out[2].endFrame, 25);
  EXPECT_TRUE(testing::hasLine(logs, "OfflineEmbedding", "Embedding masks generated: 3 (meanActiveFrames="));
  EXPECT_TRUE(testing::hasLine(logs, "OfflineEmbedding", "Embedding masks generated: 3 (meanActiveFrames=14.67, "
                                           "fallbackMasks=1, emptyMasks=0)"));

  auto keep = config;
  keep.embedding.excludeOverlap = false;
  const auto whole = extractor(keep).extractEmbeddings(audio, chunk);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[0].endFrame, 29);
  EXPECT_EQ(whole[1].startFrame, 20);
  // Without a minimum, one clean frame is still needed: slot 2, all overlap, keeps its full mask.
  auto anyLength = config;
  anyLength.embedding.minSegmentDurationSeconds = 0;
  const auto noMinimum = extractor(anyLength).extractEmbeddings(audio, chunk);
  ASSERT_EQ(noMinimum.size(), 3u);
  EXPECT_EQ(noMinimum[0].endFrame, 19);
  EXPECT_EQ(noMinimum[2].startFrame, 22);
  EXPECT_EQ(noMinimum[2].endFrame, 25);

  // With a minimum of 0.3 s, ceil(0.3 / 0.04) = 8 clean frames are needed: slot 0 talks from
  // frame 0, slot 1 overlaps it in frames 0..3, and slot 0's clean mask starts at frame 4 when
  // it is kept. A second speaker counts from a weight above 0.001.
  auto shorter = config;
  shorter.embedding.minSegmentDurationSeconds = 0.3;
  struct Case {
    const char* name;
    std::size_t slot0Frames;
    float overlapWeight;
    std::int64_t slot0Start;
  };
  for (const Case& c : {Case{"7 clean frames: the full mask", 11, 1.0f, 0},
                        Case{"8 clean frames: the clean mask", 12, 1.0f, 4},
                        Case{"a faint second speaker overlaps too", 12, 0.005f, 4},
                        Case{"0.001 is no speaker", 12, 0.001f, 0}}) {
    SCOPED_TRACE(c.name);
    SegmentationOutput faint = oneChunk(50, 0.0, 0.04, {});
    for (std::size_t f = 0; f < c.slot0Frames; ++f) faint.speakerWeights[0][f][0] = 1.0f;
    for (std::size_t f = 0; f < 4; ++f) faint.speakerWeights[0][f][1] = c.overlapWeight;
    const auto masks = extractor(shorter).extractEmbeddings(audio, faint);
    ASSERT_FALSE(masks.empty());
    EXPECT_EQ(masks[0].speakerIndex, 0);
    EXPECT_EQ(masks[0].startFrame, c.slot0Start);
    EXPECT_EQ(masks[0].endFrame, static_cast<std::int64_t>(c.slot0Frames) - 1);
  }
}

TEST(OfflineEmbeddingExtractorTest, ChunksWithoutUsableSpeechGiveNothing) {
  testing::LogCapture logs;
  const std::vector<float> audio(32000, 0.0f);
  // No weight anywhere: three empty masks, no embedding.
  EXPECT_TRUE(extractor().extractEmbeddings(audio, oneChunk(50, 0.0, 0.04, {})).empty());
  EXPECT_TRUE(testing::hasLine(logs, "OfflineEmbedding", "Embedding extractor produced no valid speaker masks"));
  // A window starting at the end of the audio is skipped before the filter bank.
  EXPECT_TRUE(extractor().extractEmbeddings(audio, oneChunk(50, 2.0, 0.04, {{0, 0, 50}})).empty());
  // An empty segmentation, or no audio: nothing, and no timing line.
  logs.clear();
  EXPECT_TRUE(extractor().extractEmbeddings(audio, SegmentationOutput{}).empty());
  EXPECT_TRUE(extractor().extractEmbeddings({}, oneChunk(50, 0.0, 0.04, {{0, 0, 50}})).empty());
  EXPECT_FALSE(testing::hasLine(logs, "OfflineEmbedding", "Embedding timings"));
}

TEST(OfflineEmbeddingExtractorTest, EmbeddingsAreProjectedInGroupsOfTheBatchLimit) {
  testing::LogCapture logs;
  // 24 windows with 3 speaking slots each: 72 masks, projected as 32 + 32 + 8.
  const auto audio = testing::makeRecording(11.6, {{0, 11.6, 0}});
  SegmentationOutput seg;
  for (int j = 0; j < 24; ++j) {
    auto chunk = oneChunk(50, 0.4 * j, 0.04, {{0, 0, 15}, {1, 15, 30}, {2, 30, 50}});
    seg.speakerWeights.push_back(chunk.speakerWeights[0]);
    seg.chunkOffsets.push_back(0.4 * j);
  }
  seg.numChunks = 24;
  seg.numFrames = 50;
  seg.numSpeakers = 3;
  seg.frameDuration = 0.04;
  const auto out = extractor().extractEmbeddings(audio, seg);
  EXPECT_EQ(out.size(), 72u);
  const auto lines = logs.messages("OfflineEmbedding");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("batches(fbank=1, plda=3)"), std::string::npos) << lines.back();

  auto one = testing::fixtureConfig();
  one.embedding.batchSize = 0;
  logs.clear();
  EXPECT_EQ(extractor(one).extractEmbeddings(audio, seg).size(), 72u);
  EXPECT_NE(logs.messages("OfflineEmbedding").back().find("batches(fbank=24, plda=72)"),
            std::string::npos);
}

TEST(OfflineEmbeddingExtractorTest, FailuresOfTheStreamTheModelsAndTheCallerPassOn) {
  const std::vector<float> audio(32000, 0.1f);
  const ArrayAudioSampleSource source(audio);
  {
    auto [stream, continuation] = Extractor::ChunkStream::makeStream();
    continuation.finish(std::make_exception_ptr(std::runtime_error("segmentation broke")));
    EXPECT_THROW((void)extractor().extractEmbeddings(source, stream), std::runtime_error);
  }
  {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW((void)extractor().extractEmbeddings(source, oneChunk(50, 0, 0.04, {{0, 0, 50}}),
                                                     stop.get_token()),
                 net::CancellationError);
  }
  // An embedding of another length is refused by the projection.
  const Extractor narrow(models().fbank, load(testing::offlineVariant("embedding_128")), plda(),
                         testing::fixtureConfig());
  EXPECT_THROW((void)narrow.extractEmbeddings(audio, oneChunk(50, 0, 0.04, {{0, 0, 50}})),
               OfflineDiarizationError);
}

}  // namespace
}  // namespace tessaphon
