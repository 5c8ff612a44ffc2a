// Local message state: read, starred and hidden, for one message or an
// explicit selection. Local only: nothing is written to the IMAP servers.
#include <algorithm>
#include <vector>

#include "api/archive_routes/message_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "management/local_state.h"

namespace brevant::api {
namespace {

constexpr std::size_t kMaxBulkStateIds = 500;

std::optional<bool> optional_flag(Fields& fields, std::string_view name) {
  const Json& value = fields.raw(name);
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return value.get<bool>();
  fields.add_issue({"bool_type", Json::array({"body", std::string(name)}), "Input should be a valid boolean", value});
  return std::nullopt;
}

management::LocalStateChange state_change(Fields& fields) {
  management::LocalStateChange change;
  change.is_read = optional_flag(fields, "is_read");
  change.is_starred = optional_flag(fields, "is_starred");
  change.is_hidden = optional_flag(fields, "is_hidden");
  return change;
}

// All three fields null is refused before the runtime is reached.
void require_some_field(const management::LocalStateChange& change) {
  if (change.empty()) throw HttpError(422, "message.stateFieldRequired", "至少需要提供一个本地状态字段");
}

bool retracts(const management::LocalStateChange& change) {
  return change.is_read.value_or(false) || change.is_hidden.value_or(false);
}

// The `ids` list: 1 to `max` whole numbers, de-duplicated and sorted.
std::vector<storage::Id> id_list(Fields& fields, std::size_t max) {
  const Json& value = fields.raw("ids");
  const Json loc = Json::array({"body", "ids"});
  if (value.is_null()) {
    fields.add_issue({"missing", loc, "Field required", nullptr});
    return {};
  }
  if (!value.is_array()) {
    fields.add_issue({"list_type", loc, "Input should be a valid list", value});
    return {};
  }
  if (value.empty()) {
    fields.add_issue({"too_short", loc, "List should have at least 1 item after validation, not 0", value,
                      Json{{"field_type", "List"}, {"min_length", 1}, {"actual_length", 0}}});
    return {};
  }
  if (value.size() > max) {
    fields.add_issue({"too_long", loc,
                      "List should have at most " + std::to_string(max) + " items after validation, not " +
                          std::to_string(value.size()),
                      value, Json{{"field_type", "List"}, {"max_length", max}, {"actual_length", value.size()}}});
    return {};
  }
  std::vector<storage::Id> ids;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto n = json::strict_int64(value[i]);
    if (!n) {
      fields.add_issue({"int_type", Json::array({"body", "ids", i}), "Input should be a valid integer", value[i]});
      continue;
    }
    ids.push_back(*n);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Response update_message_state(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  Fields fields(json_body(request));
  const auto change = state_change(fields);
  fields.finish();
  require_some_field(change);
  auto& runtime = archive_runtime(request);
  storage::LocalMessageState state;
  {
    app::RankedGuard guard(runtime.write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    try {
      state = runtime.message_state().update(held, artifact_id, change);
    } catch (const ValueError& e) {
      throw HttpError(404, "message.notFound", e.what());
    }
  }
  if (retracts(change)) {
    const storage::Id one[] = {artifact_id};
    retract_delivered_notifications(runtime, one);
  }
  return json_response(Json{{"artifact_id", state.artifact_id},
                            {"is_read", state.is_read},
                            {"is_starred", state.is_starred},
                            {"is_hidden", state.is_hidden}});
}

Response bulk_update_state(Request& request) {
  Fields fields(json_body(request));
  const auto ids = id_list(fields, kMaxBulkStateIds);
  const auto change = state_change(fields);
  fields.finish();
  require_some_field(change);
  auto& runtime = archive_runtime(request);
  std::int64_t updated = 0;
  {
    app::RankedGuard guard(runtime.write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    updated = runtime.message_state().set_state_bulk(held, ids, change);
  }
  if (retracts(change)) retract_delivered_notifications(runtime, ids);
  return json_response(Json{{"requested", static_cast<std::int64_t>(ids.size())}, {"updated", updated}});
}

}  // namespace

void register_message_state_routes(Router& r) {
  r.post("/messages/bulk-state", Access::write, bulk_update_state);
  r.patch("/messages/{artifact_id:int}/state", Access::write, update_message_state);
}

}  // namespace brevant::api
