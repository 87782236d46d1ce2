// The loader half of DownloadUtils: cache check, download when needed, per-model checks and
// loads, and the single delete-and-retry.
#include <chrono>
#include <system_error>

#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "platform/net/TemporaryFile.h"
#include "speech/Shared/DownloadUtils.h"
#include "speech/Shared/RepositoryLock.h"
#include "speech/Shared/SystemInfo.h"

namespace tessaphon {

namespace fs = std::filesystem;

namespace {

bool existsAt(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

bool isFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The network of a compiled model folder, beside the "coremldata.bin" marker.
constexpr const char* kNetworkFile = "model.onnx";

}  // namespace

DownloadUtils::Models DownloadUtils::loadModels(Repo repo,
                                                const std::vector<std::string>& modelNames,
                                                const fs::path& directory,
                                                ml::MLComputeUnits computeUnits,
                                                const std::optional<std::string>& variant,
                                                std::stop_token stop) {
  SystemInfo::logOnce(logger());
  // Another process (or thread) loading, fetching or deleting this repository would otherwise
  // delete files under this load, or this retry delete its files.
  const RepositoryLock lock(directory / repo.folderName(), stop);
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, stop);
  } catch (const net::CancellationError&) {
    throw;  // the caller asked to stop: neither delete what is there nor fetch it again
  } catch (const std::exception& error) {
    logger().warning(std::string("First load failed: ") + error.what());
  } catch (...) {
    logger().warning("First load failed: unknown error");
  }
  logger().info("Deleting cache and re-downloading\u2026");
  std::error_code ignored;  // a folder that is already gone is fine
  fs::remove_all(directory / repo.folderName(), ignored);
  return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, stop);
}

DownloadUtils::Models DownloadUtils::loadModelsOnce(Repo repo,
                                                    const std::vector<std::string>& modelNames,
                                                    const fs::path& directory,
                                                    ml::MLComputeUnits computeUnits,
                                                    const std::optional<std::string>& variant,
                                                    std::stop_token stop) {
  SystemInfo::logOnce(logger());
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) throw net::fileError(error.value(), directory, "Could not create the folder");

  const std::string folderName = repo.folderName();
  const fs::path repoFolder = directory / folderName;
  bool complete = true;
  for (const auto& entry : ModelNames::getRequiredModelNames(repo, variant)) {
    if (!existsAt(repoFolder / entry)) {
      complete = false;
      break;
    }
  }
  if (complete) {
    logger().info("Found " + folderName + " locally, no download needed");
  } else {
    logger().info("Models not found in cache at " + repoFolder.string());
    downloadRepo(repo, directory, variant, stop);
  }

  ml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;

  Models models;
  for (const auto& name : modelNames) {
    const fs::path modelPath = repoFolder / name;
    if (!existsAt(modelPath)) {
      throw PlatformError::file(PlatformError::fileNoSuchFile, modelPath.string(),
                                "Model file not found: " + name);
    }
    if (!isFolder(modelPath)) {
      throw PlatformError::file(PlatformError::fileReadCorruptFile, modelPath.string(),
                                "Model path is not a directory: " + name);
    }
    const fs::path marker = modelPath / "coremldata.bin";
    if (!existsAt(marker)) {
      logger().error("Missing coremldata.bin in " + name);
      throw PlatformError::file(PlatformError::fileReadCorruptFile, marker.string(),
                                "Missing coremldata.bin in model: " + name);
    }
    // The marker alone is not a model here: without its network the folder is as corrupt as
    // one without the marker.
    const fs::path network = modelPath / kNetworkFile;
    if (!existsAt(network)) {
      logger().error(std::string("Missing ") + kNetworkFile + " in " + name);
      throw PlatformError::file(PlatformError::fileReadCorruptFile, network.string(),
                                std::string("Missing ") + kNetworkFile + " in model: " + name);
    }
    const auto start = std::chrono::steady_clock::now();
    auto model = ml::MLModel::load(modelPath, configuration);
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    models[name] = std::move(model);
    logger().info("Compiled model " + name + " in " + text::fixed(elapsed.count(), 2) +
                  " ms :: " + SystemInfo::summary());
  }
  return models;
}

}  // namespace tessaphon
