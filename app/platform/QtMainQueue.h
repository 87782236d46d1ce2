#pragma once

#include <QObject>

#include "app/Executor.h"

namespace quorvel {

// Runs jobs on the Qt main thread's event loop, in the order they were posted. Jobs posted
// after the queue is gone are dropped.
class QtMainQueue final : public Executor {
 public:
  QtMainQueue();
  void post(std::function<void()> job) override;

 private:
  QObject context_;
};

}  // namespace quorvel
