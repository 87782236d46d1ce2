// The recognisers and diarizers on random-weight networks of the real models' size and structure
// (bench/real_size/*.py), so that the figures say what a user waits for. Run through
// bench/real_size/run.sh, which generates the networks into the build folder and passes:
//   TESSAPHON_REAL_MODELS  the models root (parakeet-tdt-0.6b-v3-coreml/, eou/<chunk>/,
//                          speaker-diarization-coreml/)
//   TESSAPHON_REAL_SPEECH  a speech recording (any rate), looped to each benchmark's length
//
// Time inside the runtime comes from bench/TimedRun.h, per network. "Outside" therefore includes
// the model layer's own marshalling besides the recogniser, decoder or diarizer.
//
// Benchmarks (one iteration each; repetitions on the command line):
//  - Batch/<minutes>: one transcribe() of 1, 10 or 60 minutes. Then the same windows through bare
//    runtime sessions of the same graphs with the same thread counts: one preprocessor and one
//    encoder run per window and as many decoder and joint runs as the recogniser made.
//    speed_vs_bare = bare time / our time (1 = as fast as the bare calls).
//  - WindowVsBare/<pairs>: one window, ours and the bare calls in turns; medians.
//  - Streaming/<preset>: the sliding-window recogniser (0 = `streaming`, 1 = `defaults`) fed a
//    recording in 0.5 s buffers as fast as it takes them, then the batch recogniser on the same
//    audio; process CPU seconds per second of audio for each, and their ratio.
//  - Eou/<ms>: the end-of-utterance recogniser per chunk size on 30 s of speech.
//  - OfflineDiarization/<minutes>, OnlineDiarization/<minutes>.
// Peak memory above the weights: the process's peak during the run minus its resident size once
// the models are loaded (the weights and the runtime's arenas of earlier runs).
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/BareRuntimeOptions.h"
#include "bench/PeakMemory.h"
#include "bench/TimedRun.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/log/LogBackend.h"
#include "platform/ml/RuntimeTelemetry.h"
#include "speech/ASR/AsrManager.h"
#include "speech/ASR/Streaming/StreamingAsrManager.h"
#include "speech/ASR/Streaming/StreamingEouAsrManager.h"
#include "speech/Diarizer/Core/DiarizerManager.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/StreamingAudioSampleSource.h"

namespace {

using namespace tessaphon;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 16000.0;
constexpr double kMB = 1024.0 * 1024.0;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

// Each network's share of the run's wall time, as counters named model_<output>_s and _calls.
using bench::RunTally;
// The model calls since the last take and the seconds during which at least one was running;
// starts a new count of both.
struct Taken {
  std::map<std::string, RunTally> tally;
  double busySeconds = 0;
};
Taken take() {
  Taken taken;
  taken.tally = bench::takeTally();
  taken.busySeconds = bench::takeBusySeconds();
  return taken;
}

// outside_share: the share of the wall time during which no model call was running.
void reportTally(benchmark::State& state, const Taken& taken, double wall) {
  for (const auto& [name, t] : taken.tally) {
    state.counters["model_" + name + "_s"] = t.seconds;
    state.counters["model_" + name + "_calls"] = static_cast<double>(t.calls);
  }
  state.counters["outside_share"] = wall > 0 ? 1.0 - taken.busySeconds / wall : 0.0;
}

// One measured run: its wall time, what its peak resident memory rose above the resident size
// at its start, and the model calls it made. The run's own wall time is the iteration's time.
struct Measured {
  double wall = 0;
  double peakAbove = 0;
  Taken taken;
};

template <typename Run>
Measured measure(benchmark::State& state, Run&& run) {
  take();
  Measured m;
  const double start = residentBytes();
  bench::resetPeak();
  const auto begin = Clock::now();
  run();
  m.wall = secondsSince(begin);
  m.peakAbove = bench::peakResidentBytes().value_or(0) - start;
  m.taken = take();
  state.SetIterationTime(m.wall);
  reportTally(state, m.taken, m.wall);
  state.counters["peak_above_weights_MB"] = m.peakAbove / kMB;
  return m;
}

// --- Inputs ---

fs::path modelsRoot() {
  const char* root = std::getenv("TESSAPHON_REAL_MODELS");
  return root ? fs::path(root) : fs::path();
}

// The speech recording at 16 kHz, looped to `seconds`.
std::vector<float> speech(double seconds) {
  static const std::vector<float> recording = [] {
    const char* path = std::getenv("TESSAPHON_REAL_SPEECH");
    if (!path) throw std::runtime_error("TESSAPHON_REAL_SPEECH names no recording");
    return AudioConverter().resampleAudioFile(std::string(path));
  }();
  const auto count = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = recording[i % recording.size()];
  return samples;
}

bool ready(benchmark::State& state) {
  if (modelsRoot().empty() || !std::getenv("TESSAPHON_REAL_SPEECH")) {
    state.SkipWithError(
        "set TESSAPHON_REAL_MODELS and TESSAPHON_REAL_SPEECH (bench/real_size/run.sh)");
    return false;
  }
  bench::installTimedRun();
  return true;
}

// The recogniser's networks, loaded once; gAsrWeightsBytes is what loading them added to the
// resident memory.
double gAsrWeightsBytes = 0;
const AsrModels& asrModels() {
  static const AsrModels models = [] {
    const double before = residentBytes();
    auto loaded = AsrModels::load(modelsRoot() / "parakeet-tdt-0.6b-v3-coreml");
    gAsrWeightsBytes = residentBytes() - before;
    return loaded;
  }();
  return models;
}

// --- The batch recogniser's windows through bare sessions ---

class BareRecogniser {
 public:
  BareRecogniser() {
    const fs::path repo = modelsRoot() / "parakeet-tdt-0.6b-v3-coreml";
    // The thread counts the model layer gives these networks: two for the preprocessor, which
    // always runs on the CPU, four for the others.
    preprocessor_ = open(repo / "Preprocessor.mlmodelc", 2);
    encoder_ = open(repo / "Encoder.mlmodelc", 4);
    decoder_ = open(repo / "Decoder.mlmodelc", 4);
    joint_ = open(repo / "JointDecision.mlmodelc", 4);
  }

  // One preprocessor and encoder run per window over `samples` cut into `windows` windows, and
  // the decoder and joint runs spread evenly over them. Returns the wall seconds.
  double run(const std::vector<float>& samples, std::int64_t windows, std::int64_t decoderRuns,
             std::int64_t jointRuns) {
    constexpr std::int64_t kWindow = 240000;
    const auto count = static_cast<std::int64_t>(samples.size());
    const std::int64_t stride = windows > 1 ? (count - kWindow) / (windows - 1) : 0;
    std::vector<float> window(kWindow);
    std::array<std::int32_t, 1> audioLength{};
    std::array<std::int32_t, 2> targets{0, 0};
    std::vector<float> h(2 * 640), c(2 * 640);
    const auto start = Clock::now();
    std::int64_t decoderDone = 0, jointDone = 0;
    for (std::int64_t w = 0; w < windows; ++w) {
      const std::int64_t from = std::max<std::int64_t>(0, std::min(w * stride, count - kWindow));
      const std::int64_t length = std::min(kWindow, count - from);
      std::fill(window.begin(), window.end(), 0.0f);
      std::copy_n(samples.begin() + from, length, window.begin());
      audioLength[0] = static_cast<std::int32_t>(length);
      auto mel = runSession(*preprocessor_, std::array{"audio_signal", "audio_length"},
                            std::array{tensor(window, {1, kWindow}), tensor(audioLength, {1})},
                            std::array{"mel", "mel_length"});
      auto encoded = runSession(*encoder_, std::array{"mel", "mel_length"},
                                std::array{std::move(mel[0]), std::move(mel[1])},
                                std::array{"encoder", "encoder_length"});
      const auto shape = encoded[0].GetTensorTypeAndShapeInfo().GetShape();  // [1, 1024, F]
      const std::int64_t frames = shape[2];
      const float* frameData = encoded[0].GetTensorData<float>();
      std::vector<float> frame(1024);
      std::vector<float> decoderOut(640);
      const std::int64_t decoderTarget = decoderRuns * (w + 1) / windows;
      const std::int64_t jointTarget = jointRuns * (w + 1) / windows;
      std::int64_t t = 0;
      while (decoderDone < decoderTarget || jointDone < jointTarget) {
        if (decoderDone < decoderTarget) {
          auto out = runSession(*decoder_, std::array{"targets", "target_length", "h_in", "c_in"},
                                std::array{tensor(std::span(targets.data(), 1), {1, 1}),
                                           tensor(std::span(targets.data() + 1, 1), {1}),
                                           tensor(h, {2, 1, 640}), tensor(c, {2, 1, 640})},
                                std::array{"decoder", "h_out", "c_out"});
          std::copy_n(out[0].GetTensorData<float>(), 640, decoderOut.begin());
          std::copy_n(out[1].GetTensorData<float>(), h.size(), h.begin());
          std::copy_n(out[2].GetTensorData<float>(), c.size(), c.begin());
          ++decoderDone;
        }
        if (jointDone < jointTarget) {
          for (std::int64_t d = 0; d < 1024; ++d) frame[d] = frameData[d * frames + t];
          auto out =
              runSession(*joint_, std::array{"encoder_step", "decoder_step"},
                         std::array{tensor(frame, {1, 1024, 1}), tensor(decoderOut, {1, 640, 1})},
                         std::array{"token_id", "token_prob", "duration"});
          targets[0] = out[0].GetTensorData<std::int32_t>()[0];
          t = (t + 1) % frames;
          ++jointDone;
        }
      }
    }
    return secondsSince(start);
  }

 private:
  static Ort::Env& env() {
    static Ort::Env instance(ORT_LOGGING_LEVEL_WARNING, "bare");
    return instance;
  }

  // TESSAPHON_REAL_PROFILE=<prefix> writes the runtime's per-node profile of each bare session
  // to <prefix><network>_<date>.json when the session ends.
  static std::unique_ptr<Ort::Session> open(const fs::path& folder, int threads) {
    auto options = bench::bareRuntimeOptions(threads);
    if (const char* prefix = std::getenv("TESSAPHON_REAL_PROFILE")) {
      options.EnableProfiling((std::string(prefix) + folder.stem().string()).c_str());
    }
    return std::make_unique<Ort::Session>(env(), (folder / "model.onnx").c_str(), options);
  }

  template <typename T>
  static Ort::Value tensor(std::span<T> data, std::vector<std::int64_t> shape) {
    static const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return Ort::Value::CreateTensor<T>(memory, data.data(), data.size(), shape.data(),
                                       shape.size());
  }
  template <typename C>
  static Ort::Value tensor(C& data, std::vector<std::int64_t> shape) {
    return tensor(std::span(data.data(), data.size()), std::move(shape));
  }

  // Runtime values cannot be copied, so they cannot come in an initialiser list.
  template <std::size_t N, std::size_t M>
  static std::vector<Ort::Value> runSession(Ort::Session& session,
                                            const std::array<const char*, N>& inputNames,
                                            std::array<Ort::Value, N> inputs,
                                            const std::array<const char*, M>& outputNames) {
    return session.Run(Ort::RunOptions{nullptr}, inputNames.data(), inputs.data(), N,
                       outputNames.data(), M);
  }

  std::unique_ptr<Ort::Session> preprocessor_, encoder_, decoder_, joint_;
};

void BM_Batch(benchmark::State& state) {
  if (!ready(state)) return;
  const double minutes = static_cast<double>(state.range(0));
  AsrManager manager(ASRConfig::defaults());
  manager.initialize(asrModels());
  const auto samples = speech(minutes * 60.0);
  static BareRecogniser bare;
  for (auto _ : state) {
    std::optional<ASRResult> result;
    const auto m =
        measure(state, [&] { result = manager.transcribe(samples, AudioSource::microphone); });
    const auto& tally = m.taken.tally;
    const double wall = m.wall;
    const std::int64_t windows = bench::of(tally, "mel").calls;
    const std::int64_t decoderRuns = bench::of(tally, "decoder").calls;
    const std::int64_t jointRuns = bench::of(tally, "token_id").calls;
    const double bareWall = bare.run(samples, windows, decoderRuns, jointRuns);
    take();
    state.counters["rtf"] = wall / (minutes * 60.0);
    state.counters["windows"] = static_cast<double>(windows);
    state.counters["tokens"] =
        static_cast<double>(result->tokenTimings ? result->tokenTimings->size() : 0);
    state.counters["ms_per_window"] = wall * 1000.0 / static_cast<double>(windows);
    state.counters["bare_ms_per_window"] = bareWall * 1000.0 / static_cast<double>(windows);
    state.counters["speed_vs_bare"] = bareWall / wall;
    state.counters["weights_MB"] = gAsrWeightsBytes / kMB;
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Batch)->Arg(1)->Arg(10)->Arg(60)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

// One 15 s window (the single-window path), ours and the bare calls taken in turns, so that the
// machine's load meets both alike; the medians of `state.range(0)` pairs.
void BM_WindowVsBare(benchmark::State& state) {
  if (!ready(state)) return;
  AsrManager manager(ASRConfig::defaults());
  manager.initialize(asrModels());
  const auto samples = speech(14.96);  // 187 whole frames: one window
  static BareRecogniser bare;
  for (auto _ : state) {
    // Wall and in-runtime seconds of each turn: where a gap lies, inside the runtime or outside.
    std::vector<double> ours, theirs, ratios, oursInside, theirsInside;
    for (std::int64_t pair = 0; pair < state.range(0); ++pair) {
      take();
      const auto start = Clock::now();
      auto result = manager.transcribe(samples, AudioSource::microphone);
      ours.push_back(secondsSince(start));
      benchmark::DoNotOptimize(result);
      const auto tally = take().tally;
      oursInside.push_back(bench::total(tally).seconds);
      theirs.push_back(bare.run(samples, 1, bench::of(tally, "decoder").calls,
                                bench::of(tally, "token_id").calls));
      theirsInside.push_back(bench::total(take().tally).seconds);
      ratios.push_back(theirs.back() / ours.back());
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    state.SetIterationTime(median(ours));
    state.counters["ms_per_window"] = median(ours) * 1000.0;
    state.counters["bare_ms_per_window"] = median(theirs) * 1000.0;
    state.counters["model_ms_per_window"] = median(oursInside) * 1000.0;
    state.counters["bare_model_ms_per_window"] = median(theirsInside) * 1000.0;
    state.counters["speed_vs_bare"] = median(ratios);
    state.counters["speed_vs_bare_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["speed_vs_bare_max"] = *std::max_element(ratios.begin(), ratios.end());
  }
}
BENCHMARK(BM_WindowVsBare)->Arg(9)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

std::vector<std::shared_ptr<audio::PcmBuffer>> buffersOf(const std::vector<float>& samples,
                                                         std::size_t frames) {
  const audio::AudioFormat format(audio::CommonFormat::pcmFormatFloat32, kRate, 1, false);
  std::vector<std::shared_ptr<audio::PcmBuffer>> buffers;
  for (std::size_t from = 0; from < samples.size(); from += frames) {
    const std::size_t length = std::min(frames, samples.size() - from);
    auto buffer = std::make_shared<audio::PcmBuffer>(format, static_cast<std::uint32_t>(length));
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(from), length,
                buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<std::uint32_t>(length));
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

// range(0): 0 the `streaming` preset, 1 `defaults`; range(1): seconds of audio.
void BM_Streaming(benchmark::State& state) {
  if (!ready(state)) return;
  const auto config =
      state.range(0) == 0 ? StreamingAsrConfig::streaming() : StreamingAsrConfig::defaults();
  const double seconds = static_cast<double>(state.range(1));
  const auto samples = speech(seconds);
  const auto buffers = buffersOf(samples, 8000);
  const auto& models = asrModels();
  for (auto _ : state) {
    take();
    auto manager = StreamingAsrManager::make(config);
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    manager->start(models, AudioSource::microphone);
    for (const auto& buffer : buffers) manager->streamAudio(*buffer);
    const auto text = manager->finish();
    const double wall = secondsSince(start);
    const double cpu = cpuSeconds() - cpuStart;
    const auto taken = take();
    const auto& tally = taken.tally;

    AsrManager batch(ASRConfig::defaults());
    batch.initialize(models);
    const double batchCpuStart = cpuSeconds();
    auto result = batch.transcribe(samples, AudioSource::microphone);
    const double batchCpu = cpuSeconds() - batchCpuStart;
    take();

    state.SetIterationTime(wall);
    reportTally(state, taken, wall);
    if (bench::of(tally, "encoder").calls == 0) {
      state.SkipWithError("no window of the stream reached the encoder (see its log)");
      return;
    }
    state.counters["encoder_runs"] = bench::of(tally, "encoder").calls;
    state.counters["cpu_per_audio_s"] = cpu / seconds;
    state.counters["batch_cpu_per_audio_s"] = batchCpu / seconds;
    state.counters["cpu_vs_batch"] = cpu / batchCpu;
    state.counters["text_chars"] = static_cast<double>(text.size());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Streaming)
    ->Args({0, 120})
    ->Args({1, 120})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// range(0): the chunk size in milliseconds.
void BM_Eou(benchmark::State& state) {
  if (!ready(state)) return;
  const auto size = state.range(0) == 160   ? StreamingChunkSize::ms160
                    : state.range(0) == 320 ? StreamingChunkSize::ms320
                                            : StreamingChunkSize::ms1600;
  const auto& shape = geometry(size);
  constexpr double kSeconds = 30.0;
  const auto samples = speech(kSeconds);
  const auto buffers = buffersOf(samples, static_cast<std::size_t>(shape.chunkSamples));
  StreamingEouAsrManager manager({}, size);
  manager.loadModels(modelsRoot() / "eou" / shape.modelSubdirectory);
  for (auto _ : state) {
    manager.reset();
    take();
    const auto start = Clock::now();
    std::string text;
    for (const auto& buffer : buffers) text = manager.process(*buffer);
    text = manager.finish();
    const double wall = secondsSince(start);
    const auto taken = take();
    const auto& tally = taken.tally;
    const double chunks = bench::of(tally, "encoded_output").calls;
    state.SetIterationTime(wall);
    reportTally(state, taken, wall);
    state.counters["chunks"] = chunks;
    state.counters["ms_per_chunk"] = wall * 1000.0 / chunks;
    state.counters["rtf"] = wall / kSeconds;
    state.counters["text_chars"] = static_cast<double>(text.size());
  }
}
BENCHMARK(BM_Eou)->Arg(160)->Arg(320)->Arg(1600)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

const fs::path& scratch() {
  static const fs::path folder = [] {
    const char* dir = std::getenv("TESSAPHON_REAL_SCRATCH");
    fs::path path = dir ? fs::path(dir) : fs::temp_directory_path() / "tessaphon-real-size";
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

void BM_OfflineDiarization(benchmark::State& state) {
  if (!ready(state)) return;
  const logging::ScopedLogBackend quiet(std::make_shared<logging::NullBackend>());
  const double minutes = static_cast<double>(state.range(0));
  const fs::path path = scratch() / ("speech-" + std::to_string(state.range(0)) + "min.raw");
  {
    const auto samples = speech(minutes * 60.0);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  const DiskBackedAudioSampleSource source(DiskBackedAudioSampleSource::MappedData::mapFile(path),
                                           path);
  OfflineDiarizerManager manager(OfflineDiarizerConfig::defaults());
  manager.initialize(OfflineDiarizerModels::load(modelsRoot()));
  for (auto _ : state) {
    DiarizationResult result;
    const auto m = measure(state, [&] { result = manager.process(source, 0.0); });
    const auto& tally = m.taken.tally;
    state.counters["rtf"] = m.wall / (minutes * 60.0);
    state.counters["segments"] = static_cast<double>(result.segments.size());
    const auto& t = *result.timings;
    state.counters["segmentation_s"] = t.segmentationSeconds();
    state.counters["embedding_s"] = t.embeddingExtractionSeconds();
    state.counters["clustering_s"] = t.speakerClusteringSeconds();
    // The two stages run at once on two threads, so the process's model time can exceed its wall
    // time: each stage's share outside its own networks' calls.
    const auto seconds = [&](const char* output) { return bench::of(tally, output).seconds; };
    state.counters["segmentation_outside_share"] =
        1.0 - seconds("segments") / t.segmentationSeconds();
    state.counters["embedding_outside_share"] =
        1.0 - (seconds("fbank_features") + seconds("embedding") + seconds("rho")) /
                  t.embeddingExtractionSeconds();
  }
  std::error_code ignored;
  fs::remove(path, ignored);
}
BENCHMARK(BM_OfflineDiarization)
    ->Arg(10)
    ->Arg(60)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_OnlineDiarization(benchmark::State& state) {
  if (!ready(state)) return;
  const logging::ScopedLogBackend quiet(std::make_shared<logging::NullBackend>());
  const double minutes = static_cast<double>(state.range(0));
  const auto samples = speech(minutes * 60.0);
  const fs::path repo = modelsRoot() / "speaker-diarization-coreml";
  const DiarizerModels models =
      DiarizerModels::load(repo / "pyannote_segmentation.mlmodelc", repo / "wespeaker_v2.mlmodelc");
  for (auto _ : state) {
    DiarizerManager manager;
    manager.initialize(models);
    DiarizationResult result;
    const auto m = measure(state, [&] { result = manager.performCompleteDiarization(samples); });
    state.counters["rtf"] = m.wall / (minutes * 60.0);
    state.counters["segments"] = static_cast<double>(result.segments.size());
  }
}
BENCHMARK(BM_OnlineDiarization)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
