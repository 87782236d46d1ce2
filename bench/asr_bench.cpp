// The batch recogniser on the fixture models (tests/fixtures/asr_recogniser.py):
// - BM_TranscribeLong: wall time and peak resident memory of 1, 10 and 60 minute recordings. Time
//   should grow linearly with the length (ms_per_audio_min about constant), and the process's
//   peak for 60 minutes should stay under 2.5 times its 16 kHz float samples.
// - BM_WindowOverhead: what one 15 s window costs outside the model runtime, as a share of the
//   whole, on the single-window path and per window of the chunked path.
//
// Time inside the runtime comes from bench/TimedRun.h. "Outside" therefore includes the model
// layer's own marshalling (input packing, output wrapping) besides the recogniser and its decoder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/TimedRun.h"
#include "speech/ASR/AsrManager.h"
#include "tests/speech/ASR/AsrFixture.h"

namespace {

using namespace tessaphon;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --- Memory ---

std::int64_t statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size())) * 1024;  // kB
  }
  return -1;
}

// Starts a new peak: the kernel resets the high-water mark to the current resident size.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// --- Models ---

struct Fixture {
  fs::path dir;
  std::unique_ptr<AsrModels> models;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "tessaphon-asr-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    dir = pattern;
    models = std::make_unique<AsrModels>(asrtest::loadFixtureModels(dir));
  }
  ~Fixture() {
    models.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

std::unique_ptr<AsrManager> readyManager() {
  auto manager = std::make_unique<AsrManager>(ASRConfig::defaults());
  manager->initialize(*fixture().models);
  return manager;
}

void BM_TranscribeLong(benchmark::State& state) {
  const auto minutes = state.range(0);
  auto manager = readyManager();
  std::int64_t peak = 0;
  std::int64_t before = 0;
  std::size_t sampleBytes = 0;
  std::size_t words = 0;
  std::int64_t elapsed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto samples = asrtest::countingScript(static_cast<double>(minutes) * 60.0).samples();
    sampleBytes = samples.size() * sizeof(float);
    before = statusField("VmRSS");
    resetPeakResident();
    state.ResumeTiming();

    const auto start = Clock::now();
    auto result = manager->transcribe(samples, AudioSource::microphone);
    elapsed += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();

    state.PauseTiming();
    peak = std::max(peak, statusField("VmHWM"));
    words = result.tokenTimings->size();
    benchmark::DoNotOptimize(result);
    state.ResumeTiming();
  }
  constexpr double mb = 1024.0 * 1024.0;
  state.counters["audio_min"] = static_cast<double>(minutes);
  state.counters["ms_per_audio_min"] =
      static_cast<double>(elapsed) / 1e6 / static_cast<double>(state.iterations() * minutes);
  state.counters["tokens"] = static_cast<double>(words);
  state.counters["samples_MB"] = static_cast<double>(sampleBytes) / mb;
  state.counters["peak_MB"] = static_cast<double>(peak) / mb;
  state.counters["peak_over_samples"] =
      static_cast<double>(peak) / static_cast<double>(sampleBytes);
  state.counters["growth_MB"] = static_cast<double>(peak - before) / mb;
}
BENCHMARK(BM_TranscribeLong)
    ->Arg(1)
    ->Arg(10)
    ->Arg(60)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0): seconds of audio; 15 is one window on the single-window path, 60 is four and a bit
// windows on the chunked path (counted per window).
void BM_WindowOverhead(benchmark::State& state) {
  bench::installTimedRun();
  const auto seconds = state.range(0);
  auto manager = readyManager();
  // 14.96 s: 187 whole frames, one window.
  const double length = seconds == 15 ? 14.96 : static_cast<double>(seconds);
  const auto samples = asrtest::countingScript(length).samples();
  const auto count = static_cast<std::int64_t>(samples.size());
  const std::int64_t windows = count <= 240000 ? 1 : 1 + (count - 239360 + 207359) / 207360;
  bench::takeTally();
  std::int64_t total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = manager->transcribe(samples, AudioSource::microphone);
    total += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    benchmark::DoNotOptimize(result);
  }
  const double iterations = static_cast<double>(state.iterations());
  const auto runs = bench::total(bench::takeTally());
  const double inside = runs.seconds * 1e9;
  state.counters["windows"] = static_cast<double>(windows);
  const double perWindow = iterations * static_cast<double>(windows);
  state.counters["ms_per_window"] = static_cast<double>(total) / perWindow / 1e6;
  state.counters["model_ms_per_window"] = inside / perWindow / 1e6;
  state.counters["runs_per_window"] = static_cast<double>(runs.calls) / perWindow;
  state.counters["outside_share"] = 1.0 - inside / static_cast<double>(total);
}
BENCHMARK(BM_WindowOverhead)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
