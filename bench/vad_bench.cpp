// Voice activity detection over 10 minutes of speech on one thread: VadManager::process() against
// the bare runtime running the same wrapped model on the same chunks (context, state chaining and
// all, with tensors made once). The ratio is what the manager adds to the model itself; the
// real-time factor is processing time over audio time. The two run alternately so that the
// ratio holds while the machine's speed drifts.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BareRuntimeOptions.h"
#include "platform/ml/MLModel.h"
#include "speech/VAD/VadManager.h"

namespace {

using tessaphon::bench::bareRuntimeOptions;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kAudioSeconds = 600;
const fs::path kModelDir = TESSAPHON_VAD_MODEL_DIR;

const char* kText =
    "Voice activity detection decides, for every short piece of a recording, whether somebody "
    "is speaking. It runs before speech recognition and speaker diarization, so that they only "
    "spend their time where there is speech to work on. The model looks at a quarter of a "
    "second at a time and remembers what it heard before through a small recurrent state. A "
    "good detector reacts quickly when a voice begins, holds on through the short pauses "
    "between words, and lets go once the speaker has really stopped. Noise from fans, traffic "
    "or a busy office should not fool it, and neither should music playing quietly in the "
    "background. On a laptop it has to use very little of the processor, because it listens "
    "all day long while the user works on other things.";

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command + " (espeak-ng and sox are needed)");
  }
}

// About a minute of espeak-ng speech at 16 kHz, repeated to ten minutes.
std::vector<float> tenMinutesOfSpeech() {
  std::string pattern = (fs::temp_directory_path() / "tessaphon-vad-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = pattern;
  const fs::path wav = dir / "speech.wav", raw = dir / "speech.raw";
  run("espeak-ng -v en -s 150 -w '" + wav.string() + "' \"" + kText + "\"");
  run("sox '" + wav.string() + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw.string() +
      "' pad 0 0.5");
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove_all(dir);
  std::vector<float> once(bytes.size() / sizeof(float));
  std::memcpy(once.data(), bytes.data(), once.size() * sizeof(float));
  if (once.empty()) throw std::runtime_error("no speech was made");
  const auto total = static_cast<std::size_t>(kAudioSeconds * 16000);
  std::vector<float> samples;
  samples.reserve(total);
  while (samples.size() < total) {
    samples.insert(samples.end(), once.begin(),
                   once.begin() + std::min(once.size(), total - samples.size()));
  }
  return samples;
}

// The wrapped model on the bare runtime: one session with the manager's settings on one thread,
// input and output tensors over buffers made once, the state fed back by copying.
class BareRunner {
 public:
  BareRunner()
      : env_(ORT_LOGGING_LEVEL_ERROR, "vad-bench"),
        session_(env_, (kModelDir / "model.onnx").c_str(), bareRuntimeOptions()),
        info_(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault)) {
    const std::int64_t audioShape[] = {1, 4160}, stateShape[] = {1, 128}, probShape[] = {1, 1};
    inputs_.push_back(
        Ort::Value::CreateTensor<float>(info_, audio_.data(), audio_.size(), audioShape, 2));
    inputs_.push_back(Ort::Value::CreateTensor<float>(info_, hidden_.data(), 128, stateShape, 2));
    inputs_.push_back(Ort::Value::CreateTensor<float>(info_, cell_.data(), 128, stateShape, 2));
    outputs_.push_back(Ort::Value::CreateTensor<float>(info_, &probability_, 1, probShape, 2));
    outputs_.push_back(
        Ort::Value::CreateTensor<float>(info_, newHidden_.data(), 128, stateShape, 2));
    outputs_.push_back(Ort::Value::CreateTensor<float>(info_, newCell_.data(), 128, stateShape, 2));
  }

  // Back to the start of a stream: zero state and context.
  void reset() {
    std::fill(audio_.begin(), audio_.end(), 0.0f);
    hidden_.fill(0.0f);
    cell_.fill(0.0f);
  }

  // One chunk with the manager's padding, context and state chaining.
  float step(std::span<const float> chunk) {
    static const char* inNames[] = {"audio_input", "hidden_state", "cell_state"};
    static const char* outNames[] = {"vad_output", "new_hidden_state", "new_cell_state"};
    const std::size_t n = std::min<std::size_t>(4096, chunk.size());
    std::copy(audio_.end() - 64, audio_.end(), audio_.begin());  // the last chunk's end
    std::copy_n(chunk.begin(), n, audio_.begin() + 64);
    std::fill(audio_.begin() + 64 + n, audio_.end(), n ? chunk[n - 1] : 0.0f);
    session_.Run(Ort::RunOptions{nullptr}, inNames, inputs_.data(), 3, outNames, outputs_.data(),
                 3);
    hidden_ = newHidden_;
    cell_ = newCell_;
    return probability_;
  }

 private:
  Ort::Env env_;
  Ort::Session session_;
  Ort::MemoryInfo info_;
  std::vector<float> audio_ = std::vector<float>(4160, 0.0f);
  std::array<float, 128> hidden_{}, cell_{}, newHidden_{}, newCell_{};
  float probability_ = 0;
  std::vector<Ort::Value> inputs_, outputs_;
};

struct Setup {
  std::vector<float> samples = tenMinutesOfSpeech();
  std::unique_ptr<tessaphon::VadManager> manager;
  BareRunner bare;

  Setup() {
    tessaphon::ml::MLModelConfiguration configuration;
    configuration.computeUnits = tessaphon::VadConfig::defaults().computeUnits;
    configuration.intraOpThreads = 1;
    manager = std::make_unique<tessaphon::VadManager>(
        tessaphon::VadConfig::defaults(), tessaphon::ml::MLModel::load(kModelDir, configuration));
  }
  std::span<const float> chunk(std::size_t k) const {
    const std::size_t at = k * 4096;
    return std::span(samples).subspan(at, std::min<std::size_t>(4096, samples.size() - at));
  }
  std::size_t chunks() const { return (samples.size() + 4095) / 4096; }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The manager's chunk step (the whole of process() but for collecting the results) against the
// bare runtime, chunk by chunk, taking turns at going first so that neither gains from the
// other's warm caches.
void BM_VadManagerOverBareRuntime(benchmark::State& state) {
  Setup& s = setup();
  const std::size_t chunks = s.chunks();
  Clock::duration managerTime{}, bareTime{};
  std::size_t disagreements = 0;
  for (auto _ : state) {
    tessaphon::VadState vadState = tessaphon::VadState::initial();
    s.bare.reset();
    for (std::size_t k = 0; k < chunks; ++k) {
      const auto chunk = s.chunk(k);
      float fromBare = 0;
      tessaphon::VadResult result;
      if (k % 2 == 0) {
        const auto t0 = Clock::now();
        result = s.manager->processChunk(chunk, vadState);
        const auto t1 = Clock::now();
        fromBare = s.bare.step(chunk);
        const auto t2 = Clock::now();
        managerTime += t1 - t0;
        bareTime += t2 - t1;
      } else {
        const auto t0 = Clock::now();
        fromBare = s.bare.step(chunk);
        const auto t1 = Clock::now();
        result = s.manager->processChunk(chunk, vadState);
        const auto t2 = Clock::now();
        bareTime += t1 - t0;
        managerTime += t2 - t1;
      }
      disagreements += result.probability != fromBare;  // same work, or the ratio means nothing
      vadState = std::move(result.outputState);
    }
  }
  if (disagreements) state.SkipWithError("the manager and the bare runtime disagree");
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(chunks);
  const double managerUs = std::chrono::duration<double, std::micro>(managerTime).count() / n;
  const double bareUs = std::chrono::duration<double, std::micro>(bareTime).count() / n;
  state.counters["manager_us_per_chunk"] = managerUs;
  state.counters["bare_us_per_chunk"] = bareUs;
  state.counters["ratio"] = managerUs / bareUs;
}
BENCHMARK(BM_VadManagerOverBareRuntime)->Iterations(4)->Unit(benchmark::kSecond);

// process() of the ten minutes as a caller sees it.
void BM_VadProcessTenMinutes(benchmark::State& state) {
  Setup& s = setup();
  std::size_t voice = 0;
  Clock::duration total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto results = s.manager->process(s.samples);
    total += Clock::now() - t0;
    voice = 0;
    for (const auto& r : results) voice += r.isVoiceActive;
  }
  const double seconds =
      std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  state.counters["chunks"] = static_cast<double>(s.chunks());
  state.counters["voice_chunks"] = static_cast<double>(voice);
  state.counters["rtf"] = seconds / kAudioSeconds;
  state.counters["x_real_time"] = kAudioSeconds / seconds;
}
BENCHMARK(BM_VadProcessTenMinutes)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
