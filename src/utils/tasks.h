#pragma once
// The one way to start background work: a worker pool for blocking calls and
// owned jthreads for long-running loops. Both copy the starter's context.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

namespace brevant::tasks {

// How a pool's threads are scheduled. `background` threads give way to the
// process's other threads when cores are short (Linux: a higher nice value
// per thread; macOS: the utility service class): for work that only has to
// keep ahead of one thread that everything waits on.
enum class ThreadPriority { normal, background };

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads, std::string name = "brevant-worker",
                      ThreadPriority priority = ThreadPriority::normal);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Finishes queued work, then joins.
  ~WorkerPool();

  // Runs `fn` on a worker with the caller's context; the future carries its
  // result or exception.
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(
        [ctx = context::current(), fn = std::forward<F>(fn)]() mutable -> R {
          context::Scope scope(ctx);
          return fn();
        });
    auto future = task->get_future();
    enqueue([task] { (*task)(); });
    return future;
  }

  std::size_t size() const noexcept { return threads_.size(); }

  // The process's shared pool for blocking file and network calls.
  static WorkerPool& shared();

 private:
  void enqueue(std::function<void()> job);
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A named thread (name cut to the 15 bytes the kernel keeps) that inherits the
// caller's context and receives a stop token. Joined (after a stop request) when
// the returned jthread is destroyed.
std::jthread spawn_thread(std::string name, std::function<void(std::stop_token)> fn);

// A queue with one worker: jobs run one after another in submission order
// (std::mutex is not fair, so ordering needs this).
class SerialExecutor {
 public:
  explicit SerialExecutor(std::string name);
  ~SerialExecutor();
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    return pool_.submit(std::forward<F>(fn));
  }

 private:
  WorkerPool pool_;
};

// Logs "<label> 在调用方取消后仍执行失败" with the failure.
void log_failure_after_cancel(const std::string& label, std::exception_ptr error);

// Waits for an already started task without letting the caller's cancellation
// cut it short: locks the caller holds stay held until the work has really
// ended. Without cancellation, returns the result or rethrows the task's
// error. If `caller` was asked to stop at any point, logs a failure of the task
// (with `label`) and throws CancelledError once the task has ended.
template <class T>
T await_completion(std::future<T> task, std::stop_token caller, const std::string& label) {
  task.wait();
  if (caller.stop_requested()) {
    try {
      if constexpr (std::is_void_v<T>) {
        task.get();
      } else {
        (void)task.get();
      }
    } catch (...) {
      log_failure_after_cancel(label, std::current_exception());
    }
    throw CancelledError();
  }
  return task.get();
}

// Throws CancelledError when a stop was requested.
inline void check_cancelled(const std::stop_token& token) {
  if (token.stop_requested()) throw CancelledError();
}

}  // namespace brevant::tasks
