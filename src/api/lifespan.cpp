#include "api/lifespan.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "api/app.h"
#include "api/runtime_locator.h"
#include "app/archive_runtime.h"
#include "app/auto_backup.h"
#include "app/scheduled_sends.h"
#include "storage/archive_status.h"
#include "storage/flat_pages.h"
#include "storage/mail_list.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/heap.h"
#include "utils/tasks.h"

namespace brevant::api {

namespace {

// The first list page waits for the thread index, nothing else does at
// start: it is built first, with the whole machine. The contact index comes
// after it on a background thread, so requests answered meanwhile keep
// their cores.
void build_indexes(app::ArchiveRuntime& runtime, const std::stop_token& stop) {
  (void)runtime.thread_index()->get();
  if (stop.stop_requested()) return;
  tasks::WorkerPool background(1, "brevant-warmup", tasks::ThreadPriority::background);
  background.submit([&runtime] { (void)runtime.contact_index()->get(); }).get();
}

// The first search reads what no list before it needed: its statements, the
// inbox's sets its matches are counted against, the rows it scans. One
// inbox search of each form, through the index (three characters or more)
// and by a scan (fewer), makes them ready before the user types; terms
// that match little, so each costs about what its form's fixed part does.
// The sidebar's group counts come first: the page asks for them right
// after its first list, and their first count would share the service
// with the user's first search.
void warm_search(app::ArchiveRuntime& runtime, const std::stop_token& stop) {
  auto pinned = runtime.query_host();
  try {
    (void)storage::count_mail_groups(pinned.host, storage::load_mail_group_set(pinned.host).groups, std::nullopt);
  } catch (const storage::MailQueryError&) {
    // A broken group file: the list says so when asked; the searches still warm.
  }
  for (const char* term : {"qzxq", "qz"}) {
    if (stop.stop_requested()) return;
    storage::MailListParams params;
    params.mailbox_role = "inbox";
    params.q = term;
    const storage::Selection statement = storage::mail_list_statement(pinned.host, params);
    auto session = runtime.database().session();
    (void)storage::flat_list_page(session, statement, std::nullopt, 50);
  }
}

void prewarm(RuntimeLocator& locator, const std::stop_token& stop) {
  // A stop ends the reads of the runtime's start and of the index builds
  // where they are, instead of waiting for them.
  const storage::CancellableWork cancellable(stop);
  try {
    std::shared_ptr<app::ArchiveRuntime> runtime = locator.locate_tolerant();
    if (!runtime || stop.stop_requested()) return;
    build_indexes(*runtime, stop);
    if (stop.stop_requested()) return;
    warm_search(*runtime, stop);
    // Building the indexes frees far more than they keep (rows read, sort
    // buffers, the connections' page caches).
    heap::release_free();
    if (stop.stop_requested()) return;
    // Never raises for an unreachable server; the answer is cached for the first AI request.
    (void)runtime->llm_available();
    log::get("api")->info("档案运行时预热完成（索引与 LLM 探活已就绪）");
  } catch (const CancelledError&) {
  } catch (const std::exception& e) {
    log::get("api")->warn("预热未完成，首次请求将走懒初始化: {}", e.what());
  }
}

// Checks at once, then every hour. At start the runtime is usually not built
// yet, so the first real check tends to come an hour later.
void auto_backup_loop(App& app, RuntimeLocator& locator, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    try {
      (void)app::auto_backup_once(locator.current(), app.settings()->archive.auto_backup_enabled, stop);
    } catch (const CancelledError&) {
      return;
    } catch (const std::exception& e) {
      log::get("api")->warn("自动备份巡检失败: {}", e.what());
    }
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, app::AUTO_BACKUP_CHECK_INTERVAL_SECONDS, [] { return false; });
  }
}

}  // namespace

Lifespan::Lifespan(App& app) : app_(app) {}

Lifespan::~Lifespan() { stop(); }

void Lifespan::start() {
  std::lock_guard lock(mutex_);
  if (started_ || stopped_) return;
  started_ = true;
  RuntimeLocator& locator = app_.runtime_locator();
  scheduled_sends_ = std::make_unique<app::ScheduledSendManager>([&locator] { return locator.locate_tolerant(); });
  scheduled_sends_->start();
  warmup_ = tasks::spawn_thread("brevant-warmup", [&locator](std::stop_token stop) { prewarm(locator, stop); });
  auto_backup_ = tasks::spawn_thread("brevant-backup", [this, &locator](std::stop_token stop) {
    auto_backup_loop(app_, locator, stop);
  });
}

void Lifespan::begin_stop() {
  std::lock_guard lock(mutex_);
  if (warmup_.joinable()) warmup_.request_stop();
  if (auto_backup_.joinable()) auto_backup_.request_stop();
}

void Lifespan::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  if (warmup_.joinable()) warmup_.request_stop();
  if (auto_backup_.joinable()) auto_backup_.request_stop();
  if (warmup_.joinable()) warmup_.join();
  if (auto_backup_.joinable()) auto_backup_.join();
  if (scheduled_sends_) {
    try {
      scheduled_sends_->stop();
    } catch (const std::exception& e) {
      log::get("api")->error("定时发送调度停止失败: {}", e.what());
    }
  }
  try {
    app_.runtime_locator().close();
  } catch (const std::exception& e) {
    log::get("api")->error("档案运行时关闭失败: {}", e.what());
  }
}

}  // namespace brevant::api
