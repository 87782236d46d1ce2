// Downloading a large model file from a local fake hub through the hub client (downloadRepo:
// listing, streamed download to a temporary file, rename into the cache), against curl's command
// line fetching the same URL (`curl -s -o file URL`).
//
// Memory: the client streams to disk, so the process's peak resident memory must not grow with
// the file. Each run resets the peak (/proc/self/clear_refs) and reports VmHWM before and after
// and the growth; compare the growth of the 50 MB and the 200 MB runs.
// Speed: MB/s of each, and after both have run for a size, the client's throughput as a ratio of
// curl's (1.0 = as fast as curl).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "speech/Shared/DownloadUtils.h"
#include "speech/Shared/ModelRegistry.h"
#include "tests/support/FakeHub.h"

namespace {

using tessaphon::bench::peakResidentBytes;
using tessaphon::bench::resetPeak;

namespace fs = std::filesystem;
using tessaphon::DownloadUtils;
using tessaphon::ModelRegistry;
using tessaphon::Repo;
using tessaphon::testing::FakeHub;

const std::string kRepo = "Kelvarro/silero-vad-coreml";
const std::string kModel = tessaphon::ModelNames::VAD::sileroVadFile;

struct World {
  fs::path root;
  std::unique_ptr<FakeHub> hub;
  std::map<int, fs::path> sources;  // by size in MB

  World() {
    std::string pattern = (fs::temp_directory_path() / "tessaphon-store-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    hub = std::make_unique<FakeHub>();
    ModelRegistry::setBaseURL(hub->baseURL());
    for (const char* name : {"http_proxy", "https_proxy", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                             "HUGGINGFACEHUB_API_TOKEN"}) {
      ::unsetenv(name);
    }
  }
  ~World() {
    hub.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // A repository whose model folder holds one weights file of `megabytes` MB.
  const fs::path& repository(int megabytes) {
    auto it = sources.find(megabytes);
    if (it != sources.end()) return it->second;
    const fs::path repo = root / ("repo-" + std::to_string(megabytes));
    fs::create_directories(repo / kModel);
    std::ofstream(repo / kModel / "coremldata.bin") << "marker\n";
    std::ofstream weights(repo / kModel / "weights.bin", std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MB
    for (int i = 0; i < megabytes; ++i) {
      for (auto& word : block) word = random();
      weights.write(reinterpret_cast<const char*>(block.data()),
                    static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
    return sources.emplace(megabytes, repo).first->second;
  }

  void serve(int megabytes) { hub->addRepository(kRepo, repository(megabytes)); }
};

World& world() {
  static World instance;
  return instance;
}

std::map<int, double> gStoreSeconds;
std::map<int, double> gCurlSeconds;

void reportRatio(benchmark::State& state, int megabytes) {
  if (gStoreSeconds.count(megabytes) && gCurlSeconds.count(megabytes)) {
    state.counters["store_vs_curl_throughput"] = gCurlSeconds[megabytes] / gStoreSeconds[megabytes];
  }
}

void BM_HubClientDownload(benchmark::State& state) {
  const int megabytes = static_cast<int>(state.range(0));
  World& w = world();
  w.serve(megabytes);
  const fs::path cache = w.root / "cache";
  double before = 0;
  double after = 0;
  double seconds = 0;
  bool peakWasReset = true;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(cache);
    peakWasReset = resetPeak() && peakWasReset;
    before = peakResidentBytes().value_or(0);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    DownloadUtils::downloadRepo(Repo::vad, cache);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    after = peakResidentBytes().value_or(0);
  }
  if (fs::file_size(cache / "silero-vad-coreml" / kModel / "weights.bin") !=
      static_cast<std::uintmax_t>(megabytes) << 20) {
    state.SkipWithError("downloaded file has the wrong size");
  }
  gStoreSeconds[megabytes] = seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * (static_cast<std::int64_t>(megabytes) << 20));
  state.counters["peak_before_MB"] = before / 1048576.0;
  state.counters["peak_after_MB"] = after / 1048576.0;
  state.counters["peak_growth_MB"] = (after - before) / 1048576.0;
  if (!peakWasReset) state.counters["peak_not_reset"] = 1;
  reportRatio(state, megabytes);
}

void BM_CurlCommandLine(benchmark::State& state) {
  const int megabytes = static_cast<int>(state.range(0));
  World& w = world();
  w.serve(megabytes);
  const fs::path target = w.root / "curl.bin";
  const std::string command = "curl -s -o '" + target.string() + "' '" + w.hub->baseURL() +
                              FakeHub::filePath(kRepo, kModel + "/weights.bin") + "'";
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  gCurlSeconds[megabytes] = seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * (static_cast<std::int64_t>(megabytes) << 20));
  reportRatio(state, megabytes);
}

BENCHMARK(BM_HubClientDownload)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CurlCommandLine)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [megabytes, store] : gStoreSeconds) {
    if (!gCurlSeconds.count(megabytes)) continue;
    std::cout << megabytes << " MB: hub client " << (megabytes / store) << " MB/s, curl "
              << (megabytes / gCurlSeconds[megabytes]) << " MB/s, throughput ratio "
              << (gCurlSeconds[megabytes] / store) << "\n";
  }
  benchmark::Shutdown();
  return 0;
}
