// The offline diarizer end to end on the fixture models, with the default configuration (10 s
// windows, 2 s step), on recordings of 10 and 60 minutes of three speakers taking turns, written
// at start-up as raw 16 kHz samples and read through the disk-backed sample source.
//
// Counters: the recording's minutes and sample megabytes; the peak resident memory before and
// after a run (VmHWM, reset before each run; the mapped sample pages a run touches count in it)
// and its growth; the stage times of the result; and, for segmentation and embedding, the share
// of the stage spent outside model calls (the stage time minus the model time the stages report
// in their timing lines, over the stage time). Clustering and post-processing call no model.
//
//   offline_diarizer_bench --benchmark_filter=Pipeline/10

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "platform/log/LogBackend.h"
#include "platform/log/RecordingBackend.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaphon;

constexpr int kRate = 16000;

fs::path gFolder;

// Three speakers (one local slot each) in turns of 4.4 to 7.6 s with short pauses: the fixture
// signal c + a sin(2 pi 1000 t) of tests/fixtures/offline_diarizer_models.py, written in blocks.
fs::path writeRecording(int minutes) {
  const fs::path path = gFolder / ("recording-" + std::to_string(minutes) + ".raw");
  if (fs::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  const std::int64_t total = static_cast<std::int64_t>(minutes) * 60 * kRate;
  std::vector<float> block;
  std::int64_t n = 0;
  int turn = 0;
  while (n < total) {
    const int speaker = turn % 3;
    const double seconds = 4.4 + 0.8 * (turn % 5);
    const auto speech = static_cast<std::int64_t>(seconds * kRate);
    const auto pause = static_cast<std::int64_t>(0.4 * kRate);
    block.clear();
    for (std::int64_t i = 0; i < speech + pause && n + i < total; ++i) {
      const double t = static_cast<double>(n + i) / kRate;
      if (i < speech) {
        const double c = 0.1 * (speaker + 1);
        const double a = 0.04 * (speaker + 1);
        block.push_back(static_cast<float>(c + a * std::sin(2.0 * M_PI * 1000.0 * t)));
      } else {
        block.push_back(0.0f);
      }
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(float)));
    n += static_cast<std::int64_t>(block.size());
    ++turn;
  }
  return path;
}

const OfflineDiarizerModels& models() {
  static const OfflineDiarizerModels set = [] {
    const fs::path repo = gFolder / "models" / "speaker-diarization-coreml";
    fs::create_directories(repo);
    const fs::path fixtures =
        fs::path(TESSAPHON_FIXTURE_DIR) / "offline_diarizer" / "speaker-diarization-coreml";
    for (const char* name : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                             "PldaRho.mlmodelc"}) {
      fs::create_directory_symlink(fixtures / name, repo / name);
    }
    fs::copy_file(fixtures / "plda-parameters.json", repo / "plda-parameters.json");
    return OfflineDiarizerModels::load(gFolder / "models");
  }();
  return set;
}

// Milliseconds after `key` in the last debug line of `category` that holds it.
double reported(const logging::RecordingBackend& log, const std::string& category,
                const std::string& key) {
  const std::regex pattern(key + "=([0-9.]+)ms");
  double value = 0;
  for (const auto& entry : log.entries()) {
    std::smatch match;
    if (entry.category == category && std::regex_search(entry.message, match, pattern)) {
      value = std::stod(match[1].str());
    }
  }
  return value;
}

void BM_Pipeline(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const fs::path path = writeRecording(minutes);
  const DiskBackedAudioSampleSource source(DiskBackedAudioSampleSource::MappedData::mapFile(path),
                                           path);
  OfflineDiarizerManager manager(OfflineDiarizerConfig::defaults());
  manager.initialize(models());

  auto log = std::make_shared<logging::RecordingBackend>();
  log->setEnabled(logging::LogType::info, false);
  const logging::ScopedLogBackend scope(log);
  double before = 0, after = 0;
  DiarizationResult result;
  for (auto _ : state) {
    log->clear();
    bench::resetPeak();
    before = bench::peakResidentBytes().value_or(0);
    result = manager.process(source, 0.0);
    after = bench::peakResidentBytes().value_or(0);
  }
  constexpr double kMB = 1024.0 * 1024.0;
  const auto& t = *result.timings;
  const double segmentationModel = reported(*log, "OfflineSegmentation", "predictionTotal");
  const double embeddingModel = reported(*log, "OfflineEmbedding", "fbankTotal") +
                                reported(*log, "OfflineEmbedding", "embeddingTotal") +
                                reported(*log, "OfflineEmbedding", "pldaTotal");
  const auto outside = [](double stageSeconds, double modelMs) {
    return stageSeconds > 0 ? (stageSeconds - modelMs / 1000.0) / stageSeconds : 0.0;
  };
  state.counters["minutes"] = minutes;
  state.counters["samples_MB"] = static_cast<double>(source.sampleCount()) * 4 / kMB;
  state.counters["vmhwm_before_MB"] = before / kMB;
  state.counters["vmhwm_after_MB"] = after / kMB;
  state.counters["peak_growth_MB"] = (after - before) / kMB;
  state.counters["segments"] = static_cast<double>(result.segments.size());
  state.counters["speakers"] = static_cast<double>(result.speakerDatabase->size());
  state.counters["segmentation_s"] = t.segmentationSeconds();
  state.counters["embedding_s"] = t.embeddingExtractionSeconds();
  state.counters["clustering_s"] = t.speakerClusteringSeconds();
  state.counters["post_s"] = t.postProcessingSeconds();
  state.counters["segmentation_outside_model"] = outside(t.segmentationSeconds(), segmentationModel);
  state.counters["embedding_outside_model"] = outside(t.embeddingExtractionSeconds(), embeddingModel);
}
BENCHMARK(BM_Pipeline)->Arg(10)->Arg(60)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "tessaphon-offline-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  gFolder = pattern;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(gFolder, ignored);
  return 0;
}
