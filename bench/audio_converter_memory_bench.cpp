// Peak memory of converting a long file: 48 kHz FLAC silence of 10 and 60 minutes, mono and
// stereo, a few hundred KB each, converted to 16 kHz mono samples in memory by
// AudioConverter::resampleAudioFile. The result itself takes 3.66 MB a minute; the peak should
// exceed it by a bounded working set, not by a multiple of the decoded recording. The counters
// report the process's peak resident memory before and after each conversion (VmHWM, reset before
// every run through /proc/self/clear_refs) and the growth between them.
//
// The files are made with ffmpeg at start-up in a private temporary folder removed at exit.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/PeakMemory.h"
#include "speech/Shared/AudioConverter.h"

namespace {

using tessaphon::bench::peakResidentBytes;
using tessaphon::bench::resetPeak;

namespace fs = std::filesystem;

constexpr double kMB = 1024.0 * 1024.0;

// FLAC silence of a given length and channel count, each made once per process.
class Inputs {
 public:
  static Inputs& shared() {
    static Inputs inputs;
    return inputs;
  }
  const fs::path& silence(int minutes, int channels) {
    auto found = files_.find({minutes, channels});
    if (found != files_.end()) return found->second;
    const fs::path path = folder_ / ("silence-" + std::to_string(minutes) + "m-" +
                                     std::to_string(channels) + "ch.flac");
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=48000:cl=" +
                                std::string(channels == 1 ? "mono" : "stereo") + " -t " +
                                std::to_string(minutes * 60) + " -c:a flac -sample_fmt s16 '" +
                                path.string() + "'";
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("ffmpeg could not make " + path.string());
    return files_.emplace(std::make_pair(minutes, channels), path).first->second;
  }

 private:
  Inputs() {
    std::string pattern = (fs::temp_directory_path() / "converter-memory-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
  }
  ~Inputs() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path folder_;
  std::map<std::pair<int, int>, fs::path> files_;
};

// Arguments: minutes, channels.
void BM_FilePeakMemory(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const fs::path input = Inputs::shared().silence(minutes, channels);
  const tessaphon::AudioConverter converter;
  double before = 0;
  double after = 0;
  double samples = 0;
  bool peakWasReset = true;
  for (auto _ : state) {
    state.PauseTiming();
    // What earlier runs freed goes back to the system, so it cannot hide this run's growth.
    malloc_trim(0);
    peakWasReset = resetPeak() && peakWasReset;
    before = peakResidentBytes().value_or(0);
    state.ResumeTiming();
    std::vector<float> result = converter.resampleAudioFile(input);
    state.PauseTiming();
    after = peakResidentBytes().value_or(0);
    samples = static_cast<double>(result.size());
    benchmark::DoNotOptimize(result.data());
    result = {};
    state.ResumeTiming();
  }
  state.counters["input_minutes"] = minutes;
  state.counters["channels"] = channels;
  state.counters["input_MB"] = static_cast<double>(fs::file_size(input)) / kMB;
  state.counters["output_MB"] = samples * 4 / kMB;
  state.counters["vmhwm_before_MB"] = before / kMB;
  state.counters["vmhwm_after_MB"] = after / kMB;
  state.counters["peak_growth_MB"] = (after - before) / kMB;
  state.counters["peak_reset"] = peakWasReset ? 1 : 0;
}
BENCHMARK(BM_FilePeakMemory)
    ->ArgNames({"minutes", "channels"})
    ->Args({10, 1})
    ->Args({10, 2})
    ->Args({60, 1})
    ->Args({60, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
