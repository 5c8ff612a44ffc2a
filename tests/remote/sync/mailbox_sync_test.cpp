// The synchroniser against an in-memory client: run rows, epochs, cursor
// rules, skips, cancellation and the cases a real server cannot be made to
// produce (listed-but-unreadable UIDs, out-of-order batches).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/config/settings.h"
#include "fake_archive_client.h"
#include "remote/mailbox_sync.h"
#include "storage/flat_pages.h"
#include "storage/list_cache.h"
#include "storage/mail_list.h"
#include "sync_fixture.h"

using namespace brevant;
using namespace brevant::test;
using remote::MailboxSyncOptions;
using remote::MailboxSyncService;

namespace {

std::string msg(int n, const std::string& from = "Dan <dan@example.test>") {
  return "From: " + from + "\r\nTo: alice@example.test\r\nSubject: m " + std::to_string(n) +
         "\r\nMessage-ID: <m" + std::to_string(n) + "@example.test>\r\n\r\nbody " + std::to_string(n) + "\r\n";
}

remote::RemoteInternalDate date(const std::string& iso, std::optional<int> offset) {
  return {*parse_iso(iso), offset};
}

class SyncTest : public ::testing::Test {
 protected:
  void fill(const std::string& mailbox, int from, int to) {
    for (int uid = from; uid <= to; ++uid) client.put(mailbox, uid, msg(uid));
  }
  SyncArchive db;
  FakeArchiveClient client;
};

TEST_F(SyncTest, FirstRunIsBaselineAndSecondRunBindsAsSync) {
  client.add_mailbox("INBOX", "inbox");
  fill("INBOX", 1, 5);
  auto svc = db.service(client, {.batch_size = 2});

  auto first = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(first.start_uid, 0);
  EXPECT_EQ(first.end_uid, 5);
  EXPECT_EQ(first.fetched_count, 5);
  EXPECT_EQ(first.uid_validity, "1");
  ASSERT_EQ(first.new_messages.size(), 5u);
  EXPECT_EQ(first.new_messages[0].account, "alice@example.test");
  EXPECT_EQ(first.new_messages[0].mailbox_role, "inbox");
  ASSERT_EQ(first.appeared.size(), 5u);
  EXPECT_EQ(first.appeared[0].source, "sync_baseline");
  EXPECT_EQ(client.fetch_calls, 3);  // 2 + 2 + 1: a short batch ends the loop
  auto run = db.run(first.run_id);
  EXPECT_EQ(run.status, "succeeded");
  EXPECT_EQ(run.end_uid, 5);
  EXPECT_EQ(run.fetched_count, 5);
  EXPECT_FALSE(run.error_message);
  EXPECT_TRUE(db.epoch("INBOX", "1")->baseline_done);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM accounts WHERE email_address = 'alice@example.test'"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM mailboxes WHERE role = 'inbox' AND delimiter = '/' AND selectable = 1"), 1);

  client.put("INBOX", 9, msg(9));
  auto second = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(second.start_uid, 5);
  EXPECT_EQ(second.end_uid, 9);
  ASSERT_EQ(second.appeared.size(), 1u);
  EXPECT_EQ(second.appeared[0].source, "sync");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'appeared' AND source = 'sync'"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'appeared' AND source = 'sync_baseline'"), 5);

  // Expunged on the server: gone at the end of the next pass.
  client.mailbox("INBOX").messages.erase(2);
  auto third = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(third.gone_count, 1);
  EXPECT_EQ(third.fetched_count, 0);
  EXPECT_EQ(db.active_entries("INBOX"), 5);
}

TEST_F(SyncTest, FailedBaselineStaysBaselineAndKeepsCommittedBatches) {
  client.add_mailbox("INBOX", "inbox");
  fill("INBOX", 1, 6);
  client.replace_answer = [&](int call) -> std::optional<remote::FetchResult> {
    if (call != 2) return std::nullopt;
    remote::FetchResult r;
    r.state = {"1", 1};
    r.messages = {client.mailbox("INBOX").messages.at(4), client.mailbox("INBOX").messages.at(3)};
    return r;
  };
  auto svc = db.service(client, {.batch_size = 2});
  std::int64_t run_id = 0;
  try {
    svc->sync_mailbox(client.mailbox("INBOX").info);
    FAIL() << "out-of-order batch accepted";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), remote::kBadUidBatchMessage);
  }
  run_id = db.count("SELECT MAX(id) FROM sync_runs");
  auto run = db.run(run_id);
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error_message, std::string("RuntimeError: ") + remote::kBadUidBatchMessage);
  EXPECT_EQ(run.end_uid, 2);
  EXPECT_EQ(db.epoch("INBOX", "1")->last_fetched_uid, 2);
  EXPECT_FALSE(db.epoch("INBOX", "1")->baseline_done);

  client.replace_answer = nullptr;
  auto next = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(next.start_uid, 2);
  EXPECT_EQ(next.end_uid, 6);
  for (const auto& a : next.appeared) EXPECT_EQ(a.source, "sync_baseline");
}

TEST_F(SyncTest, BatchesThatRepeatOrGoBackFail) {
  client.add_mailbox("INBOX");
  fill("INBOX", 1, 3);
  auto svc = db.service(client, {.batch_size = 10});
  svc->sync_mailbox(client.mailbox("INBOX").info);  // cursor 3

  const std::vector<std::vector<std::int64_t>> bad = {{5, 5}, {3, 4}, {2}};
  for (const auto& uids : bad) {
    client.replace_answer = [&](int) {
      remote::FetchResult r;
      r.state = {"1", 1};
      for (auto uid : uids) {
        remote::RemoteRawMessage m;
        m.uid = uid;
        m.raw = Bytes(std::string("x"));
        r.messages.push_back(m);
      }
      return std::optional(r);
    };
    EXPECT_THROW(svc->sync_mailbox(client.mailbox("INBOX").info), RuntimeError);
    EXPECT_EQ(db.epoch("INBOX", "1")->last_fetched_uid, 3);
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_runs WHERE status = 'failed'"), 3);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_artifacts"), 3);
  // Batches are stored while the one before is published: a refused batch
  // must not have left its messages in the blob store.
  EXPECT_EQ(db.blobs.iter_blob_keys().size(), 3u);
}

TEST_F(SyncTest, UnreadableUidHoldsTheCursorUntilTheServerReturnsIt) {
  client.add_mailbox("INBOX");
  client.mailbox("INBOX").unreadable = {2};
  client.put("INBOX", 1, msg(1));
  client.put("INBOX", 3, msg(3));
  client.put("INBOX", 4, msg(4));
  auto svc = db.service(client, {.batch_size = 10});
  auto first = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(first.end_uid, 1);
  EXPECT_EQ(first.fetched_count, 1);
  EXPECT_EQ(first.skipped_unreadable, 0);
  EXPECT_EQ(first.held_before_uid, std::optional<std::int64_t>(2));
  auto run = db.run(first.run_id);
  EXPECT_EQ(run.status, "succeeded");
  EXPECT_EQ(run.error_message, "IMAP 服务器未返回 UID 2，游标停在其前，下次同步重试");

  // The fault passes: nothing was lost.
  client.mailbox("INBOX").unreadable.clear();
  client.put("INBOX", 2, msg(2));
  auto second = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(second.start_uid, 1);
  EXPECT_EQ(second.end_uid, 4);
  EXPECT_EQ(second.new_messages.size(), 3u);
  EXPECT_FALSE(second.held_before_uid);
  EXPECT_FALSE(db.run(second.run_id).error_message);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_artifacts"), 4);
}

TEST_F(SyncTest, UidsUnreadableInThreeRunsInARowArePassedAndCounted) {
  client.add_mailbox("INBOX");
  // A whole batch of unreadable UIDs must not look like the end of the mailbox.
  client.mailbox("INBOX").unreadable = {1, 2, 3, 5};
  client.put("INBOX", 4, msg(4));
  client.put("INBOX", 6, msg(6));
  client.put("INBOX", 7, msg(7));
  auto svc = db.service(client, {.batch_size = 3});
  auto sync = [&] { return svc->sync_mailbox(client.mailbox("INBOX").info); };

  for (int i = 1; i <= 2; ++i) {
    auto held = sync();
    EXPECT_EQ(held.end_uid, 0) << i;
    EXPECT_EQ(held.skipped_unreadable, 0) << i;
    EXPECT_EQ(db.run(held.run_id).error_message, "IMAP 服务器未返回 UID 1,2,3，游标停在其前，下次同步重试") << i;
  }
  // Third run in a row: 1-3 are passed; 5 is met for the first time.
  auto third = sync();
  EXPECT_EQ(third.skipped_unreadable, 3);
  EXPECT_EQ(third.end_uid, 4);
  EXPECT_EQ(third.held_before_uid, std::optional<std::int64_t>(5));
  EXPECT_EQ(third.new_messages.size(), 1u);

  // A run that failed in between breaks the chain for 5.
  client.replace_answer = [](int) -> std::optional<remote::FetchResult> { throw ConnectionError("dropped"); };
  EXPECT_THROW(sync(), ConnectionError);
  client.replace_answer = nullptr;
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(sync().end_uid, 4) << i;
  auto last = sync();
  EXPECT_EQ(last.skipped_unreadable, 1);
  EXPECT_EQ(last.end_uid, 7);
  EXPECT_EQ(last.new_messages.size(), 2u);
  EXPECT_FALSE(db.run(last.run_id).error_message);

  auto again = sync();
  EXPECT_EQ(again.skipped_unreadable, 0);
  EXPECT_EQ(again.end_uid, 7);
}

TEST_F(SyncTest, AListedUidNeverDeliveredDoesNotCarryTheCursorPastTheGap) {
  // A server without UIDNEXT lists a UID that does not exist.
  client.add_mailbox("INBOX");
  client.mailbox("INBOX").unreadable = {4294967295};
  fill("INBOX", 1, 3);
  auto svc = db.service(client, {.batch_size = 10});
  auto sync = [&] { return svc->sync_mailbox(client.mailbox("INBOX").info); };
  auto first = sync();
  EXPECT_EQ(first.end_uid, 3);
  EXPECT_EQ(first.held_before_uid, std::optional<std::int64_t>(4294967295));
  EXPECT_EQ(db.epoch("INBOX", "1")->last_fetched_uid, 3);

  // Mail that arrives later fills the gap below the listed UID.
  fill("INBOX", 4, 5);
  auto second = sync();
  EXPECT_EQ(second.end_uid, 5);
  EXPECT_EQ(second.new_messages.size(), 2u);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_artifacts"), 5);
}

// Mail expunged since the last pass still counts as archived until this
// pass ends: the count then leaves no room for the new UIDs. They are
// archived at once all the same; only the cursor waits for the next pass.
TEST_F(SyncTest, TheMessageCountHoldsTheCursorButNotNewMail) {
  client.add_mailbox("INBOX");
  client.report_exists = true;
  fill("INBOX", 1, 5);
  auto svc = db.service(client, {.batch_size = 10});
  auto sync = [&] { return svc->sync_mailbox(client.mailbox("INBOX").info); };
  EXPECT_EQ(sync().end_uid, 5);
  client.mailbox("INBOX").messages.erase(1);
  client.mailbox("INBOX").messages.erase(2);
  fill("INBOX", 6, 7);
  auto held = sync();
  EXPECT_EQ(held.new_messages.size(), 2u);
  EXPECT_EQ(held.end_uid, 5);
  EXPECT_EQ(held.gone_count, 2);
  auto next = sync();
  EXPECT_EQ(next.end_uid, 7);
  EXPECT_TRUE(next.new_messages.empty());
  EXPECT_TRUE(next.appeared.empty());
}

TEST_F(SyncTest, SkipsFollowPrecedenceAndTheCursorPassesThem) {
  client.add_mailbox("INBOX");
  const std::string big(400, 'x');
  const auto old_date = date("2026-01-01T10:00:00+00:00", 0);
  // 2026-06-15 minus 30 days is 2026-05-16; 01:30 UTC is still the 15th at -02:00.
  const auto border = date("2026-05-16T01:30:00+00:00", -120);
  client.put("INBOX", 1, msg(1, "bob@example.test") + big, std::nullopt, old_date);      // oversized, blocked, expired
  client.put("INBOX", 2, msg(2, "\"X, Y\" <Spam@Example.test>"), std::nullopt, old_date);  // blocked, expired
  client.put("INBOX", 3, msg(3), std::nullopt, old_date);                                    // expired
  client.put("INBOX", 4, msg(4), std::nullopt, std::nullopt);                                // no date: kept
  client.put("INBOX", 5, msg(5), std::nullopt, border);                                       // 15th local: expired
  client.put("INBOX", 6, msg(6), std::int64_t{10}, std::nullopt);                              // size understated
  client.put("INBOX", 7, msg(7) + big, std::int64_t{10}, std::nullopt);                        // size understated, oversized
  client.put("INBOX", 8, msg(8), std::int64_t{5000}, std::nullopt);                            // declared oversized
  MailboxSyncOptions options;
  options.batch_size = 3;
  options.max_message_bytes = 300;
  options.retention_days = 30;
  int getter_calls = 0;
  options.blocked_senders = [&] {
    ++getter_calls;
    return std::set<std::string>{"bob@example.test", "spam@example.test"};
  };
  auto svc = db.service(client, options);
  auto s = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(s.skipped_oversized, 3);  // 1, 7, 8
  EXPECT_EQ(s.skipped_blocked, 1);    // 2
  EXPECT_EQ(s.skipped_expired, 2);    // 3, 5
  EXPECT_EQ(s.fetched_count, 8);
  EXPECT_EQ(s.end_uid, 8);
  EXPECT_EQ(s.new_messages.size(), 2u);  // 4 and 6
  EXPECT_EQ(getter_calls, 1);
  EXPECT_EQ(client.last_since, std::chrono::year_month_day(std::chrono::year(2026), std::chrono::month(5),
                                                            std::chrono::day(16)));
  EXPECT_EQ(db.run(s.run_id).status, "succeeded");
}

TEST_F(SyncTest, NoRetentionSendsNoSinceAndExpiresNothing) {
  client.add_mailbox("INBOX");
  client.put("INBOX", 1, msg(1), std::nullopt, date("1999-01-01T00:00:00+00:00", 0));
  auto svc = db.service(client);
  auto s = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_FALSE(client.last_since);
  EXPECT_EQ(s.skipped_expired, 0);
  EXPECT_EQ(s.new_messages.size(), 1u);
}

TEST_F(SyncTest, SenderAddressesComeFromEveryFromHeader) {
  auto raw = [](const std::string& s) { return Bytes(s); };
  EXPECT_EQ(MailboxSyncService::sender_addresses(
                raw("From: =?utf-8?q?B=C3=B6b?= <Bob@Example.TEST>, carol@x.test\r\nFrom: undisclosed:;\r\n"
                    "Subject: x\r\n\r\nFrom: body@x.test\r\n")),
            (std::vector<std::string>{"bob@example.test", "carol@x.test"}));
  EXPECT_TRUE(MailboxSyncService::sender_addresses(raw("Subject: none\r\n\r\n")).empty());
}

TEST_F(SyncTest, UidValidityChangeDuringARunFailsAndTheNextRunStartsANewEpoch) {
  client.add_mailbox("INBOX", "inbox");
  fill("INBOX", 1, 4);
  auto svc = db.service(client, {.batch_size = 2});
  client.before_fetch = [&](int call, std::stop_token) {
    if (call == 2) client.mailbox("INBOX").uid_validity = "77";
  };
  try {
    svc->sync_mailbox(client.mailbox("INBOX").info);
    FAIL() << "epoch change not noticed";
  } catch (const remote::MailboxEpochChangedError& e) {
    EXPECT_STREQ(e.what(), "INBOX UIDVALIDITY 从 1 变为 77");
  }
  auto failed = db.run(db.count("SELECT MAX(id) FROM sync_runs"));
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error_message, "MailboxEpochChangedError: INBOX UIDVALIDITY 从 1 变为 77");
  EXPECT_EQ(failed.end_uid, 2);
  // The batch of the new epoch was fetched ahead but never stored.
  EXPECT_EQ(db.blobs.iter_blob_keys().size(), 2u);

  client.before_fetch = nullptr;
  auto s = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(s.uid_validity, "77");
  EXPECT_EQ(s.start_uid, 0);
  EXPECT_EQ(s.new_messages.size(), 2u);  // 1 and 2 were archived under the old epoch
  EXPECT_EQ(s.appeared.size(), 4u);
  auto old_epoch = db.epoch("INBOX", "1");
  EXPECT_EQ(old_epoch->status, "superseded");
  EXPECT_TRUE(old_epoch->ended);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM location_events WHERE kind = 'vanished' AND source = 'sync'"), 2);
  EXPECT_EQ(db.active_entries("INBOX"), 4);

  // Back to the old UIDVALIDITY: its epoch returns with its cursor; its old
  // entries stay gone, only UIDs above the cursor are fetched.
  client.mailbox("INBOX").uid_validity = "1";
  auto back = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(back.start_uid, 2);
  EXPECT_EQ(back.end_uid, 4);
  EXPECT_EQ(db.epoch("INBOX", "1")->status, "active");
  EXPECT_FALSE(db.epoch("INBOX", "1")->ended);
  EXPECT_EQ(db.epoch("INBOX", "77")->status, "superseded");
  EXPECT_EQ(db.active_entries("INBOX"), 2);
}

// Every commit of a run (its start, each batch, each cursor step, its end)
// tells the list cache what it changed: a total kept before a first sync of
// new mail is carried across the whole run (a planted wrong total shows it
// was), and after a run that retires an epoch's places it is counted afresh.
TEST_F(SyncTest, KeptListTotalsAreCarriedAcrossARunThatOnlyAddsMail) {
  config::Settings settings;
  settings.mail_groups.path = (db.dir.path() / "mail-groups.yaml").string();
  storage::MailQueryHost host{db.database, settings};
  const storage::Selection view = storage::mail_list_statement(host, storage::MailListParams{});
  auto total = [&] {
    auto session = db.database.session();
    return storage::flat_list_page(session, view, std::nullopt, 5).total;
  };
  constexpr std::int64_t kPlanted = 1000;
  // A total kept alone (no order beside it, which later commits would
  // carry instead).
  auto plant = [&] {
    storage::list_cache::clear();
    auto token = storage::list_cache::current_token(db.database);
    ASSERT_TRUE(token);
    storage::list_cache::store_total(*token, storage::list_cache::key_of(view, view.whole_set_where(), "m.sent_at,m.id"),
                                     kPlanted);
    ASSERT_EQ(total(), kPlanted);
  };
  db.database.initialize();
  client.add_mailbox("INBOX", "inbox");
  fill("INBOX", 1, 5);
  auto svc = db.service(client, {.batch_size = 2});
  plant();
  (void)svc->sync_mailbox(client.mailbox("INBOX").info);  // a new account, mailbox and epoch
  EXPECT_EQ(total(), kPlanted + 5);
  fill("INBOX", 6, 7);
  (void)svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(total(), kPlanted + 7);

  plant();
  client.mailbox("INBOX").uid_validity = "9";  // the old places vanish
  (void)svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(total(), 7);
}

TEST_F(SyncTest, CancelledRunKeepsItsBatchesAndResumesWithoutGapOrDuplicate) {
  client.add_mailbox("INBOX", "inbox");
  fill("INBOX", 1, 7);
  auto svc = db.service(client, {.batch_size = 2});
  std::stop_source source;
  client.before_fetch = [&](int call, std::stop_token) {
    if (call == 3) source.request_stop();
  };
  EXPECT_THROW(svc->sync_mailbox(client.mailbox("INBOX").info, source.get_token()), CancelledError);
  auto run = db.run(db.count("SELECT MAX(id) FROM sync_runs"));
  EXPECT_EQ(run.status, "cancelled");
  EXPECT_EQ(run.error_message, "CancelledError: 同步任务被取消");
  EXPECT_EQ(run.end_uid, 4);

  client.before_fetch = nullptr;
  auto s = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(s.start_uid, 4);
  EXPECT_EQ(s.end_uid, 7);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_artifacts"), 7);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM mailbox_entries"), 7);
  EXPECT_EQ(db.count("SELECT COUNT(DISTINCT imap_uid) FROM mailbox_entries"), 7);
  EXPECT_TRUE(db.epoch("INBOX", "1")->baseline_done);
}

// The next batch is fetched while one is archived, but never further ahead:
// when batch n is requested, batch n-2's cursor is committed, and no message
// is archived beyond the batch after the committed cursor.
TEST_F(SyncTest, FetchingAheadStaysOneBatchAheadOfTheCommittedCursor) {
  client.add_mailbox("INBOX", "inbox");
  fill("INBOX", 1, 11);
  auto svc = db.service(client, {.batch_size = 2});
  struct Seen {
    int call;
    std::int64_t committed;
    std::int64_t archived_max;
  };
  std::vector<Seen> seen;
  std::mutex seen_mutex;
  client.before_fetch = [&](int call, std::stop_token) {
    // Lets the batch being archived meanwhile get as far as it can.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto epoch = db.epoch("INBOX", "1");
    const std::int64_t committed = epoch ? epoch->last_fetched_uid : 0;
    const std::int64_t archived = db.count("SELECT coalesce(MAX(imap_uid), 0) FROM mailbox_entries");
    std::lock_guard lock(seen_mutex);
    seen.push_back({call, committed, archived});
  };
  const auto summary = svc->sync_mailbox(client.mailbox("INBOX").info);
  EXPECT_EQ(summary.end_uid, 11);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM mailbox_entries"), 11);
  ASSERT_EQ(seen.size(), 6u);  // the last batch is short: nothing is fetched after it
  for (const auto& s : seen) {
    SCOPED_TRACE(s.call);
    EXPECT_GE(s.committed, std::max(0, 2 * (s.call - 2)));  // batch call-2 is committed
    EXPECT_LE(s.archived_max, s.committed + 2);              // nothing past the next batch
  }
}

// The progress events that come before each mailbox and after the last.
std::vector<remote::SyncProgress> starts_and_end(const std::vector<remote::SyncProgress>& events) {
  std::vector<remote::SyncProgress> out;
  for (const auto& e : events)
    if (out.empty() || e.current_mailbox != out.back().current_mailbox) out.push_back(e);
  return out;
}

// One big mailbox: the count moves while it is fetched, not only when it is
// done, and never back.
TEST_F(SyncTest, FetchedCountMovesWhileAMailboxIsFetched) {
  client.add_mailbox("INBOX", "inbox");
  client.add_mailbox("Later");
  fill("INBOX", 1, 120);
  auto svc = db.service(client, {.batch_size = 50});
  std::mutex mutex;
  std::vector<remote::SyncProgress> seen;
  svc->sync_all({}, [&](const remote::SyncProgress& p) {
    std::lock_guard lock(mutex);
    seen.push_back(p);
  });
  std::vector<std::int64_t> inbox;  // fetched_total while INBOX was the current mailbox
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) EXPECT_GE(seen[i].fetched_total, seen[i - 1].fetched_total);
    if (seen[i].current_mailbox == "INBOX") {
      EXPECT_EQ(seen[i].completed_mailboxes, 0);
      inbox.push_back(seen[i].fetched_total);
    }
  }
  ASSERT_FALSE(inbox.empty());
  EXPECT_EQ(inbox.front(), 0);
  EXPECT_TRUE(std::any_of(inbox.begin(), inbox.end(), [](std::int64_t n) { return n > 0 && n < 120; }));
  EXPECT_EQ(inbox.back(), 120);  // told before the next mailbox starts
  EXPECT_EQ(seen.back().fetched_total, 120);
}

TEST_F(SyncTest, SyncAllReportsProgressAndGoesOnPastAFailedMailbox) {
  client.add_mailbox("INBOX", "inbox");
  client.add_mailbox("Parent", "other", false);
  client.add_mailbox("Sent", "sent");
  fill("INBOX", 1, 2);
  client.put("Sent", 1, msg(10));
  auto svc = db.service(client);
  std::vector<remote::SyncProgress> seen;
  auto all = svc->sync_all({}, [&](const remote::SyncProgress& p) { seen.push_back(p); });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].mailbox_name, "INBOX");
  EXPECT_EQ(all[1].mailbox_name, "Sent");
  // Before each mailbox, while it is fetched, and after the last.
  ASSERT_EQ(starts_and_end(seen).size(), 3u);
  seen = starts_and_end(seen);
  EXPECT_EQ(seen[0].current_mailbox, "INBOX");
  EXPECT_EQ(seen[1].current_mailbox, "Sent");
  EXPECT_EQ(seen[1].fetched_total, 2);
  EXPECT_FALSE(seen[2].current_mailbox);
  EXPECT_EQ(seen[2].completed_mailboxes, 2);
  EXPECT_EQ(seen[2].total_mailboxes, 2);
  EXPECT_EQ(seen[2].fetched_total, 3);

  EXPECT_FALSE(svc->sync_named_mailbox("Parent"));
  EXPECT_FALSE(svc->sync_named_mailbox("inbox"));
  ASSERT_TRUE(svc->sync_named_mailbox("Sent"));

  // One mailbox's error keeps no later one from being synced; the pass
  // fails naming it and carries what the others archived.
  client.fail_state = {"INBOX"};
  client.put("Sent", 2, msg(11));
  const auto runs = db.count("SELECT COUNT(*) FROM sync_runs");
  seen.clear();
  try {
    svc->sync_all({}, [&](const remote::SyncProgress& p) { seen.push_back(p); });
    ADD_FAILURE() << "the failed mailbox went unreported";
  } catch (const remote::MailboxSyncError& e) {
    EXPECT_EQ(e.describe(), "MailboxSyncError: 邮箱目录 INBOX 同步失败: ConnectionError: down");
    ASSERT_EQ(e.summaries().size(), 1u);
    EXPECT_EQ(e.summaries()[0].mailbox_name, "Sent");
    EXPECT_EQ(e.summaries()[0].new_messages.size(), 1u);
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_runs"), runs + 1);  // no run row without a state
  seen = starts_and_end(seen);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].completed_mailboxes, 2);

  // An account that cannot be reached ends the pass at its first mailbox.
  client.fail_state.clear();
  client.unreachable = true;
  client.state_calls = 0;
  EXPECT_THROW(svc->sync_all(), remote::ImapConnectFailedError);
  EXPECT_EQ(client.state_calls, 1);
}

TEST_F(SyncTest, RecoveryFailsRunningRunsOnly) {
  client.add_mailbox("INBOX");
  fill("INBOX", 1, 2);
  auto svc = db.service(client);
  svc->sync_mailbox(client.mailbox("INBOX").info);
  {
    auto session = db.database.session();
    session.execute("INSERT INTO sync_runs (mailbox_id, epoch_id, status, start_uid, end_uid, fetched_count)\n"
                    "SELECT mailbox_id, id, 'running', 2, 2, 0 FROM mailbox_epochs");
  }
  EXPECT_EQ(MailboxSyncService::recover_interrupted_database(db.database, db.clock), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_runs WHERE status = 'failed' AND error_message = '进程在同步期间中断'\n"
                     " AND completed_at IS NOT NULL"),
            1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sync_runs WHERE status = 'succeeded'"), 1);
  EXPECT_EQ(MailboxSyncService::recover_interrupted_database(db.database, db.clock), 0);
}

TEST_F(SyncTest, OptionsAreCheckedAtConstruction) {
  struct Case {
    MailboxSyncOptions options;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{.batch_size = 0}, "batch_size 必须为正整数"},
      {{.batch_size = -1}, "batch_size 必须为正整数"},
      {{.max_message_bytes = 0}, "max_message_bytes 必须为正整数"},
      {{.retention_days = -1}, "retention_days 不能为负数"},
  };
  for (const auto& c : cases) {
    try {
      db.service(client, c.options);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
