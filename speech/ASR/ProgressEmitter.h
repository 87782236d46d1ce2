#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/AsyncStream.h"

namespace tessaphon {

// Publishes the progress of long transcriptions as one stream of fractions per session: 0.0
// first, then the reported fractions (clamped to [0, 1]), then 1.0 and the end, or the error as
// the end. As soon as a session ends the next one is ready, already holding its 0.0, so a long
// transcription that starts right after another one reports into a live stream. Calls are
// serialised; a stream is never ended while the emitter's lock is held, since ending it runs its
// termination handler, which comes back to the emitter.
class ProgressEmitter : public std::enable_shared_from_this<ProgressEmitter> {
 public:
  using Stream = AsyncThrowingStream<double>;

  // Held by shared_ptr: a session's termination handler refers back to its emitter weakly.
  static std::shared_ptr<ProgressEmitter> make();

  // The current session's stream, starting a session when there is none.
  Stream ensureSession();
  Stream currentStream();
  void report(double progress);
  // Yields 1.0, ends the stream and starts the next session. Without an active session it only
  // opens one.
  void finishSession();
  // Ends the stream with `error` and starts the next session.
  void failSession(std::exception_ptr error);

  bool isActive() const;

 private:
  ProgressEmitter() = default;

  // The stored stream, or a new one with 0.0 yielded. Requires the lock.
  Stream startSessionLocked();
  // Returns the previous session's stream for the caller to release once the lock is gone.
  std::optional<Stream> resetAndPrepareNextSessionLocked();
  // Replaces the session, then ends the old stream outside the lock.
  void endSession(const std::exception_ptr& error, bool yieldCompletion);
  // A reader cancelled session `session`.
  void sessionTerminated(std::uint64_t session);

  mutable std::mutex mutex_;
  std::optional<Stream::Continuation> continuation_;
  std::optional<Stream> streamStorage_;
  bool isActive_ = false;
  std::uint64_t session_ = 0;  // numbers the sessions, so a stale handler recognises itself
};

}  // namespace tessaphon
