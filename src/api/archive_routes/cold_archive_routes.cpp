// The cold-archive routes: list packs, estimate a selection, export it into
// an encrypted pack, delete the local copies of what a pack holds, import a
// pack (uploaded or by name). The service does the work; deletion decrypts
// outside every lock and holds write_lock only around its transaction.
// Passwords go to the service and nowhere else.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "api/archive_routes/message_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "archive/cold/cold_archive.h"
#include "core/config/settings.h"
#include "utils/files.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

namespace fs = std::filesystem;
using archive::ColdArchiveError;
using archive::ColdArchivePasswordError;
using archive::ColdSelection;

constexpr const char* kSelectionRequired = "至少需要一个选择条件：时间以前 / 时间区间 / 邮件组 / 联系人";
constexpr const char* kInvalidPackName = "无效的冷归档包文件名";
// Form fields of the import are short; more than this is refused while read.
constexpr std::size_t kFormFieldMaxBytes = 4096;

// The exception's own text is sent twice, as the message and as the `reason` parameter, so what
// the service throws here reaches the client word for word.
[[noreturn]] void cold_failure(int status, const char* code, const std::exception& e) {
  throw HttpError(status, code, e.what(), Json{{"reason", e.what()}});
}

// A file-system failure of any cold-archive work (a full disk above all):
// the archive is as it was, the work files are gone.
[[noreturn]] void write_failure(const std::exception& e) { throw cold_write_failure(e.what()); }

// The same for an import, which writes no pack: a full disk is said in its
// own words, without the pack writer's prefix.
[[noreturn]] void import_write_failure(const std::exception& e) {
  // The callers catch by a base type, so the cast is what finds a full disk again from the
  // object's real type. It has to come before write_failure, which would add the pack writer's
  // prefix.
  if (dynamic_cast<const DiskFullError*>(&e)) throw disk_full_error("/api/v2/cold-archive/import", e.what());
  write_failure(e);
}

// The same while a deletion reads its pack: nothing of the pack is written.
[[noreturn]] void read_failure(const std::exception& e) {
  // A 500 under the delete code, as the file system failed while reading and neither the password
  // nor the pack name was at fault.
  throw HttpError(500, "coldArchive.deleteFailed", std::string("读取冷归档包失败: ") + e.what(),
                  Json{{"reason", e.what()}});
}

constexpr const char* kExportStoppedMessage =
    "服务正在停止，导出已中断；未完成的冷归档包不会留下，服务重新启动后重新导出即可";
constexpr const char* kDeleteStoppedMessage =
    "服务正在停止，删除已中断；本地副本一封也未删除，服务重新启动后再删除即可";

// "YYYY-MM-DD" or an issue.
std::optional<std::chrono::sys_days> parse_date(std::vector<ValidationIssue>& issues, const char* location,
                                                std::string_view name, const Json& raw) {
  // An absent field is no issue. It gives nullopt just as a bad one does, so callers tell the two
  // apart by `issues` and not by the return value.
  if (raw.is_null()) return std::nullopt;
  // Records the issue and yields the empty result in one step, so each check below can simply
  // return it.
  auto bad = [&] {
    issues.push_back({"date_from_datetime_parsing", Json::array({location, std::string(name)}),
                      "Input should be a valid date or datetime", raw});
    return std::nullopt;
  };
  if (!raw.is_string()) return bad();
  const std::string& text = raw.get_ref<const std::string&>();
  // The length is tested first, which keeps the fixed positions 4 and 7 here and the substrings
  // further down inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad();
  // With digits proven in these eight places std::stoi can neither throw nor accept a sign or a
  // blank. "2024-+1-05" has the right length and dashes, and is refused here at index 5.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(std::stoi(text.substr(0, 4))),
                                        std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                                        std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
  // Digits alone do not make a date: "2023-02-29" gets this far and is refused here, while
  // "2024-02-29" passes. The conversion to sys_days needs a valid date.
  if (!ymd.ok()) return bad();
  return std::chrono::sys_days(ymd);
}

// The selection fields, from a query (strings) or a JSON body. `value` gives
// each field's raw value (null when absent).
ColdSelection parse_selection(const std::function<Json(std::string_view)>& value, const char* location,
                              std::vector<ValidationIssue>& issues) {
  // Problems are gathered in `issues` and not thrown, so one answer can name several bad fields.
  // The selection returned is meant for use only when `issues` stayed empty.
  ColdSelection s;
  s.before = parse_date(issues, location, "before", value("before"));
  s.after = parse_date(issues, location, "after", value("after"));
  // Reads one optional text field. Null, a wrong type and an overlong text all return nullopt, but
  // only the last two leave an issue.
  auto text = [&](std::string_view name, std::size_t max) -> std::optional<std::string> {
    const Json raw = value(name);
    if (raw.is_null()) return std::nullopt;
    const Json loc = Json::array({location, std::string(name)});
    if (!raw.is_string()) {
      issues.push_back({"string_type", loc, "Input should be a valid string", raw});
      return std::nullopt;
    }
    const std::string& t = raw.get_ref<const std::string&>();
    // The limit counts code points and not bytes: a group name of 100 Chinese characters takes 300
    // bytes in UTF-8 and still fits the limit of 100.
    if (unicode::code_point_count(t) > max) {
      issues.push_back({"string_too_long", loc, "String should have at most " + std::to_string(max) + " characters",
                        raw, Json{{"max_length", max}}});
      return std::nullopt;
    }
    return t;
  };
  s.group = text("group", 100);
  // The 320 limit applies to the text as sent, before trimming. A contact of blanks only leaves
  // `s.contact` unset, so it does not become a condition.
  if (auto contact = text("contact", 320)) {
    std::string trimmed = unicode::trim(*contact);
    if (!trimmed.empty()) s.contact = std::move(trimmed);
  }
  // When the field is absent the default of ColdSelection stays. Anything else must be one of the
  // three words exactly, in lower case.
  const Json side = value("contact_side");
  if (!side.is_null()) {
    if (side.is_string() && (side == "any" || side == "from" || side == "to")) {
      s.contact_side = side.get<std::string>();
    } else {
      issues.push_back({"literal_error", Json::array({location, "contact_side"}), "Input should be 'any', 'from' or 'to'",
                        side, Json{{"expected", "'any', 'from' or 'to'"}}});
    }
  }
  return s;
}

// Called after the field checks have been reported, so a malformed date is answered as a bad field
// and not as a missing selection.
void require_selection(const ColdSelection& s) {
  if (s.is_empty()) throw HttpError(422, "coldArchive.selectionRequired", kSelectionRequired);
}

// The selection is held as JSON text. Parsing it here puts a real object into the answer instead
// of a quoted string, and text that does not parse becomes null, so one such pack cannot fail the
// whole list.
Json optional_json_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::parse(*text).value_or(Json(nullptr));
}

Response list_packs(Request& request) {
  auto& runtime = archive_runtime(request);
  auto service = runtime.cold_archive();
  Json items = Json::array();
  for (const auto& p : service->list_packs()) {
    Json item = Json::object();
    item["pack_name"] = p.pack_name;
    item["size_bytes"] = p.size_bytes;
    item["modified_at"] = p.modified_at;
    // Three states reach the client: true, false, and null when the service has no verdict. Null
    // must not be folded into false.
    item["verified"] = p.verified ? Json(*p.verified) : Json(nullptr);
    item["selection"] = optional_json_text(p.selection_json);
    item["artifact_count"] = p.artifact_count ? Json(*p.artifact_count) : Json(nullptr);
    item["created_at"] = text_or_null(p.created_at);
    items.push_back(std::move(item));
  }
  return json_response(Json{{"cold_root", service->cold_root().string()}, {"items", std::move(items)}});
}

Response estimate(Request& request) {
  std::vector<ValidationIssue> issues;
  // Query values arrive as strings, so the adapter only has to turn a missing parameter into null
  // for parse_selection.
  const ColdSelection selection = parse_selection(
      [&](std::string_view name) {
        auto v = request.query_param(name);
        return v ? Json(*v) : Json(nullptr);
      },
      "query", issues);
  // Bad fields are thrown before the selection is tested for emptiness, since a refused date also
  // leaves its condition unset.
  if (!issues.empty()) throw ValidationError(std::move(issues));
  require_selection(selection);
  auto& runtime = archive_runtime(request);
  try {
    const auto r = runtime.cold_archive()->estimate(selection);
    return json_response(Json{{"cutoff", text_or_null(r.cutoff)},
                              {"artifact_count", r.artifact_count},
                              {"blob_bytes", r.blob_bytes},
                              {"selection", optional_json_text(r.selection_json)}});
  } catch (const ColdArchiveError& e) {
    cold_failure(409, "coldArchive.estimateFailed", e);
  }
}

Response export_pack(Request& request) {
  Json body = json_body(request);
  Fields fields(body);
  std::vector<ValidationIssue> issues;
  // The same parser as for the estimate, fed from the body, so both routes accept the same
  // selections. Only the `location` in the issues differs.
  const ColdSelection selection =
      parse_selection([&](std::string_view name) { return fields.raw(name); }, "body", issues);
  // The selection's issues are handed to `fields` before finish(), so that they are dealt with
  // together with those of the password.
  for (auto& issue : issues) fields.add_issue(std::move(issue));
  const std::string password = required_text(fields, "password", 8, 256);
  fields.finish();
  require_selection(selection);
  auto& runtime = archive_runtime(request);
  try {
    // The write lock is not taken here. The service gets the bare mutex and decides itself when to
    // hold it, together with the signal that the server is stopping.
    const auto r = runtime.cold_archive()->export_pack(selection, password, std::nullopt,
                                                       &runtime.write_lock().native(), request.app->service_stopping());
    return json_response(Json{{"pack_name", r.pack_name},
                              {"pack_path", r.pack_path},
                              {"pack_sha256", r.pack_sha256},
                              {"cutoff", text_or_null(r.cutoff)},
                              {"artifact_count", r.artifact_count},
                              {"blob_bytes", r.blob_bytes},
                              {"max_artifact_id", r.max_artifact_id},
                              {"verified", r.verified}});
  } catch (const CancelledError&) {
    throw HttpError(503, "service.stopping", kExportStoppedMessage);
  } catch (const ColdArchiveError& e) {
    cold_failure(409, "coldArchive.exportFailed", e);
  } catch (const OSError& e) {
    write_failure(e);
  } catch (const fs::filesystem_error& e) {
    write_failure(e);
  }
}

// Works in two phases: the pack is read into a plan first, then the plan is carried out under the
// write lock. The checks that need no pack (fields, name, confirmation) come before both, so a
// refused request costs no decryption.
Response delete_pack(Request& request) {
  Json body = json_body(request);
  Fields fields(body);
  const std::string pack_name = required_text(fields, "pack_name", 0, 128);
  const std::string password = required_text(fields, "password", 8, 256);
  fields.finish();
  if (!archive::is_pack_name(pack_name)) throw HttpError(409, "coldArchive.invalidPackName", kInvalidPackName);
  // The confirmation text contains the pack name, so it speaks of this one pack. The name is
  // checked first, so only a valid pack name gets into that text.
  require_confirmation(request, "cold_archive_delete:" + pack_name);
  auto& runtime = archive_runtime(request);
  auto service = runtime.cold_archive();
  // Declared outside the try block because the second phase needs it after the handlers of the
  // first.
  archive::ColdDeletePlan plan;
  try {
    plan = service->read_delete_plan(pack_name, password, request.app->service_stopping());
  } catch (const CancelledError&) {
    throw HttpError(503, "service.stopping", kDeleteStoppedMessage);
  } catch (const ColdArchivePasswordError& e) {
    // A wrong password answers 400, other archive errors 409. Keep this handler ahead of the
    // general one, or the distinction can be lost.
    cold_failure(400, "coldArchive.passwordError", e);
  } catch (const ColdArchiveError& e) {
    cold_failure(409, "coldArchive.deleteFailed", e);
  } catch (const DiskFullError& e) {
    throw disk_full_error(request.path, e.message());
  } catch (const OSError& e) {
    read_failure(e);
  } catch (const fs::filesystem_error& e) {
    read_failure(e);
  }
  std::int64_t before = 0, after = 0;
  archive::ColdDeleteResult result;
  try {
    // The guard lives only inside this try block, so the lock is free again before the resets
    // below and before the answer is built.
    app::RankedGuard guard(runtime.write_lock());
    // Both totals are taken under the same hold of the lock as the deletion, so writers that
    // respect the lock cannot shift the difference between them.
    before = service->blob_bytes_total();
    // WriteLockHeld is built from the guard's own lock and shows the service that the caller
    // already holds it. The service must not be given the mutex to lock a second time.
    result = service->delete_planned(plan, storage::WriteLockHeld(guard.unique_lock()), request.app->service_stopping());
    after = service->blob_bytes_total();
  } catch (const CancelledError&) {
    throw HttpError(503, "service.stopping", kDeleteStoppedMessage);
  } catch (const ColdArchiveError& e) {
    cold_failure(409, "coldArchive.deleteFailed", e);
  }
  // Reached only after a completed deletion, since each handler above throws. What was derived
  // from the deleted messages must not be served any longer.
  runtime.integrity().reset();
  runtime.reset_message_derived_indexes();
  return json_response(Json{{"deleted_artifacts", result.deleted_artifacts},
                            {"missing_artifacts", result.missing_artifacts},
                            {"deleted_blobs", result.deleted_blobs},
                            {"freed_bytes", result.freed_bytes},
                            {"blob_bytes_before", before},
                            {"blob_bytes_after", after}});
}

constexpr const char* kImportStoppedMessage =
    "服务正在停止，导入已中断；已导入的邮件保留，服务重新启动后再导入同一个包即可补齐其余邮件";

// Parts before the file whose sizes are kept to find the file in a spooled
// body; a body with more before its file is copied instead.
constexpr std::size_t kLocatedParts = 64;

// Goes through four steps: read the multipart body, check the form fields, find or adopt the
// uploaded pack, then let the service import it. The file may come before the password in the
// body, so nothing about the fields can be decided until the whole body was read.
Response import_pack(Request& request) {
  const auto settings = request.app->settings();
  const std::uint64_t cap = body_limit_bytes(BodyLimit::cold_import, *settings);
  // A large body already lies in the server's spool file: the import reads
  // the pack there. A small one (or one with many parts before its file) is
  // copied into an upload of the cold folder as it arrives. Either goes
  // whatever happens.
  std::optional<archive::ColdUpload> spool;
  // A copy made here takes at most the body's room in the cold folder. The
  // room there was when the import was asked: before the server spooled a
  // large body, when that went onto the same disk.
  const fs::path cold = settings->archive.root_resolved() / "cold";
  std::optional<std::int64_t> asked_room;
  // The earlier figure counts only when the spool shares the cold folder's file system; on another
  // disk the spooled body took no room here. The cold folder may not exist yet, hence the nearest
  // existing parent.
  if (request.body_spooled() && files::same_file_system(request.app->body_spool_dir(), files::nearest_existing(cold))) {
    asked_room = request.spool_room();
  }
  const files::DiskRoom copy_room(cold, static_cast<std::int64_t>(request.content_length()), "接收冷归档包",
                                  asked_room);
  std::vector<std::uint64_t> part_sizes;  // of the parts up to the file, while it is to be found
  std::optional<std::size_t> file_part;   // its index among them
  bool sizing = true;
  std::map<std::string, std::string> form;
  std::string current;
  enum class Part { skip, field, file } part = Part::skip;
  std::uint64_t file_bytes = 0;
  bool too_long_field = false, too_large = false;
  bool ok = false;
  try {
    ok = request.read_multipart(
      [&](const MultipartHeader& header) {
        // Sizes are collected until the file is found or 64 parts were counted. For password,
        // pack_name, file the list gets three entries and `file_part` becomes 2. A file that comes
        // as the 65th part finds `sizing` false and is copied.
        sizing = sizing && !file_part && part_sizes.size() < kLocatedParts;
        if (sizing) part_sizes.push_back(0);
        // Only the first part named `file` with a filename is taken. A later one falls through to
        // `skip`, because by then either `spool` or `file_part` is set.
        if (header.name == "file" && !header.filename.empty() && !spool && !file_part) {
          if (request.body_spooled() && sizing) {
            file_part = part_sizes.size() - 1;
          } else {
            // The room is checked just before a copy is started, so a body whose file stays in the
            // server's spool is not refused for it.
            copy_room.require();
            spool.emplace(archive::ColdUpload::create(cold));
          }
          part = Part::file;
        } else if ((header.name == "password" || header.name == "pack_name") && header.filename.empty() &&
                   !form.contains(header.name)) {
          current = header.name;
          // Creates the entry at once, even if no data follows. An empty field then counts as
          // present, and a repeated one is skipped, so the first value wins.
          form[current];
          part = Part::field;
        } else {
          part = Part::skip;
        }
        return true;
      },
      [&](const char* data, std::size_t size) {
        // Skipped parts are counted too: the file's offset depends on the length of each part in
        // front of it.
        if (sizing) part_sizes.back() += size;
        if (part == Part::file) {
          file_bytes += size;
          // Tested before the write, so the copy never grows beyond the cap. The flag tells this
          // stop from a broken body afterwards.
          if (file_bytes > cap) {
            too_large = true;
            return false;
          }
          // Without a copy the bytes are only counted, as they already lie in the server's spool
          // file.
          if (spool) spool->write(data, size);
        } else if (part == Part::field) {
          std::string& value = form[current];
          // Counts bytes and is only a bound on memory. The longest password, 256 characters,
          // takes at most 1024 bytes in UTF-8, so no valid value is cut off here.
          if (value.size() + size > kFormFieldMaxBytes) {
            too_long_field = true;
            return false;
          }
          value.append(data, size);
        }
        return true;
      });
  } catch (const OSError& e) {
    // If the disk filled up while a copy was being written, the error is replaced by one with the
    // text of `copy_room`, which tells of the room an upload needs.
    if (spool && files::is_disk_full(e, cold)) {
      import_write_failure(DiskFullError(copy_room.text()));
    }
    import_write_failure(e);
  }
  // The two limits stop the read from inside the callback, so their flags have to be looked at
  // before `ok` is taken as a sign of an unreadable form.
  if (too_large) throw HttpError(413, "request.tooLarge", "请求体超过大小上限");
  if (!ok && !too_long_field) {
    throw ValidationError({{"missing", Json::array({"body", "password"}), "Field required", nullptr}});
  }
  if (too_long_field) {
    // Reading stopped inside the field that was too long, so `current` still names it. The answer
    // gives that field's limit in characters and not the 4096 bytes.
    const std::size_t max = current == "password" ? 256 : 128;
    throw ValidationError({{"string_too_long", Json::array({"body", current}),
                            "String should have at most " + std::to_string(max) + " characters", nullptr,
                            Json{{"max_length", max}}}});
  }
  // The form is turned into a JSON object so that the same field checks apply as for a JSON body.
  // A field that never came is absent here too.
  Json values = Json::object();
  for (const auto& [field, value] : form) values[field] = value;
  Fields fields(values);
  const std::string password = required_text(fields, "password", 8, 256);
  const std::optional<std::string> pack_name = bounded_text(fields, "pack_name", 0, 128);
  fields.finish();
  // An empty pack_name, as a form sends for a blank input, counts as not given and so does not
  // fail the name check.
  const std::optional<std::string> name =
      pack_name && !pack_name->empty() ? pack_name : std::optional<std::string>();
  if (name && !archive::is_pack_name(*name)) throw HttpError(409, "coldArchive.invalidPackName", kInvalidPackName);
  if (file_part) {
    // The pack where it lies in the spooled body, taken over from the server.
    const int fd = request.take_spooled_body();
    std::optional<std::uint64_t> offset;
    if (fd >= 0) {
      // Content-Type is needed for the multipart boundary. With the part sizes it gives the byte
      // where the file's content begins.
      offset = multipart_content_offset(fd, request.content_length(), request.header("Content-Type"), part_sizes,
                                        *file_part);
    }
    if (!offset) {
      // Until the upload adopts the descriptor it belongs to this function, which has to close it
      // before throwing.
      if (fd >= 0) ::close(fd);
      throw HttpError(400, "request.bodyIncomplete", "请求体未能完整读取");
    }
    // The pack is the stretch of `file_bytes` bytes from the offset on. From here the descriptor
    // is the upload's, and it is not closed here any more.
    spool.emplace(archive::ColdUpload::adopt(fd, *offset, file_bytes));
  }
  // At least one source is needed. If both a name and a file came, both are passed on to the
  // service.
  if (!name && !spool) throw HttpError(422, "coldArchive.sourceRequired", "需要上传包文件或提供包文件名");
  if (spool) spool->set_room_before(copy_room.free());

  auto& runtime = archive_runtime(request);
  archive::ColdImportResult result;
  try {
    // As in the export, the mutex is handed over unlocked. `spool` is moved from and must not be
    // used after this call.
    result = runtime.cold_archive()->import_pack(password, name, std::move(spool), &runtime.write_lock().native(),
                                                 request.app->service_stopping());
  } catch (const CancelledError&) {
    // A stopped import may already have added mail, which stays. The resets are therefore needed
    // here just as after a full import.
    runtime.integrity().reset();
    runtime.reset_message_derived_indexes();
    throw HttpError(503, "service.stopping", kImportStoppedMessage);
  } catch (const ColdArchivePasswordError& e) {
    cold_failure(400, "coldArchive.passwordError", e);
  } catch (const ColdArchiveError& e) {
    cold_failure(409, "coldArchive.importFailed", e);
  } catch (const OSError& e) {
    import_write_failure(e);
  } catch (const fs::filesystem_error& e) {
    import_write_failure(e);
  }
  runtime.integrity().reset();
  runtime.reset_message_derived_indexes();
  return json_response(Json{{"imported", result.imported},
                            {"existing", result.existing},
                            {"entries_restored", result.entries_restored},
                            {"classifications_restored", result.classifications_restored}});
}

}  // namespace

// Listing and estimating need only a signed-in user; export, delete and import need write access.
// The import is registered as an upload with the same body limit that import_pack uses as its cap,
// so the two must be changed together.
void register_cold_archive_routes(Router& r) {
  r.get("/cold-archive/packs", Access::auth, list_packs);
  r.get("/cold-archive/estimate", Access::auth, estimate);
  r.post("/cold-archive/export", Access::write, export_pack);
  r.post("/cold-archive/delete", Access::write, delete_pack);
  r.upload("POST", "/cold-archive/import", Access::write, BodyLimit::cold_import, import_pack);
}

}  // namespace brevant::api
