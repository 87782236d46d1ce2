// The offline configuration: presets, flat names, derived sample counts, validation order and
// messages, and the error descriptions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerConfig.h"

namespace tessaphon {
namespace {

using Kind = OfflineDiarizationError::Kind;
// Every ordering comparison with NaN is false, so a check that rejects only x <= 0 would let it
// through. The tests use it to require checks that accept only what lies inside the range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The expected values are literals, so a changed preset fails on the field concerned.
TEST(OfflineDiarizerConfigTest, DefaultsAreTheCommunityPresetsAndPassValidation) {
  const auto config = OfflineDiarizerConfig::defaults();
  EXPECT_EQ(config.segmentation.windowDurationSeconds, 10.0);
  EXPECT_EQ(config.segmentation.sampleRate, 16000);
  EXPECT_EQ(config.segmentation.stepRatio, 0.2);
  EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.5f);
  EXPECT_EQ(config.embedding.batchSize, 32);
  EXPECT_TRUE(config.embedding.excludeOverlap);
  EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 1.0);
  EXPECT_EQ(config.clustering.threshold, 0.6);
  EXPECT_EQ(config.clustering.warmStartFa, 0.07);
  EXPECT_EQ(config.clustering.warmStartFb, 0.8);
  // An optional converts to true when it holds a value, even 0, so this requires all three counts
  // to be unset.
  EXPECT_FALSE(config.clustering.numSpeakers || config.clustering.minSpeakers ||
               config.clustering.maxSpeakers);
  EXPECT_EQ(config.vbx.maxIterations, 20);
  EXPECT_EQ(config.vbx.convergenceTolerance, 0.0001);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.1);
  EXPECT_FALSE(config.exportSettings.embeddingsPath);
  // Ties defaults() to the separate presets as well, so the two ways of building the configuration
  // cannot drift apart.
  EXPECT_EQ(config, OfflineDiarizerConfig(
                        OfflineDiarizerConfig::Segmentation::community(),
                        OfflineDiarizerConfig::Embedding::community(),
                        OfflineDiarizerConfig::Clustering::community(),
                        OfflineDiarizerConfig::VBx::community(),
                        OfflineDiarizerConfig::PostProcessing::community(),
                        OfflineDiarizerConfig::Export::none()));
  EXPECT_NO_THROW(config.validate());
  // 10 s at 16000 Hz give 160000 samples, and a step ratio of 0.2 makes the step 32000.
  EXPECT_EQ(config.samplesPerWindow(), 160000);
  EXPECT_EQ(config.samplesPerStep(), 32000);
}

TEST(OfflineDiarizerConfigTest, FlatInitialiserFillsTheNestedFieldsOfItsAliases) {
  // The arguments are positional and mostly numeric, so two swapped parameters could still
  // compile. Neighbouring arguments have different values, which makes such a swap show up in the
  // checks below.
  const OfflineDiarizerConfig config(0.5, 0.1, 0.9, 5.0, 8000, 0.5, 16, false, 2.0, 0.3, 0.7f,
                                     0.4f, 0.25, 0.35, 7, 0.01, std::string("/tmp/e.json"));
  EXPECT_EQ(config.clustering.threshold, 0.5);
  // Read through the alias of clustering.warmStartFa on a const object, so the accessor has to
  // work without write access too.
  EXPECT_EQ(config.Fa(), 0.1);
  EXPECT_EQ(config.clustering.warmStartFb, 0.9);
  EXPECT_EQ(config.segmentation.windowDurationSeconds, 5.0);
  EXPECT_EQ(config.segmentation.sampleRate, 8000);
  EXPECT_EQ(config.segmentation.stepRatio, 0.5);
  EXPECT_EQ(config.embedding.batchSize, 16);
  EXPECT_FALSE(config.embedding.excludeOverlap);
  EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 2.0);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.3);
  EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.7f);
  EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.4f);
  EXPECT_EQ(config.segmentation.minDurationOn, 0.25);
  EXPECT_EQ(config.segmentation.minDurationOff, 0.35);
  EXPECT_EQ(config.vbx.maxIterations, 7);
  EXPECT_EQ(config.vbx.convergenceTolerance, 0.01);
  EXPECT_EQ(config.exportSettings.embeddingsPath, "/tmp/e.json");
  // The flat form has no parameter for speaker counts, so they must stay unset.
  EXPECT_FALSE(config.clustering.numSpeakers || config.clustering.minSpeakers ||
               config.clustering.maxSpeakers);
}

TEST(OfflineDiarizerConfigTest, AliasesReadAndWriteTheirNestedFields) {
  OfflineDiarizerConfig config;
  // Two aliases share the single field embedding.excludeOverlap. Each is written once and read
  // back through the other, so neither can keep a value of its own.
  config.shouldExcludeOverlaps() = false;
  EXPECT_FALSE(config.embeddingExcludeOverlap());
  EXPECT_FALSE(config.embedding.excludeOverlap);
  config.embeddingExcludeOverlap() = true;
  EXPECT_TRUE(config.shouldExcludeOverlaps());

  // The accessors return references, so each assignment must land in the nested field that is read
  // back below. An accessor that returned a copy, or the reference of a neighbouring field, would
  // fail there.
  config.clusteringThreshold() = 0.3;
  config.Fb() = 0.5;
  config.windowDuration() = 2.0;
  config.sampleRate() = 8000;
  config.segmentationStepRatio() = 0.25;
  config.segmentationMinDurationOn() = 0.1;
  config.segmentationMinDurationOff() = 0.2;
  config.speechOnsetThreshold() = 0.8f;
  config.speechOffsetThreshold() = 0.6f;
  config.embeddingBatchSize() = 4;
  config.minSegmentDuration() = 0.5;
  config.maxVBxIterations() = 3;
  config.convergenceTolerance() = 0.5;
  config.minGapDuration() = 0.05;
  config.embeddingExportPath() = "out.json";
  EXPECT_EQ(config.clustering.threshold, 0.3);
  EXPECT_EQ(config.clustering.warmStartFb, 0.5);
  EXPECT_EQ(config.segmentation.windowDurationSeconds, 2.0);
  EXPECT_EQ(config.segmentation.sampleRate, 8000);
  EXPECT_EQ(config.segmentation.stepRatio, 0.25);
  EXPECT_EQ(config.segmentation.minDurationOn, 0.1);
  EXPECT_EQ(config.segmentation.minDurationOff, 0.2);
  EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.8f);
  EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.6f);
  EXPECT_EQ(config.embedding.batchSize, 4);
  EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 0.5);
  EXPECT_EQ(config.vbx.maxIterations, 3);
  EXPECT_EQ(config.vbx.convergenceTolerance, 0.5);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.05);
  EXPECT_EQ(config.exportSettings.embeddingsPath, "out.json");
  // The counts follow the fields as they are now: 2.0 s at 8000 Hz are 16000 samples, and a ratio
  // of 0.25 gives 4000.
  EXPECT_EQ(config.samplesPerWindow(), 16000);
  EXPECT_EQ(config.samplesPerStep(), 4000);
}

TEST(OfflineDiarizerConfigTest, SpeakerCountHelpersReplaceTheOtherForm) {
  // Two arguments are the minimum and maximum, one argument is the exact count. The result is a
  // changed copy, so calls can be chained and the source stays as it was.
  const auto bounded = OfflineDiarizerConfig::defaults().withSpeakers(2, 5);
  EXPECT_EQ(bounded.clustering.minSpeakers, 2);
  EXPECT_EQ(bounded.clustering.maxSpeakers, 5);
  EXPECT_FALSE(bounded.clustering.numSpeakers);

  const auto exact = bounded.withSpeakers(3);
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  // Setting the exact count clears both bounds, so a configuration built with these helpers holds
  // one form or the other.
  EXPECT_FALSE(exact.clustering.minSpeakers || exact.clustering.maxSpeakers);
  // Settings outside clustering are carried over into the copy; segmentation stands as the sample.
  EXPECT_EQ(exact.segmentation, bounded.segmentation);

  const auto back = exact.withSpeakers(std::nullopt, 0);  // stored as given, unchecked
  // Going back to bounds clears the exact count. The minimum was passed as nullopt and stays
  // unset, while the maximum below holds a real 0, which is not the same as being unset.
  EXPECT_FALSE(back.clustering.numSpeakers || back.clustering.minSpeakers);
  EXPECT_EQ(back.clustering.maxSpeakers, 0);
}

TEST(OfflineDiarizerConfigTest, DerivedSampleCountsTruncateAndKeepAStepOfOne) {
  struct Case {
    double window;
    int rate;
    double ratio;
    std::int64_t samples;
    std::int64_t step;
  };
  // Both counts drop the fraction, but only the step is raised to at least 1, as a step of 0 would
  // never advance. In the last case 0.16 of a sample gives an empty window and still a step of 1.
  const Case cases[] = {
      {0.0001, 16000, 0.2, 1, 1},           // 1.6 samples
      {3.0 / 16000, 16000, 0.2, 3, 1},      // 0.6 of a sample becomes 1
      {10.0, 44100, 1.0, 441000, 441000},
      {1.0, 16000, 0.1, 16000, 1600},
      {0.00001, 16000, 0.2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    OfflineDiarizerConfig config;
    config.windowDuration() = c.window;
    config.sampleRate() = c.rate;
    config.segmentationStepRatio() = c.ratio;
    EXPECT_EQ(config.samplesPerWindow(), c.samples);
    EXPECT_EQ(config.samplesPerStep(), c.step);
  }
}

TEST(OfflineDiarizerConfigTest, AWindowWithoutARepresentableSampleCountIsRefused) {
  // The three windows are finite but too large (1e300 x 16000 is far above the int64 range),
  // infinite, and not a number. Converting such a double to an integer is undefined in C++, so the
  // range has to be checked before the cast.
  for (double window : {1e300, std::numeric_limits<double>::infinity(), kNaN}) {
    SCOPED_TRACE(window);
    OfflineDiarizerConfig config;
    config.windowDuration() = window;
    EXPECT_THROW(config.validate(), OfflineDiarizationError);
    // Called without relying on validate(), because the accessor must refuse the window by itself.
    // An exception of another type is not caught here and fails the test.
    try {
      (void)config.samplesPerWindow();
      FAIL() << "expected invalidConfiguration";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.kind(), Kind::invalidConfiguration);
      // Only this part of the message is fixed; the text around it may change.
      EXPECT_NE(e.message().find("not a representable sample count"), std::string::npos);
    }
    EXPECT_THROW((void)config.samplesPerStep(), OfflineDiarizationError);
  }
  OfflineDiarizerConfig config;
  // The window is fine at 160000 samples, but 160000 x 1e300 does not fit an integer, so the step
  // needs its own check after the ratio is applied.
  config.segmentationStepRatio() = 1e300;  // unvalidated ratio, finite window
  EXPECT_THROW((void)config.samplesPerStep(), OfflineDiarizationError);
}

// One way to break a valid configuration and the error it must give. The message is the bare text,
// without the prefix that what() puts in front.
struct Rule {
  const char* name;
  std::function<void(OfflineDiarizerConfig&)> mutate;
  Kind kind;
  std::string message;
};

// Each rule's mutation of the defaults fails validation with that rule's case and message.
void expectFirstViolations(const std::vector<Rule>& rules) {
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.name);
    // Each rule starts from fresh defaults, so that only its own mutation can cause the failure.
    auto config = OfflineDiarizerConfig::defaults();
    rule.mutate(config);
    try {
      config.validate();
      // Does not end the function, so the remaining rules are still tried.
      ADD_FAILURE() << "validation passed";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.kind(), rule.kind);
      // Compared in full, so the way numbers are printed is fixed too: 0 appears as 0.0 and NaN as
      // nan.
      EXPECT_EQ(e.message(), rule.message);
      // Tells just two kinds apart, which is enough for the tables below. A rule of a third kind
      // would need its prefix added here.
      const std::string prefix =
          rule.kind == Kind::invalidBatchSize ? "Invalid batch size: " : "Invalid configuration: ";
      EXPECT_EQ(std::string(e.what()), prefix + rule.message);
    }
  }
}

TEST(OfflineDiarizerConfigTest, ValidationReportsTheFirstViolatedRule) {
  // Rows that break a single field fix the messages; the rows that break two fix the order. The
  // threshold 1.4142135623730954 is the next double above the largest accepted one, and an offset
  // of 0.6f must print as 0.6, not with the digits it gains when widened to double.
  const std::vector<Rule> rules = {
      {"threshold 0", [](auto& c) { c.clustering.threshold = 0.0; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, sqrt(2)], got 0.0"},
      {"threshold above sqrt 2", [](auto& c) { c.clustering.threshold = 1.4142135623730954; },
       Kind::invalidConfiguration,
       "clustering.threshold must be within (0, sqrt(2)], got 1.4142135623730954"},
      {"threshold nan", [](auto& c) { c.clustering.threshold = kNaN; },
       Kind::invalidConfiguration, "clustering.threshold must be within (0, sqrt(2)], got nan"},
      {"Fa 0", [](auto& c) { c.clustering.warmStartFa = 0; }, Kind::invalidConfiguration,
       "clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
      {"Fb nan", [](auto& c) { c.clustering.warmStartFb = kNaN; }, Kind::invalidConfiguration,
       "clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=nan)"},
      {"window", [](auto& c) { c.segmentation.windowDurationSeconds = -2; },
       Kind::invalidConfiguration, "segmentation.windowDurationSeconds must be positive, got -2.0"},
      {"rate", [](auto& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
       "sampleRate must be positive"},
      {"step 0", [](auto& c) { c.segmentation.stepRatio = 0; }, Kind::invalidConfiguration,
       "segmentation.stepRatio must be within (0, 1], got 0.0"},
      {"step inf",
       [](auto& c) { c.segmentation.stepRatio = std::numeric_limits<double>::infinity(); },
       Kind::invalidConfiguration, "segmentation.stepRatio must be within (0, 1], got inf"},
      {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
       "embeddingBatchSize must be > 0"},
      {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
       "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {"iterations", [](auto& c) { c.vbx.maxIterations = -3; }, Kind::invalidConfiguration,
       "maxVBxIterations must be > 0, got -3"},
      {"tolerance", [](auto& c) { c.vbx.convergenceTolerance = 0; }, Kind::invalidConfiguration,
       "convergenceTolerance must be positive"},
      {"min segment", [](auto& c) { c.embedding.minSegmentDurationSeconds = kNaN; },
       Kind::invalidConfiguration, "embedding.minSegmentDuration must be >= 0"},
      {"gap", [](auto& c) { c.postProcessing.minGapDurationSeconds = -0.1; },
       Kind::invalidConfiguration, "minGapDuration must be >= 0"},
      {"on", [](auto& c) { c.segmentation.minDurationOn = -1; }, Kind::invalidConfiguration,
       "segmentation.minDurationOn must be >= 0"},
      {"off", [](auto& c) { c.segmentation.minDurationOff = -1; }, Kind::invalidConfiguration,
       "segmentation.minDurationOff must be >= 0"},
      {"min segment before gap",
       [](auto& c) {
         // Both values are invalid, and the later rule's field is set first, so the result must
         // come from the order of the checks and not from the order of assignment.
         c.postProcessing.minGapDurationSeconds = -1;
         c.embedding.minSegmentDurationSeconds = -1;
       },
       Kind::invalidConfiguration, "embedding.minSegmentDuration must be >= 0"},
      {"on before off",
       [](auto& c) {
         // The two messages differ only in the field name, so this order shows in the text alone.
         c.segmentation.minDurationOff = -1;
         c.segmentation.minDurationOn = -1;
       },
       Kind::invalidConfiguration, "segmentation.minDurationOn must be >= 0"},
      {"onset", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; },
       Kind::invalidConfiguration, "speechOnsetThreshold must be within [0, 1], got 1.5"},
      {"offset above onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; },
       Kind::invalidConfiguration,
       "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
      {"offset negative", [](auto& c) { c.segmentation.speechOffsetThreshold = -0.25f; },
       Kind::invalidConfiguration,
       "speechOffsetThreshold must be within [0, speechOnsetThreshold], got -0.25"},
      // Several violations: only the earliest rule is reported.
      {"threshold before batch",
       [](auto& c) {
         // The order decides the kind as well: the batch size alone would give invalidBatchSize,
         // but the threshold is checked earlier.
         c.embedding.batchSize = 0;
         c.clustering.threshold = 0;
       },
       Kind::invalidConfiguration, "clustering.threshold must be within (0, sqrt(2)], got 0.0"},
  };
  expectFirstViolations(rules);
}

TEST(OfflineDiarizerConfigTest, RatesAndWindowsBeyondWhatARunCanHoldAreRefusedAfterTheRules) {
  // Shared beginnings of the two messages; each row appends the offending value as it is printed.
  const std::string rate = "segmentation.sampleRate must be within [1000, 1000000], got ";
  const std::string window =
      "segmentation window must hold at most 2097152 samples (windowDurationSeconds x "
      "sampleRate), got ";
  // These values satisfy the basic rules, which ask only for a positive rate and window, and are
  // stopped by the later limits. At the default 16000 Hz, 1e9 s make 1.6e13 samples, and the
  // message prints the product as a floating-point number, hence the trailing .0.
  const std::vector<Rule> rules = {
      {"rate INT_MAX", [](auto& c) { c.segmentation.sampleRate = 2147483647; },
       Kind::invalidConfiguration, rate + "2147483647"},
      {"rate below 1 kHz", [](auto& c) { c.segmentation.sampleRate = 999; },
       Kind::invalidConfiguration, rate + "999"},
      {"rate above 1 MHz", [](auto& c) { c.segmentation.sampleRate = 1000001; },
       Kind::invalidConfiguration, rate + "1000001"},
      {"window of 1e9 s", [](auto& c) { c.segmentation.windowDurationSeconds = 1e9; },
       Kind::invalidConfiguration, window + "16000000000000.0"},
      {"window one sample past 2^21",
       [](auto& c) {
         // The highest accepted rate is used here so that the rate limit stays out of the way:
         // 1000000 x 2.097153 is 2097153, one more than 2^21.
         c.segmentation.sampleRate = 1000000;
         c.segmentation.windowDurationSeconds = 2.097153;
       },
       Kind::invalidConfiguration, window + "2097153.0"},
      {"infinite window",
       [](auto& c) {
         // Infinity passes the test for a positive window, so the sample limit has to catch it,
         // before any conversion to an integer.
         c.segmentation.windowDurationSeconds = std::numeric_limits<double>::infinity();
       },
       Kind::invalidConfiguration, window + "inf"},
      // The fifteen rules come first, with their own messages.
      {"batch before rate",
       [](auto& c) {
         // The rate passes the early positive check and breaks only the later range, so the batch
         // size is reported although its own check comes after that first rate check.
         c.segmentation.sampleRate = 2147483647;
         c.embedding.batchSize = 0;
       },
       Kind::invalidBatchSize, "embeddingBatchSize must be > 0"},
      {"offset before window",
       [](auto& c) {
         c.segmentation.windowDurationSeconds = 1e9;
         c.segmentation.speechOffsetThreshold = 0.6f;
       },
       Kind::invalidConfiguration,
       "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
      {"rate before window",
       [](auto& c) {
         // Both limits are broken, since 1e9 s at 500 Hz are still 5e11 samples; the rate range is
         // checked first.
         c.segmentation.windowDurationSeconds = 1e9;
         c.segmentation.sampleRate = 500;
       },
       Kind::invalidConfiguration, rate + "500"},
  };
  expectFirstViolations(rules);
  // 1024 x 2048 and 524288 x 4 both reach the limit of 2097152. The last two pairs sit on the ends
  // of the rate range, 1000000 Hz with 2000000 samples and 1000 Hz with a single one.
  const std::vector<std::pair<std::int64_t, double>> largest = {
      {1024, 2048.0}, {524288, 4.0}, {1000000, 2.0}, {1000, 0.001}};  // 2^21 exactly, and less
  for (const auto& [sampleRate, seconds] : largest) {
    SCOPED_TRACE(sampleRate);
    auto config = OfflineDiarizerConfig::defaults();
    config.segmentation.sampleRate = static_cast<int>(sampleRate);
    config.segmentation.windowDurationSeconds = seconds;
    EXPECT_NO_THROW(config.validate());
  }
}

TEST(OfflineDiarizerConfigTest, BoundaryValuesPass) {
  // Each entry sits on an inclusive end of a range, so a check that used < in place of <= would
  // fail here. The last one copies only the clustering part, with a minimum of -1 and a maximum of
  // 0, which validate() leaves alone.
  const std::vector<std::function<void(OfflineDiarizerConfig&)>> boundaries = {
      [](auto& c) { c.clustering.threshold = 1.4142135623730951; },
      [](auto& c) { c.segmentation.stepRatio = 1.0; },
      [](auto& c) { c.embedding.batchSize = 32; },
      [](auto& c) { c.embedding.batchSize = 1; },
      [](auto& c) { c.segmentation.speechOffsetThreshold = c.segmentation.speechOnsetThreshold; },
      [](auto& c) {
        // The offset may not exceed the onset, so with an onset of 0 the only valid offset is 0
        // and both must be set together.
        c.segmentation.speechOnsetThreshold = 0;
        c.segmentation.speechOffsetThreshold = 0;
      },
      [](auto& c) { c.clustering = c.withSpeakers(-1, 0).clustering; },  // counts are not checked
  };
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    // The entries have no names, so a failure is traced by its position in the list, counted from
    // 0.
    SCOPED_TRACE(i);
    auto config = OfflineDiarizerConfig::defaults();
    boundaries[i](config);
    EXPECT_NO_THROW(config.validate());
  }
}

TEST(OfflineDiarizationErrorTest, DescriptionsPrefixTheMessage) {
  // what() joins a prefix chosen by the kind with the detail passed to the factory, so callers
  // pass the bare detail and must not add the prefix themselves.
  EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("FBank").what(), "Model not loaded: FBank");
  EXPECT_STREQ(OfflineDiarizationError::invalidConfiguration("x").what(),
               "Invalid configuration: x");
  EXPECT_STREQ(OfflineDiarizationError::invalidBatchSize("y").what(), "Invalid batch size: y");
  EXPECT_STREQ(OfflineDiarizationError::processingFailed("z").what(), "Processing failed: z");
  EXPECT_STREQ(OfflineDiarizationError::exportFailed("w").what(), "Failed to export data: w");
  // This kind takes no detail, so its description is a fixed sentence without a colon and
  // message() is empty. Code that shows an error to a user should therefore not rely on message()
  // alone.
  const auto none = OfflineDiarizationError::noSpeechDetected();
  EXPECT_EQ(none.kind(), Kind::noSpeechDetected);
  EXPECT_EQ(none.localizedDescription(), "No speech detected in audio");
  EXPECT_TRUE(none.message().empty());
}

}  // namespace
}  // namespace tessaphon
