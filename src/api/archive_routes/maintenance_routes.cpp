// The maintenance routes: the blob integrity report, the full-text index
// rebuild, the re-derivation job, backups (list, create, verify, restore,
// delete one or several) and showing a storage location in the file manager.
// Thin: the backup service, the restore workflow and the job manager hold the
// rules; the handlers map their failures to this module's codes.
#include <filesystem>
#include <functional>
#include <set>

#include "api/archive_routes/message_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "app/restore_workflow.h"
#include "archive/backups/backups.h"
#include "app/jobs.h"
#include "app/lock_order.h"
#include "archive/integrity.h"
#include "core/notifiers/process_runner.h"
#include "storage/errors.h"
#include "storage/write_lock.h"
#include "utils/error.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

namespace fs = std::filesystem;

// Bounds the wait for the file manager command in reveal(); the same value is printed in the
// timeout message, so changing it here changes both.
constexpr std::chrono::seconds kRevealTimeout{10};
// The three "stopped" texts answer a CancelledError as 503 service.stopping, which sets an
// interrupted run apart from a failed backup, verification or restore.
constexpr const char* kRestoreStoppedMessage =
    "服务正在停止，恢复已中断；档案保持恢复前的状态，服务重新启动后再恢复即可";
constexpr const char* kBackupStoppedMessage =
    "服务正在停止，备份已中断；未完成的备份不会留下，服务重新启动后再创建即可";
constexpr const char* kVerifyStoppedMessage = "服务正在停止，校验已中断；备份保持原样，服务重新启动后再校验即可";
// Shared by two answers: the integrity report shows it as database advice, and create_backup adds
// it to the 409 that refuses to back up a damaged database.
constexpr const char* kDamagedDatabaseAdvice =
    "数据库文件已损坏：请从一份已校验的备份恢复（当前的数据库文件会另存一份）。恢复之前，新建备份会被拒绝。";

// Shared by the list, create and verify answers, so a field added here appears in all three.
// verified_at is sent as null when the info carries no verification time, so the key is present
// either way.
Json backup_value(const archive::ArchiveBackupInfo& info) {
  Json out = Json::object();
  out["id"] = info.backup_id;
  out["created_at"] = info.created_at;
  out["database_size"] = info.database_size;
  out["blob_count"] = info.blob_count;
  out["blob_bytes"] = info.blob_bytes;
  out["message_count"] = info.message_count;
  out["verified_at"] = info.verified_at ? Json(*info.verified_at) : Json(nullptr);
  return out;
}

// Runs one backup-service call; its failures (the service's own and the file
// system's) answer `status` `code` with the text as message and `reason`. A
// request bound to a replaced archive still answers archive.replaced.
template <typename Fn>
auto backup_call(int status, const char* code, Fn&& fn) -> decltype(fn()) {
  // The return type follows fn, so a lambda returning nothing, as in delete_backup, works as well
  // as one returning a result. Exceptions that match none of the handlers below pass through
  // unchanged; callers depend on that for HttpError and CancelledError, which therefore must not
  // derive from Error.
  try {
    return fn();
  } catch (const storage::ArchiveReplacedError&) {
    // This handler has to stay ahead of the Error one: handlers are tried in order, and the
    // broader one would turn a replaced archive into the caller's own code.
    throw;
  } catch (const Error& e) {
    throw HttpError(status, code, e.message(), Json{{"reason", e.message()}});
  } catch (const fs::filesystem_error& e) {
    throw HttpError(status, code, e.what(), Json{{"reason", e.what()}});
  }
}

// The report carries two verdicts: the top-level ok and the one under database. A client should
// read both rather than infer one from the other.
Response integrity(Request& request) {
  QueryFields query(request);
  const bool force = query.boolean("force", false);
  query.finish();
  auto& runtime = archive_runtime(request);
  const archive::IntegrityReport report = runtime.integrity().check(force);
  Json out = Json::object();
  out["ok"] = report.ok();
  out["checked"] = report.checked;
  out["missing"] = report.missing;
  out["corrupt"] = report.corrupt;
  out["unreferenced"] = report.unreferenced;
  out["removed_unreferenced"] = report.removed_unreferenced;
  Json database = Json::object();
  database["ok"] = report.database_ok();
  database["check"] = report.database_check;
  database["problems"] = report.database_problems;
  // Null for a healthy database, so the presence of text is itself the signal to show the advice.
  database["advice"] = report.database_ok() ? Json(nullptr) : Json(kDamagedDatabaseAdvice);
  out["database"] = std::move(database);
  return json_response(out);
}

Response rebuild_search_index(Request& request) {
  auto& runtime = archive_runtime(request);
  {
    // The inner block ends the guard's life before the response is built, so the write lock covers
    // only the rebuild.
    app::RankedGuard guard(runtime.write_lock());
    runtime.database().rebuild_search_index();
  }
  return json_response(Json{{"rebuilt", true}});
}

// Answers 202 with the job's first payload; the work is then followed through poll_reparse. A
// RuntimeError from starting the job becomes 409 with its text, while a replaced archive keeps its
// own error, which is why that handler comes first.
Response start_reparse(Request& request) {
  auto& runtime = archive_runtime(request);
  std::shared_ptr<app::ReparseJob> job;
  try {
    job = runtime.start_reparse_job();
  } catch (const storage::ArchiveReplacedError&) {
    throw;
  } catch (const RuntimeError& e) {
    throw HttpError(409, "reparse.startFailed", e.message());
  }
  return job_payload_response(job->payload(), 202);
}

Response poll_reparse(Request& request) {
  auto& runtime = archive_runtime(request);
  auto job = runtime.reparse_job(request.path_param("job_id"));
  // The lookup yields an empty pointer for an id the runtime doesn't hold, and it must be tested
  // before payload() is called.
  if (!job) throw HttpError(404, "reparse.jobNotFound", "重派生任务不存在");
  return job_payload_response(job->payload());
}

Response list_backups(Request& request) {
  auto& runtime = archive_runtime(request);
  Json items = Json::array();
  for (const auto& info : runtime.backups()->list()) items.push_back(backup_value(info));
  return json_response(Json{{"items", std::move(items)}});
}

// Errors are sorted in three layers: the innermost try picks out a damaged database as 409,
// backup_call turns the remaining service and file system failures into 500, and the outer try
// turns cancellation into 503.
Response create_backup(Request& request) {
  auto& runtime = archive_runtime(request);
  archive::ArchiveBackupInfo info;
  try {
    info = backup_call(500, "backup.createFailed", [&] {
      try {
        // No guard is taken here: the service is handed the underlying lock itself, unlike the
        // delete handlers, which hold a RankedGuard around their call.
        return runtime.backups()->create(&runtime.write_lock().native(), request.app->service_stopping());
      } catch (const archive::BackupDatabaseDamagedError& e) {
        // A refusal the user can act on, not a failure of the service.
        throw HttpError(409, "backup.databaseDamaged", e.message() + "。" + kDamagedDatabaseAdvice,
                        Json{{"reason", e.message()}, {"advice", kDamagedDatabaseAdvice}});
      }
    });
  } catch (const CancelledError&) {
    throw HttpError(503, "service.stopping", kBackupStoppedMessage);
  }
  return json_response(backup_value(info), 201);
}

Response verify_backup(Request& request) {
  auto& runtime = archive_runtime(request);
  const std::string& id = request.path_param("backup_id");
  archive::ArchiveBackupInfo info;
  try {
    // A verification that fails arrives as an exception and leaves as 409, so code after this call
    // runs only for a backup that passed.
    info = backup_call(409, "backup.verifyFailed",
                       [&] { return runtime.backups()->verify(id, request.app->service_stopping()); });
  } catch (const CancelledError&) {
    throw HttpError(503, "service.stopping", kVerifyStoppedMessage);
  }
  Json out = Json::object();
  out["ok"] = true;
  const Json value = backup_value(info);
  // Copies the shared backup fields beside ok, giving one flat object instead of a nested one.
  for (const auto& [key, item] : value.items()) out[key] = item;
  return json_response(out);
}

Response restore_backup(Request& request) {
  const std::string& id = request.path_param("backup_id");
  // The phrase contains the id, so a confirmation given for one backup doesn't fit another. It is
  // checked before the runtime is fetched or anything is restored.
  require_confirmation(request, "restore_v2_backup:" + id);
  auto& runtime = archive_runtime(request);
  archive::ArchiveRestoreResult result;
  try {
    result = backup_call(409, "backup.restoreFailed",
                         [&] { return app::restore_from_backup(runtime, id, request.app->service_stopping()); });
  } catch (const CancelledError&) {
    throw HttpError(503, "service.stopping", kRestoreStoppedMessage);
  }
  Json out = Json::object();
  out["restored"] = true;
  out["backup_id"] = result.backup_id;
  out["blob_count"] = result.blob_count;
  // Null when the restore result names no rollback database.
  out["rollback_database"] = result.rollback_database ? Json(*result.rollback_database) : Json(nullptr);
  return json_response(out);
}

Response delete_backup(Request& request) {
  const std::string& id = request.path_param("backup_id");
  require_confirmation(request, "delete_v2_backup:" + id);
  auto& runtime = archive_runtime(request);
  backup_call(409, "backup.deleteFailed", [&] {
    // The guard lives inside the lambda, so it is released before backup_call maps an exception to
    // a response.
    app::RankedGuard guard(runtime.write_lock());
    runtime.backups()->delete_backup(id);
  });
  return json_response(Json{{"deleted", true}, {"backup_id", id}});
}

// backup_ids: a list of 1 to 100 texts; the unique ids in ascending order.
std::vector<std::string> batch_ids(Request& request) {
  const Json body = json_body(request);
  Fields fields(body);
  const Json& raw = fields.raw("backup_ids");
  const Json loc = Json::array({"body", "backup_ids"});
  std::set<std::string> ids;
  if (!body.is_object()) {
    // Fields has recorded the body's own type issue.
  } else if (!body.contains("backup_ids")) {
    fields.add_issue({"missing", loc, "Field required", nullptr});
  } else if (!raw.is_array()) {
    fields.add_issue({"list_type", loc, "Input should be a valid list", raw});
  } else if (raw.empty()) {
    fields.add_issue({"too_short", loc, "List should have at least 1 item after validation, not 0", raw,
                      Json{{"field_type", "List"}, {"min_length", 1}, {"actual_length", 0}}});
  } else if (raw.size() > 100) {
    fields.add_issue({"too_long", loc,
                      "List should have at most 100 items after validation, not " + std::to_string(raw.size()),
                      nullptr, Json{{"field_type", "List"}, {"max_length", 100}, {"actual_length", raw.size()}}});
  } else {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i].is_string()) {
        ids.insert(raw[i].get<std::string>());
      } else {
        // The index goes into the location, so a number in third place is reported at body,
        // backup_ids, 2, and the loop carries on to report later bad entries too.
        fields.add_issue({"string_type", Json::array({"body", "backup_ids", i}), "Input should be a valid string",
                          raw[i]});
      }
    }
  }
  fields.finish();
  return {ids.begin(), ids.end()};
}

// Builds the error without throwing it, so each caller chooses the status: 409 for a batch
// deletion, 404 for a reveal target.
HttpError invalid_backup_id(int status, const std::string& id) {
  return HttpError(status, "backup.invalidId", "无效备份 ID: " + id, Json{{"backupId", id}});
}

// Deletes a batch under one confirmation and one hold of the write lock. Ids that fail
// individually are listed in a normal answer beside the deleted ones; only an exception from the
// whole call becomes backup.deleteFailed.
Response delete_backups(Request& request) {
  const std::vector<std::string> ids = batch_ids(request);
  std::string phrase = "delete_v2_backups:";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each id is checked before it joins the phrase, so a malformed one is refused before
    // confirmation is considered and before anything is deleted.
    if (!archive::ArchiveBackupService::is_backup_id(ids[i])) throw invalid_backup_id(409, ids[i]);
    if (i > 0) phrase += ',';
    phrase += ids[i];
  }
  // The client must build the same text from the sorted unique ids: a request for b, a, b needs
  // "delete_v2_backups:a,b".
  require_confirmation(request, phrase);
  auto& runtime = archive_runtime(request);
  const archive::BackupDeletion outcome = backup_call(409, "backup.deleteFailed", [&] {
    app::RankedGuard guard(runtime.write_lock());
    return runtime.backups()->delete_many(ids);
  });
  Json failed = Json::array();
  // Walking the ids rather than the failure map keeps the failed list in ascending id order.
  for (const auto& id : ids) {
    if (auto it = outcome.failed.find(id); it != outcome.failed.end()) {
      failed.push_back(Json{{"backup_id", id}, {"error", it->second}});
    }
  }
  return json_response(Json{{"deleted", outcome.deleted}, {"failed", std::move(failed)}});
}

// is_file is set only for the database; the other targets are directories and keep the default.
struct RevealTarget {
  fs::path path;
  bool is_file = false;
};

// One of the service's own locations; the request never names a path.
RevealTarget reveal_target(app::ArchiveRuntime& runtime, const std::string& target) {
  const auto settings = runtime.settings();
  const fs::path root = settings->archive.root_resolved();
  if (target == "root") return {root};
  if (target == "blobs") return {runtime.blob_store().root()};
  if (target == "backups") return {runtime.backups()->backup_root()};
  if (target == "database") return {runtime.database().db_path(), true};
  if (target == "cold") return {root / "cold"};
  constexpr std::string_view kBackup = "backup:";
  // rfind limited to position 0 is a prefix test. The colon keeps "backups" out of this branch,
  // and "backup:X" yields the id X.
  if (target.rfind(kBackup, 0) == 0) {
    const std::string id = target.substr(kBackup.size());
    if (!archive::ArchiveBackupService::is_backup_id(id)) throw invalid_backup_id(404, id);
    const fs::path backup_root = runtime.backups()->backup_root();
    const fs::path entry = backup_root / id;
    std::error_code ec;
    // Resolves links and dots and fails if the entry doesn't exist.
    const fs::path resolved = fs::canonical(entry, ec);
    // The link test looks at the unresolved entry, because the canonical path no longer shows that
    // a link was followed. The parent comparison then demands a direct child of the backup root;
    // it compares paths as written, so backup_root() has to be in canonical form itself.
    if (ec || fs::is_symlink(fs::symlink_status(entry, ec)) || !fs::is_directory(resolved, ec) ||
        resolved.parent_path() != backup_root) {
      throw HttpError(404, "backup.notFound", "备份不存在: " + id, Json{{"backupId", id}});
    }
    return {resolved};
  }
  throw HttpError(404, "settings.unknownRevealTarget", "未知位置: " + target, Json{{"target", target}});
}

// Returns an argument list, with the program first, since reveal() quotes the front element in its
// error texts. On macOS a file is selected inside its folder with -R, whereas a directory is
// opened directly.
std::vector<std::string> reveal_command(const RevealTarget& target) {
#if defined(__APPLE__)
  if (target.is_file) return {"open", "-R", target.path.string()};
  return {"open", target.path.string()};
#elif defined(_WIN32)
  if (target.is_file) return {"explorer", "/select," + target.path.string()};
  return {"explorer", target.path.string()};
#elif defined(__linux__)
  (void)target.is_file;
  return {"xdg-open", target.path.string()};
#else
  throw HttpError(409, "settings.revealUnsupported", "当前平台不支持在文件管理器中打开");
#endif
}

Response reveal(Request& request) {
  Fields fields(json_body(request));
  const std::string sent = fields.text("target");
  // The length check applies only to a real string; a missing or wrongly typed target has no
  // length to judge.
  if (fields.raw("target").is_string()) {
    // Counts code points, not bytes: 80 Chinese characters take 240 bytes in UTF-8 and still pass.
    const std::size_t n = unicode::code_point_count(sent);
    if (n < 1 || n > 80) {
      fields.add_issue({n < 1 ? "string_too_short" : "string_too_long", Json::array({"body", "target"}),
                        n < 1 ? "String should have at least 1 character" : "String should have at most 80 characters",
                        sent, n < 1 ? Json{{"min_length", 1}} : Json{{"max_length", 80}}});
    }
  }
  fields.finish();
  auto& runtime = archive_runtime(request);
  // Trimming comes after the length check, so " root " counts as 6 characters and then matches
  // root, while a target of spaces alone passes the check and ends as an unknown location.
  const RevealTarget target = reveal_target(runtime, unicode::python_trim(sent));
  const std::vector<std::string> argv = reveal_command(target);
  notifiers::PosixProcessRunner runner;
  const notifiers::ProcessOutcome outcome = runner.run(argv, kRevealTimeout);
  std::string error;
  // The order matters: an exit code says something only once the program has started and finished
  // in time. An empty error text means success.
  if (!outcome.started) {
    error = "无法启动 " + argv.front();
  } else if (outcome.timed_out) {
    error = argv.front() + " 超时（" + std::to_string(kRevealTimeout.count()) + " 秒）";
  } else if (outcome.exit_code != 0) {
    error = argv.front() + " 退出码 " + std::to_string(outcome.exit_code);
  }
  if (!error.empty()) throw HttpError(409, "settings.revealFailed", "无法打开 Finder: " + error, Json{{"reason", error}});
  return json_response(Json{{"revealed", true}, {"path", target.path.string()}});
}

}  // namespace

// The names in braces must match the strings the handlers pass to path_param. Access::write guards
// the routes that change the archive and its backups, start a job or open the file manager; the
// reports, the list, job polling and verification ask for Access::auth.
void register_maintenance_routes(Router& r) {
  r.get("/integrity", Access::auth, integrity);
  r.post("/search-index/rebuild", Access::write, rebuild_search_index);
  r.post("/archive/reparse", Access::write, start_reparse);
  r.get("/archive/reparse/jobs/{job_id}", Access::auth, poll_reparse);
  r.get("/backups", Access::auth, list_backups);
  r.post("/backups", Access::write, create_backup);
  r.get("/backups/{backup_id}/verify", Access::auth, verify_backup);
  r.post("/backups/{backup_id}/restore", Access::write, restore_backup);
  r.post("/storage/reveal", Access::write, reveal);
  r.del("/backups/{backup_id}", Access::write, delete_backup);
  r.post("/backups/delete-batch", Access::write, delete_backups);
}

}  // namespace brevant::api
