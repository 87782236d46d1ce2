// The sliding-window streaming recogniser on the fixture recogniser: configuration, windows and
// texts of a long recording, recovery from a failing window, and what reset(), cancel() and a
// second start() do while a window is being decoded.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <regex>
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
      {"short chunk",
       StreamingAsrConfig(0.7, 1.5),
       {1.5, 0.75, 10, 2, 10, 0.7},
       24000,
       160000,
       32000},
      {"custom",
       StreamingAsrConfig::custom(4.0, 0.9),
       {4, 1, 10, 2, 10, 0.9},
       64000,
       160000,
       32000},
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
      {{nan, 1, 2, 2, 10, 0.8},
       "chunkSeconds does not give a finite 64-bit sample count (got nan)"},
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
  // The fetching start refuses before it asks the hub for anything.
  asrtest::HubCache hub;
  auto manager = StreamingAsrManager::make(cases.front().config);
  EXPECT_THROW(manager->start(AudioSource::microphone), StreamingAsrError);
  EXPECT_EQ(hub.repositoryRequests(), 0u);
  EXPECT_EQ(log_->count(kCategory, "Recognition task started"), 0u);
}

// A failing batch-recogniser step of start() reaches the caller; no task is started.
TEST_F(StreamingAsrManagerTest, FailedStartStartsNoTask) {
  AsrModels noDecoder = models();
  noDecoder.decoder = nullptr;
  auto manager = StreamingAsrManager::make(StreamingAsrConfig::streaming());
  try {
    manager->start(noDecoder, AudioSource::system);
    ADD_FAILURE() << "started";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
  EXPECT_EQ(manager->source(), AudioSource::system);
  feed(*manager, Recording(15, confidentWord).samples());
  EXPECT_EQ(manager->finish(), "");
  EXPECT_EQ(log_->count(kCategory, "Recognition task started"), 0u);
  EXPECT_EQ(log_->count(kCategory, "Streaming ASR engine started successfully"), 0u);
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
      // Windows of 17 s and 27 s, each decoded in two model inputs of at most 15 s.
      {"default",
       StreamingAsrConfig::defaults(),
       {17, 32, 47, 60},
       {true, true, false, true},
       {0, 2}},
  };
  for (const auto& c : cases) {
    for (Form form : {Form::mono16k, Form::stereo48k}) {
      SCOPED_TRACE(std::string(c.name) +
                   (form == Form::mono16k ? " 16 kHz mono" : " 48 kHz stereo"));
      auto log = std::make_shared<GateBackend>();
      logging::ScopedLogBackend scope(log);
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
      // One line per window says how its text was taken; every window here has enough audio
      // before it, so an unconfirmed one is doubtful.
      std::vector<std::string> verdicts;
      for (const auto& line : log->messages(kCategory, LogType::debug)) {
        if (line.rfind("CONFIRMED (", 0) == 0 || line.rfind("VOLATILE (", 0) == 0) {
          verdicts.push_back(line);
        }
      }
      ASSERT_EQ(verdicts.size(), updates.size());
      const std::regex confirmedLine(
          R"(CONFIRMED \((0|1)\.[0-9]+, [0-9]+\.[0-9]s context\): promoted to confirmed; )"
          R"(new volatile '([a-z ]*)')");
      const std::regex volatileLine(
          R"(VOLATILE \((0|1)\.[0-9]+\): low confidence - updated volatile '([a-z ]*)')");
      for (std::size_t i = 0; i < verdicts.size(); ++i) {
        SCOPED_TRACE(verdicts[i]);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(verdicts[i], match,
                                     updates[i].isConfirmed ? confirmedLine : volatileLine));
        EXPECT_EQ(match[2], windowTexts[i]);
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

int failingAtFive(int second) { return second == 5 ? 58 : kConfident[second % 18]; }

// The first window fails inside the decoder (code 58 answers a duration the decoder does not
// know): it is logged and recovered by priming the decoder state again; it adds nothing, and the
// next window, decoded from its start with the fresh state, carries the stream on.
TEST_F(StreamingAsrManagerTest, FailedWindowIsRecovered) {
  const Recording recording(30, failingAtFive);
  const Recording words(30, confidentWord);
  auto manager = StreamingAsrManager::make(StreamingAsrConfig::streaming());
  auto stream = manager->transcriptionUpdates();
  manager->start(models(), AudioSource::system);
  feed(*manager, recording.samples());
  const std::string text = manager->finish();
  manager->cancel();

  const auto updates = streamingtest::drain(stream, 100);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].text, words.text(9, 24));
  EXPECT_EQ(updates[1].text, words.text(24, 30));
  EXPECT_EQ(text, words.text(9, 30));

  const std::string failure = "ASR processing failed: Duration bin index out of range: 5";
  const std::string recovery =
      "Attempting error recovery for: modelProcessingFailed(processingFailed(Duration bin index "
      "out of range: 5))";
  // Warnings reach the system log as errors.
  EXPECT_EQ(log_->messages(kCategory, LogType::error),
            (std::vector<std::string>{"Model processing error: Model processing failed: " + failure,
                                      recovery}));
  const auto messages = log_->messages(kCategory);
  auto at = std::find(messages.begin(), messages.end(), recovery);
  ASSERT_GE(messages.end() - at, 3);
  EXPECT_EQ(at[1], "Recovering from model processing error - resetting decoder state");
  EXPECT_EQ(at[2], "Successfully reset decoder state during error recovery");
  // The failed window is not counted.
  EXPECT_EQ(log_->count(kCategory, "Chunk 1: '" + words.text(9, 24) + "', time: "), 1u);
}

// The recogniser reads only its copy of a buffer: the caller refills its buffer at once.
// An older update stream that ends leaves the current one alone.
TEST_F(StreamingAsrManagerTest, BufferCopiesAndUpdateStreams) {
  const Recording recording(20, confidentWord);
  auto manager = StreamingAsrManager::make(StreamingAsrConfig::streaming());
  auto older = manager->transcriptionUpdates();
  auto current = manager->transcriptionUpdates();
  older.cancel();
  manager->start(models(), AudioSource::microphone);

  const auto samples = recording.samples();
  audio::PcmBuffer buffer(
      audio::AudioFormat(audio::CommonFormat::pcmFormatFloat32, 16000, 1, false), 4000);
  buffer.setFrameLength(4000);
  for (std::size_t at = 0; at < samples.size(); at += 4000) {
    float* data = buffer.floatChannelData()[0];
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), 4000, data);
    manager->streamAudio(buffer);
    std::fill_n(data, 4000, 20.0f / 64.0f);  // would spell "tango" all along
  }
  EXPECT_EQ(manager->finish(), recording.text());

  auto updates = streamingtest::drain(current, 2);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].text, recording.text(0, 13));
  EXPECT_EQ(updates[1].text, recording.text(13, 20));
  std::optional<StreamingTranscriptionUpdate> none;
  EXPECT_EQ(older.nextFor(0s, none), AsyncStreamPoll::ended);
  manager->cancel();
  EXPECT_EQ(current.nextFor(60s, none), AsyncStreamPoll::ended);
}

// Five seconds on the default preset: nothing while streaming, one last window in the flush,
// which cannot be confirmed with so little audio. The log tells the story.
TEST_F(StreamingAsrManagerTest, ShortStreamAndItsLogLines) {
  EXPECT_EQ(StreamingAsrManager::make()->finish(), "");
  EXPECT_EQ(log_->messages(kCategory, LogType::info),
            (std::vector<std::string>{
                "Initialized StreamingAsrManager with config: chunk=15.0s left=10.0s right=2.0s",
                "Finishing streaming ASR...", "Final transcription: 0 characters"}));

  const Recording recording(5, confidentWord);
  auto log = std::make_shared<GateBackend>();
  logging::ScopedLogBackend scope(log);
  auto manager = StreamingAsrManager::make();
  auto stream = manager->transcriptionUpdates();
  manager->start(models(), AudioSource::microphone);
  feed(*manager, recording.samples());
  EXPECT_EQ(manager->finish(), "alfa delta echo hotel india");
  EXPECT_EQ(manager->volatileTranscript(), "alfa delta echo hotel india");
  EXPECT_EQ(manager->confirmedTranscript(), "");
  auto updates = streamingtest::drain(stream, 1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_FALSE(updates[0].isConfirmed);
  EXPECT_FLOAT_EQ(updates[0].confidence, 0.925f);

  // The task's first line may come before or after finish()'s.
  auto info = log->messages(kCategory, LogType::info);
  const std::string taskStarted = "Recognition task started, waiting for audio...";
  EXPECT_EQ(std::erase(info, taskStarted), 1u);
  EXPECT_EQ(info, (std::vector<std::string>{
                      "Initialized StreamingAsrManager with config: chunk=15.0s left=10.0s "
                      "right=2.0s",
                      "Starting streaming ASR engine with pre-loaded models for source: "
                      "microphone...",
                      "Streaming ASR engine started successfully", "Finishing streaming ASR...",
                      "Recognition task completed", "Final transcription: 27 characters"}));
  const auto debug = log->messages(kCategory, LogType::debug);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0].rfind("Chunk 1: 'alfa delta echo hotel india', time: ", 0), 0u) << debug[0];
  EXPECT_EQ(debug[0].substr(debug[0].size() - 2), "s)");
  EXPECT_EQ(debug[1],
            "VOLATILE (0.925): insufficient context (5.0s) - updated volatile 'alfa delta echo "
            "hotel india'");
}

// Cancelled during the end flush, the task stops after the window in flight: 34 s leave 12 s
// after the second window, which the flush takes in two windows.
TEST_F(StreamingAsrManagerTest, CancelStopsTheFlush) {
  const Recording recording(34, confidentWord);
  auto manager = StreamingAsrManager::make(StreamingAsrConfig::streaming());
  // Holds the flush's first window (the third model call) inside its decoding.
  log_->holdOn("ASR", "Streaming piece: ", 3);
  manager->start(models(), AudioSource::microphone);
  feed(*manager, recording.samples());
  auto finish = std::async(std::launch::async, [&] { return manager->finish(); });
  ASSERT_TRUE(log_->waitUntilHeld());
  manager->cancel();
  log_->release();
  EXPECT_EQ(finish.get(), recording.text(0, 33));
  EXPECT_EQ(log_->count(kCategory, "Chunk "), 3u);
}

// The second window of the streaming preset holds inside its decoding while the test acts.
class WindowInFlightTest : public StreamingAsrManagerTest {
 protected:
  void SetUp() override {
    // The batch recogniser logs every model input of the stream before it runs it.
    log_->holdOn("ASR", "Streaming piece: ", 2);
    manager_->start(models(), AudioSource::microphone);
    const auto samples = first_.samples();
    // Exactly what the second window needs (24 s), so nothing is queued behind it.
    feed(*manager_, std::vector<float>(samples.begin(), samples.begin() + 24 * 16000));
    ASSERT_TRUE(log_->waitUntilHeld());
  }
  void TearDown() override { log_->release(); }

  // Runs `action` on a thread of its own and returns once that thread is running it, so that the
  // window is let go only after the action has begun: released earlier, the window would end
  // first and a reset or start that does not wait for it would go unnoticed.
  std::future<void> whileHeld(std::function<void()> action) {
    auto running = std::make_shared<std::promise<void>>();
    auto started = running->get_future();
    auto done = std::async(std::launch::async, [running, action = std::move(action)] {
      running->set_value();
      action();
    });
    started.wait();
    return done;
  }

  const Recording first_{30, confidentWord};
  std::shared_ptr<StreamingAsrManager> manager_ =
      StreamingAsrManager::make(StreamingAsrConfig::streaming());
  StreamingAsrManager::UpdateStream updates_ = manager_->transcriptionUpdates();
};

int laterWord(int second) { return kConfident[(second + 7) % 18]; }

// reset() waits for the window: nothing of it lands afterwards, and the decoder state it primes
// is not overwritten by the window's write-back (the next stream would start 2 s late).
TEST_F(WindowInFlightTest, ResetWaitsForTheWindow) {
  auto reset = whileHeld([&] { manager_->reset(); });
  log_->release();
  reset.get();
  EXPECT_EQ(manager_->volatileTranscript(), "");
  EXPECT_EQ(manager_->confirmedTranscript(), "");

  const Recording next(20, laterWord);
  feed(*manager_, next.samples());
  EXPECT_EQ(manager_->finish(), next.text());
  EXPECT_EQ(manager_->volatileTranscript(), next.text(13, 20));
  EXPECT_EQ(manager_->confirmedTranscript(), next.text(0, 13));
}

// cancel() returns at once; the window in flight finishes, and nothing after it is decoded:
// neither the queued audio nor the end flush.
TEST_F(WindowInFlightTest, CancelStopsAfterTheWindow) {
  const auto samples = first_.samples();
  feed(*manager_, std::vector<float>(samples.begin() + 24 * 16000, samples.end()));
  auto cancel = std::async(std::launch::async, [&] { manager_->cancel(); });
  ASSERT_EQ(cancel.wait_for(60s), std::future_status::ready);
  log_->release();
  EXPECT_EQ(manager_->finish(), first_.text(0, 24));

  // The first window's update; the stream ended with cancel().
  const auto updates = streamingtest::drain(updates_, 100);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].text, first_.text(0, 13));
  EXPECT_EQ(log_->count(kCategory, "Chunk "), 2u);
  EXPECT_EQ(log_->count(kCategory, "Recognition task completed"), 1u);
}

// A second start stops the first task after its window and waits for it, so one task alone
// reads the queue; the buffered audio carries over, the token history starts afresh.
TEST_F(WindowInFlightTest, SecondStartTakesOverTheQueue) {
  auto restart = whileHeld([&] { manager_->start(models(), AudioSource::system); });
  log_->release();
  restart.get();
  EXPECT_EQ(manager_->source(), AudioSource::system);
  // The first task ended, without a flush, before the second start completed.
  const auto messages = log_->messages(kCategory);
  const auto completed = std::find(messages.begin(), messages.end(), "Recognition task completed");
  const auto restarted =
      std::find(messages.rbegin(), messages.rend(), "Streaming ASR engine started successfully");
  ASSERT_NE(completed, messages.end());
  EXPECT_LT(completed, restarted.base());
  EXPECT_EQ(log_->count(kCategory, "Chunk "), 2u);

  const Recording rest(40, confidentWord);
  const auto samples = rest.samples();
  feed(*manager_, std::vector<float>(samples.begin() + 24 * 16000, samples.end()));
  // Decoding resumes where the first task's ended (24 s), with the fresh decoder state: the
  // audio it decoded is not decoded again.
  EXPECT_EQ(manager_->finish(), rest.text(24, 40));
}

}  // namespace
}  // namespace tessaphon
