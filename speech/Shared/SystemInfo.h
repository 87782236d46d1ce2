#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// The host in one line, for the logs of model loading, and the process's resident memory.
// Type-level members only.
class SystemInfo {
 public:
  // The 64-bit Arm target stands for the platform's own silicon; nothing else does.
#if defined(__aarch64__)
  static constexpr bool isAppleSilicon = true;
#else
  static constexpr bool isAppleSilicon = false;
#endif
  static constexpr bool isIntelMac = false;

  SystemInfo() = delete;

  // "Linux <release>, arch=<arch>, chip=<chip>, cores=<active>/<total>, mem=<size>,
  // rosetta=false", queried afresh on every call.
  static std::string summary();
  // Logs "Host environment: " + summary() through `logger`, once per process.
  static void logOnce(const AppLogger& logger);

  static std::optional<std::uint64_t> currentResidentMemoryBytes();
  static std::optional<std::uint64_t> peakResidentMemoryBytes();

  // A byte count in the platform's memory style: 1024-based units, whole kilobytes, one decimal
  // for megabytes, two from gigabytes on, trailing zeros dropped ("16 GB", "1.5 MB").
  static std::string memoryText(std::uint64_t bytes);
  // The chip field from the text of /proc/cpuinfo and the DMI product name, whichever names it
  // first: "model name", then "Hardware", then the product name, else "UnknownChip".
  static std::string chipName(const std::optional<std::string>& cpuInfo,
                              const std::optional<std::string>& productName);
};

// Makes sure the host line is logged once per process, whichever loader asks first.
class SystemInfoReporter {
 public:
  static SystemInfoReporter& shared();
  void logIfNeeded(const AppLogger& logger);

 private:
  SystemInfoReporter() = default;
  std::mutex mutex_;
  bool didLog_ = false;
};

}  // namespace tessaphon
