// The offline clustering stages at the sizes of hour-long recordings: agglomerative clustering
// (n = 1000, 4000, 16000 embeddings of 256 values), VBx (T = 2000, 8000, 32000 frames of 128
// values with 10, 20, 30 speakers) and k-means (the same frame and speaker counts, 256 values).
// Each run reports the peak resident memory it added. bench/offline_clustering_compare.py runs
// this program beside the Python reference implementations on the same data and prints the
// ratios; run alone, the program makes its own data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "speech/Diarizer/Offline/Clustering/AHCClustering.h"
#include "speech/Diarizer/Offline/Clustering/KMeansClustering.h"
#include "speech/Diarizer/Offline/Clustering/VBxClustering.h"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;

// Passed to every k-means call, so repeated iterations over the same rows start from the same
// seed.
constexpr std::uint64_t kKMeansSeed = 12345;

// Folder of the compare script's data, or none.
const char* dataDir() { return std::getenv("TESSAPHON_CLUSTERING_BENCH_DATA"); }

// Reads a headerless file of T values in the host's byte order. A file that cannot be opened
// throws, which keeps a missing data file from turning into an empty input.
template <typename T>
std::vector<T> readRaw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  in.seekg(0, std::ios::end);
  // The element count comes from the end offset, so a partial value at the tail is dropped: 20
  // bytes read as doubles give 2 values.
  std::vector<T> values(static_cast<std::size_t>(in.tellg()) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()),
          static_cast<std::streamsize>(values.size() * sizeof(T)));
  return values;
}

// Splits row-major values into rows of `dim`. The row count follows from the data alone: 512,000
// values at 256 per row give 2000 rows, and a leftover shorter than one row is ignored.
Rows toRows(const std::vector<double>& flat, std::size_t dim) {
  Rows rows(flat.size() / dim);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].assign(flat.begin() + static_cast<std::ptrdiff_t>(i * dim),
                   flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
  }
  return rows;
}

// Speakers as Gaussian blobs: `speakers` centres, rows scattered around them.
Rows blobs(std::size_t n, std::size_t dim, int speakers, std::vector<int>* truth = nullptr) {
  // Seeding from the shape makes the data repeatable for each size; n = 1000 with dim = 256 seeds
  // with 31256.
  std::mt19937_64 rng(n * 31 + dim);
  std::normal_distribution<double> normal;
  Rows centres(static_cast<std::size_t>(speakers), std::vector<double>(dim));
  for (auto& c : centres) {
    for (double& v : c) v = normal(rng);
  }
  Rows rows(n, std::vector<double>(dim));
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::size_t>(rng() % static_cast<std::uint64_t>(speakers));
    // Pushed in row order, so entry i of `truth` is the centre that row i was drawn from.
    if (truth) truth->push_back(static_cast<int>(s));
    for (std::size_t k = 0; k < dim; ++k) rows[i][k] = centres[s][k] + 0.6 * normal(rng);
  }
  return rows;
}

// With the data folder set, `n` and `speakers` do not shape the result: the file named by the
// caller decides the row count. Otherwise the rows are generated.
Rows loadOr(const std::string& name, std::size_t n, std::size_t dim, int speakers) {
  if (const char* dir = dataDir()) return toRows(readRaw<double>(fs::path(dir) / name), dim);
  return blobs(n, dim, speakers);
}

int speakersFor(std::int64_t frames) { return frames <= 2000 ? 10 : frames <= 8000 ? 20 : 30; }

// Runs `body` once per iteration and reports the largest resident growth it caused.
template <typename Body>
void measure(benchmark::State& state, Body&& body) {
  // Callers build their input before this runs, so it counts in the baseline and not in the
  // growth. An unavailable reading becomes 0.
  double peakExtra = 0;
  for (auto _ : state) {
    // Without the reset, an earlier and higher peak would hide what this run of `body` adds.
    tessaphon::bench::resetPeak();
    const double before = tessaphon::bench::peakResidentBytes().value_or(0);
    body();
    const double after = tessaphon::bench::peakResidentBytes().value_or(0);
    peakExtra = std::max(peakExtra, after - before);
  }
  state.counters["peak_extra_MB"] = peakExtra / 1e6;
}

void BM_AHC(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Rows rows = loadOr("ahc_" + std::to_string(n) + ".f64", n, 256, 10);
  const tessaphon::AHCClustering ahc;
  measure(state, [&] { benchmark::DoNotOptimize(ahc.cluster(rows, 0.6)); });
}

void BM_VBx(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const int speakers = speakersFor(state.range(0));
  std::vector<int> labels;
  Rows rows;
  std::vector<double> phi(128);
  if (const char* dir = dataDir()) {
    const std::string stem = "vbx_" + std::to_string(frames);
    rows = toRows(readRaw<double>(fs::path(dir) / (stem + ".f64")), 128);
    // The labels are stored as 64-bit integers and narrowed to the int that `refine` is given
    // here, one per frame row.
    for (std::int64_t l : readRaw<std::int64_t>(fs::path(dir) / (stem + ".labels"))) {
      labels.push_back(static_cast<int>(l));
    }
    phi = readRaw<double>(fs::path(dir) / "vbx_phi.f64");
  } else {
    rows = blobs(frames, 128, speakers, &labels);
    // Falls linearly over the 128 dimensions, from 8.0 at d = 0 to 0.5 at d = 127.
    for (std::size_t d = 0; d < 128; ++d) phi[d] = 8.0 - 7.5 * static_cast<double>(d) / 127.0;
  }
  // Built after both branches because it takes `phi`, which either the file or the formula has
  // filled by now.
  const tessaphon::VBxClustering vbx(tessaphon::OfflineDiarizerConfig::defaults(),
                                     tessaphon::PLDATransform(nullptr, phi));
  std::size_t iterations = 0;
  measure(state, [&] {
    const auto out = vbx.refine(rows, labels);
    // Overwritten on each run, so the counter shows the length of `elbos` from the last one.
    iterations = out.elbos.size();
    benchmark::DoNotOptimize(out);
  });
  state.counters["vbx_iterations"] = static_cast<double>(iterations);
}

void BM_KMeans(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const int speakers = speakersFor(state.range(0));
  const Rows rows = loadOr("kmeans_" + std::to_string(frames) + ".f64", frames, 256, speakers);
  measure(state, [&] {
    benchmark::DoNotOptimize(
        tessaphon::KMeansClustering::clusterWithCentroids(rows, speakers, 100, kKMeansSeed));
  });
}

// One iteration here, so its peak counter comes from a single run; the other two report the
// largest of three.
BENCHMARK(BM_AHC)->Arg(1000)->Arg(4000)->Arg(16000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VBx)->Arg(2000)->Arg(8000)->Arg(32000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KMeans)->Arg(2000)->Arg(8000)->Arg(32000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
