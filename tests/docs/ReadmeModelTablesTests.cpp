// The README tells users who bring their own ONNX exports what every model folder must hold. The
// fixture networks carry exactly the feature names and element types the code feeds and reads
// (every other suite runs them), so the tables are held against them: a name or type changed in
// the code, and so in its fixtures, or in the README alone, fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

namespace fs = std::filesystem;

struct Row {
  std::string folder, direction, feature, type, shape;
};

struct Section {
  std::string title;
  std::vector<std::string> sideFiles;
  std::vector<Row> rows;
};

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string unquote(std::string text) {
  text = trim(text);
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

// The names in backticks of a line such as "Side file: `vocab.json`, a JSON object ...": only
// the first one, the file itself.
std::vector<std::string> sideFilesOf(const std::string& line) {
  const std::string lead = "Side file: `";
  if (line.rfind(lead, 0) != 0) return {};
  const auto end = line.find('`', lead.size());
  if (end == std::string::npos) return {};
  return {line.substr(lead.size(), end - lead.size())};
}

// The tables below the README's "What each model folder holds", one section per model set.
std::vector<Section> readmeSections() {
  std::ifstream in(testing::sourceDir() / "README.md");
  EXPECT_TRUE(in) << "README.md not found";
  std::vector<Section> sections;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) {
      inside = line == "### What each model folder holds";
      continue;
    }
    if (line.rfind("## ", 0) == 0) inside = false;
    if (!inside) continue;
    if (line.rfind("#### ", 0) == 0) {
      sections.push_back(Section{line.substr(5), {}, {}});
      continue;
    }
    if (sections.empty()) continue;
    for (const std::string& file : sideFilesOf(line)) sections.back().sideFiles.push_back(file);
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream cellText(line.substr(1));
    std::string cell;
    while (std::getline(cellText, cell, '|')) cells.push_back(unquote(cell));
    if (!cells.empty() && cells.back().empty()) cells.pop_back();
    EXPECT_EQ(cells.size(), 5u) << line;
    if (cells.size() != 5) continue;
    sections.back().rows.push_back(Row{cells[0], cells[1], cells[2], cells[3], cells[4]});
  }
  return sections;
}

// The repository folders whose networks the code runs in the tests, per model set.
std::map<std::string, std::vector<fs::path>> repositories() {
  const fs::path fixtures = testing::fixtureDir();
  return {
      {"Recogniser", {fixtures / "asr-recogniser" / "parakeet-tdt-0.6b-v3-coreml"}},
      {"End of utterance", {fixtures / "eou" / "160ms", fixtures / "eou" / "320ms",
                            fixtures / "eou" / "1600ms"}},
      {"Voice activity", {fs::path(TESSAPHON_VAD_REPO_DIR)}},
      {"Online diarization", {fixtures / "diarizer" / "speaker-diarization-coreml"}},
      {"Offline diarization", {fixtures / "offline_diarizer" / "speaker-diarization-coreml"}},
  };
}

using Feature = std::tuple<std::string, std::string, std::string>;  // direction, name, type

std::set<Feature> featuresOf(const ml::MLModel& model) {
  std::set<Feature> features;
  const ml::MLModelDescription& description = model.modelDescription();
  for (const auto& [name, feature] : description.inputDescriptionsByName) {
    features.emplace("input", name, ml::dataTypeName(feature.dataType));
  }
  for (const auto& [name, feature] : description.outputDescriptionsByName) {
    features.emplace("output", name, ml::dataTypeName(feature.dataType));
  }
  return features;
}

TEST(ReadmeModelTablesTest, EveryModelSetHasATable) {
  std::set<std::string> titles;
  for (const Section& section : readmeSections()) {
    for (const auto& [set, folders] : repositories()) {
      if (section.title.rfind(set, 0) == 0) titles.insert(set);
    }
  }
  std::set<std::string> expected;
  for (const auto& [set, folders] : repositories()) expected.insert(set);
  EXPECT_EQ(titles, expected);
}

TEST(ReadmeModelTablesTest, TablesNameTheFeaturesAndTypesTheNetworksCarry) {
  const auto sets = repositories();
  for (const Section& section : readmeSections()) {
    SCOPED_TRACE(section.title);
    std::vector<fs::path> repos;
    for (const auto& [set, folders] : sets) {
      if (section.title.rfind(set, 0) == 0) repos = folders;
    }
    ASSERT_FALSE(repos.empty()) << "a table for no known model set";
    ASSERT_FALSE(section.rows.empty());

    std::map<std::string, std::set<Feature>> table;
    for (const Row& row : section.rows) {
      EXPECT_TRUE(row.direction == "input" || row.direction == "output") << row.direction;
      EXPECT_TRUE(row.shape == "-" || (row.shape.front() == '[' && row.shape.back() == ']'))
          << row.feature << ": " << row.shape;
      EXPECT_TRUE(table[row.folder].emplace(row.direction, row.feature, row.type).second)
          << row.folder << " lists " << row.feature << " twice";
    }
    for (const fs::path& repo : repos) {
      SCOPED_TRACE(repo.string());
      for (const std::string& file : section.sideFiles) {
        EXPECT_TRUE(fs::is_regular_file(repo / file)) << file;
      }
      std::set<std::string> onDisk;
      for (const auto& entry : fs::directory_iterator(repo)) {
        if (entry.path().extension() == ".mlmodelc") onDisk.insert(entry.path().filename());
      }
      std::set<std::string> listed;
      for (const auto& [folder, features] : table) listed.insert(folder);
      EXPECT_EQ(listed, onDisk);
      for (const auto& [folder, features] : table) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(fs::is_regular_file(repo / folder / "coremldata.bin"));
        const auto model = ml::MLModel::load(repo / folder);
        EXPECT_EQ(features, featuresOf(*model));
      }
    }
  }
}

}  // namespace
}  // namespace tessaphon
