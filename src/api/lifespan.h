#pragma once
// The service's background work between start and stop. Start, in this
// order and without waiting for any of it: the scheduled-send loop (with the
// tolerant locator as its runtime provider), the warm-up (builds the runtime
// through the tolerant locator, then the thread index, which the first list
// page waits for, then the contact index at background priority, then asks
// whether the model answers; a failure is only logged, and the first
// request then builds what is missing), the hourly auto-backup check
// (app/auto_backup.h). Stop: cancel the warm-up and the auto-backup check
// and wait for both, stop the scheduled sends, then close the runtime if one
// was built, even when an earlier step failed. begin_stop() only asks the
// warm-up and the auto-backup check to stop: the service calls it as soon as
// it begins to stop, so that requests still being answered (a question
// waiting for an index the warm-up builds) do not wait for their whole work.
#include <memory>
#include <mutex>
#include <thread>

namespace brevant::app {
class ScheduledSendManager;
}

namespace brevant::api {

class App;

class Lifespan {
 public:
  explicit Lifespan(App& app);
  ~Lifespan();
  void start();
  void begin_stop();
  void stop();

 private:
  App& app_;
  std::mutex mutex_;
  bool started_ = false;
  bool stopped_ = false;
  std::jthread warmup_;
  std::jthread auto_backup_;
  std::unique_ptr<app::ScheduledSendManager> scheduled_sends_;
};

}  // namespace brevant::api
