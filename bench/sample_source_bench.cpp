// Disk-backed conversion of a long recording: a 48 kHz stereo file (60 minutes unless
// --minutes=N says otherwise) made with sox at start-up is converted to 16 kHz mono raw samples
// on disk. The process's peak resident memory must grow by about one conversion block, not by the
// recording: the counters report the peak before and after each conversion (VmHWM, reset before
// every run through /proc/self/clear_refs) and the growth between them.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "speech/Shared/StreamingAudioSourceFactory.h"

namespace {

using tessaphon::bench::peakResidentBytes;
using tessaphon::bench::resetPeak;

namespace fs = std::filesystem;

fs::path gInput;
int gMinutes = 60;

void BM_DiskBackedConversion(benchmark::State& state) {
  const tessaphon::StreamingAudioSourceFactory factory;
  double before = 0;
  double after = 0;
  double samples = 0;
  bool peakWasReset = true;
  for (auto _ : state) {
    peakWasReset = resetPeak() && peakWasReset;
    before = peakResidentBytes().value_or(0);
    auto result = factory.makeDiskBackedSource(gInput, 16000);
    after = peakResidentBytes().value_or(0);
    samples = static_cast<double>(result.source.sampleCount());
    benchmark::DoNotOptimize(result.source.mappedData().bytes());
    state.PauseTiming();
    result.source.cleanup();
    state.ResumeTiming();
  }
  constexpr double kMB = 1024.0 * 1024.0;
  state.counters["input_minutes"] = gMinutes;
  state.counters["input_MB"] = static_cast<double>(fs::file_size(gInput)) / kMB;
  state.counters["output_MB"] = samples * 4 / kMB;
  state.counters["vmhwm_before_MB"] = before / kMB;
  state.counters["vmhwm_after_MB"] = after / kMB;
  state.counters["peak_growth_MB"] = (after - before) / kMB;
  state.counters["peak_reset"] = peakWasReset ? 1 : 0;
}
BENCHMARK(BM_DiskBackedConversion)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--minutes=", 0) == 0) {
      gMinutes = std::max(1, std::atoi(arg.c_str() + 10));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());

  std::string pattern = (fs::temp_directory_path() / "tessaphon-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  gInput = folder / "long-48k-stereo.wav";
  const std::string command = "sox -q -n -r 48000 -c 2 -b 16 '" + gInput.string() + "' synth " +
                              std::to_string(gMinutes * 60) + " sine 440 sine 660 vol 0.5";
  std::cerr << "Generating " << gMinutes << " min of 48 kHz stereo audio with sox...\n";
  if (std::system(command.c_str()) != 0 || !fs::exists(gInput)) {
    std::cerr << "sox failed: " << command << "\n";
    fs::remove_all(folder);
    return 1;
  }

  benchmark::Initialize(&count, args.data());
  int status = 0;
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    status = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
