#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/audio/MediaSampleBuffer.h"
#include "platform/audio/PcmBuffer.h"
#include "speech/Shared/AudioConverter.h"

namespace tessaphon {

enum class AudioStreamChunkingStrategy {
  // Each chunk starts skipSize samples after the previous one.
  useFixedSkip,
  // Each chunk is the newest chunkSize samples when it is taken; older audio is dropped.
  useMostRecent,
};

enum class AudioStreamStartupStrategy {
  // The buffer starts with one overlap of silence, so the first chunk is due after skipSize.
  startSilent,
  // The first chunks are skipSize, 2 x skipSize, ... samples long, up to chunkSize.
  rampUpChunkSize,
  // Nothing until chunkSize samples have arrived.
  waitForFullChunk,
};

// Construction failures of AudioStream. The type has no texts of its own, so what() is the
// platform's generic text for the case.
class AudioStreamError : public std::exception {
 public:
  enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

  explicit AudioStreamError(Case errorCase);

  Case errorCase() const noexcept { return case_; }
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const AudioStreamError& other) const noexcept { return case_ == other.case_; }

 private:
  Case case_;
  std::string description_;
};

// Cuts live audio that arrives in pieces of any length into fixed-length, overlapping chunks.
// Writes may carry the stream time at which they end; gaps in that timeline become silence and
// overlaps overwrite the newest audio. Each complete chunk goes to the bound consumer, or waits in
// the fixed-capacity buffer until it is taken on request.
//
// Any thread may call any operation. Consumers are never called while the stream's lock is held,
// so they may write to, read from or rebind the stream themselves.
class AudioStream {
 public:
  // Scheduling hint of asynchronous consumers. All asynchronous deliveries of a stream run on one
  // delivery thread, in chunk order; the hint is kept for callers that read it back but does not
  // change how that thread is scheduled.
  enum class TaskPriority { high, medium, low, userInitiated, utility, background };

  // Chunk samples and the stream time of the chunk's first sample.
  using Consumer = std::function<void(std::vector<float> chunk, double chunkStartTime)>;
  // Called on the stream's delivery thread. It must not throw; an escaping error is discarded.
  using AsyncConsumer = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

  struct Chunk {
    std::vector<float> chunk;
    double chunkStartTime = 0;
  };

  // `chunkSkip` empty: the step equals the chunk. `bufferCapacitySeconds` empty: chunk + step.
  // Throws AudioStreamError for a chunk shorter than one sample, a step shorter than one sample
  // or longer than the chunk, and a capacity below one chunk (checked in that order);
  // std::invalid_argument for values whose sample counts are not finite 64-bit numbers.
  explicit AudioStream(
      double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
      double streamStartTime = 0,
      AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
      AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::startSilent,
      double sampleRate = 16000, std::optional<double> bufferCapacitySeconds = std::nullopt);
  // Waits for asynchronous deliveries already queued (unless called from one of them).
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  double sampleRate() const { return geometry_.sampleRate; }
  double chunkDuration() const { return geometry_.chunkDuration; }
  double chunkSkip() const { return geometry_.chunkSkip; }
  std::int64_t chunkSize() const { return geometry_.chunkSize; }
  std::int64_t skipSize() const { return geometry_.skipSize; }
  AudioStreamChunkingStrategy chunkingStrategy() const { return geometry_.chunkingStrategy; }
  double chunkOverlap() const { return geometry_.chunkDuration - geometry_.chunkSkip; }
  std::int64_t overlapSize() const { return geometry_.chunkSize - geometry_.skipSize; }
  // Room of the buffer in samples.
  std::int64_t bufferCapacity() const { return static_cast<std::int64_t>(buffer_.size()); }

  // True when a chunk is complete.
  bool hasNewChunk() const;

  // Binds a consumer called on the writer's thread, replacing any earlier one. An error it
  // throws ends that write's delivery and is thrown from write().
  void bind(Consumer consumer);
  // The same with the chunk as a collection of the caller's choice.
  template <class Collection, class F>
  requires std::invocable<F&, Collection, double>
  void bind(F consumer) {
    bind(Consumer([consumer = std::move(consumer)](std::vector<float> chunk, double time) mutable {
      consumer(Collection(chunk.begin(), chunk.end()), time);
    }));
  }

  // Binds a consumer that runs on the stream's delivery thread. The write that completes a chunk
  // does not wait for it; chunks reach the consumer one at a time, in stream order.
  void bind(TaskPriority priority, AsyncConsumer consumer);
  template <class Collection, class F>
  requires std::invocable<F&, Collection, double>
  void bind(TaskPriority priority, F consumer) {
    bind(priority, AsyncConsumer([consumer = std::move(consumer)](std::vector<float> chunk,
                                                                  double time) mutable {
           consumer(Collection(chunk.begin(), chunk.end()), time);
         }));
  }

  void unbind();
  // Priority of the bound asynchronous consumer; empty when none is bound.
  std::optional<TaskPriority> boundPriority() const;

  // Samples at sampleRate(), mono. `atTime` is the stream time at the END of the block (one
  // sample period after its last sample). Throws what a synchronous consumer throws, and
  // std::invalid_argument for a non-finite or out-of-range time (then nothing changes).
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  void write(const std::vector<float>& samples, std::optional<double> atTime = std::nullopt) {
    write(std::span<const float>(samples), atTime);
  }
  // Any other collection of floats is copied into an array first.
  template <std::ranges::input_range R>
  requires std::same_as < std::ranges::range_value_t<R>,
  float > &&(!std::convertible_to<const R&, std::span<const float>>)void write(
              const R& samples, std::optional<double> atTime = std::nullopt) {
    std::vector<float> copy(std::ranges::begin(samples), std::ranges::end(samples));
    write(std::span<const float>(copy), atTime);
  }
  // Buffers in any format are converted to the stream's format first; a conversion error
  // (AudioConverterError) is thrown and nothing is written.
  void write(const audio::PcmBuffer& buffer, std::optional<double> atTime = std::nullopt);
  void write(const audio::MediaSampleBuffer& sampleBuffer,
             std::optional<double> atTime = std::nullopt);

  // Takes the next complete chunk.
  std::optional<Chunk> readChunkIfAvailable();

  // Takes the next complete chunk, hands it to `body` as the chosen collection and returns what
  // the body returns (std::monostate for a body returning nothing). The chunk is consumed even
  // when the body throws.
  template <class Collection, class Body, class R = std::invoke_result_t<Body&, Collection, double>>
  auto withChunkIfAvailable(Body body)
      -> std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> {
    auto taken = readChunkIfAvailable();
    if (!taken) return std::nullopt;
    Collection collection(taken->chunk.begin(), taken->chunk.end());
    if constexpr (std::is_void_v<R>) {
      body(std::move(collection), taken->chunkStartTime);
      return std::monostate{};
    } else {
      return body(std::move(collection), taken->chunkStartTime);
    }
  }

 private:
  class DeliveryQueue;
  struct Binding {
    Consumer consumer;  // exactly one of the two is set
    AsyncConsumer asyncConsumer;
    TaskPriority priority = TaskPriority::medium;
  };

  // The steps below run with mutex_ held exclusively.
  void writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime);
  void rollbackNewest(std::int64_t count);
  void appendZeros(std::int64_t count, std::int64_t beforeAdding);
  void append(const float* samples, std::int64_t count);
  std::int64_t prepareToAppendAndReturnNumAdded(std::int64_t count,
                                                std::int64_t cappingWriteIndexAt,
                                                std::int64_t shiftWriteIndexTo);
  void forgetOldest(std::int64_t count);
  std::optional<Chunk> takeChunkLocked();
  std::int64_t shiftTarget() const;
  std::int64_t samplePosition(double seconds) const;

  // The constants, checked before anything else of the stream is built.
  struct Geometry {
    double sampleRate;
    double chunkDuration;
    double chunkSkip;
    std::int64_t chunkSize;
    std::int64_t skipSize;
    std::int64_t capacity;
    AudioStreamChunkingStrategy chunkingStrategy;
  };
  static Geometry makeGeometry(double chunkDuration, std::optional<double> chunkSkip,
                               AudioStreamChunkingStrategy chunkingStrategy, double sampleRate,
                               std::optional<double> bufferCapacitySeconds);

  const Geometry geometry_;

  mutable std::shared_mutex mutex_;
  std::int64_t writeIndex_ = 0;
  std::optional<Binding> binding_;
  std::int64_t temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0;
  std::vector<float> buffer_;
  AudioConverter converter_;
  // Made on the first asynchronous bind.
  std::unique_ptr<DeliveryQueue> deliveryQueue_;
};

}  // namespace tessaphon
