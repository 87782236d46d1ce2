/*
 * Runs posted jobs one at a time on a single worker thread; the mutex guards the job list and the
 * stop flag, and the condition variable wakes the worker.
 */
#include "app/Executor.h"

#include <pthread.h>

namespace quorvel {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
  worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A sync still waiting on a dropped job gets a broken_promise error instead of hanging.
    jobs_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SerialQueue::run() {
  // Thread names are limited to 15 characters; they only help a debugger.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Called with the mutex released, so a job may itself post.
    job();
  }
}

}  // namespace quorvel
