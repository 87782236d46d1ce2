#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace tessaphon::ml {
namespace {

namespace fs = std::filesystem;
using tessaphon::testing::TempDir;

std::vector<std::string> entriesBelow(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    found.push_back(fs::relative(entry.path(), folder).string());
  }
  return found;
}

// A model load in a program of its own, with HOME and the temporary folder pointed at empty
// folders: the runtime's telemetry would leave a device id and an event database in the first
// and a session file and a debug log in the second.
TEST(RuntimeTelemetry, AModelLoadLeavesHomeAndTemporaryFolderEmpty) {
  struct Case {
    const char* name;
    const char* userSetting;  // nullptr: the user did not set the variable
    const char* seen;
  };
  const Case cases[] = {
      {"not set by the user", nullptr, "1"},
      {"set by the user, kept as it is", "true", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir / "home", temporary = dir / "tmp", output = dir / "probe.txt";
    fs::create_directories(home);
    fs::create_directories(temporary);
    std::string command = "env -u ORT_DISABLE_TELEMETRY -u XDG_CACHE_HOME -u XDG_DATA_HOME";
    if (c.userSetting) command += std::string(" ORT_DISABLE_TELEMETRY=") + c.userSetting;
    command += " HOME=" + testing::shellQuote(home.string()) +
               " TMPDIR=" + testing::shellQuote(temporary.string()) + " " +
               testing::shellQuote(TESSAPHON_ML_LOAD_PROBE) + " " +
               testing::shellQuote((testing::fixtureDir() / "ml_add.mlmodelc").string()) + " > " +
               testing::shellQuote(output.string());
    ASSERT_EQ(testing::runCommand(command), 0);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), std::string("z3=4 telemetry-setting=") + c.seen + "\n");
    EXPECT_EQ(entriesBelow(home), std::vector<std::string>{});
    EXPECT_EQ(entriesBelow(temporary), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tessaphon::ml
