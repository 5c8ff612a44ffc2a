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

namespace brevant::api {

// Account email, lists, subject, status, signature, threading, schedule and
// the current version's send attempt of each draft; the account emails and
// the attempts are each read in one query.
std::vector<Json> draft_values(app::ArchiveRuntime& runtime, const std::vector<storage::OutboundDraft>& drafts);
Json one_draft_value(app::ArchiveRuntime& runtime, const storage::OutboundDraft& draft);

}  // namespace brevant::api
