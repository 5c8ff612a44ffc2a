#include "api/lifespan.h"

#include "api/app.h"
#include "api/runtime_locator.h"
#include "app/archive_runtime.h"
#include "app/scheduled_sends.h"
#include "utils/error.h"
#include "utils/log.h"
#include "utils/tasks.h"

namespace brevant::api {

namespace {

void prewarm(RuntimeLocator& locator, const std::stop_token& stop) {
  try {
    std::shared_ptr<app::ArchiveRuntime> runtime = locator.locate_tolerant();
    if (!runtime || stop.stop_requested()) return;
    (void)runtime->thread_index()->get();
    if (stop.stop_requested()) return;
    (void)runtime->contact_index()->get();
    log::get("api")->info("档案运行时预热完成（索引与 LLM 探活已就绪）");
  } catch (const CancelledError&) {
  } catch (const std::exception& e) {
    log::get("api")->warn("预热未完成，首次请求将走懒初始化: {}", e.what());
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
}

void Lifespan::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  if (warmup_.joinable()) {
    warmup_.request_stop();
    warmup_.join();
  }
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
