/*
 * Runs background work on threads owned by a pool or by the caller. A job passes from enqueue()
 * through queue_ to a worker in run(); mutex_ guards queue_ and stopping_, and cv_ announces
 * changes to either. Destruction sets stopping_, lets the workers empty the queue and then joins
 * them, so accepted jobs still run during shutdown.
 */
#include "utils/tasks.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <pthread/qos.h>
#endif

#include <algorithm>
#include <cerrno>

#include "utils/log.h"

namespace brevant::tasks {
namespace {

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Best effort: a thread that keeps its priority still does its work.
void lower_thread_priority() {
#if defined(__linux__)
  // Ten steps of nice weigh about a tenth in the scheduler's share of a
  // core. Relative to the thread's own, so a process started under nice
  // never has its workers raised above itself.
  const auto self = static_cast<id_t>(::gettid());
  // getpriority() may validly return -1, so only errno, cleared first, tells a failure from a nice
  // value.
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, self);
  if (errno == 0) (void)setpriority(PRIO_PROCESS, self, std::min(own + 10, 19));
#elif defined(__APPLE__)
  (void)pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0);
#endif
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads, std::string name, ThreadPriority priority) {
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name, priority] {
      set_thread_name(name);
      if (priority == ThreadPriority::background) lower_thread_priority();
      run();
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    // Set under the lock, or a worker between its predicate check and its sleep could miss the
    // wake-up and never be joined.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw RuntimeError("worker pool is shutting down");
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait has ended, so an empty queue means stopping_; while jobs remain, a stopping pool
      // keeps taking them.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

WorkerPool& WorkerPool::shared() {
  // hardware_concurrency() may return 0: 0 and 2 both give 4 threads, 16 gives 16.
  static WorkerPool pool(std::max(4u, std::thread::hardware_concurrency()), "brevant-worker");
  return pool;
}

std::jthread spawn_thread(std::string name, std::function<void(std::stop_token)> fn) {
  // context::current() is evaluated here, on the caller's thread; inside the lambda it would run
  // on the new one.
  return std::jthread([ctx = context::current(), name = std::move(name),
                       fn = std::move(fn)](std::stop_token token) {
    set_thread_name(name);
    context::Scope scope(ctx);
    fn(token);
  });
}

SerialExecutor::SerialExecutor(std::string name) : pool_(1, std::move(name)) {}
SerialExecutor::~SerialExecutor() = default;

void log_failure_after_cancel(const std::string& label, std::exception_ptr error) {
  std::string what = "unknown error";
  // Rethrowing is how the stored exception's type is reached; `error` must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    what = e.describe();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log::get("utils.tasks")->error("{} 在调用方取消后仍执行失败: {}", label, what);
}

}  // namespace brevant::tasks
