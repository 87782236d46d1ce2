#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log/Signposter.h"
#include "speech/ASR/ASRTypes.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// The average of the records a monitor kept.
struct AggregatedMetrics {
  float averageRTFx = 0;
  double averageProcessingTime = 0;  // seconds
  float maxMemoryMB = 0;
  std::int64_t sampleCount = 0;

  // Empty for no records; otherwise the averages in record order (the RTFx sum in single
  // precision, the time sum in double), the largest peak and the count.
  static std::optional<AggregatedMetrics> of(const std::vector<ASRPerformanceMetrics>& records);

  // Four lines joined by line feeds, numbers in fixed point whatever the locale.
  std::string summary() const;

  bool operator==(const AggregatedMetrics&) const = default;
};

// Times recognition work for hosts that want to measure it: each tracked operation becomes a
// signpost interval "ASR.Operation" and a kept record with its time, speed and resident memory;
// components are timed as "ASR.Component" intervals only. Calls are serialised, but a block runs
// without the monitor's lock, so tracked operations may overlap and other calls go on meanwhile.
class PerformanceMonitor {
 public:
  template <class T>
  struct SessionResult {
    T result;
    ASRPerformanceMetrics metrics;
  };
  template <class T>
  struct ComponentResult {
    T result;
    double time;  // seconds
  };
  // What a block that returns nothing yields.
  template <class F>
  using BlockValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                        std::invoke_result_t<F&>>;

  PerformanceMonitor();

  // Runs `block` and keeps a record of it. An error of the block reaches the caller unchanged;
  // then nothing is kept or logged (and its interval stays open, as the signpost log shows it).
  template <class F>
  SessionResult<BlockValue<F>> trackSession(std::string_view operation, float audioLengthSeconds,
                                            F&& block) {
    const logging::Signposter::Interval interval = signposter_.beginInterval("ASR.Operation");
    const auto start = std::chrono::steady_clock::now();
    const float memoryBefore = getCurrentMemoryUsage();
    BlockValue<F> value = run(block);
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const float memoryAfter = getCurrentMemoryUsage();
    signposter_.endInterval(interval);
    ASRPerformanceMetrics record =
        completeSession(operation, audioLengthSeconds, processingTime, memoryBefore, memoryAfter);
    return SessionResult<BlockValue<F>>{std::move(value), std::move(record)};
  }

  // Runs `block` and returns its value with the elapsed seconds; nothing is kept or logged.
  template <class F>
  ComponentResult<BlockValue<F>> trackComponent(std::string_view /*component*/, F&& block) {
    const logging::Signposter::Interval interval = signposter_.beginInterval("ASR.Component");
    const auto start = std::chrono::steady_clock::now();
    BlockValue<F> value = run(block);
    const double time =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    signposter_.endInterval(interval);
    return ComponentResult<BlockValue<F>>{std::move(value), time};
  }

  std::optional<AggregatedMetrics> getAggregatedMetrics() const;
  void reset();

 private:
  template <class F>
  static BlockValue<F> run(F& block) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      block();
      return std::monostate{};
    } else {
      return block();
    }
  }

  // Builds, keeps and logs the record of a finished session.
  ASRPerformanceMetrics completeSession(std::string_view operation, float audioLengthSeconds,
                                        double processingTime, float memoryBefore,
                                        float memoryAfter);
  // Resident memory in megabytes; 0 when it cannot be read.
  static float getCurrentMemoryUsage();

  AppLogger logger_;
  mutable std::mutex mutex_;
  std::vector<ASRPerformanceMetrics> metrics_;
  logging::Signposter signposter_;
};

}  // namespace tessaphon
