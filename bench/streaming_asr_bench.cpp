// The sliding-window streaming recogniser (streaming preset) and the batch recogniser on the same
// minute of fixture speech (tests/fixtures/asr_recogniser.py, its streaming repository), in one
// run:
// - BM_StreamingMinute: the audio arrives in buffers of 0.1 to 0.5 s. After the buffer that
//   completes a window's right context, the run waits for that window's update: latency_ms is
//   the time from that buffer's arrival to its update (mean and max over the windows decoded
//   while streaming). cpu_ms_per_audio_s is the process's CPU time per second of audio from the
//   first update on (the steady state: buffers, windows, the end flush), counted over the audio
//   after the first window.
// - BM_BatchMinute: one transcribe() of the whole minute; cpu_ms_per_audio_s over all of it, and
//   latency_ms the wall time of the call, which is how long a batch caller waits for any text.
// - BM_DenseTwoMinutes/<preset>: two minutes of a word every 160 to 240 ms on the fixture with the
//   real models' fixed 240000-sample input, with "a b a b a b a b" across every window end, under
//   the streaming (0) and the default (1) preset.
//   Per second of stream: model_calls (inputs given to the preprocessor and encoder, as the batch
//   recogniser logs them), audio_s (seconds of real audio in those inputs), padded_audio_s (what
//   the models process after the padding to their window), cpu_ms (the whole stream, flush
//   included); failed_windows counts windows the models refused, word_errors the words missing
//   from or added to the finished text (against the known text); latency_ms (mean, max) runs
//   from the buffer that completes a window to the end of that window's decoding.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/log/LogBackend.h"

#include "speech/ASR/AsrManager.h"
#include "speech/ASR/Streaming/StreamingAsrManager.h"
#include "tests/speech/ASR/Streaming/StreamingAsrTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace tessaphon;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 60;
constexpr int kWords[18] = {1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29, 32, 33, 36};
int word(int second) { return kWords[second % 18]; }

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Mean and maximum of the latencies of one benchmark.
struct Latencies {
  double sum = 0, max = 0, count = 0;
  void add(double milliseconds) {
    sum += milliseconds;
    max = std::max(max, milliseconds);
    count += 1;
  }
  void report(benchmark::State& state) const {
    state.counters["latency_ms"] = sum / count;
    state.counters["latency_max_ms"] = max;
  }
};

struct Fixture {
  testing::TempDir dir;
  AsrModels models = streamingtest::loadStreamingModels(dir.path());
  std::vector<float> samples = streamingtest::Recording(kSeconds, word).samples();
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_StreamingMinute(benchmark::State& state) {
  const auto config = StreamingAsrConfig::streaming();
  const auto buffers = streamingtest::buffersOf(fixture().samples, streamingtest::Form::mono16k, 5);
  const std::int64_t chunk = config.chunkSamples();
  const std::int64_t right = config.rightContextSamples();
  Latencies latencies;
  double cpu = 0;
  double steadyAudio = 0;
  for (auto _ : state) {
    auto manager = StreamingAsrManager::make(config);
    auto updates = manager->transcriptionUpdates();
    manager->start(fixture().models, AudioSource::microphone);
    std::int64_t fed = 0;
    std::int64_t windows = 0;
    double cpuStart = 0;
    for (const auto& buffer : buffers) {
      const auto arrival = Clock::now();
      manager->streamAudio(*buffer);
      fed += buffer->frameLength();
      while (fed >= windows * chunk + chunk + right) {
        if (streamingtest::drain(updates, 1).size() != 1) {
          state.SkipWithError("no update");
          return;
        }
        latencies.add(millisecondsSince(arrival));
        if (windows == 0) cpuStart = cpuSeconds();
        ++windows;
      }
    }
    benchmark::DoNotOptimize(manager->finish());
    cpu += cpuSeconds() - cpuStart;
    steadyAudio += static_cast<double>(fed - (chunk + right)) / 16000.0;
    manager->cancel();
  }
  latencies.report(state);
  state.counters["cpu_ms_per_audio_s"] = cpu * 1000.0 / steadyAudio;
}
BENCHMARK(BM_StreamingMinute)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_BatchMinute(benchmark::State& state) {
  AsrManager manager(ASRConfig::defaults());
  manager.initialize(fixture().models);
  double cpu = 0;
  double wall = 0;
  double audio = 0;
  for (auto _ : state) {
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    auto result = manager.transcribe(fixture().samples, AudioSource::microphone);
    wall += millisecondsSince(start);
    cpu += cpuSeconds() - cpuStart;
    audio += static_cast<double>(fixture().samples.size()) / 16000.0;
    benchmark::DoNotOptimize(result);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["latency_ms"] = wall / iterations;
  state.counters["cpu_ms_per_audio_s"] = cpu * 1000.0 / audio;
}
BENCHMARK(BM_BatchMinute)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Counts the model inputs of a stream and the windows it has finished, decoded or failed.
class StreamLog final : public logging::LogBackend {
 public:
  bool isEnabled(logging::LogType) const override { return true; }
  void write(const logging::LogEntry& entry) override {
    std::lock_guard lock(mutex_);
    const std::string& m = entry.message;
    if (entry.category == "ASR" && m.rfind("Streaming piece: ", 0) == 0) {
      const double samples = std::stod(m.substr(17));
      ++calls;
      audioSamples += samples;
      paddedSamples += std::max(samples, 240000.0);
    } else if (entry.category == "StreamingASR") {
      if (m.rfind("Chunk ", 0) == 0) {
        ++windows;
      } else if (m.rfind("Model processing error", 0) == 0) {
        ++windows;
        ++failed;
      } else {
        return;
      }
      changed_.notify_all();
    }
  }
  // Waits until `count` windows have finished; false after a generous wait.
  bool waitForWindows(std::int64_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return windows >= count; });
  }

  std::int64_t calls = 0, windows = 0, failed = 0;
  double audioSamples = 0, paddedSamples = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The frames where both presets' windows end while the audio goes on: the speech says
// "a b a b a b a b" across each.
std::vector<std::int64_t> presetSeams(double seconds) {
  std::vector<std::int64_t> seams;
  for (const auto& config : {StreamingAsrConfig::streaming(), StreamingAsrConfig::defaults()}) {
    for (std::int64_t center = 0;; center += config.chunkSamples()) {
      const std::int64_t end = center + config.chunkSamples() + config.rightContextSamples();
      if (end > static_cast<std::int64_t>(seconds * 16000)) break;
      seams.push_back(end / 1280);
    }
  }
  return seams;
}

struct DenseFixture {
  testing::TempDir dir;
  AsrModels models = streamingtest::loadRepository(streamingtest::denseRepository(), dir.path());
  streamingtest::DenseSpeech speech{120.0, presetSeams(120.0), 21};
  std::vector<float> samples = speech.samples();
};

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// Words missing plus words added: both lengths less twice their longest common subsequence.
double wordErrors(const std::string& got, const std::string& want) {
  const auto a = wordsOf(got), b = wordsOf(want);
  std::vector<std::size_t> row(b.size() + 1, 0), previous(b.size() + 1, 0);
  for (const auto& word : a) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = word == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], row[j - 1]);
    }
    std::swap(row, previous);
  }
  return static_cast<double>(a.size() + b.size() - 2 * previous[b.size()]);
}

DenseFixture& dense() {
  static DenseFixture instance;
  return instance;
}

void BM_DenseTwoMinutes(benchmark::State& state) {
  const auto config =
      state.range(0) == 0 ? StreamingAsrConfig::streaming() : StreamingAsrConfig::defaults();
  const auto buffers = streamingtest::buffersOf(dense().samples, streamingtest::Form::mono16k, 5);
  const std::int64_t chunk = config.chunkSamples();
  const std::int64_t right = config.rightContextSamples();
  const double streamSeconds = static_cast<double>(dense().samples.size()) / 16000.0;
  Latencies latencies;
  double cpu = 0, seconds = 0;
  double calls = 0, audio = 0, padded = 0, failed = 0, errors = 0;
  const std::string known = dense().speech.text();
  for (auto _ : state) {
    auto log = std::make_shared<StreamLog>();
    logging::ScopedLogBackend scope(log);
    auto manager = StreamingAsrManager::make(config);
    const double cpuStart = cpuSeconds();
    manager->start(dense().models, AudioSource::microphone);
    std::int64_t fed = 0;
    std::int64_t windows = 0;
    for (const auto& buffer : buffers) {
      const auto arrival = Clock::now();
      manager->streamAudio(*buffer);
      fed += buffer->frameLength();
      while (fed >= windows * chunk + chunk + right) {
        if (!log->waitForWindows(++windows)) {
          state.SkipWithError("a window did not finish");
          return;
        }
        latencies.add(millisecondsSince(arrival));
      }
    }
    const std::string text = manager->finish();
    cpu += cpuSeconds() - cpuStart;
    manager->cancel();
    errors += wordErrors(text, known);
    seconds += streamSeconds;
    calls += static_cast<double>(log->calls);
    audio += log->audioSamples / 16000.0;
    padded += log->paddedSamples / 16000.0;
    failed += static_cast<double>(log->failed);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["model_calls"] = calls / seconds;
  state.counters["audio_s"] = audio / seconds;
  state.counters["padded_audio_s"] = padded / seconds;
  state.counters["cpu_ms"] = cpu * 1000.0 / seconds;
  state.counters["failed_windows"] = failed / iterations;
  state.counters["word_errors"] = errors / iterations;
  latencies.report(state);
}
BENCHMARK(BM_DenseTwoMinutes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
