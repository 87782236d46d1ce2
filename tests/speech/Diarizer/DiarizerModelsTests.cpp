// Loading the online diarizer's models: the compute units of the default configuration, local
// loading, the shared cache folder, a cache filled from the hub, and a hub without the models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/PlatformError.h"
#include "speech/Diarizer/Core/DiarizerModels.h"
#include "speech/Shared/HuggingFaceDownloadError.h"
#include "speech/Shared/ModelRegistry.h"
#include "speech/Shared/Repo.h"
#include "tests/speech/Diarizer/DiarizerTestSupport.h"
#include "tests/support/FakeHub.h"

namespace tessaphon {
namespace {

namespace fs = std::filesystem;
using testing::diarizerFixtureDir;
using testing::TempDir;

// Restores an environment variable when the test ends.
class SavedVariable {
 public:
  // Takes the snapshot before the test changes anything, so it has to be constructed ahead of the
  // first setenv or unsetenv on the same name.
  explicit SavedVariable(const char* name) : name_(name) {
    const char* old = std::getenv(name);
    // The text is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv. A null result leaves value_ empty, which keeps "not set" apart from "set to an empty
    // string".
    if (old) value_ = old;
  }
  // Runs on every exit from the test body, including the early return of a failed ASSERT. A
  // variable that was not set before is removed again, not left as an empty string.
  ~SavedVariable() {
    if (value_) {
      setenv(name_, value_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> value_;
};

const fs::path kRepoFolder = diarizerFixtureDir() / "speaker-diarization-coreml";

TEST(DiarizerModels, DefaultConfigurationFollowsCI) {
  SavedVariable ci("CI");
  // Cleared after the snapshot, so that a run on a build server, where CI is usually set, still
  // checks the first case.
  unsetenv("CI");
  auto config = DiarizerModels::defaultConfiguration();
  EXPECT_EQ(config.computeUnits, ml::MLComputeUnits::all);
  EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
  setenv("CI", "", 1);  // present, even empty
  EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits,
            ml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

TEST(DiarizerModels, DefaultFolderIsTheSharedCacheFolder) {
  SavedVariable dataHome("XDG_DATA_HOME");
  TempDir data;
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory(),
            data / "Tessaphon" / "Models" / "speaker-diarization-coreml");
  // Asking for the folder only works out a path and must not create anything on disk.
  EXPECT_FALSE(fs::exists(data / "Tessaphon"));
}

TEST(DiarizerModels, LocalLoadTakesTheFoldersAsTheyAre) {
  ml::MLModelConfiguration cpu;
  // cpuOnly is neither of the two values that defaultConfiguration gives, so finding it on the
  // loaded model shows that the caller's configuration arrived.
  cpu.computeUnits = ml::MLComputeUnits::cpuOnly;
  const auto models = DiarizerModels::load(kRepoFolder / "pyannote_segmentation.mlmodelc",
                                           kRepoFolder / "wespeaker_v2.mlmodelc", cpu);
  EXPECT_EQ(models.segmentationModel->path(), kRepoFolder / "pyannote_segmentation.mlmodelc");
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
  EXPECT_GE(models.compilationDuration, 0.0);
  TempDir empty;
  // The embedding path is valid here, so the missing segmentation folder alone must cause the
  // exception.
  EXPECT_THROW(DiarizerModels::load(empty / "missing.mlmodelc", kRepoFolder / "wespeaker_v2.mlmodelc"),
               PlatformError);
}

class DiarizerModelsCacheTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one points the registry at its
  // own hub with an empty request list before any model call.
  void SetUp() override { ModelRegistry::setBaseURL(hub_.baseURL()); }
  testing::FakeHub hub_;
  const std::string remote_ = Repo(Repo::diarizer).remotePath();
};

TEST_F(DiarizerModelsCacheTest, ACachedFolderLoadsWithoutTheHub) {
  TempDir base;
  const fs::path folder = base / "speaker-diarization-coreml";
  // Recursive because each .mlmodelc is itself a folder.
  fs::copy(kRepoFolder, folder, fs::copy_options::recursive);
  ml::MLModelConfiguration cpu;
  cpu.computeUnits = ml::MLComputeUnits::cpuOnly;
  const auto models = DiarizerModels::download(folder, cpu);
  EXPECT_EQ(models.embeddingModel->path(), folder / "wespeaker_v2.mlmodelc");
  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
  // The configuration passed in sets only computeUnits, yet this flag is expected to be on in the
  // loaded model.
  EXPECT_TRUE(models.segmentationModel->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_TRUE(hub_.requests().empty());
}

// A folder named with a trailing separator is the same folder: the models load from it, not
// from a nested "speaker-diarization-coreml" that would have to be fetched.
TEST_F(DiarizerModelsCacheTest, AFolderWithATrailingSeparatorIsTheSameFolder) {
  TempDir base;
  const fs::path folder = base / "speaker-diarization-coreml";
  fs::copy(kRepoFolder, folder, fs::copy_options::recursive);
  ml::MLModelConfiguration cpu;
  cpu.computeUnits = ml::MLComputeUnits::cpuOnly;
  // The two spellings end in an empty filename and in ".", so comparing the last path component
  // with the repository folder name would match neither.
  for (const fs::path& named : {folder / "", folder / "."}) {
    SCOPED_TRACE(named.string());
    const auto models = DiarizerModels::download(named, cpu);
    EXPECT_EQ(models.embeddingModel->path(), folder / "wespeaker_v2.mlmodelc");
  }
  EXPECT_FALSE(fs::exists(folder / "speaker-diarization-coreml"));
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(DiarizerModelsCacheTest, AMissingModelIsFetchedFromTheHub) {
  hub_.addRepository(remote_, kRepoFolder);
  TempDir base;
  const fs::path folder = base / "speaker-diarization-coreml";
  fs::create_directories(folder);
  // Just one of the two required models is put in place, so a check that the folder exists would
  // not be enough to notice the gap.
  fs::copy(kRepoFolder / "pyannote_segmentation.mlmodelc", folder / "pyannote_segmentation.mlmodelc",
           fs::copy_options::recursive);
  // Unlike the load that takes two model paths, this one takes the repository folder and fetches
  // what is absent from it.
  const auto models = DiarizerModels::load(folder);
  EXPECT_TRUE(fs::exists(folder / "wespeaker_v2.mlmodelc" / "model.onnx"));
  EXPECT_FALSE(hub_.requestsTo("/" + remote_ + "/resolve/").empty());
  EXPECT_TRUE(models.embeddingModel != nullptr);
}

TEST_F(DiarizerModelsCacheTest, DefaultsFillTheApplicationDataCache) {
  SavedVariable dataHome("XDG_DATA_HOME");
  TempDir data;
  // Must come before download(), which is called without a folder and so derives its target from
  // this variable.
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  hub_.addRepository(remote_, kRepoFolder);
  testing::LogCapture log;
  const auto models = DiarizerModels::download();
  const fs::path cached = data / "Tessaphon" / "Models" / "speaker-diarization-coreml";
  EXPECT_EQ(models.segmentationModel->path(), cached / "pyannote_segmentation.mlmodelc");
  const auto lines = log.messages("DiarizerModels");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Checking for diarizer models...");
}

TEST_F(DiarizerModelsCacheTest, ACorruptCachedModelIsReplacedByAFreshDownload) {
  hub_.addRepository(remote_, kRepoFolder);
  TempDir base;
  const fs::path folder = base / "speaker-diarization-coreml";
  fs::copy(kRepoFolder, folder, fs::copy_options::recursive);
  // The file is still present under its right name, so the damage shows up only when the model is
  // loaded, not in a check for missing files.
  testing::writeFileText(folder / "wespeaker_v2.mlmodelc" / "model.onnx", "not a network");
  // The hub does not offer this file, so a download that merely overwrote the model files would
  // leave it behind.
  testing::writeFileText(folder / "stale.txt", "from an older download");
  const auto models = DiarizerModels::download(folder);
  EXPECT_TRUE(models.embeddingModel != nullptr);
  // Comparing bytes with the fixture shows that the broken file was really replaced; a non-null
  // model alone would not.
  EXPECT_EQ(testing::readFileBytes(folder / "wespeaker_v2.mlmodelc" / "model.onnx"),
            testing::readFileBytes(kRepoFolder / "wespeaker_v2.mlmodelc" / "model.onnx"));
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));  // the whole folder was deleted once
}

TEST_F(DiarizerModelsCacheTest, AHubWithoutTheModelsFails) {
  // No repository was added to the hub and the target folder does not exist, so neither source can
  // supply the models.
  TempDir base;
  EXPECT_THROW(DiarizerModels::downloadIfNeeded(base / "speaker-diarization-coreml"),
               HuggingFaceDownloadError);
}

}  // namespace
}  // namespace tessaphon
