/*
 * Checks how stored settings are read as typed values and how JsonSettingsFile keeps them on disk.
 * Conversions are strict for numbers and lenient for booleans, and a value that does not fit gives
 * nothing or false instead of an error. The file tests write through one JsonSettingsFile and read
 * through a fresh one, so that they see the disk and not memory. Broken content is replaced on the
 * next change, whereas a path that cannot be read is left as it is.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/Settings.h"
#include "app/platform/JsonSettingsFile.h"
#include "tests/support/TestSupport.h"

namespace quorvel {
namespace {

using tessaphon::testing::TempDir;

// A value passes if it is a whole number from 0 to 4294967295, even when written as 1.0. One more
// is refused and does not wrap to 0, and 1e300 is refused before any cast, which would be
// undefined for a double out of range. JSON true is not taken for 1.
TEST(SettingsTest, ExactUnsignedValues) {
  const std::vector<std::pair<nlohmann::json, std::optional<std::uint32_t>>> cases = {
      {0, 0u},
      {1, 1u},
      {1.0, 1u},
      {4352, 4352u},
      {4294967295u, 4294967295u},
      {4294967296u, std::nullopt},
      {4294967296.0, std::nullopt},
      {-1, std::nullopt},
      {-0.0, 0u},
      {3.5, std::nullopt},
      {1e300, std::nullopt},
      {"1", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {nlohmann::json::array({1}), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(exactUInt32(value), expected) << value.dump();
  }
}

// Any non-zero number is true, so 0.5 must not be cut to 0 first. A string of digits follows its
// value, "+3" included, but trailing letters as in "1x" make it false. Null, objects and missing
// keys are false.
TEST(SettingsTest, BooleanRead) {
  const std::vector<std::pair<nlohmann::json, bool>> cases = {
      {true, true},  {false, false},   {1, true},
      {0, false},    {-2, true},       {0.5, true},
      {0.0, false},  {"YES", true},    {"true", true},
      {"t", true},   {"no", false},    {"", false},
      {"12", true},  {"0", false},     {"+3", true},
      {"1x", false}, {nullptr, false}, {nlohmann::json::object(), false}};
  for (const auto& [value, expected] : cases) {
    MemorySettingsStore store;
    store.setObject("flag", value);
    EXPECT_EQ(store.boolean("flag"), expected) << value.dump();
  }
  EXPECT_FALSE(MemorySettingsStore().boolean("missing"));
}

TEST(JsonSettingsFileTest, DefaultPathFollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The text is copied at once, because the pointer from getenv() may no longer be valid after the
  // setenv() calls below.
  const std::string savedValue = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/some/where", 1);
  EXPECT_EQ(JsonSettingsFile::defaultPath(), "/some/where/Quorvel/settings.json");
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(JsonSettingsFile::defaultPath().parent_path().filename(), "Quorvel");
  // Searching backwards from index 0 can only match at the start, so a result other than 0 means
  // the path does not begin with "relative". A relative XDG_CONFIG_HOME is ignored.
  EXPECT_NE(JsonSettingsFile::defaultPath().string().rfind("relative", 0), 0u);
  if (saved) {
    setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(JsonSettingsFileTest, WritesOnlyOnChangeAndKeepsTypesAndUnknownKeys) {
  TempDir dir;
  const auto path = dir / "Quorvel" / "settings.json";
  {
    JsonSettingsFile file(path);
    EXPECT_FALSE(file.object("hotkeyCode").has_value());
    EXPECT_FALSE(std::filesystem::exists(path));  // reading writes nothing
  }
  std::filesystem::create_directories(path.parent_path());
  // Written by hand to include a key the app does not use and a number in floating-point form;
  // both must survive the later writes.
  tessaphon::testing::writeFileText(path, R"({"hotkeyCode": 1.0, "theme": "dark"})");
  {
    JsonSettingsFile file(path);
    EXPECT_EQ(file.object("hotkeyCode"), nlohmann::json(1.0));
    file.setObject("hotkeyModifiers", 2048u);
    file.setObject("hasCompletedOnboarding", true);
  }
  JsonSettingsFile reread(path);
  // The JSON library compares numbers by value, so the signed 2048 equals the unsigned one that
  // was stored.
  EXPECT_EQ(reread.object("hotkeyModifiers"), nlohmann::json(2048));
  EXPECT_TRUE(reread.object("hotkeyModifiers")->is_number());
  EXPECT_TRUE(reread.boolean("hasCompletedOnboarding"));
  EXPECT_EQ(reread.object("theme"), nlohmann::json("dark"));
  // No temporary files are left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(path.parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// Malformed text, an array and a bare number are treated alike: no settings are found, and the
// first change writes a proper object in their place.
TEST(JsonSettingsFileTest, AnUnreadableFileCountsAsEmpty) {
  TempDir dir;
  const auto path = dir / "settings.json";
  for (const char* content : {"{not json", "[1, 2]", "42", ""}) {
    tessaphon::testing::writeFileText(path, content);
    JsonSettingsFile file(path);
    EXPECT_FALSE(file.object("hotkeyCode").has_value()) << content;
    file.setObject("hotkeyCode", 12u);
    EXPECT_EQ(JsonSettingsFile(path).object("hotkeyCode"), nlohmann::json(12)) << content;
  }
}

// Here the content may still be valuable, so a change stays in memory and does not overwrite what
// is there.
TEST(JsonSettingsFileTest, APathThatCannotBeReadGivesDefaultsOnceReportedAndIsLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"a folder named settings.json",
       [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "inside"); }},
      {"a file without read permission",
       [](const std::filesystem::path& p) {
         tessaphon::testing::writeFileText(p, R"({"hotkeyCode": 7})");
         // Mode 0200 lets the owner write but not read, so a careless save would succeed and
         // destroy the stored 7.
         chmod(p.c_str(), 0200);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The permission check does not hold for root.
    if (std::string(c.name).find("permission") != std::string::npos && geteuid() == 0) continue;
    TempDir dir;
    const auto path = dir / "settings.json";
    c.make(path);
    ::testing::internal::CaptureStderr();
    JsonSettingsFile file(path);
    EXPECT_FALSE(file.object("hotkeyCode").has_value());
    file.setObject("hotkeyCode", 12u);
    file.setObject("hotkeyModifiers", 256u);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, ::testing::StartsWith("Quorvel: cannot read the settings file " +
                                            path.string() + " ("));
    // One read and two changes together produce a single line, so the problem is not reported
    // again on every save.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // This session keeps the change; what was there is left as it was.
    EXPECT_EQ(file.object("hotkeyCode"), nlohmann::json(12));
    if (std::filesystem::is_directory(path)) {
      EXPECT_TRUE(std::filesystem::exists(path / "inside"));
    } else {
      // Read permission has to come back before a new instance can show that the old value is
      // still there.
      chmod(path.c_str(), 0600);
      EXPECT_EQ(JsonSettingsFile(path).object("hotkeyCode"), nlohmann::json(7));
    }
  }
}

}  // namespace
}  // namespace quorvel
