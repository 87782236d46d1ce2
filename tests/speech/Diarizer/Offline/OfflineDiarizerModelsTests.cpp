// Loading the offline model set from a prepared cache, and reading the PLDA psi vector.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "platform/base/PlatformError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "tests/speech/Diarizer/Offline/OfflineTestSupport.h"

namespace tessaphon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Loads the offline models from a temporary folder, varying only the psi parameter file between
// loads, and checks the resulting model set, the psi values and the errors. The fixture fills a
// new folder for each test, and the tests then put parameter files where they need them. Psi
// values pass from floats to little-endian bytes, to base64 text, to a small JSON document on
// disk, and come back from the load as doubles. Later writes in a test build on files already
// there, so the order of steps matters.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = bytes[i] << 16;
    if (i + 1 < bytes.size()) group |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) group |= bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    // A short last group is padded: one leftover byte gives two characters and "==", two give
    // three and "=". A full group such as 1, 2, 3 splits into 0, 16, 8, 3 and gives "AQID".
    out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

std::vector<std::uint8_t> littleEndian(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes;
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    // Shifting the bit pattern puts the lowest byte first whatever the host's byte order: 1.5f is
    // 0x3FC00000 and becomes 00 00 C0 3F.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  return bytes;
}

// The argument goes in verbatim as a JSON value, so callers add the quotes for a string
// themselves. That lets a case pass a bare 42 to get a value of the wrong type.
std::string parameters(const std::string& encoded) {
  return R"({"tensors":{"psi":{"data_base64":)" + encoded + "}}}";
}

class OfflineDiarizerModelsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::populateOfflineModelsRoot(root.path(), false); }
  fs::path repoFile() const { return root.path() / "speaker-diarization-coreml" / "plda-parameters.json"; }

  TempDir root;
};

TEST_F(OfflineDiarizerModelsTest, LoadsTheFourModelsWithTheirComputeUnitsAndThePsiVector) {
  testing::LogCapture logs;
  // Without an overwrite option, copy_file throws if the target exists, so this relies on the
  // fixture not having placed a parameter file.
  fs::copy_file(testing::offlineFixtureRepo() / "plda-parameters.json", repoFile());
  ml::MLModelConfiguration cpuOnly;
  cpuOnly.computeUnits = ml::MLComputeUnits::cpuOnly;  // has no effect
  const auto models = OfflineDiarizerModels::load(root.path(), cpuOnly);

  ASSERT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel &&
              models.pldaRhoModel);
  EXPECT_EQ(models.segmentationModel->path().filename(), "Segmentation.mlmodelc");
  EXPECT_EQ(models.fbankModel->path().filename(), "FBank.mlmodelc");
  EXPECT_EQ(models.embeddingModel->path().filename(), "Embedding.mlmodelc");
  EXPECT_EQ(models.pldaRhoModel->path().filename(), "PldaRho.mlmodelc");
  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, ml::MLComputeUnits::all);
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, ml::MLComputeUnits::all);
  EXPECT_EQ(models.pldaRhoModel->configuration().computeUnits, ml::MLComputeUnits::all);
  EXPECT_EQ(models.fbankModel->configuration().computeUnits, ml::MLComputeUnits::cpuOnly);

  ASSERT_EQ(models.pldaPsi.size(), 128u);
  for (std::size_t i = 0; i < 128; ++i) {
    // The expected ramp runs from 8.0 at index 0 to 0.5 at index 127. Rounding to float before
    // widening again matches values stored as 32-bit floats, which is why exact equality holds.
    const float expected = static_cast<float>(8.0 - 7.5 * static_cast<double>(i) / 127.0);
    EXPECT_EQ(models.pldaPsi[i], static_cast<double>(expected)) << i;
  }
  EXPECT_GE(models.compilationDuration, 0.0);

  const auto lines = logs.messages("OfflineDiarizerModels");
  // Stops the test before front() and back() could touch an empty list, and makes sure they are
  // two different lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Loading offline diarization models from " + root.path().string());
  // regex_match must cover the whole line; only the digits of the compile time may vary.
  EXPECT_TRUE(std::regex_match(
      lines.back(), std::regex(R"(Offline diarization models ready \(compile: \d+\.\d{3}s, )"
                               R"(computeUnits: segmentation/embedding/plda=\.all, )"
                               R"(fbank=\.cpuOnly\))")))
      << lines.back();
}

TEST_F(OfflineDiarizerModelsTest, ThePsiFileIsLookedForInTheRootFirstThenTheTwoRepositoryFolders) {
  const auto write = [](const fs::path& path, float value) {
    fs::create_directories(path.parent_path());
    testing::writeFileText(path, parameters("\"" + base64(littleEndian({value})) + "\""));
  };
  const fs::path offline = root.path() / "speaker-diarization-offline" / "plda-parameters.json";
  // Files are added from the lowest priority to the highest and none is removed, so each load must
  // prefer the newest file over those still present. The distinct values 3, 2 and 1 show which one
  // was read.
  write(offline, 3.0f);
  EXPECT_EQ(OfflineDiarizerModels::load(root.path()).pldaPsi, std::vector<double>{3.0});
  write(repoFile(), 2.0f);
  EXPECT_EQ(OfflineDiarizerModels::load(root.path()).pldaPsi, std::vector<double>{2.0});
  write(root.path() / "plda-parameters.json", 1.0f);
  EXPECT_EQ(OfflineDiarizerModels::load(root.path()).pldaPsi, std::vector<double>{1.0});
}

TEST_F(OfflineDiarizerModelsTest, PsiTextsDecodeOrFailWithTheirMessages) {
  const std::string six = base64(littleEndian({1.5f, -2.25f}));
  std::string broken;  // the same text with a line break (JSON-escaped) every 3 characters
  for (std::size_t i = 0; i < six.size(); ++i) {
    // Eight bytes encode to 12 characters, so breaks follow indexes 2, 5, 8 and 11: inside the
    // groups of four and also after the final padding. The doubled backslashes leave escapes for
    // the JSON parser to turn into real line breaks.
    broken += six.substr(i, 1) + (i % 3 == 2 ? "\\r\\n" : "");
  }
  // Two floats fill eight bytes; the two extra bytes cannot form a third value.
  const auto tenBytes = [] {
    auto bytes = littleEndian({0.5f, 4.0f});
    bytes.push_back(0xAA);
    bytes.push_back(0xBB);
    return bytes;
  }();
  struct Case {
    const char* name;
    std::string file;
    std::vector<double> psi;  // empty: expect `message`
    std::string message;
  };
  // The two messages separate valid text that holds less than one four-byte float from a psi entry
  // that is absent, of the wrong type or malformed. In the last case, six characters remain once
  // the line break is dropped, which is not a multiple of four.
  const Case cases[] = {
      {"plain", parameters("\"" + six + "\""), {1.5, -2.25}, ""},
      {"line breaks skipped", parameters("\"" + broken + "\""), {1.5, -2.25}, ""},
      {"trailing bytes ignored", parameters("\"" + base64(tenBytes) + "\""), {0.5, 4.0}, ""},
      {"three bytes", parameters("\"" + base64({1, 2, 3}) + "\""), {}, "PLDA psi tensor is empty"},
      {"empty text", parameters("\"\""), {}, "PLDA psi tensor is empty"},
      {"no psi", R"({"tensors":{"phi":{}}})", {}, "Failed to decode PLDA psi parameters"},
      {"number", parameters("42"), {}, "Failed to decode PLDA psi parameters"},
      {"top level array", "[1, 2]", {}, "Failed to decode PLDA psi parameters"},
      {"not whole groups", parameters("\"QUJD\\nRA\""), {}, "Failed to decode PLDA psi parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFileText(repoFile(), c.file);
    if (!c.psi.empty()) {
      EXPECT_EQ(OfflineDiarizerModels::load(root.path()).pldaPsi, c.psi);
      continue;
    }
    try {
      (void)OfflineDiarizerModels::load(root.path());
      // Without this, a load that returned normally would let the case pass with nothing checked.
      ADD_FAILURE() << "loaded";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(OfflineDiarizerModelsTest, AMissingOrUnparsableFileFails) {
  try {
    (void)OfflineDiarizerModels::load(root.path());
    ADD_FAILURE() << "loaded without a parameter file";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.message(), "PLDA parameters file not found in " + root.path().string());
  }
  // Text that is not JSON surfaces as PlatformError, unlike valid JSON with the wrong layout,
  // which gives OfflineDiarizationError.
  testing::writeFileText(repoFile(), "psi = 1, 2, 3");
  EXPECT_THROW((void)OfflineDiarizerModels::load(root.path()), PlatformError);
  // A folder of that name counts as the file, and reading it fails.
  fs::remove(repoFile());
  // The unparsable file is removed first, so the failure below can come only from this folder.
  fs::create_directory(root.path() / "plda-parameters.json");
  EXPECT_THROW((void)OfflineDiarizerModels::load(root.path()), PlatformError);
}

TEST(OfflineDiarizerModelsDefaultsTest, TheDefaultRootIsTheModelCache) {
  // Only the last two path components are compared; whatever lies above them is left open.
  const auto root = OfflineDiarizerModels::defaultModelsDirectory();
  EXPECT_EQ(root.filename(), "Models");
  EXPECT_EQ(root.parent_path().filename(), "Tessaphon");
}

}  // namespace
}  // namespace tessaphon
