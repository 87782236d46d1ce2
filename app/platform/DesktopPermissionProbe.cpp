/*
 * Derives microphone status from the state of one lasting PulseAudio connection, and accessibility
 * from the XTEST extension. Requests that can't be answered at once wait in pending_ until the
 * connection becomes ready or fails. State changes arrive on the PulseAudio loop thread, so the
 * connection, the pending list and the retry timer are used under the connection's lock. A failure
 * starts a timer that keeps reconnecting until an attempt gets under way.
 */
#include "app/platform/DesktopPermissionProbe.h"

#include <sys/time.h>

namespace quorvel {

namespace {
// In microseconds: 500 * 1000 = 500000, half a second.
constexpr pa_usec_t kRetryDelay = 500 * PA_USEC_PER_MSEC;
}

DesktopPermissionProbe::DesktopPermissionProbe(XTestKeyboard* keyboard) : keyboard_(keyboard) {
  try {
    connection_ = std::make_unique<PulseConnection>("Quorvel", [this] { onStateChanged(); });
  } catch (const std::exception&) {
    return;  // no main loop: the microphone stays not determined
  }
  PulseConnection::Lock lock(*connection_);
  connection_->connectAsync();
}

DesktopPermissionProbe::~DesktopPermissionProbe() {
  if (!connection_) return;
  {
    // The timer belongs to the loop, so it is freed while the loop still exists. Waiting
    // completions are dropped without being called.
    PulseConnection::Lock lock(*connection_);
    cancelReconnect();
    pending_.clear();
  }
  // Reset outside the block above, since the lock refers to the connection and must be released
  // first.
  connection_.reset();
}

MicrophoneAuthorization DesktopPermissionProbe::microphoneStatus() {
  if (!connection_) return MicrophoneAuthorization::notDetermined;
  PulseConnection::Lock lock(*connection_);
  const pa_context_state_t state = connection_->state();
  if (state == PA_CONTEXT_READY) return MicrophoneAuthorization::authorized;
  // Only a failed connection whose last error is an access refusal counts as denied; one still
  // connecting stays not determined.
  if (!PA_CONTEXT_IS_GOOD(state) && connection_->lastError() == PA_ERR_ACCESS) {
    return MicrophoneAuthorization::denied;
  }
  return MicrophoneAuthorization::notDetermined;
}

bool DesktopPermissionProbe::isAccessibilityTrusted(bool) {
  return keyboard_ && keyboard_->hasXTest();
}

// The completion may run before this returns, or later on the loop thread. Except when there is no
// connection object, it runs with the connection's lock held.
void DesktopPermissionProbe::requestMicrophoneAccess(std::function<void(bool)> completion) {
  if (!connection_) {
    completion(false);
    return;
  }
  PulseConnection::Lock lock(*connection_);
  const pa_context_state_t state = connection_->state();
  if (state == PA_CONTEXT_READY) {
    completion(true);
    return;
  }
  pending_.push_back(std::move(completion));
  // While a connection attempt is under way the completion just waits for its outcome. Otherwise a
  // new attempt starts now instead of at the next retry.
  if (!PA_CONTEXT_IS_GOOD(state)) {
    cancelReconnect();
    connection_->connectAsync();
    // A context that could not even start connecting has failed already.
    if (!PA_CONTEXT_IS_GOOD(connection_->state())) {
      resolvePending(false);
      scheduleReconnect();
    }
  }
}

void DesktopPermissionProbe::onStateChanged() {
  const pa_context_state_t state = connection_->state();
  if (state == PA_CONTEXT_READY) {
    resolvePending(true);
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    resolvePending(false);
    scheduleReconnect();
  }
}

void DesktopPermissionProbe::resolvePending(bool granted) {
  std::vector<std::function<void(bool)>> waiting;
  // Swapped out first, so a completion that makes a new request adds to an empty list and not to
  // the one being walked.
  waiting.swap(pending_);
  for (auto& completion : waiting) completion(granted);
}

void DesktopPermissionProbe::scheduleReconnect() {
  // At most one retry is scheduled at a time.
  if (reconnectTimer_) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->loop());
  timeval when;
  pa_timeval_add(pa_gettimeofday(&when), kRetryDelay);
  reconnectTimer_ = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
        auto* probe = static_cast<DesktopPermissionProbe*>(data);
        // Clears reconnectTimer_ before connecting; otherwise scheduleReconnect would return early
        // and the retries would stop.
        probe->cancelReconnect();
        probe->connection_->connectAsync();
        if (!PA_CONTEXT_IS_GOOD(probe->connection_->state())) probe->scheduleReconnect();
      },
      this);
}

void DesktopPermissionProbe::cancelReconnect() {
  if (!reconnectTimer_) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->loop());
  api->time_free(reconnectTimer_);
  reconnectTimer_ = nullptr;
}

}  // namespace quorvel
