#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>

namespace quorvel {

// A PulseAudio client context on a threaded main loop of its own (PipeWire serves the same
// protocol). Callbacks run on the loop's thread with the loop locked; other threads take the
// lock through Lock before touching the context or its streams.
class PulseConnection {
 public:
  // The `stateChanged` callback runs on the loop's thread (locked) after each context state
  // change.
  explicit PulseConnection(std::string clientName, std::function<void()> stateChanged = {});
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  class Lock {
   public:
    explicit Lock(PulseConnection& connection) : loop_(connection.loop_) {
      pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Starts connecting (never spawning a server) and returns at once. Call with the lock held.
  // A context that failed is replaced by a fresh one.
  void connectAsync();
  // Connects and waits until the context is ready or has failed, at most `timeout`; returns
  // whether it is ready. Call without the lock.
  bool connectAndWait(std::chrono::milliseconds timeout);

  // Call with the lock held.
  pa_context_state_t state() const;
  int lastError() const;  // a PA_ERR_ code of the failed context
  pa_context* context() { return context_; }
  pa_threaded_mainloop* loop() { return loop_; }
  // Wakes a thread blocked in wait(). Loop thread only.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // Waits for signal(), at most until `deadline`; false when it passed. Call with the lock held.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

  // Runs `operation` (an operation of the context) and waits for it to finish, at most until
  // `deadline`. Call with the lock held.
  bool waitFor(pa_operation* operation, std::chrono::steady_clock::time_point deadline);

  // The text of a PA_ERR_ code.
  static std::string errorText(int error);

 private:
  static void onStateChanged(pa_context* context, void* self);
  void dropContext();

  std::string clientName_;
  std::function<void()> stateChanged_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  int lastError_ = PA_OK;
};

}  // namespace quorvel
