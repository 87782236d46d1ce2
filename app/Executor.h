#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace quorvel {

// Somewhere to run jobs later: the main thread's event loop, a worker thread, or a queue that a
// test drains by hand.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> job) = 0;
};

// One worker thread running jobs in the order they were posted. Jobs still queued when the queue
// is destroyed are dropped; the running one is waited for.
class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> job) override;

  // Runs `work` on the worker and waits for its result; its exception is rethrown here. Must not
  // be called from the worker itself.
  template <typename F>
  auto sync(F&& work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
    std::future<R> result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

  bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  void run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace quorvel
