#pragma once

// The process's peak resident memory, for benchmarks that must show memory does not grow with
// the input: reset the peak before a run, read it before and after.

#include <fstream>
#include <optional>
#include <string>

namespace tessaphon::bench {

// VmHWM of /proc/self/status in bytes.
inline std::optional<double> peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return std::nullopt;
}

// Sets the peak back to the current resident size, so each run measures its own peak.
inline bool resetPeak() {
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  clearRefs.flush();
  return static_cast<bool>(clearRefs);
}

}  // namespace tessaphon::bench
