// Scheduling a draft: freeze it now, send it later (the scheduled-send loop
// claims it when due), or return it to editing.
#include <chrono>
#include <optional>
#include <string>

#include "api/archive_routes/draft_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "app/signature_registry.h"
#include "outbound/brand_footer.h"
#include "outbound/draft_service.h"
#include "outbound/signature_images.h"
#include "storage/errors.h"
#include "utils/json.h"
#include "utils/time.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

// Takes a draft from editing to a frozen, timed version and back. Scheduling works from cheap
// checks to costly ones: confirmation, time, draft state and recipients come first, then
// signature, images and footer are gathered, and the runtime's write lock is held for the freeze
// alone. Unscheduling takes the same lock but leaves the state check to the draft service. Both
// build their answer with one_draft_value after the lock is released. Refusals leave as
// HttpErrors: 422 for the time, 404 for a draft that is not found, 409 for its state.
constexpr std::size_t kScheduledAtMinChars = 10;
constexpr std::size_t kScheduledAtMaxChars = 40;

std::string scheduled_at_text(Request& request) {
  Fields fields(json_body(request));
  std::string text = fields.text("scheduled_at");
  // The length check runs on a real string alone, so a missing or mistyped value does not also
  // draw a length complaint.
  if (fields.raw("scheduled_at").is_string()) {
    check_text_length(fields, "scheduled_at", text, kScheduledAtMinChars, kScheduledAtMaxChars);
  }
  fields.finish();
  return text;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A date "YYYY-MM-DD" alone, or a date and a time without any zone: both are
// times the user meant in some zone the service cannot know.
bool lacks_offset(std::string_view text) {
  // The size test comes first because the indexing and the substr calls below need ten characters.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (!is_digits(text.substr(0, 4)) || !is_digits(text.substr(5, 2)) || !is_digits(text.substr(8, 2))) return false;
  if (text.size() == 10) {
    // Midnight is added so that parse_iso judges the date itself; digits in the right places are
    // not enough.
    return parse_iso(std::string(text) + "T00:00:00").has_value();
  }
  // The caller asks only after the parse with require_zone has failed, so success here means the
  // zone was what was missing.
  return parse_iso(text).has_value();
}

// ISO 8601 as a browser or a person writes it: "T" or a blank between date
// and time, seconds optional, "Z" for +00:00.
std::string normalized_iso(std::string text) {
  // The search resumes at the replaced spot, and since "+00:00" holds no Z the loop ends. This
  // step goes first so that "09:30Z" already shows a "+" at index 16 below.
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at)) {
    text.replace(at, 1, "+00:00");
  }
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  // Index 13 is the colon between hours and minutes, and 16 is where seconds would start.
  // "2025-03-01 09:30+02:00" has "+" there and becomes "2025-03-01T09:30:00+02:00".
  const bool minutes_only = text.size() >= 16 && text[13] == ':' &&
                            (text.size() == 16 || text[16] == '+' || text[16] == '-' || text[16] == '.');
  if (text.size() > 10 && text[10] == 'T' && minutes_only) text.insert(16, ":00");
  return text;
}

UtcTime parse_scheduled_at(const std::string& sent, UtcTime now) {
  const std::string text = normalized_iso(sent);
  const auto at = parse_iso(text, /*require_zone=*/true);
  if (!at) {
    if (lacks_offset(text)) {
      throw HttpError(422, "draft.scheduleInvalidTime", "定时时间必须携带时区偏移", Json{{"value", sent}});
    }
    throw HttpError(422, "draft.scheduleInvalidTime", "定时时间无法解析（需要带时区的 ISO 8601）",
                    Json{{"value", sent}});
  }
  // Both limits are inclusive: exactly one minute or exactly 365 days after `now` passes. The
  // caller supplies `now`, so both are measured from the same instant.
  if (*at < now + std::chrono::minutes(1)) {
    throw HttpError(422, "draft.scheduleTooSoon", "定时时间至少在一分钟之后", Json{{"value", sent}});
  }
  if (*at > now + std::chrono::days(365)) {
    throw HttpError(422, "draft.scheduleTooFar", "定时时间不能超过一年", Json{{"value", sent}});
  }
  return *at;
}

// One non-empty array among the three is enough, so a draft with only bcc passes. Text that does
// not parse as an array counts as no recipients.
bool has_recipient(const storage::OutboundDraft& draft) {
  for (const std::string* list : {&draft.to_json, &draft.cc_json, &draft.bcc_json}) {
    const auto parsed = json::parse(*list);
    if (parsed && parsed->is_array() && !parsed->empty()) return true;
  }
  return false;
}

Response schedule_draft(Request& request) {
  const auto draft_id = int_param(request, "draft_id");
  require_confirmation(request, "schedule_v2_draft:" + std::to_string(draft_id));
  const std::string sent = scheduled_at_text(request);
  auto& runtime = archive_runtime(request);
  const UtcTime at = parse_scheduled_at(sent, runtime.clock().now());
  const auto draft = runtime.drafts().get(draft_id);
  if (!draft) throw HttpError(404, "draft.notFound", "草稿不存在");
  // This reads the draft outside the write lock; whatever freeze itself refuses under the lock
  // comes out as draft.scheduleFailed.
  if (draft->status != outbound::DRAFT_EDITING) {
    throw HttpError(409, "draft.scheduleStateError", "只有编辑中的草稿可以定时发送（当前状态: " + draft->status + "）",
                    Json{{"status", draft->status}});
  }
  if (!has_recipient(*draft)) throw HttpError(409, "draft.noRecipients", "定时发送前需要至少一个收件人");

  // Everything the version freezes is resolved before the lock.
  const auto settings = runtime.settings();
  const auto signature = app::resolve_signature(*settings, draft->signature_id);
  outbound::FreezeInput input;
  // Without a resolved signature the html and plain text keep their defaults, while the image
  // snapshot is still made from the empty result.
  if (signature) {
    input.signature_html = signature->html;
    input.signature_plain = signature->plain_text;
  }
  input.signature_images_json = outbound::signature_snapshot_json(signature);
  input.body_images_json = outbound::body_images_snapshot_json(app::signature_image_root(*settings), draft->body_html);
  input.brand_footer = outbound::brand_footer_text(*settings);
  input.scheduled_at = at;
  try {
    app::RankedGuard guard(runtime.write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    runtime.drafts().freeze(held, draft_id, input);
  } catch (const storage::ArchiveReplacedError&) {
    // Listed first so that it leaves unchanged instead of as the 409 of the handlers below.
    throw;
  } catch (const ValueError& e) {
    throw HttpError(409, "draft.scheduleFailed", e.what());
  } catch (const RuntimeError& e) {
    throw HttpError(409, "draft.scheduleFailed", e.what());
  }
  // Read again because `draft` still holds the state from before the freeze. If the draft is gone
  // by now, the answer carries its id alone.
  const auto frozen = runtime.drafts().get(draft_id);
  if (!frozen) return json_response(Json{{"id", draft_id}});
  return json_response(one_draft_value(runtime, *frozen));
}

Response unschedule_draft(Request& request) {
  const auto draft_id = int_param(request, "draft_id");
  auto& runtime = archive_runtime(request);
  // Declared outside the try block so that the lock is released before the answer is built.
  storage::OutboundDraft draft;
  try {
    app::RankedGuard guard(runtime.write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    draft = runtime.drafts().unschedule(held, draft_id);
  } catch (const ValueError& e) {
    throw HttpError(409, "draft.unscheduleFailed", e.what());
  }
  return json_response(one_draft_value(runtime, draft));
}

}  // namespace

// The name "draft_id" in both paths must match what the handlers pass to int_param.
void register_draft_schedule_routes(Router& r) {
  r.post("/drafts/{draft_id:int}/schedule", Access::write, schedule_draft);
  r.post("/drafts/{draft_id:int}/unschedule", Access::write, unschedule_draft);
}

}  // namespace brevant::api
