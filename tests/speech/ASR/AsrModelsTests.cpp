/*
 * Checks how AsrModels finds, downloads, loads and validates a speech model bundle: model folders
 * plus a vocabulary file, inside a repository folder named after the generation. Some tests start
 * from a HubCache, whose request counter tells a network fetch from a cache hit, while others copy
 * the repository into a temporary folder or build a bare one from empty directories. A LogCapture
 * made before the call under test supplies the messages to compare. Clearing the counter or making
 * a new capture marks the start of a step, so moving either across a call changes what the later
 * expectations prove.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/base/PlatformError.h"
#include "speech/ASR/AsrModels.h"
#include "speech/Shared/ModelRegistry.h"
#include "tests/speech/ASR/AsrFixture.h"
#include "tests/support/FakeHub.h"

namespace tessaphon {
namespace {

namespace fs = std::filesystem;
using asrtest::HubCache;
using asrtest::LogCapture;

// Matches whole messages, so a path or a unit name that differs by one character fails; the tests
// that know just the start of a message use rfind(text, 0) instead.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(AsrModels, DownloadAndLoadFillAnEmptyCacheFromTheHub) {
  HubCache cache;
  LogCapture log;
  auto models = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3);

  EXPECT_GT(cache.repositoryRequests(), 0u);
  EXPECT_EQ(AsrModels::defaultCacheDirectory(), cache.cacheFolder());
  EXPECT_TRUE(AsrModels::modelsExist(cache.cacheFolder(), AsrModelVersion::v3));
  EXPECT_EQ(models.version, AsrModelVersion::v3);
  EXPECT_EQ(models.vocabulary.at(1), "\u2581alfa");
  EXPECT_EQ(models.vocabulary.count(5000), 0u);
  // The preprocessor runs on the CPU only; the others take the configuration's units.
  EXPECT_EQ(models.configuration.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.preprocessor->configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
  for (const auto& m : {models.encoder, models.decoder, models.joint}) {
    EXPECT_EQ(m->configuration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
  }
  const auto lines = log.messages("AsrModels");
  EXPECT_TRUE(contains(lines, "Downloading ASR models to: " + cache.cacheFolder().string()));
  EXPECT_TRUE(contains(lines, "Successfully downloaded ASR models"));
  EXPECT_TRUE(contains(lines, "Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
  EXPECT_TRUE(contains(lines, "Loaded Encoder.mlmodelc with compute units: cpuAndNeuralEngine"));
  EXPECT_TRUE(contains(lines, "Successfully loaded all ASR models with optimized compute units"));

  // A complete cache: no hub request, no load, the same folder.
  cache.clearRequests();
  // A second capture keeps the messages of the first download apart, so the empty DownloadUtils
  // list below speaks for the repeated call.
  LogCapture again;
  EXPECT_EQ(AsrModels::download(std::nullopt, false, AsrModelVersion::v3), cache.cacheFolder());
  EXPECT_EQ(cache.repositoryRequests(), 0u);
  EXPECT_TRUE(contains(again.messages("AsrModels"),
                       "ASR models already present at: " + cache.cacheFolder().string()));
  EXPECT_TRUE(again.messages("DownloadUtils").empty());

  // The hosts' shortcuts read the same cache folder.
  EXPECT_EQ(AsrModels::loadFromCache().vocabulary, models.vocabulary);
  EXPECT_EQ(AsrModels::loadWithAutoRecovery().version, AsrModelVersion::v3);
  // The counter was last cleared before the repeated download, so this zero covers that call and
  // both shortcuts above.
  EXPECT_EQ(cache.repositoryRequests(), 0u);
}

TEST(AsrModels, ForcedDownloadReplacesTheRepositoryFolder) {
  HubCache cache;
  const fs::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
  // This name is not part of the repository, so overwriting the files in place would leave it
  // behind; it disappears only if the old folder's contents are removed first.
  testing::writeFileText(folder / "stale.txt", "left over");
  // The first download has already counted requests; without this reset the check below would pass
  // even if the forced call fetched nothing.
  cache.clearRequests();

  EXPECT_EQ(AsrModels::download(folder, true, AsrModelVersion::v3), folder);
  EXPECT_GT(cache.repositoryRequests(), 0u);
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));
  EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
}

// A forced download deletes what it replaces, so the target's name has to be checked before
// anything is touched: the call must throw, leave the files alone and send no request.
TEST(AsrModels, ForcedDownloadRefusesAFolderThatIsNotTheRepository) {
  HubCache cache;
  // A folder of the user's that a caller might pass by mistake, and the cache's parent folder.
  const fs::path documents = cache.dataHome() / "Documents";
  fs::create_directories(documents);
  testing::writeFileText(documents / "thesis.txt", "years of work");
  const fs::path parent = cache.cacheFolder().parent_path();
  fs::create_directories(parent);
  testing::writeFileText(parent / "other-model.bin", "another repository");

  // The third target is the first with a trailing slash. Its filename() is empty in
  // std::filesystem, so a name check based on the last path component meets a different value
  // there and must still refuse.
  for (const fs::path& target : {documents, parent, cache.dataHome() / "Documents/"}) {
    SCOPED_TRACE(target.string());
    try {
      AsrModels::download(target, true, AsrModelVersion::v3);
      ADD_FAILURE() << "no error";
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.kind(), AsrModelsError::Kind::downloadFailed);
      // The message has to name the folder that would have been accepted, so that the caller can
      // correct the path.
      EXPECT_NE(std::string(e.what()).find("parakeet-tdt-0.6b-v3-coreml"), std::string::npos);
    }
  }
  EXPECT_TRUE(fs::exists(documents / "thesis.txt"));
  EXPECT_TRUE(fs::exists(parent / "other-model.bin"));
  EXPECT_EQ(cache.repositoryRequests(), 0u);
  // The v2 generation's folder is no v3 repository folder either.
  const fs::path v2 = parent / "parakeet-tdt-0.6b-v2-coreml";
  // The name is compared with the generation asked for, not with a list of known repositories: a
  // v2 folder is refused when v3 is requested.
  fs::create_directories(v2);
  testing::writeFileText(v2 / "keep.txt", "v2");
  EXPECT_THROW(AsrModels::download(v2, true, AsrModelVersion::v3), AsrModelsError);
  EXPECT_TRUE(fs::exists(v2 / "keep.txt"));
}

TEST(AsrModels, LoadWorksInTheRepositoryFolderBesideTheOneGiven) {
  testing::TempDir dir;
  asrtest::copyRepository(dir.path());
  ml::MLModelConfiguration all;
  all.computeUnits = ml::MLComputeUnits::all;
  // The folder passed in is never created. Loading takes its parent and looks there for the
  // repository folder of the requested version, which the decoder's path confirms below.
  auto models = AsrModels::load(dir / "somewhere-else", all, AsrModelVersion::v3);
  EXPECT_EQ(models.configuration.computeUnits, ml::MLComputeUnits::all);
  // An explicit configuration does not lift the preprocessor's restriction: all is passed in, yet
  // it stays on cpuOnly while the encoder follows the caller.
  EXPECT_EQ(models.preprocessor->configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.encoder->configuration().computeUnits, ml::MLComputeUnits::all);
  EXPECT_EQ(models.decoder->path().parent_path().filename(), "parakeet-tdt-0.6b-v3-coreml");
}

TEST(AsrModels, VocabularyKeysTextsAndFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> json;  // none: no file
    std::vector<std::pair<std::int64_t, std::string>> entries;
    std::optional<std::string> error;
  };
  // Keys that are not whole integers are skipped one by one: "-1" and "+2" give -1 and 2, while "3
  // " fails on its trailing blank and "99999999999999999999" exceeds the 64-bit maximum of
  // 9223372036854775807. A value that is not a string drops the entire table, including the valid
  // "0", and so does a top-level array; neither is an error. Only JSON that cannot be parsed makes
  // loading throw.
  const std::vector<Case> cases = {
      {"keys 0, 1 and x", R"({"0": "a", "1": "b", "x": "c"})", {{0, "a"}, {1, "b"}}, {}},
      {"signs",
       R"({"-1": "minus", "+2": "plus", "3 ": "blank", "99999999999999999999": "big"})",
       {{-1, "minus"}, {2, "plus"}},
       {}},
      {"a number value empties it", R"({"0": "a", "1": 5})", {}, {}},
      {"not an object", R"(["a", "b"])", {}, {}},
      {"malformed", R"({"0": )", {}, "Failed to load ASR models: Vocabulary parsing failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    asrtest::copyRepository(dir.path());
    const fs::path repo = dir / "parakeet-tdt-0.6b-v3-coreml";
    const fs::path file = repo / "parakeet_vocab.json";
    fs::remove(file);
    if (c.json) testing::writeFileText(file, *c.json);
    LogCapture log;
    try {
      auto models = AsrModels::load(repo, std::nullopt, AsrModelVersion::v3);
      EXPECT_FALSE(c.error.has_value());
      AsrModels::Vocabulary expected(c.entries.begin(), c.entries.end());
      EXPECT_EQ(models.vocabulary, expected);
      // The count is that of the kept entries, so the signs case reports 2 of its 4 keys, and an
      // emptied table is still logged as loaded, with 0 tokens.
      EXPECT_TRUE(contains(log.messages("AsrModels"), "Loaded vocabulary with " +
                                                          std::to_string(expected.size()) +
                                                          " tokens from " + file.string()));
    } catch (const AsrModelsError& e) {
      // Fatal on purpose: the next line dereferences the optional, which must hold a value by
      // then.
      ASSERT_TRUE(c.error.has_value()) << e.what();
      // Compares the prefix only, because the parser's own wording follows it.
      EXPECT_EQ(std::string(e.what()).rfind(*c.error, 0), 0u) << e.what();
      auto errors = log.messages("AsrModels", logging::LogType::error);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(
          errors[0].rfind("Failed to load or parse vocabulary file at " + file.string() + ": ", 0),
          0u);
    }
  }
}

// A download killed while it wrote the vocabulary leaves the four models complete and a
// temporary file behind: the bundle fetches what is missing instead of failing on every start.
TEST(AsrModels, MissingBundleFilesAreFetchedAndLeftoversRemoved) {
  HubCache cache;
  const fs::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
  const fs::path vocabulary = folder / "parakeet_vocab.json";
  // One leftover lies beside the models and one inside a model folder, so a cleanup that looks
  // only at the top level fails.
  const auto leftovers = {folder / ".tessaphon-download-Ab12Cd",
                          folder / "Encoder.mlmodelc" / ".tessaphon-download-Xy34Zw"};
  // Recreates the interrupted state, since each successful call below repairs it; the four model
  // folders stay in place.
  const auto interrupt = [&] {
    fs::remove(vocabulary);
    for (const auto& file : leftovers) testing::writeFileText(file, "half a file");
  };

  interrupt();
  cache.clearRequests();
  auto models = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3);
  EXPECT_EQ(models.vocabulary.at(1), "\u2581alfa");
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_GT(cache.repositoryRequests(), 0u);

  // Loading alone (a host's own cache folder) heals the same way.
  interrupt();
  // No separate download call comes first: load itself has to notice the missing file, fetch it
  // and clear the leftovers.
  EXPECT_EQ(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3).vocabulary,
            models.vocabulary);
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;

  // A hub that lacks the file too: the bundle reports it missing.
  testing::TempDir source;
  asrtest::copyRepository(source.path());
  const fs::path served = source.path() / "parakeet-tdt-0.6b-v3-coreml";
  fs::remove(served / "parakeet_vocab.json");
  testing::FakeHub hub;
  hub.addRepository("Kelvarro/parakeet-tdt-0.6b-v3-coreml", served);
  // The base URL is shared by the process, so it is remembered here and put back below, before the
  // local hub goes out of scope.
  const std::string processHub = ModelRegistry::baseURL();
  ModelRegistry::setBaseURL(hub.baseURL());
  fs::remove(vocabulary);
  LogCapture log;
  try {
    (void)AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    ADD_FAILURE() << "loaded";
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(std::string(e.what()), "ASR model 'parakeet_vocab.json' not found at: " +
                                         vocabulary.string());
    EXPECT_EQ(e.location(), vocabulary);
  }
  ModelRegistry::setBaseURL(processHub);
  // Shows that load asked this hub before it reported the file as missing.
  EXPECT_FALSE(hub.requestsTo("/api/models/").empty());
  EXPECT_TRUE(contains(log.messages("AsrModels", logging::LogType::error),
                       "Vocabulary file not found at " + vocabulary.string() +
                           ". Please ensure the vocab file is downloaded with the models."));
}

TEST(AsrModels, PresenceCheckReadsTheGenerationFromThePath) {
  testing::TempDir dir;
  // Empty folders and an empty JSON object are enough here, because the presence check looks at
  // names and does not open the models.
  auto fill = [](const fs::path& folder) {
    for (const auto& name : AsrModels::requiredModelNames()) fs::create_directories(folder / name);
    testing::writeFileText(folder / "parakeet_vocab.json", "{}");
  };
  fill(dir / "parakeet-tdt-0.6b-v2-coreml");
  EXPECT_TRUE(AsrModels::modelsExist(dir / "parakeet-tdt-0.6b-v2-coreml"));
  // The generation is recognised whatever the letter case, and the folder is then looked up beside
  // the given path under its own lower-case name, so this holds on case-sensitive file systems
  // too.
  EXPECT_TRUE(AsrModels::modelsExist(dir / "PARAKEET-TDT-0.6B-V2-COREML"));
  EXPECT_FALSE(AsrModels::modelsExist(dir / "parakeet-tdt-0.6b-v3-coreml"));
  // A path that names neither generation checks v3.
  EXPECT_FALSE(AsrModels::modelsExist(dir / "models"));
  fill(dir / "parakeet-tdt-0.6b-v3-coreml");
  EXPECT_TRUE(AsrModels::modelsExist(dir / "models"));
  // The vocabulary counts as part of the bundle: the model folders alone are not enough.
  fs::remove(dir / "parakeet-tdt-0.6b-v3-coreml" / "parakeet_vocab.json");
  EXPECT_FALSE(AsrModels::modelsExist(dir / "models"));
}

TEST(AsrModels, ValidationLoadsEachModelOfTheCache) {
  HubCache cache;
  {
    LogCapture log;
    EXPECT_FALSE(AsrModels::isModelValid());
    EXPECT_TRUE(
        contains(log.messages("AsrModels"), "Model validation failed: model files not found"));
  }
  // The copy creates the repository folder itself, hence the parent as its target.
  asrtest::copyRepository(cache.cacheFolder().parent_path());
  EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v3));
  // The Decoder.mlmodelc folder remains, so the presence check still passes and only loading the
  // model reveals the damage; the error then names the decoder instead of reporting missing files.
  fs::remove(cache.cacheFolder() / "Decoder.mlmodelc" / "model.onnx");
  LogCapture log;
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));
  auto errors = log.messages("AsrModels", logging::LogType::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Model validation failed: Decoder - ", 0), 0u) << errors[0];
}

TEST(AsrModels, ConfigurationsAndErrorTexts) {
  auto d = AsrModels::defaultConfiguration();
  EXPECT_EQ(d.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(d.allowLowPrecisionAccumulationOnGPU);
  EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
  {
    asrtest::ScopedEnv env;
    // A build server may define CI, which would turn the units expected below into cpuOnly.
    env.unset("CI");
    auto o = AsrModels::optimizedConfiguration(ANEOptimizer::ModelType::joint, false);
    EXPECT_EQ(o.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(o.allowLowPrecisionAccumulationOnGPU);
    env.set("CI", "");  // present, even empty
    EXPECT_EQ(
        AsrModels::optimizedConfiguration(ANEOptimizer::ModelType::encoder, true).computeUnits,
        ml::MLComputeUnits::cpuOnly);
  }
  EXPECT_EQ(repoOf(AsrModelVersion::v2).folderName(), "parakeet-tdt-0.6b-v2-coreml");
  EXPECT_EQ(repoOf(AsrModelVersion::v3).folderName(), "parakeet-tdt-0.6b-v3-coreml");
  // The vocabulary file is not in this set, which is why presence checks have to ask for it
  // separately.
  EXPECT_EQ(AsrModels::requiredModelNames(),
            (std::set<std::string>{"Decoder.mlmodelc", "Encoder.mlmodelc", "JointDecision.mlmodelc",
                                   "Preprocessor.mlmodelc"}));

  // what() returns a C string, so EXPECT_STREQ compares the text where EXPECT_EQ would compare
  // pointers.
  EXPECT_STREQ(AsrModelsError::modelNotFound("m", "/x/y").what(),
               "ASR model 'm' not found at: /x/y");
  EXPECT_STREQ(AsrModelsError::downloadFailed("m").what(), "Failed to download ASR models: m");
  EXPECT_STREQ(AsrModelsError::loadingFailed("m").what(), "Failed to load ASR models: m");
  EXPECT_STREQ(AsrModelsError::modelCompilationFailed("m").what(),
               "Failed to compile ASR models: m. Try deleting the models and re-downloading.");
}

}  // namespace
}  // namespace tessaphon
