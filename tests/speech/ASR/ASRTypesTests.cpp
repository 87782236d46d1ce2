#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "speech/ASR/ASRTypes.h"

namespace tessaphon {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> keysOf(const Json& json) {
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  return keys;
}

ASRResult sampleResult() {
  ASRResult r;
  r.text = "hello world";
  r.confidence = 0.95f;
  r.duration = 2.5;
  r.processingTime = 0.125;
  r.tokenTimings =
      std::vector<TokenTiming>{{" hello", 42, 0.08, 0.4, 0.9f}, {" world", 7, 0.4, 0.72, 0.75f}};
  return r;
}

TEST(ASRConfig, DefaultsAreIndependentCopies) {
  ASRConfig config = ASRConfig::defaults();
  EXPECT_EQ(config.sampleRate, 16000);
  EXPECT_EQ(config.tdtConfig, TdtConfig::defaults());
  config.sampleRate = 8000;
  config.tdtConfig.durationBins.push_back(9);
  EXPECT_EQ(ASRConfig::defaults().sampleRate, 16000);
  EXPECT_EQ(ASRConfig::defaults().tdtConfig.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ASRResult, RealTimeFactorIsSinglePrecisionAndUnguarded) {
  ASRResult r;
  r.duration = 10;
  r.processingTime = 0.5;
  EXPECT_EQ(r.rtfx(), 20.0f);
  r.processingTime = 0;
  EXPECT_EQ(r.rtfx(), std::numeric_limits<float>::infinity());
  r.duration = 0;
  EXPECT_TRUE(std::isnan(r.rtfx()));
}

TEST(ASRResult, EncodesKeysInOrderWithShortestFloats) {
  const Json json = sampleResult().toJSON();
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"text", "confidence", "duration",
                                                    "processingTime", "tokenTimings"}));
  EXPECT_EQ(keysOf(json["tokenTimings"][0]),
            (std::vector<std::string>{"token", "tokenId", "startTime", "endTime", "confidence"}));
  // Single-precision fields keep the digits they were given, not their double expansion.
  EXPECT_EQ(json.dump(),
            R"({"text":"hello world","confidence":0.95,"duration":2.5,"processingTime":0.125,)"
            R"("tokenTimings":[{"token":" hello","tokenId":42,"startTime":0.08,"endTime":0.4,)"
            R"("confidence":0.9},{"token":" world","tokenId":7,"startTime":0.4,"endTime":0.72,)"
            R"("confidence":0.75}]})");
  EXPECT_EQ(ASRResult::fromJSON(Json::parse(json.dump())), sampleResult());
}

TEST(ASRResult, AbsentAndEmptyOptionalsSurviveARoundTrip) {
  ASRResult absent = sampleResult();
  absent.tokenTimings.reset();
  Json json = absent.toJSON();
  EXPECT_FALSE(json.contains("tokenTimings"));
  EXPECT_FALSE(json.contains("performanceMetrics"));
  EXPECT_FALSE(ASRResult::fromJSON(json).tokenTimings.has_value());

  ASRResult empty = sampleResult();
  empty.tokenTimings = std::vector<TokenTiming>{};
  json = empty.toJSON();
  EXPECT_EQ(json["tokenTimings"].dump(), "[]");
  auto decoded = ASRResult::fromJSON(json);
  ASSERT_TRUE(decoded.tokenTimings.has_value());
  EXPECT_TRUE(decoded.tokenTimings->empty());

  // null optionals are absent; unknown keys are ignored.
  auto nulls = ASRResult::fromJSON(Json::parse(
      R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":null,)"
      R"("performanceMetrics":null,"rtfx":3,"Text":"b"})"));
  EXPECT_EQ(nulls.text, "a");
  EXPECT_FALSE(nulls.tokenTimings.has_value());
  EXPECT_FALSE(nulls.performanceMetrics.has_value());
}

TEST(ASRResult, DecodingFailuresNameTheKey) {
  struct Case {
    const char* json;
    ASRCodingError::Kind kind;
    const char* key;
  };
  const Case cases[] = {
      {R"({"confidence":1,"duration":1,"processingTime":1})", ASRCodingError::Kind::keyNotFound,
       "text"},
      {R"({"text":"a","confidence":null,"duration":1,"processingTime":1})",
       ASRCodingError::Kind::valueNotFound, "confidence"},
      {R"({"text":"a","confidence":"1","duration":1,"processingTime":1})",
       ASRCodingError::Kind::typeMismatch, "confidence"},
      {R"({"text":"a","confidence":1e39,"duration":1,"processingTime":1})",
       ASRCodingError::Kind::typeMismatch, "confidence"},
      {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":[)"
       R"({"token":"x","tokenId":1,"startTime":0,"endTime":1}]})",
       ASRCodingError::Kind::keyNotFound, "confidence"},
      {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":[)"
       R"({"token":"x","tokenId":3.7,"startTime":0,"endTime":1,"confidence":1}]})",
       ASRCodingError::Kind::typeMismatch, "tokenId"},
      {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":{}})",
       ASRCodingError::Kind::typeMismatch, "tokenTimings"},
      {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,)"
       R"("performanceMetrics":{"preprocessorTime":1}})",
       ASRCodingError::Kind::keyNotFound, "encoderTime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      ASRResult::fromJSON(Json::parse(c.json));
      ADD_FAILURE() << "decoded";
    } catch (const ASRCodingError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.key(), c.key);
    }
  }
  // An integral id written as a float is still an id.
  EXPECT_EQ(
      TokenTiming::fromJSON(
          Json::parse(R"({"token":"x","tokenId":3.0,"startTime":0,"endTime":1,"confidence":1})"))
          .tokenId,
      3);
}

TEST(ASRResult, NonFiniteNumbersAreRefusedNotWrittenAsNull) {
  const float inf = std::numeric_limits<float>::infinity();
  ASRResult r = sampleResult();
  r.confidence = std::nanf("");
  EXPECT_THROW(r.toJSON(), ASRCodingError);
  r = sampleResult();
  r.processingTime = -inf;
  EXPECT_THROW(r.toJSON(), ASRCodingError);
  r = sampleResult();
  (*r.tokenTimings)[1].confidence = inf;
  try {
    r.toJSON();
    ADD_FAILURE() << "encoded";
  } catch (const ASRCodingError& e) {
    EXPECT_EQ(e.kind(), ASRCodingError::Kind::invalidValue);
    EXPECT_EQ(e.key(), "confidence");
  }
  r = sampleResult();
  r.performanceMetrics = ASRPerformanceMetrics{1, 1, 1, 1, inf, 1, std::nullopt};
  EXPECT_THROW(r.toJSON(), ASRCodingError);
}

TEST(ASRPerformanceMetrics, EncodedFormAndSummary) {
  ASRPerformanceMetrics m{0.0125, 0.5, 0.25, 1.0, 12.34f, 256.25f, std::nullopt};
  Json json = m.toJSON();
  EXPECT_EQ(json.dump(), R"({"preprocessorTime":0.0125,"encoderTime":0.5,"decoderTime":0.25,)"
                         R"("totalProcessingTime":1.0,"rtfx":12.34,"peakMemoryMB":256.25})");
  EXPECT_EQ(ASRPerformanceMetrics::fromJSON(json), m);
  EXPECT_EQ(m.summary(),
            "Performance Metrics:\n- Preprocessor: 0.013s\n- Encoder: 0.500s\n- Decoder: 0.250s\n"
            "- Total: 1.000s\n- RTFx: 12.3x real-time\n- Peak Memory: 256.2 MB\n"
            "- GPU Utilization: N/A");

  m.gpuUtilization = 42.5f;
  json = m.toJSON();
  EXPECT_EQ(keysOf(json).back(), "gpuUtilization");
  EXPECT_EQ(ASRPerformanceMetrics::fromJSON(json), m);
  const std::string summary = m.summary();
  EXPECT_EQ(summary.substr(summary.rfind('\n') + 1), "- GPU Utilization: 42.5%");

  ASRResult r = sampleResult();
  r.performanceMetrics = m;
  EXPECT_EQ(keysOf(r.toJSON()).back(), "performanceMetrics");
  EXPECT_EQ(ASRResult::fromJSON(r.toJSON()), r);
}

TEST(ASRError, DescriptionsPerCase) {
  struct Case {
    ASRError error;
    ASRError::Kind kind;
    const char* description;
  };
  const Case cases[] = {
      {ASRError::processingFailed("x"), ASRError::Kind::processingFailed,
       "ASR processing failed: x"},
      {ASRError::unsupportedPlatform("needs a newer system"), ASRError::Kind::unsupportedPlatform,
       "needs a newer system"},
      {ASRError::notInitialized(), ASRError::Kind::notInitialized,
       "AsrManager not initialized. Call initialize() first."},
      {ASRError::invalidAudioData(), ASRError::Kind::invalidAudioData,
       "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
      {ASRError::modelLoadFailed(), ASRError::Kind::modelLoadFailed,
       "Failed to load Parakeet CoreML models."},
      {ASRError::modelCompilationFailed(), ASRError::Kind::modelCompilationFailed,
       "CoreML model compilation failed after recovery attempts."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.description);
    EXPECT_EQ(c.error.errorDescription(), c.description);
    EXPECT_FALSE(c.error.failureReason().has_value());
  }
  EXPECT_EQ(ASRError::processingFailed("x").message(), "x");
}

TEST(AudioSource, CasesAreDistinctKeys) {
  std::unordered_map<AudioSource, int> states{{AudioSource::microphone, 1},
                                              {AudioSource::system, 2}};
  EXPECT_NE(AudioSource::microphone, AudioSource::system);
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(states.at(AudioSource::system), 2);
}

}  // namespace
}  // namespace tessaphon
