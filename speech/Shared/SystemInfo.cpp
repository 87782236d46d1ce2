/*
 * Gathers facts about the host and this process from uname, sysconf, /proc and the DMI product
 * name, and turns them into text or byte counts. The host line is built afresh by summary(), which
 * passes the raw file texts to chipName() and the page totals to memoryText(). Logging goes
 * through a process-wide reporter whose flag, guarded by a mutex, is the state kept between calls.
 * The two resident-memory readers parse separate /proc/self files and return nullopt when the
 * figure cannot be read.
 */
#include "speech/Shared/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

#include "MachTaskSelfWrapper/MachTaskSelfWrapper.h"
#include "platform/base/TextFormat.h"

namespace tessaphon {
namespace {

// Copies the stream buffer to its end instead of asking for the size first, because files under
// /proc report a size of zero. A path that cannot be opened gives nullopt.
std::optional<std::string> readText(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The value of the first "key : value" line of /proc/cpuinfo whose key is `key`.
std::optional<std::string> cpuInfoField(const std::string& cpuInfo, const std::string& key) {
  std::istringstream lines(cpuInfo);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The whole trimmed key must match, in the same letter case, so "model" does not match a
    // "model name" line.
    if (trimmed(line.substr(0, colon)) != key) continue;
    std::string value = trimmed(line.substr(colon + 1));
    // A matching key with a blank value does not end the search; a later line may still supply
    // one.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Chosen when the program is compiled, so it names the build target and costs no system call.
const char* architecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

// "16.00" becomes "16" and "1.50" becomes "1.5". Text without a point is returned first, since
// stripping would turn "100" into "1".
std::string dropTrailingZeros(std::string text) {
  if (text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string SystemInfo::memoryText(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return text::integer(static_cast<std::int64_t>(bytes)) + " bytes";
  static constexpr std::array<const char*, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (true) {
    // The precision belongs to the unit, so the rounding test is repeated after each step up.
    // 1610612736 bytes go from 1572864 KB to 1536 MB to 1.5 GB, where "1.50" is shortened to "1.5
    // GB".
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    const double scale = std::pow(10.0, decimals);
    // Rounding may reach a whole next unit: 1023.7 KB is shown as "1 MB", not "1024 KB".
    if (std::round(value * scale) / scale >= 1024.0 && unit + 1 < units.size()) {
      value /= 1024.0;
      ++unit;
      continue;
    }
    return dropTrailingZeros(text::fixed(value, decimals)) + " " + units[unit];
  }
}

std::string SystemInfo::chipName(const std::optional<std::string>& cpuInfo,
                                 const std::optional<std::string>& productName) {
  if (cpuInfo) {
    if (auto model = cpuInfoField(*cpuInfo, "model name")) return *model;
    if (auto hardware = cpuInfoField(*cpuInfo, "Hardware")) return *hardware;
  }
  if (productName) {
    std::string product = trimmed(*productName);
    if (!product.empty()) return product;
  }
  return "UnknownChip";
}

std::string SystemInfo::summary() {
  std::string release;
  utsname name{};
  if (::uname(&name) == 0) release = name.release;
  const long active = ::sysconf(_SC_NPROCESSORS_ONLN);
  const long total = ::sysconf(_SC_NPROCESSORS_CONF);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, so both factors must be positive before the product counts;
  // otherwise the text reads "Zero KB". With 4194304 pages of 4096 bytes the result is "16 GB".
  const std::uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                               static_cast<std::uint64_t>(pageSize)
                                                         : 0;
  return "Linux " + release + ", arch=" + architecture() + ", chip=" +
         chipName(readText("/proc/cpuinfo"), readText("/sys/devices/virtual/dmi/id/product_name")) +
         ", cores=" + text::integer(active) + "/" + text::integer(total) +
         ", mem=" + memoryText(memory) +
         // No translation layer runs a process here.
         ", rosetta=false";
}

void SystemInfo::logOnce(const AppLogger& logger) {
  SystemInfoReporter::shared().logIfNeeded(logger);
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() {
  (void)get_current_task_port();  // the readers of this process need no port here
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  // The first two fields of statm are total and resident size, both in pages. The first is read
  // just to reach the second: 2560 resident pages of 4096 bytes give 10485760.
  if (!(statm >> size >> resident)) return std::nullopt;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(pageSize);
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() {
  (void)get_current_task_port();
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    // Skips the six characters of "VmHWM:"; the extraction then passes over the blanks. The kernel
    // states this value in kB, so 2048 becomes 2097152 bytes.
    std::istringstream fields(line.substr(6));
    std::uint64_t kilobytes = 0;
    if (!(fields >> kilobytes)) return std::nullopt;
    return kilobytes * 1024;
  }
  return std::nullopt;
}

SystemInfoReporter& SystemInfoReporter::shared() {
  // Initialisation of a local static is thread-safe, and as the object is never deleted it can
  // still be used while other statics are being destroyed.
  static SystemInfoReporter* reporter = new SystemInfoReporter();  // lives for the process
  return *reporter;
}

void SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
  {
    // The flag is tested and set under one lock, so two loaders starting together cannot both log.
    // The summary is built after the lock is released, which keeps file reads out of the critical
    // section.
    std::lock_guard lock(mutex_);
    if (didLog_) return;
    didLog_ = true;
  }
  logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace tessaphon
