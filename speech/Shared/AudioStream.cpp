#include "speech/Shared/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/audio/AudioFormat.h"
#include "platform/base/PlatformError.h"

namespace tessaphon {

namespace {

// Sample positions beyond this cannot be added to a buffer index without overflowing.
constexpr double kLargestPosition = 4611686018427387904.0;  // 2^62

// time x rate to the nearest sample, halves away from zero.
std::int64_t roundedPosition(double value, const char* what) {
  if (!std::isfinite(value) || std::fabs(value) > kLargestPosition) {
    throw std::invalid_argument(std::string("AudioStream: ") + what +
                                " is not a finite 64-bit sample position");
  }
  return std::llround(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AudioStreamError

AudioStreamError::AudioStreamError(Case errorCase)
    : case_(errorCase),
      description_(PlatformError("Tessaphon.AudioStreamError", static_cast<std::int64_t>(errorCase))
                       .localizedDescription()) {}

// ---------------------------------------------------------------------------------------------
// Delivery to asynchronous consumers

// One thread per stream that runs deliveries one after the other, so a recogniser fed from a
// stream sees its chunks in stream order. The thread owns the shared state: when the last
// reference to the stream goes away inside a delivery, the queue lets the thread finish on its
// own instead of joining itself.
class AudioStream::DeliveryQueue {
 public:
  DeliveryQueue() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { run(*state); });
  }

  ~DeliveryQueue() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closing = true;
    }
    state_->wake.notify_one();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(state_->mutex);
      state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool closing = false;
  };

  static void run(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
      state.wake.wait(lock, [&] { return state.closing || !state.jobs.empty(); });
      if (state.jobs.empty()) return;  // closing, and everything queued was delivered
      std::function<void()> job = std::move(state.jobs.front());
      state.jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Asynchronous consumers have nobody to report to; the next chunk still goes out.
      }
      job = nullptr;  // may release the stream, whose destructor takes the lock
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Construction

AudioStream::Geometry AudioStream::makeGeometry(double chunkDuration,
                                                std::optional<double> chunkSkip,
                                                AudioStreamChunkingStrategy chunkingStrategy,
                                                double sampleRate,
                                                std::optional<double> bufferCapacitySeconds) {
  Geometry g{};
  g.sampleRate = sampleRate;
  g.chunkDuration = chunkDuration;
  g.chunkSkip = chunkSkip.value_or(chunkDuration);
  g.chunkingStrategy = chunkingStrategy;
  g.chunkSize = roundedPosition(g.chunkDuration * sampleRate, "chunk duration");
  g.skipSize = roundedPosition(g.chunkSkip * sampleRate, "chunk skip");
  if (g.chunkSize < 1) throw AudioStreamError(AudioStreamError::Case::invalidChunkDuration);
  if (g.skipSize < 1 || g.skipSize > g.chunkSize) {
    throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
  }
  const double capacitySeconds = bufferCapacitySeconds.value_or(g.chunkSkip + g.chunkDuration);
  g.capacity = roundedPosition(capacitySeconds * sampleRate, "buffer capacity");
  if (g.capacity < g.chunkSize) throw AudioStreamError(AudioStreamError::Case::bufferTooSmall);
  // Two negative factors give positive sizes, but no audio format has a negative rate.
  if (!(sampleRate > 0)) {
    throw std::invalid_argument("AudioStream: the sample rate must be positive");
  }
  return g;
}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip,
                         double streamStartTime, AudioStreamChunkingStrategy chunkingStrategy,
                         AudioStreamStartupStrategy startupStrategy, double sampleRate,
                         std::optional<double> bufferCapacitySeconds)
    : geometry_(makeGeometry(chunkDuration, chunkSkip, chunkingStrategy, sampleRate,
                             bufferCapacitySeconds)),
      buffer_(static_cast<std::size_t>(geometry_.capacity), 0.0f),
      converter_(audio::AudioFormat(audio::CommonFormat::pcmFormatFloat32, sampleRate, 1, false),
                 /*debug=*/false) {
  roundedPosition(streamStartTime * sampleRate, "stream start time");
  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // Those first samples are the zeros the buffer already holds.
      writeIndex_ = geometry_.chunkSize - geometry_.skipSize;
      temporaryChunkSize_ = geometry_.chunkSize;
      bufferStartTime_ = streamStartTime - (geometry_.chunkDuration - geometry_.chunkSkip);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      writeIndex_ = 0;
      temporaryChunkSize_ = geometry_.skipSize;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      writeIndex_ = 0;
      temporaryChunkSize_ = geometry_.chunkSize;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

AudioStream::~AudioStream() = default;

// ---------------------------------------------------------------------------------------------
// Consumers

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(mutex_);
  return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::bind(Consumer consumer) {
  std::unique_lock lock(mutex_);
  if (!consumer) {
    binding_.reset();
    return;
  }
  binding_ = Binding{std::move(consumer), nullptr, TaskPriority::medium};
}

void AudioStream::bind(TaskPriority priority, AsyncConsumer consumer) {
  std::unique_lock lock(mutex_);
  if (!consumer) {
    binding_.reset();
    return;
  }
  if (!deliveryQueue_) deliveryQueue_ = std::make_unique<DeliveryQueue>();
  binding_ = Binding{nullptr, std::move(consumer), priority};
}

void AudioStream::unbind() {
  std::unique_lock lock(mutex_);
  binding_.reset();
}

std::optional<AudioStream::TaskPriority> AudioStream::boundPriority() const {
  std::shared_lock lock(mutex_);
  if (!binding_ || !binding_->asyncConsumer) return std::nullopt;
  return binding_->priority;
}

// ---------------------------------------------------------------------------------------------
// Writing

void AudioStream::write(const audio::PcmBuffer& buffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_.resampleBuffer(buffer);
  write(std::span<const float>(samples), atTime);
}

void AudioStream::write(const audio::MediaSampleBuffer& sampleBuffer,
                        std::optional<double> atTime) {
  const std::vector<float> samples = converter_.resampleSampleBuffer(sampleBuffer);
  write(std::span<const float>(samples), atTime);
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  writeContiguousSamples(samples, atTime);
}

void AudioStream::writeContiguousSamples(std::span<const float> samples,
                                         std::optional<double> atTime) {
  if (samples.empty()) return;
  const auto count = static_cast<std::int64_t>(samples.size());
  {
    std::unique_lock lock(mutex_);
    if (atTime) {
      // Both positions are checked before anything changes.
      const std::int64_t end = samplePosition(*atTime);
      const std::int64_t start = samplePosition(bufferStartTime_);
      const std::int64_t gap = end - (start + writeIndex_ + count);
      if (gap > 0) {
        appendZeros(gap, count);
      } else if (gap < 0) {
        rollbackNewest(-gap);
      }
    }
    append(samples.data(), count);
  }

  // Deliver every complete chunk. The consumer is looked up again for each chunk, so one that
  // unbinds itself receives nothing more from this write.
  for (;;) {
    std::unique_lock lock(mutex_);
    if (!binding_) return;
    std::optional<Chunk> chunk = takeChunkLocked();
    if (!chunk) return;
    if (binding_->asyncConsumer) {
      // Queued while the lock is held, so chunks taken by concurrent writers are queued in the
      // order in which they were taken.
      deliveryQueue_->post(
          [consumer = binding_->asyncConsumer, taken = std::move(*chunk)]() mutable {
            consumer(std::move(taken.chunk), taken.chunkStartTime);
          });
      continue;
    }
    Consumer consumer = binding_->consumer;
    lock.unlock();
    consumer(std::move(chunk->chunk), chunk->chunkStartTime);
  }
}

std::int64_t AudioStream::samplePosition(double seconds) const {
  return roundedPosition(seconds * geometry_.sampleRate, "stream time");
}

std::int64_t AudioStream::shiftTarget() const {
  return geometry_.chunkingStrategy == AudioStreamChunkingStrategy::useMostRecent
             ? temporaryChunkSize_
             : static_cast<std::int64_t>(buffer_.size());
}

void AudioStream::rollbackNewest(std::int64_t count) {
  writeIndex_ -= count;
  if (writeIndex_ < 0) {
    // The block starts before the oldest sample held: the buffer restarts at the block.
    bufferStartTime_ -= static_cast<double>(-writeIndex_) / geometry_.sampleRate;
    writeIndex_ = 0;
  }
}

void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
  const auto length = static_cast<std::int64_t>(buffer_.size());
  const std::int64_t added =
      prepareToAppendAndReturnNumAdded(count, length - beforeAdding, shiftTarget() - beforeAdding);
  if (added > 0) {
    std::fill_n(buffer_.begin() + writeIndex_, added, 0.0f);
    writeIndex_ += added;
  }
}

void AudioStream::append(const float* samples, std::int64_t count) {
  const auto length = static_cast<std::int64_t>(buffer_.size());
  const std::int64_t added = prepareToAppendAndReturnNumAdded(count, length, shiftTarget());
  if (added > 0) {
    // The newest samples are the ones worth keeping.
    std::memcpy(buffer_.data() + writeIndex_, samples + (count - added),
                static_cast<std::size_t>(added) * sizeof(float));
    writeIndex_ += added;
  }
}

std::int64_t AudioStream::prepareToAppendAndReturnNumAdded(std::int64_t count,
                                                           std::int64_t cappingWriteIndexAt,
                                                           std::int64_t shiftWriteIndexTo) {
  std::int64_t end = writeIndex_ + count;
  if (end > cappingWriteIndexAt) {
    forgetOldest(end - shiftWriteIndexTo);
    end = shiftWriteIndexTo;
  }
  if (end <= 0) {
    writeIndex_ = end;
    return 0;
  }
  if (writeIndex_ >= 0) return count;
  // More was forgotten than the buffer held: the first incoming values go too.
  const std::int64_t dropped = -writeIndex_;
  writeIndex_ = 0;
  return count - dropped;
}

void AudioStream::forgetOldest(std::int64_t count) {
  if (count < writeIndex_) {
    std::memmove(buffer_.data(), buffer_.data() + count,
                 static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
  }
  writeIndex_ -= count;
  bufferStartTime_ += static_cast<double>(count) / geometry_.sampleRate;
}

// ---------------------------------------------------------------------------------------------
// Taking chunks

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
  std::unique_lock lock(mutex_);
  return takeChunkLocked();
}

std::optional<AudioStream::Chunk> AudioStream::takeChunkLocked() {
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  Chunk chunk;
  const bool full = temporaryChunkSize_ == geometry_.chunkSize;
  if (geometry_.chunkingStrategy == AudioStreamChunkingStrategy::useMostRecent) {
    const std::int64_t first = writeIndex_ - temporaryChunkSize_;
    chunk.chunk.assign(buffer_.begin() + first, buffer_.begin() + writeIndex_);
    chunk.chunkStartTime = bufferStartTime_ + static_cast<double>(first) / geometry_.sampleRate;
    if (full) {
      // The newest overlap stays as the start of the next chunk.
      forgetOldest(writeIndex_ - overlapSize());
    }
  } else {
    chunk.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
    chunk.chunkStartTime = bufferStartTime_;
    if (full) forgetOldest(geometry_.skipSize);
  }
  if (!full) {
    // Ramp-up chunks all start at the front of the buffer; nothing is forgotten.
    temporaryChunkSize_ = std::min(geometry_.chunkSize, temporaryChunkSize_ + geometry_.skipSize);
  }
  return chunk;
}

}  // namespace tessaphon
