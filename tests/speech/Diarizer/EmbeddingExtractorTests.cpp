// The embedding extractor on the fixture model and the audio checks: the activity threshold,
// filling the window with short audio, the cut of long audio, and refused masks and outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speech/Diarizer/Clustering/SpeakerUtilities.h"
#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Diarizer/Extraction/AudioValidation.h"
#include "speech/Diarizer/Extraction/EmbeddingExtractor.h"
#include "tests/speech/Diarizer/DiarizerRecording.h"
#include "tests/speech/Diarizer/DiarizerTestSupport.h"

namespace tessaphon {
namespace {

using testing::fixtureEmbeddingModel;
using testing::fixtureVariant;
using testing::renderTones;
using Vec = std::vector<float>;
using Kind = DiarizerError::Kind;
using testing::kindOf;

float norm(const Vec& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

class EmbeddingExtractorTest : public ::testing::Test {
 protected:
  EmbeddingExtractor extractor_{ml::MLModel::load(fixtureEmbeddingModel())};
  Vec band0_ = renderTones({{0, 10, 500, 0.1f, ""}}, 10);
  Vec band2_ = renderTones({{0, 10, 1000, 0.1f, ""}}, 10);
  Vec full_ = Vec(589, 1.0f);
};

TEST_F(EmbeddingExtractorTest, OneEmbeddingPerMaskAboveTheThreshold) {
  Vec sum95(589, 0.0f);
  for (std::size_t i = 0; i < 19; ++i) sum95[i] = 0.5f;  // 9.5
  Vec sum10(589, 0.0f);
  for (std::size_t i = 0; i < 10; ++i) sum10[i] = 1.0f;  // exactly 10: runs
  const auto embeddings = extractor_.getEmbeddings(band0_, {full_, sum95, sum10}, 10.0f);
  ASSERT_EQ(embeddings.size(), 3u);
  EXPECT_NEAR(norm(embeddings[0]), 10.0f, 1e-3);
  EXPECT_EQ(embeddings[1], Vec(256, 0.0f));
  EXPECT_NEAR(norm(embeddings[2]), 10.0f, 1e-3);
  EXPECT_NEAR(SpeakerUtilities::cosineDistance(embeddings[0], embeddings[2]), 0.0f, 1e-3);

  // Tone frequency picks the direction: band 2 lies at 0.4 from band 0.
  const auto other = extractor_.getEmbeddings(band2_, {full_}, 10.0f);
  EXPECT_NEAR(SpeakerUtilities::cosineDistance(embeddings[0], other[0]), 0.4f, 0.01f);

  EXPECT_TRUE(extractor_.getEmbeddings(Vec{}, {}, 10.0f).empty());
}

TEST_F(EmbeddingExtractorTest, ShortAudioIsRepeatedAndLongAudioCut) {
  const auto reference = extractor_.getEmbeddings(band0_, {full_}, 1.0f)[0];
  // 60000 samples (3.75 s) fill the window by repetition; the mask share (221 frames) likewise.
  const Vec shortAudio(band0_.begin(), band0_.begin() + 60000);
  const auto repeated = extractor_.getEmbeddings(shortAudio, {full_}, 1.0f)[0];
  EXPECT_NEAR(SpeakerUtilities::cosineDistance(reference, repeated), 0.0f, 0.01f);
  // 80000 samples, half in band 0 and half in band 3, with a mask of distinct values: the model
  // must see the audio twice over and the mask's first 295 values (its share of the window)
  // followed by its first 294 again, exactly as if that window had been handed over whole.
  const Vec halves = renderTones({{0, 2.5, 500, 0.1f, ""}, {2.5, 5, 1250, 0.1f, ""}}, 5);
  Vec distinct(589);
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    distinct[i] = 1.0f + 0.01f * static_cast<float>(i);
  }
  Vec twice = halves;
  twice.insert(twice.end(), halves.begin(), halves.end());
  Vec shareTwice(distinct.begin(), distinct.begin() + 295);
  shareTwice.insert(shareTwice.end(), distinct.begin(), distinct.begin() + 294);
  EXPECT_EQ(extractor_.getEmbeddings(halves, {distinct}, 1.0f)[0],
            extractor_.getEmbeddings(twice, {shareTwice}, 1.0f)[0]);
  // Beyond 160000 samples nothing reaches the model: silence there changes nothing.
  Vec longAudio = band0_;
  longAudio.resize(400000, 0.0f);
  EXPECT_EQ(extractor_.getEmbeddings(longAudio, {full_}, 1.0f)[0], reference);
  // Empty audio still runs the model, with an all-zero mask.
  const auto silent = extractor_.getEmbeddings(Vec{}, {full_}, 1.0f)[0];
  EXPECT_LT(norm(silent), 0.1f);
}

TEST_F(EmbeddingExtractorTest, RefusedMasksAndOutputs) {
  EXPECT_EQ(kindOf([&] { extractor_.getEmbeddings(band0_, {full_, Vec(600, 1.0f)}, 1.0f); }),
            Kind::processingFailed);
  EXPECT_EQ(kindOf([&] { extractor_.getEmbeddings(band0_, {full_, Vec(100, 1.0f)}, 1.0f); }),
            Kind::processingFailed);
  for (const char* variant : {"emb_no_embedding", "emb_short_output"}) {
    SCOPED_TRACE(variant);
    EmbeddingExtractor broken(ml::MLModel::load(fixtureVariant(variant)));
    EXPECT_EQ(kindOf([&] { broken.getEmbeddings(band0_, {full_}, 1.0f); }),
              Kind::embeddingExtractionFailed);
    // Below the threshold the model is not asked, so nothing fails.
    EXPECT_EQ(broken.getEmbeddings(band0_, {Vec(589, 0.0f)}, 1.0f)[0], Vec(256, 0.0f));
  }
}

TEST(AudioValidation, Rules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    Vec samples;
    bool valid;
    float duration;
    std::vector<std::string> issues;
  } rows[] = {
      {"empty", {}, false, 0.0f,
       {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
      {"one second at 0.5", Vec(16000, 0.5f), true, 1.0f, {}},
      {"just short", Vec(15999, 0.5f), false, 15999 / 16000.0f,
       {"Audio too short (minimum 1 second)"}},
      {"quiet", Vec(32000, 0.005f), false, 2.0f, {"Audio too quiet or silent"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = AudioValidation::validateAudio(row.samples);
    EXPECT_EQ(result.isValid, row.valid);
    EXPECT_EQ(result.durationSeconds, row.duration);
    EXPECT_EQ(result.issues, row.issues);
  }
  EXPECT_FALSE(AudioValidation::validateEmbedding(Vec{0.06f, 0.08f}));  // norm exactly 0.1
  EXPECT_TRUE(AudioValidation::validateEmbedding(Vec{0.1f, 0.1f}));
  EXPECT_FALSE(AudioValidation::validateEmbedding(Vec{}));
  Vec withNaN(256, 1.0f);
  withNaN[7] = nan;
  EXPECT_FALSE(AudioValidation::validateEmbedding(withNaN));
  withNaN[7] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(AudioValidation::validateEmbedding(withNaN));
}

}  // namespace
}  // namespace tessaphon
