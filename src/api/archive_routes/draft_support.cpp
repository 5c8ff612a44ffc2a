// The JSON answer of a draft, shared by the draft route modules.
#include "api/archive_routes/draft_support.h"

#include <map>
#include <string>

#include "app/archive_runtime.h"
#include "storage/flat_pages.h"
#include "storage/message_detail.h"
#include "utils/json.h"
#include "utils/time.h"

namespace brevant::api {
namespace {

Json opt_text(const storage::OptText& text) { return text ? Json(*text) : Json(nullptr); }
Json opt_time(const storage::OptTime& time) { return time ? Json(format_iso(*time)) : Json(nullptr); }

Json stored_list(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return Json::array();
  return *parsed;
}

Json draft_value(const storage::OutboundDraft& draft, const std::map<storage::Id, std::string>& emails) {
  Json value = Json::object();
  value["id"] = draft.id;
  auto it = emails.find(draft.account_id);
  value["account"] = it != emails.end() ? Json(it->second) : Json(nullptr);
  value["to"] = stored_list(draft.to_json);
  value["cc"] = stored_list(draft.cc_json);
  value["bcc"] = stored_list(draft.bcc_json);
  value["subject"] = draft.subject;
  value["status"] = draft.status;
  value["signature_id"] = opt_text(draft.signature_id);
  value["in_reply_to"] = opt_text(draft.in_reply_to);
  Json references = Json::array();
  for (const auto& id : storage::reference_ids(draft.references_json)) references.push_back(id);
  value["references"] = std::move(references);
  value["scheduled_at"] = opt_time(draft.scheduled_at);
  value["updated_at"] = opt_time(draft.updated_at);
  return value;
}

}  // namespace

std::vector<Json> draft_values(app::ArchiveRuntime& runtime, const std::vector<storage::OutboundDraft>& drafts) {
  std::vector<storage::Id> ids;
  for (const auto& d : drafts) ids.push_back(d.account_id);
  const auto emails = storage::account_emails_by_ids(runtime.database(), ids);
  std::vector<Json> values;
  for (const auto& d : drafts) values.push_back(draft_value(d, emails));
  return values;
}

Json one_draft_value(app::ArchiveRuntime& runtime, const storage::OutboundDraft& draft) {
  return draft_values(runtime, {draft}).front();
}

}  // namespace brevant::api
