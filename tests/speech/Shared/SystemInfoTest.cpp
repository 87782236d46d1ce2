/*
 * Checks the text that describes the host machine and the memory readings of the running process.
 * The formatting and chip name tests feed fixed inputs and compare exact strings. The summary and
 * memory tests read the real machine, so they can only check the shape of the line and how the
 * values relate. The logging test depends on state that lasts for the whole process.
 */
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "MachTaskSelfWrapper/MachTaskSelfWrapper.h"
#include "speech/Shared/SystemInfo.h"
#include "tests/speech/Shared/ModelStoreTestSupport.h"

namespace tessaphon {
namespace {

TEST(SystemInfoTest, MemoryTextInThePlatformsMemoryStyle) {
  // KB come out whole, so 1536 bytes (1.5 KB) give 2 KB; MB and GB keep decimals, as in
  // 33554432000 / 2^30 = 31.25.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1536, "2 KB"},
      {1048575, "1 MB"},  // 1023.999 KB rounds up to the next unit
      {1572864, "1.5 MB"},
      {10 * 1048576ull + 104857, "10.1 MB"},
      {17179869184ull, "16 GB"},
      {16750372454ull, "15.6 GB"},
      {33554432000ull, "31.25 GB"},
      {1099511627776ull, "1 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SystemInfo::memoryText(bytes), text) << bytes;
}

TEST(SystemInfoTest, ChipNameFallsBackInOrder) {
  const std::string x86 =
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\n";
  const std::string arm = "processor\t: 0\nBogoMIPS\t: 48.00\n\nHardware\t: BCM2835\n";
  EXPECT_EQ(SystemInfo::chipName(x86, "Box 1\n"), "AMD EPYC 7B13");
  // Without a "model name" entry the Hardware entry is used, ahead of the second argument.
  EXPECT_EQ(SystemInfo::chipName(arm, "Box 1\n"), "BCM2835");
  EXPECT_EQ(SystemInfo::chipName("processor\t: 0\n", "Box 1\n"), "Box 1");
  EXPECT_EQ(SystemInfo::chipName(std::nullopt, std::nullopt), "UnknownChip");
  // An entry with no value and a blank second argument both count as absent.
  EXPECT_EQ(SystemInfo::chipName("model name\t:\n", "  \n"), "UnknownChip");
}

TEST(SystemInfoTest, SummaryNamesTheHostFieldsInOrder) {
  // The match results point into this string, so it must outlive them.
  const std::string line = SystemInfo::summary();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      line, match,
      std::regex(R"(Linux [^,]+, arch=(x86_64|arm64), chip=.+, cores=(\d+)/(\d+), )"
                 R"(mem=\d+(\.\d+)? (KB|MB|GB|TB), rosetta=false)")))
      << line;
  EXPECT_LE(std::stoi(match[2]), std::stoi(match[3]));
  // The pattern's [^,]+ would accept a line break, hence the separate check.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(SystemInfoTest, ResidentMemoryIsReadAndPeakIsNotBelowCurrent) {
  EXPECT_EQ(get_current_task_port(), static_cast<std::uint32_t>(::getpid()));
  std::vector<char> touched(32 << 20, 1);  // makes the process's resident size clearly nonzero
  const auto current = SystemInfo::currentResidentMemoryBytes();
  // Read after the current size: growth between the two calls can then only raise the peak.
  const auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(current);
  ASSERT_TRUE(peak);
  EXPECT_GE(*current, touched.size());
  EXPECT_GE(*peak, *current);
}

// The only test of this program that logs the host line: it is written once per process.
TEST(SystemInfoTest, HostLineIsLoggedOncePerProcessUnderTheFirstCategory) {
  testing::LogCapture log;
  SystemInfo::logOnce(AppLogger("DownloadUtils"));
  SystemInfo::logOnce(AppLogger("VAD"));
  // Calling the shared reporter directly must find the line already logged.
  SystemInfoReporter::shared().logIfNeeded(AppLogger("Other"));
  int lines = 0;
  for (const auto& entry : log.entries()) {
    if (entry.message.rfind("Host environment: ", 0) != 0) continue;
    ++lines;
    EXPECT_EQ(entry.category, "DownloadUtils");
    EXPECT_EQ(entry.type, logging::LogType::info);
  }
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace tessaphon
