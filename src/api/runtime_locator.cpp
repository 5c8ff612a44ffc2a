#include "api/runtime_locator.h"

#include "api/errors.h"
#include "app/archive_runtime.h"
#include "storage/database.h"
#include "utils/log.h"

namespace brevant::api {

namespace {

// Keeps a request's database binding alive for as long as the request.
struct BindingHolder {
  explicit BindingHolder(storage::ArchiveDatabase& database) : binding(database.bind_operation()) {}
  storage::OperationBinding binding;
};

}  // namespace

RuntimeLocator::RuntimeLocator(SettingsSource settings, Factory factory)
    : settings_(std::move(settings)), factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = [](std::shared_ptr<const config::Settings> settings) {
      return std::make_shared<app::ArchiveRuntime>(std::move(settings));
    };
  }
}

RuntimeLocator::~RuntimeLocator() = default;

std::shared_ptr<app::ArchiveRuntime> RuntimeLocator::current() const {
  std::lock_guard lock(slot_mutex_);
  return slot_;
}

std::shared_ptr<app::ArchiveRuntime> RuntimeLocator::build_locked() {
  std::shared_ptr<app::ArchiveRuntime> runtime = factory_(settings_());
  // On failure the runtime has closed itself; the slot stays empty.
  runtime->initialize();
  std::lock_guard lock(slot_mutex_);
  slot_ = runtime;
  return runtime;
}

void RuntimeLocator::bind(Request& request, app::ArchiveRuntime& runtime) {
  if (request.bound()) return;
  request.keep_binding(std::make_shared<BindingHolder>(runtime.database()));
}

app::ArchiveRuntime& RuntimeLocator::locate(Request& request) {
  if (auto runtime = current()) {
    bind(request, *runtime);
    request.keep_runtime(runtime);
    return *runtime;
  }
  std::lock_guard construction(construction_lock_);
  std::shared_ptr<app::ArchiveRuntime> runtime = current();
  if (!runtime) {
    std::shared_ptr<app::ArchiveRuntime> built;
    try {
      built = factory_(settings_());
    } catch (const RuntimeError& e) {
      throw HttpError(409, "archive.writerLocked", e.message());
    }
    built->initialize();
    {
      std::lock_guard lock(slot_mutex_);
      slot_ = built;
    }
    runtime = std::move(built);
  }
  bind(request, *runtime);
  request.keep_runtime(runtime);
  return *runtime;
}

std::shared_ptr<app::ArchiveRuntime> RuntimeLocator::locate_tolerant() {
  if (auto runtime = current()) return runtime;
  std::lock_guard construction(construction_lock_);
  if (auto runtime = current()) return runtime;
  try {
    return build_locked();
  } catch (const RuntimeError& e) {
    log::get("api")->warn("定时发送调度跳过本轮：档案运行时不可用（{}）", e.message());
  } catch (const OSError& e) {
    log::get("api")->warn("定时发送调度跳过本轮：档案运行时不可用（{}）", e.message());
  } catch (const std::filesystem::filesystem_error& e) {
    log::get("api")->warn("定时发送调度跳过本轮：档案运行时不可用（{}）", e.what());
  }
  return nullptr;
}

void RuntimeLocator::close() {
  std::shared_ptr<app::ArchiveRuntime> runtime = current();
  if (runtime) runtime->close();
}

app::ArchiveRuntime& archive_runtime(Request& request) { return request.app->runtime_locator().locate(request); }

}  // namespace brevant::api
