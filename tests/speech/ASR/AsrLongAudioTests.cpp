// Recordings longer than one window: overlapping windows, the merge of their tokens, progress, and
// the whole road from an empty cache through the fake hub to text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "speech/ASR/AsrManager.h"
#include "speech/ASR/ChunkProcessor.h"
#include "tests/speech/ASR/AsrFixture.h"
#include "tests/speech/ASR/AsrFixtureSuite.h"

namespace tessaphon {
namespace {

using asrtest::Script;
using namespace std::chrono_literals;

constexpr std::int64_t kWindow = 239360;
constexpr std::int64_t kStride = 162 * 1280;

struct Drained {
  std::vector<double> values;
  bool ended = false;
  std::exception_ptr error;
};

// What the stream holds, without waiting for more.
Drained drain(ProgressEmitter::Stream stream) {
  Drained out;
  std::optional<double> value;
  try {
    for (;;) {
      auto poll = stream.nextFor(0ms, value);
      if (poll == AsyncStreamPoll::value) {
        out.values.push_back(*value);
        continue;
      }
      out.ended = poll == AsyncStreamPoll::ended;
      break;
    }
  } catch (...) {
    out.ended = true;
    out.error = std::current_exception();
  }
  return out;
}

// 0.0, the end of every window but the last over the sample count, then 1.0.
std::vector<double> expectedProgress(std::int64_t count) {
  std::vector<double> values{0.0};
  for (std::int64_t start = 0; start + kWindow < count; start += kStride) {
    values.push_back(static_cast<double>(start + kWindow) / static_cast<double>(count));
  }
  values.push_back(1.0);
  return values;
}

// The mean probability of the script's tokens as the recogniser sums them.
float expectedConfidence(const Script& script) {
  float sum = 0;
  for (int id : script.expectedTokens()) sum += 1.0f - static_cast<float>(id % 4) / 8.0f;
  return std::max(std::min(sum / static_cast<float>(script.expectedTokens().size()), 1.0f), 0.1f);
}

void expectTranscript(const ASRResult& result, const Script& script) {
  EXPECT_EQ(result.text, asrtest::wordsText(script.expectedTokens()));
  ASSERT_TRUE(result.tokenTimings.has_value());
  ASSERT_EQ(result.tokenTimings->size(), script.expectedTokens().size());
  for (std::size_t i = 0; i < script.expectedTokens().size(); ++i) {
    const auto& t = (*result.tokenTimings)[i];
    ASSERT_EQ(t.tokenId, script.expectedTokens()[i]) << i;
    ASSERT_EQ(t.startTime, script.expectedFrames()[i] * 0.08) << i;
  }
  EXPECT_EQ(result.confidence, expectedConfidence(script));
  EXPECT_EQ(result.duration, script.frameCount() * 0.08);
}

TEST(AsrEndToEnd, FromAnEmptyCacheThroughTheHubToText) {
  asrtest::HubCache cache;
  auto models = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3);
  EXPECT_GT(cache.repositoryRequests(), 0u);
  AsrManager manager(ASRConfig::defaults());
  manager.initialize(models);

  struct Case {
    const char* name;
    double seconds;
    int firstFrame;
  };
  bool openingRead = false;
  // Tokens on odd frames, and on even ones, which puts one on the last frame of every window but
  // the last: that window cannot emit it (its advance would leave the window), so only the
  // merge with the next window brings it back.
  for (const auto& c : {Case{"1 s", 1.04, 1}, Case{"15 s", 14.96, 1}, Case{"60 s", 60, 1},
                        Case{"60 s, even frames", 60, 0}, Case{"10 min", 600, 1}}) {
    SCOPED_TRACE(c.name);
    const auto script = asrtest::countingScript(c.seconds, c.firstFrame);
    const auto samples = script.samples();
    auto stream = manager.transcriptionProgressStream();
    const auto result = manager.transcribe(samples, AudioSource::microphone);
    expectTranscript(result, script);

    // Short calls leave the session as it is: its opening 0.0 is read only once.
    const auto progress = drain(stream);
    if (samples.size() > 240000) {
      auto expected = expectedProgress(static_cast<std::int64_t>(samples.size()));
      if (openingRead) expected.erase(expected.begin());
      EXPECT_EQ(progress.values, expected);
      EXPECT_TRUE(progress.ended);
      EXPECT_FALSE(progress.error);
      openingRead = false;  // the next session has begun
    } else {
      EXPECT_EQ(progress.values, openingRead ? std::vector<double>{} : std::vector<double>{0.0});
      EXPECT_FALSE(progress.ended);
      openingRead = true;
    }
  }
}

class AsrLongAudioTest : public asrtest::FixtureModelsTest {};

TEST_F(AsrLongAudioTest, WindowCountsAndProgressAtTheBoundaries) {
  auto manager = readyManager();
  struct Case {
    std::int64_t samples;
    std::vector<double> progress;
  };
  const std::vector<Case> cases = {
      // Two windows: [0, 239360) and 32641 samples from frame 162.
      {240001, {0.0, 239360.0 / 240001.0, 1.0}},
      // The second window ends exactly at the end and is the last.
      {kStride + kWindow, {0.0, 239360.0 / (kStride + kWindow), 1.0}},
      // One sample more: a third window of 32001 samples from frame 324.
      {kStride + kWindow + 1,
       {0.0, 239360.0 / (kStride + kWindow + 1),
        double(kStride + kWindow) / (kStride + kWindow + 1), 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    // A token near the very end shows that the last, short window is decoded too.
    Script script;
    script.silence(1).tokens({1, 2, 3});
    const int frames = static_cast<int>((c.samples + 1279) / 1280);
    script.silence(frames - 6 - script.frameCount()).tokens({4}).silence(4);
    auto samples = script.samples();
    samples.resize(static_cast<std::size_t>(c.samples), 0.0f);
    auto stream = manager->transcriptionProgressStream();
    const auto result = manager->transcribe(samples, AudioSource::system);
    EXPECT_EQ(result.text, "alfa bravo charlie delta");
    EXPECT_EQ(drain(stream).values, c.progress);
  }
}

// Two minutes of periodic speech ("alfa bravo alfa bravo", "hello hello") at several rates: the
// next window hears each overlap's words again, and copies of them a period or more later, and
// every seam keeps every word once, at its own frame.
TEST_F(AsrLongAudioTest, PeriodicSpeechKeepsEveryWordAtEverySeam) {
  auto manager = readyManager();
  struct Case {
    const char* name;
    std::vector<int> period;  // token ids, one every `spacing` frames
    int spacing;
    const char* periodText;
  };
  const std::vector<Case> cases = {
      {"alfa bravo, a word every 160 ms", {1, 2}, 2, "alfa bravo"},
      {"alfa bravo, a word every 400 ms", {1, 2}, 5, "alfa bravo"},
      {"alfa bravo, a word every 480 ms", {1, 2}, 6, "alfa bravo"},
      // "he" and "llo": one word of two pieces.
      {"hello hello, a piece every 240 ms", {37, 38}, 3, "hello"},
  };
  constexpr int kFrames = 1500;  // 120 s: ten windows, nine seams
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.silence(1);
    std::string text;
    const int periodFrames = c.spacing * static_cast<int>(c.period.size());
    while (script.frameCount() + periodFrames + 2 <= kFrames) {
      for (int id : c.period) script.token(id).silence(c.spacing - 1);
      text += text.empty() ? "" : " ";
      text += c.periodText;
    }
    script.silence(kFrames - script.frameCount());
    const auto result = manager->transcribe(script.samples(), AudioSource::microphone);
    ASSERT_TRUE(result.tokenTimings.has_value());
    ASSERT_EQ(result.tokenTimings->size(), script.expectedTokens().size());
    EXPECT_EQ(result.text, text);
    for (std::size_t i = 0; i < script.expectedTokens().size(); ++i) {
      ASSERT_EQ((*result.tokenTimings)[i].tokenId, script.expectedTokens()[i]) << i;
      ASSERT_EQ((*result.tokenTimings)[i].startTime, script.expectedFrames()[i] * 0.08) << i;
    }
  }
}

TEST_F(AsrLongAudioTest, SilentWindowsAndEmptyInput) {
  auto manager = readyManager();
  // 40 s with words only in the first 5 s and the last 3 s: the windows between yield nothing.
  Script script;
  script.silence(2).tokens({5, 6, 7});
  script.silence(500 - 8 - script.frameCount()).tokens({8, 9}).silence(4);
  ASSERT_EQ(script.frameCount(), 500);
  expectTranscript(manager->transcribe(script.samples(), AudioSource::microphone), script);

  // Nothing at all: no window, no inference.
  ChunkProcessor processor({}, AppLogger("ChunkProcessor"), 16000, 2.0);
  int reports = 0;
  auto empty =
      processor.process(*manager, std::chrono::steady_clock::now(), [&](double) { ++reports; });
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.tokenTimings->empty());
  EXPECT_EQ(empty.duration, 0.0);
  EXPECT_EQ(empty.confidence, 0.1f);
  EXPECT_EQ(reports, 0);
}

TEST_F(AsrLongAudioTest, AFailingWindowEndsTheCallAndTheProgressStream) {
  auto manager = readyManager();
  // Code 58 makes the fixture joint answer a duration outside the bins; it lies in the second
  // window only.
  Script script;
  script.silence(2).tokens({1, 2, 3}).silence(200).token(58).silence(200);
  auto stream = manager->transcriptionProgressStream();
  try {
    manager->transcribe(script.samples(), AudioSource::microphone);
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: Duration bin index out of range: 5");
  }
  const auto progress = drain(stream);
  EXPECT_EQ(progress.values.size(), 2u);  // 0.0 and the report after the first window
  ASSERT_TRUE(progress.error);
  try {
    std::rethrow_exception(progress.error);
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: Duration bin index out of range: 5");
  }
  // The manager stays usable, with a fresh session.
  auto next = manager->transcriptionProgressStream();
  EXPECT_FALSE(next == stream);
  EXPECT_EQ(manager->transcribe(asrtest::countingScript(20).samples(), AudioSource::microphone)
                .text.substr(0, 11),
            "alfa bravo ");

  // Not initialised: the long call's stream ends with the same error.
  AsrManager fresh(ASRConfig::defaults());
  auto freshStream = fresh.transcriptionProgressStream();
  EXPECT_THROW(fresh.transcribe(std::vector<float>(240001), AudioSource::system), ASRError);
  const auto ended = drain(freshStream);
  EXPECT_EQ(ended.values, std::vector<double>{0.0});
  ASSERT_TRUE(ended.error);
  try {
    std::rethrow_exception(ended.error);
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
}

TEST_F(AsrLongAudioTest, BackToBackLongTranscriptionsEachKeepTheirProgress) {
  auto manager = readyManager();
  const auto samples = asrtest::countingScript(30).samples();
  const auto expected = expectedProgress(static_cast<std::int64_t>(samples.size()));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Asked for right after the previous call returned, with nothing in between.
    auto stream = manager->transcriptionProgressStream();
    manager->transcribe(samples, AudioSource::microphone);
    const auto progress = drain(stream);
    EXPECT_EQ(progress.values, expected);
    EXPECT_TRUE(progress.ended);
  }
}

}  // namespace
}  // namespace tessaphon
