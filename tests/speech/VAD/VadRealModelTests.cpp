// The wrapped Silero model: equivalence with the network it wraps, loading through the model
// store, and detection on espeak-ng sentences separated by known silences.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <span>
#include <thread>

#include "platform/audio/PcmBuffer.h"
#include "platform/ml/MLModel.h"
#include "speech/Shared/HuggingFaceDownloadError.h"
#include "speech/Shared/ModelRegistry.h"
#include "speech/Shared/Repo.h"
#include "speech/VAD/VadManager.h"
#include "tests/support/FakeHub.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

namespace fs = std::filesystem;
using testing::commandExists;
using testing::readFileBytes;
using testing::runCommand;
using testing::shellQuote;
using testing::TempDir;

const fs::path kNetwork = TESSAPHON_SILERO_NETWORK;
const fs::path kRepoDir = TESSAPHON_VAD_REPO_DIR;
const fs::path kModelDir = TESSAPHON_VAD_MODEL_DIR;

// A segment reported from chunk probabilities lies on the 256 ms chunk grid and is padded by
// 100 ms: its edges may fall a chunk plus the padding from where the sound starts or stops, plus
// a little for the model's own onset and release.
constexpr double kTolerance = 0.256 + 0.1 + 0.15;

std::vector<float> readRawFloats(const fs::path& path) {
  const auto bytes = readFileBytes(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

void run(const std::string& command) {
  ASSERT_EQ(runCommand(command + " >/dev/null 2>&1"), 0) << command;
}

struct Interval {
  double start;
  double end;
};

// Three sentences after 1 s of silence, 1.5 s and 2 s apart, then 1 s of silence; and the times
// where each sentence's sound begins and ends.
struct Recording {
  std::vector<float> samples;
  std::vector<Interval> truth;
  fs::path file16k;          // 32-bit float, 16 kHz mono
  fs::path fileStereo;       // 16-bit, 44.1 kHz stereo: goes through the converter
  std::vector<float> noise;  // 10 s of quiet white noise
};

class VadRealModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(commandExists("espeak-ng")) << "espeak-ng is needed (tools/setup.sh installs it)";
    ASSERT_TRUE(commandExists("sox")) << "sox is needed (tools/setup.sh installs it)";
    dir_ = new TempDir();
    const fs::path d = dir_->path();
    const char* sentences[] = {"The quick brown fox jumps over the lazy dog.",
                               "Voice activity detection finds the speech in a long recording.",
                               "Silence between the sentences separates the segments."};
    const char* pads[] = {"pad 1.0 1.5", "pad 0 2.0", "pad 0 1.0"};
    std::string parts;
    double offset = 1.0;
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      const fs::path voice = d / ("s" + n + ".wav"), mono = d / ("s" + n + "_16k.wav");
      run("espeak-ng -v en -s 165 -w " + shellQuote(voice.string()) + " " +
          shellQuote(sentences[i]));
      run("sox " + shellQuote(voice.string()) + " -r 16000 -c 1 -e floating-point -b 32 " +
          shellQuote(mono.string()));
      run("sox " + shellQuote(mono.string()) + " -t raw " +
          shellQuote((d / ("s" + n + ".raw")).string()));
      const auto s = readRawFloats(d / ("s" + n + ".raw"));
      auto loud = [](float x) { return std::abs(x) > 0.01f; };
      const auto first = std::find_if(s.begin(), s.end(), loud) - s.begin();
      const auto last = s.rend() - std::find_if(s.rbegin(), s.rend(), loud);
      recording_.truth.push_back({offset + first / 16000.0, offset + last / 16000.0});
      offset += s.size() / 16000.0 + (i == 0 ? 1.5 : 2.0);
      const fs::path padded = d / ("p" + n + ".wav");
      run("sox " + shellQuote(mono.string()) + " " + shellQuote(padded.string()) + " " + pads[i]);
      parts += " " + shellQuote(padded.string());
    }
    recording_.file16k = d / "speech.wav";
    recording_.fileStereo = d / "speech_44k_stereo.wav";
    run("sox" + parts + " " + shellQuote(recording_.file16k.string()));
    run("sox " + shellQuote(recording_.file16k.string()) + " -t raw " +
        shellQuote((d / "speech.raw").string()));
    run("sox " + shellQuote(recording_.file16k.string()) + " -r 44100 -c 2 -e signed -b 16 " +
        shellQuote(recording_.fileStereo.string()));
    recording_.samples = readRawFloats(d / "speech.raw");
    run("sox -R -n -r 16000 -c 1 -e floating-point -b 32 -t raw " +
        shellQuote((d / "noise.raw").string()) + " synth 10 whitenoise vol 0.02");
    recording_.noise = readRawFloats(d / "noise.raw");
    model_ = ml::MLModel::load(kModelDir);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    model_.reset();
  }

  static VadManager manager() { return VadManager(VadConfig::defaults(), model_); }

  static void expectNearTruth(const std::vector<Interval>& found) {
    const auto& truth = recording_.truth;
    ASSERT_EQ(found.size(), truth.size());
    for (std::size_t i = 0; i < truth.size(); ++i) {
      SCOPED_TRACE("sentence " + std::to_string(i));
      EXPECT_NEAR(found[i].start, truth[i].start, kTolerance);
      EXPECT_NEAR(found[i].end, truth[i].end, kTolerance);
    }
  }

  static std::vector<Interval> intervals(const std::vector<VadSegment>& segments) {
    std::vector<Interval> out;
    for (const auto& s : segments) out.push_back({s.startTime, s.endTime});
    return out;
  }

  static inline TempDir* dir_ = nullptr;
  static inline Recording recording_;
  static inline ml::MLModelPtr model_;
};

// The wrapper against the network it wraps, run 8 times per chunk on 576 samples (64 of context
// and 512 new) with the state carried from step to step, over the speech recording (with its
// digital silences), white noise and a stretch of pure silence. The wrapper runs the eight steps
// as batches and matrix products that add up their terms in another order than the network's
// Convs, so it matches to within rounding rather than bit for bit: 1e-5 on the probability (a few
// 1e-6 are seen), and on each half of the state 1e-3 of its largest value (at least 1). The state
// carries every rounding on from chunk to chunk and its cell half grows well beyond 1 (to about 45
// here), so its differences build up to about 1e-4 over a few seconds of silence. A wrong window,
// context or state gives differences of order 1. None of this is visible to the thresholds: the
// segments from either are the same.
TEST_F(VadRealModelTest, WrappedModelMatchesTheNetworkRunEightTimes) {
  constexpr double kProbabilityTolerance = 1e-5;
  constexpr double kStateTolerance = 1e-3;
  auto network = ml::MLModel::loadNetwork(kNetwork);
  struct Part {
    const char* name;
    std::size_t firstChunk = 0, endChunk = 0;
    double worstProbability = 0, worstState = 0;
  };
  std::vector<float> audio = recording_.samples;
  // Each part starts on a chunk of its own.
  audio.resize((audio.size() + 4095) / 4096 * 4096, 0.0f);
  std::array<Part, 3> parts{Part{"speech"}, Part{"noise"}, Part{"silence"}};
  parts[0].endChunk = parts[1].firstChunk = audio.size() / 4096;
  audio.insert(audio.end(), recording_.noise.begin(), recording_.noise.begin() + 5 * 16000);
  audio.resize((audio.size() + 4095) / 4096 * 4096, 0.0f);
  parts[1].endChunk = parts[2].firstChunk = audio.size() / 4096;
  audio.resize(audio.size() + 3 * 16000, 0.0f);
  auto m = manager();
  const auto results = m.process(audio);
  parts[2].endChunk = results.size();

  auto input = ml::MLMultiArray::make({1, 576}, ml::MLMultiArrayDataType::float32);
  auto state = ml::MLMultiArray::make({2, 1, 128}, ml::MLMultiArrayDataType::float32);
  std::vector<float> context(64, 0.0f);
  std::vector<VadResult> reference;
  for (auto& part : parts) {
    for (std::size_t k = part.firstChunk; k < part.endChunk; ++k) {
      std::vector<float> chunk(audio.begin() + 4096 * k,
                               audio.begin() + std::min(audio.size(), 4096 * (k + 1)));
      chunk.resize(4096, chunk.back());
      std::vector<float> window(context);
      window.insert(window.end(), chunk.begin(), chunk.end());  // 4160
      float best = -1;
      for (int step = 0; step < 8; ++step) {
        std::copy_n(window.begin() + 512 * step, 576, input->data<float>());
        const ml::MLDictionaryFeatureProvider features(
            {{"input", ml::MLFeatureValue(input)},
             {"state", ml::MLFeatureValue(state)},
             {"sr", ml::MLFeatureValue::fromInt64(16000)}});
        const auto out = network->prediction(features);
        best = std::max(best, out->featureValue("output")->multiArrayValue()->data<float>()[0]);
        const auto next = out->featureValue("stateN")->multiArrayValue();
        std::copy_n(next->data<float>(), 256, state->data<float>());
      }
      context.assign(chunk.end() - 64, chunk.end());
      part.worstProbability =
          std::max<double>(part.worstProbability, std::abs(best - results[k].probability));
      // Each half of the state against the size of its largest value (at least 1).
      const auto& got = results[k].outputState;
      const std::span<const float> halves[] = {got.hiddenState, got.cellState};
      for (int half = 0; half < 2; ++half) {
        const float* expected = state->data<float>() + 128 * half;
        double scale = 1, worst = 0;
        for (int i = 0; i < 128; ++i) {
          scale = std::max(scale, std::abs(double{expected[i]}));
          worst = std::max(worst, std::abs(double{halves[half][i]} - expected[i]));
        }
        part.worstState = std::max(part.worstState, worst / scale);
      }
      reference.push_back(results[k]);
      reference.back().probability = best;
      reference.back().isVoiceActive = best >= VadConfig::defaults().defaultThreshold;
    }
    std::printf("[ info ] %s, %zu chunks: largest difference %.3g (probability), %.3g (state)\n",
                part.name, part.endChunk - part.firstChunk, part.worstProbability, part.worstState);
    EXPECT_LE(part.worstProbability, kProbabilityTolerance) << part.name;
    EXPECT_LE(part.worstState, kStateTolerance) << part.name;
  }

  const auto total = static_cast<std::int64_t>(audio.size());
  const auto ours = m.segmentSpeech(results, total, VadSegmentationConfig::defaults());
  const auto theirs = m.segmentSpeech(reference, total, VadSegmentationConfig::defaults());
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_EQ(ours.size(), recording_.truth.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].startTime, theirs[i].startTime) << "segment " << i;
    EXPECT_EQ(ours[i].endTime, theirs[i].endTime) << "segment " << i;
  }
}

TEST_F(VadRealModelTest, SentencesBecomeSegmentsNearTheirSound) {
  auto m = manager();
  const auto segments = m.segmentSpeech(recording_.samples, VadSegmentationConfig::defaults());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::printf("[ info ] segment %zu: %.3f-%.3f s", i, segments[i].startTime, segments[i].endTime);
    if (i < recording_.truth.size()) {
      std::printf(" (sound %.3f-%.3f s)", recording_.truth[i].start, recording_.truth[i].end);
    }
    std::printf("\n");
  }
  expectNearTruth(intervals(segments));

  // The same audio from its file, and as a PCM buffer, gives the same results.
  const auto fromSamples = m.process(recording_.samples);
  const auto fromFile = m.process(recording_.file16k);
  audio::PcmBuffer buffer(
      audio::AudioFormat(audio::CommonFormat::pcmFormatFloat32, 16000, 1, false),
      static_cast<std::uint32_t>(recording_.samples.size()));
  buffer.setFrameLength(static_cast<std::uint32_t>(recording_.samples.size()));
  std::copy(recording_.samples.begin(), recording_.samples.end(), buffer.floatChannelData()[0]);
  const auto fromBuffer = m.process(buffer);
  ASSERT_EQ(fromFile.size(), fromSamples.size());
  ASSERT_EQ(fromBuffer.size(), fromSamples.size());
  for (std::size_t k = 0; k < fromSamples.size(); ++k) {
    EXPECT_EQ(fromFile[k].probability, fromSamples[k].probability) << k;
    EXPECT_EQ(fromBuffer[k].probability, fromSamples[k].probability) << k;
  }

  // A 44.1 kHz stereo file is converted first; the sentences are still found.
  const auto converted = m.process(recording_.fileStereo);
  const auto total = static_cast<std::int64_t>(converted.size()) * VadManager::chunkSize;
  expectNearTruth(intervals(m.segmentSpeech(converted, total, VadSegmentationConfig::defaults())));

  // Segment audio is the recording's samples at the segments.
  const auto pieces = m.segmentSpeechAudio(recording_.samples, VadSegmentationConfig::defaults());
  ASSERT_EQ(pieces.size(), segments.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(pieces[i].size()), segments[i].duration() * 16000, 1.0);
  }
}

TEST_F(VadRealModelTest, NoiseAndSilenceHoldNoSpeech) {
  auto m = manager();
  const std::vector<float> silence(10 * 16000, 0.0f);
  const std::vector<float>* audios[] = {&recording_.noise, &silence};
  for (const auto* audio : audios) {
    EXPECT_TRUE(m.segmentSpeech(*audio, VadSegmentationConfig::defaults()).empty());
    VadStreamState state = m.makeStreamState();
    for (std::size_t at = 0; at < audio->size(); at += VadManager::chunkSize) {
      const std::size_t n = std::min<std::size_t>(VadManager::chunkSize, audio->size() - at);
      const auto r = m.processStreamingChunk(std::span(*audio).subspan(at, n), state,
                                             VadSegmentationConfig::defaults(), false, 2);
      EXPECT_FALSE(r.event) << "at sample " << at;
      EXPECT_LT(r.probability, 0.5f);
      state = r.state;
    }
  }
}

// Streams of the recording, of noise and of the recording again, run on one manager from three
// threads at once: each gets the events it would get alone, and they follow the sentences.
TEST_F(VadRealModelTest, StreamingEventsFollowTheSentencesOnEveryStream) {
  auto m = manager();
  struct Stream {
    const std::vector<float>* audio;
    std::vector<std::pair<VadStreamEvent::Kind, double>> events;
  };
  auto runStream = [&](Stream& s) {
    VadStreamState state = m.makeStreamState();
    const auto& audio = *s.audio;
    for (std::size_t at = 0; at < audio.size(); at += VadManager::chunkSize) {
      const std::size_t n = std::min<std::size_t>(VadManager::chunkSize, audio.size() - at);
      const auto r = m.processStreamingChunk(std::span(audio).subspan(at, n), state,
                                             VadSegmentationConfig::defaults(), true, 3);
      if (r.event) s.events.emplace_back(r.event->kind, *r.event->time);
      state = r.state;
    }
  };
  std::vector<Stream> streams{
      {&recording_.samples, {}}, {&recording_.noise, {}}, {&recording_.samples, {}}};
  std::vector<std::thread> threads;
  for (auto& s : streams) threads.emplace_back(runStream, std::ref(s));
  for (auto& t : threads) t.join();

  Stream alone{&recording_.samples, {}};
  runStream(alone);
  EXPECT_EQ(streams[0].events, alone.events);
  EXPECT_EQ(streams[2].events, alone.events);
  EXPECT_TRUE(streams[1].events.empty());

  ASSERT_EQ(alone.events.size() % 2, 0u);
  std::vector<Interval> found;
  for (std::size_t i = 0; i + 1 < alone.events.size(); i += 2) {
    EXPECT_EQ(alone.events[i].first, VadStreamEvent::Kind::speechStart);
    EXPECT_EQ(alone.events[i + 1].first, VadStreamEvent::Kind::speechEnd);
    found.push_back({alone.events[i].second, alone.events[i + 1].second});
    std::printf("[ info ] stream speech %.3f-%.3f s\n", found.back().start, found.back().end);
  }
  expectNearTruth(found);
}

// The manager's own loading: from a cache folder that already holds the model, and from an empty
// cache filled from the hub.
class VadModelLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    savedDataHome_ = old ? std::optional<std::string>(old) : std::nullopt;
  }
  void TearDown() override {
    if (savedDataHome_)
      setenv("XDG_DATA_HOME", savedDataHome_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }
  std::optional<std::string> savedDataHome_;
};

TEST_F(VadModelLoadingTest, LoadsFromACacheThatHoldsTheModel) {
  TempDir base;
  fs::create_directories(base / "Models");
  fs::copy(kRepoDir, base / "Models" / "silero-vad-coreml", fs::copy_options::recursive);
  VadManager manager(VadConfig::defaults(), base.path());
  ASSERT_TRUE(manager.isAvailable());
  EXPECT_EQ(manager.vadModel()->path(),
            base / "Models" / "silero-vad-coreml" / "silero-vad-unified-256ms-v6.0.0.mlmodelc");
  EXPECT_LT(manager.processChunk(std::vector<float>(4096, 0.0f)).probability, 0.5f);
}

TEST_F(VadModelLoadingTest, FillsAnEmptyCacheFromTheHub) {
  testing::FakeHub hub;
  hub.addRepository(Repo(Repo::vad).remotePath(), kRepoDir);
  ModelRegistry::setBaseURL(hub.baseURL());
  TempDir data;
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ASSERT_EQ(VadManager::getDefaultBaseDirectory(), data / "Tessaphon");

  VadManager manager(VadConfig::defaults());
  ASSERT_TRUE(manager.isAvailable());
  const fs::path cached = data / "Tessaphon" / "Models" / "silero-vad-coreml" /
                          "silero-vad-unified-256ms-v6.0.0.mlmodelc";
  EXPECT_EQ(readFileBytes(cached / "model.onnx"), readFileBytes(kModelDir / "model.onnx"));
  EXPECT_TRUE(fs::exists(cached / "coremldata.bin"));
  EXPECT_FALSE(hub.requestsTo("/" + Repo(Repo::vad).remotePath() + "/resolve/").empty());

  // A second manager finds the cache filled and asks the hub for nothing.
  hub.clearRequests();
  VadManager again(VadConfig::defaults());
  EXPECT_TRUE(again.isAvailable());
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(VadModelLoadingTest, AHubWithoutTheModelFailsTheConstruction) {
  testing::FakeHub hub;  // knows no repository: every request is a 404
  ModelRegistry::setBaseURL(hub.baseURL());
  TempDir base;
  EXPECT_THROW(VadManager(VadConfig::defaults(), base.path()), HuggingFaceDownloadError);
}

}  // namespace
}  // namespace tessaphon
