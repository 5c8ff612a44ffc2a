// The update routes: a read-only check of the signed manifest, and one
// background download per process, started, polled and cancelled through one
// path. Nothing is installed: a finished job says where the verified package
// lies. They never reach the archive runtime, so they work before it exists
// and while another process holds the archive's writer lock.
#include <atomic>
#include <thread>

#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "core/config/settings.h"
#include "core/updates.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::api {

// Bounds the directory text as it was sent, before "~" is expanded.
constexpr std::size_t MAX_DIRECTORY_CHARS = 1024;

// The one download job. Its thread only touches the job's own members and is
// joined (after a stop request, which aborts the transfer and removes the
// partial file) before they go.
class UpdateDownloadJob {
 public:
  // What a poll shows. The job's thread writes it and request threads read it, both under mutex_.
  // The state starts as "running", so a poll that comes before the thread has done anything
  // already gets a true answer.
  struct Status {
    std::string state = "running";  // then "done", "error" or "cancelled"
    std::int64_t received = 0;
    std::optional<std::int64_t> total;
    std::optional<std::string> version;
    std::string directory;
    std::optional<std::string> message;  // error, cancelled
    std::optional<std::string> path;     // done
    std::optional<std::string> sha256;   // done
  };

  UpdateDownloadJob(std::string directory, std::shared_ptr<const config::Settings> settings) {
    status_.directory = std::move(directory);
    // The thread may run before the constructor returns, so the directory is stored first. The
    // lambda holds its own share of the settings, because run() gets a reference into them and the
    // app may replace its settings during a long download.
    thread_ = tasks::spawn_thread("update-download",
                                  [this, settings](std::stop_token stop) { run(settings->update, stop); });
  }

  // Reads the flag set when run() is left, not the state. For a moment a poll can show "done"
  // while this is still true, and a new start is then refused.
  bool running() const { return !finished_.load(); }
  // Only sets a flag and does not wait. The flag is read in the progress callback, so a cancel
  // that comes during the manifest check takes effect when the download reports its first
  // progress.
  void cancel() { cancel_ = true; }
  Json status() const {
    std::lock_guard lock(mutex_);
    Json out = Json::object();
    out["state"] = status_.state;
    out["received"] = status_.received;
    // Total and version are always present, null until known, whereas message, path and sha256
    // appear only once they are set.
    out["total"] = status_.total ? Json(*status_.total) : Json();
    out["version"] = status_.version ? Json(*status_.version) : Json();
    out["directory"] = status_.directory;
    if (status_.message) out["message"] = *status_.message;
    if (status_.path) out["path"] = *status_.path;
    if (status_.sha256) out["sha256"] = *status_.sha256;
    return out;
  }

 private:
  template <class F>
  void update(F&& change) {
    // The one way in which the thread changes the status. Fields set in one call become visible
    // together, so a poll never sees "done" without its path and hash.
    std::lock_guard lock(mutex_);
    change(status_);
  }
  void end(std::string state, std::string message) {
    update([&](Status& s) {
      s.state = std::move(state);
      s.message = std::move(message);
    });
  }

  void run(const config::UpdateConfig& settings, std::stop_token stop) {
    // Sets finished_ on every way out, early returns included. Declared first, it is destroyed
    // last among the locals, so no status is written after running() turns false.
    struct Finished {
      std::atomic<bool>& flag;
      ~Finished() { flag = true; }
    } finished{finished_};
    const auto logger = log::get("api.updates");
    try {
      core::UpdateInfo info;
      try {
        info = core::check_for_update(settings, VERSION, {.timeout_seconds = 10, .stop = stop});
      } catch (const core::UpdateCheckError& e) {
        return end("error", "更新检查失败: " + e.message());
      }
      update([&](Status& s) { s.version = info.latest_version; });
      // The version was stored just before, so the poll can still name the release that has no
      // package for this platform.
      if (!info.asset) return end("error", "当前平台暂无本版本安装包，无法下载");
      update([&](Status& s) { s.total = info.asset->size; });
      core::DownloadOptions options;
      options.timeout_seconds = 60;
      options.stop = stop;
      // The flag is seen when the next chunk arrives.
      options.on_progress = [this](std::int64_t received, std::int64_t total) {
        // Throwing out of the callback is what stops the transfer. The handler below tells it from
        // a real failure by looking at cancel_ again.
        if (cancel_) throw core::UpdateDownloadError("已取消下载");
        update([&](Status& s) {
          s.received = received;
          s.total = total;
        });
      };
      try {
        // status_directory() returns a copy and lets go of the mutex before the download begins.
        // The callback locks the same mutex, which is not recursive, so holding it here would
        // deadlock.
        const auto done = core::download_verified_asset(info, status_directory(), options);
        update([&](Status& s) {
          s.state = "done";
          // Set to the full size, so a finished job reads as complete whatever the last progress
          // call reported.
          s.received = info.asset->size;
          s.path = done.path.string();
          s.sha256 = done.sha256;
        });
        logger->info("更新产物已下载并通过校验: {}", done.path.string());
      } catch (const core::UpdateDownloadError& e) {
        // Once a cancel was asked for, any download error ends as "cancelled", so a connection
        // that breaks at that moment is not reported as a failure.
        if (cancel_) return end("cancelled", e.message());
        logger->warn("更新产物下载失败: {}", e.message());
        end("error", e.message());
      }
    } catch (const CancelledError&) {
      end("cancelled", "已取消下载");  // the service is stopping
    } catch (const std::exception& e) {
      // The last handler: an exception that left the thread function would end the whole process.
      logger->warn("更新产物下载失败: {}", e.what());
      end("error", e.what());
    }
  }

  std::string status_directory() const {
    std::lock_guard lock(mutex_);
    return status_.directory;
  }

  // Guards status_ alone; the two flags below are atomic and are read without it.
  mutable std::mutex mutex_;
  Status status_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> finished_{false};
  std::jthread thread_;  // last: joined before the members it uses go
};

namespace {

Json idle() { return Json{{"state", "idle"}}; }

// Checks the configuration before using the network, so a missing address or key gets its own 409,
// and a 502 means that the check itself failed.
Response check(Request& request) {
  const auto settings = request.app->settings();
  const auto [has_url, has_key] = core::update_configuration(settings->update);
  if (!has_url) throw HttpError(409, "updates.notConfigured", "未配置更新清单地址（BREVANT_UPDATE_MANIFEST_URL）");
  if (!has_key) throw HttpError(409, "updates.noPublicKey", "未配置更新验签公钥（BREVANT_UPDATE_PUBLIC_KEY_PEM）");
  core::UpdateInfo info;
  try {
    info = core::check_for_update(settings->update);
  } catch (const core::UpdateCheckError& e) {
    throw HttpError(502, "updates.checkFailed", "更新检查失败", Json{{"reason", e.message()}});
  }
  Json out = Json::object();
  out["current_version"] = info.current_version;
  out["latest_version"] = info.latest_version;
  out["available"] = info.available;
  out["notes"] = info.notes;
  out["platform_supported"] = info.platform_supported();
  // Without a package for this platform the address and hash are null, while versions and notes
  // are still answered.
  out["download_url"] = info.asset ? Json(info.asset->url) : Json();
  out["sha256"] = info.asset ? Json(info.asset->sha256) : Json();
  return json_response(out);
}

// Null or blank: ~/Downloads; else trimmed, "~" expanded, and absolute.
std::string download_directory(const std::optional<std::string>& given) {
  const std::string text = given ? unicode::trim(*given) : std::string();
  if (text.empty()) return files::expand_user("~/Downloads").string();
  // File system calls end a path at a NUL, so the folder used would differ from the one shown.
  if (text.find('\0') != std::string::npos) throw HttpError(400, "updates.invalidDirectory", "下载目录无效");
  const auto path = files::expand_user(text);
  // Tested after the expansion: "~/x" passes once the home folder is put in, while "downloads/x"
  // is refused with 400.
  if (!path.is_absolute()) throw HttpError(400, "updates.invalidDirectory", "下载目录必须是绝对路径");
  return path.string();
}

Response start_download(Request& request) {
  Fields fields(json_body(request));
  const auto directory = bounded_text(fields, "directory", 0, MAX_DIRECTORY_CHARS);
  fields.finish();
  App& app = *request.app;
  // Held from the test of the slot until the new job is stored; two starts at the same time could
  // otherwise both find it free.
  std::lock_guard lock(app.update_download_mutex());
  auto& slot = app.update_download_job();
  if (slot && slot->running())
    throw HttpError(409, "updates.downloadInProgress", "已有更新下载正在进行，请稍候");
  const std::string resolved = download_directory(directory);
  // Replaces a job that has ended. If this was its last owner, its thread is joined here, which is
  // short because running() was already false.
  slot = std::make_shared<UpdateDownloadJob>(resolved, app.settings());
  Json out = Json{{"state", "running"}, {"received", 0}, {"total", nullptr}, {"version", nullptr}, {"directory", resolved}};
  return json_response(out, 202);
}

// Hands out a share of the job, so it lives on while the caller reads it, even if a new start
// replaces it in the slot. A finished job stays there, so its result can be polled again.
std::shared_ptr<UpdateDownloadJob> current_job(Request& request) {
  std::lock_guard lock(request.app->update_download_mutex());
  return request.app->update_download_job();
}

Response poll_download(Request& request) {
  const auto job = current_job(request);
  return json_response(job ? job->status() : idle());
}

Response cancel_download(Request& request) {
  const auto job = current_job(request);
  if (!job) return json_response(idle());
  // The answer may still say "running", since the thread sees the flag later; the client learns of
  // the end by polling.
  if (job->running()) job->cancel();
  return json_response(job->status());
}

}  // namespace

// Start, poll and cancel share one path and differ by method.
void register_update_routes(Router& r) {
  r.post("/updates/check", Access::auth, check);
  r.post("/updates/download", Access::write, start_download);
  r.get("/updates/download", Access::auth, poll_download);
  r.del("/updates/download", Access::write, cancel_download);
}

}  // namespace brevant::api
