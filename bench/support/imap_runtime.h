#pragma once
// The service's runtime as a benchmark that syncs from its own IMAP server
// builds it: the real IMAP client with the benchmark's options (its CA,
// its security), and the runtime last built kept, so the benchmark can wait
// for what runs after a sync (its pipeline, the idle merge). For benchmarks
// that link the application (brevant_api).
#include <functional>
#include <memory>
#include <mutex>

#include "app/archive_runtime.h"
#include "app/remote_client.h"
#include "core/config/settings.h"
#include "remote/imap_archive_client.h"

namespace brevant::bench {

class BuiltRuntime {
 public:
  // An AppOptions::runtime_factory; `this` must outlive the application.
  std::function<std::shared_ptr<app::ArchiveRuntime>(std::shared_ptr<const config::Settings>)> factory(
      remote::ImapClientOptions client) {
    return [this, client](std::shared_ptr<const config::Settings> settings) {
      app::RuntimeOptions runtime;
      runtime.remote_client_factory = [client](const app::AccountEntry& account, const std::string& password) {
        return app::make_imap_account_client(account, password, client);
      };
      auto made = std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(runtime));
      std::lock_guard lock(mutex_);
      built_ = made;
      return made;
    };
  }
  // The runtime last built, while the application still holds it.
  std::shared_ptr<app::ArchiveRuntime> get() {
    std::lock_guard lock(mutex_);
    return built_.lock();
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<app::ArchiveRuntime> built_;
};

}  // namespace brevant::bench
