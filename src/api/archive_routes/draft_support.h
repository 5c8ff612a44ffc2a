#pragma once
// What the draft route modules share: the JSON answer of one draft, as the
// draft list, the editing routes and scheduling send it. Route .cpp files
// only (brings nlohmann-json).
#include <vector>

#include "api/route_module.h"
#include "storage/records.h"

namespace brevant::app {
class ArchiveRuntime;
}
namespace brevant::outbound {
struct SendOutcome;
struct RecipientRefusal;
}

namespace brevant::api {

// Account email, lists, subject, status, signature, threading, schedule and
// the current version's send attempt of each draft; the account emails and
// the attempts are each read in one query.
std::vector<Json> draft_values(app::ArchiveRuntime& runtime, const std::vector<storage::OutboundDraft>& drafts);
Json one_draft_value(app::ArchiveRuntime& runtime, const storage::OutboundDraft& draft);

// What a send, and each later step of its attempt, answers: attempt_id,
// status, artifact_id, message_id, smtp_response, error, error_code,
// sent_copy_status, refused_recipients, refusals.
Json send_answer(const outbound::SendOutcome& outcome);
// Refused recipients with their replies: [{"address", "code", "message",
// "temporary"}], in the given order.
Json refusals_value(const std::vector<outbound::RecipientRefusal>& refusals);

}  // namespace brevant::api
