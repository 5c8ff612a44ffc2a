#pragma once
// The service's own sender of scheduled drafts: a loop on one named thread
// that sleeps a tick (30 s), then sends at most five due drafts through the
// runtime's outbound service, the same delivery path and locks as a manual
// send. Claim first, then send, never retry: the claim clears the schedule
// in its own committed transaction, so a draft is never sent twice, even
// across a crash, and a failed scheduled send waits for the user.
//
// The loop is never bound to a database generation: after a restore it works
// on the restored database.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/archive_runtime.h"

namespace brevant::app {

inline constexpr double SCHEDULED_SEND_TICK_SECONDS = 30.0;
inline constexpr std::int64_t SCHEDULED_SEND_BATCH = 5;

// Answers the runtime, building it if need be, or null when the archive is
// held by another process or cannot be opened (it logs why itself).
using RuntimeProvider = std::function<std::shared_ptr<ArchiveRuntime>()>;

class ScheduledSendManager {
 public:
  explicit ScheduledSendManager(RuntimeProvider provider, double tick_seconds = SCHEDULED_SEND_TICK_SECONDS);
  ~ScheduledSendManager();  // stop()
  ScheduledSendManager(const ScheduledSendManager&) = delete;
  ScheduledSendManager& operator=(const ScheduledSendManager&) = delete;

  // Starts the loop on the thread "brevant-scheduled-sends"; the first tick
  // runs one tick after start. Nothing while a loop runs.
  void start();
  // Ends the loop: wakes it from its sleep at once, or lets the send in
  // progress record its outcome, then joins. Nothing when not running.
  void stop();
  bool running() const;

  // One tick: the due drafts at one `now`, earliest schedule first, at most
  // five; answers how many sends were started (a draft whose claim fails,
  // because it was unscheduled, sent or changed meanwhile, is not counted).
  // A failing draft is logged as a warning "定时草稿 <id> 投递失败: <type>:
  // <text>" and the next one follows. No runtime: 0. CancelledError passes.
  std::int64_t process_due(std::stop_token stop = {});

 private:
  void loop(std::stop_token stop);

  RuntimeProvider provider_;
  std::chrono::microseconds tick_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace brevant::app
