// The TDT decoder on the fixture decoder and joint models (tests/fixtures/tdt_models.py):
//  - heap allocations of a decoding call, split into a fixed part and a part per step, next to
//    what the bare runtime allocates inside one of its own runs;
//  - time per decoding step against the bare runtime calls that the steps make, run alternately
//    in one process so that the ratio holds while the machine's speed drifts.
// A step is one joint decision; every other frame also emits a token, which runs the decoder.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BareRuntimeOptions.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/RuntimeTelemetry.h"
#include "speech/ASR/TDT/TdtDecoderV3.h"

// ---- Counting every heap allocation of the process (operator new ends in malloc) ----

namespace {

using tessaphon::bench::bareRuntimeOptions;
std::atomic<long long> allocations{0};
}

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* pointer) { __libc_free(pointer); }
}

namespace {

using namespace tessaphon;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

constexpr int kColumns = 320;  // decision columns of the fixture joint
constexpr int kBlank = 8192;

std::string fixture(const char* name) {
  return std::string(TESSAPHON_FIXTURE_DIR) + "/" + name + ".mlmodelc";
}

ml::MLModelPtr load(const char* name) {
  ml::MLModelConfiguration configuration;
  configuration.intraOpThreads = 1;
  return ml::MLModel::load(fixture(name), configuration);
}

// Encoder output of `frames` frames: even frames emit a token, odd frames are blank; both
// advance one frame, whatever the decoder has seen.
ml::MLMultiArrayPtr alternatingFrames(int frames) {
  auto a = MLMultiArray::make({1, 1024, frames}, MLMultiArrayDataType::float32);
  float* data = a->data<float>();
  for (int f = 0; f < frames; ++f) {
    for (int c = 0; c < kColumns; ++c) {
      data[(3 * c) * frames + f] = f % 2 == 0 ? static_cast<float>(100 + f % 500) : kBlank;
      data[(3 * c + 1) * frames + f] = 0.5f;
      data[(3 * c + 2) * frames + f] = 1;
    }
  }
  return a;
}

ASRConfig benchConfig() {
  TdtConfig tdt = TdtConfig::defaults();
  tdt.maxTokensPerChunk = 100000;  // let a call run for every frame
  return ASRConfig(16000, tdt);
}

struct Models {
  ml::MLModelPtr decoder = load("tdt_decoder");
  ml::MLModelPtr joint = load("tdt_joint");
};

Models& models() {
  static Models m;
  return m;
}

// One decoding call from a fresh state; returns the decoder runs it made (the fixture counts
// them in the cell state).
int decodeOnce(const ml::MLMultiArrayPtr& encoder, int frames) {
  TdtDecoderState state = TdtDecoderState::make();
  TdtDecoderV3 decoder(benchConfig());
  auto hypothesis = decoder.decodeWithTimings(encoder, frames, frames, *models().decoder,
                                              *models().joint, state, 0, false, 0);
  benchmark::DoNotOptimize(hypothesis);
  return static_cast<int>((*state.cellState)[0]);
}

long long allocationsOf(const std::function<void()>& f) {
  const long long before = allocations.load();
  f();
  return allocations.load() - before;
}

// The bare runtime: sessions of the same files with the same settings, every tensor made once and
// bound before the runs, outputs into their own buffers.
class BareRuntime {
 public:
  BareRuntime()
      : env_(ORT_LOGGING_LEVEL_ERROR, "bench"),
        info_(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault)),
        joint_(env_, (fixture("tdt_joint") + "/model.onnx").c_str(), bareRuntimeOptions()),
        decoder_(env_, (fixture("tdt_decoder") + "/model.onnx").c_str(), bareRuntimeOptions()) {
    encoderStep_.assign(1024, 0.0f);
    encoderStep_[0] = 100;
    encoderStep_[1] = 0.5f;
    encoderStep_[2] = 1;
    decoderStep_.assign(640, 0.0f);
    const std::int64_t encoderShape[] = {1, 1024, 1}, decoderShape[] = {1, 640, 1};
    const std::int64_t decisionShape[] = {1, 1, 1};
    jointIn_.push_back(tensor(encoderStep_.data(), 1024, encoderShape, 3));
    jointIn_.push_back(tensor(decoderStep_.data(), 640, decoderShape, 3));
    jointOut_.push_back(tensor(&tokenId_, 1, decisionShape, 3));
    jointOut_.push_back(tensor(&tokenProb_, 1, decisionShape, 3));
    jointOut_.push_back(tensor(&duration_, 1, decisionShape, 3));

    const std::int64_t targetShape[] = {1, 1}, lengthShape[] = {1}, stateShape[] = {2, 1, 640};
    hIn_.assign(1280, 0.0f);
    cIn_.assign(1280, 0.0f);
    hOut_.assign(1280, 0.0f);
    cOut_.assign(1280, 0.0f);
    decoderOut_.assign(640, 0.0f);
    decoderIn_.push_back(tensor(&target_, 1, targetShape, 2));
    decoderIn_.push_back(tensor(&targetLength_, 1, lengthShape, 1));
    decoderIn_.push_back(tensor(hIn_.data(), 1280, stateShape, 3));
    decoderIn_.push_back(tensor(cIn_.data(), 1280, stateShape, 3));
    decoderOutValues_.push_back(tensor(decoderOut_.data(), 640, decoderShape, 3));
    decoderOutValues_.push_back(tensor(hOut_.data(), 1280, stateShape, 3));
    decoderOutValues_.push_back(tensor(cOut_.data(), 1280, stateShape, 3));
  }

  void runJoint() {
    joint_.Run(Ort::RunOptions{nullptr}, jointInNames_, jointIn_.data(), 2, jointOutNames_,
               jointOut_.data(), 3);
  }
  void runDecoder() {
    decoder_.Run(Ort::RunOptions{nullptr}, decoderInNames_, decoderIn_.data(), 4, decoderOutNames_,
                 decoderOutValues_.data(), 3);
  }

 private:
  template <typename T>
  Ort::Value tensor(T* data, std::size_t count, const std::int64_t* shape, std::size_t rank) {
    return Ort::Value::CreateTensor<T>(info_, data, count, shape, rank);
  }

  Ort::Env env_;
  Ort::MemoryInfo info_;
  Ort::Session joint_;
  Ort::Session decoder_;
  std::vector<float> encoderStep_, decoderStep_, hIn_, cIn_, hOut_, cOut_, decoderOut_;
  float tokenProb_ = 0;
  std::int32_t tokenId_ = 0, duration_ = 0, target_ = 100, targetLength_ = 1;
  std::vector<Ort::Value> jointIn_, jointOut_, decoderIn_, decoderOutValues_;
  const char* jointInNames_[2] = {"encoder_step", "decoder_step"};
  const char* jointOutNames_[3] = {"token_id", "token_prob", "duration"};
  const char* decoderInNames_[4] = {"targets", "target_length", "h_in", "c_in"};
  const char* decoderOutNames_[3] = {"decoder", "h_out", "c_out"};
};

// Allocations of calls of two lengths: the difference divided by the difference in steps is what
// one step allocates once a call has started; the rest is the call's fixed setup.
void BM_DecodeAllocations(benchmark::State& state) {
  constexpr int shortFrames = 100, longFrames = 600;
  const auto shortEncoder = alternatingFrames(shortFrames);
  const auto longEncoder = alternatingFrames(longFrames);
  decodeOnce(longEncoder, longFrames);  // first runs create the arrays' runtime tensors

  BareRuntime bare;
  bare.runJoint();
  bare.runDecoder();

  long long longCall = 0, shortCall = 0, bareJoint = 0, bareDecoder = 0;
  int longRuns = 0, shortRuns = 0;
  for (auto _ : state) {
    longCall = allocationsOf([&] { longRuns = decodeOnce(longEncoder, longFrames); });
    shortCall = allocationsOf([&] { shortRuns = decodeOnce(shortEncoder, shortFrames); });
    bareJoint = allocationsOf([&] { bare.runJoint(); });
    bareDecoder = allocationsOf([&] { bare.runDecoder(); });
  }
  const double steps = longFrames - shortFrames;  // one joint decision per frame
  const double decoderRunsPerStep = static_cast<double>(longRuns - shortRuns) / steps;
  const double perStep = static_cast<double>(longCall - shortCall) / steps;
  const double runtimePerStep = static_cast<double>(bareJoint) + decoderRunsPerStep * bareDecoder;
  state.counters["steps_per_call"] = longFrames;
  state.counters["decoder_runs_per_call"] = longRuns;
  state.counters["allocs_per_call"] = static_cast<double>(longCall);
  state.counters["allocs_setup"] = static_cast<double>(longCall) - perStep * longFrames;
  state.counters["allocs_per_step"] = perStep;
  state.counters["runtime_allocs_per_step"] = runtimePerStep;
  state.counters["own_allocs_per_step"] = perStep - runtimePerStep;
  state.counters["bare_joint_run_allocs"] = static_cast<double>(bareJoint);
  state.counters["bare_decoder_run_allocs"] = static_cast<double>(bareDecoder);
}
BENCHMARK(BM_DecodeAllocations)->Iterations(5);

void BM_DecodeStepOverBareRuntime(benchmark::State& state) {
  constexpr int frames = 600;
  const auto encoder = alternatingFrames(frames);
  BareRuntime bare;
  int decoderRuns = decodeOnce(encoder, frames);

  using Clock = std::chrono::steady_clock;
  Clock::duration layer{}, runtime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    decoderRuns = decodeOnce(encoder, frames);
    const auto t1 = Clock::now();
    for (int i = 0; i < frames; ++i) bare.runJoint();
    for (int i = 0; i < decoderRuns; ++i) bare.runDecoder();
    const auto t2 = Clock::now();
    layer += t1 - t0;
    runtime += t2 - t1;
  }
  const double steps = static_cast<double>(state.iterations()) * frames;
  state.counters["decoder_us_per_step"] =
      std::chrono::duration<double, std::micro>(layer).count() / steps;
  state.counters["bare_us_per_step"] =
      std::chrono::duration<double, std::micro>(runtime).count() / steps;
  state.counters["ratio"] =
      std::chrono::duration<double>(layer).count() / std::chrono::duration<double>(runtime).count();
}
BENCHMARK(BM_DecodeStepOverBareRuntime)->MinTime(3.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
