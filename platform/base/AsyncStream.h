#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// An asynchronous sequence of values with one producer handle and any number of reader handles
// over the same buffer: the producer yields values and finishes the stream (with or without an
// error), a reader takes the values in order and blocks while none is there. The buffer has no
// limit: nothing is dropped until the stream ends. The termination handler runs exactly once,
// outside every lock, when the stream finishes, a reader cancels it, or the last reader handle
// is destroyed (which counts as cancelling: nobody can read what would still arrive); values
// yielded after that are dropped.
namespace tessaphon {

namespace detail {

template <typename T>
struct AsyncStreamCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> buffer;
  bool terminated = false;  // finished or cancelled: no further value is accepted
  bool cancelled = false;   // a reader stopped the stream; buffered values are discarded
  std::exception_ptr error;
  std::function<void(bool cancelled, std::exception_ptr error)> onTermination;
};

}  // namespace detail

// How a stream ended, as its termination handler learns it.
struct AsyncStreamTermination {
  bool cancelled = false;    // a reader stopped reading
  std::exception_ptr error;  // the error the producer finished with, if any
};

// The result of waiting for a value with a time limit.
enum class AsyncStreamPoll { value, ended, timeout };

template <typename T, bool Throwing>
class BasicAsyncStream {
 public:
  using Core = detail::AsyncStreamCore<T>;

  // The producing end. Copies refer to the same stream.
  class Continuation {
   public:
    // False when the stream has already terminated and the value was dropped.
    bool yield(T value) const {
      {
        std::lock_guard lock(core_->mutex);
        if (core_->terminated) return false;
        core_->buffer.push_back(std::move(value));
      }
      core_->changed.notify_all();
      return true;
    }

    // Ends the stream normally; readers get the buffered values, then the end.
    void finish() const { terminate(false, nullptr); }

    // Ends the stream with an error; readers get the buffered values, then the error.
    void finish(std::exception_ptr error) const requires Throwing {
      terminate(false, std::move(error));
    }

    // Installed once; a handler set after the stream ended runs at once.
    void setOnTermination(std::function<void(AsyncStreamTermination)> handler) const {
      bool runNow = false;
      AsyncStreamTermination how;
      {
        std::lock_guard lock(core_->mutex);
        if (core_->terminated) {
          runNow = true;
          how = {core_->cancelled, core_->error};
        } else {
          core_->onTermination = [handler = std::move(handler)](bool cancelled,
                                                                std::exception_ptr error) {
            handler(AsyncStreamTermination{cancelled, std::move(error)});
          };
        }
      }
      if (runNow && handler) handler(how);
    }

    bool operator==(const Continuation& other) const { return core_ == other.core_; }

   private:
    friend class BasicAsyncStream;
    explicit Continuation(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    void terminate(bool cancelled, std::exception_ptr error) const {
      BasicAsyncStream::terminate(*core_, cancelled, std::move(error));
    }

    std::shared_ptr<Core> core_;
  };

  // A new stream and its producer handle.
  static std::pair<BasicAsyncStream, Continuation> makeStream() {
    auto core = std::make_shared<Core>();
    return {BasicAsyncStream(core, std::make_shared<ReaderLease>(core)), Continuation(core)};
  }

  // The next value, waiting for one; none once the stream has ended. A stream that finished
  // with an error throws it (after its buffered values), again on every later call.
  std::optional<T> next() {
    std::unique_lock lock(core_->mutex);
    core_->changed.wait(lock, [&] { return !core_->buffer.empty() || core_->terminated; });
    return takeLocked();
  }

  // Like next(), but gives up after `limit`. On `value`, `out` holds the value.
  template <typename Rep, typename Period>
  AsyncStreamPoll nextFor(std::chrono::duration<Rep, Period> limit, std::optional<T>& out) {
    std::unique_lock lock(core_->mutex);
    if (!core_->changed.wait_for(lock, limit,
                                 [&] { return !core_->buffer.empty() || core_->terminated; })) {
      return AsyncStreamPoll::timeout;
    }
    out = takeLocked();
    return out ? AsyncStreamPoll::value : AsyncStreamPoll::ended;
  }

  // Stops reading: buffered values are discarded and the termination handler learns that the
  // stream was cancelled. Nothing happens when the stream has already ended.
  void cancel() { terminate(*core_, true, nullptr); }

  // True once no further value can arrive (the buffer may still hold some).
  bool isTerminated() const {
    std::lock_guard lock(core_->mutex);
    return core_->terminated;
  }

  // Two handles are equal when they read the same stream.
  bool operator==(const BasicAsyncStream& other) const { return core_ == other.core_; }

 private:
  // Shared by every copy of the reading end; the last one to go ends the stream.
  struct ReaderLease {
    explicit ReaderLease(std::shared_ptr<Core> c) : core(std::move(c)) {}
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    ~ReaderLease() { BasicAsyncStream::terminate(*core, true, nullptr); }
    std::shared_ptr<Core> core;
  };

  BasicAsyncStream(std::shared_ptr<Core> core, std::shared_ptr<ReaderLease> lease)
      : core_(std::move(core)), lease_(std::move(lease)) {}

  std::optional<T> takeLocked() {
    if (!core_->buffer.empty()) {
      T value = std::move(core_->buffer.front());
      core_->buffer.pop_front();
      return value;
    }
    if constexpr (Throwing) {
      if (core_->error) std::rethrow_exception(core_->error);
    }
    return std::nullopt;
  }

  static void terminate(Core& core, bool cancelled, std::exception_ptr error) {
    std::function<void(bool, std::exception_ptr)> handler;
    {
      std::lock_guard lock(core.mutex);
      if (core.terminated) return;
      core.terminated = true;
      core.cancelled = cancelled;
      core.error = error;
      if (cancelled) core.buffer.clear();
      handler = std::move(core.onTermination);
      core.onTermination = nullptr;
    }
    core.changed.notify_all();
    // Outside the lock: the handler may start the next stream or touch its owner.
    if (handler) handler(cancelled, std::move(error));
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<ReaderLease> lease_;
};

// A stream that ends only normally.
template <typename T>
using AsyncStream = BasicAsyncStream<T, false>;
// A stream that may end with an error, which its readers receive as a thrown exception.
template <typename T>
using AsyncThrowingStream = BasicAsyncStream<T, true>;

}  // namespace tessaphon
