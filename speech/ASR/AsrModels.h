#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/base/TypedError.h"
#include "platform/ml/MLModel.h"
#include "speech/ASR/ANEOptimizer.h"
#include "speech/Shared/Repo.h"

namespace tessaphon {

// The model generation of the recogniser; v3 is the default everywhere.
enum class AsrModelVersion { v2, v3 };

// The hub repository of a generation.
Repo repoOf(AsrModelVersion version);

// The cases of AsrModelsError, named there as AsrModelsError::Kind.
enum class AsrModelsErrorKind {
  modelNotFound,
  downloadFailed,
  loadingFailed,
  modelCompilationFailed,
};

// Failures of preparing the recogniser's models. what() is the fixed description of the case.
// message() is the payload of the three message cases; empty for modelNotFound.
class AsrModelsError : public TypedError<AsrModelsErrorKind> {
 public:
  // "ASR model '<name>' not found at: <path>"
  static AsrModelsError modelNotFound(std::string name, std::filesystem::path location);
  // "Failed to download ASR models: <message>"
  static AsrModelsError downloadFailed(std::string message);
  // "Failed to load ASR models: <message>"
  static AsrModelsError loadingFailed(std::string message);
  // "Failed to compile ASR models: <message>. Try deleting the models and re-downloading."
  static AsrModelsError modelCompilationFailed(std::string message);

  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& location() const noexcept { return location_; }
  const std::string& errorDescription() const noexcept { return localizedDescription(); }

 private:
  AsrModelsError(Kind kind, std::string name, std::filesystem::path location, std::string message);

  std::string name_;
  std::filesystem::path location_;
};

// The recogniser's bundle of loaded models: the four networks of one generation, the
// configuration they were loaded with, the token vocabulary and the generation. A value record;
// copies share the loaded models.
//
// Every folder argument is a repository folder (its last component is the repository's folder
// name); the operations work in its parent, where the loader places and finds the repository.
struct AsrModels {
  using Vocabulary = std::unordered_map<std::int64_t, std::string>;

  ml::MLModelPtr encoder;
  ml::MLModelPtr preprocessor;
  ml::MLModelPtr decoder;
  ml::MLModelPtr joint;
  ml::MLModelConfiguration configuration;
  Vocabulary vocabulary;
  AsrModelVersion version;

  AsrModels(ml::MLModelPtr encoder, ml::MLModelPtr preprocessor, ml::MLModelPtr decoder,
            ml::MLModelPtr joint, ml::MLModelConfiguration configuration, Vocabulary vocabulary,
            AsrModelVersion version);

  // The four compiled model folders; the vocabulary is not among them.
  static const std::set<std::string>& requiredModelNames();
  // The bundle always carries a separate preprocessor.
  static constexpr bool usesSplitFrontend = true;

  // CPU and Neural Engine, low-precision accumulation on the GPU allowed.
  static ml::MLModelConfiguration defaultConfiguration();
  // The units ANEOptimizer picks for the model type, or CPU only when the environment has "CI".
  static ml::MLModelConfiguration optimizedConfiguration(ANEOptimizer::ModelType modelType,
                                                         bool enableFP16);
  // Options with no output backings.
  static ml::MLPredictionOptions optimizedPredictionOptions();

  // Loads the four models (the preprocessor always on the CPU alone) and the vocabulary,
  // fetching the repository first when a model is missing. Throws AsrModelsError, or the
  // loader's errors unchanged.
  static AsrModels load(const std::filesystem::path& directory,
                        const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                        AsrModelVersion version = AsrModelVersion::v3);
  // Makes sure the generation is in the cache and returns its repository folder. With `force`
  // the folder is deleted first; a folder that is not a repository folder of this generation is
  // refused with AsrModelsError::downloadFailed and nothing is deleted.
  static std::filesystem::path download(
      const std::optional<std::filesystem::path>& directory = std::nullopt, bool force = false,
      AsrModelVersion version = AsrModelVersion::v3);
  static AsrModels downloadAndLoad(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3);
  static AsrModels loadFromCache(
      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3);
  static AsrModels loadWithAutoRecovery(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt);
  // `enableFP16` is accepted and not consulted.
  static AsrModels loadWithANEOptimization(
      const std::optional<std::filesystem::path>& directory = std::nullopt, bool enableFP16 = true);

  // Application data / "Tessaphon" / "Models" / the generation's folder name.
  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
  static std::filesystem::path defaultCacheDirectory();

  // Whether the four models and the vocabulary exist in the generation's folder beside
  // `directory`.
  static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version);
  // The same, with the generation read from the path (v2 when it names the v2 folder).
  static bool modelsExist(const std::filesystem::path& directory);

  // Whether each model of the cached generation loads; every failure is logged and gives false.
  static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3);
};

}  // namespace tessaphon
