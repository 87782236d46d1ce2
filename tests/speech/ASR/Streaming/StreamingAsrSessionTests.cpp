// The streaming session over a local fake hub that serves the fixture recogniser's streaming
// repository: one model load shared by every source, one recogniser per source, and cleanup.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "speech/ASR/Streaming/StreamingAsrSession.h"
#include "speech/Shared/ModelRegistry.h"
#include "tests/speech/ASR/AsrFixture.h"
#include "tests/speech/ASR/Streaming/StreamingAsrTestSupport.h"
#include "tests/support/FakeHub.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

using streamingtest::GateBackend;
using streamingtest::Recording;

constexpr const char* kCategory = "StreamingSession";
constexpr const char* kRepositoryId = "Kelvarro/parakeet-tdt-0.6b-v3-coreml";
constexpr int kWords[18] = {1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29, 32, 33, 36};

int microphoneWord(int second) { return kWords[second % 18]; }
int systemWord(int second) { return kWords[(second + 9) % 18]; }

// The hub's base URL cannot be unset once given, so one hub serves the whole process.
testing::FakeHub& hub() {
  static testing::FakeHub* instance = [] {
    auto* h = new testing::FakeHub();
    h->addRepository(kRepositoryId, streamingtest::streamingRepository());
    ModelRegistry::setBaseURL(h->baseURL());
    return h;
  }();
  return *instance;
}

class StreamingAsrSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub().clearRequests();
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
          "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
      env_.unset(name);
    }
    // An empty model cache per test.
    env_.set("XDG_DATA_HOME", home_.path().string());
  }

  static std::size_t encoderDownloads() {
    return hub()
        .requestsTo(testing::FakeHub::filePath(kRepositoryId, "Encoder.mlmodelc/model.onnx"))
        .size();
  }

  static std::string transcribe(StreamingAsrManager& manager, const Recording& recording) {
    for (const auto& buffer :
         streamingtest::buffersOf(recording.samples(), streamingtest::Form::mono16k, 3)) {
      manager.streamAudio(*buffer);
    }
    return manager.finish();
  }

  // A creation for the source on a thread of its own, held once it is about to make its
  // recogniser (the models are there already) until the log is released.
  std::future<std::shared_ptr<StreamingAsrManager>> heldCreation(StreamingAsrSession& session,
                                                                 AudioSource source) {
    log_->holdOn(kCategory, std::string("Creating new stream for source: ") +
                                audioSourceName(source));
    auto creation = std::async(std::launch::async, [&session, source] {
      return session.createStream(source, StreamingAsrConfig::streaming());
    });
    EXPECT_TRUE(log_->waitUntilHeld());
    return creation;
  }

  testing::TempDir home_;
  asrtest::ScopedEnv env_;
  std::shared_ptr<GateBackend> log_ = std::make_shared<GateBackend>();
  logging::ScopedLogBackend scope_{log_};
};

// Both sources at once from two threads: each recogniser transcribes its own audio, and the
// two overlapping first calls loaded the models once.
TEST_F(StreamingAsrSessionTest, TwoSourcesAtOnceShareOneLoad) {
  StreamingAsrSession session;
  const Recording microphone(20, microphoneWord);
  const Recording system(20, systemWord);
  auto run = [&](AudioSource source, const Recording& recording) {
    auto manager = session.createStream(source, StreamingAsrConfig::streaming());
    EXPECT_EQ(manager->source(), source);
    return transcribe(*manager, recording);
  };
  auto microphoneText = std::async(std::launch::async, run, AudioSource::microphone, microphone);
  auto systemText = std::async(std::launch::async, run, AudioSource::system, system);
  EXPECT_EQ(microphoneText.get(), microphone.text());
  EXPECT_EQ(systemText.get(), system.text());

  EXPECT_EQ(log_->count(kCategory, "Loading ASR models for session..."), 1u);
  EXPECT_EQ(log_->count(kCategory, "ASR models loaded successfully"), 1u);
  EXPECT_EQ(encoderDownloads(), 1u);
  EXPECT_EQ(session.activeStreams().size(), 2u);
}

TEST_F(StreamingAsrSessionTest, OneRecogniserPerSource) {
  StreamingAsrSession session;
  auto first = session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
  auto second = session.createStream(AudioSource::microphone, StreamingAsrConfig::defaults());
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->config(), StreamingAsrConfig::streaming());
  EXPECT_EQ(session.getStream(AudioSource::microphone), first);
  EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
  session.initialize();

  session.removeStream(AudioSource::system);
  session.removeStream(AudioSource::microphone);
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(log_->messages(kCategory),
            (std::vector<std::string>{
                "Created new StreamingAsrSession", "Loading ASR models for session...",
                "ASR models loaded successfully", "Creating new stream for source: microphone",
                "Stream already exists for source: microphone. Returning existing stream.",
                "Models already loaded, skipping initialization",
                "Removed stream for source: microphone"}));
  // Removed, not stopped: its holder goes on with it.
  const Recording recording(15, microphoneWord);
  EXPECT_EQ(transcribe(*first, recording), recording.text());
}

// Two first calls for one source that overlap end with one recogniser: the later one to finish
// cancels its own and hands out the one stored first.
TEST_F(StreamingAsrSessionTest, OverlappingCreationsGiveOneRecogniser) {
  StreamingAsrSession session;
  session.initialize();
  auto held = heldCreation(session, AudioSource::microphone);
  auto stored = session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
  log_->release();
  EXPECT_EQ(held.get(), stored);
  EXPECT_EQ(session.getStream(AudioSource::microphone), stored);
  EXPECT_EQ(log_->count("StreamingASR", "StreamingAsrManager cancelled"), 1u);
  const Recording recording(15, microphoneWord);
  EXPECT_EQ(transcribe(*stored, recording), recording.text());
}

// cleanup() cancels what the table held and drops the models. A creation that begins while it
// runs waits for it and starts afresh, loading the models anew: what it hands out runs.
TEST_F(StreamingAsrSessionTest, CleanupCancelsEveryRecogniser) {
  StreamingAsrSession session;
  auto microphone = session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
  log_->holdOn(kCategory, "Cancelled stream for source: microphone");
  auto cleanup = std::async(std::launch::async, [&] { session.cleanup(); });
  ASSERT_TRUE(log_->waitUntilHeld());
  auto creation = std::async(std::launch::async, [&] {
    return session.createStream(AudioSource::system, StreamingAsrConfig::streaming());
  });
  EXPECT_EQ(creation.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  log_->release();
  cleanup.get();
  auto system = creation.get();

  EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
  EXPECT_EQ(session.getStream(AudioSource::system), system);
  EXPECT_EQ(log_->count("StreamingASR", "StreamingAsrManager cancelled"), 1u);
  EXPECT_EQ(log_->count(kCategory, "Loading ASR models for session..."), 2u);
  const auto messages = log_->messages(kCategory);
  const auto done = std::find(messages.begin(), messages.end(), "StreamingAsrSession cleanup complete");
  const auto created =
      std::find(messages.begin(), messages.end(), "Creating new stream for source: system");
  EXPECT_LT(done, created);
  // Cancelled: the audio is not decoded; the new one runs.
  EXPECT_EQ(transcribe(*microphone, Recording(15, microphoneWord)), "");
  const Recording recording(15, systemWord);
  EXPECT_EQ(transcribe(*system, recording), recording.text());
  session.cleanup();
  EXPECT_TRUE(session.activeStreams().empty());
}

// A cleanup that begins while a recogniser is being made overtakes the creation: the recogniser
// is cancelled and the creation fails, instead of handing out one that is cancelled or that no
// cleanup will ever stop.
TEST_F(StreamingAsrSessionTest, CleanupOvertakesACreation) {
  StreamingAsrSession session;
  session.initialize();
  auto creation = heldCreation(session, AudioSource::system);
  session.cleanup();
  log_->release();
  try {
    creation.get();
    ADD_FAILURE() << "handed out a recogniser";
  } catch (const StreamingAsrError& e) {
    EXPECT_EQ(e.kind(), StreamingAsrError::Kind::modelsNotLoaded);
  }
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(log_->count("StreamingASR", "StreamingAsrManager cancelled"), 1u);
  EXPECT_EQ(log_->count(kCategory, "Cleanup overtook the new stream for source: system"), 1u);
}

}  // namespace
}  // namespace tessaphon
