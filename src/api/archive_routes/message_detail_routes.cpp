// The routes that open one message. With `account` given, a message outside
// that account's view answers exactly like a missing one, so a scoped view
// never reveals another account's mail through a direct URL.
#include <string>

#include "api/archive_routes/message_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "storage/message_detail.h"

namespace brevant::api {
namespace {

[[noreturn]] void message_not_found() { throw HttpError(404, "message.notFound", "邮件档案不存在"); }

// The common opening: runtime, then the checked and normalised account scope.
std::optional<std::string> account_scope(Request& request, app::ArchiveRuntime& runtime) {
  QueryFields fields(request);
  auto account = fields.text("account", 320);
  fields.finish();
  return archive_account_scope(runtime, account);
}

// The stored bytes exactly as received, verified against the recorded digest
// and size first: a damaged blob is never served.
Response export_raw_message(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  auto& runtime = archive_runtime(request);
  const auto account = account_scope(request, runtime);
  std::optional<std::pair<storage::MessageArtifact, storage::Blob>> row;
  {
    auto session = runtime.database().session();
    row = storage::raw_message_row(session, artifact_id, account);
  }
  if (!row) message_not_found();
  const storage::Blob& blob = row->second;
  const auto& blobs = runtime.blob_store();
  if (!blobs.verify(blob.relative_key, blob.sha256, blob.size)) {
    throw HttpError(500, "integrity.blobVerifyFailed", "原始邮件 Blob 校验失败");
  }
  Bytes content;
  try {
    content = blobs.read_bytes(blob.relative_key);
  } catch (const std::exception&) {
    throw HttpError(500, "integrity.blobVerifyFailed", "原始邮件 Blob 校验失败");
  }
  // Replaced between the check and the read: still never served.
  if (static_cast<std::int64_t>(content.size()) != blob.size) {
    throw HttpError(500, "integrity.blobVerifyFailed", "原始邮件 Blob 校验失败");
  }
  Response response;
  response.content_type = "message/rfc822";
  response.body.assign(content.view());
  response.set_header("Content-Disposition", "attachment; filename=message-" + std::to_string(artifact_id) + ".eml");
  return response;
}

}  // namespace

void register_message_detail_routes(Router& r) {
  r.get("/messages/{artifact_id:int}/raw", Access::auth, export_raw_message);
}

}  // namespace brevant::api
