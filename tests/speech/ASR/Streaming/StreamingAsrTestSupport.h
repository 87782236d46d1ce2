#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "platform/log/LogBackend.h"
#include "speech/ASR/AsrModels.h"
#include "speech/ASR/Streaming/StreamingAsrManager.h"
#include "tests/speech/ASR/AsrFixture.h"

// Helpers for the streaming recogniser's suites, over the fixture recogniser's "streaming"
// repository (tests/fixtures/asr_recogniser.py): its preprocessor takes windows of any length and
// reads each 80 ms frame's code from the frame's second half.
namespace tessaphon::streamingtest {

std::filesystem::path streamingRepository();
// The "dense" repository: the same reading of the audio, but a preprocessor that takes exactly
// 240000 samples, as the real models do.
std::filesystem::path denseRepository();
// A copy of the repository below `parent`, loaded from there.
AsrModels loadStreamingModels(const std::filesystem::path& parent);
AsrModels loadRepository(const std::filesystem::path& repository,
                         const std::filesystem::path& parent);

// Fast speech with repeated words: a word (fixture ids 1..21) every two to four frames (160 to
// 320 ms; the longest gaps are long pauses the decoder skips in one advance), a word said right
// after itself in its repeat code, in groups of one word, a word said two or three times, or "a b"
// said four times. A group that "a b a b a b a b" straddles each of `seams` (stream frames).
// Within each of `adjacentSpans` (stream frames [first, second), apart from the seams' groups),
// a word is said on every frame, as a real model's word pieces come one frame after another.
class DenseSpeech {
 public:
  using Span = std::pair<std::int64_t, std::int64_t>;
  // The last word, when `endsInWord`, lies on the recording's very last frame.
  DenseSpeech(double seconds, const std::vector<std::int64_t>& seams, unsigned seed,
              bool endsInWord = true, const std::vector<Span>& adjacentSpans = {});
  const asrtest::Script& script() const { return script_; }

  const std::vector<int>& tokens() const { return script_.expectedTokens(); }
  const std::vector<int>& frames() const { return script_.expectedFrames(); }
  std::string text() const;
  // 16 kHz mono.
  std::vector<float> samples() const { return script_.samples(); }

 private:
  asrtest::Script script_;
};

// The samples as they would come from a 44.1 kHz stereo source, in buffers of 20 to 700 ms
// (whole 10 ms, sizes drawn from `seed`): each 80 ms frame of the 16 kHz samples holds its value
// for 3528 samples on both channels. Requires samples that are constant within each frame.
std::vector<std::shared_ptr<audio::PcmBuffer>> stereo44kBuffersOf(const std::vector<float>& samples,
                                                                  unsigned seed);

// A recording that says one whole word (fixture ids 1..36) per second, word k near k + 0.5 s.
class Recording {
 public:
  // `wordAt(k)` is the id of word k.
  Recording(int seconds, int (*wordAt)(int second));

  std::vector<float> samples() const;
  // The words of seconds [from, to), joined by blanks.
  std::string text(int from, int to) const;
  std::string text() const { return text(0, seconds_); }
  int seconds() const { return seconds_; }

 private:
  int seconds_;
  std::vector<int> words_;
};

// The samples as PCM buffers of 0.1 to 0.5 s (sizes drawn from `seed`), either 16 kHz mono
// float or 48 kHz stereo float (every sample held for three frames, on both channels).
enum class Form { mono16k, stereo48k };
std::vector<std::shared_ptr<audio::PcmBuffer>> buffersOf(const std::vector<float>& samples,
                                                         Form form, unsigned seed);

// Every update of the stream that is there within a generous wait, until the stream ends or none
// arrives for a while.
std::vector<StreamingTranscriptionUpdate> drain(StreamingAsrManager::UpdateStream& stream,
                                                std::size_t expected);

// Records every log entry; can hold the thread that writes a chosen message until released, so
// a test can act while the recogniser is inside a decoding.
class GateBackend final : public logging::LogBackend {
 public:
  bool isEnabled(logging::LogType) const override { return true; }
  void write(const logging::LogEntry& entry) override;

  // The `occurrence`-th entry from now on of `category` starting with `prefix` holds its thread.
  void holdOn(std::string category, std::string prefix, int occurrence = 1);
  // Waits (generously) until a thread is held; false when none came.
  bool waitUntilHeld();
  void release();

  std::vector<std::string> messages(const std::string& category) const;
  std::vector<std::string> messages(const std::string& category, logging::LogType type) const;
  // Every entry so far, of every category, in the order written.
  std::vector<logging::LogEntry> entries() const;
  std::size_t count(const std::string& category, const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<logging::LogEntry> entries_;
  std::string category_;
  std::string prefix_;
  int remaining_ = 0;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace tessaphon::streamingtest
