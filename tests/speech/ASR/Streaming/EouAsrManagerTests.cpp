#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "platform/base/PlatformError.h"
#include "speech/ASR/ASRTypes.h"
#include "speech/ASR/Streaming/StreamingEouAsrManager.h"
#include "tests/speech/ASR/Streaming/EouTestSupport.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

using eoutest::Level;

std::unique_ptr<StreamingEouAsrManager> loaded(StreamingChunkSize size,
                                               std::int64_t debounceMs = 1280,
                                               bool debugFeatures = false) {
  auto asr = std::make_unique<StreamingEouAsrManager>(ml::MLModelConfiguration{}, size, debounceMs,
                                                      debugFeatures);
  asr->loadModels(eoutest::modelFolder(size));
  return asr;
}

std::string loudChunks(std::int64_t count) {
  std::vector<std::string> pieces;
  for (std::int64_t k = 0; k < count; ++k) pieces.push_back(eoutest::loudText(k));
  return eoutest::joined(pieces);
}

ASRError::Kind asrErrorKind(const std::function<void()>& call) {
  try {
    call();
  } catch (const ASRError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no ASRError";
  return ASRError::Kind::unsupportedPlatform;
}

TEST(StreamingEouAsrManager, DecodesEveryCompleteChunkAndKeepsTheRest) {
  auto asr = loaded(StreamingChunkSize::ms160);
  eoutest::Recorder recorder;
  recorder.attach(*asr);
  // 2559 samples are not a chunk yet; 4000 make two (0 to 2559 and 1280 to 3839).
  const auto loud = eoutest::signal(Level::loud, 4000);
  EXPECT_EQ(asr->process(*eoutest::buffer({loud.begin(), loud.begin() + 2559})), "");
  EXPECT_TRUE(recorder.partialTexts().empty());
  EXPECT_EQ(asr->process(*eoutest::buffer({loud.begin() + 2559, loud.end()})), "");
  EXPECT_EQ(recorder.partialTexts(), (std::vector<std::string>{"c0xy", "c0xy c1xy"}));
  // The 1440 samples from 2560 on are still there for finish(): one more, padded chunk.
  EXPECT_EQ(asr->finish(), "c0xy c1xy c2xy");
  EXPECT_EQ(asr->finish(), "");
  EXPECT_EQ(recorder.partialTexts().size(), 3u);

  // Loading the models again drops the buffered rest (1280 samples here) but keeps the tokens
  // decoded so far (chunk 3, as finish() resets nothing): finish() has nothing left to decode.
  asr->process(*eoutest::buffer({loud.begin(), loud.begin() + 2560}));
  asr->loadModels(eoutest::modelFolder(StreamingChunkSize::ms160));
  EXPECT_EQ(asr->finish(), "c3xy");
}

TEST(StreamingEouAsrManager, FinishDecodesEveryBufferedChunkThenThePaddedRest) {
  struct Case {
    StreamingChunkSize size;
    std::size_t samples;
    std::int64_t chunks;
  };
  for (const Case& c :
       {Case{StreamingChunkSize::ms160, 1000, 1}, Case{StreamingChunkSize::ms160, 3000, 2},
        Case{StreamingChunkSize::ms160, 10000, 7}, Case{StreamingChunkSize::ms320, 20000, 3},
        Case{StreamingChunkSize::ms1600, 60000, 2}}) {
    SCOPED_TRACE(std::string(geometry(c.size).modelSubdirectory) + ", " +
                 std::to_string(c.samples) + " samples");
    auto asr = loaded(c.size);
    asr->appendAudio(*eoutest::buffer(eoutest::signal(Level::loud, c.samples)));
    EXPECT_EQ(asr->finish(), loudChunks(c.chunks));
    EXPECT_EQ(asr->finish(), "");
  }
}

TEST(StreamingEouAsrManager, DebounceOfZeroOrLessConfirmsTheFirstSilentChunk) {
  for (std::int64_t debounce : {0, -5}) {
    SCOPED_TRACE(debounce);
    auto log = std::make_shared<logging::RecordingBackend>();
    logging::ScopedLogBackend scoped(log);
    auto asr = loaded(StreamingChunkSize::ms160, debounce);
    eoutest::Recorder recorder;
    recorder.attach(*asr);
    auto audio = eoutest::signal(Level::loud, 2560);
    const auto silence = eoutest::signal(Level::silence, 3840);
    audio.insert(audio.end(), silence.begin(), silence.end());
    asr->process(*eoutest::buffer(audio));  // chunk 0 loud, chunk 1 hears both, chunks 2-3 silent
    EXPECT_EQ(recorder.eouTexts(), std::vector<std::string>{"c0xy c1xy"});
    EXPECT_TRUE(asr->eouDetected());
    // Confirmed by the run's first chunk itself, not by the one after it.
    EXPECT_TRUE(eoutest::logged(*log, "EOU candidate at chunk 2, starting debounce timer"));
    EXPECT_TRUE(eoutest::logged(*log, "EOU confirmed at chunk 2 after 0ms silence"));
  }
}

TEST(StreamingEouAsrManager, ReportsEveryFailureAndKeepsTheChunk) {
  // Before loadModels() a complete chunk fails, and stays to fail again.
  StreamingEouAsrManager unloaded({}, StreamingChunkSize::ms160);
  const auto loud = eoutest::signal(Level::loud, 2560);
  EXPECT_EQ(unloaded.process(*eoutest::buffer({loud.begin(), loud.begin() + 100})), "");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(asrErrorKind([&] { unloaded.process(*eoutest::buffer(loud)); }),
              ASRError::Kind::notInitialized);
  }
  EXPECT_EQ(asrErrorKind([&] { unloaded.finish(); }), ASRError::Kind::notInitialized);
  // With nothing buffered and no token table yet, finish() has nothing to hand over.
  StreamingEouAsrManager idle({}, StreamingChunkSize::ms160);
  EXPECT_EQ(idle.finish(), "");

  // An encoder output without frames.
  StreamingEouAsrManager broken({}, StreamingChunkSize::ms160);
  broken.loadModels(eoutest::modelFolder("missing_output"));
  try {
    broken.process(*eoutest::buffer(loud));
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    EXPECT_STREQ(error.what(), "ASR processing failed: Missing encoder output");
  }

  // The joint model fails on the second frame of the first chunk after a reset, having
  // emitted two tokens: none of them is kept, and no partial text is reported. The caches have
  // moved on, so the chunk, still buffered, decodes as chunk 1 on the next call.
  auto asr = loaded(StreamingChunkSize::ms160);
  eoutest::Recorder recorder;
  recorder.attach(*asr);
  const auto poison = eoutest::signal(Level::poison, 2560);
  EXPECT_THROW(asr->process(*eoutest::buffer(poison)), PlatformError);
  EXPECT_TRUE(recorder.partialTexts().empty());
  asr->process(*eoutest::buffer({}));
  EXPECT_EQ(recorder.partialTexts(), std::vector<std::string>{"c1xy"});
  EXPECT_EQ(asr->finish(), "c1xy c2xy");
}

TEST(StreamingEouAsrManager, LoadingFailsForAnIncompleteFolder) {
  testing::TempDir dir;
  const auto source = eoutest::modelFolder(StreamingChunkSize::ms160);
  std::filesystem::copy(source, dir.path(), std::filesystem::copy_options::recursive);
  StreamingEouAsrManager asr({}, StreamingChunkSize::ms160);
  std::filesystem::remove(dir / "vocab.json");
  EXPECT_THROW(asr.loadModels(dir.path()), PlatformError);
  std::filesystem::remove_all(dir / "joint_decision.mlmodelc");
  EXPECT_THROW(asr.loadModels(dir.path()), PlatformError);
  // Nothing was built: chunks still fail as before loading.
  EXPECT_EQ(
      asrErrorKind([&] { asr.process(*eoutest::buffer(eoutest::signal(Level::loud, 2560))); }),
      ASRError::Kind::notInitialized);
}

TEST(StreamingEouAsrManager, InjectsSilenceOfWholeSamplesAndRefusesDurationsWithoutACount) {
  struct Case {
    double seconds;
    std::int64_t chunks;  // complete 160 ms chunks the silence makes
  };
  for (const Case& c :
       {Case{0.5, 5}, Case{0.16, 1}, Case{0.15999, 0}, Case{0.00001, 0}, Case{0.0, 0}}) {
    SCOPED_TRACE(c.seconds);
    testing::TempDir dir;
    auto asr = loaded(StreamingChunkSize::ms160, 1280, true);
    asr->injectSilence(c.seconds);
    asr->process(*eoutest::buffer({}));
    asr->saveDebugFeatures(dir / "features.json");
    std::ifstream in(dir / "features.json");
    const auto dump = nlohmann::json::parse(in);
    EXPECT_EQ(dump["count"], c.chunks * 17 * 128);
    for (const auto& v : dump["mel_features"]) {
      EXPECT_FLOAT_EQ(v.get<float>(), NeMoMelSpectrogram::logZero);
    }
  }
  StreamingEouAsrManager asr({}, StreamingChunkSize::ms160);
  for (double bad : {std::nan(""), -1.0, -1e-9, std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300, 6e14}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(asr.injectSilence(bad), std::invalid_argument);
  }
}

TEST(StreamingEouAsrManager, DumpsTheFeaturesOfEveryChunkAndLogsItsSteps) {
  auto log = std::make_shared<logging::RecordingBackend>();
  logging::ScopedLogBackend scoped(log);
  testing::TempDir dir;
  const auto folder = eoutest::modelFolder(StreamingChunkSize::ms160);
  StreamingEouAsrManager asr({}, StreamingChunkSize::ms160, 1280, true);
  asr.loadModels(folder);
  const auto audio = eoutest::signal(Level::loud, 3840);
  asr.process(*eoutest::buffer(audio));
  testing::writeFileText(dir / "features.json", "old contents that are longer than a short dump");
  asr.saveDebugFeatures(dir / "features.json");

  std::ifstream in(dir / "features.json");
  const auto dump = nlohmann::json::parse(in);
  ASSERT_EQ(dump["count"], 4352);
  ASSERT_EQ(dump["mel_features"].size(), 4352u);
  // Chunk by chunk, each band-major, each featurised on its own.
  NeMoMelSpectrogram mel;
  const auto first = mel.computeFlat(std::span(audio).subspan(0, 2560)).mel;
  const auto second = mel.computeFlat(std::span(audio).subspan(1280, 2560)).mel;
  for (std::size_t i = 0; i < 2176; ++i) {
    ASSERT_EQ(dump["mel_features"][i].get<float>(), first[i]) << i;
    ASSERT_EQ(dump["mel_features"][2176 + i].get<float>(), second[i]) << i;
  }
  EXPECT_EQ(
      eoutest::eouLogMessages(*log),
      (std::vector<std::string>{"Initialized with chunk size: 160ms, EOU debounce: 1280ms",
                                "Loading CoreML models from " + folder.string() + "...",
                                "Models loaded successfully.",
                                "Dumped 4352 features to " + (dir / "features.json").string()}));

  asr.reset();
  asr.saveDebugFeatures(dir / "features.json");
  std::ifstream again(dir / "features.json");
  EXPECT_EQ(nlohmann::json::parse(again)["count"], 0);
  EXPECT_THROW(asr.saveDebugFeatures(dir / "missing" / "features.json"), PlatformError);
}

TEST(StreamingEouAsrManager, EachCallIsOneUninterruptedTurn) {
  auto asr = loaded(StreamingChunkSize::ms160);
  std::mutex mutex;
  std::condition_variable changed;
  bool resetStarted = false;
  std::vector<std::string> partials;
  std::jthread resetter;
  asr->setPartialCallback([&](const std::string& text) {
    std::unique_lock lock(mutex);
    partials.push_back(text);
    if (partials.size() == 1) {
      // A reset from another thread while the first of three chunks is being decoded has to
      // wait for the whole call: it must neither clear the tokens between its chunks nor cut
      // the audio that call is working through.
      resetter = std::jthread([&] {
        {
          std::lock_guard started(mutex);
          resetStarted = true;
        }
        changed.notify_all();
        asr->reset();
      });
      changed.wait(lock, [&] { return resetStarted; });
    }
    // A call back into the recogniser from its own callback would wait for itself.
    EXPECT_THROW(asr->reset(), std::logic_error);
  });
  asr->process(*eoutest::buffer(eoutest::signal(Level::loud, 5120)));
  resetter.join();
  EXPECT_EQ(partials, (std::vector<std::string>{"c0xy", "c0xy c1xy", "c0xy c1xy c2xy"}));
  // The reset ran after the call: the tokens are gone, and decoding starts over at chunk 0.
  EXPECT_EQ(asr->finish(), "");
  asr->process(*eoutest::buffer(eoutest::signal(Level::loud, 2560)));
  EXPECT_EQ(partials.back(), "c0xy");
}

}  // namespace
}  // namespace tessaphon
