// Files too large for mail, uploaded to the user's own WebDAV or S3 storage:
// the storage state, the ledger of links handed out, the upload and its
// removal. The file never enters the blob store; the archive keeps only the
// ledger rows, written in short transactions of their own without write_lock.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "outbound/cloud_storage.h"
#include "storage/database.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/log.h"

namespace brevant::api {
namespace {

namespace cloud = outbound::cloud_storage;

// Keeps large files in remote storage and a row for each in the cloud_attachments table. An upload
// checks the settings, streams the body into a temporary file while hashing and counting it,
// validates the form fields, puts the file in the storage and only then inserts the row, so a row
// is written only after the storage took the file. A delete also deals with the remote file first:
// if that fails, the row stays and the delete can be tried again.
constexpr std::size_t MAX_FORM_FIELD_BYTES = 4096;

// The last segment of the name with every run of characters outside
// [A-Za-z0-9._-] made one "-", the ends trimmed of "-", "." and " ", at most
// 120 characters; "file" when nothing is left.
std::string safe_filename(std::string_view name) {
  // Cuts at either kind of slash, so "C:\docs\a b.pdf" leaves "a b.pdf".
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  bool in_run = false;
  for (const unsigned char c : name) {
    // The test against 0x80 keeps the result ASCII whatever the locale says about high bytes. Each
    // byte of a UTF-8 letter counts as outside the set, so a name of such letters shrinks to a
    // single "-".
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      // A literal "-" ends a run, so "a - b" becomes "a---b".
      out += '-';
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of("-. ");
  // Leading dots go too: ".env" becomes "env", and "..." becomes empty and ends up as "file".
  out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of("-. ") - first + 1);
  // Cutting by bytes cannot split a character, since out is plain ASCII by now.
  if (out.size() > 120) out.resize(120);
  return out.empty() ? "file" : out;
}

// Gives a value such as "2024-03", the folder level under "brevant/" in the remote path.
std::string month_of(UtcTime t) {
  const std::string iso = format_iso(t);  // YYYY-MM-DDTHH:MM:SS...
  return iso.substr(0, 7);
}

// row_value reads these columns by position, so the order here and its indexes 0 to 8 must change
// together. It is a macro so that it joins the neighbouring SQL literals.
#define CLOUD_COLUMNS "id, filename, size, sha256, link_url, account_email, draft_id, uploaded_at, expires_at"

Json row_value(const storage::Row& row) {
  return Json{{"id", row.get_int64(0)},
              {"filename", row.get_text(1)},
              {"size", row.get_int64(2)},
              {"sha256", row.get_text(3)},
              {"link_url", row.get_text(4)},
              {"account_email", text_or_null(row.get<std::optional<std::string>>(5))},
              {"draft_id", row.is_null(6) ? Json(nullptr) : Json(row.get_int64(6))},
              {"uploaded_at", time_or_null(row.get<std::optional<UtcTime>>(7))},
              {"expires_at", time_or_null(row.get<std::optional<UtcTime>>(8))}};
}

// The ledger handlers get their sessions here, so none of their queries runs before the database
// is initialised.
storage::Session ledger_session(app::ArchiveRuntime& runtime) {
  runtime.database().initialize();
  return runtime.database().session();
}

Response cloud_attachment_config(Request& request) {
  auto& runtime = archive_runtime(request);
  const auto& group = runtime.settings()->cloud_attachment;
  return json_response(Json{{"enabled", group.enabled()},
                            {"protocol", group.protocol},
                            {"max_size_bytes", group.max_size_bytes()},
                            {"link_expiry_days", group.link_expiry_days}});
}

Response list_cloud_attachments(Request& request) {
  auto& runtime = archive_runtime(request);
  Json items = Json::array();
  auto session = ledger_session(runtime);
  auto stmt = session.prepare("SELECT " CLOUD_COLUMNS " FROM cloud_attachments ORDER BY id DESC");
  for (const auto& row : stmt.rows()) items.push_back(row_value(row));
  return json_response(Json{{"items", std::move(items)}});
}

// The body is read only after the storage checks, in the chunks it arrives
// in, hashed and spooled to a private temporary that goes on every path; it
// is cut off the moment it passes the limit.
Response upload_cloud_attachment(Request& request) {
  auto& runtime = archive_runtime(request);
  // Held for the whole request, because group refers into it while the body arrives and the upload
  // runs.
  const auto settings = runtime.settings();
  const auto& group = settings->cloud_attachment;
  if (!group.enabled()) throw HttpError(409, "cloudAttachment.notConfigured", "云附件未配置 WebDAV 存储");
  if (cloud::missing_credentials(group)) {
    throw HttpError(409, "cloudAttachment.credentialsMissing",
                    "云附件凭据未配置（请在 ~/.brevant/.env 设置存储访问凭据）");
  }
  const std::int64_t limit = group.max_size_bytes();
  // Filled when the file part begins, so it also tells whether a file has been seen.
  std::optional<files::TempFile> spool;
  crypto::Sha256 digest;
  std::int64_t size = 0;
  std::string filename;
  std::optional<std::string> account, draft_text;
  // Points into account or draft_text. It is null for the file and for unknown parts, and the
  // bytes of unknown parts are dropped.
  std::string* field = nullptr;  // the text field being read
  std::string field_name, too_long_field;
  bool in_file = false, too_large = false;
  const bool ok = request.read_multipart(
      [&](const MultipartHeader& header) {
        // Only the first "file" part counts. A second one finds spool filled, so its bytes go
        // nowhere and leave the hash and size alone.
        in_file = header.name == "file" && !spool;
        field = nullptr;
        field_name = header.name;
        if (in_file) {
          spool.emplace(files::TempFile::with_prefix(std::filesystem::temp_directory_path(), "brevant-cloud-"));
          filename = header.filename;
        } else if (header.name == "account") {
          // emplace starts afresh, so of a repeated field the last value stays.
          field = &account.emplace();
        } else if (header.name == "draft_id") {
          field = &draft_text.emplace();
        }
        return true;
      },
      [&](const char* data, std::size_t n) {
        if (in_file) {
          size += static_cast<std::int64_t>(n);
          // Checked before the chunk is hashed or written, so the temporary never grows past the
          // limit. A file of exactly the limit passes.
          if (size > limit) {
            too_large = true;
            return false;
          }
          digest.update(std::string_view(data, n));
          spool->write(std::string_view(data, n));
        } else if (field) {
          // The sum over all chunks of the field is tested, so a long value cannot slip through in
          // small pieces.
          if (field->size() + n > MAX_FORM_FIELD_BYTES) {
            too_long_field = field_name;
            return false;
          }
          field->append(data, n);
        }
        return true;
      });
  // Comes before the other checks, as a body cut off for its size would otherwise be reported as a
  // missing file.
  if (too_large) {
    throw HttpError(413, "cloudAttachment.tooLarge", "云附件超过大小限制", Json{{"limit", limit}});
  }
  std::vector<ValidationIssue> issues;
  if (!ok || !spool) issues.push_back({"missing", Json::array({"body", "file"}), "Field required", nullptr});
  if (!too_long_field.empty()) {
    issues.push_back({"string_too_long", Json::array({"body", too_long_field}),
                      "String should have at most 4096 characters", nullptr});
  }
  std::optional<std::int64_t> draft_id;
  // An empty draft_id counts as not given, so a blank form field is no error.
  if (draft_text && !draft_text->empty()) {
    try {
      std::size_t used = 0;
      draft_id = std::stoll(*draft_text, &used);
      // stoll stops at the first character it can't use: "12abc" gives 12 with 2 of 5 characters
      // used, so the value is dropped and reported below. Text without digits, or a number out of
      // range, throws and leaves draft_id empty as well.
      if (used != draft_text->size()) draft_id.reset();
    } catch (const std::exception&) {
    }
    if (!draft_id) {
      issues.push_back({"int_parsing", Json::array({"body", "draft_id"}),
                        "Input should be a valid integer, unable to parse string as an integer", *draft_text});
    }
  }
  if (!issues.empty()) throw ValidationError(std::move(issues));
  if (size == 0) throw HttpError(422, "cloudAttachment.empty", "不能上传空文件");

  const std::string sha256 = digest.finish_hex();
  const auto now = runtime.clock().now();
  const std::string safe = safe_filename(filename.empty() ? "file" : filename);
  // The random part gives two uploads of the same file in one month different paths, so deleting
  // one does not take away the other's file.
  const std::string remote_path =
      "brevant/" + month_of(now) + "/" + sha256.substr(0, 12) + "-" + files::random_hex(4) + "-" + safe;
  try {
    // No ledger session is open yet, so a slow upload holds up no database work.
    cloud::put_file(group, remote_path, spool->path());
  } catch (const outbound::CloudStorageError& e) {
    throw HttpError(502, "cloudAttachment.uploadFailed", std::string("上传失败：") + e.what(),
                    Json{{"reason", e.what()}});
  }
  // The local copy is no longer needed and goes now, not at the end of the request.
  spool.reset();
  const std::string link = cloud::public_base(group) + "/" + outbound::s3::percent_encode(remote_path);
  std::optional<std::string> expires;
  // With 0 days or fewer, expires_at is stored as null.
  if (group.link_expiry_days > 0) expires = format_db_time(now + std::chrono::days(group.link_expiry_days));

  auto session = ledger_session(runtime);
  std::int64_t id = 0;
  {
    auto tx = session.begin_write();
    // The ledger keeps the name as the client sent it; the cleaned name serves the remote path and
    // stands in only when none was sent.
    session.execute(
        "INSERT INTO cloud_attachments (filename, size, sha256, remote_path, link_url, account_email, draft_id,"
        " expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        filename.empty() ? safe : filename, size, sha256, remote_path, link, account, draft_id, expires);
    // Must be read on the session that did the insert, before it inserts anything else.
    id = session.last_insert_rowid();
    tx.commit();
  }
  // uploaded_at is not among the inserted columns, so the row is read back to answer with what the
  // table holds.
  auto stmt = session.prepare("SELECT " CLOUD_COLUMNS " FROM cloud_attachments WHERE id = ?");
  stmt.bind_all(id);
  stmt.step();
  return json_response(row_value(stmt.row()), 201);
}

Response delete_cloud_attachment(Request& request) {
  const auto id = int_param(request, "attachment_id");
  auto& runtime = archive_runtime(request);
  const auto settings = runtime.settings();
  const auto& group = settings->cloud_attachment;
  std::optional<std::string> remote_path;
  {
    // The block ends this session before the remote call, which may take long.
    auto session = ledger_session(runtime);
    remote_path = session.scalar<std::string>("SELECT remote_path FROM cloud_attachments WHERE id = ?", id);
  }
  if (!remote_path) throw HttpError(404, "cloudAttachment.notFound", "云附件记录不存在");
  // Without configured storage only the ledger row goes; the remote file stays.
  if (group.enabled() && !cloud::missing_credentials(group)) {
    try {
      cloud::delete_file(group, *remote_path);  // already gone counts as deleted
    } catch (const outbound::CloudStorageError& e) {
      throw HttpError(502, "cloudAttachment.deleteFailed", std::string("删除失败：") + e.what(),
                      Json{{"reason", e.what()}});
    }
  }
  auto session = ledger_session(runtime);
  auto tx = session.begin_write();
  // If another request has removed the row meanwhile, this matches nothing and the answer is still
  // "deleted".
  session.execute("DELETE FROM cloud_attachments WHERE id = ?", id);
  tx.commit();
  return json_response(Json{{"deleted", true}});
}

#undef CLOUD_COLUMNS

}  // namespace

void register_cloud_attachment_routes(Router& r) {
  r.get("/cloud-attachments/config", Access::auth, cloud_attachment_config);
  r.get("/cloud-attachments", Access::auth, list_cloud_attachments);
  // Registered through upload with a body limit of its own, as the handler reads the multipart
  // body itself.
  r.upload("POST", "/cloud-attachments", Access::write, BodyLimit::cloud_attachment, upload_cloud_attachment);
  r.del("/cloud-attachments/{attachment_id:int}", Access::write, delete_cloud_attachment);
}

}  // namespace brevant::api
