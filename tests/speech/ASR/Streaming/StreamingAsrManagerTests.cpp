// The sliding-window streaming recogniser on the fixture recogniser: configuration, windows and
// texts of a long recording, recovery from a failing window, and what reset(), cancel() and a
// second start() do while a window is being decoded.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "speech/ASR/AsrManager.h"
#include "speech/ASR/Streaming/StreamingAsrManager.h"
#include "tests/speech/ASR/AsrFixture.h"
#include "tests/speech/ASR/Streaming/StreamingAsrTestSupport.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

using namespace std::chrono_literals;
using logging::LogType;
using streamingtest::Form;
using streamingtest::GateBackend;
using streamingtest::Recording;

constexpr const char* kCategory = "StreamingASR";
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Ids with a token probability of 1.0 or 0.875 (id % 4 is 0 or 1), and of 0.75 or 0.625.
constexpr int kConfident[18] = {1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29, 32, 33, 36};
constexpr int kDoubtful[18] = {2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30, 31, 34, 35};

// Confident words, except doubtful ones from 35 s to 45 s.
int sixtySecondWord(int second) {
  return second >= 35 && second <= 45 ? kDoubtful[second % 18] : kConfident[second % 18];
}

int confidentWord(int second) { return kConfident[second % 18]; }

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() || t.empty() ? "" : " ") + t;
  return out;
}

class StreamingAsrManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    models_ = new AsrModels(streamingtest::loadStreamingModels(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete models_;
    delete dir_;
  }
  static const AsrModels& models() { return *models_; }

  void feed(StreamingAsrManager& manager, const std::vector<float>& samples,
            Form form = Form::mono16k, unsigned seed = 1) {
    for (const auto& buffer : streamingtest::buffersOf(samples, form, seed)) {
      manager.streamAudio(*buffer);
    }
  }

  std::shared_ptr<GateBackend> log_ = std::make_shared<GateBackend>();
  logging::ScopedLogBackend scope_{log_};

 private:
  static inline testing::TempDir* dir_ = nullptr;
  static inline AsrModels* models_ = nullptr;
};

TEST(StreamingAsrConfigTest, PresetsAndSampleCounts) {
  struct Case {
    const char* name;
    StreamingAsrConfig config;
    StreamingAsrConfig expected;
    std::int64_t chunk, left, right;
  };
  const std::vector<Case> cases = {
      {"default", StreamingAsrConfig::defaults(), {15, 2, 10, 2, 10, 0.85}, 240000, 160000, 32000},
      {"streaming", StreamingAsrConfig::streaming(), {11, 1, 2, 2, 10, 0.80}, 176000, 32000, 32000},
      {"short chunk", StreamingAsrConfig(0.7, 1.5), {1.5, 0.75, 10, 2, 10, 0.7}, 24000, 160000,
       32000},
      {"custom", StreamingAsrConfig::custom(4.0, 0.9), {4, 1, 10, 2, 10, 0.9}, 64000, 160000, 32000},
      // Truncated toward zero.
      {"fractions", {0.00009, 0, 0.99999, 0, 0, 0}, {0.00009, 0, 0.99999, 0, 0, 0}, 1, 15999, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config, c.expected);
    EXPECT_EQ(c.config.chunkSamples(), c.chunk);
    EXPECT_EQ(c.config.leftContextSamples(), c.left);
    EXPECT_EQ(c.config.rightContextSamples(), c.right);
    EXPECT_NO_THROW(c.config.validate());
    EXPECT_EQ(c.config.asrConfig(), ASRConfig::defaults());
  }
}

TEST(StreamingAsrErrorTest, DescriptionsAndTextForms) {
  const ASRError inner = ASRError::processingFailed("boom");
  struct Case {
    StreamingAsrError error;
    const char* description;
    const char* textForm;
  };
  const std::vector<Case> cases = {
      {StreamingAsrError::streamAlreadyExists(AudioSource::system),
       "A stream already exists for source: system", "streamAlreadyExists(system)"},
      {StreamingAsrError::audioBufferProcessingFailed(inner),
       "Audio buffer processing failed: ASR processing failed: boom",
       "audioBufferProcessingFailed(processingFailed(boom))"},
      {StreamingAsrError::audioConversionFailed(inner),
       "Audio conversion failed: ASR processing failed: boom",
       "audioConversionFailed(processingFailed(boom))"},
      {StreamingAsrError::modelProcessingFailed(ASRError::notInitialized()),
       "Model processing failed: AsrManager not initialized. Call initialize() first.",
       "modelProcessingFailed(notInitialized)"},
      {StreamingAsrError::invalidConfiguration("x"), "Invalid configuration: x",
       "invalidConfiguration(x)"},
      {StreamingAsrError::modelsNotLoaded(), "ASR models have not been loaded", "modelsNotLoaded"},
      {StreamingAsrError::bufferOverflow(), "Audio buffer overflow occurred", "bufferOverflow"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.description);
    EXPECT_EQ(c.error.textForm(), c.textForm);
  }
}

// Values that would make the recognition task loop for ever or overflow its positions are
// refused when the stream starts, before anything runs.
TEST_F(StreamingAsrManagerTest, UnusableConfigurationsFailAtStart) {
  struct Case {
    StreamingAsrConfig config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 2, 10, 0.8}, "chunkSeconds must give at least one sample (got 0.0)"},
      {{0.00005, 1, 2, 2, 10, 0.8}, "chunkSeconds must give at least one sample (got 5e-05)"},
      {{-3, 1, 2, 2, 10, 0.8}, "chunkSeconds must give at least one sample (got -3.0)"},
      {{11, 1, -1, 2, 10, 0.8}, "leftContextSeconds must not be negative (got -1.0)"},
      {{11, 1, 2, -0.5, 10, 0.8}, "rightContextSeconds must not be negative (got -0.5)"},
      {{nan, 1, 2, 2, 10, 0.8}, "chunkSeconds does not give a finite 64-bit sample count (got nan)"},
      {{11, 1, inf, 2, 10, 0.8},
       "leftContextSeconds does not give a finite 64-bit sample count (got inf)"},
      {{11, 1, 2, 1e16, 10, 0.8},
       "rightContextSeconds does not give a finite 64-bit sample count (got 1e+16)"},
      {{5e14, 1, 5e14, 0, 10, 0.8},
       "a window of left context, chunk and right context does not fit 64-bit sample counts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto manager = StreamingAsrManager::make(c.config);
    try {
      manager->start(models(), AudioSource::system);
      ADD_FAILURE() << "started";
    } catch (const StreamingAsrError& e) {
      EXPECT_EQ(e.kind(), StreamingAsrError::Kind::invalidConfiguration);
      EXPECT_EQ(e.message(), c.message);
    }
    // No task was started: finish() does not wait for one.
    EXPECT_EQ(manager->finish(), "");
  }
  EXPECT_EQ(log_->count(kCategory, "Recognition task started"), 0u);
}

// A minute of speech in buffers of 0.1 to 0.5 s under both presets, as 16 kHz mono and as 48 kHz
// stereo. Each window is decoded as soon as its right context is there and publishes the words
// it adds; the texts follow the confirmation rule (a doubtful window drops the volatile text
// before it); the final text holds every word and equals the batch transcription.
TEST_F(StreamingAsrManagerTest, MinuteOfSpeechUnderBothPresets) {
  const Recording recording(60, sixtySecondWord);
  const auto samples = recording.samples();
  AsrManager batch(ASRConfig::defaults());
  batch.initialize(models());
  const std::string batchText = batch.transcribe(samples, AudioSource::microphone).text;
  EXPECT_EQ(batchText, recording.text());

  struct Case {
    const char* name;
    StreamingAsrConfig config;
    // Second where each window's new words end; the last window is the end flush.
    std::vector<int> windowEnds;
    std::vector<bool> confirmed;
    std::vector<std::size_t> finallyConfirmed;  // windows whose text ends up confirmed
  };
  const std::vector<Case> cases = {
      {"streaming",
       StreamingAsrConfig::streaming(),
       {13, 24, 35, 46, 57, 60},
       {true, true, true, false, true, true},
       {0, 1, 3, 4}},
      // Windows of 17 s and 27 s, longer than the recogniser's own window.
      {"default", StreamingAsrConfig::defaults(), {17, 32, 47, 60}, {true, true, false, true}, {0, 2}},
  };
  for (const auto& c : cases) {
    for (Form form : {Form::mono16k, Form::stereo48k}) {
      SCOPED_TRACE(std::string(c.name) + (form == Form::mono16k ? " 16 kHz mono" : " 48 kHz stereo"));
      auto manager = StreamingAsrManager::make(c.config);
      auto stream = manager->transcriptionUpdates();
      manager->start(models(), AudioSource::microphone);

      std::vector<StreamingTranscriptionUpdate> updates;
      const std::size_t streamed = c.windowEnds.size() - 1;
      std::int64_t fed = 0;
      const int factor = form == Form::stereo48k ? 3 : 1;
      for (const auto& buffer : streamingtest::buffersOf(samples, form, 7)) {
        manager->streamAudio(*buffer);
        fed += buffer->frameLength() / factor;
        // Nothing more needs to arrive for a window whose right context is complete.
        while (updates.size() < streamed && fed >= c.windowEnds[updates.size()] * 16000) {
          auto next = streamingtest::drain(stream, 1);
          ASSERT_EQ(next.size(), 1u) << "no update for window " << updates.size();
          updates.push_back(next.front());
        }
      }
      const std::string text = manager->finish();
      manager->cancel();  // ends the update stream
      for (auto& rest : streamingtest::drain(stream, 100)) updates.push_back(std::move(rest));

      ASSERT_EQ(updates.size(), c.windowEnds.size());
      std::vector<std::string> windowTexts;
      for (std::size_t i = 0; i < updates.size(); ++i) {
        SCOPED_TRACE("window " + std::to_string(i));
        const int from = i == 0 ? 0 : c.windowEnds[i - 1];
        const auto& u = updates[i];
        EXPECT_EQ(u.text, recording.text(from, c.windowEnds[i]));
        EXPECT_EQ(u.isConfirmed, c.confirmed[i]) << u.confidence;
        EXPECT_EQ(u.tokenIds.size(), static_cast<std::size_t>(c.windowEnds[i] - from));
        ASSERT_EQ(u.tokenTimings.size(), u.tokenIds.size());
        // Times count from the start of the stream.
        for (const auto& timing : u.tokenTimings) {
          EXPECT_GE(timing.startTime, from);
          EXPECT_LT(timing.startTime, c.windowEnds[i]);
        }
        windowTexts.push_back(u.text);
      }
      std::vector<std::string> confirmedTexts;
      for (auto i : c.finallyConfirmed) confirmedTexts.push_back(windowTexts[i]);
      EXPECT_EQ(manager->confirmedTranscript(), joined(confirmedTexts));
      EXPECT_EQ(manager->volatileTranscript(), windowTexts.back());
      EXPECT_EQ(text, recording.text());
      EXPECT_EQ(text, batchText);
    }
  }
}

}  // namespace
}  // namespace tessaphon
