// The online diarizer on the fixture models (tests/fixtures/diarizer_models.py):
//  - pipeline throughput in seconds of audio per second on the 36 s fixture recording, and the
//    share of its time spent outside model calls: every iteration also makes, on the bare model
//    layer, exactly the predictions the pipeline made (one segmentation per chunk, one embedding
//    per mask above the activity threshold), so both times come from the same moments;
//  - speaker assignment against a database of N speakers (100 to 10000): time per assignment and
//    its growth with N. Each assignment refines an existing speaker, so N stays fixed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/log/LogBackend.h"
#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "speech/Diarizer/Core/DiarizerManager.h"
#include "speech/Diarizer/Core/DiarizerPipeline.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "tests/speech/Diarizer/DiarizerRecording.h"

namespace {

using namespace tessaphon;
using Clock = std::chrono::steady_clock;

const std::string kModels = std::string(TESSAPHON_FIXTURE_DIR) + "/diarizer/speaker-diarization-coreml/";

DiarizerModels loadModels() {
  ml::MLModelConfiguration configuration;
  configuration.computeUnits = ml::MLComputeUnits::cpuOnly;
  return DiarizerModels::load(kModels + "pyannote_segmentation.mlmodelc",
                              kModels + "wespeaker_v2.mlmodelc", configuration);
}

// The predictions one run of the pipeline makes, prepared once: per chunk the padded window and
// the masks whose activity reaches the threshold.
struct ModelCalls {
  std::vector<ml::MLMultiArrayPtr> windows;     // [1, 1, 160000] each
  std::vector<ml::MLMultiArrayPtr> waveforms;   // [3, 160000], one per embedding call
  std::vector<ml::MLMultiArrayPtr> masks;       // [3, 589], one per embedding call
};

ModelCalls prepareCalls(const std::vector<float>& samples, const DiarizerModels& models) {
  ModelCalls calls;
  SegmentationProcessor processor;
  const std::size_t chunk = 160000;
  for (std::size_t start = 0; start < samples.size(); start += chunk) {
    auto window = ml::MLMultiArray::make({1, 1, 160000}, ml::MLMultiArrayDataType::float32);
    const std::size_t length = std::min(chunk, samples.size() - start);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), length, window->data<float>());
    calls.windows.push_back(window);
    const std::span<const float> audio(window->data<float>(), 160000);
    const auto frames = processor.getSegments(audio, *models.segmentationModel, 160000).segments[0];
    for (const auto& mask : diarizer_pipeline::overlapFreeMasks(frames)) {
      float activity = 0;
      for (float v : mask) activity += v;
      if (activity < DiarizerConfig::defaults().minActiveFramesCount) continue;
      auto waveform = ml::MLMultiArray::make({3, 160000}, ml::MLMultiArrayDataType::float32);
      std::copy_n(audio.begin(), 160000, waveform->data<float>());
      auto maskArray = ml::MLMultiArray::make({3, static_cast<std::int64_t>(mask.size())},
                                              ml::MLMultiArrayDataType::float32);
      std::copy(mask.begin(), mask.end(), maskArray->data<float>());
      calls.waveforms.push_back(waveform);
      calls.masks.push_back(maskArray);
    }
  }
  return calls;
}

double runModelCalls(const ModelCalls& calls, const DiarizerModels& models) {
  const auto start = Clock::now();
  for (const auto& window : calls.windows) {
    const ZeroCopyDiarizerFeatureProvider input({{"audio", ml::MLFeatureValue(window)}});
    benchmark::DoNotOptimize(models.segmentationModel->prediction(input));
  }
  for (std::size_t i = 0; i < calls.masks.size(); ++i) {
    const ZeroCopyDiarizerFeatureProvider input(
        {{"waveform", ml::MLFeatureValue(calls.waveforms[i])},
         {"mask", ml::MLFeatureValue(calls.masks[i])}});
    benchmark::DoNotOptimize(models.embeddingModel->prediction(input));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PipelineThroughput(benchmark::State& state) {
  logging::ScopedLogBackend quiet(std::make_shared<logging::NullBackend>());
  const auto samples = testing::renderTones(testing::fixtureTones(), testing::fixtureSeconds);
  const DiarizerModels models = loadModels();
  const ModelCalls calls = prepareCalls(samples, models);
  double pipelineSeconds = 0;
  double modelSeconds = 0;
  for (auto _ : state) {
    // A fresh manager each time, so every run meets the same empty database.
    DiarizerManager manager;
    manager.initialize(models);
    const auto start = Clock::now();
    auto result = manager.performCompleteDiarization(samples);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(result);
    state.SetIterationTime(elapsed);
    pipelineSeconds += elapsed;
    modelSeconds += runModelCalls(calls, models);
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(testing::fixtureSeconds * static_cast<double>(state.iterations()) /
                         pipelineSeconds);
  state.counters["outside_models_pct"] =
      benchmark::Counter(100.0 * (pipelineSeconds - modelSeconds) / pipelineSeconds);
  state.counters["model_calls"] =
      benchmark::Counter(static_cast<double>(calls.windows.size() + calls.masks.size()));
}
BENCHMARK(BM_PipelineThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::vector<float> randomUnit(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> v(256);
  float sum = 0;
  for (float& x : v) {
    x = normal(random);
    sum += x * x;
  }
  for (float& x : v) x /= std::sqrt(sum);
  return v;
}

void BM_AssignSpeaker(benchmark::State& state) {
  logging::ScopedLogBackend quiet(std::make_shared<logging::NullBackend>());
  const auto count = static_cast<std::size_t>(state.range(0));
  std::mt19937 random(42);
  SpeakerManager database(0.7f * 1.2f, 0.7f * 0.8f, 1.0f, 2.0f);
  std::vector<Speaker> speakers;
  std::vector<std::vector<float>> embeddings;
  for (std::size_t i = 0; i < count; ++i) {
    embeddings.push_back(randomUnit(random));
    speakers.emplace_back(std::to_string(i + 1), std::nullopt, embeddings.back(), 2.0f);
  }
  database.initializeKnownSpeakers(speakers);
  // Queries close to stored speakers (a little noise), visited in a fixed random order.
  std::vector<std::vector<float>> queries;
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (std::size_t i = 0; i < 256; ++i) {
    auto q = embeddings[random() % count];
    for (float& x : q) x += noise(random);
    queries.push_back(std::move(q));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto answer = database.assignSpeaker(queries[next], 2.0f);
    benchmark::DoNotOptimize(answer);
    next = (next + 1) % queries.size();
  }
  state.SetComplexityN(static_cast<std::int64_t>(count));
  if (database.speakerCount() != static_cast<std::int64_t>(count)) {
    state.SkipWithError("the database grew: a query founded a speaker");
  }
}
BENCHMARK(BM_AssignSpeaker)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
