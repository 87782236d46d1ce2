// The sliding-window recogniser on fast speech with repeated words, over the fixture models with
// the real models' fixed 240000-sample input and over the ones that take any length: every word
// is decoded exactly once, whatever the windows, the pieces they are cut into and the seams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "speech/ASR/AsrManager.h"
#include "speech/ASR/Streaming/StreamingAsrManager.h"
#include "speech/ASR/Streaming/StreamingWindowPieces.h"
#include "tests/speech/ASR/AsrFixture.h"
#include "tests/speech/ASR/Streaming/StreamingAsrTestSupport.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

using logging::LogType;
using streamingtest::DenseSpeech;
using streamingtest::GateBackend;

constexpr std::int64_t kFrame = 1280;

struct Configuration {
  const char* name;
  StreamingAsrConfig config;
  // Model inputs for the 121 s of EveryWordOnceUnderEveryConfiguration: as few as fit.
  std::size_t inputs;
};

std::vector<Configuration> configurations() {
  return {// One input per window (11 s added, with 4 s of context), and per flush window.
          {"streaming", StreamingAsrConfig::streaming(), 12},
          // 15 s added per window do not fit with 2 s of context: two inputs, and two for the
          // first flush window (13 s), one for the last.
          {"default", StreamingAsrConfig::defaults(), 17},
          // Windows of 10 s, 20 s and 2 s: two inputs each, one for the last flush window.
          {"custom", StreamingAsrConfig::custom(20.0, 0.8), 13}};
}

// The frames where the windows of a configuration end while audio keeps coming.
std::vector<std::int64_t> windowEnds(const StreamingAsrConfig& config, double seconds) {
  std::vector<std::int64_t> ends;
  const auto total = static_cast<std::int64_t>(seconds * 16000);
  for (std::int64_t center = 0;; center += config.chunkSamples()) {
    const std::int64_t end = center + config.chunkSamples() + config.rightContextSamples();
    if (end > total) break;
    ends.push_back(end / kFrame);
  }
  return ends;
}

// The frames where a configuration's model inputs end before the end of the audio: every window
// end and the ends of the pieces each window is cut into, as they fall when every window resumes
// where the one before it ended (a word the window before could not emit moves them by a frame).
std::vector<std::int64_t> inputEnds(const StreamingAsrConfig& config, double seconds) {
  const auto total = static_cast<std::int64_t>(seconds * 16000);
  const std::int64_t chunk = config.chunkSamples();
  std::vector<std::int64_t> ends;
  std::int64_t resume = 0;
  auto window = [&](std::int64_t center, std::int64_t end, bool last) {
    const std::int64_t start = std::max<std::int64_t>(0, center - config.leftContextSamples());
    const std::int64_t first = std::min(
        start / kFrame, std::max<std::int64_t>(0, resume - streamingpieces::kMinContextFrames));
    const std::int64_t endFrame = last ? (end + kFrame - 1) / kFrame : end / kFrame;
    std::int64_t at = std::max(resume, first);
    while (auto piece = streamingpieces::firstPiece(first, at, endFrame)) {
      ends.push_back(piece->end);
      at = piece->end;
    }
    resume = at;
  };
  std::int64_t center = 0;
  for (; center + chunk + config.rightContextSamples() <= total; center += chunk) {
    window(center, center + chunk + config.rightContextSamples(), false);
  }
  for (; center < total; center += std::min(total - center, chunk)) {
    const std::int64_t length = std::min(total - center, chunk);
    window(center, center + length, center + length >= total);
  }
  if (!ends.empty()) ends.pop_back();  // the end of the audio
  return ends;
}

// The frames where the batch recogniser's windows of long audio (187 frames, one every 162) end
// before the end of the audio.
std::vector<std::int64_t> batchWindowEnds(double seconds) {
  const auto frames = static_cast<std::int64_t>(std::lround(seconds / 0.08));
  std::vector<std::int64_t> ends;
  for (std::int64_t start = 0; start + 187 < frames; start += 162) ends.push_back(start + 187);
  return ends;
}

// Where two lists of words part, for a readable failure.
std::string firstDifference(const std::vector<int>& got, const std::vector<int>& want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto around = [i](const std::vector<int>& list) {
    std::string out;
    for (std::size_t k = i >= 3 ? i - 3 : 0; k < std::min(list.size(), i + 4); ++k) {
      out += std::to_string(list[k]) + " ";
    }
    return out;
  };
  return "first difference at " + std::to_string(i) + " of " + std::to_string(want.size()) +
         ": got ... " + around(got) + "want ... " + around(want);
}

// What one stream gave: the finished text, the words and frames of its updates in order, and
// the model inputs the batch recogniser logged.
struct Streamed {
  std::string text;
  std::vector<int> tokens;
  std::vector<int> frames;
  std::vector<std::string> pieces;
  // The model inputs logged after the first failed one.
  std::vector<std::string> piecesAfterFailure;
  std::vector<std::string> errors;
};

Streamed stream(const AsrModels& models, const StreamingAsrConfig& config,
                const std::vector<std::shared_ptr<audio::PcmBuffer>>& buffers) {
  auto log = std::make_shared<GateBackend>();
  logging::ScopedLogBackend scope(log);
  auto manager = StreamingAsrManager::make(config);
  auto updates = manager->transcriptionUpdates();
  manager->start(models, AudioSource::microphone);
  for (const auto& buffer : buffers) manager->streamAudio(*buffer);
  Streamed out;
  out.text = manager->finish();
  manager->cancel();  // ends the update stream
  for (const auto& update : streamingtest::drain(updates, 10000)) {
    out.tokens.insert(out.tokens.end(), update.tokenIds.begin(), update.tokenIds.end());
    for (const auto& timing : update.tokenTimings) {
      out.frames.push_back(static_cast<int>(std::lround(timing.startTime / 0.08)));
    }
  }
  bool failed = false;
  for (const auto& entry : log->entries()) {
    const std::string& line = entry.message;
    if (entry.category == "ASR" && entry.type == LogType::debug &&
        line.rfind("Streaming piece: ", 0) == 0) {
      out.pieces.push_back(line);
      if (failed) out.piecesAfterFailure.push_back(line);
    }
    if (entry.category == "StreamingASR" && entry.type == LogType::error) {
      out.errors.push_back(line);
      failed = failed || line.rfind("Model processing error: ", 0) == 0;
    }
  }
  return out;
}

// The frame a model input's decoding starts at: the context frames before it.
int decodedFrom(const std::string& piece) {
  const std::string mark = "decoding from frame ";
  return std::stoi(piece.substr(piece.find(mark) + mark.size()));
}

// Each model input fits the models' window, and exactly the last one, the end of the window that
// ends the audio, is marked as the last chunk.
void expectPiecesFitAndOneLastChunk(const std::vector<std::string>& pieces) {
  ASSERT_FALSE(pieces.empty());
  int lastChunks = 0;
  for (const auto& line : pieces) {
    SCOPED_TRACE(line);
    const auto samples = std::stoll(line.substr(std::string("Streaming piece: ").size()));
    EXPECT_LE(samples, 240000);
    if (line.ends_with(", last chunk")) ++lastChunks;
  }
  EXPECT_EQ(lastChunks, 1);
  EXPECT_TRUE(pieces.back().ends_with(", last chunk")) << pieces.back();
}

// Every model input after the stream's first has at least 2 s of audio before the frame its
// decoding starts at, for the encoder to hear.
void expectContextBeforeEveryLaterPiece(const std::vector<std::string>& pieces) {
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_GE(decodedFrom(pieces[i]), streamingpieces::kMinContextFrames) << pieces[i];
  }
}

// The stream gave the script: every word once, at its own frame, in the order spoken (no window
// added a word for audio another window had decoded), through model inputs that fit and hear
// their context, without an error.
void expectStreamedAsScripted(const Streamed& out, const DenseSpeech& speech) {
  EXPECT_EQ(out.text, speech.text());
  EXPECT_EQ(out.tokens, speech.tokens()) << firstDifference(out.tokens, speech.tokens());
  EXPECT_EQ(out.frames, speech.frames()) << firstDifference(out.frames, speech.frames());
  EXPECT_TRUE(out.errors.empty()) << out.errors.front();
  expectPiecesFitAndOneLastChunk(out.pieces);
  expectContextBeforeEveryLaterPiece(out.pieces);
}

class DenseSpeechTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    fixed_ = new AsrModels(
        streamingtest::loadRepository(streamingtest::denseRepository(), dir_->path() / "fixed"));
    anyLength_ = new AsrModels(
        streamingtest::loadRepository(streamingtest::streamingRepository(), dir_->path() / "any"));
  }
  static void TearDownTestSuite() {
    delete fixed_;
    delete anyLength_;
    delete dir_;
  }

  struct Fixture {
    const char* name;
    const AsrModels* models;
  };
  static std::vector<Fixture> fixtures() {
    return {{"fixed 240000-sample input", fixed_}, {"any length", anyLength_}};
  }
  static const AsrModels& fixed() { return *fixed_; }

 private:
  static inline testing::TempDir* dir_ = nullptr;
  static inline AsrModels* fixed_ = nullptr;
  static inline AsrModels* anyLength_ = nullptr;
};

// Two minutes of a word every 160 to 240 ms, with "a b a b a b a b" across every window end,
// from a 44.1 kHz stereo source in buffers of 20 to 700 ms. The 121.04 s (1513 frames) leave
// every configuration two windows to flush, of which only the second ends the audio; its last
// word lies on the final frame, which only the last chunk's flush gets out.
TEST_F(DenseSpeechTest, EveryWordOnceUnderEveryConfiguration) {
  constexpr double kSeconds = 121.0;
  std::vector<std::int64_t> seams;
  for (const auto& c : configurations()) {
    const auto ends = windowEnds(c.config, kSeconds);
    seams.insert(seams.end(), ends.begin(), ends.end());
  }
  const DenseSpeech speech(kSeconds, seams, 21);
  ASSERT_GE(speech.tokens().size(), 121u * 4);
  const auto samples = speech.samples();
  const auto buffers = streamingtest::stereo44kBuffersOf(samples, 5);

  for (const auto& fixture : fixtures()) {
    SCOPED_TRACE(fixture.name);
    AsrManager batch(ASRConfig::defaults());
    batch.initialize(*fixture.models);
    const std::string batchText = batch.transcribe(samples, AudioSource::microphone).text;
    EXPECT_EQ(batchText, speech.text());
    for (const auto& c : configurations()) {
      SCOPED_TRACE(c.name);
      const Streamed out = stream(*fixture.models, c.config, buffers);
      EXPECT_EQ(out.text, batchText);
      expectStreamedAsScripted(out, speech);
      EXPECT_EQ(out.pieces.size(), c.inputs);
    }
  }
}

// Streams that end inside the first window, or exactly where a window ends (the flush then has
// only the word on the final frame, which the window before could not emit), and windows without
// any context, on both fixtures.
TEST_F(DenseSpeechTest, ShortStreamsAndStreamsEndingOnAWindowEnd) {
  struct Case {
    const char* name;
    StreamingAsrConfig config;
    double seconds;
  };
  const std::vector<Case> cases = {
      {"5 s, default", StreamingAsrConfig::defaults(), 5.0},
      {"12 s, streaming", StreamingAsrConfig::streaming(), 12.0},
      {"1 s, custom", StreamingAsrConfig::custom(20.0, 0.8), 1.0},
      {"second window's end, streaming", StreamingAsrConfig::streaming(), 24.0},
      {"second window's end, default", StreamingAsrConfig::defaults(), 32.0},
      // Windows without context: each input is decoded from its first frame on.
      {"no context", StreamingAsrConfig(3.0, 1.0, 0.0, 0.0, 10.0, 0.8), 12.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseSpeech speech(c.seconds, windowEnds(c.config, c.seconds), 8);
    const auto buffers = streamingtest::stereo44kBuffersOf(speech.samples(), 9);
    for (const auto& fixture : fixtures()) {
      SCOPED_TRACE(fixture.name);
      const Streamed out = stream(*fixture.models, c.config, buffers);
      EXPECT_EQ(out.text, speech.text());
      EXPECT_EQ(out.frames, speech.frames()) << firstDifference(out.frames, speech.frames());
      expectPiecesFitAndOneLastChunk(out.pieces);
    }
  }
}

// On the fixed-shape models, a window of the default preset meets a frame the decoder cannot take
// (before the next window's start): the whole window contributes nothing, the decoder state is
// primed again, and the next window decodes from its own start, which lies past where decoding
// had got to, with 2 s of context before it. The second window (17 s to 32 s, two inputs) fails at
// 18.4 s, and the third decodes from 20 s; or the end flush's first window (47 s to 60 s) fails at
// 48.4 s, and its last (60 s to 61 s) decodes from 50 s.
TEST_F(DenseSpeechTest, FailingWindowOnTheFixedShapeModels) {
  struct Case {
    const char* name;
    double seconds;
    int failingFrame;
    int decodedEnd;  // where the window before the failed one ended
    int nextStart;   // where the window after it starts
  };
  const Case cases[] = {
      {"a streaming window", 50.0, 230, 212, 250},
      {"the flush's first window", 61.0, 605, 587, 625},
  };
  const auto config = StreamingAsrConfig::defaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseSpeech speech(c.seconds, windowEnds(config, c.seconds), 13);
    auto samples = speech.samples();
    const std::set<int> spoken(speech.frames().begin(), speech.frames().end());
    // A silent frame the decoder looks at (not one that a long pause skips).
    const auto& codes = speech.script().codes();
    int failing = c.failingFrame;
    while (codes[failing] != 0 || codes[failing - 1] == 63 || codes[failing - 2] == 63) ++failing;
    std::fill_n(samples.begin() + failing * kFrame, kFrame, 58.0f / 64.0f);

    // The window before decoded the frames before its end, or before its last frame when a word
    // there was left for the failed window.
    const int decodedUntil = spoken.count(c.decodedEnd - 1) ? c.decodedEnd - 1 : c.decodedEnd;
    std::vector<int> tokens, frames;
    for (std::size_t i = 0; i < speech.frames().size(); ++i) {
      const int frame = speech.frames()[i];
      if (frame < decodedUntil || frame >= c.nextStart) {
        tokens.push_back(speech.tokens()[i]);
        frames.push_back(frame);
      }
    }
    const Streamed out = stream(fixed(), config, streamingtest::stereo44kBuffersOf(samples, 17));
    EXPECT_EQ(out.text, asrtest::wordsText(tokens));
    EXPECT_EQ(out.tokens, tokens) << firstDifference(out.tokens, tokens);
    EXPECT_EQ(out.frames, frames) << firstDifference(out.frames, frames);
    ASSERT_EQ(out.errors.size(), 2u);
    EXPECT_EQ(out.errors[0],
              "Model processing error: Model processing failed: ASR processing failed: Duration "
              "bin index out of range: 5");
    ASSERT_FALSE(out.piecesAfterFailure.empty());
    EXPECT_EQ(decodedFrom(out.piecesAfterFailure.front()), streamingpieces::kMinContextFrames)
        << out.piecesAfterFailure.front();
    expectPiecesFitAndOneLastChunk(out.pieces);
  }
}

// Spans of words on adjacent frames around each of the frames.
std::vector<DenseSpeech::Span> around(const std::vector<std::int64_t>& frames) {
  std::vector<DenseSpeech::Span> spans;
  for (std::int64_t frame : frames) spans.emplace_back(frame - 6, frame + 6);
  return spans;
}

// The words and frames a batch transcription gave.
void expectBatchGivesTheScript(const AsrModels& models, const DenseSpeech& speech) {
  AsrManager batch(ASRConfig::defaults());
  batch.initialize(models);
  const ASRResult result = batch.transcribe(speech.samples(), AudioSource::microphone);
  EXPECT_EQ(result.text, speech.text());
  std::vector<int> tokens, frames;
  for (const auto& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{})) {
    tokens.push_back(timing.tokenId);
    frames.push_back(static_cast<int>(std::lround(timing.startTime / 0.08)));
  }
  EXPECT_EQ(tokens, speech.tokens()) << firstDifference(tokens, speech.tokens());
  EXPECT_EQ(frames, speech.frames()) << firstDifference(frames, speech.frames());
}

// Real models give a word's pieces on consecutive frames. Here a word is said on every frame
// around each end of a model input of every configuration and each end of a batch window, so a
// word is decided on an input's last frame right after another one (the decoder cannot emit it
// there; the next input must): the sliding window under every configuration and the batch
// recogniser give the script's words at the script's frames, and the inputs stay as few. Among
// them, a word said twice on the last two frames of a batch window, which the window's right
// neighbour alone hears whole.
TEST_F(DenseSpeechTest, WordsOnAdjacentFramesAcrossEveryInputEnd) {
  constexpr double kSeconds = 121.0;
  std::vector<std::int64_t> seams = batchWindowEnds(kSeconds);
  for (const auto& c : configurations()) {
    const auto ends = inputEnds(c.config, kSeconds);
    seams.insert(seams.end(), ends.begin(), ends.end());
  }
  const DenseSpeech speech(kSeconds, {}, 34, true, around(seams));
  const auto buffers = streamingtest::stereo44kBuffersOf(speech.samples(), 35);
  for (const auto& fixture : fixtures()) {
    SCOPED_TRACE(fixture.name);
    expectBatchGivesTheScript(*fixture.models, speech);
    for (const auto& c : configurations()) {
      SCOPED_TRACE(c.name);
      const Streamed out = stream(*fixture.models, c.config, buffers);
      expectStreamedAsScripted(out, speech);
      EXPECT_EQ(out.pieces.size(), c.inputs);
    }
  }
}

// A word on every frame from the start: the first window of the streaming preset (162 frames, one
// input) holds more words than the decoder emits in one call (150); the rest are the next
// window's to decode.
TEST_F(DenseSpeechTest, MoreWordsThanOneDecodingCallEmits) {
  constexpr double kSeconds = 30.0;
  const auto config = StreamingAsrConfig::streaming();
  auto spans = around(inputEnds(config, kSeconds));
  spans.emplace_back(3, 170);
  const DenseSpeech speech(kSeconds, {}, 36, true, spans);
  ASSERT_GT(std::count_if(speech.frames().begin(), speech.frames().end(),
                          [](int frame) { return frame < 162; }),
            150);
  const auto buffers = streamingtest::stereo44kBuffersOf(speech.samples(), 37);
  for (const auto& fixture : fixtures()) {
    SCOPED_TRACE(fixture.name);
    const Streamed out = stream(*fixture.models, config, buffers);
    expectStreamedAsScripted(out, speech);
  }
}

// A failure that depends on the decoding's history (the fixture's code 64 fails once the decoder
// has run 100 times since its state was primed) fails one window near 40 s, or the end flush's
// first window. The recovery primes the decoder state again and the next window, whose contexts
// reach back past the failed window's chunk, decodes that audio from where decoding had got to,
// with 2 s of context before it: every word comes once, at its own frame.
TEST_F(DenseSpeechTest, AfterAFailedWindowNothingIsDecodedTwice) {
  struct Case {
    const char* name;
    StreamingAsrConfig config;
    double seconds;
    int failingFrame;
  };
  const std::vector<Case> cases = {
      {"custom(5.0)", StreamingAsrConfig::custom(5.0, 0.8), 60.0, 506},
      {"chunk 2.5 s, contexts 10 s", StreamingAsrConfig(2.5, 1.0, 10.0, 10.0, 10.0, 0.8), 60.0,
       506},
      // The next window starts 0.5 s before where decoding had got to.
      {"custom(11.5)", StreamingAsrConfig::custom(11.5, 0.8), 60.0, 506},
      // The flush decodes 55 s to 60 s, which fails at 58 s, then the last 1.5 s.
      {"custom(5.0), in the flush", StreamingAsrConfig::custom(5.0, 0.8), 61.5, 725},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseSpeech speech(c.seconds, windowEnds(c.config, c.seconds), 41);
    auto samples = speech.samples();
    // A silent frame the decoder looks at (not one that a long pause skips).
    const auto& codes = speech.script().codes();
    int failing = c.failingFrame;
    while (codes[failing] != 0 || codes[failing - 1] == 63 || codes[failing - 2] == 63) ++failing;
    std::fill_n(samples.begin() + failing * kFrame, kFrame, 1.0f);
    for (const auto& fixture : fixtures()) {
      SCOPED_TRACE(fixture.name);
      const Streamed out =
          stream(*fixture.models, c.config, streamingtest::stereo44kBuffersOf(samples, 43));
      EXPECT_EQ(out.text, speech.text());
      EXPECT_EQ(out.tokens, speech.tokens()) << firstDifference(out.tokens, speech.tokens());
      EXPECT_EQ(out.frames, speech.frames()) << firstDifference(out.frames, speech.frames());
      ASSERT_EQ(std::count_if(out.errors.begin(), out.errors.end(),
                              [](const std::string& line) {
                                return line.rfind("Model processing error: ", 0) == 0;
                              }),
                1);
      ASSERT_FALSE(out.piecesAfterFailure.empty());
      EXPECT_GE(decodedFrom(out.piecesAfterFailure.front()), streamingpieces::kMinContextFrames)
          << out.piecesAfterFailure.front();
      expectPiecesFitAndOneLastChunk(out.pieces);
    }
  }
}

// The entry that decodes one model input of a stream reports where the stream's next input
// resumes: at a word it decided on but could not emit before the input's end (after silence, right
// after another word, or past the 150 words one call emits), past the pending jump of a long
// pause, or at the end. The next call on the source starts exactly there, whatever jump the state
// had pending.
TEST_F(DenseSpeechTest, TheStreamingPieceEntryReportsWhereDecodingResumes) {
  struct Call {
    asrtest::Script script;
    int contextFrames = 0;
    bool isLastChunk = false;
    std::vector<int> tokens;
    std::vector<int> timestamps;
    int resumeFrame = 0;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;  // on one source, in turn
  };
  asrtest::Script manyWords;
  std::vector<int> manyIds, manyFrames;
  for (int i = 0; i < 160; ++i) {
    const int id = 1 + i % 20;
    manyWords.token(id);
    if (i < 150) {
      manyIds.push_back(id);
      manyFrames.push_back(i);
    }
  }
  manyWords.silence(5);
  const std::vector<Case> cases = {
      {"a word on the last frame after silence",
       {{asrtest::Script().silence(10).token(5).silence(9).token(6), 0, false, {5}, {10}, 20}}},
      {"a word on the last frame right after another",
       {{asrtest::Script().silence(10).token(5).token(6), 0, false, {5}, {10}, 11}}},
      {"the same at the end of the audio",
       {{asrtest::Script().silence(10).token(5).silence(9).token(6),
         0,
         true,
         {5, 6},
         {10, 20},
         21}}},
      {"a word right before the last frame",
       {{asrtest::Script().silence(10).token(5).silence(1), 0, false, {5}, {10}, 12}}},
      {"nothing pending",
       {{asrtest::Script().silence(10).token(5).silence(3), 0, false, {5}, {10}, 14}}},
      {"context frames are not decoded",
       {{asrtest::Script().silence(3).token(7).silence(6).token(8).silence(3),
         5,
         false,
         {8},
         {10},
         14}}},
      {"decoding would start past the input",
       {{asrtest::Script().silence(3).token(7).silence(10), 14, false, {}, {}, 14}}},
      {"more words than one call emits", {{manyWords, 0, false, manyIds, manyFrames, 150}}},
      // The long pause on the last frame skips two frames past the end; the next call starts
      // right after its context all the same.
      {"a pending jump",
       {{asrtest::Script().silence(10).token(5).silence(1).spelledPause(63),
         0,
         false,
         {5},
         {10},
         15},
        {asrtest::Script().silence(5).token(9).silence(2), 5, false, {9}, {5}, 8}}},
  };
  AsrManager manager(ASRConfig::defaults());
  manager.initialize(fixed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager.resetDecoderState(AudioSource::system);
    for (const auto& call : c.calls) {
      const auto result = manager.transcribeStreamingPiece(
          call.script.samples(), AudioSource::system, call.contextFrames, call.isLastChunk);
      EXPECT_EQ(result.tokens, call.tokens);
      EXPECT_EQ(result.timestamps, call.timestamps);
      EXPECT_EQ(result.resumeFrame, call.resumeFrame);
    }
  }
}

}  // namespace
}  // namespace tessaphon
