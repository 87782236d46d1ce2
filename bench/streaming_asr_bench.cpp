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
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>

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
  double latencySum = 0;
  double latencyMax = 0;
  double latencyCount = 0;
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
        const double latency = millisecondsSince(arrival);
        latencySum += latency;
        latencyMax = std::max(latencyMax, latency);
        latencyCount += 1;
        if (windows == 0) cpuStart = cpuSeconds();
        ++windows;
      }
    }
    benchmark::DoNotOptimize(manager->finish());
    cpu += cpuSeconds() - cpuStart;
    steadyAudio += static_cast<double>(fed - (chunk + right)) / 16000.0;
    manager->cancel();
  }
  state.counters["latency_ms"] = latencySum / latencyCount;
  state.counters["latency_max_ms"] = latencyMax;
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

}  // namespace

BENCHMARK_MAIN();
