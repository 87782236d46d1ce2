#pragma once

// Time inside the model runtime, for benchmarks that report the share of a run spent outside the
// model calls: the runtime's Run entry, which every session of the process calls through one
// shared table, is swapped for a timed one that files each call under its first output's name,
// so each network's calls and time are counted apart.

#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tessaphon::bench {

struct RunTally {
  std::int64_t calls = 0;
  double seconds = 0;
};

namespace timed_run_detail {

inline std::mutex& mutex() {
  static std::mutex instance;
  return instance;
}
inline std::map<std::string, RunTally>& tally() {
  static std::map<std::string, RunTally> instance;
  return instance;
}
// Calls in flight and the time at least one was: stages that call their models from several
// threads at once overlap, so the sum of the calls' times can exceed the wall time.
struct Busy {
  int active = 0;
  std::chrono::steady_clock::time_point since;
  double seconds = 0;
};
inline Busy& busy() {
  static Busy instance;
  return instance;
}
inline const OrtApi*& originalApi() {
  static const OrtApi* instance = nullptr;
  return instance;
}

inline OrtStatus* ORT_API_CALL timedRun(OrtSession* session, const OrtRunOptions* options,
                                        const char* const* inputNames,
                                        const OrtValue* const* inputs, size_t inputCount,
                                        const char* const* outputNames, size_t outputCount,
                                        OrtValue** outputs) noexcept {
  const auto start = std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(mutex());
    if (busy().active++ == 0) busy().since = start;
  }
  OrtStatus* status = originalApi()->Run(session, options, inputNames, inputs, inputCount,
                                         outputNames, outputCount, outputs);
  const auto end = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex());
  auto& entry = tally()[outputCount > 0 ? outputNames[0] : ""];
  ++entry.calls;
  entry.seconds += std::chrono::duration<double>(end - start).count();
  if (--busy().active == 0)
    busy().seconds += std::chrono::duration<double>(end - busy().since).count();
  return status;
}

}  // namespace timed_run_detail

// Idempotent; sessions made before and after the call are timed alike.
inline void installTimedRun() {
  static OrtApi patched = [] {
    timed_run_detail::originalApi() = &Ort::GetApi();
    OrtApi copy = *timed_run_detail::originalApi();
    copy.Run = &timed_run_detail::timedRun;
    return copy;
  }();
  Ort::detail::Global::Api(&patched);
}

// The calls since the last take, by first output name; starts a new count.
inline std::map<std::string, RunTally> takeTally() {
  const std::lock_guard lock(timed_run_detail::mutex());
  return std::exchange(timed_run_detail::tally(), {});
}

// Seconds since the last take during which at least one model call was running (calls still
// running are counted from the next take on); starts a new count.
inline double takeBusySeconds() {
  const std::lock_guard lock(timed_run_detail::mutex());
  return std::exchange(timed_run_detail::busy().seconds, 0.0);
}

// The calls of the network whose first output is `output` (none: zero).
inline RunTally of(const std::map<std::string, RunTally>& tally, const std::string& output) {
  const auto it = tally.find(output);
  return it == tally.end() ? RunTally{} : it->second;
}

inline RunTally total(const std::map<std::string, RunTally>& tally) {
  RunTally sum;
  for (const auto& [name, t] : tally) {
    sum.calls += t.calls;
    sum.seconds += t.seconds;
  }
  return sum;
}

}  // namespace tessaphon::bench
