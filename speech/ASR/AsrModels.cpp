/*
 * Locates, downloads and loads the speech models and the vocabulary that make up one recogniser
 * bundle. Callers pass the repository folder while the loader works in its parent, so paths are
 * reduced to that parent and the version's own folder name is appended again. download() puts the
 * files in place, load() turns them into an AsrModels, and downloadAndLoad() runs the two in that
 * order. The vocabulary is not a model the loader looks after, so both routes check for it
 * themselves and fetch it when it is absent.
 */
#include "speech/ASR/AsrModels.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "platform/net/TemporaryFile.h"
#include "speech/ASR/TokenText.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/ApplicationSupport.h"
#include "speech/Shared/DownloadUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/RepositoryLock.h"

namespace tessaphon {

namespace fs = std::filesystem;

namespace {

// The function-local static is built on first use, and the language makes that first use
// thread-safe.
const AppLogger& logger() {
  static const AppLogger instance("AsrModels");
  return instance;
}

// Looks at the entry itself and does not follow a symbolic link, so a link whose target is gone
// still counts as present. A failed lookup, such as a folder that may not be read, counts as
// absent.
bool existsAt(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

// "/a/b/" names the folder b, as "/a/b" does.
fs::path withoutTrailingSeparator(const fs::path& folder) {
  // "/a/./b/" normalises to "/a/b/", whose filename is empty; its parent_path() then removes just
  // the final separator and gives "/a/b". The root is left alone, as it has no shorter form.
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    return normal.parent_path();
  }
  return normal;
}

// The folder the loader works in: the parent of the repository folder.
fs::path parentOf(const fs::path& repositoryFolder) {
  // Without the stripping, "/a/b/" would yield "/a/b" instead of "/a", and the repository would be
  // looked for inside itself.
  return withoutTrailingSeparator(repositoryFolder).parent_path();
}

// The last component of the directory is replaced, not checked: "/m/x" and "/m/y" both lead to the
// version's folder under "/m". This is the same place the loader uses when it is given
// parentOf(directory).
fs::path repositoryFolderBeside(const fs::path& directory, AsrModelVersion version) {
  return parentOf(directory) / repoOf(version).folderName();
}

std::string computeUnitsLabel(ml::MLComputeUnits units) {
  switch (units) {
    case ml::MLComputeUnits::cpuOnly:
      return "cpuOnly";
    case ml::MLComputeUnits::cpuAndGPU:
      return "cpuAndGPU";
    case ml::MLComputeUnits::all:
      return "all";
    case ml::MLComputeUnits::cpuAndNeuralEngine:
      return "cpuAndNeuralEngine";
  }
  // Reached only by a value outside the listed enumerators. As the switch has no default case,
  // compilers can warn when a new enumerator is not handled.
  return "unknown(" + text::integer(static_cast<std::int64_t>(units)) + ")";
}

// The loader fetches a repository only when a model of its required set is missing, so a bundle
// whose side file went missing (a download killed while writing it) would fail on every start
// without asking the hub again. Such files are fetched here, with the files already present kept.
void fetchMissingFiles(const fs::path& directory, AsrModelVersion version) {
  const fs::path file =
      repositoryFolderBeside(directory, version) / ModelNames::ASR::vocabulary(repoOf(version));
  // The vocabulary is the only file tested here; when it is present nothing is fetched, whatever
  // else may be absent. Missing models are left to the loader.
  if (existsAt(file)) return;
  logger().info("Missing " + file.filename().string() + ", fetching the missing files of " +
                repoOf(version).folderName());
  DownloadUtils::downloadRepo(repoOf(version), parentOf(directory));
}

AsrModels::Vocabulary loadVocabulary(const fs::path& directory, AsrModelVersion version) {
  const std::string fileName = ModelNames::ASR::vocabulary(repoOf(version));
  const fs::path file = repositoryFolderBeside(directory, version) / fileName;
  // One fetch is tried, and its errors pass through unchanged. The second check is needed because
  // a download that returns normally does not prove that this file was part of it.
  if (!existsAt(file)) fetchMissingFiles(directory, version);
  if (!existsAt(file)) {
    logger().warning("Vocabulary file not found at " + file.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(fileName, file);
  }

  // The ordered type keeps keys in file order, which the rule for repeated ids below relies on.
  // Plain nlohmann::json sorts its keys, so "7" would beat "+7" and "07" wherever it stood in the
  // file.
  nlohmann::ordered_json json;
  try {
    std::ifstream in(file, std::ios::binary);
    // The errors thrown inside this block are caught just below: their details go to the log, and
    // the caller receives one loadingFailed for an unopened file and for malformed JSON alike. An
    // empty file also ends there, since it is not valid JSON.
    if (!in) {
      throw PlatformError::file(PlatformError::fileReadCorruptFile, file.string(),
                                "The file " + file.string() + " couldn't be opened.");
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      throw PlatformError::file(PlatformError::fileReadCorruptFile, file.string(),
                                "The file " + file.string() + " couldn't be read.");
    }
    json = nlohmann::ordered_json::parse(bytes);
  } catch (const std::exception& error) {
    logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " +
                   localizedDescription(error));
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }

  AsrModels::Vocabulary vocabulary;
  // Anything but an object of texts is no vocabulary at all: empty, not an error.
  const bool allTexts =
      json.is_object() &&
      std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); });
  // A single value that is not a string discards the whole table: {"1": "a", "2": 3} gives an
  // empty vocabulary, not one with a single entry.
  if (allTexts) {
    // Several keys for one id ("7", "07", "+7"): the one written last in the file wins.
    for (const auto& [key, text] : json.items()) {
      // A key that does not parse as a token id is skipped without a message, so the count logged
      // below can be smaller than the number of keys in the file.
      if (auto id = tokentext::parseTokenId(key)) {
        vocabulary[*id] = text.template get<std::string>();
      }
    }
  }
  logger().info("Loaded vocabulary with " +
                text::integer(static_cast<std::int64_t>(vocabulary.size())) + " tokens from " +
                file.string());
  return vocabulary;
}

}  // namespace

// Every version other than v2 maps to the parakeet repository, so a new enumerator would silently
// share it until it gets a case here.
Repo repoOf(AsrModelVersion version) {
  return version == AsrModelVersion::v2 ? Repo(Repo::parakeetV2) : Repo(Repo::parakeet);
}

namespace {

std::string asrModelsErrorDescription(AsrModelsErrorKind kind, const std::string& name,
                                      const fs::path& location, const std::string& message) {
  switch (kind) {
    case AsrModelsErrorKind::modelNotFound:
      return "ASR model '" + name + "' not found at: " + location.string();
    case AsrModelsErrorKind::downloadFailed:
      return "Failed to download ASR models: " + message;
    case AsrModelsErrorKind::loadingFailed:
      return "Failed to load ASR models: " + message;
    case AsrModelsErrorKind::modelCompilationFailed:
      return "Failed to compile ASR models: " + message +
             ". Try deleting the models and re-downloading.";
  }
  return {};
}

}  // namespace

// The base class is initialised before the members, so the description is composed while name and
// location still hold their values; only then are they moved into the fields.
AsrModelsError::AsrModelsError(Kind kind, std::string name, fs::path location, std::string message)
    : TypedError(kind, message, asrModelsErrorDescription(kind, name, location, message)),
      name_(std::move(name)),
      location_(std::move(location)) {}

// Each factory fills just the fields that the description of its kind reads: name and location
// here, the message in the other three.
AsrModelsError AsrModelsError::modelNotFound(std::string name, fs::path location) {
  return AsrModelsError(Kind::modelNotFound, std::move(name), std::move(location), {});
}
AsrModelsError AsrModelsError::downloadFailed(std::string message) {
  return AsrModelsError(Kind::downloadFailed, {}, {}, std::move(message));
}
AsrModelsError AsrModelsError::loadingFailed(std::string message) {
  return AsrModelsError(Kind::loadingFailed, {}, {}, std::move(message));
}
AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
  return AsrModelsError(Kind::modelCompilationFailed, {}, {}, std::move(message));
}

// In the initialiser list the outer name is the member and the inner one the parameter. Pointers
// are stored without a null check; load() has already rejected null models before it gets here.
AsrModels::AsrModels(ml::MLModelPtr encoder, ml::MLModelPtr preprocessor, ml::MLModelPtr decoder,
                     ml::MLModelPtr joint, ml::MLModelConfiguration configuration,
                     Vocabulary vocabulary, AsrModelVersion version)
    : encoder(std::move(encoder)),
      preprocessor(std::move(preprocessor)),
      decoder(std::move(decoder)),
      joint(std::move(joint)),
      configuration(configuration),
      vocabulary(std::move(vocabulary)),
      version(version) {}

const std::set<std::string>& AsrModels::requiredModelNames() {
  return ModelNames::ASR::requiredModels();
}

// load() falls back on this when the caller gives no configuration, and download() takes its
// compute units from here, so a change affects both.
ml::MLModelConfiguration AsrModels::defaultConfiguration() {
  ml::MLModelConfiguration configuration;
  configuration.computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

ml::MLModelConfiguration AsrModels::optimizedConfiguration(ANEOptimizer::ModelType modelType,
                                                           bool enableFP16) {
  ml::MLModelConfiguration configuration;
  // enableFP16 controls only this flag; the compute units are chosen independently of it.
  configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
  // Build machines have no accelerator worth waiting for: any "CI" variable, even an empty one.
  configuration.computeUnits = std::getenv("CI") != nullptr
                                   ? ml::MLComputeUnits::cpuOnly
                                   : ANEOptimizer::optimalComputeUnits(modelType);
  return configuration;
}

ml::MLPredictionOptions AsrModels::optimizedPredictionOptions() {
  return ml::MLPredictionOptions{};
}

AsrModels AsrModels::load(const fs::path& directory,
                          const std::optional<ml::MLModelConfiguration>& configuration,
                          AsrModelVersion version) {
  logger().info("Loading ASR models from: " + directory.string());
  const ml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
  const Repo repo = repoOf(version);
  const fs::path parent = parentOf(directory);

  // The preprocessor runs on the CPU whatever the configuration asks for.
  struct ModelSpec {
    const char* name;
    ml::MLComputeUnits computeUnits;
  };
  // These two are loaded one at a time because a loader call takes a single compute unit setting
  // for all the names it is given, and theirs can differ.
  const ModelSpec frontEnd[] = {
      {ModelNames::ASR::preprocessorFile, ml::MLComputeUnits::cpuOnly},
      {ModelNames::ASR::encoderFile, config.computeUnits},
  };
  ml::MLModelPtr preprocessor;
  ml::MLModelPtr encoder;
  for (const auto& spec : frontEnd) {
    auto models = DownloadUtils::loadModels(repo, {spec.name}, parent, spec.computeUnits);
    auto it = models.find(spec.name);
    // An absent or null entry is passed over here and reported after the loop, so one check covers
    // both models.
    if (it == models.end() || !it->second) continue;
    (std::string(spec.name) == ModelNames::ASR::preprocessorFile ? preprocessor : encoder) =
        it->second;
    logger().info(std::string("Loaded ") + spec.name +
                  " with compute units: " + computeUnitsLabel(spec.computeUnits));
  }
  if (!preprocessor || !encoder) {
    throw AsrModelsError::loadingFailed("Failed to load preprocessor or encoder model");
  }

  // Decoder and joint run on the same compute units, so one call can load both.
  auto models =
      DownloadUtils::loadModels(repo, {ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile},
                                parent, config.computeUnits);
  auto decoder = models.find(ModelNames::ASR::decoderFile);
  auto joint = models.find(ModelNames::ASR::jointFile);
  if (decoder == models.end() || !decoder->second || joint == models.end() || !joint->second) {
    throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");
  }

  // Read last because the loader calls above may just have fetched the repository, vocabulary
  // included.
  auto vocabulary = loadVocabulary(directory, version);
  logger().info("Successfully loaded all ASR models with optimized compute units");
  // The bundle records the configuration asked for, even though the preprocessor was loaded for
  // the CPU only.
  return AsrModels(encoder, preprocessor, decoder->second, joint->second, config,
                   std::move(vocabulary), version);
}

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force,
                             AsrModelVersion version) {
  const fs::path target = directory.value_or(defaultCacheDirectory(version));
  logger().info("Downloading ASR models to: " + target.string());

  if (force) {
    // A forced download replaces the repository folder. Anything else named here (a home
    // folder, a parent folder) is refused: the loader would not even write there.
    const std::string folderName = repoOf(version).folderName();
    // Only the last path component is compared, after a trailing separator is dropped: with a
    // repository folder named F, "/m/F" and "/m/F/" are accepted and "/m" is refused.
    if (withoutTrailingSeparator(target).filename() != folderName) {
      logger().error("Refusing to delete " + target.string() + ": it is not a " + folderName +
                     " repository folder");
      throw AsrModelsError::downloadFailed("refusing to delete " + target.string() +
                                           ": a forced download only replaces a folder named " +
                                           folderName);
    }
    // Not while another process downloads into it or loads from it.
    const RepositoryLock lock(target);
    if (existsAt(target)) {
      std::error_code error;
      // The error_code overload reports failure without throwing, so the error can be rethrown as
      // a file error that carries the path. A removal that fails midway may leave the folder
      // partly emptied.
      fs::remove_all(target, error);
      if (error) throw net::fileError(error.value(), target, "Could not remove");
    }
  } else if (modelsExist(target, version)) {
    logger().info("ASR models already present at: " + target.string());
    // The folder is returned as the caller named it, even if its last component is not the
    // repository's name. load() resolves it to the same repository folder, so the result can be
    // handed straight on.
    return target;
  }

  // One loader call per model: the first finds the repository incomplete and fetches it, the
  // others find it present. The models themselves are not kept.
  const Repo repo = repoOf(version);
  const fs::path parent = parentOf(target);
  const ml::MLComputeUnits units = defaultConfiguration().computeUnits;
  // The same split as in load(): CPU only for the preprocessor, the default units for the rest.
  const std::pair<const char*, ml::MLComputeUnits> plan[] = {
      {ModelNames::ASR::preprocessorFile, ml::MLComputeUnits::cpuOnly},
      {ModelNames::ASR::encoderFile, units},
      {ModelNames::ASR::decoderFile, units},
      {ModelNames::ASR::jointFile, units},
  };
  for (const auto& [name, computeUnits] : plan) {
    // An exception from the loader ends the download at that model; the remaining ones are not
    // tried.
    DownloadUtils::loadModels(repo, {name}, parent, computeUnits);
  }
  // Needed when the models were complete and only the vocabulary was missing, a case in which the
  // loader fetches nothing.
  fetchMissingFiles(target, version);
  logger().info("Successfully downloaded ASR models");
  return target;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<ml::MLModelConfiguration>& configuration,
                                     AsrModelVersion version) {
  // With force false, files already present are kept and used as they are.
  const fs::path folder = download(directory, false, version);
  return load(folder, configuration, version);
}

// Goes straight to load() but can still use the network, since load() fetches a missing vocabulary
// and the loader a missing model.
AsrModels AsrModels::loadFromCache(const std::optional<ml::MLModelConfiguration>& configuration,
                                   AsrModelVersion version) {
  return load(defaultCacheDirectory(version), configuration, version);
}

AsrModels AsrModels::loadWithAutoRecovery(
    const std::optional<fs::path>& directory,
    const std::optional<ml::MLModelConfiguration>& configuration) {
  // Adds only the default folder and the fixed version v3; fetching missing files is left to the
  // steps inside load().
  return load(directory.value_or(defaultCacheDirectory()), configuration, AsrModelVersion::v3);
}

AsrModels AsrModels::loadWithANEOptimization(const std::optional<fs::path>& directory, bool) {
  const fs::path folder = directory.value_or(defaultCacheDirectory());
  logger().info("Loading ASR models with ANE optimization from: " + folder.string());
  // Without a configuration load() uses defaultConfiguration(), that is CPU and Neural Engine,
  // with the preprocessor on the CPU.
  return load(folder, std::nullopt, AsrModelVersion::v3);
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return modelCacheDirectory() / repoOf(version).folderName();
}

fs::path AsrModels::defaultCacheDirectory() { return defaultCacheDirectory(AsrModelVersion::v3); }

// Tests presence only, not content, and looks in the version's folder beside the given directory.
// The vocabulary counts too, so a folder with all models but no vocabulary is incomplete and
// download() does not stop early.
bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version) {
  const fs::path folder = repositoryFolderBeside(directory, version);
  for (const auto& name : requiredModelNames()) {
    if (!existsAt(folder / name)) return false;
  }
  return existsAt(folder / ModelNames::ASR::vocabulary(repoOf(version)));
}

bool AsrModels::modelsExist(const fs::path& directory) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes outside ASCII.
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  const std::string path = lower(directory.string());
  // The version is guessed from the whole path, ignoring case, not just from its last component.
  // The v2 name is tried first and so wins if both names occur; a path with neither is treated as
  // v3.
  AsrModelVersion version = AsrModelVersion::v3;
  if (path.find(lower(repoOf(AsrModelVersion::v2).folderName())) != std::string::npos) {
    version = AsrModelVersion::v2;
  } else if (path.find(lower(repoOf(AsrModelVersion::v3).folderName())) != std::string::npos) {
    version = AsrModelVersion::v3;
  }
  return modelsExist(directory, version);
}

bool AsrModels::isModelValid(AsrModelVersion version) {
  // The models run on the CPU on every host here, so the check is the same everywhere.
  try {
    // Inside the try block because finding the default folder can itself throw, which here has to
    // mean "not valid" and not an error for the caller.
    const fs::path folder = defaultCacheDirectory(version);
    if (!modelsExist(folder, version)) {
      logger().info("Model validation failed: model files not found");
      return false;
    }
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = ml::MLComputeUnits::cpuOnly;
    const std::pair<const char*, const char*> checks[] = {
        {"Preprocessor", ModelNames::ASR::preprocessorFile},
        {"Encoder", ModelNames::ASR::encoderFile},
        {"Decoder", ModelNames::ASR::decoderFile},
        {"Joint", ModelNames::ASR::jointFile},
    };
    for (const auto& [label, name] : checks) {
      try {
        // The loaded model is dropped at once; all that matters is whether loading throws. The
        // first failure ends the check, so later models are not tried. The vocabulary was only
        // checked for presence, not parsed.
        ml::MLModel::load(folder / name, configuration);
      } catch (const std::exception& error) {
        logger().error(std::string("Model validation failed: ") + label + " - " +
                       localizedDescription(error));
        return false;
      }
    }
    return true;
  } catch (const std::exception& error) {
    // No application data folder to look in.
    logger().error(std::string("Model validation failed: ") + localizedDescription(error));
    return false;
  }
}

}  // namespace tessaphon
