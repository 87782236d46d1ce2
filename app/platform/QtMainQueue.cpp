/*
 * Turns each job into a queued Qt event, even from the main thread.
 */
#include "app/platform/QtMainQueue.h"

namespace quorvel {

QtMainQueue::QtMainQueue() = default;

void QtMainQueue::post(std::function<void()> job) {
  QMetaObject::invokeMethod(&context_, std::move(job), Qt::QueuedConnection);
}

}  // namespace quorvel
