// The batch recogniser on the fixture models: lifecycle, the single-window pipeline, the result
// builder, the streaming-chunk entry and the checks of the encoder's outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/base/PlatformError.h"
#include "speech/ASR/AsrManager.h"
#include "tests/speech/ASR/AsrFixture.h"
#include "tests/speech/ASR/AsrFixtureSuite.h"

namespace tessaphon {
namespace {

namespace fs = std::filesystem;
using asrtest::LogCapture;
using asrtest::Script;

constexpr const char* kMark = "\u2581";

class AsrManagerTest : public asrtest::FixtureModelsTest {
 protected:
  // The bundle with one model replaced by a variant.
  static AsrModels withVariant(ml::MLModelPtr AsrModels::*field, const std::string& variant) {
    AsrModels changed = models();
    changed.*field = ml::MLModel::load(asrtest::variantModel(variant));
    return changed;
  }
};

template <typename F>
void expectASRError(F&& f, ASRError::Kind kind, const std::string& text = {}) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    if (!text.empty()) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

std::vector<int> ids(const ASRResult& result) {
  std::vector<int> out;
  for (const auto& t : *result.tokenTimings) out.push_back(static_cast<int>(t.tokenId));
  return out;
}

bool allEqual(const ml::MLMultiArray& array, double value) {
  for (std::int64_t i = 0; i < array.count(); ++i) {
    if (array[i] != value) return false;
  }
  return true;
}

TEST_F(AsrManagerTest, LifecycleAndAvailability) {
  AsrManager manager(ASRConfig::defaults());
  EXPECT_FALSE(manager.isAvailable());
  expectASRError([&] { manager.resetDecoderState(AudioSource::system); },
                 ASRError::Kind::notInitialized);
  EXPECT_NO_THROW(manager.resetState());
  const auto audio = Script().silence(20).samples();
  expectASRError([&] { manager.transcribe(audio, AudioSource::microphone); },
                 ASRError::Kind::notInitialized);

  {
    LogCapture log;
    manager.initialize(models());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(
        log.messages("ASR"),
        (std::vector<std::string>{"Initializing AsrManager with provided models",
                                  "Token duration optimization model loaded successfully",
                                  "AsrManager initialized successfully with provided models"}));
  }
  // A bundle without its preprocessor is not enough.
  AsrModels noPreprocessor = models();
  noPreprocessor.preprocessor = nullptr;
  AsrManager partial(ASRConfig::defaults());
  partial.initialize(noPreprocessor);
  EXPECT_FALSE(partial.isAvailable());

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  expectASRError([&] { manager.transcribe(audio, AudioSource::system); },
                 ASRError::Kind::notInitialized);
  manager.initialize(models());
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_NO_THROW(manager.transcribe(audio, AudioSource::system));
}

TEST_F(AsrManagerTest, OneSecondGivesTextTimingsAndConfidence) {
  auto manager = readyManager();
  // 12.5 frames: extended to 13 frames, then to the window.
  Script script;
  script.silence(1).token(1).silence(2).token(2, 3).silence(1).token(36).silence(3);
  auto audio = script.samples(640);
  ASSERT_EQ(audio.size(), 16000u);

  const auto result = manager->transcribe(audio, AudioSource::microphone);
  EXPECT_EQ(result.text, "alfa bravo nine");
  EXPECT_EQ(result.duration, 1.0);
  EXPECT_GE(result.processingTime, 0.0);
  EXPECT_FALSE(result.performanceMetrics.has_value());
  ASSERT_TRUE(result.tokenTimings.has_value());
  // Tokens at frames 1, 4 and 8; each ends where the next begins, the last one frame later.
  const std::vector<TokenTiming> expected = {
      {" alfa", 1, 0.08, 4 * 0.08, 0.875f},
      {" bravo", 2, 4 * 0.08, 8 * 0.08, 0.75f},
      {" nine", 36, 8 * 0.08, 8 * 0.08 + 0.08, 1.0f},
  };
  EXPECT_EQ(*result.tokenTimings, expected);
  // The mean of the three probabilities, summed in order in single precision.
  EXPECT_EQ(result.confidence, (0.875f + 0.75f + 1.0f) / 3.0f);

  expectASRError(
      [&] {
        manager->transcribe(std::vector<float>(audio.begin(), audio.end() - 1),
                            AudioSource::system);
      },
      ASRError::Kind::invalidAudioData,
      "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
}

TEST_F(AsrManagerTest, FullWindowOfFifteenSeconds) {
  auto manager = readyManager();
  Script script;
  script.silence(3);
  for (int i = 0; script.frameCount() < 183; ++i) script.token(1 + i % 36).silence(2);
  script.silence(187 - script.frameCount());
  auto audio = script.samples(640);
  ASSERT_EQ(audio.size(), 240000u);
  const auto result = manager->transcribe(audio, AudioSource::microphone);
  EXPECT_EQ(result.text, asrtest::wordsText(script.expectedTokens()));
  EXPECT_EQ(ids(result), script.expectedTokens());
  EXPECT_EQ(result.tokenTimings->back().startTime, script.expectedFrames().back() * 0.08);
  EXPECT_EQ(result.duration, 15.0);
  // Up to one window, no progress is reported: the stream holds only its opening 0.0.
  auto stream = manager->transcriptionProgressStream();
  std::optional<double> value;
  EXPECT_EQ(stream.nextFor(std::chrono::milliseconds(0), value), AsyncStreamPoll::value);
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(stream.nextFor(std::chrono::milliseconds(0), value), AsyncStreamPoll::timeout);
}

TEST_F(AsrManagerTest, TextJoinsPiecesAndSkipsWhatHasNoText) {
  auto manager = readyManager();
  struct Case {
    std::vector<int> tokens;
    std::string text;
    std::vector<std::string> timingTexts;
    float confidence;
  };
  const std::vector<Case> cases = {
      {{37, 38, 39, 40},
       "hello world",
       {" he", "llo", " wor", "ld"},
       (0.875f + 0.75f + 0.625f + 1.0f) / 4.0f},
      // 5000 is not in the vocabulary: no text, but a timing named after its id.
      {{1, 5000, 2},
       "alfa bravo",
       {" alfa", "token_5000", " bravo"},
       (0.875f + 0.625f + 0.75f) / 3.0f},
      // Only tokens whose texts are empty or blank: empty text and the floor confidence.
      {{41, 42}, "", {"", " "}, 0.1f},
      {{}, "", {}, 0.1f},
      {{7883, 7952, 7948}, ".,?", {".", ",", "?"}, (1.0f + 0.875f + 0.75f) / 3.0f},
  };
  for (const auto& c : cases) {
    Script script;
    script.silence(1).tokens(c.tokens).silence(20);
    const auto result = manager->transcribe(script.samples(), AudioSource::microphone);
    EXPECT_EQ(result.text, c.text);
    std::vector<std::string> texts;
    for (const auto& t : *result.tokenTimings) texts.push_back(t.token);
    EXPECT_EQ(texts, c.timingTexts);
    EXPECT_EQ(result.confidence, c.confidence) << c.text;
  }
}

TEST_F(AsrManagerTest, ResultBuilderRules) {
  auto manager = readyManager();
  const std::vector<float> audio(32000);
  // Timestamps out of order are sorted; each end is the next start, the last start + 0.08.
  auto r = manager->processTranscriptionResult({1, 2, 3}, {3, 1, 2}, {0.9f, 1.0f, 0.5f}, {}, 0,
                                               audio, 0.25, {});
  ASSERT_EQ(r.tokenTimings->size(), 3u);
  EXPECT_EQ((*r.tokenTimings)[0].tokenId, 2);
  EXPECT_EQ((*r.tokenTimings)[0].startTime, 1 * 0.08);
  EXPECT_EQ((*r.tokenTimings)[0].endTime, 2 * 0.08);
  EXPECT_EQ((*r.tokenTimings)[1].endTime, 3 * 0.08);
  EXPECT_EQ((*r.tokenTimings)[2].endTime, 3 * 0.08 + 0.08);
  EXPECT_EQ(r.duration, 2.0);
  EXPECT_EQ(r.processingTime, 0.25);
  // Equal timestamps both end one frame after their common start.
  r = manager->processTranscriptionResult({1, 2}, {4, 4}, {1, 1}, {}, 0, audio, 0, {});
  EXPECT_EQ((*r.tokenTimings)[0].endTime, 4 * 0.08 + 0.08);
  EXPECT_EQ((*r.tokenTimings)[1].endTime, 4 * 0.08 + 0.08);
  // Durations, when given, set the end.
  r = manager->processTranscriptionResult({1, 2}, {4, 5}, {1, 1}, {3, 0}, 0, audio, 0, {});
  EXPECT_EQ((*r.tokenTimings)[0].endTime, 4 * 0.08 + 3 * 0.08);
  // Two ids but one timestamp: no timings, the text from both ids.
  r = manager->processTranscriptionResult({1, 2}, {4}, {1, 1}, {}, 0, audio, 0, {});
  EXPECT_TRUE(r.tokenTimings->empty());
  EXPECT_EQ(r.text, "alfa bravo");

  struct Confidence {
    std::vector<float> values;
    float expected;
  };
  for (const auto& c : {Confidence{{0.05f, 0.05f}, 0.1f}, Confidence{{0.9f, 1.0f}, 0.95f}}) {
    EXPECT_EQ(manager->processTranscriptionResult({1, 2}, {1, 2}, c.values, {}, 0, audio, 0, {})
                  .confidence,
              c.expected);
  }
  LogCapture log;
  EXPECT_EQ(
      manager->processTranscriptionResult({1, 2}, {1, 2}, {0.9f}, {}, 0, audio, 0, {}).confidence,
      0.5f);
  EXPECT_EQ(
      log.messages("ASR"),
      std::vector<std::string>{"Expected token confidences but got none - this should not happen"});

  // Existing timings are kept position by position for the tokens that have text.
  const std::vector<TokenTiming> given = {
      {"x", 0, 1.0, 1.5, 0.5f}, {"y", 0, 2.0, 2.5, 0.25f}, {"z", 0, 3.0, 3.5, 0.75f}};
  auto [text, timings] = manager->convertTokensWithExistingTimings({37, 5000, 38}, given);
  EXPECT_EQ(text, "hello");
  const std::vector<TokenTiming> kept = {{" he", 37, 1.0, 1.5, 0.5f}, {"llo", 38, 3.0, 3.5, 0.75f}};
  EXPECT_EQ(timings, kept);
  EXPECT_EQ(AsrManager::normalizedTimingToken(std::string(kMark) + "a" + kMark), " a ");
}

TEST_F(AsrManagerTest, UnicodeSpacesAndLineEndsCountAsBlank) {
  // Vocabulary texts made of spaces other than U+0020 (no-break, ideographic) and of line ends
  // other than "\n" (line separator, next line).
  AsrModels bundle = models();
  bundle.vocabulary[43] = "\u00a0";
  bundle.vocabulary[44] = "\u3000";
  bundle.vocabulary[45] = "\u2028";
  bundle.vocabulary[46] = "\u0085";
  auto manager = readyManager(bundle);
  const std::vector<float> audio(16000);
  struct Case {
    std::vector<int> tokens;
    std::string text;
    float confidence;
  };
  const std::vector<Case> cases = {
      // Spaces are trimmed from the text like U+0020 and tabs.
      {{43, 37, 38, 44}, "hello", 0.5f},
      {{43, 44}, "", 0.1f},
      // Line ends stay in the text, yet a text of nothing else is empty.
      {{45}, "\u2028", 0.1f},
      {{43, 46, 45}, "\u0085\u2028", 0.1f},
      {{37, 45}, "he\u2028", 0.5f},
  };
  for (const auto& c : cases) {
    const std::vector<int> frames(c.tokens.size(), 1);
    const std::vector<float> confidences(c.tokens.size(), 0.5f);
    LogCapture log;
    const auto r =
        manager->processTranscriptionResult(c.tokens, frames, confidences, {}, 0, audio, 0, {});
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.confidence, c.confidence) << c.text;
    EXPECT_TRUE(log.messages("ASR").empty());
  }
}

TEST_F(AsrManagerTest, EveryCallPrimesBothStatesAgain) {
  auto manager = readyManager();
  Script script;
  script.silence(2).tokens({5, 6, 7}).silence(20);
  const auto audio = script.samples();
  const auto first = manager->transcribe(audio, AudioSource::system);
  for (auto source : {AudioSource::microphone, AudioSource::system}) {
    const auto& state = manager->decoderState(source);
    // One decoder run on token 0 from the zero state: the fixture's h_out counts runs, c_out
    // holds the token fed.
    EXPECT_TRUE(allEqual(*state.hiddenState, 1.0));
    EXPECT_TRUE(allEqual(*state.cellState, 0.0));
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
  }
  const auto second = manager->transcribe(audio, AudioSource::system);
  EXPECT_EQ(second.text, first.text);
  EXPECT_EQ(second.tokenTimings, first.tokenTimings);

  manager->resetState();
  EXPECT_TRUE(allEqual(*manager->decoderState(AudioSource::microphone).hiddenState, 0.0));
}

TEST_F(AsrManagerTest, PreprocessorInputIsTheWholeWindowWithItsLength) {
  auto manager = readyManager();
  // 186 frames exactly: nothing appended; one sample more than 187 frames, and a full window:
  // the next whole frame would not fit, so the length is the sample count.
  for (std::int64_t n : {std::int64_t{186 * 1280}, std::int64_t{239361}, std::int64_t{240000}}) {
    std::vector<float> samples(static_cast<std::size_t>(n), 0.25f);
    auto input =
        manager->preparePreprocessorInput(AsrManager::padAudioIfNeeded(samples, 240000), n);
    auto audio = input->featureValue("audio_signal")->multiArrayValue();
    EXPECT_EQ(audio->shape(), (std::vector<std::int64_t>{1, 240000}));
    EXPECT_EQ(audio->valueAt(n - 1), 0.25);
    if (n < 240000) {
      EXPECT_EQ(audio->valueAt(n), 0.0);
    }
    EXPECT_EQ(input->featureValue("audio_length")->multiArrayValue()->valueAt(0),
              static_cast<double>(n));
  }
  EXPECT_EQ(AsrManager::padAudioIfNeeded(std::vector<float>(5, 1.0f), 3).size(), 5u);
}

TEST_F(AsrManagerTest, EncoderOutputsAndInputsAreChecked) {
  Script script;
  script.silence(1).tokens({3, 4, 5}).silence(20);
  const auto audio = script.samples();
  struct Case {
    const char* variant;
    std::optional<std::string> error;  // none: transcribes to the usual text
  };
  const std::vector<Case> cases = {
      {"EncoderTimeFirst", std::nullopt},    // the [1, T, 1024] layout
      {"EncoderAudioLength", std::nullopt},  // one input taken from the preprocessor's input
      {"EncoderFoo",
       "ASR processing failed: Missing required encoder input: foo. Available inputs: mel, "
       "mel_length, fallback inputs: audio_length, audio_signal"},
      {"EncoderNoEncoder", "ASR processing failed: Invalid encoder output"},
      {"EncoderNoLength", "ASR processing failed: Invalid encoder output length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto manager = readyManager(withVariant(&AsrModels::encoder, c.variant));
    if (!c.error) {
      EXPECT_EQ(manager->transcribe(audio, AudioSource::microphone).text, "charlie delta echo");
    } else {
      expectASRError([&] { manager->transcribe(audio, AudioSource::microphone); },
                     ASRError::Kind::processingFailed, *c.error);
    }
  }
}

TEST_F(AsrManagerTest, TheBundleGenerationPicksTheDecoder) {
  Script script;
  script.silence(1).tokens({3, 4}).silence(20);
  const auto audio = script.samples();
  // The version-2 joint says blank with 1024.
  auto v2 = withVariant(&AsrModels::joint, "JointDecisionV2");
  v2.version = AsrModelVersion::v2;
  EXPECT_EQ(readyManager(v2)->transcribe(audio, AudioSource::microphone).text, "charlie delta");
  // Read by the version-3 decoder, 1024 is a token like any other.
  v2.version = AsrModelVersion::v3;
  const auto misread = readyManager(v2)->transcribe(audio, AudioSource::microphone);
  EXPECT_NE(misread.text.find("v2blank"), std::string::npos) << misread.text;
}

TEST_F(AsrManagerTest, BuffersAndFilesOfAnyRateAndLayout) {
  auto manager = readyManager();
  Script script;
  script.silence(2);
  for (int id : {11, 12, 13, 14, 15, 16, 17, 18}) script.token(id, 3).silence(2);
  script.silence(6);
  const std::string text = asrtest::wordsText(script.expectedTokens());
  const auto samples16k = script.samples();

  // Every frame at another rate: 80 ms is 3528 frames at 44.1 kHz and 3840 at 48 kHz.
  auto render = [&](int rate) {
    const int perFrame = rate * 8 / 100;
    std::vector<float> out;
    for (int code : script.codes()) out.insert(out.end(), perFrame, code / 64.0f);
    return out;
  };

  testing::TempDir dir;
  asrtest::writeWav16(dir / "mono16k.wav", 16000, {samples16k});
  const auto stereo = render(44100);
  asrtest::writeWav16(dir / "stereo44k.wav", 44100, {stereo, stereo});
  for (const char* name : {"mono16k.wav", "stereo44k.wav"}) {
    SCOPED_TRACE(name);
    const auto result = manager->transcribe(dir / name, AudioSource::microphone);
    EXPECT_EQ(result.text, text);
    EXPECT_NEAR(result.duration, script.frameCount() * 0.08, 1e-3);
    std::vector<double> starts;
    for (const auto& t : *result.tokenTimings) starts.push_back(t.startTime);
    ASSERT_EQ(starts.size(), script.expectedFrames().size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_NEAR(starts[i], script.expectedFrames()[i] * 0.08, 1e-9);
    }
  }

  audio::AudioFormat format(audio::CommonFormat::pcmFormatFloat32, 48000, 2, false);
  const auto at48k = render(48000);
  audio::PcmBuffer buffer(format, static_cast<std::uint32_t>(at48k.size()));
  std::copy(at48k.begin(), at48k.end(), buffer.floatChannelData()[0]);
  std::copy(at48k.begin(), at48k.end(), buffer.floatChannelData()[1]);
  buffer.setFrameLength(static_cast<std::uint32_t>(at48k.size()));
  EXPECT_EQ(manager->transcribe(buffer, AudioSource::system).text, text);

  // A file the converter cannot read: its error, before anything else.
  testing::writeFileText(dir / "noise.wav", "not audio");
  EXPECT_THROW(manager->transcribe(dir / "noise.wav", AudioSource::microphone), PlatformError);
  EXPECT_THROW(manager->transcribe(dir / "missing.wav", AudioSource::microphone), PlatformError);
}

TEST_F(AsrManagerTest, StreamingChunksKeepTheirSourceStateAndDropRepeats) {
  auto manager = readyManager();
  manager->resetDecoderState();
  // Chunk one ends on "charlie"; the next chunk starts 25 frames in (the pending offset of 0
  // means "continue after the overlap"), and its first "charlie" repeats the token the state
  // was left with.
  const auto one = Script().silence(2).tokens({1, 2, 3}).silence(12).samples();
  auto first = manager->transcribeStreamingChunk(one, AudioSource::microphone, {}, false);
  EXPECT_EQ(first.tokens, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(first.timestamps, (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(first.confidences, (std::vector<float>{0.875f, 0.75f, 0.625f}));
  EXPECT_EQ(manager->decoderState(AudioSource::microphone).lastToken, 3);
  EXPECT_EQ(manager->decoderState(AudioSource::microphone).timeJump, 0);
  EXPECT_FALSE(manager->decoderState(AudioSource::system).lastToken.has_value());

  const auto two = Script().silence(10).token(9).silence(16).tokens({3, 4}).silence(12).samples();
  auto second = manager->transcribeStreamingChunk(two, AudioSource::microphone, {1, 2, 3}, false);
  EXPECT_EQ(second.tokens, (std::vector<int>{4}));
  EXPECT_EQ(second.timestamps, (std::vector<int>{29}));
  // The other source starts afresh and hears all of it.
  auto fresh = manager->transcribeStreamingChunk(two, AudioSource::system, {}, false);
  EXPECT_EQ(fresh.tokens, (std::vector<int>{9, 3, 4}));
  EXPECT_EQ(fresh.timestamps, (std::vector<int>{10, 27, 29}));

  // Tokens that repeat the end of what the caller has are removed with their times.
  const auto three = Script().silence(26).tokens({3, 4, 5}).silence(12).samples();
  auto third =
      manager->transcribeStreamingChunk(three, AudioSource::microphone, {1, 2, 3, 4}, true);
  EXPECT_EQ(third.tokens, (std::vector<int>{5}));
  EXPECT_EQ(third.timestamps, (std::vector<int>{30}));
  EXPECT_EQ(third.confidences, (std::vector<float>{0.875f}));
  // After a last chunk no offset is pending.
  EXPECT_FALSE(manager->decoderState(AudioSource::microphone).timeJump.has_value());
}

TEST_F(AsrManagerTest, AFailedChunkLeavesTheStoredStateAsItWas) {
  auto manager = readyManager();
  const auto chunk = Script().silence(2).tokens({1, 2}).silence(12).samples();
  manager->transcribeStreamingChunk(chunk, AudioSource::microphone, {}, false);
  const TdtDecoderState before = manager->decoderState(AudioSource::microphone);

  manager->initialize(withVariant(&AsrModels::encoder, "EncoderNoEncoder"));
  expectASRError(
      [&] {
        manager->transcribeStreamingChunk(chunk, AudioSource::microphone, {1, 2}, false);
      },
      ASRError::Kind::processingFailed);
  const auto& after = manager->decoderState(AudioSource::microphone);
  EXPECT_EQ(after.lastToken, before.lastToken);
  EXPECT_EQ(after.timeJump, before.timeJump);
  EXPECT_EQ(after.predictorOutput, before.predictorOutput);

  AsrManager uninitialised(ASRConfig::defaults());
  expectASRError(
      [&] { uninitialised.transcribeStreamingChunk(chunk, AudioSource::system, {}, false); },
      ASRError::Kind::notInitialized);
}

TEST_F(AsrManagerTest, StreamingChunkLengthsReachThePreprocessor) {
  // This preprocessor reports the length it was given as the encoder length.
  auto manager = readyManager(withVariant(&AsrModels::preprocessor, "PreprocessorLengthEcho"));
  const std::vector<float> chunk(20000);
  EXPECT_EQ(manager->transcribeStreamingChunk(chunk, AudioSource::system, {}, false)
                .encoderSequenceLength,
            20480);
  EXPECT_EQ(manager->transcribeStreamingChunk(chunk, AudioSource::system, {7}, false)
                .encoderSequenceLength,
            20000);
  // Longer than the window: passed on whole, neither extended nor cut.
  const std::vector<float> longChunk(240001);
  EXPECT_EQ(manager->transcribeStreamingChunk(longChunk, AudioSource::system, {}, false)
                .encoderSequenceLength,
            240001);
  // The repository's own preprocessor takes exactly one window, so the model refuses it.
  EXPECT_THROW(readyManager()->transcribeStreamingChunk(longChunk, AudioSource::system, {}, false),
               PlatformError);
}

TEST_F(AsrManagerTest, RepeatedTokensAtTheChunkBoundary) {
  AsrManager manager(ASRConfig::defaults());
  struct Case {
    std::vector<int> previous;
    std::vector<int> current;
    std::vector<int> deduped;
    int removed;
  };
  std::vector<int> forty(40);
  for (int i = 0; i < 40; ++i) forty[i] = i + 1;
  std::vector<int> thirteen;  // ids 28..40, then 41: the overlap is 13 long
  for (int i = 28; i <= 41; ++i) thirteen.push_back(i);
  // A repeat of [3, 4] may start at most 19 ids into the current list (boundarySearchFrames).
  auto repeatAfter = [](int fillers) {
    std::vector<int> ids;
    for (int i = 0; i < fillers; ++i) ids.push_back(100 + i);
    ids.insert(ids.end(), {3, 4, 5});
    return ids;
  };
  const std::vector<Case> cases = {
      {{}, {1, 2}, {1, 2}, 0},
      {{5, 6, 7}, {6, 7, 8}, {8}, 2},
      {{1, 2, 3, 4}, {9, 3, 4, 5}, {5}, 3},
      {{1, 7883}, {7883, 7883}, {7883}, 1},
      {{4, 5}, {5, 5}, {5, 5}, 0},
      {{9}, {9, 1}, {9, 1}, 0},
      {{7952}, {7952, 3}, {3}, 1},
      // Only the last 15 previous ids count, and no overlap longer than 12 is found.
      {forty, {3, 4, 5}, {3, 4, 5}, 0},
      {forty, thirteen, {40, 41}, 12},
      {{1, 2, 3, 4}, repeatAfter(19), {5}, 21},
      {{1, 2, 3, 4}, repeatAfter(20), repeatAfter(20), 0},
  };
  for (const auto& c : cases) {
    auto result = manager.removeDuplicateTokenSequence(c.previous, c.current, 12);
    EXPECT_EQ(result.deduped, c.deduped);
    EXPECT_EQ(result.removedCount, c.removed);
  }
  LogCapture log;
  manager.removeDuplicateTokenSequence({5, 6, 7}, {6, 7, 8}, 12);
  manager.removeDuplicateTokenSequence({1, 2, 3, 4}, {9, 3, 4, 5}, 12);
  EXPECT_EQ(log.messages("ASR", logging::LogType::debug),
            (std::vector<std::string>{
                "Found exact suffix-prefix overlap of length 2: [6, 7]",
                "Found duplicate sequence length=2 at currStart=1: [3, 4] (boundarySearch=20)"}));
}

// NaN or infinite samples over silent frames between words count as the silence they replace:
// every word around them comes out, in one window and across the windows of a long recording,
// and each recording says so once.
TEST_F(AsrManagerTest, NonFiniteSamplesAreTakenAsSilence) {
  auto manager = readyManager();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float value;
    double seconds;
  };
  for (const Case& c : {Case{"NaN", std::nanf(""), 3}, Case{"+inf", kInf, 3},
                        Case{"-inf", -kInf, 3}, Case{"NaN, 20 s in windows", std::nanf(""), 20}}) {
    SCOPED_TRACE(c.name);
    const Script script = asrtest::countingScript(c.seconds);
    const auto clean = script.samples();
    auto burst = clean;
    int bursts = 0;
    for (int frame = 3; frame < script.frameCount(); frame += 7) {
      if (script.codes()[static_cast<std::size_t>(frame)] != 0) continue;
      std::fill_n(burst.begin() + frame * asrtest::kFrame, asrtest::kFrame, c.value);
      ++bursts;
    }
    ASSERT_GT(bursts, 1);
    const std::string expected = manager->transcribe(clean, AudioSource::microphone).text;
    ASSERT_FALSE(expected.empty());

    LogCapture log;
    EXPECT_EQ(manager->transcribe(burst, AudioSource::microphone).text, expected);
    EXPECT_EQ(log.messages("ASR", logging::LogType::error),
              std::vector<std::string>{"Treating " + std::to_string(bursts * asrtest::kFrame) +
                                       " NaN or infinite samples as silence (reported once per "
                                       "recording)"});
  }

  // A 16 kHz mono float buffer is already in the recogniser's format and reaches it unconverted.
  Script script;
  script.silence(2).token(11).silence(3).token(12).silence(4).token(13).silence(5);
  auto samples = script.samples(16000);
  std::fill_n(samples.begin() + 3 * asrtest::kFrame, asrtest::kFrame, std::nanf(""));
  audio::PcmBuffer buffer(
      audio::AudioFormat(audio::CommonFormat::pcmFormatFloat32, 16000, 1, false),
      static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData()[0]);
  buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  EXPECT_EQ(manager->transcribe(buffer, AudioSource::system).text, "kilo lima mike");
}

}  // namespace
}  // namespace tessaphon
