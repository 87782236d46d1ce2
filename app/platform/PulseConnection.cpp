/*
 * Wraps the asynchronous PulseAudio client so that callers can block on it with a deadline.
 * connectAsync() creates the context, whose state changes arrive on the loop thread in
 * onStateChanged() and wake whoever sleeps in waitUntil(). connectAndWait() and waitFor() are
 * loops over waitUntil() that check the real state after each wake-up, since a signal does not say
 * what happened. All of them share the one loop lock, which a waiting thread gives up while it
 * sleeps.
 */
#include "app/platform/PulseConnection.h"

#include <time.h>

#include <stdexcept>

namespace quorvel {

PulseConnection::PulseConnection(std::string clientName, std::function<void()> stateChanged)
    : clientName_(std::move(clientName)), stateChanged_(std::move(stateChanged)) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
    // A constructor that throws gets no destructor call, so the loop is freed here.
    if (loop_) pa_threaded_mainloop_free(loop_);
    throw std::runtime_error("PulseAudio main loop could not start");
  }
}

PulseConnection::~PulseConnection() {
  {
    // The inner scope releases the lock before the loop is stopped: stopping joins the loop
    // thread, which would deadlock if it needed the lock.
    Lock lock(*this);
    dropContext();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::dropContext() {
  if (!context_) return;
  // Cleared first, so that the disconnect's own state change does not reach onStateChanged().
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseConnection::onStateChanged(pa_context* context, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  if (context != connection->context_) return;
  if (pa_context_get_state(context) == PA_CONTEXT_FAILED) {
    connection->lastError_ = pa_context_errno(context);
  }
  if (connection->stateChanged_) connection->stateChanged_();
  pa_threaded_mainloop_signal(connection->loop_, 0);
}

void PulseConnection::connectAsync() {
  if (context_) {
    const pa_context_state_t current = pa_context_get_state(context_);
    // Good covers connecting as well as ready, so calling again during an attempt does not restart
    // it.
    if (PA_CONTEXT_IS_GOOD(current)) return;
    dropContext();
  }
  lastError_ = PA_OK;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName_.c_str());
  if (!context_) {
    lastError_ = PA_ERR_INTERNAL;
    return;
  }
  pa_context_set_state_callback(context_, &PulseConnection::onStateChanged, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    lastError_ = pa_context_errno(context_);
  }
}

bool PulseConnection::connectAndWait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Lock lock(*this);
  connectAsync();
  for (;;) {
    const pa_context_state_t current = state();
    if (current == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(current)) return false;
    // The context may have become ready just as the time ran out, hence the last look.
    if (!waitUntil(deadline)) return state() == PA_CONTEXT_READY;
  }
}

pa_context_state_t PulseConnection::state() const {
  return context_ ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
}

int PulseConnection::lastError() const { return lastError_; }

bool PulseConnection::waitUntil(std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return false;
  // pa_threaded_mainloop_wait has no timeout: a timer event on the loop signals at the deadline.
  // The timer is freed here in every case; with the lock held its callback cannot be running.
  struct Wake {
    pa_threaded_mainloop* loop;
    bool fired = false;
  };
  Wake wake{loop_};
  const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  timeval when;
  // The loop's timers take wall-clock time, so the time left on the steady clock is added to the
  // current time of day.
  pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(remaining.count()));
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  pa_time_event* event = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* w = static_cast<Wake*>(data);
        w->fired = true;
        pa_threaded_mainloop_signal(w->loop, 0);
      },
      &wake);
  pa_threaded_mainloop_wait(loop_);
  api->time_free(event);
  // False even if a signal arrived together with the deadline; callers therefore check their own
  // condition once more.
  return !wake.fired && std::chrono::steady_clock::now() < deadline;
}

// Takes over the caller's reference to the operation and releases it. A null operation, meaning
// the request could not be issued, counts as not finished.
bool PulseConnection::waitFor(pa_operation* operation,
                              std::chrono::steady_clock::time_point deadline) {
  if (!operation) return false;
  pa_operation_set_state_callback(
      operation,
      [](pa_operation*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
      },
      loop_);
  bool finished = true;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (!waitUntil(deadline)) {
      finished = pa_operation_get_state(operation) == PA_OPERATION_DONE;
      // Cancelling keeps the operation's callback from later writing through a pointer to the
      // caller's locals, which are gone once the caller returns or throws.
      if (!finished) pa_operation_cancel(operation);
      break;
    }
  }
  if (pa_operation_get_state(operation) == PA_OPERATION_CANCELLED) finished = false;
  pa_operation_unref(operation);
  return finished;
}

std::string PulseConnection::errorText(int error) { return pa_strerror(error); }

}  // namespace quorvel
