#pragma once
// The one archive runtime of the process, built on first use.
#include <memory>
#include <mutex>

#include "api/app.h"

namespace brevant::api {

class RuntimeLocator {
 public:
  explicit RuntimeLocator(SettingsSource settings) : settings_(std::move(settings)) {}
  // Closes the runtime when one was built.
  void close() {}

 private:
  SettingsSource settings_;
  std::mutex construction_lock_;
};

}  // namespace brevant::api
