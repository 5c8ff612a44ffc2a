// Local message state: read, starred and hidden, for one message or an
// explicit selection. Local only: nothing is written to the IMAP servers.
// Remote moves: the server copy moved to the account's archive, trash, junk
// or inbox mailbox, each a durable operation guarded by a confirmation
// phrase, followed by a sync of the destination mailbox.
#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "api/archive_routes/message_support.h"
#include "api/app.h"
#include "api/archive_routes/modules.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "management/local_state.h"
#include "management/remote_mutation.h"
#include "api/route_helpers.h"
#include "storage/errors.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

// The cap applies to the list as sent, before repeats are dropped: 501 entries fail the length
// check even if they name a single message.
constexpr std::size_t kMaxBulkStateIds = 500;

// An empty result stands both for a null flag, which leaves that part of the state alone, and for
// a wrong type, which also records an issue. Only `fields.finish()` tells the two apart, so call
// it before acting on the value. False is a real value, not the same as absent.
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

// True only when the request sets read or hidden to true. Marking unread, unhiding or starring
// leaves notifications alone: `is_read` false with `is_starred` true gives false.
bool retracts(const management::LocalStateChange& change) {
  return change.is_read.value_or(false) || change.is_hidden.value_or(false);
}

// The `ids` list: 1 to `max` whole numbers, repeats dropped, first order kept.
std::vector<storage::Id> ordered_id_list(Fields& fields, std::size_t max) {
  const Json& value = fields.raw("ids");
  const Json loc = Json::array({"body", "ids"});
  if (value.is_null()) {
    fields.add_issue({"missing", loc, "Field required", nullptr});
    return {};
  }
  // On a bad length the entries are not looked at, so the list yields one issue instead of one for
  // each entry.
  if (!check_list_length(fields, value, loc, 1, max)) return {};
  std::vector<storage::Id> ids;
  std::set<storage::Id> seen;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A bad entry is reported under its own index and the loop goes on, so one answer names all
    // the bad entries.
    auto n = json::strict_int64(value[i]);
    if (!n) {
      fields.add_issue({"int_type", Json::array({"body", "ids", i}), "Input should be a valid integer", value[i]});
      continue;
    }
    // `insert` reports whether the id is new, so [5, 3, 5] gives [5, 3]. The bulk move works
    // through the ids in this order.
    if (seen.insert(*n).second) ids.push_back(*n);
  }
  return ids;
}

// The same list sorted: bulk state changes do not depend on the order given.
std::vector<storage::Id> id_list(Fields& fields, std::size_t max) {
  std::vector<storage::Id> ids = ordered_id_list(fields, max);
  std::sort(ids.begin(), ids.end());
  return ids;
}

Response update_message_state(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  Fields fields(json_body(request));
  const auto change = state_change(fields);
  fields.finish();
  // Must follow `finish()`: a flag of the wrong type also arrives here as empty, and would
  // otherwise be answered as a missing field instead of a type error.
  require_some_field(change);
  auto& runtime = archive_runtime(request);
  storage::LocalMessageState state;
  {
    // The write lock is held just for this block. `held` is built from the guard and handed to the
    // update as evidence of the lock, so it must not outlive the guard. `state` is declared
    // outside so the answer can be built after the lock is released.
    app::RankedGuard guard(runtime.write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    try {
      state = runtime.message_state().update(held, artifact_id, change);
    } catch (const ValueError& e) {
      throw HttpError(404, "message.notFound", e.what());
    }
  }
  // Runs after the lock is released and goes by what was asked, not by whether the stored state
  // changed.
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
    // No 404 here, unlike the single route: the caller compares `updated` with `requested`. The
    // latter counts distinct ids, so [4, 4, 9] reports 2.
    updated = runtime.message_state().set_state_bulk(held, ids, change);
  }
  if (retracts(change)) retract_delivered_notifications(runtime, ids);
  return json_response(Json{{"requested", static_cast<std::int64_t>(ids.size())}, {"updated", updated}});
}


// Each id costs its own `move_artifact` call, made one after another while the request waits, so
// this bounds the work of one request.
constexpr std::size_t kMaxBulkMoveIds = 200;


// Usable only after `fields.finish()`: a refused role leaves `target_role` empty, and a refused
// account looks the same as one not given.
struct MoveInput {
  std::string target_role;
  std::optional<std::string> account;  // trimmed, lower-cased
};

// Problems are recorded rather than thrown, so a bad role does not stop the account from being
// checked and both can be reported together.
MoveInput move_input(Fields& fields) {
  MoveInput input;
  const Json& role = fields.raw("target_role");
  const Json role_loc = Json::array({"body", "target_role"});
  if (role.is_null()) {
    fields.add_issue({"missing", role_loc, "Field required", nullptr});
  } else if (!role.is_string() || (role != "archive" && role != "trash" && role != "junk" && role != "inbox")) {
    fields.add_issue({"literal_error", role_loc, "Input should be 'archive', 'trash', 'junk' or 'inbox'", role,
                      Json{{"expected", "'archive', 'trash', 'junk' or 'inbox'"}}});
  } else {
    input.target_role = role.get<std::string>();
  }
  const Json& account = fields.raw("account");
  const Json account_loc = Json::array({"body", "account"});
  if (account.is_null()) return input;
  if (!account.is_string()) {
    fields.add_issue({"string_type", account_loc, "Input should be a valid string", account});
    return input;
  }
  const std::string text = account.get<std::string>();
  // Length is counted in code points on the text as sent, before normalising. Three spaces
  // therefore pass the minimum of 3 and are caught by the check for an empty result below.
  const std::size_t chars = unicode::code_point_count(text);
  if (chars < 3) {
    fields.add_issue({"string_too_short", account_loc, "String should have at least 3 characters", account,
                      Json{{"min_length", 3}}});
  } else if (chars > 320) {
    fields.add_issue({"string_too_long", account_loc, "String should have at most 320 characters", account,
                      Json{{"max_length", 320}}});
  } else {
    std::string normalized = app::normalize_email(text);
    if (normalized.empty()) {
      fields.add_issue({"value_error", account_loc, "Value error, account 不能为空", account,
                        Json{{"error", "account 不能为空"}}});
    } else {
      input.account = std::move(normalized);
    }
  }
  return input;
}

// Copies into the storage row type because `remote_mutation_value` takes that one. A field added
// to the answer must be copied here too, or it goes out with its default value.
Json operation_value(const management::RemoteMutation& m) {
  storage::RemoteMutation row;
  row.id = m.id;
  row.source_entry_id = m.source_entry_id;
  row.artifact_id = m.artifact_id;
  row.operation = m.operation;
  row.destination_mailbox = m.destination_mailbox;
  row.idempotency_key = m.idempotency_key;
  row.status = m.status;
  row.error_message = m.error_message;
  row.created_at = m.created_at;
  row.started_at = m.started_at;
  row.completed_at = m.completed_at;
  return remote_mutation_value(row);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// `accounts` gives the client the choices to retry with. The bulk move also passes the id, since
// its caller cannot otherwise tell which message was ambiguous; the single move has it in its URL.
[[noreturn]] void account_required(const std::vector<std::string>& accounts, std::optional<storage::Id> artifact_id) {
  Json params = Json::object();
  if (artifact_id) params["artifact_id"] = *artifact_id;
  params["accounts"] = accounts;
  throw HttpError(409, "remoteMove.accountRequired", "该邮件在多个账户都有可操作的远程位置，请指定 account: " + joined(accounts),
                  std::move(params));
}

Response bulk_move_messages(Request& request) {
  Fields fields(json_body(request));
  const auto ids = ordered_id_list(fields, kMaxBulkMoveIds);
  const MoveInput input = move_input(fields);
  fields.finish();
  // Comes after `finish()` because the phrase contains the checked role, as in
  // "move_v2_messages:trash". It covers the role but not the ids.
  require_confirmation(request, "move_v2_messages:" + input.target_role);
  auto& runtime = archive_runtime(request);
  auto service = runtime.remote_mutation_service();
  // Every id is checked before anything moves, so an ambiguous selection
  // moves nothing.
  if (!input.account) {
    for (storage::Id id : ids) {
      auto candidates = service->account_candidates(id);
      // Zero or one candidate passes; a message with none is left for `move_artifact` to deal with
      // in its own turn.
      if (candidates.size() > 1) account_required(candidates, id);
    }
  }
  std::int64_t moved = 0;
  Json failed = Json::array();
  std::vector<storage::Id> operations;
  for (storage::Id id : ids) {
    try {
      const management::RemoteMutation op = service->move_artifact(id, input.target_role, input.account);
      // A move can end badly without throwing. An "unknown" outcome is listed as failed and gets
      // no follow-up sync. Each id ends up in either `moved` or `failed`, so when the loop
      // completes the two add up to `requested`.
      if (op.status == "failed" || op.status == "unknown") {
        failed.push_back(Json{{"id", id}, {"error", op.error_message.value_or("移动结果" + op.status)}});
        continue;
      }
      ++moved;
      operations.push_back(op.id);
    } catch (const CancelledError&) {
      // Stands before the general handler, which would turn a cancellation into one more failed
      // entry and carry on with the next id.
      throw;
    } catch (const storage::ArchiveReplacedError&) {
      throw;  // the archive is no longer the one the ids came from
    } catch (const std::exception& e) {
      // Moves already made stay made; this one is reported and the next goes on.
      failed.push_back(Json{{"id", id}, {"error", e.what()}});
    }
  }
  // One follow-up covers all the completed moves, and unlike the single move this route does not
  // wait for it.
  if (!operations.empty()) runtime.jobs()->spawn_move_followup(operations);
  return json_response(
      Json{{"requested", static_cast<std::int64_t>(ids.size())}, {"moved", moved}, {"failed", std::move(failed)}});
}

Response move_remote_message(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  Fields fields(json_body(request));
  const MoveInput input = move_input(fields);
  fields.finish();
  // Ties the confirmation to both message and destination: moving message 42 to trash needs
  // "move_v2_message:42:trash".
  require_confirmation(request, "move_v2_message:" + std::to_string(artifact_id) + ":" + input.target_role);
  auto& runtime = archive_runtime(request);
  management::RemoteMutation op;
  try {
    op = runtime.remote_mutation_service()->move_artifact(artifact_id, input.target_role, input.account);
  } catch (const management::RemoteMoveAccountRequiredError& e) {
    // Here the ambiguity surfaces from the move itself, whereas the bulk route asks for the
    // candidates beforehand. The specific handlers must stay above the one for `Error`, which
    // would answer with the general 409.
    account_required(e.accounts(), std::nullopt);
  } catch (const storage::ArchiveReplacedError&) {
    throw;  // answered 409 archive.replaced by the router
  } catch (const DiskFullError&) {
    throw;  // the router's own answer for a full disk
  } catch (const Error& e) {
    // Refusals, and an account whose server cannot be reached while its
    // folders are listed: nothing was sent and no operation recorded; the
    // cause is named as the bulk move names it.
    throw HttpError(409, "remoteMove.failed", e.what());
  }
  // Any other status skips the wait and is returned in the body, so a client must read `status`
  // rather than rely on the request having been answered.
  if (op.status == "succeeded") {
    // The follow-up is the job manager's thread: the wait ends at the
    // time-out or with the request, the sync goes on either way.
    if (auto followup = runtime.jobs()->start_move_followup({op.id})) {
      const auto timeout = request.app ? request.app->move_followup_timeout()
                                       : std::chrono::milliseconds(static_cast<std::int64_t>(MOVE_FOLLOWUP_TIMEOUT_SECONDS * 1000));
      if (!followup->wait_for(timeout)) {
        log::get("api")->info("移动 {} 的定向回同步超过 {:.0f}s，转后台继续", artifact_id,
                              std::chrono::duration<double>(timeout).count());
      }
    }
  }
  // The answer is the operation as the move returned it; how the follow-up went does not alter it.
  return json_response(operation_value(op));
}

Response get_remote_operation(Request& request) {
  const std::int64_t operation_id = int_param(request, "operation_id");
  auto& runtime = archive_runtime(request);
  management::RemoteMutation op;
  try {
    op = runtime.remote_mutation_service()->get(operation_id);
  } catch (const ValueError&) {
    throw HttpError(404, "remoteMove.operationNotFound", "远程操作不存在");
  }
  return json_response(operation_value(op));
}

}  // namespace

// The names in braces must match those the handlers pass to `int_param`. Routes that change
// something ask for write access, while looking up an operation needs only `Access::auth`.
void register_message_state_routes(Router& r) {
  r.post("/messages/bulk-state", Access::write, bulk_update_state);
  r.patch("/messages/{artifact_id:int}/state", Access::write, update_message_state);
  r.post("/messages/bulk-moves", Access::write, bulk_move_messages);
  r.post("/messages/{artifact_id:int}/remote-moves", Access::write, move_remote_message);
  r.get("/remote-operations/{operation_id:int}", Access::auth, get_remote_operation);
}

}  // namespace brevant::api
