/*
 * Reads and writes the local flags of archived messages, one at a time or in bulk. Both paths open
 * a session, start a write transaction before looking at any row, and then choose for each message
 * between inserting a row, updating it and leaving it untouched. differs makes that last choice
 * and flag_update builds the matching UPDATE, so a request that changes nothing keeps the old
 * updated_at. The write lock is taken as a parameter only to show that the caller holds it.
 */
#include "management/local_state.h"

#include <algorithm>
#include <string>
#include <vector>

#include "storage/condition.h"
#include "storage/writers.h"
#include "utils/error.h"

namespace brevant::management {

using storage::Condition;
using storage::Connection;
using storage::Id;
using storage::LocalMessageState;

namespace {

std::optional<LocalMessageState> read_state(Connection& conn, Id artifact_id) {
  auto stmt = conn.prepare(
      "SELECT artifact_id, is_read, is_starred, is_hidden, updated_at FROM local_message_states"
      " WHERE artifact_id = ?");
  stmt.bind_all(artifact_id);
  if (!stmt.step()) return std::nullopt;
  auto row = stmt.row();
  return LocalMessageState{row.get<Id>(0), row.get<bool>(1), row.get<bool>(2), row.get<bool>(3),
                           row.get<storage::OptTime>(4)};
}

// An absent flag never counts as a difference. With a stored row of read=true, starred=false, a
// change of read=true alone gives false, and adding starred=true gives true.
bool differs(bool is_read, bool is_starred, bool is_hidden, const LocalStateChange& change) {
  return (change.is_read && *change.is_read != is_read) || (change.is_starred && *change.is_starred != is_starred) ||
         (change.is_hidden && *change.is_hidden != is_hidden);
}

// Sets only the flags that are present. Both callers run it only for rows where differs was true,
// so at least one column is set.
storage::Update flag_update(const LocalStateChange& change) {
  auto update = storage::update_local_message_states();
  if (change.is_read) update.set("is_read", storage::to_sql_value(*change.is_read));
  if (change.is_starred) update.set("is_starred", storage::to_sql_value(*change.is_starred));
  if (change.is_hidden) update.set("is_hidden", storage::to_sql_value(*change.is_hidden));
  return update;
}

}  // namespace

LocalMessageState LocalMessageStateService::update(const storage::WriteLockHeld&, Id artifact_id,
                                                   const LocalStateChange& change) {
  db_.initialize();
  auto conn = db_.session();
  auto tx = conn.begin_write();
  // Checked inside the write transaction, so the artifact found here is still there when its state
  // row is inserted.
  if (!conn.scalar<std::int64_t>("SELECT 1 FROM message_artifacts WHERE id = ?", artifact_id)) {
    throw ValueError("邮件档案不存在: " + std::to_string(artifact_id));
  }
  const UtcTime now = clock_.now();
  auto current = read_state(conn, artifact_id);
  if (!current) {
    storage::insert_local_state(conn, LocalMessageState{.artifact_id = artifact_id,
                                                        .is_read = change.is_read.value_or(false),
                                                        .is_starred = change.is_starred.value_or(false),
                                                        .is_hidden = change.is_hidden.value_or(false),
                                                        .updated_at = now});
  } else if (differs(current->is_read, current->is_starred, current->is_hidden, change)) {
    flag_update(change).where(Condition::eq("artifact_id", artifact_id)).run(conn, now);
  }
  // Read back before the commit, so the caller gets the stored row whichever branch ran. A row
  // exists by now, which is why the result is dereferenced unchecked.
  auto result = read_state(conn, artifact_id);
  tx.commit();
  return *result;
}

std::int64_t LocalMessageStateService::set_state_bulk(const storage::WriteLockHeld&,
                                                      std::span<const Id> artifact_ids,
                                                      const LocalStateChange& change) {
  // This comes before the check for an empty id list, so an empty change is an error even when no
  // ids are given.
  if (change.empty()) throw ValueError("至少需要提供一个本地状态字段");
  std::vector<Id> ids(artifact_ids.begin(), artifact_ids.end());
  // std::unique drops only neighbouring duplicates, hence the sort first: 7, 3, 7 becomes 3, 7, 7
  // and then 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return 0;

  db_.initialize();
  auto conn = db_.session();
  auto tx = conn.begin_write();

  // Existing artifacts only, each with its state row when it has one.
  storage::Sql query(
      "SELECT a.id, s.artifact_id IS NOT NULL, s.is_read, s.is_starred, s.is_hidden"
      " FROM message_artifacts a LEFT JOIN local_message_states s ON s.artifact_id = a.id WHERE ");
  query << Condition::in_list("a.id", ids) << " ORDER BY a.id";
  std::vector<Id> missing;
  std::vector<Id> changed;
  {
    auto stmt = conn.prepare(query);
    for (const auto& row : stmt.rows()) {
      const Id id = row.get<Id>(0);
      // Without a state row the joined flag columns are null, so this must be tested before they
      // are read. Such a message gets a row even if the flags asked for are all false.
      if (!row.get<bool>(1)) {
        missing.push_back(id);
      } else if (differs(row.get<bool>(2), row.get<bool>(3), row.get<bool>(4), change)) {
        changed.push_back(id);
      }
    }
  }
  if (missing.empty() && changed.empty()) return 0;

  const UtcTime now = clock_.now();
  std::int64_t inserted = 0;
  if (!missing.empty()) {
    // json_each turns the one bound JSON array into a row per id, so the number of parameters
    // stays at five however many ids there are.
    conn.prepare(
            "INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden, updated_at)"
            " SELECT value, ?, ?, ?, ? FROM json_each(?)")
        .bind_all(change.is_read.value_or(false), change.is_starred.value_or(false),
                  change.is_hidden.value_or(false), now, storage::json_array_of(missing))
        .run();
    inserted = conn.changes();
  }
  std::int64_t updated = 0;
  if (!changed.empty()) {
    updated = flag_update(change).where(Condition::in_list("artifact_id", changed)).run(conn, now);
  }
  tx.commit();
  // With two messages lacking a row, one whose flag differs and one already as asked, this is 2 +
  // 1 = 3.
  return inserted + updated;
}

std::int64_t LocalMessageStateService::mark_read_bulk(const storage::WriteLockHeld& write_lock,
                                                      std::span<const Id> artifact_ids) {
  return set_state_bulk(write_lock, artifact_ids, LocalStateChange{.is_read = true});
}

}  // namespace brevant::management
