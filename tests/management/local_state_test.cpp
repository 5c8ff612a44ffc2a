#include "management/local_state.h"

#include <numeric>

#include "fixture.h"
#include "storage/flat_pages.h"
#include "storage/list_cache.h"

namespace brevant::management {
namespace {

using storage::Id;
using storage::LocalMessageState;

class LocalStateTest : public testing::ArchiveTest {
 protected:
  LocalMessageStateService service_{db_, clock_};
};

TEST_F(LocalStateTest, UpdateCreatesTheRowAndChangesOnlyGivenFlags) {
  Id id = add_artifacts(1).at(0);
  LocalMessageState row = service_.update(held_, id, {.is_starred = true});
  EXPECT_EQ(row.artifact_id, id);
  EXPECT_FALSE(row.is_read);
  EXPECT_TRUE(row.is_starred);
  EXPECT_FALSE(row.is_hidden);
  EXPECT_EQ(row.updated_at, testing::at_seconds(0));

  clock_.set(testing::at_seconds(10));
  row = service_.update(held_, id, {.is_read = true, .is_hidden = false});
  EXPECT_TRUE(row.is_read);
  EXPECT_TRUE(row.is_starred);  // not given: unchanged
  EXPECT_EQ(row.updated_at, testing::at_seconds(10));

  // Nothing differs: the row is not touched.
  clock_.set(testing::at_seconds(20));
  row = service_.update(held_, id, {.is_read = true});
  EXPECT_EQ(row.updated_at, testing::at_seconds(10));
  EXPECT_EQ(state_of(id)->updated_at, testing::at_seconds(10));

  // No flag: only makes sure the row exists.
  Id other = add_artifacts(1).at(0);
  row = service_.update(held_, other, {});
  EXPECT_FALSE(row.is_read || row.is_starred || row.is_hidden);
  EXPECT_TRUE(state_of(other));
}

TEST_F(LocalStateTest, UpdateOfAMissingArtifactWritesNothing) {
  add_artifacts(1);
  try {
    service_.update(held_, 999, {.is_read = true});
    FAIL() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "邮件档案不存在: 999");
  }
  EXPECT_EQ(state_rows(), 0);
}

TEST_F(LocalStateTest, BulkCountsInsertsAndRealChangesOnly) {
  auto ids = add_artifacts(6);
  // ids[0] read, ids[1] unread with a row, ids[2] starred only, others no row.
  add_state({.artifact_id = ids[0], .is_read = true});
  add_state({.artifact_id = ids[1]});
  add_state({.artifact_id = ids[2], .is_starred = true});
  const Id unknown = ids.back() + 100;

  // Read already, no row, no artifact: one insert.
  EXPECT_EQ(service_.mark_read_bulk(held_, std::vector<Id>{ids[0], ids[3], unknown}), 1);
  EXPECT_TRUE(state_of(ids[3])->is_read);
  EXPECT_FALSE(state_of(unknown));

  // Unread with a row, and no row: both count.
  EXPECT_EQ(service_.mark_read_bulk(held_, std::vector<Id>{ids[1], ids[4]}), 2);
  // The same call again, with duplicates: nothing to do.
  EXPECT_EQ(service_.mark_read_bulk(held_, std::vector<Id>{ids[4], ids[1], ids[1]}), 0);

  // Flags equal to the defaults still count for new rows, never for rows
  // that already hold them.
  EXPECT_EQ(service_.set_state_bulk(held_, std::vector<Id>{ids[5], ids[0]}, {.is_hidden = false}), 1);
  EXPECT_TRUE(state_of(ids[5]));
  EXPECT_FALSE(state_of(ids[5])->is_read);

  // Two flags given: a row counts when either differs; the third flag stays.
  EXPECT_EQ(service_.set_state_bulk(held_, std::vector<Id>{ids[2]}, {.is_read = false, .is_starred = true}), 0);
  EXPECT_EQ(service_.set_state_bulk(held_, std::vector<Id>{ids[2]}, {.is_read = true, .is_starred = true}), 1);
  auto s = state_of(ids[2]);
  EXPECT_TRUE(s->is_read && s->is_starred && !s->is_hidden);
}

TEST_F(LocalStateTest, BulkRefusalsAndEmptyInput) {
  auto ids = add_artifacts(1);
  try {
    service_.set_state_bulk(held_, ids, {});
    FAIL() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "至少需要提供一个本地状态字段");
  }
  EXPECT_EQ(service_.mark_read_bulk(held_, std::vector<Id>{}), 0);
  EXPECT_EQ(service_.mark_read_bulk(held_, std::vector<Id>{-1, 0, 4242}), 0);
  EXPECT_EQ(state_rows(), 0);
}

TEST_F(LocalStateTest, BulkTouchesOnlyChangedRows) {
  auto ids = add_artifacts(2);
  add_state({.artifact_id = ids[0], .is_read = true, .updated_at = testing::at_seconds(1)});
  add_state({.artifact_id = ids[1], .updated_at = testing::at_seconds(1)});
  clock_.set(testing::at_seconds(50));
  EXPECT_EQ(service_.mark_read_bulk(held_, ids), 1);
  EXPECT_EQ(state_of(ids[0])->updated_at, testing::at_seconds(1));
  EXPECT_EQ(state_of(ids[1])->updated_at, testing::at_seconds(50));
}

TEST_F(LocalStateTest, HundredThousandIdsInOneCall) {
  auto real = add_artifacts(1000);
  add_state({.artifact_id = real[0], .is_read = true});
  add_state({.artifact_id = real[1]});
  // 100,000 ids, far past any per-statement parameter limit, most unknown,
  // in descending order with the real ones given twice.
  std::vector<Id> ids(100'000);
  std::iota(ids.rbegin(), ids.rend(), Id{1});
  ids.insert(ids.end(), real.begin(), real.end());
  EXPECT_EQ(service_.mark_read_bulk(held_, ids), 999);
  EXPECT_EQ(state_rows(), 1000);
  EXPECT_EQ(service_.mark_read_bulk(held_, ids), 0);
  EXPECT_EQ(service_.set_state_bulk(held_, ids, {.is_read = false, .is_hidden = true}), 1000);
}

// A state change through the service is a watched commit: a kept total of a
// view that reads none of the changed flags is carried across it (a planted
// wrong total shows it), one of a view that reads them is counted afresh.
TEST_F(LocalStateTest, KeptTotalsOfViewsThatIgnoreTheChangedFlagsOutliveTheChange) {
  storage::list_cache::clear();
  auto ids = add_artifacts(4);
  auto view = [&](storage::SqlText condition, unsigned flags) {
    auto c = storage::Condition::sql(condition);
    storage::Selection s = storage::message_selection(c, c, &db_);
    s.per_message = true;
    s.state_flags = flags;
    return s;
  };
  const storage::Selection every = view("m.id > 0", 0);
  const storage::Selection unread = view(
      "NOT EXISTS (SELECT 1 FROM local_message_states st WHERE st.artifact_id = m.id AND st.is_read)",
      storage::kStateRead);
  const storage::Selection visible = view(
      "NOT EXISTS (SELECT 1 FROM local_message_states st WHERE st.artifact_id = m.id AND st.is_hidden)",
      storage::kStateHidden);
  constexpr std::int64_t kPlanted = 1000;
  auto total = [&](const storage::Selection& s) {
    auto session = db_.session();
    return storage::statement_total(session, s);
  };
  // A total kept alone (no order beside it, which later commits would
  // carry instead).
  auto plant = [&] {
    storage::list_cache::clear();
    for (const auto* s : {&every, &unread, &visible}) {
      auto token = storage::list_cache::current_token(db_);
      ASSERT_TRUE(token);
      storage::list_cache::store_total(*token, storage::list_cache::key_of(*s, s->whole_set_where(), "m.sent_at,m.id"),
                                       kPlanted);
      ASSERT_EQ(total(*s), kPlanted);
    }
  };

  plant();
  service_.update(held_, ids[0], {.is_read = true});  // a new row
  EXPECT_EQ(total(every), kPlanted);
  EXPECT_EQ(total(unread), 3);
  EXPECT_EQ(total(visible), kPlanted);

  plant();
  EXPECT_EQ(service_.set_state_bulk(held_, std::vector<Id>{ids[0], ids[1], ids[2]}, {.is_starred = true}), 3);
  EXPECT_EQ(total(every), kPlanted);
  EXPECT_EQ(total(unread), kPlanted);
  EXPECT_EQ(total(visible), kPlanted);

  plant();
  service_.update(held_, ids[1], {.is_read = true, .is_hidden = true});
  EXPECT_EQ(total(every), kPlanted);
  EXPECT_EQ(total(unread), 2);
  EXPECT_EQ(total(visible), 3);

  plant();
  EXPECT_EQ(service_.mark_read_bulk(held_, ids), 2);
  EXPECT_EQ(total(every), kPlanted);
  EXPECT_EQ(total(unread), 0);
  EXPECT_EQ(total(visible), kPlanted);

  // A commit the service did not make (a new message) leaves no step.
  plant();
  add_artifacts(1);
  EXPECT_EQ(total(every), 5);
  EXPECT_EQ(total(unread), 1);
  EXPECT_EQ(total(visible), 4);
}

TEST(WriteLockHeld, RefusesAnUnlockedGuard) {
  std::mutex m;
  std::unique_lock<std::mutex> lock(m, std::defer_lock);
  EXPECT_THROW(storage::WriteLockHeld{lock}, RuntimeError);
  lock.lock();
  storage::WriteLockHeld held(lock);
  EXPECT_EQ(held.mutex(), &m);
}

}  // namespace
}  // namespace brevant::management
