// Drafts: list, detail, create, change, delete, unfreeze and send now.
#include <map>
#include <set>

#include "api/archive_routes/draft_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "storage/errors.h"
#include "api/route_module.h"
#include "app/account_registry.h"
#include "app/archive_runtime.h"
#include "app/signature_registry.h"
#include "outbound/body_html.h"
#include "outbound/draft_service.h"
#include "outbound/outbound_service.h"
#include "storage/flat_pages.h"
#include "storage/message_detail.h"
#include "utils/time.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

using storage::OutboundDraft;

// These limits count code points, not bytes: an account of 320 Chinese characters takes 960 bytes
// in UTF-8 and still fits.
constexpr std::size_t kDraftAccountMaxChars = 320;
constexpr std::size_t kSignatureIdMaxChars = 120;
constexpr std::size_t kInReplyToMaxChars = 998;

// Keeps absent and empty text apart in the answer: no value becomes null, an empty text stays "".
Json draft_opt_text(const storage::OptText& text) { return text ? Json(*text) : Json(nullptr); }

// The editor's draft body. Lists, subject and body_text refuse null; every
// other field takes null as "not given".
struct ArchiveDraftInput {
  // Absent and empty differ for a change: without "to" the recipients are left out of the change,
  // while an empty list is passed on as the new value. On creation both give an empty list.
  std::optional<outbound::AddressList> to, cc, bcc;
  std::optional<std::string> subject, body_text, body_html, quote_text, quote_html, signature_text,
      signature_id, in_reply_to, account;
  std::optional<std::vector<std::string>> references;
  // Change only: the draft's updated_at as the editor last read it.
  std::optional<UtcTime> base_updated_at;

  // Serves both create_draft and update_draft, so no field is mandatory here and each handler
  // decides what absence means. Issues are collected across all fields and answered together by
  // finish at the end, which is why the helpers below carry on after a bad value.
  static ArchiveDraftInput parse(Request& request) {
    Json body = json_body(request);
    Fields fields(body);
    ArchiveDraftInput input;
    // Tests for the key itself, not for a value, so an explicit null reaches text_list and is
    // refused there instead of passing as absent. SIZE_MAX leaves the number of entries unbounded.
    auto list = [&](std::string_view name) -> std::optional<std::vector<std::string>> {
      if (!body.is_object() || !body.contains(name)) return std::nullopt;
      const Json& v = body[std::string(name)];
      return text_list(fields, v, Json::array({"body", std::string(name)}), 0, SIZE_MAX);
    };
    // The field may still be left out, which gives nullopt. Only an explicit null is refused, and
    // it has to be caught here because optional_text would treat it as not given.
    auto required_text = [&](std::string_view name) -> std::optional<std::string> {
      if (body.is_object() && body.contains(name) && body[std::string(name)].is_null()) {
        fields.add_issue({"string_type", Json::array({"body", std::string(name)}),
                          "Input should be a valid string", nullptr});
        return std::nullopt;
      }
      return fields.optional_text(name);
    };
    // An overlong value is noted as an issue and still returned, so nothing may use the result
    // before finish has run.
    auto limited = [&](std::string_view name, std::size_t max) {
      auto value = fields.optional_text(name);
      if (value && unicode::code_point_count(*value) > max) {
        fields.add_issue({"string_too_long", Json::array({"body", std::string(name)}),
                          "String should have at most " + std::to_string(max) + " characters", *value,
                          Json{{"max_length", max}}});
      }
      return value;
    };
    input.to = list("to");
    input.cc = list("cc");
    input.bcc = list("bcc");
    input.subject = required_text("subject");
    input.body_text = required_text("body_text");
    input.body_html = fields.optional_text("body_html");
    input.quote_text = fields.optional_text("quote_text");
    input.quote_html = fields.optional_text("quote_html");
    input.signature_text = fields.optional_text("signature_text");
    input.signature_id = limited("signature_id", kSignatureIdMaxChars);
    input.in_reply_to = limited("in_reply_to", kInReplyToMaxChars);
    input.references = list("references");
    input.account = limited("account", kDraftAccountMaxChars);
    if (auto base = fields.optional_text("base_updated_at")) {
      // A time without a zone is refused because it would not name one definite moment to hold
      // against the draft's updated_at.
      input.base_updated_at = parse_iso(*base, /*require_zone=*/true);
      if (!input.base_updated_at) {
        fields.add_issue({"datetime_from_date_parsing", Json::array({"body", "base_updated_at"}),
                          "Input should be a valid datetime with a time zone", *base});
      }
    }
    fields.finish();
    return input;
  }
};

// Trimmed, empty ones dropped, duplicates dropped in first-seen order; the
// service checks each address.
outbound::AddressList clean_addresses(const outbound::AddressList& raw) {
  outbound::AddressList out;
  std::set<std::string> seen;
  for (const auto& a : raw) {
    std::string t = unicode::trim(a);
    // Duplicates are compared after trimming but with case kept: " a ", "", "a" and "A" give "a"
    // and "A". The insert copies t into the set, so moving it out afterwards leaves the set
    // intact.
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

// References travel as the text of a JSON array, in the order given; two entries x and y become
// ["x","y"], and an empty list becomes [].
std::string references_json(const std::vector<std::string>& refs) { return Json(refs).dump(); }

// Used when creating, so that an empty field is stored as absent. update_draft does not use it:
// there an empty text is passed on as the new value.
storage::OptText empty_as_none(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The stored form and the derived plain text of a rich body; 422 on refusal.
outbound::NormalizedBody normalized_body_html(app::ArchiveRuntime& runtime, const std::string& html) {
  // Both handlers call this before they take write_lock, so a refused body never reaches the
  // service and the work on the HTML does not hold up other writers.
  try {
    return outbound::normalize_body_html(app::signature_image_root(*runtime.settings()), html);
  } catch (const outbound::BodyHtmlError& e) {
    throw HttpError(422, "draft.bodyHtmlInvalid", e.what(), Json{{"reason", e.what()}});
  }
}

Response list_drafts(Request& request) {
  auto status = request.query_param("status");
  auto account = request.query_param("account");
  // Both parameters are checked before anything is thrown, so one answer can name both problems.
  std::vector<ValidationIssue> issues;
  if (status && *status != outbound::DRAFT_EDITING && *status != outbound::DRAFT_FROZEN &&
      *status != outbound::DRAFT_SENT) {
    issues.push_back({"literal_error", Json::array({"query", "status"}),
                      "Input should be 'editing', 'frozen' or 'sent'", *status,
                      Json{{"expected", "'editing', 'frozen' or 'sent'"}}});
  }
  if (account && unicode::code_point_count(*account) > kDraftAccountMaxChars) {
    issues.push_back({"string_too_long", Json::array({"query", "account"}),
                      "String should have at most 320 characters", *account, Json{{"max_length", kDraftAccountMaxChars}}});
  }
  if (!issues.empty()) throw ValidationError(std::move(issues));
  auto& runtime = archive_runtime(request);
  // The views point into status and account, which must therefore stay alive and unchanged until
  // list_drafts has returned.
  std::optional<std::string_view> status_view, account_view;
  if (status) status_view = *status;
  if (account) account_view = *account;
  const auto drafts = runtime.drafts().list_drafts(status_view, account_view);
  Json items = Json::array();
  for (auto& v : draft_values(runtime, drafts)) items.push_back(std::move(v));
  return json_response(Json{{"items", std::move(items)}});
}

Response get_draft(Request& request) {
  const auto draft_id = int_param(request, "draft_id");
  auto& runtime = archive_runtime(request);
  const auto draft = runtime.drafts().get(draft_id);
  if (!draft) throw HttpError(404, "draft.notFound", "草稿不存在");
  // Starts from the value that the changing routes also answer with, then adds the bodies, the
  // quotes and the attachments, which only this route delivers.
  Json value = one_draft_value(runtime, *draft);
  value["body_text"] = draft->body_text;
  // The stored HTML is turned into its display form with the same image root that
  // normalized_body_html used on the way in. The stored form itself is not what the editor gets.
  const auto display = outbound::display_body_html(app::signature_image_root(*runtime.settings()), draft->body_html);
  value["body_html"] = display ? Json(*display) : Json(nullptr);
  value["quote_text"] = draft_opt_text(draft->quote_text);
  value["quote_html"] = draft_opt_text(draft->quote_html);
  const auto parts = runtime.drafts().list_attachments(draft_id);
  std::vector<storage::Id> blob_ids;
  for (const auto& p : parts) blob_ids.push_back(p.blob_id);
  // All sizes come from one call instead of one for each part. The map is keyed by blob, so two
  // parts that share a blob both find their size in the same entry.
  const auto sizes = runtime.drafts().blob_sizes(blob_ids);
  Json attachments = Json::array();
  for (const auto& p : parts) {
    auto it = sizes.find(p.blob_id);
    // A part whose blob has no known size is still listed, with size null, so the user can see and
    // remove it.
    attachments.push_back(Json{{"id", p.id},
                               {"filename", p.filename},
                               {"mime_type", p.mime_type},
                               {"size", it != sizes.end() ? Json(it->second) : Json(nullptr)}});
  }
  value["attachments"] = std::move(attachments);
  return json_response(value);
}

Response update_draft(Request& request) {
  const auto draft_id = int_param(request, "draft_id");
  auto input = ArchiveDraftInput::parse(request);
  auto& runtime = archive_runtime(request);
  // Only fields present in the request are set, so the service can tell "leave as it is" from
  // "make empty".
  outbound::DraftChanges changes;
  if (input.to) changes.to = clean_addresses(*input.to);
  if (input.cc) changes.cc = clean_addresses(*input.cc);
  if (input.bcc) changes.bcc = clean_addresses(*input.bcc);
  if (input.subject) changes.subject = *input.subject;
  if (input.body_text) changes.body_text = *input.body_text;
  // Must come after the body_text line above: when both are sent, the plain text derived from the
  // HTML replaces the one from the request, which keeps the two forms in step. The presence of
  // body_html decides, even if it is empty.
  if (input.body_html) {
    auto body = normalized_body_html(runtime, *input.body_html);
    changes.body_html = body.html;
    changes.body_text = body.plain_text;
  }
  if (input.quote_text) changes.quote_text = *input.quote_text;
  if (input.quote_html) changes.quote_html = *input.quote_html;
  if (input.signature_text) changes.signature_text = *input.signature_text;
  if (input.signature_id) changes.signature_id = *input.signature_id;
  if (input.in_reply_to) changes.in_reply_to = *input.in_reply_to;
  if (input.references) changes.references_json = references_json(*input.references);
  changes.base_updated_at = input.base_updated_at;
  OutboundDraft updated;
  try {
    // The guard takes the lock, and held, built from it, is what the service's writing methods ask
    // for. Both end with the try block, so the answer is built after the lock has been released.
    app::RankedGuard guard(runtime.write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    updated = runtime.drafts().update(held, draft_id, changes);
  } catch (const outbound::DraftConflictError& e) {
    // The editor shows it and offers to load the newer text or keep its own.
    const auto& current = e.current_updated_at;
    // Caught ahead of ValueError so that a conflict keeps its own code. The answer carries the
    // draft's current updated_at, or null if there is none, and a client can use it as its next
    // base.
    throw HttpError(409, "draft.conflict", e.what(),
                    Json{{"updated_at", current ? Json(format_iso(*current)) : Json(nullptr)}});
  } catch (const ValueError& e) {
    throw HttpError(409, "draft.updateFailed", e.what());
  }
  return json_response(one_draft_value(runtime, updated));
}

Response delete_draft(Request& request) {
  const auto draft_id = int_param(request, "draft_id");
  auto& runtime = archive_runtime(request);
  try {
    app::RankedGuard guard(runtime.write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    // There is no lookup beforehand, so whatever the service refuses with ValueError answers 409,
    // not the 404 of get_draft.
    runtime.drafts().delete_draft(held, draft_id);
  } catch (const ValueError& e) {
    throw HttpError(409, "draft.deleteFailed", e.what());
  }
  return json_response(Json{{"deleted", true}});
}

// Settles the account first, then cleans the input and normalizes the body, and takes the lock
// only for the insert. Any refusal up to that point leaves the database untouched.
Response create_draft(Request& request) {
  auto input = ArchiveDraftInput::parse(request);
  auto& runtime = archive_runtime(request);
  const auto accounts = runtime.account_set();
  std::optional<app::AccountEntry> account;
  // A blank account counts as not given and selects the first enabled one. A named account that is
  // not found does not fall back to another; it ends in the 409 below, so a draft cannot silently
  // land under the wrong sender.
  if (input.account && !unicode::trim(*input.account).empty()) {
    account = accounts.find(*input.account);
  } else {
    account = accounts.first_enabled();
  }
  if (!account) throw HttpError(409, "draft.accountNotConfigured", "邮箱账户尚未配置");
  // Only whether a password exists matters here. The answer names the account and never the
  // password.
  if (app::account_password(*account).empty()) {
    throw HttpError(409, "draft.accountPasswordMissing", "账户 " + account->email + " 未设置密码",
                    Json{{"account", account->email}});
  }
  outbound::NewDraft draft;
  draft.account_email = account->email;
  draft.to = clean_addresses(input.to.value_or(outbound::AddressList{}));
  draft.cc = clean_addresses(input.cc.value_or(outbound::AddressList{}));
  draft.bcc = clean_addresses(input.bcc.value_or(outbound::AddressList{}));
  draft.subject = input.subject.value_or("");
  draft.body_text = input.body_text.value_or("");
  if (input.body_html) {
    auto body = normalized_body_html(runtime, *input.body_html);
    // HTML that normalizes to nothing is stored as no HTML at all, while body_text still takes the
    // derived plain text.
    draft.body_html = empty_as_none(body.html);
    draft.body_text = body.plain_text;
  }
  draft.quote_text = empty_as_none(input.quote_text);
  draft.quote_html = empty_as_none(input.quote_html);
  // Passed through as given, unlike the signature_id and quotes around it, so an empty signature
  // text stays distinct from an absent one.
  draft.signature_text = input.signature_text;
  draft.signature_id = empty_as_none(input.signature_id);
  draft.in_reply_to = input.in_reply_to;
  // An empty list leaves the column unset here, whereas update_draft writes it as [].
  if (input.references && !input.references->empty()) draft.references_json = references_json(*input.references);
  OutboundDraft created;
  try {
    app::RankedGuard guard(runtime.write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    created = runtime.drafts().create(held, draft);
  } catch (const ValueError& e) {
    throw HttpError(409, "draft.createFailed", e.what());
  }
  // updated_at too: the editor's first change names the state it was based on.
  return json_response(Json{{"id", created.id},
                            {"status", created.status},
                            {"updated_at", created.updated_at ? Json(format_iso(*created.updated_at)) : Json(nullptr)}},
                       201);
}

Response unfreeze_draft(Request& request) {
  const auto draft_id = int_param(request, "draft_id");
  auto& runtime = archive_runtime(request);
  OutboundDraft draft;
  try {
    app::RankedGuard guard(runtime.write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    draft = runtime.drafts().unfreeze(held, draft_id);
  } catch (const ValueError& e) {
    throw HttpError(409, "draft.unfreezeFailed", e.what());
  }
  return json_response(one_draft_value(runtime, draft));
}

Response send_draft(Request& request) {
  const auto draft_id = int_param(request, "draft_id");
  // The confirmation is tied to this one draft: for draft 7 the expected text is send_v2_draft:7,
  // so it cannot serve for another. It is checked before anything is read.
  require_confirmation(request, "send_v2_draft:" + std::to_string(draft_id));
  auto& runtime = archive_runtime(request);
  outbound::SendOutcome outcome;
  try {
    std::optional<outbound::RichSignature> signature;
    // The draft is read only to find its signature. If it does not exist, signature stays empty
    // and the service is left to decide about the id.
    if (const auto draft = runtime.drafts().get(draft_id)) {
      signature = app::resolve_signature(*runtime.settings(), draft->signature_id);
    }
    // The service holds the delivery lock and takes write_lock for its own
    // database phases; no lock here.
    outcome = runtime.outbound_service()->send_draft(draft_id, signature);
  } catch (const storage::ArchiveReplacedError&) {
    throw;  // answered 409 archive.replaced by the router
  } catch (const ValueError& e) {
    throw HttpError(409, "draft.sendFailed", e.what());
  } catch (const RuntimeError& e) {
    throw HttpError(409, "draft.sendFailed", e.what());
  }
  return json_response(send_answer(outcome));
}

// An attempt's step that the user asks for; every refusal of the service
// answers 409 with `code` and its message, a missing attempt 404.
template <class F>
Response attempt_step(Request& request, const char* code, F&& step) {
  const auto attempt_id = int_param(request, "attempt_id");
  auto& runtime = archive_runtime(request);
  {
    // A separate lookup, because the service's refusals all turn into 409 and a missing attempt
    // should answer 404. The session closes with this block, before the step starts.
    auto conn = runtime.database().session();
    if (!outbound::find_send_attempt(conn, attempt_id)) throw HttpError(404, "sendAttempt.notFound", "发送尝试不存在");
  }
  outbound::SendOutcome outcome;
  try {
    // As in send_draft, no lock is taken around the service call.
    outcome = step(*runtime.outbound_service(), attempt_id);
  } catch (const storage::ArchiveReplacedError&) {
    throw;
  } catch (const Error& e) {
    // Catches the wider Error, where send_draft names two types; ArchiveReplacedError must be let
    // through before it.
    throw HttpError(409, code, e.what());
  }
  return json_response(send_answer(outcome));
}

// The Sent copy of a delivered message once more: a copy that failed, or,
// with "force", one whose outcome is unknown (the copy may then be there
// twice).
Response retry_sent_copy(Request& request) {
  bool force = false;
  // The body is optional: an empty one skips JSON parsing altogether and means force is false.
  if (!request.body().empty()) {
    Fields fields(json_body(request));
    force = fields.boolean("force", false);
    fields.finish();
  }
  return attempt_step(request, "sendAttempt.sentCopyFailed", [&](outbound::OutboundService& service, storage::Id id) {
    return service.retry_sent_copy(id, force);
  });
}

// The delivered message once more, to the recipients refused for now alone.
Response resend_refused(Request& request) {
  // Asks for a confirmation bound to the attempt, such as resend_v2_attempt:12, since this sends
  // mail again. retry_sent_copy asks for none.
  require_confirmation(request, "resend_v2_attempt:" + std::to_string(int_param(request, "attempt_id")));
  return attempt_step(request, "sendAttempt.resendFailed", [](outbound::OutboundService& service, storage::Id id) {
    return service.resend_refused(id);
  });
}

}  // namespace

// The two reading routes ask for auth access; those that change a draft or start a delivery step
// ask for write.
void register_draft_routes(Router& r) {
  r.get("/drafts", Access::auth, list_drafts);
  r.get("/drafts/{draft_id:int}", Access::auth, get_draft);
  r.patch("/drafts/{draft_id:int}", Access::write, update_draft);
  r.del("/drafts/{draft_id:int}", Access::write, delete_draft);
  r.post("/drafts", Access::write, create_draft);
  r.post("/drafts/{draft_id:int}/unfreeze", Access::write, unfreeze_draft);
  r.post("/drafts/{draft_id:int}/send", Access::write, send_draft);
  r.post("/send-attempts/{attempt_id:int}/sent-copy", Access::write, retry_sent_copy);
  r.post("/send-attempts/{attempt_id:int}/resend", Access::write, resend_refused);
}

}  // namespace brevant::api
