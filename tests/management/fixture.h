/*
 * Gives each test an initialized archive database in its own temporary folder, a manual clock set
 * to at_seconds(0), and the token of a held write lock to pass to the services. The helpers open a
 * new session at each call, so they read what the code under test has stored and not a cached
 * copy.
 */
#pragma once
// An archive database in a temporary folder, artifacts made through the
// storage layer's typed writers, and a held write lock for the services.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "storage/database.h"
#include "storage/write_lock.h"
#include "storage/writers.h"
#include "support/temp_dir.h"
#include "utils/time.h"

namespace brevant::management::testing {

// Second 0 is 2027-01-15T08:00:00 UTC; the fixed base lets tests write expected times out as text.
inline UtcTime at_seconds(std::int64_t s) { return from_unix_seconds(1'800'000'000 + s); }

class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() : db_((dir_ / "data" / "brevant.db").string()), clock_(at_seconds(0)), guard_(mutex_), held_(guard_) {
    db_.initialize();
  }

  // `count` new artifacts; returns their ids in order.
  std::vector<storage::Id> add_artifacts(int count) {
    auto conn = db_.session();
    auto tx = conn.begin_write();
    std::vector<storage::Id> ids;
    for (int i = 0; i < count; ++i) {
      char digest[65];
      // 64 hexadecimal digits and the terminator fill the 65 bytes. The seed starts at 1 and grows
      // across calls, so no two artifacts of a test share a digest.
      std::snprintf(digest, sizeof digest, "%064x", next_seed_++);
      storage::Id blob = storage::insert_blob(
          conn, storage::Blob{.sha256 = digest, .relative_key = std::string("sha256/") + digest, .size = 10});
      ids.push_back(storage::insert_artifact(
          conn, storage::MessageArtifact{.raw_blob_id = blob, .raw_sha256 = digest, .parser_version = "5"}));
    }
    tx.commit();
    return ids;
  }

  void add_state(const storage::LocalMessageState& state) {
    auto conn = db_.session();
    storage::insert_local_state(conn, state);
  }

  std::optional<storage::LocalMessageState> state_of(storage::Id id) {
    auto conn = db_.session();
    auto stmt = conn.prepare(
        "SELECT artifact_id, is_read, is_starred, is_hidden, updated_at FROM local_message_states"
        " WHERE artifact_id = ?");
    stmt.bind_all(id);
    if (!stmt.step()) return std::nullopt;
    auto r = stmt.row();
    return storage::LocalMessageState{r.get<storage::Id>(0), r.get<bool>(1), r.get<bool>(2), r.get<bool>(3),
                                      r.get<storage::OptTime>(4)};
  }

  std::int64_t state_rows() {
    auto conn = db_.session();
    return conn.scalar<std::int64_t>("SELECT COUNT(*) FROM local_message_states").value_or(-1);
  }

  // The order matters: db_ builds its path from dir_, guard_ locks mutex_ and held_ is made from
  // guard_. Destruction runs in reverse, so the folder outlives the database.
  test::TempDir dir_;
  storage::ArchiveDatabase db_;
  ManualClock clock_;
  std::mutex mutex_;
  std::unique_lock<std::mutex> guard_;
  storage::WriteLockHeld held_;
  int next_seed_ = 1;
};

}  // namespace brevant::management::testing
