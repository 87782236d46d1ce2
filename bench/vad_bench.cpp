// Voice activity detection over 10 minutes of speech on one thread:
// - BM_VadManagerOverBareRuntime: VadManager::process() against the bare runtime running the same
//   wrapped model on the same chunks (context, state chaining and all, with tensors made once).
//   The ratio is what the manager adds to the model itself.
// - BM_VadProcessTenMinutes: the real-time factor, processing time over audio time.
// - BM_ChunkModelAgainstTheNetwork: time per chunk of the batched chunk model against the unrolled
//   wrapping it replaced (built by `wrap_silero_vad.py --legacy` for this benchmark alone), the
//   network run eight times, and the network's batch of eight sub-windows.
// - BM_ChunkModelProfile: where the batched model's time goes, by the runtime's own profiler.
// Whatever is compared runs alternately in one process, so that the ratios hold while the
// machine's speed drifts.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BareRuntimeOptions.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/RuntimeTelemetry.h"
#include "speech/VAD/VadManager.h"

namespace {

using tessaphon::bench::bareRuntimeOptions;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kAudioSeconds = 600;
const fs::path kModelDir = TESSAPHON_VAD_MODEL_DIR;
const fs::path kLegacyModel = TESSAPHON_VAD_LEGACY_MODEL;
const fs::path kNetwork = TESSAPHON_SILERO_NETWORK;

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

// A session on the bare runtime with the manager's settings on one thread, its input and output
// tensors over buffers made once.
class BoundSession {
 public:
  BoundSession(const fs::path& model, Ort::SessionOptions options)
      : session_(env(), model.c_str(), options) {}

  // A float input or output of the given shape over `data` (which must outlive the session).
  void bindInput(const char* name, std::span<float> data, std::vector<std::int64_t> shape) {
    inNames_.push_back(name);
    inputs_.push_back(tensor(data, shape));
  }
  void bindInt64Input(const char* name, std::int64_t* value) {
    inNames_.push_back(name);
    inputs_.push_back(Ort::Value::CreateTensor<std::int64_t>(info(), value, 1, nullptr, 0));
  }
  void bindOutput(const char* name, std::span<float> data, std::vector<std::int64_t> shape) {
    outNames_.push_back(name);
    outputs_.push_back(tensor(data, shape));
  }
  void run() {
    session_.Run(Ort::RunOptions{nullptr}, inNames_.data(), inputs_.data(), inputs_.size(),
                 outNames_.data(), outputs_.data(), outputs_.size());
  }
  Ort::Session& session() { return session_; }

 private:
  static Ort::Env& env() {
    static Ort::Env e(ORT_LOGGING_LEVEL_ERROR, "vad-bench");
    return e;
  }
  static const Ort::MemoryInfo& info() {
    static const Ort::MemoryInfo i =
        Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    return i;
  }
  static Ort::Value tensor(std::span<float> data, const std::vector<std::int64_t>& shape) {
    return Ort::Value::CreateTensor<float>(info(), data.data(), data.size(), shape.data(),
                                           shape.size());
  }

  Ort::Session session_;
  std::vector<const char*> inNames_, outNames_;
  std::vector<Ort::Value> inputs_, outputs_;
};

// The manager's chunk input: the last chunk's final 64 samples, then the chunk padded to 4096
// with its last sample.
void fillChunkInput(std::vector<float>& audio, std::span<const float> chunk) {
  const std::size_t n = std::min<std::size_t>(4096, chunk.size());
  std::copy(audio.end() - 64, audio.end(), audio.begin());
  std::copy_n(chunk.begin(), n, audio.begin() + 64);
  std::fill(audio.begin() + 64 + n, audio.end(), n ? chunk[n - 1] : 0.0f);
}

// A wrapped chunk model on the bare runtime, with the manager's padding, context and state
// chaining.
class WrappedRunner {
 public:
  explicit WrappedRunner(const fs::path& model, Ort::SessionOptions options = bareRuntimeOptions())
      : session_(model, std::move(options)) {
    session_.bindInput("audio_input", audio_, {1, 4160});
    session_.bindInput("hidden_state", hidden_, {1, 128});
    session_.bindInput("cell_state", cell_, {1, 128});
    session_.bindOutput("vad_output", std::span(&probability_, 1), {1, 1});
    session_.bindOutput("new_hidden_state", newHidden_, {1, 128});
    session_.bindOutput("new_cell_state", newCell_, {1, 128});
  }

  // Back to the start of a stream: zero state and context.
  void reset() {
    std::fill(audio_.begin(), audio_.end(), 0.0f);
    hidden_.fill(0.0f);
    cell_.fill(0.0f);
  }

  float step(std::span<const float> chunk) {
    fillChunkInput(audio_, chunk);
    session_.run();
    hidden_ = newHidden_;
    cell_ = newCell_;
    return probability_;
  }

  Ort::Session& session() { return session_.session(); }

 private:
  BoundSession session_;
  std::vector<float> audio_ = std::vector<float>(4160, 0.0f);
  std::array<float, 128> hidden_{}, cell_{}, newHidden_{}, newCell_{};
  float probability_ = 0;
};

// The network itself, run eight times per chunk over the 576-sample sub-windows with the state
// carried from run to run: the work the wrapped models replace, largest probability of the eight.
class NetworkRunner {
 public:
  NetworkRunner() : session_(kNetwork, bareRuntimeOptions()) {
    session_.bindInput("input", window_, {1, 576});
    session_.bindInput("state", state_, {2, 1, 128});
    session_.bindInt64Input("sr", &rate_);
    session_.bindOutput("output", std::span(&probability_, 1), {1, 1});
    session_.bindOutput("stateN", next_, {2, 1, 128});
  }

  void reset() {
    std::fill(audio_.begin(), audio_.end(), 0.0f);
    state_.fill(0.0f);
  }

  float step(std::span<const float> chunk) {
    fillChunkInput(audio_, chunk);
    float best = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      std::copy_n(audio_.begin() + 512 * k, 576, window_.begin());
      session_.run();
      state_ = next_;
      best = std::max(best, probability_);
    }
    return best;
  }

 private:
  BoundSession session_;
  std::vector<float> audio_ = std::vector<float>(4160, 0.0f);
  std::array<float, 576> window_{};
  std::array<float, 256> state_{}, next_{};
  std::int64_t rate_ = 16000;
  float probability_ = 0;
};

// The network once per chunk over its eight sub-windows as a batch of eight, each from a zero
// state: not a detector (the state is not carried), but what batching the network as it is,
// layers unchanged, would cost per chunk.
class NetworkBatchRunner {
 public:
  NetworkBatchRunner() : session_(kNetwork, bareRuntimeOptions()) {
    session_.bindInput("input", windows_, {8, 576});
    session_.bindInput("state", state_, {2, 8, 128});
    session_.bindInt64Input("sr", &rate_);
    session_.bindOutput("output", probabilities_, {8, 1});
    session_.bindOutput("stateN", next_, {2, 8, 128});
  }

  void reset() { std::fill(audio_.begin(), audio_.end(), 0.0f); }

  float step(std::span<const float> chunk) {
    fillChunkInput(audio_, chunk);
    for (std::size_t k = 0; k < 8; ++k) {
      std::copy_n(audio_.begin() + 512 * k, 576, windows_.begin() + 576 * k);
    }
    session_.run();
    return *std::max_element(probabilities_.begin(), probabilities_.end());
  }

 private:
  BoundSession session_;
  std::vector<float> audio_ = std::vector<float>(4160, 0.0f);
  std::vector<float> windows_ = std::vector<float>(8 * 576, 0.0f);
  std::array<float, 2 * 8 * 128> state_{}, next_{};
  std::array<float, 8> probabilities_{};
  std::int64_t rate_ = 16000;
};

struct Setup {
  std::vector<float> samples = tenMinutesOfSpeech();
  std::unique_ptr<tessaphon::VadManager> manager;
  WrappedRunner bare{kModelDir / "model.onnx"};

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

double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Time per chunk over the ten minutes, one thread: the batched chunk model the manager runs, the
// unrolled one it replaced, the network run eight times, and the network on its eight sub-windows
// as one batch with the state left out (the network batched as it is). Every chunk
// goes through all four, in an order that rotates from chunk to chunk so that none gains from
// another's warm caches; the figures are medians over the chunks.
void BM_ChunkModelAgainstTheNetwork(benchmark::State& state) {
  Setup& s = setup();
  WrappedRunner batched(kModelDir / "model.onnx"), unrolled(kLegacyModel);
  NetworkRunner network;
  NetworkBatchRunner floor;
  constexpr std::size_t kBatched = 0, kUnrolled = 1, kNetwork = 2, kFloor = 3, kKinds = 4;
  std::array<std::vector<double>, kKinds> microseconds;
  double worstDifference = 0;
  for (auto _ : state) {
    batched.reset();
    unrolled.reset();
    network.reset();
    floor.reset();
    for (std::size_t k = 0; k < s.chunks(); ++k) {
      const auto chunk = s.chunk(k);
      std::array<float, kKinds> probability{};
      for (std::size_t turn = 0; turn < kKinds; ++turn) {
        const std::size_t kind = (k + turn) % kKinds;
        const auto t0 = Clock::now();
        switch (kind) {
          case kBatched:
            probability[kind] = batched.step(chunk);
            break;
          case kUnrolled:
            probability[kind] = unrolled.step(chunk);
            break;
          case kNetwork:
            probability[kind] = network.step(chunk);
            break;
          default:
            probability[kind] = floor.step(chunk);
            break;
        }
        microseconds[kind].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      worstDifference = std::max(
          {worstDifference, std::abs(double{probability[kBatched]} - probability[kNetwork]),
           std::abs(double{probability[kUnrolled]} - probability[kNetwork])});
    }
  }
  // Rounding apart (a few 1e-6 over the ten minutes), or they are not doing the same work.
  if (worstDifference > 1e-4) state.SkipWithError("a wrapped model departs from the network");
  const double batchedUs = median(microseconds[kBatched]);
  state.counters["batched_us"] = batchedUs;
  state.counters["unrolled_us"] = median(microseconds[kUnrolled]);
  state.counters["network_x8_us"] = median(microseconds[kNetwork]);
  state.counters["network_batch8_us"] = median(microseconds[kFloor]);
  state.counters["x8_over_batched"] = median(microseconds[kNetwork]) / batchedUs;
  state.counters["unrolled_over_batched"] = median(microseconds[kUnrolled]) / batchedUs;
  state.counters["x8_over_batch8"] = median(microseconds[kNetwork]) / median(microseconds[kFloor]);
  state.counters["worst_difference"] = worstDifference;
}
BENCHMARK(BM_ChunkModelAgainstTheNetwork)->Iterations(1)->Unit(benchmark::kSecond);

// Where the batched model's time goes: the runtime's own profile of the ten minutes, summed per
// node and per kind of node, in microseconds per chunk and as shares of the time inside Run
// (what is not in any node is the runtime's own work between them). Profiling adds its own cost to
// every node (the profiled run takes about twice as long), so the shares count more than the
// absolute figures.
void BM_ChunkModelProfile(benchmark::State& state) {
  Setup& s = setup();
  std::string pattern = (fs::temp_directory_path() / "tessaphon-vad-profile-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = pattern;
  struct Share {
    std::string kind;
    double us = 0;
  };
  std::map<std::string, Share> nodes;
  std::map<std::string, double> kinds;
  double runUs = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    Ort::SessionOptions options = bareRuntimeOptions();
    options.EnableProfiling((dir / "batched").c_str());
    WrappedRunner runner(kModelDir / "model.onnx", std::move(options));
    runner.reset();
    for (std::size_t k = 0; k < s.chunks(); ++k) runner.step(s.chunk(k));
    Ort::AllocatorWithDefaultOptions allocator;
    const fs::path file = runner.session().EndProfilingAllocated(allocator).get();
    std::ifstream in(file);
    for (const auto& event : nlohmann::json::parse(in)) {
      const std::string name = event.value("name", "");
      const double us = event.value("dur", 0.0);
      if (event.value("cat", "") == "Session" && name == "model_run") {
        runUs += us;
        ++runs;
      } else if (event.value("cat", "") == "Node" && name.ends_with("_kernel_time")) {
        const std::string kind = event["args"].value("op_name", "?");
        auto& node = nodes[name.substr(0, name.size() - std::strlen("_kernel_time"))];
        node.kind = kind;
        node.us += us;
        kinds[kind] += us;
      }
    }
  }
  fs::remove_all(dir);
  if (runs == 0) {
    state.SkipWithError("the profile holds no runs");
    return;
  }
  const double perRun = runUs / static_cast<double>(runs);
  auto show = [&](const std::string& label, double us) {
    std::printf("  %-58s %8.1f us %5.1f %%\n", label.c_str(), us / static_cast<double>(runs),
                100.0 * us / runUs);
  };
  std::printf("Run of the batched chunk model: %.1f us per chunk under the profiler\n", perRun);
  std::vector<std::pair<std::string, double>> byKind(kinds.begin(), kinds.end());
  std::sort(byKind.begin(), byKind.end(), [](auto& a, auto& b) { return a.second > b.second; });
  double inNodes = 0;
  std::printf(" by kind of node:\n");
  for (const auto& [kind, us] : byKind) {
    show(kind, us);
    inNodes += us;
  }
  show("(between the nodes)", runUs - inNodes);
  std::vector<std::pair<std::string, Share>> byNode(nodes.begin(), nodes.end());
  std::sort(byNode.begin(), byNode.end(),
            [](auto& a, auto& b) { return a.second.us > b.second.us; });
  std::printf(" the costliest nodes:\n");
  for (std::size_t i = 0; i < std::min<std::size_t>(12, byNode.size()); ++i) {
    const auto& [name, share] = byNode[i];
    show(share.kind + " " + (name.size() > 44 ? "..." + name.substr(name.size() - 41) : name),
         share.us);
  }
  state.counters["profiled_us_per_chunk"] = perRun;
  state.counters["between_nodes_share"] = (runUs - inNodes) / runUs;
}
BENCHMARK(BM_ChunkModelProfile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
