// Draft attachments: an upload from the user's machine, parts of an archived
// message, and removal.
#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/archive_routes/modules.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "archive/blob_store.h"
#include "archive/mime_part_extractor.h"
#include "core/config/settings.h"
#include "outbound/draft_service.h"
#include "utils/files.h"
#include "utils/json.h"

namespace brevant::api {
namespace {

// `work`'s result; a failure that means the disk filled meanwhile is told
// with the room `room` saw before the first byte.
template <class F>
auto storing(const files::DiskRoom& room, F&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    room.rethrow_if_full(e);
    throw;
  }
}

// 413 attachment.tooLarge for a file of `size` bytes past `limit`.
HttpError attachment_too_large(std::int64_t limit, std::int64_t size) {
  // In bytes where the rounded sizes would read the same.
  std::string limit_text = files::format_size(limit), size_text = files::format_size(size);
  if (limit_text == size_text) {
    limit_text = std::to_string(limit) + " 字节";
    size_text = std::to_string(size) + " 字节";
  }
  return HttpError(413, "attachment.tooLarge", "附件超过大小限制（上限 " + limit_text + "，此文件 " + size_text + "）",
                   Json{{"limit", limit}, {"size", size}});
}

// The body gate's refusal, before a byte is read: the size is the declared
// length, which is all there is to know of the file yet.
Response upload_past_the_gate(std::uint64_t declared, const config::Settings& settings) {
  const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(declared, std::numeric_limits<std::int64_t>::max()));
  return error_response(std::make_exception_ptr(attachment_too_large(settings.attachment.max_size_bytes(), size)));
}

Json attachment_value(const storage::DraftPart& part) {
  return Json{{"id", part.id}, {"filename", part.filename}, {"mime_type", part.mime_type}};
}

Response remove_draft_attachment(Request& request) {
  const auto draft_id = int_param(request, "draft_id");
  const auto part_id = int_param(request, "part_id");
  auto& runtime = archive_runtime(request);
  try {
    app::RankedGuard guard(runtime.write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    runtime.drafts().remove_attachment(held, draft_id, part_id);
  } catch (const ValueError& e) {
    throw HttpError(409, "draft.attachmentRemoveFailed", e.what());
  }
  return json_response(Json{{"deleted", true}});
}

// The file part is written into the blob store as it arrives (hashed on the
// way, outside write_lock), capped at the attachment limit while reading; the
// lock is held only for the rows. A client that goes away mid-upload leaves
// nothing: the writer's temporary goes with it.
Response add_draft_attachment(Request& request) {
  const auto draft_id = int_param(request, "draft_id");
  auto& runtime = archive_runtime(request);
  const std::int64_t limit = runtime.settings()->attachment.max_size_bytes();
  // The file takes at most the body's room in the store, looked at before
  // its first byte; a disk that fills meanwhile says so with that room.
  const files::DiskRoom room(runtime.blob_store().root(),
                             std::min<std::int64_t>(static_cast<std::int64_t>(request.content_length()), limit),
                             "保存附件");
  std::optional<archive::BlobWriter> writer;
  std::string filename, content_type;
  bool in_file = false, too_large = false;
  std::int64_t file_size = 0;  // counted on past the limit, to say how large it is
  const bool ok = storing(room, [&] {
    return request.read_multipart(
      [&](const MultipartHeader& header) {
        in_file = header.name == "file" && !writer;
        if (in_file) {
          room.require();
          writer.emplace(runtime.blob_store().writer(limit));
          filename = header.filename.empty() ? std::string(archive::kUnnamedPart) : header.filename;
          content_type = header.content_type;
        }
        return true;
      },
      [&](const char* data, std::size_t size) {
        if (!in_file) return true;
        file_size += static_cast<std::int64_t>(size);
        // Past the limit nothing more is stored; the rest of the part (the
        // request gate bounds it) is only counted.
        if (file_size > limit) too_large = true;
        if (!too_large) writer->write(std::string_view(data, size));
        return true;
      });
  });
  if (too_large) throw attachment_too_large(limit, file_size);
  if (!ok || !writer) {
    throw ValidationError({{"missing", Json::array({"body", "file"}), "Field required", nullptr}});
  }
  const archive::BlobInfo blob = storing(room, [&] { return writer->finish(); });
  std::optional<std::string_view> type;
  if (!content_type.empty()) type = content_type;
  storage::DraftPart part;
  try {
    app::RankedGuard guard(runtime.write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    part = storing(room, [&] { return runtime.drafts().attach_blob(held, draft_id, filename, blob, type); });
  } catch (const ValueError& e) {
    throw HttpError(409, "attachment.addFailed", e.what());
  }
  return json_response(attachment_value(part), 201);
}

struct ArchiveAttachmentRefInput {
  storage::Id artifact_id = 0;
  std::vector<storage::Id> part_ids;  // deduplicated, first occurrence kept

  static ArchiveAttachmentRefInput parse(Request& request) {
    Json body = json_body(request);
    Fields fields(body);
    ArchiveAttachmentRefInput input;
    if (body.is_object() && (!body.contains("artifact_id") || body["artifact_id"].is_null())) {
      fields.add_issue({"missing", Json::array({"body", "artifact_id"}), "Field required", nullptr});
    }
    input.artifact_id = fields.integer("artifact_id", 0);
    const Json& ids = fields.raw("part_ids");
    if (!ids.is_null()) {
      if (!ids.is_array()) {
        fields.add_issue({"list_type", Json::array({"body", "part_ids"}), "Input should be a valid list", ids});
      } else {
        std::set<storage::Id> seen;
        for (std::size_t i = 0; i < ids.size(); ++i) {
          const auto id = json::strict_int64(ids[i]);
          if (!id) {
            fields.add_issue({"int_type", Json::array({"body", "part_ids", i}), "Input should be a valid integer",
                              ids[i]});
            continue;
          }
          if (seen.insert(*id).second) input.part_ids.push_back(*id);
        }
      }
    }
    fields.finish();
    return input;
  }
};

Response add_draft_attachments_from_archive(Request& request) {
  const auto draft_id = int_param(request, "draft_id");
  const auto input = ArchiveAttachmentRefInput::parse(request);
  auto& runtime = archive_runtime(request);
  if (input.part_ids.empty()) throw HttpError(409, "attachment.noneSpecified", "未指定要携带的附件");
  const auto owned = runtime.drafts().owned_part_ids(input.artifact_id, input.part_ids);
  const std::set<storage::Id> owned_set(owned.begin(), owned.end());
  for (const auto id : input.part_ids) {
    if (!owned_set.contains(id)) throw HttpError(409, "attachment.notOwned", "附件不属于该邮件");
  }
  // Every part is read and verified before anything is written.
  std::vector<archive::ExtractedPart> parts;
  try {
    archive::MimePartExtractor extractor(runtime.database(), runtime.blob_store());
    for (const auto id : input.part_ids) parts.push_back(extractor.extract(id));
  } catch (const archive::MimePartNotFoundError& e) {
    throw HttpError(409, "attachment.extractFailed", e.what(), Json{{"reason", e.what()}});
  } catch (const archive::MimePartIOError& e) {
    throw HttpError(500, "attachment.extractFailed", e.what(), Json{{"reason", e.what()}});
  }
  Json items = Json::array();
  try {
    for (const auto& part : parts) {
      // Stored (hashed and written) before the lock; each part is then its
      // own transaction, so those added before a refusal stay.
      const files::DiskRoom room(runtime.blob_store().root(), static_cast<std::int64_t>(part.content.size()),
                                 "保存附件");
      room.require();
      const archive::BlobInfo blob = storing(room, [&] { return runtime.blob_store().put_bytes(part.content); });
      const std::string name = part.filename.empty() ? std::string(archive::kUnnamedPart) : part.filename;
      app::RankedGuard guard(runtime.write_lock());
      storage::WriteLockHeld held(guard.unique_lock());
      items.push_back(
          attachment_value(runtime.drafts().attach_blob(held, draft_id, name, blob, part.content_type)));
    }
  } catch (const ValueError& e) {
    throw HttpError(409, "attachment.addFailed", e.what());
  }
  return json_response(items, 201);
}

}  // namespace

void register_draft_attachment_routes(Router& r) {
  r.del("/drafts/{draft_id:int}/attachments/{part_id:int}", Access::write, remove_draft_attachment);
  r.upload("POST", "/drafts/{draft_id:int}/attachments", Access::write, BodyLimit::attachment, add_draft_attachment,
           upload_past_the_gate);
  r.post("/drafts/{draft_id:int}/attachments/from-archive", Access::write, add_draft_attachments_from_archive);
}

}  // namespace brevant::api
