/*
 * Finds, loads and pairs the segmentation and embedding models. The directory-based entry points
 * all end in download, which leaves caching and fetching to the shared loader and then picks the
 * two models out of its answer. The overload taking two model paths bypasses that loader and opens
 * the files directly. Either way the elapsed time is stored with the pair.
 */
#include "speech/Diarizer/Core/DiarizerModels.h"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/ApplicationSupport.h"
#include "speech/Shared/DownloadUtils.h"
#include "speech/Shared/ModelNames.h"

namespace tessaphon {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

DiarizerModels::DiarizerModels(ml::MLModelPtr segmentation, ml::MLModelPtr embedding,
                               double compilationDuration)
    : segmentationModel(std::move(segmentation)),
      embeddingModel(std::move(embedding)),
      compilationDuration(compilationDuration) {}

const std::set<std::string>& DiarizerModels::requiredModelNames() {
  return ModelNames::Diarizer::requiredModels();
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& directory,
                                        const std::optional<ml::MLModelConfiguration>& configuration) {
  const AppLogger logger("DiarizerModels");
  logger.info("Checking for diarizer models...");
  const auto start = Clock::now();
  const std::filesystem::path folder = directory ? *directory : defaultModelsDirectory();
  const ml::MLModelConfiguration config =
      configuration ? *configuration : defaultConfiguration();
  const auto& required = requiredModelNames();
  const std::vector<std::string> names(required.begin(), required.end());

  // The loader always works in parent / "speaker-diarization-coreml". "/a/b/" names the folder
  // b, as "/a/b" does: its parent is /a, not /a/b.
  const std::filesystem::path normal = folder.lexically_normal();
  // Only the parent of the given folder matters: "/data/custom" makes the loader work in
  // "/data/speaker-diarization-coreml". With a trailing slash the normal form has no file name, so
  // the first parent_path only strips the slash and the second goes up: "/a/b/" to "/a/b" to "/a".
  const std::filesystem::path parent =
      normal.has_filename() ? normal.parent_path() : normal.parent_path().parent_path();
  auto models = DownloadUtils::loadModels(Repo::diarizer, names, parent, config.computeUnits);
  auto segmentation = models.find(ModelNames::Diarizer::segmentationFile);
  auto embedding = models.find(ModelNames::Diarizer::embeddingFile);
  // A null pointer under a name counts as missing, so a pair returned from here holds two non-null
  // models.
  if (segmentation == models.end() || !segmentation->second || embedding == models.end() ||
      !embedding->second) {
    throw DiarizerError::modelDownloadFailed();
  }
  return DiarizerModels(segmentation->second, embedding->second, secondsSince(start));
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                    const std::optional<ml::MLModelConfiguration>& configuration) {
  return download(directory ? *directory : defaultModelsDirectory(), configuration);
}

// Makes no check of its own; whether anything is downloaded is up to the loader behind download.
DiarizerModels DiarizerModels::downloadIfNeeded(
    const std::optional<std::filesystem::path>& directory,
    const std::optional<ml::MLModelConfiguration>& configuration) {
  return download(directory, configuration);
}

// Two paths select this overload; a single path goes to the directory version above. The whole
// configuration reaches the runtime here, not just its compute units.
DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const std::optional<ml::MLModelConfiguration>& configuration) {
  const AppLogger logger("DiarizerModels");
  logger.info("Loading predownloaded models");
  const ml::MLModelConfiguration config =
      configuration ? *configuration : defaultConfiguration();
  const auto start = Clock::now();
  auto segmentation = ml::MLModel::load(localSegmentationModel, config);
  auto embedding = ml::MLModel::load(localEmbeddingModel, config);
  return DiarizerModels(std::move(segmentation), std::move(embedding), secondsSince(start));
}

// The last part has to be the folder name the loader appends itself: download strips it and the
// loader puts it back, so the default directory and the folder in use agree.
std::filesystem::path DiarizerModels::defaultModelsDirectory() {
  return modelCacheDirectory() / Repo(Repo::diarizer).folderName();
}

ml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
  ml::MLModelConfiguration config;
  config.allowLowPrecisionAccumulationOnGPU = true;
  // The environment is read at every call, so a change applies to the next load.
  config.computeUnits = std::getenv("CI") != nullptr ? ml::MLComputeUnits::cpuAndNeuralEngine
                                                      : ml::MLComputeUnits::all;
  return config;
}

}  // namespace tessaphon
