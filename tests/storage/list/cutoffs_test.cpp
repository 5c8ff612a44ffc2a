// Views bound to the clock ("within the last N days" groups, the inbox they
// claim from) keep their whole-set results while the clock moves: a result
// read with one cut-off is served at a later (or earlier) one exactly when
// no message was sent between the two, and never across a commit.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "fixture.h"
#include "storage/archive_status.h"
#include "storage/flat_pages.h"
#include "storage/group_conditions.h"
#include "storage/list_cache.h"
#include "storage/mail_list.h"

namespace brevant::storage {
namespace {

using namespace list_test;

constexpr std::string_view kCutoffSortKey = "m.sent_at,m.id";

GroupRuleSpec group_rule(std::string field, std::string op, std::vector<std::string> values = {}) {
  return GroupRuleSpec{std::move(field), std::move(op), std::move(values)};
}

// The clock stands at day 20 plus `s` seconds, so the cut-offs of 3, 5, 7
// and 10 days stand at days 17, 15, 13 and 10 plus `s`. Each of the first
// four messages lies `s` = 50, 100, 150 or 200 seconds past one of those
// days: moving the clock across that second moves exactly one cut-off over
// exactly one message.
class MovingCutoffs : public ::testing::Test {
 protected:
  MovingCutoffs() {
    settings.mail_groups.path = (groups_dir / "mail-groups.yaml").string();
    const Id inbox = archive.mailbox("a@example.com", "inbox");
    auto add = [&](std::optional<UtcTime> sent, const char* from, bool in_inbox) {
      const Id id = archive.add(Msg{.from = {{"", from}}, .sent_at = sent});
      if (in_inbox) archive.place(inbox, id);
      return id;
    };
    add(at(10, 50), "boss@corp.example", true);      // the 10-day cut-off at s = 50
    add(at(13, 100), "friend@mail.example", true);   // the 7-day one at s = 100
    add(at(15, 150), "friend@mail.example", true);   // the 5-day one at s = 150
    add(at(17, 200), "friend@mail.example", true);   // the 3-day one at s = 200
    add(at(19), "boss@corp.example", true);
    add(at(2), "boss@corp.example", true);
    add(std::nullopt, "boss@corp.example", true);
    add(at(18), "friend@mail.example", false);
    archive.state(add(at(16), "friend@mail.example", true), true, false, false);

    MailGroupSet set;
    set.groups = {
        MailGroup{.group_id = "week", .name = "Week", .rules = {group_rule("date", "within_last", {"7"})}},
        // Two cut-offs: (the last 3 days or from the boss) within the last 10.
        MailGroup{.group_id = "window",
                  .name = "Window",
                  .rules = {GroupBlock{"any", {group_rule("date", "within_last", {"3"}),
                                               group_rule("sender", "contains", {"boss@"})}},
                            group_rule("date", "within_last", {"10"})}},
    };
    save_group_set(settings.mail_groups.path, set);
    groups = set.groups;
  }
  ~MovingCutoffs() override { set_list_tuning({}); }

  void at_second(int s) { clock.set(at(20, s)); }

  struct View {
    const char* name;
    std::function<Selection()> selection;
  };
  // The group lists, the inbox (which each group's claim takes mail from:
  // every cut-off negated) and a negated cut-off of its own.
  std::vector<View> views() {
    return {
        {"week", [this] { return mail_list_statement(host, MailListParams{.group = "week"}); }},
        {"window", [this] { return mail_list_statement(host, MailListParams{.group = "window"}); }},
        {"inbox", [this] { return mail_list_statement(host, MailListParams{.mailbox_role = "inbox"}); }},
        {"not within 5 days",
         [this] {
           const Condition within = group_leaf_condition(group_rule("date", "within_last", {"5"}), {.clock = &clock});
           const Condition older = !within.null_as_false();
           return message_selection(older, older, &archive.db());
         }},
    };
  }

  // Whether a result kept for the view is served now, without reading.
  bool kept_now(const Selection& s) {
    Session session = archive.db().session();
    const auto token = list_cache::token_for(archive.db(), session);
    EXPECT_TRUE(token);
    if (!token) return false;
    return list_cache::find_total(*token, list_cache::key_of(s, s.whole_set_where(), kCutoffSortKey)).has_value();
  }

  // Every answer of the cached paths against the same view read afresh.
  void expect_exact(const Selection& s) {
    const Selection fresh{s.from, s.whole_set_where()};
    Session session = archive.db().session();
    const auto ids = matching_ids(session, fresh);
    EXPECT_EQ(statement_total(session, s), static_cast<std::int64_t>(ids.size()));
    EXPECT_EQ(flat_list_page(session, s, std::nullopt, 2).total, static_cast<std::int64_t>(ids.size()));
    EXPECT_EQ(flat_page_cursors(session, s, "m.sent_at", "m.id", 1, 100),
              flat_page_cursors(session, fresh, "m.sent_at", "m.id", 1, 100));
  }

  // The sidebar counts against each group's list read afresh.
  void expect_counts_exact() {
    const MailGroupCounts counts = count_mail_groups(host, groups);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      Session session = archive.db().session();
      const auto ids = matching_ids(session, mail_list_statement(host, MailListParams{.group = groups[i].group_id}));
      std::int64_t unread = 0;
      for (Id id : ids) {
        unread += session.scalar<std::int64_t>("SELECT count(*) FROM local_message_states WHERE artifact_id = ? AND "
                                               "is_read", id) == 0;
      }
      EXPECT_EQ(counts.groups[i], (GroupCount{static_cast<std::int64_t>(ids.size()), unread})) << groups[i].group_id;
    }
    Session session = archive.db().session();
    const auto exclusion = inbox_exclusion_filter(host);
    const ArchiveStatusCounts fresh = load_status_counts(session, exclusion, &clock);
    const StatusOverview kept = load_status_overview(archive.db(), exclusion, &clock);
    EXPECT_EQ(kept.counts.incoming, fresh.incoming);
    EXPECT_EQ(kept.counts.unread, fresh.unread);
    EXPECT_EQ(kept.counts.account_unreads, fresh.account_unreads);
  }

  Archive archive;
  test::TempDir groups_dir;
  config::Settings settings;
  ManualClock clock{at(20)};
  MailQueryHost host{archive.db(), settings, &clock};
  std::vector<MailGroup> groups;
};

TEST_F(MovingCutoffs, KeptResultsFollowTheClockExactlyAndOnlyWhileNoMessageWasSentBetween) {
  // A jump of any depth reads the whole ordered list and keeps it.
  set_list_tuning({.shallow_rows = 1});
  struct Step {
    int second;
    // Which views' kept results still hold (week, window, inbox, not-5).
    bool kept[4];
    const char* why;
  };
  const Step steps[] = {
      {10, {true, true, true, true}, "no message sent within any cut-off's move"},
      {50, {true, true, true, true}, "the 10-day cut-off reaches a message's own sent time, which it still takes"},
      {51, {true, false, false, true}, "the 10-day cut-off passes that message"},
      {100, {true, true, true, true}, "nothing between"},
      {101, {false, true, false, true}, "the 7-day cut-off passes a message"},
      {40, {false, false, false, true}, "back in time: both passed again, the other way"},
      {250, {false, false, false, false}, "every cut-off passes its message"},
  };
  // Each step moves the clock and checks every view: whether a kept result
  // was served, and that every answer equals a fresh read.
  auto walk = [&](const auto& table) {
    for (const Step& step : table) {
      at_second(step.second);
      const auto all = views();
      for (std::size_t v = 0; v < all.size(); ++v) {
        SCOPED_TRACE(std::string(all[v].name) + " at s = " + std::to_string(step.second) + ": " + step.why);
        const Selection s = all[v].selection();
        EXPECT_EQ(kept_now(s), step.kept[v]);
        expect_exact(s);
      }
      expect_counts_exact();
    }
  };
  at_second(0);
  for (const View& view : views()) {
    SCOPED_TRACE(view.name);
    const Selection s = view.selection();
    EXPECT_FALSE(kept_now(s));
    expect_exact(s);
  }
  expect_counts_exact();
  walk(steps);

  // A commit ends every kept result, whatever the cut-offs do; a message
  // sent within the next move of the 7-day cut-off then ends those again.
  archive.place(archive.mailbox("a@example.com", "inbox", "INBOX 2"), archive.add(Msg{.sent_at = at(13, 300)}));
  at_second(260);
  for (const View& view : views()) {
    SCOPED_TRACE(std::string(view.name) + " after a commit");
    const Selection s = view.selection();
    EXPECT_FALSE(kept_now(s));
    expect_exact(s);
  }
  const Step after[] = {
      {270, {true, true, true, true}, "nothing between"},
      {400, {false, true, false, true}, "the 7-day cut-off passes the new message"},
  };
  walk(after);
}

// A reader whose snapshot began before a commit another connection made
// since (the watcher has moved past its state) still has kept orders served
// at a moved cut-off, probed in its own snapshot; exactly while no message
// of that snapshot was sent between. Without the snapshot nothing is served.
TEST_F(MovingCutoffs, AReaderBehindTheNewestCommitIsServedAtAMovedCutoffFromItsOwnSnapshot) {
  set_list_tuning({.shallow_rows = 1});
  at_second(0);
  const auto all = views();
  std::vector<std::string> kept_keys;
  for (const View& view : all) {
    const Selection s = view.selection();
    expect_exact(s);
    kept_keys.push_back(list_cache::key_of(s, s.whole_set_where(), kCutoffSortKey));
  }
  Session reader = archive.db().session();
  auto snapshot = reader.begin_read();
  const auto token = list_cache::token_for(archive.db(), reader);
  ASSERT_TRUE(token);
  // Sent within the 7-day cut-off's next move, in no snapshot of the reader's.
  archive.add(Msg{.sent_at = at(13, 5)});
  ASSERT_FALSE(list_cache::unchanged_since(archive.db(), *token));
  struct Move {
    int second;
    bool kept[4];  // week, window, inbox, not-5
  };
  for (const Move& move : {Move{10, {true, true, true, true}}, Move{51, {true, false, false, true}}}) {
    at_second(move.second);
    const auto moved = views();
    for (std::size_t v = 0; v < moved.size(); ++v) {
      SCOPED_TRACE(std::string(moved[v].name) + " at s = " + std::to_string(move.second));
      const Selection s = moved[v].selection();
      const std::string key = list_cache::key_of(s, s.whole_set_where(), kCutoffSortKey);
      EXPECT_EQ(list_cache::find_order(*token, key), nullptr);
      const auto order = list_cache::find_order(*token, key, &reader);
      ASSERT_EQ(order != nullptr, move.kept[v]);
      if (!order) continue;
      std::vector<Id> want;
      Sql sql("SELECT m.id FROM message_artifacts m WHERE ");
      sql << s.whole_set_where() << " ORDER BY m.sent_at DESC, m.id DESC";
      auto stmt = reader.prepare(sql);
      for (const Row& r : stmt.rows()) want.push_back(r.get<std::int64_t>(0));
      std::vector<Id> got;
      for (const TimeKey& k : order->keys) got.push_back(k.id);
      EXPECT_EQ(got, want);
    }
  }
  snapshot.commit();
}

// The keys: a view's key at another cut-off differs only in the cut-off's
// value; a key holds for another only with the same stable part, and keys
// of views without cut-offs are exactly as they were.
TEST_F(MovingCutoffs, KeysSetCutoffsApartAndHoldOnlyForTheSameView) {
  at_second(0);
  const Selection week0 = views()[0].selection();
  const Selection window0 = views()[1].selection();
  at_second(10);
  const Selection week1 = views()[0].selection();
  const std::string k0 = list_cache::key_of(week0, week0.whole_set_where(), kCutoffSortKey);
  const std::string k1 = list_cache::key_of(week1, week1.whole_set_where(), kCutoffSortKey);
  const std::string other = list_cache::key_of(window0, window0.whole_set_where(), kCutoffSortKey);
  EXPECT_NE(k0, k1);
  EXPECT_EQ(list_cache::stable_part(k0), list_cache::stable_part(k1));
  EXPECT_NE(list_cache::stable_part(k0), list_cache::stable_part(other));

  Session session = archive.db().session();
  const auto token = list_cache::token_for(archive.db(), session);
  ASSERT_TRUE(token);
  EXPECT_TRUE(list_cache::holds_for(*token, k0, k1));
  EXPECT_FALSE(list_cache::holds_for(*token, other, k1));
  at_second(101);
  const Selection week2 = views()[0].selection();
  EXPECT_FALSE(list_cache::holds_for(*token, k1, list_cache::key_of(week2, week2.whole_set_where(), kCutoffSortKey)));

  // A date before a fixed day is no cut-off: its key is the plain one.
  const Condition before = group_leaf_condition(group_rule("date", "before", {"2023-11-20"}));
  const Selection fixed = message_selection(before, before, &archive.db());
  EXPECT_TRUE(before.cutoffs().empty());
  EXPECT_EQ(list_cache::stable_part(list_cache::key_of(fixed, before)), list_cache::key_of(fixed, before));
}

}  // namespace
}  // namespace brevant::storage
