// The sync routes: start the background sync job and poll it. Both are thin:
// the job manager settles concurrent starts (one sync slot) and keeps only the
// latest job, so an older id is simply not found.
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "app/jobs.h"
#include "storage/errors.h"
#include "utils/error.h"

namespace brevant::api {
namespace {

Response start_sync(Request& request) {
  auto& runtime = archive_runtime(request);
  std::shared_ptr<app::SyncJob> job;
  try {
    job = runtime.start_sync_job();
  } catch (const storage::ArchiveReplacedError&) {
    throw;  // answered 409 archive.replaced by the router
  } catch (const RuntimeError& e) {
    // The job that holds the slot, so that a client that meant to wait for
    // a sync can follow that one.
    Json params = Json::object();
    if (auto running = runtime.sync_job(); running && running->running()) params["job_id"] = running->job_id();
    throw HttpError(409, "sync.startFailed", e.message(), std::move(params));
  }
  Json body = Json::object();
  body["job_id"] = job->job_id();
  // The job was started just now: it may already have ended on its own
  // thread (an account without a password fails at once), and its end is
  // what the poll route tells, not the start answer.
  body["status"] = "running";
  return json_response(body, 202);
}

Response poll_sync(Request& request) {
  auto& runtime = archive_runtime(request);
  auto job = runtime.sync_job(request.path_param("job_id"));
  if (!job) throw HttpError(404, "sync.jobNotFound", "同步任务不存在");
  return job_payload_response(job->payload());
}

}  // namespace

void register_sync_routes(Router& r) {
  r.post("/sync", Access::write, start_sync);
  r.get("/sync/jobs/{job_id}", Access::auth, poll_sync);
}

}  // namespace brevant::api
