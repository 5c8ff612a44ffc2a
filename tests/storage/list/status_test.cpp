/*
 * Checks the numbers shown about an archive: the status overview, storage by month, classification
 * breakdown, shareable totals, and the group, unread and starred counts. A test fills its own
 * archive with messages, places them in mailboxes and sets their states, then compares the counts
 * with hand-worked figures. Where a count has a list view behind it, the test also runs the list
 * statement and requires the same number of messages. Mail groups reach the code under test
 * through a file, so they have to be saved before a count or list that depends on them.
 */
#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "fixture.h"
#include "storage/archive_status.h"
#include "storage/flat_pages.h"
#include "storage/mail_list.h"

namespace brevant::storage {
namespace {

using namespace list_test;

// Returns the instant it was built with on each call, so a window measured back from now has the
// same edges in every run.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(UtcTime t) : t_(t) {}
  UtcTime now() const override { return t_; }

 private:
  UtcTime t_;
};

// Builds one group rule. The values may be empty, as in the rule "starred is", which needs no
// operand.
GroupRuleSpec leaf(std::string field, std::string op, std::vector<std::string> values) {
  return GroupRuleSpec{std::move(field), std::move(op), std::move(values)};
}

// Holds one archive with its settings and a fixed clock. The helpers write rows with plain SQL
// where a test needs a state such as a failed run or a chosen blob size.
class ArchiveStatus : public ::testing::Test {
 protected:
  // The path is set in the constructor body, after host was built from settings, so the group
  // tests depend on host seeing this later value.
  ArchiveStatus() { settings.mail_groups.path = (groups_dir / "mail-groups.yaml").string(); }

  // Saves a set holding just this list. The list statement gets a group by its id alone, so the
  // group's rules must be in this file before listed() is asked for it.
  void groups(std::vector<MailGroup> list) {
    MailGroupSet set;
    set.groups = std::move(list);
    save_group_set(settings.mail_groups.path, set);
  }
  // The exclusion is built from the saved groups at the time of the call, so groups() has to come
  // first. Passing false gives no exclusion, and claimed messages then count as ordinary inbox
  // mail.
  ArchiveStatusCounts counts(bool with_exclusion = true) {
    auto exclusion = with_exclusion ? inbox_exclusion_filter(host) : std::nullopt;
    return load_status_counts(archive.conn(), exclusion, &clock);
  }
  // Takes an epoch id, which is what archive.mailbox() returns. The result is dereferenced
  // unchecked, so the epoch must exist.
  Id mailbox_of(Id epoch) { return *archive.conn().scalar<Id>("SELECT mailbox_id FROM mailbox_epochs WHERE id = ?", epoch); }
  // The status is 'succeeded' even without a completion time, so a run passed as nullopt differs
  // from the others by its NULL completed_at alone.
  void sync_run(Id epoch, std::optional<UtcTime> completed) {
    archive.conn().execute(
        "INSERT INTO sync_runs (mailbox_id, epoch_id, status, start_uid, end_uid, fetched_count, completed_at) "
        "VALUES (?, ?, 'succeeded', 1, 1, 0, ?)",
        mailbox_of(epoch), epoch, completed ? SqlValue(format_db_time(*completed)) : SqlValue(nullptr));
  }
  // Changes the recorded size of the message's raw blob, not its bytes. Two messages sharing a
  // blob would both change.
  void raw_size(Id artifact, std::int64_t size) {
    archive.conn().execute(
        "UPDATE blobs SET size = ? WHERE id = (SELECT raw_blob_id FROM message_artifacts WHERE id = ?)", size,
        artifact);
  }
  // The defaults give a succeeded classification. A missing output is stored as SQL NULL, which is
  // not the same as text that fails to parse.
  void classification(Id artifact, std::optional<std::string> output, std::string status = "succeeded",
                      std::string task = "classification") {
    archive.conn().execute(
        "INSERT INTO analysis_runs (artifact_id, task_type, provider, model_name, model_revision, prompt_version, "
        "input_sha256, status, output_json) VALUES (?, ?, 'p', 'm', 'r', 'v1', 'x', ?, ?)",
        artifact, task, status, output ? SqlValue(*output) : SqlValue(nullptr));
  }
  // The yardstick for the counts: how many distinct messages the list view with these parameters
  // selects.
  std::size_t listed(const MailListParams& p) { return matching_ids(archive.conn(), mail_list_statement(host, p)).size(); }

  Archive archive;
  test::TempDir groups_dir;
  config::Settings settings;
  // Must stay below archive and settings: members are initialised in the order they are declared,
  // and host is built from both.
  MailQueryHost host{archive.db(), settings};
  FixedClock clock{at(30)};
};

TEST_F(ArchiveStatus, AnEmptyArchiveCountsNothing) {
  ArchiveStatusCounts c = counts();
  EXPECT_EQ(c.messages + c.locations + c.blob_count + c.blob_bytes + c.incoming + c.unread + c.starred + c.sent, 0);
  EXPECT_FALSE(c.last_sync_at);
  EXPECT_TRUE(c.account_unreads.empty());
  EXPECT_TRUE(c.account_sync.empty());
  EXPECT_TRUE(c.activity.empty());
  MonthlyStorage storage = monthly_storage(archive.conn());
  EXPECT_TRUE(storage.months.empty());
  EXPECT_EQ(storage.undated, (StorageBucket{0, 0}));
  // With a total of 0 nothing is left unclassified, so not even an empty bucket appears.
  EXPECT_TRUE(classification_breakdown(classification_run_rows(archive.conn()), 0).empty());
  ShareableStats share = shareable_stats(archive.conn());
  EXPECT_EQ(share.messages + share.sent + share.incoming + share.blob_bytes + share.analysis_runs, 0);
  EXPECT_FALSE(share.earliest);
  EXPECT_FALSE(share.latest);
  EXPECT_EQ(count_unread_inbox(host), 0);
  EXPECT_EQ(count_starred_messages(host), (GroupCount{0, 0}));
}

// One archive with each rule of the overview in it: a message in two
// accounts' inboxes, a read one, a hidden one, one claimed by a user group,
// a hidden starred one, a sent one and a location that is gone.
TEST_F(ArchiveStatus, OverviewFollowsTheInboxViewRules) {
  const std::string a = "a@example.com", b = "b@example.com";
  Id inbox_a = archive.mailbox(a, "inbox");
  Id inbox_b = archive.mailbox(b, "inbox");
  Id sent_a = archive.mailbox(a, "sent");
  Id trash_a = archive.mailbox(a, "trash");

  // One message in two places, which is why the seven messages below make eight locations.
  Id both = archive.add(Msg{.sent_at = at(1)});
  archive.place(inbox_a, both);
  archive.place(inbox_b, both);
  Id read = archive.add(Msg{.sent_at = at(2)});
  archive.place(inbox_a, read);
  // The three flags are read, starred and hidden, in that order.
  archive.state(read, true, false, false);
  Id hidden = archive.add(Msg{.sent_at = at(3)});
  archive.place(inbox_b, hidden);
  archive.state(hidden, false, false, true);
  Id claimed = archive.add(Msg{.from = {{"", "claimed@lists.example"}}, .sent_at = at(4)});
  archive.place(inbox_a, claimed);
  Id starred_hidden = archive.add(Msg{.sent_at = at(5)});
  archive.place(trash_a, starred_hidden);
  archive.state(starred_hidden, false, true, true);
  Id sent = archive.add(Msg{.sent_at = at(6)});
  archive.place(sent_a, sent);
  Id gone = archive.add(Msg{.sent_at = at(7)});
  archive.place(inbox_a, gone);
  // The entry row stays and is merely marked gone, so it still counts as a location but no longer
  // puts the message in the inbox.
  archive.conn().execute("UPDATE mailbox_entries SET remote_state = 'gone' WHERE artifact_id = ?", gone);
  raw_size(sent, 1000);

  groups({MailGroup{.group_id = "lists", .name = "Lists", .rules = {leaf("sender", "contains", {"claimed@"})}}});

  ArchiveStatusCounts c = counts();
  EXPECT_EQ(c.messages, 7);
  EXPECT_EQ(c.locations, 8);
  EXPECT_EQ(c.blob_count, 7);
  // Six blobs keep the fixture's 10 bytes and the sent one was set to 1000, giving 1060.
  EXPECT_EQ(c.blob_bytes, 6 * 10 + 1000);
  EXPECT_EQ(c.incoming, 2);  // both (once), read
  EXPECT_EQ(c.unread, 1);    // both
  EXPECT_EQ(c.starred, 1);   // hidden and transient-only, still counted here
  EXPECT_EQ(c.sent, 1);
  // A message in both inboxes counts once for each account here, so these figures add up to 2
  // while the overall unread count is 1.
  EXPECT_EQ(c.account_unreads, (std::map<std::string, std::int64_t>{{a, 1}, {b, 1}}));
  EXPECT_EQ(static_cast<std::size_t>(c.incoming), listed(MailListParams{.mailbox_role = "inbox"}));

  // Without the exclusion the claimed message is an inbox message like any.
  ArchiveStatusCounts open = counts(false);
  // The claimed message is unread and sits in a's inbox, so incoming goes from 2 to 3, unread from
  // 1 to 2 and a's own count from 1 to 2, while b's stays at 1.
  EXPECT_EQ(open.incoming, 3);
  EXPECT_EQ(open.unread, 2);
  EXPECT_EQ(open.account_unreads, (std::map<std::string, std::int64_t>{{a, 2}, {b, 1}}));

  // The built-in unread group and the contact counts never exclude claims.
  EXPECT_EQ(count_unread_inbox(host), 2);
  EXPECT_EQ(count_unread_inbox(host, b), 1);
  // The message in both inboxes was added without a sender and shows up under the fixture's
  // default, alice. It counts once although it has two inbox copies.
  EXPECT_EQ(unread_inbox_by_sender(host),
            (std::map<std::string, std::int64_t>{{"alice@example.com", 1}, {"claimed@lists.example", 1}}));
  EXPECT_EQ(static_cast<std::size_t>(count_unread_inbox(host)),
            listed(MailListParams{.group = std::string(UNREAD_GROUP_ID)}));

  // The starred group shows visible messages only.
  EXPECT_EQ(count_starred_messages(host), (GroupCount{0, 0}));
}

TEST_F(ArchiveStatus, EachAccountGetsItsOwnLatestSync) {
  const std::string a = "a@example.com", b = "b@example.com";
  Id inbox_a = archive.mailbox(a, "inbox");
  Id sent_a = archive.mailbox(a, "sent");
  Id inbox_b = archive.mailbox(b, "inbox");
  // An account with a mailbox but no sync run must be absent from the result, not present with an
  // empty time.
  archive.mailbox("c@example.com", "inbox");
  sync_run(inbox_a, at(1));
  sync_run(sent_a, at(3));
  sync_run(inbox_a, std::nullopt);  // still running
  sync_run(inbox_b, at(2));
  ArchiveStatusCounts c = counts();
  // The latest run is taken over all of an account's mailboxes: a's comes from its sent box at day
  // 3, not from its inbox at day 1.
  EXPECT_EQ(c.account_sync, (std::map<std::string, UtcTime>{{a, at(3)}, {b, at(2)}}));
  EXPECT_EQ(c.last_sync_at, at(3));
}

TEST_F(ArchiveStatus, ActivityCoversThirteenDaysBackToTheSecond) {
  using std::chrono::seconds;
  const UtcTime now = clock.now();
  const UtcTime edge = now - std::chrono::days(13);
  archive.add(Msg{.sent_at = edge - seconds(1)});  // just outside
  archive.add(Msg{.sent_at = edge});                // on the edge: inside
  archive.add(Msg{.sent_at = now - seconds(5)});
  archive.add(Msg{.sent_at = now - seconds(6)});
  archive.add(Msg{.sent_at = std::nullopt});
  archive.add(Msg{.sent_at = at(2)});  // long ago
  ArchiveStatusCounts c = counts();
  // The first ten characters of the stored time text are its date.
  auto day = [](UtcTime t) { return format_db_time(t).substr(0, 10); };
  // The window starts at a second, not at a date: the earlier message of the
  // edge's date is left out.
  ASSERT_EQ(day(edge), day(edge - seconds(1))) << "fixture clock must not sit at midnight";
  // Newest day first, and days without messages get no entry. The edge's date counts 1 because the
  // message one second earlier is outside the window; the undated message appears nowhere.
  EXPECT_EQ(c.activity, (std::vector<std::pair<std::string, std::int64_t>>{{day(now), 2}, {day(edge), 1}}));
}

TEST_F(ArchiveStatus, ClassificationBreakdown) {
  using Rows = std::vector<ClassificationRunRow>;
  using Buckets = std::vector<CategoryCount>;
  // A null pointer becomes a run without output, as a NULL output_json would be read.
  auto run = [](Id id, const char* output) {
    return ClassificationRunRow{id, output ? std::optional<std::string>(output) : std::nullopt};
  };
  const std::string none(kUnclassifiedCategory);
  struct Case {
    const char* name;
    Rows rows;
    std::int64_t total;
    Buckets want;
  };
  // The unclassified count is the total less the messages that have a category. In the first case
  // 10 - 5 = 5; in the merging case 5 - 3 = 2 are added to the one message already filed under
  // that name, giving 3. Rows are taken in order and the last usable category of a message wins,
  // so message 2 in the second case moves from B to A.
  const Case cases[] = {
      {"unclassified bucket sorted by its count",
       {run(1, R"({"category": "A"})"), run(2, R"({"category": "A"})"), run(3, R"({"category": "A"})"),
        run(4, R"({"category": "B"})"), run(5, R"({"category": "B"})")},
       10,
       {{none, 5}, {"A", 3}, {"B", 2}}},
      {"broken or category-less later runs keep the earlier category",
       {run(1, R"({"category": "A"})"), run(1, "{not json"), run(1, R"({"category": ""})"), run(1, nullptr),
        run(1, R"(["category"])"), run(2, R"({"category": "B"})"), run(2, R"({"category": "A"})")},
       2,
       {{"A", 2}}},
      {"ties keep the order first met, a new unclassified bucket last",
       {run(7, R"({"category": "Z"})"), run(3, R"({"category": "M"})")},
       3,
       {{"Z", 1}, {"M", 1}, {none, 1}}},
      {"unclassified merges into a category of that name",
       {run(1, R"({"category": "未分类"})"), run(2, R"({"category": "A"})"), run(3, R"({"category": "A"})")},
       5,
       {{none, 3}, {"A", 2}}},
      {"a non-text category counts as its text", {run(1, R"({"category": 7})")}, 1, {{"7", 1}}},
      {"a total below the classified count adds no bucket", {run(1, R"({"category": "A"})")}, 0, {{"A", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(classification_breakdown(c.rows, c.total), c.want) << c.name;
}

TEST_F(ArchiveStatus, ClassificationRowsAreSucceededClassificationsInIdOrder) {
  Id m = archive.add(Msg{});
  classification(m, R"({"category": "A"})");
  classification(m, R"({"category": "B"})", "failed");
  classification(m, R"({"category": "C"})", "succeeded", "summary");
  classification(m, std::nullopt);
  // The failed run and the summary are left out, but a succeeded classification without output is
  // kept as an empty value.
  EXPECT_EQ(classification_run_rows(archive.conn()),
            (std::vector<ClassificationRunRow>{{m, R"({"category": "A"})"}, {m, std::nullopt}}));
  // Three of the four runs succeeded. This figure takes in other tasks too, so the summary counts
  // here.
  EXPECT_EQ(shareable_stats(archive.conn()).analysis_runs, 3);
}

TEST_F(ArchiveStatus, MonthlyStorageAndShareCardTakeEveryMessage) {
  // At 23:00 on the last day of January, a shift of even one hour forward would put the message
  // into February.
  auto month = [](int y, int mo, int d) {
    return UtcTime(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(23);
  };
  Id jan = archive.add(Msg{.sent_at = month(2024, 1, 31)});
  Id jan2 = archive.add(Msg{.sent_at = month(2024, 1, 1)});
  Id mar = archive.add(Msg{.sent_at = month(2023, 3, 5)});
  Id undated = archive.add(Msg{.sent_at = std::nullopt});
  Id hidden = archive.add(Msg{.sent_at = month(2024, 1, 2)});
  archive.state(hidden, false, false, true);
  raw_size(jan, 100);
  raw_size(jan2, 200);
  raw_size(mar, 5);
  raw_size(undated, 7);
  raw_size(hidden, 1);
  // Shared blobs that no message names as its raw bytes stay out of the months.
  insert_blob(archive.conn(), Blob{.sha256 = std::string(64, 'f'), .relative_key = "sha256/part", .size = 9999});

  MonthlyStorage storage = monthly_storage(archive.conn());
  // Months come in ascending order without filling the gaps. January holds 100 + 200 + 1 = 301
  // bytes, the hidden message included.
  EXPECT_EQ(storage.months, (std::vector<MonthlyStorageRow>{{"2023-03", {1, 5}}, {"2024-01", {3, 301}}}));
  EXPECT_EQ(storage.undated, (StorageBucket{1, 7}));

  Id sent_box = archive.mailbox("me@example.com", "sent");
  // Placing one message in a sent box splits the five into 1 sent and 4 incoming; the hidden and
  // undated ones are among the four.
  archive.place(sent_box, jan);
  ShareableStats share = shareable_stats(archive.conn());
  EXPECT_EQ(share.messages, 5);
  EXPECT_EQ(share.sent, 1);
  EXPECT_EQ(share.incoming, 4);
  // The messages' own blobs add up to 100 + 200 + 5 + 7 + 1 = 313. Unlike the months, this total
  // includes the blob that no message names.
  EXPECT_EQ(share.blob_bytes, 313 + 9999);
  EXPECT_EQ(share.earliest, format_iso(month(2023, 3, 5)));
  EXPECT_EQ(share.latest, format_iso(month(2024, 1, 31)));
}

TEST_F(ArchiveStatus, GroupCountsEqualTheGroupListInEachScope) {
  const std::string a = "a@example.com", b = "b@example.com";
  Id inbox_a = archive.mailbox(a, "inbox");
  Id inbox_b = archive.mailbox(b, "inbox");
  Id junk_a = archive.mailbox(a, "junk");
  auto from_shop = [&](Id epoch, bool read, bool hidden = false) {
    Id id = archive.add(Msg{.from = {{"Shop", "news@shop.example"}}, .sent_at = at(1)});
    archive.place(epoch, id);
    // A message with no flag set gets no state row, so the counts must treat a missing row as
    // unread and visible.
    if (read || hidden) archive.state(id, read, false, hidden);
    return id;
  };
  from_shop(inbox_a, false);
  from_shop(inbox_a, true);
  from_shop(inbox_b, false);
  from_shop(inbox_b, false, true);  // hidden
  from_shop(junk_a, false);         // transient only
  Id unplaced = archive.add(Msg{.from = {{"", "news@shop.example"}}, .sent_at = at(2)});
  (void)unplaced;  // no location: not transient-only, so listed without account
  archive.add(Msg{.from = {{"", "other@example.com"}}, .sent_at = at(3)});

  MailGroup shop{.group_id = "shop", .name = "Shop", .rules = {leaf("sender_domain", "contains", {"shop.example"})}};
  MailGroup empty{.group_id = "empty", .name = "Empty", .rules = {}};
  groups({shop, empty});

  const std::optional<std::string> scopes[] = {std::nullopt, a, b};
  // Pairs of total and unread. Over all accounts the two in a's inbox, the visible one in b's and
  // the unplaced one make 4, with 3 unread. The unplaced message belongs to neither account, so
  // the account totals 2 and 1 do not add up to 4.
  const GroupCount want[] = {{4, 3}, {2, 1}, {1, 1}};
  for (std::size_t i = 0; i < std::size(scopes); ++i) {
    SCOPED_TRACE(scopes[i].value_or("all accounts"));
    GroupCount got = count_group_messages(host, shop, scopes[i]);
    EXPECT_EQ(got, want[i]);
    EXPECT_EQ(static_cast<std::size_t>(got.total), listed(MailListParams{.group = "shop", .account = scopes[i]}));
    // A group without rules matches nothing, rather than everything.
    EXPECT_EQ(count_group_messages(host, empty, scopes[i]), (GroupCount{0, 0}));
  }
}

// The sidebar counts every group in one pass (more groups than one pass
// holds here) and keeps the result until the archive changes: each count is
// the one the group gets alone, and a state change shows at once.
TEST_F(ArchiveStatus, SidebarCountsInOnePassEqualEachCountAloneAndFollowChanges) {
  const std::string a = "a@example.com", b = "b@example.com";
  Id inbox_a = archive.mailbox(a, "inbox");
  Id inbox_b = archive.mailbox(b, "inbox");
  Id junk_a = archive.mailbox(a, "junk");
  auto add = [&](const std::string& from, std::optional<Id> epoch, bool read, bool starred, bool hidden) {
    Id id = archive.add(Msg{.from = {{"", from}}, .sent_at = at(1)});
    if (epoch) archive.place(*epoch, id);
    if (read || starred || hidden) archive.state(id, read, starred, hidden);
    return id;
  };
  Id shop_unread = add("news@shop.example", inbox_a, false, false, false);
  add("news@shop.example", inbox_a, true, true, false);
  add("news@shop.example", inbox_b, false, true, false);
  add("news@shop.example", inbox_b, false, false, true);  // hidden
  add("news@shop.example", junk_a, false, false, false);  // transient only
  add("news@shop.example", std::nullopt, false, false, false);
  add("x@other.example", inbox_a, false, false, false);
  add("y@other.example", inbox_b, true, false, false);

  const std::vector<MailGroup> distinct = {
      {.group_id = "shop", .name = "Shop", .rules = {leaf("sender_domain", "contains", {"shop.example"})}},
      {.group_id = "rest", .name = "Rest", .rules = {leaf("sender_domain", "not_contains", {"shop.example"})}},
      {.group_id = "empty", .name = "Empty", .rules = {}},
      {.group_id = "star", .name = "Star", .rules = {leaf("starred", "is", {})}},
  };
  groups(distinct);
  std::vector<MailGroup> many;
  // Cycles through the four kinds of group, adding a number to keep the ids distinct. These 70 are
  // counted from their rules and not saved; the list comparison uses the four saved ones.
  for (int i = 0; i < 70; ++i) {
    MailGroup g = distinct[static_cast<std::size_t>(i) % distinct.size()];
    g.group_id += std::to_string(i);
    many.push_back(std::move(g));
  }

  const std::optional<std::string> scopes[] = {std::nullopt, a, b};
  auto check = [&](const char* when) {
    for (const auto& scope : scopes) {
      SCOPED_TRACE(std::string(when) + ", " + scope.value_or("all accounts"));
      const MailGroupCounts all = count_mail_groups(host, many, scope);
      // Stops the check here on a size mismatch, since the loop below indexes the result by the
      // position of the group asked for.
      ASSERT_EQ(all.groups.size(), many.size());
      for (std::size_t i = 0; i < many.size(); ++i) {
        EXPECT_EQ(all.groups[i], count_group_messages(host, many[i], scope)) << many[i].group_id;
      }
      for (const auto& g : distinct) {
        // A group without rules is expected to count 0 and is not looked up in the list.
        const std::size_t total = g.rules.empty() ? 0 : listed(MailListParams{.group = g.group_id, .account = scope});
        EXPECT_EQ(static_cast<std::size_t>(count_group_messages(host, g, scope).total), total) << g.group_id;
      }
      EXPECT_EQ(all.starred, count_starred_messages(host, scope));
      EXPECT_EQ(static_cast<std::size_t>(all.unread_inbox),
                listed(MailListParams{.group = std::string(UNREAD_GROUP_ID), .account = scope}));
      // Asked again with nothing changed, the kept counts are the same.
      const MailGroupCounts again = count_mail_groups(host, many, scope);
      EXPECT_EQ(again.groups, all.groups);
      EXPECT_EQ(again.unread_inbox, all.unread_inbox);
    }
  };
  check("before");
  // In account a the group holds one unread and one read message. Its junk copy is transient only
  // and does not count.
  EXPECT_EQ(count_group_messages(host, distinct[0], a), (GroupCount{2, 1}));
  EXPECT_EQ(count_group_messages(host, distinct[1], a), (GroupCount{1, 1}));
  EXPECT_EQ(count_mail_groups(host, {}, a).unread_inbox, 2);

  // The counts have just been asked for and kept, so an answer reused after this write would show
  // the old figures.
  archive.state(shop_unread, true, true, false);
  check("after marking read and starred");
  // Marking the message read leaves the total at 2 and takes the unread count from 1 to 0.
  EXPECT_EQ(count_group_messages(host, distinct[0], a), (GroupCount{2, 0}));
  EXPECT_EQ(count_starred_messages(host, a), (GroupCount{2, 0}));
  EXPECT_EQ(count_mail_groups(host, {}, a).unread_inbox, 1);
}

TEST_F(ArchiveStatus, StarredCountsAndSendersCountEachMessageOnce) {
  const std::string a = "a@example.com";
  Id inbox = archive.mailbox(a, "inbox");
  // The first two senders differ just in letter case and a trailing space, so they are one address
  // and the message counts once for it. The third sender gets a count of its own.
  Id twice = archive.add(Msg{.from = {{"X", "Dup@Example.com "}, {"Y", "dup@example.com"}, {"Z", "z@example.com"}}});
  archive.place(inbox, twice);
  Id again = archive.add(Msg{.from = {{"X", "dup@example.com"}}});
  archive.place(inbox, again);
  archive.state(again, false, true, false);
  Id starred_read = archive.add(Msg{});
  archive.place(inbox, starred_read);
  archive.state(starred_read, true, true, false);

  EXPECT_EQ(unread_inbox_by_sender(host, a),
            (std::map<std::string, std::int64_t>{{"dup@example.com", 2}, {"z@example.com", 1}}));
  EXPECT_TRUE(unread_inbox_by_sender(host, "nobody@example.com").empty());
  // Both starred messages count towards the total, but one is read, so the unread part is 1.
  EXPECT_EQ(count_starred_messages(host), (GroupCount{2, 1}));
  EXPECT_EQ(count_starred_messages(host, a), (GroupCount{2, 1}));
  EXPECT_EQ(count_starred_messages(host, "b@example.com"), (GroupCount{0, 0}));
}

}  // namespace
}  // namespace brevant::storage
