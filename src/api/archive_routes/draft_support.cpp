// The JSON answer of a draft, shared by the draft route modules.
#include "api/archive_routes/draft_support.h"

#include <map>
#include <string>

#include "app/archive_runtime.h"
#include "outbound/outbound_service.h"
#include "storage/flat_pages.h"
#include "storage/message_detail.h"
#include "utils/json.h"
#include "utils/time.h"

namespace brevant::api {
namespace {

// Renders drafts and send outcomes as JSON. For drafts, the account and draft ids are collected
// first, the emails and current attempts are loaded for the whole batch, and each draft is then
// rendered in input order with both looked up by id; a single draft takes the same path as a batch
// of one. An absent optional value becomes null and its key stays, so the set of keys in an answer
// does not depend on the data.
Json opt_text(const storage::OptText& text) { return text ? Json(*text) : Json(nullptr); }
Json opt_time(const storage::OptTime& time) { return time ? Json(format_iso(*time)) : Json(nullptr); }

// Text that is not JSON, or is JSON but not an array, answers as an empty list, so a client can
// always iterate. The elements are passed on unchecked.
Json stored_list(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_array()) return Json::array();
  return *parsed;
}

// The latest time the attempt records: when it ended, was accepted, began
// sending, or was prepared.
Json attempt_value(const storage::SendAttempt& attempt) {
  const auto error = outbound::attempt_error(attempt.error_message);
  storage::OptTime at = attempt.completed_at;
  // Nothing is compared: the first time set in this order wins. With only started_at 10:05 and
  // created_at 10:00 the answer is 10:05; with none set it is null.
  for (const auto* t : {&attempt.accepted_at, &attempt.started_at, &attempt.created_at}) {
    if (!at) at = *t;
  }
  Json value = Json::object();
  value["attempt_id"] = attempt.id;
  value["status"] = attempt.status;
  value["error"] = opt_text(error.error);
  value["error_code"] = opt_text(error.error_code);
  value["attempted_at"] = opt_time(at);
  return value;
}

Json draft_value(const storage::OutboundDraft& draft, const std::map<storage::Id, std::string>& emails,
                 const std::map<storage::Id, storage::SendAttempt>& attempts) {
  Json value = Json::object();
  value["id"] = draft.id;
  auto it = emails.find(draft.account_id);
  // An account id without an entry in the map gives null and the draft is still listed.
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
  // The outbox tells a failed send from an uncertain one, and says why.
  auto attempt = attempts.find(draft.id);
  // Null means that no current attempt was found for the draft, which differs from an attempt
  // whose error is null.
  value["last_attempt"] = attempt != attempts.end() ? attempt_value(attempt->second) : Json(nullptr);
  return value;
}

}  // namespace

// The result has exactly one value for each draft, in the same order. The account ids may repeat,
// since several drafts can share an account; the map lookup in draft_value gives each its email.
std::vector<Json> draft_values(app::ArchiveRuntime& runtime, const std::vector<storage::OutboundDraft>& drafts) {
  std::vector<storage::Id> ids;
  for (const auto& d : drafts) ids.push_back(d.account_id);
  const auto emails = storage::account_emails_by_ids(runtime.database(), ids);
  std::vector<storage::Id> draft_ids;
  for (const auto& d : drafts) draft_ids.push_back(d.id);
  auto conn = runtime.database().session();
  const auto attempts = outbound::current_send_attempts(conn, draft_ids);
  std::vector<Json> values;
  for (const auto& d : drafts) values.push_back(draft_value(d, emails, attempts));
  return values;
}

// front() relies on draft_values returning one value for each draft passed in, so it must not
// start skipping drafts.
Json one_draft_value(app::ArchiveRuntime& runtime, const storage::OutboundDraft& draft) {
  return draft_values(runtime, {draft}).front();
}

Json refusals_value(const std::vector<outbound::RecipientRefusal>& refusals) {
  Json out = Json::array();
  for (const auto& r : refusals) {
    out.push_back(Json{{"address", r.address}, {"code", r.code}, {"message", r.message}, {"temporary", r.temporary}});
  }
  return out;
}

Json send_answer(const outbound::SendOutcome& outcome) {
  Json value = Json::object();
  value["attempt_id"] = outcome.attempt_id;
  value["status"] = outcome.status;
  // The optional is tested before it is read; an outcome without an artifact answers null.
  value["artifact_id"] = outcome.artifact_id ? Json(*outcome.artifact_id) : Json(nullptr);
  value["message_id"] = outcome.message_id;
  value["smtp_response"] = opt_text(outcome.smtp_response);
  value["error"] = opt_text(outcome.error);
  value["error_code"] = opt_text(outcome.error_code);
  value["sent_copy_status"] = outcome.sent_copy_status;
  value["refused_recipients"] = outcome.refused_recipients;
  value["refusals"] = refusals_value(outcome.refusals);
  return value;
}

}  // namespace brevant::api
