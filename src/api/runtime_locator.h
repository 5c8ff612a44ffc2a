#pragma once
// The one ArchiveRuntime of the process, built on first use. Every resource
// route reaches the archive through archive_runtime(request): the first call
// builds and initialises the runtime under the construction lock (concurrent
// first requests build one), and binds the request to the database
// generation current at that moment. A bound request keeps its generation:
// after a restore swapped the database, its next unit of work fails with
// ArchiveReplacedError (answered 409 archive.replaced). Include
// app/archive_runtime.h where the runtime's services are used.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/app.h"
#include "storage/database.h"
#include "utils/json.h"

namespace brevant::app {
class ArchiveRuntime;
}

namespace brevant::api {

class RuntimeLocator {
 public:
  using Factory = std::function<std::shared_ptr<app::ArchiveRuntime>(std::shared_ptr<const config::Settings>)>;
  // Without a factory the runtime is built from the settings as they are.
  explicit RuntimeLocator(SettingsSource settings, Factory factory = {});
  ~RuntimeLocator();

  // For a request. A runtime error of the construction (another process holds
  // the archive root) is 409 archive.writerLocked with its text; while another
  // caller's initialisation migrates the database, 503 archive.migrating
  // with its progress instead of a wait for the migration; a failed
  // initialize() leaves the slot empty, so the next request tries again, and
  // its error reaches the client.
  app::ArchiveRuntime& locate(Request& request);
  // For background work (scheduled sends, warm-up): never binds; a runtime or
  // file-system error on the way is logged and answers null.
  std::shared_ptr<app::ArchiveRuntime> locate_tolerant();
  // The runtime in the slot, or null; never builds.
  std::shared_ptr<app::ArchiveRuntime> current() const;
  // How far the database migration of the runtime being built has come;
  // nullopt when none is migrating.
  std::optional<storage::MigrationProgress> migration() const;
  // Closes the runtime in the slot, if any (it stays in the slot, closed).
  void close();

 private:
  // Initialises a runtime the factory built and puts it in the slot.
  std::shared_ptr<app::ArchiveRuntime> build_locked(std::shared_ptr<app::ArchiveRuntime> runtime);
  // Takes the construction lock; throws 503 archive.migrating when the
  // holder is migrating (when `answer_migrating`).
  std::unique_lock<std::timed_mutex> lock_construction(bool answer_migrating);
  void bind(Request& request, app::ArchiveRuntime& runtime);

  SettingsSource settings_;
  Factory factory_;
  std::timed_mutex construction_lock_;
  mutable std::mutex slot_mutex_;
  std::shared_ptr<app::ArchiveRuntime> slot_;
  // The runtime under construction, until its initialize() returns.
  std::shared_ptr<app::ArchiveRuntime> building_;
};

// A migration's progress as the service answers it.
json::Json migration_json(const storage::MigrationProgress& progress);

// The runtime of the request's application (RuntimeLocator::locate).
app::ArchiveRuntime& archive_runtime(Request& request);

}  // namespace brevant::api
