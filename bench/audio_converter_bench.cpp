// Ten minutes of 44.1 kHz stereo to 16 kHz mono: the audio converter against the sox command line
// doing the same conversion at very high quality. Both run alternately in each iteration of one
// process, so the ratio holds while the machine's speed drifts.
//
// Not quite the same work: sox also writes its 16-bit output file and averages the two channels,
// where the converter returns float samples of the left channel. The in-memory benchmark shows
// the conversion alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/audio/AudioFile.h"
#include "speech/Shared/AudioConverter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 600;

// The input file, made once per process in a private temporary folder and removed at exit.
class Input {
 public:
  static const Input& shared() {
    static Input input;
    return input;
  }
  const std::filesystem::path& wav() const { return wav_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  Input() {
    std::string pattern = (std::filesystem::temp_directory_path() / "audio-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    wav_ = folder_ / "in.wav";
    // A different tone on each channel.
    const std::string command = "sox -n -r 44100 -c 2 -b 16 '" + wav_.string() + "' synth " +
                                std::to_string(kSeconds) + " sine 440 sine 660 vol 0.5";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sox could not make the input");
  }
  ~Input() {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::filesystem::path folder_;
  std::filesystem::path wav_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// File in, samples out, against sox file in, file out.
void BM_FileTo16kMonoVersusSox(benchmark::State& state) {
  const Input& input = Input::shared();
  const tessaphon::AudioConverter converter;
  const std::filesystem::path out = input.folder() / "sox-out.wav";
  const std::string sox =
      "sox '" + input.wav().string() + "' -r 16000 -c 1 '" + out.string() + "' rate -v";
  Clock::duration ours{}, theirs{};
  std::size_t produced = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    const std::vector<float> samples = converter.resampleAudioFile(input.wav());
    const auto b = Clock::now();
    if (std::system(sox.c_str()) != 0) {
      state.SkipWithError("sox failed");
      return;
    }
    const auto c = Clock::now();
    benchmark::DoNotOptimize(samples.data());
    produced = samples.size();
    ours += b - a;
    theirs += c - b;
    state.SetIterationTime(seconds(b - a));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["converter_s"] = seconds(ours) / n;
  state.counters["sox_s"] = seconds(theirs) / n;
  state.counters["sox_over_converter"] = seconds(theirs) / seconds(ours);
  state.counters["samples"] = static_cast<double>(produced);
  state.counters["realtime_x"] = kSeconds / (seconds(ours) / n);
}
BENCHMARK(BM_FileTo16kMonoVersusSox)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The conversion alone, from a buffer already in memory.
void BM_BufferTo16kMono(benchmark::State& state) {
  tessaphon::audio::AudioFile file(Input::shared().wav());
  tessaphon::audio::PcmBuffer buffer(file.processingFormat(),
                                     static_cast<std::uint32_t>(file.length()));
  file.read(buffer);
  const tessaphon::AudioConverter converter;
  for (auto _ : state) {
    const std::vector<float> samples = converter.resampleBuffer(buffer);
    benchmark::DoNotOptimize(samples.data());
  }
  state.counters["realtime_x"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BufferTo16kMono)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
