/*
 * Builds speech whose words are known in advance and feeds it to the streaming recogniser's tests.
 * Scripts are laid out in 80 ms frames and rendered to 16 kHz samples, which are then cut into PCM
 * buffers of random but seed-determined sizes, so a test can compare the transcript with the words
 * the script recorded. Model repositories are copied below a directory of the caller's choice and
 * loaded from there. The log backend at the end doubles as a synchronisation point: a test arms
 * it, waits until a logging thread is held, acts, then releases it.
 */
#include "tests/speech/ASR/Streaming/StreamingAsrTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "tests/speech/ASR/AsrFixture.h"
#include "tests/support/TestSupport.h"

namespace tessaphon::streamingtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path streamingRepository() {
  return testing::fixtureDir() / "asr-recogniser" / "streaming" / "parakeet-tdt-0.6b-v3-coreml";
}

fs::path denseRepository() {
  return testing::fixtureDir() / "asr-recogniser" / "dense" / "parakeet-tdt-0.6b-v3-coreml";
}

// The copy keeps the repository's last path component, which the streaming and dense repositories
// share, so loading both needs two different parents. A second load below the same parent
// overwrites the files in place.
AsrModels loadRepository(const fs::path& repository, const fs::path& parent) {
  fs::create_directories(parent);
  const fs::path target = parent / repository.filename();
  fs::copy(repository, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return AsrModels::load(target, std::nullopt, AsrModelVersion::v3);
}

AsrModels loadStreamingModels(const fs::path& parent) {
  return loadRepository(streamingRepository(), parent);
}

DenseSpeech::DenseSpeech(double seconds, const std::vector<std::int64_t>& seams, unsigned seed,
                         bool endsInWord, const std::vector<Span>& adjacentSpans) {
  std::mt19937 random(seed);
  // Words 1..21, which the fixture can also say right after themselves.
  auto word = [&] { return std::uniform_int_distribution<int>(1, 21)(random); };
  // Word 5 right after word 5 is spelled with code 41 (5 + 36); after another word it keeps code
  // 5.
  auto say = [&](int id) {
    const auto& said = script_.expectedTokens();
    script_.spelled(id, !said.empty() && said.back() == id ? id + 36 : id);
  };
  // One or two silent frames, or a long pause (the fixture's code 63, which the decoder skips
  // with its two silent frames in one advance of three).
  auto pause = [&] {
    const int kind = std::uniform_int_distribution<int>(0, 3)(random);
    if (kind == 3) {
      script_.spelledPause(63).silence(2);
    } else {
      script_.silence(kind == 2 ? 2 : 1);
    }
  };
  const int total = static_cast<int>(std::lround(seconds / 0.08));
  // The first frame of the next span that has not begun by `at`, and whether `at` lies in one.
  auto nextSpan = [&](std::int64_t at) {
    // A result equal to `at` means `at` lies inside a span. With one span [100, 120), 90 gives
    // 100, 110 gives 110, and 120 gives `total`. The spans need not be sorted.
    std::int64_t next = total;
    for (const auto& [first, end] : adjacentSpans) {
      if (first <= at && at < end) return at;
      if (first > at) next = std::min(next, first);
    }
    return next;
  };
  script_.silence(3);
  while (true) {
    const std::int64_t at = script_.frameCount();
    const std::int64_t span = nextSpan(at);
    if (span == at) {
      // Leaves the recording's final frame free for the closing word.
      if (at + 2 > total) break;
      say(word());
      continue;
    }
    std::vector<int> group;
    // A seam 4 to 11 frames ahead falls inside the eight-word group chosen below, which takes at
    // least 16 frames (a word and at least one silent frame, eight times).
    const bool straddles = std::any_of(seams.begin(), seams.end(), [&](std::int64_t seam) {
      return seam >= at + 4 && seam < at + 12;
    });
    const int kind = std::uniform_int_distribution<int>(0, 3)(random);
    if (straddles || kind == 3) {
      const int a = word();
      int b = word();
      while (b == a) b = word();
      for (int i = 0; i < 4; ++i) group.insert(group.end(), {a, b});
    } else {
      // Kinds 0, 1 and 2 say one word once, twice or three times.
      group.assign(static_cast<std::size_t>(kind + 1), word());
    }
    // Reckons with the longest case, four frames per word: an eight-word group needs 34 frames
    // left, or the speech ends here.
    if (at + 4 * static_cast<std::int64_t>(group.size()) + 2 > total) break;
    // Without a span ahead, `span` is `total` and the check above already rules this branch out.
    // Otherwise the drawn group is dropped, and the next pass starts exactly on the span.
    if (at + 4 * static_cast<std::int64_t>(group.size()) + 1 > span) {
      // Silence up to the span, which then begins after a pause.
      script_.silence(static_cast<int>(span - at));
      continue;
    }
    for (int id : group) {
      say(id);
      pause();
    }
  }
  if (endsInWord) {
    // In its own code: the last chunk's flush looks at the final frames more than once.
    int last = word();
    while (!tokens().empty() && last == tokens().back()) last = word();
    // The loop's limits keep this count from going negative; the word then lands on frame `total -
    // 1`.
    script_.silence(total - 1 - script_.frameCount());
    say(last);
  } else {
    script_.silence(total - script_.frameCount());
  }
}

std::string DenseSpeech::text() const { return asrtest::wordsText(tokens()); }

std::vector<std::shared_ptr<audio::PcmBuffer>> stereo44kBuffersOf(const std::vector<float>& samples,
                                                                  unsigned seed) {
  // 1280 samples at 16 kHz are exactly 3528 at 44.1 kHz, and 10 ms exactly 160 and 441.
  constexpr std::size_t kFrame16k = 1280, kFrame44k = 3528;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> tens(2, 70);
  const audio::AudioFormat format(audio::CommonFormat::pcmFormatFloat32, 44100.0, 2, false);
  // Integer division drops an incomplete last frame: 3000 samples give two frames, 7056 output
  // samples.
  const std::size_t frames44k = samples.size() / kFrame16k * kFrame44k;
  std::vector<std::shared_ptr<audio::PcmBuffer>> buffers;
  for (std::size_t at = 0; at < frames44k;) {
    const auto count = static_cast<std::uint32_t>(
        std::min<std::size_t>(frames44k - at, static_cast<std::size_t>(tens(random)) * 441));
    auto buffer = std::make_shared<audio::PcmBuffer>(format, count);
    buffer->setFrameLength(count);
    for (std::uint32_t channel = 0; channel < 2; ++channel) {
      float* out = buffer->floatChannelData()[channel];
      for (std::uint32_t i = 0; i < count; ++i) {
        // Reads the first sample of the matching 80 ms frame: output position 4000 is in frame 1
        // and takes sample 1280.
        out[i] = samples[(at + i) / kFrame44k * kFrame16k];
      }
    }
    buffers.push_back(std::move(buffer));
    at += count;
  }
  return buffers;
}

Recording::Recording(int seconds, int (*wordAt)(int)) : seconds_(seconds) {
  for (int k = 0; k < seconds; ++k) words_.push_back(wordAt(k));
}

std::vector<float> Recording::samples() const {
  // One second is 12.5 frames: word k takes the frame that holds k + 0.5 s, well inside its
  // second whatever half-frame grid a window reads.
  asrtest::Script script;
  for (int k = 0; k < seconds_; ++k) {
    // Words 0, 1 and 2 take frames 6, 18 and 31, so 11 or 12 silent frames separate neighbours.
    const int frame = static_cast<int>(std::floor(12.5 * k + 6.25));
    script.silence(frame - script.frameCount()).token(words_[static_cast<std::size_t>(k)]);
  }
  const int total = static_cast<int>(std::lround(12.5 * seconds_));
  script.silence(total - script.frameCount());
  auto out = script.samples();
  // An odd length ends in half a frame: 15 s is 187.5 frames, rounded up to 188, and the surplus
  // half frame is cut to leave 240000 samples.
  out.resize(static_cast<std::size_t>(seconds_) * 16000, 0.0f);
  return out;
}

// Requires 0 <= from <= to <= seconds(); the iterators are not checked.
std::string Recording::text(int from, int to) const {
  return asrtest::wordsText(std::vector<int>(words_.begin() + from, words_.begin() + to));
}

std::vector<std::shared_ptr<audio::PcmBuffer>> buffersOf(const std::vector<float>& samples,
                                                         Form form, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> hundredths(10, 50);
  const int factor = form == Form::stereo48k ? 3 : 1;
  const audio::AudioFormat format(audio::CommonFormat::pcmFormatFloat32, 16000.0 * factor,
                                  form == Form::stereo48k ? 2 : 1, false);
  std::vector<std::shared_ptr<audio::PcmBuffer>> buffers;
  for (std::size_t at = 0; at < samples.size();) {
    const std::size_t count = std::min<std::size_t>(
        samples.size() - at, static_cast<std::size_t>(hundredths(random)) * 160);
    const auto frames = static_cast<std::uint32_t>(count * factor);
    auto buffer = std::make_shared<audio::PcmBuffer>(format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t channel = 0; channel < format.channelCount(); ++channel) {
      float* out = buffer->floatChannelData()[channel];
      // `at` counts 16 kHz samples whatever the form; at 48 kHz, output frames 0, 1 and 2 all read
      // sample `at`.
      for (std::uint32_t i = 0; i < frames; ++i) out[i] = samples[at + i / factor];
    }
    buffers.push_back(std::move(buffer));
    at += count;
  }
  return buffers;
}

std::vector<StreamingTranscriptionUpdate> drain(StreamingAsrManager::UpdateStream& stream,
                                                std::size_t expected) {
  std::vector<StreamingTranscriptionUpdate> updates;
  while (updates.size() < expected) {
    std::optional<StreamingTranscriptionUpdate> update;
    // The 60 s apply to each update, not to the whole call. A timeout and the stream's end look
    // alike to the caller: fewer than `expected` updates.
    if (stream.nextFor(60s, update) != AsyncStreamPoll::value) break;
    updates.push_back(std::move(*update));
  }
  return updates;
}

void GateBackend::write(const logging::LogEntry& entry) {
  std::unique_lock lock(mutex_);
  // Recorded before any hold, so a test already sees the entry that stopped the thread.
  entries_.push_back(entry);
  if (!armed_ || entry.category != category_ || entry.message.rfind(prefix_, 0) != 0) return;
  if (--remaining_ > 0) return;
  // One hold per arming: while this thread waits, another one writing the same message passes
  // through. Overlapping creations in the session tests depend on that.
  armed_ = false;
  held_ = true;
  changed_.notify_all();
  // Waiting gives up the mutex, so other threads can go on logging and the test can read the
  // entries.
  changed_.wait(lock, [&] { return released_; });
}

// Call again only once the previously held thread has left write(): clearing `released_` would
// keep a thread that has not yet woken waiting.
void GateBackend::holdOn(std::string category, std::string prefix, int occurrence) {
  std::lock_guard lock(mutex_);
  remaining_ = occurrence;
  category_ = std::move(category);
  prefix_ = std::move(prefix);
  armed_ = true;
  held_ = false;
  released_ = false;
}

bool GateBackend::waitUntilHeld() {
  std::unique_lock lock(mutex_);
  // `held_` stays true after release() until the next holdOn(), so a late call returns at once.
  return changed_.wait_for(lock, 60s, [&] { return held_; });
}

void GateBackend::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  // Also cancels a hold that no message has reached yet.
  armed_ = false;
  changed_.notify_all();
}

std::vector<std::string> GateBackend::messages(const std::string& category) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : entries_) {
    if (entry.category == category) out.push_back(entry.message);
  }
  return out;
}

std::vector<std::string> GateBackend::messages(const std::string& category,
                                               logging::LogType type) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : entries_) {
    if (entry.category == category && entry.type == type) out.push_back(entry.message);
  }
  return out;
}

std::vector<logging::LogEntry> GateBackend::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t GateBackend::count(const std::string& category, const std::string& prefix) const {
  std::size_t n = 0;
  // messages() takes the mutex, which is not recursive, so locking it here as well would deadlock.
  for (const auto& message : messages(category)) {
    if (message.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace tessaphon::streamingtest
