#include "speech/ASR/ProgressEmitter.h"

namespace tessaphon {

std::shared_ptr<ProgressEmitter> ProgressEmitter::make() {
  return std::shared_ptr<ProgressEmitter>(new ProgressEmitter());
}

ProgressEmitter::Stream ProgressEmitter::startSessionLocked() {
  if (streamStorage_) return *streamStorage_;
  auto [stream, continuation] = Stream::makeStream();
  streamStorage_ = stream;
  continuation_ = continuation;
  isActive_ = true;
  const std::uint64_t session = ++session_;
  // A reader that stops reading ends the session as well. When the emitter itself ends a
  // session it has already replaced it, and the handler, seeing another session, does nothing.
  std::weak_ptr<ProgressEmitter> weak = weak_from_this();
  continuation.setOnTermination([weak, session](AsyncStreamTermination) {
    if (auto self = weak.lock()) self->sessionTerminated(session);
  });
  // Yielding only takes the stream's own lock; it never runs reader code.
  continuation.yield(0.0);
  return stream;
}

std::optional<ProgressEmitter::Stream> ProgressEmitter::resetAndPrepareNextSessionLocked() {
  continuation_.reset();
  std::optional<Stream> previous = std::move(streamStorage_);
  streamStorage_.reset();
  isActive_ = false;
  startSessionLocked();
  return previous;
}

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  return startSessionLocked();
}

ProgressEmitter::Stream ProgressEmitter::currentStream() { return ensureSession(); }

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  if (!isActive_ || !continuation_) return;
  // NaN passes unchanged: neither comparison holds for it.
  double value = progress;
  if (progress <= 0.0) {
    value = 0.0;
  } else if (progress > 1.0) {
    value = 1.0;
  }
  continuation_->yield(value);
}

void ProgressEmitter::finishSession() {
  {
    std::lock_guard lock(mutex_);
    if (!isActive_) {
      startSessionLocked();
      return;
    }
  }
  endSession(nullptr, /*yieldCompletion=*/true);
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  endSession(error, /*yieldCompletion=*/false);
}

void ProgressEmitter::endSession(const std::exception_ptr& error, bool yieldCompletion) {
  std::optional<Stream::Continuation> ended;
  // Kept until the stream has ended: dropping the last reading end cancels a stream, and its
  // handler comes back to the emitter.
  std::optional<Stream> previous;
  {
    std::lock_guard lock(mutex_);
    if (!continuation_) return;
    ended = continuation_;
    if (yieldCompletion) ended->yield(1.0);
    // The next session is in place before the old stream ends: whoever asks for the current
    // stream from now on gets the new one.
    previous = resetAndPrepareNextSessionLocked();
  }
  if (error) {
    ended->finish(error);
  } else {
    ended->finish();
  }
}

void ProgressEmitter::sessionTerminated(std::uint64_t session) {
  std::optional<Stream> previous;  // released after the lock (see endSession)
  std::lock_guard lock(mutex_);
  if (session != session_ || !continuation_) return;
  previous = resetAndPrepareNextSessionLocked();
}

bool ProgressEmitter::isActive() const {
  std::lock_guard lock(mutex_);
  return isActive_;
}

}  // namespace tessaphon
