// Cost of one prediction through the model runtime layer against the bare runtime call on the
// same tiny model, inputs and pre-allocated output. Both run alternately in one process so the
// ratio holds while the machine's speed drifts.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <chrono>

#include "platform/ml/MLModel.h"
#include "platform/ml/RuntimeTelemetry.h"

using namespace tessaphon::ml;

namespace {

MLMultiArrayPtr row(float base) {
  auto a = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32);
  for (int i = 0; i < 4; ++i) a->setValue(i, base + i);
  return a;
}

void BM_PredictionOverhead(benchmark::State& state) {
  const std::string folder = std::string(TESSAPHON_FIXTURE_DIR) + "/ml_add.mlmodelc";
  MLModelConfiguration configuration;
  configuration.intraOpThreads = 1;
  auto model = MLModel::load(folder, configuration);

  auto x = row(1), y = row(10), z = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32);
  MLDictionaryFeatureProvider input({{"x", MLFeatureValue(x)}, {"y", MLFeatureValue(y)}});
  MLPredictionOptions options;
  options.outputBackings["z"] = z;

  // The bare runtime: its own session with the same settings, tensors made once.
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(1);
  so.SetInterOpNumThreads(1);
  so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  Ort::Session session(env, (folder + "/model.onnx").c_str(), so);
  auto info = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  const int64_t shape[] = {1, 4};
  float xb[4] = {1, 2, 3, 4}, yb[4] = {10, 11, 12, 13}, zb[4];
  Ort::Value inputs[] = {Ort::Value::CreateTensor<float>(info, xb, 4, shape, 2),
                         Ort::Value::CreateTensor<float>(info, yb, 4, shape, 2)};
  Ort::Value outputs[] = {Ort::Value::CreateTensor<float>(info, zb, 4, shape, 2), Ort::Value(nullptr)};
  const char* inNames[] = {"x", "y"};
  const char* outNames[] = {"z", "idx"};

  using Clock = std::chrono::steady_clock;
  Clock::duration layer{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto result = model->prediction(input, options);
    auto t1 = Clock::now();
    outputs[1] = Ort::Value(nullptr);
    session.Run(Ort::RunOptions{nullptr}, inNames, inputs, 2, outNames, outputs, 2);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(result);
    layer += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["layer_us"] = std::chrono::duration<double, std::micro>(layer).count() / n;
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(layer).count() /
                            std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_PredictionOverhead)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
