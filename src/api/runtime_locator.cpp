/*
 * Builds the archive runtime on first need and shares that one instance with requests and
 * background work. Two locks split the job: the construction lock is held for a whole build, so
 * only one runs at a time, while slot_mutex_ guards just the two pointers and is held briefly.
 * That lets a request see the progress of a migration while the build is still running. Requests
 * get errors as HTTP answers; the tolerant path logs the expected ones and returns null.
 */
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
  // An empty factory means the real runtime; passing one replaces how it is made.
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

std::optional<storage::MigrationProgress> RuntimeLocator::migration() const {
  // The pointer is copied under the lock and asked for its progress outside it. The copy keeps the
  // runtime alive even if the build ends in between.
  std::shared_ptr<app::ArchiveRuntime> building;
  {
    std::lock_guard lock(slot_mutex_);
    building = building_;
  }
  if (!building) return std::nullopt;
  return building->database().migration_progress();
}

Json migration_json(const storage::MigrationProgress& progress) {
  return Json{{"fromVersion", progress.from_version},
              {"toVersion", progress.to_version},
              {"stepsDone", progress.steps_done},
              {"stepsTotal", progress.steps_total}};
}

std::unique_lock<std::timed_mutex> RuntimeLocator::lock_construction(bool answer_migrating) {
  std::unique_lock lock(construction_lock_, std::defer_lock);
  // A migration holds the lock for as long as it runs: a request looks
  // again now and then, and once one runs, answers that instead of waiting.
  while (!lock.try_lock_for(std::chrono::milliseconds(50))) {
    // A background caller waits for as long as the build takes; only requests give up, and only
    // while a migration is reported.
    if (!answer_migrating) continue;
    if (auto progress = migration()) {
      throw HttpError(503, "archive.migrating",
                      "档案正在升级到新版本（" + std::to_string(progress->steps_done) + "/" +
                          std::to_string(progress->steps_total) + " 步），完成后即可使用，请稍后再试",
                      migration_json(*progress));
    }
  }
  return lock;
}

// The caller must hold the construction lock. The runtime is visible as building_ before
// initialize() starts, so that migration() can report on it, and reaches slot_ only once
// initialize() has succeeded.
std::shared_ptr<app::ArchiveRuntime> RuntimeLocator::build_locked(std::shared_ptr<app::ArchiveRuntime> runtime) {
  {
    std::lock_guard lock(slot_mutex_);
    building_ = runtime;
  }
  // Clears building_ on success and on a throw alike. It is declared before the lock that guards
  // slot_ below, so it is destroyed after that lock is released; the other way round it would take
  // slot_mutex_ while this thread still held it.
  struct BuildEnd {
    RuntimeLocator& locator;
    ~BuildEnd() {
      std::lock_guard lock(locator.slot_mutex_);
      locator.building_.reset();
    }
  } build_end{*this};
  // On failure the runtime has closed itself; the slot stays empty.
  runtime->initialize();
  std::lock_guard lock(slot_mutex_);
  slot_ = runtime;
  return runtime;
}

void RuntimeLocator::bind(Request& request, app::ArchiveRuntime& runtime) {
  // Locating the runtime twice in one request keeps the first binding.
  if (request.bound()) return;
  request.keep_binding(std::make_shared<BindingHolder>(runtime.database()));
}

app::ArchiveRuntime& RuntimeLocator::locate(Request& request) {
  if (auto runtime = current()) {
    bind(request, *runtime);
    request.keep_runtime(runtime);
    return *runtime;
  }
  auto construction = lock_construction(true);
  // Looked up again because another thread may have finished the build while this one waited for
  // the lock.
  std::shared_ptr<app::ArchiveRuntime> runtime = current();
  if (!runtime) {
    std::shared_ptr<app::ArchiveRuntime> built;
    try {
      // Only making the runtime is mapped to 409; what build_locked throws passes through
      // unchanged.
      built = factory_(settings_());
    } catch (const RuntimeError& e) {
      throw HttpError(409, "archive.writerLocked", e.message());
    }
    runtime = build_locked(std::move(built));
  }
  bind(request, *runtime);
  request.keep_runtime(runtime);
  return *runtime;
}

// Binds no request, and null means the runtime could not be had this time; a later call tries
// again, since a failed build leaves the slot empty. Exceptions of other types still reach the
// caller.
std::shared_ptr<app::ArchiveRuntime> RuntimeLocator::locate_tolerant() {
  if (auto runtime = current()) return runtime;
  auto construction = lock_construction(false);
  if (auto runtime = current()) return runtime;
  try {
    return build_locked(factory_(settings_()));
  } catch (const RuntimeError& e) {
    log::get("api")->warn("定时发送调度跳过本轮：档案运行时不可用（{}）", e.message());
  } catch (const OSError& e) {
    log::get("api")->warn("定时发送调度跳过本轮：档案运行时不可用（{}）", e.message());
  } catch (const std::filesystem::filesystem_error& e) {
    log::get("api")->warn("定时发送调度跳过本轮：档案运行时不可用（{}）", e.what());
  }
  return nullptr;
}

// Does nothing when no runtime has been built.
void RuntimeLocator::close() {
  std::shared_ptr<app::ArchiveRuntime> runtime = current();
  if (runtime) runtime->close();
}

app::ArchiveRuntime& archive_runtime(Request& request) { return request.app->runtime_locator().locate(request); }

}  // namespace brevant::api
