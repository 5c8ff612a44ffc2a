/*
 * Runs a background thread that sleeps one tick, then has process_due send the drafts that have
 * come due, until stop() or the destructor ends it. mutex_ guards thread_ and is also the lock the
 * loop sleeps on, but it is not held while drafts are sent. The runtime is asked from the provider
 * anew in each round, so a null answer only skips that round.
 */
#include "app/scheduled_sends.h"

#include <typeinfo>

#include "utils/context.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::app {

namespace {

std::shared_ptr<spdlog::logger> sends_logger() { return log::get("app.scheduled_sends"); }

}  // namespace

// Seconds become whole microseconds: 30.0 gives 30000000.
ScheduledSendManager::ScheduledSendManager(RuntimeProvider provider, double tick_seconds)
    : provider_(std::move(provider)),
      tick_(std::chrono::microseconds(static_cast<std::int64_t>(tick_seconds * 1e6))) {}

ScheduledSendManager::~ScheduledSendManager() { stop(); }

void ScheduledSendManager::start() {
  std::lock_guard guard(mutex_);
  if (thread_.joinable()) return;
  thread_ = tasks::spawn_thread("brevant-scheduled-sends", [this](std::stop_token stop) {
    // Unbound: the starter's generation binding must not follow the loop.
    context::Scope unbound(std::make_shared<const context::Snapshot>());
    loop(stop);
  });
}

void ScheduledSendManager::stop() {
  // The handle is moved out under the lock and joined outside it: the loop must retake mutex_ to
  // leave its wait, so joining with the lock held would deadlock.
  std::jthread thread;
  {
    std::lock_guard guard(mutex_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  wake_.notify_all();
  thread.join();
}

bool ScheduledSendManager::running() const {
  std::lock_guard guard(mutex_);
  return thread_.joinable();
}

void ScheduledSendManager::loop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The predicate is constantly false, so a spurious wakeup goes back to sleep and wait_for
      // returns false even on a stop; the stop_requested check is what ends the loop.
      if (wake_.wait_for(lock, stop, tick_, [] { return false; }) || stop.stop_requested()) return;
    }
    try {
      process_due(stop);
    } catch (const CancelledError&) {
      return;
    } catch (const std::exception& e) {
      sends_logger()->error("定时发送调度轮次异常: {}", e.what());
    }
  }
}

std::int64_t ScheduledSendManager::process_due(std::stop_token stop) {
  std::shared_ptr<ArchiveRuntime> runtime = provider_ ? provider_() : nullptr;
  if (!runtime) return 0;
  const UtcTime now = runtime->clock().now();
  const auto due = runtime->drafts().list_due_scheduled(now, SCHEDULED_SEND_BATCH);
  std::int64_t started = 0;
  for (storage::Id draft_id : due) {
    tasks::check_cancelled(stop);
    // Counted before the attempt and taken back only when the send answers false. Of three due
    // drafts, one answering false and one failing with an Error, the result is 2.
    ++started;
    try {
      if (!runtime->outbound_service()->send_scheduled_draft(draft_id, now, stop)) --started;
    } catch (const CancelledError&) {
      throw;
    } catch (const Error& e) {
      sends_logger()->warn("定时草稿 {} 投递失败: {}: {}", draft_id, e.type_name(), e.message());
    } catch (const std::exception& e) {
      sends_logger()->warn("定时草稿 {} 投递失败: {}: {}", draft_id, typeid(e).name(), e.what());
    }
  }
  return started;
}

}  // namespace brevant::app
