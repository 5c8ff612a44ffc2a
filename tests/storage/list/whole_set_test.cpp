// The two shapes of a list condition (the per-row form pages use and the
// whole-set form behind totals, locate, page jumps and id sets) must select
// the same messages, and whole-set results reused from the cache must never
// outlive a change of the archive.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config/settings.h"
#include "fixture.h"
#include "storage/flat_pages.h"
#include "storage/list_cache.h"
#include "storage/mail_list.h"
#include "support/wal_sync_probe.h"

namespace brevant::storage {
namespace {

using namespace list_test;
using Ids = std::set<std::int64_t>;

Ids ids_of(Connection& conn, const Condition& where) {
  Sql sql("SELECT m.id FROM message_artifacts m WHERE ");
  sql << where;
  Ids out;
  auto stmt = conn.prepare(sql);
  for (const Row& r : stmt.rows()) out.insert(r.get<std::int64_t>(0));
  return out;
}

// The same selection without its archive: nothing cached, the SQL numbering.
Selection uncached(const Selection& s) { return Selection{s.from, s.where}; }

// Messages spread over two accounts and every kind of location the scope
// rules distinguish: several roles, transient-only copies, copies that are
// gone or in a retired epoch, no copy at all, sends of each outcome from
// either account, local states, shared and missing sent times.
class VariedArchive : public ::testing::Test {
 protected:
  VariedArchive() {
    settings.mail_groups.path = (groups_dir / "mail-groups.yaml").string();
    const char* roles[] = {"inbox", "sent", "archive", "trash", "junk", "drafts"};
    for (const char* account : {"a@example.com", "b@example.com"}) {
      for (const char* role : roles) epochs.push_back(archive.mailbox(account, role));
    }
    retired = archive.mailbox("a@example.com", "inbox", "Old INBOX");
    const char* subjects[] = {"invoice march", "weekly report", "hello", "Invoice April", "季度预算"};
    const char* statuses[] = {"accepted", "complete", "failed", "unknown"};
    // Each draw is a statement of its own: the order of a call's arguments
    // is the compiler's, and the archive the cases below were written
    // against must not depend on it.
    std::uint32_t r = 12345;
    auto next = [&r] {
      r = r * 1103515245u + 12345u;
      return (r >> 8) & 0xffff;
    };
    for (int i = 0; i < 90; ++i) {
      Msg msg;
      msg.subject = std::string(subjects[next() % 5]);
      if (next() % 9 == 0) msg.subject.reset();
      msg.from = {{"", next() % 3 == 0 ? "boss@corp.example" : "friend@mail.example"}};
      if (next() % 4 == 0) msg.cc = {{"", "abc@cc.example"}};
      // A few share a time; some have none.
      if (next() % 7 != 0) {
        const int second = static_cast<int>(next() % 2);
        msg.sent_at = at(static_cast<int>(next() % 30), second);
      }
      msg.body = std::string(next() % 2 ? "body with ab inside" : "plain");
      Id id = archive.add(msg);
      ids.push_back(id);
      const int copies = static_cast<int>(next() % 4);  // 0 to 3
      for (int c = 0; c < copies; ++c) archive.place(epochs[next() % epochs.size()], id);
      if (next() % 6 == 0) archive.place(retired, id);
      if (next() % 8 == 0) {
        archive.place(epochs[next() % epochs.size()], id);
        archive.conn().execute(
            "UPDATE mailbox_entries SET remote_state = 'gone' WHERE id = (SELECT max(id) FROM mailbox_entries)");
      }
      if (next() % 3 == 0) {
        const bool hidden = next() % 4 == 0;
        const bool starred = next() % 2;
        archive.state(id, next() % 2, starred, hidden);
      }
      if (next() % 5 == 0) {
        const char* status = statuses[next() % 4];
        archive.send_attempt(next() % 2 ? "a@example.com" : "b@example.com", id, status);
      }
    }
    // A send attempt without a message must not change any result.
    archive.send_attempt("a@example.com", ids[0], "failed");
    archive.conn().exec("UPDATE send_attempts SET artifact_id = NULL WHERE id = (SELECT max(id) FROM send_attempts)");
    archive.conn().execute("UPDATE mailbox_epochs SET status = 'retired' WHERE id = ?", retired);

    MailGroupSet set;
    set.groups = {MailGroup{.group_id = "bills",
                            .name = "Bills",
                            .rules = {GroupRuleSpec{"subject", "contains", {"invoice"}}}}};
    save_group_set(settings.mail_groups.path, set);
  }

  MailListParams params() const { return MailListParams{}; }

  Archive archive;
  test::TempDir groups_dir;
  config::Settings settings;
  MailQueryHost host{archive.db(), settings};
  std::vector<Id> epochs;
  Id retired = 0;
  std::vector<Id> ids;
};

std::string describe(const MailListParams& p) {
  return "role=" + p.mailbox_role.value_or("-") + " direction=" + p.direction.value_or("-") +
         " visibility=" + p.visibility + " group=" + p.group.value_or("-") + " account=" + p.account.value_or("-") +
         " q=" + p.q.value_or("-") + " contact=" + p.contact.value_or("-") + " domain=" + p.domain.value_or("-");
}

std::vector<MailListParams> parameter_table() {
  std::vector<MailListParams> table;
  auto add = [&](auto edit) {
    MailListParams p;
    edit(p);
    table.push_back(p);
  };
  add([](MailListParams&) {});
  add([](MailListParams& p) { p.visibility = "hidden"; });
  add([](MailListParams& p) { p.visibility = "all"; });
  add([](MailListParams& p) { p.direction = "incoming"; });
  add([](MailListParams& p) { p.direction = "sent"; });
  add([](MailListParams& p) { p.direction = "sent"; p.account = "b@example.com"; });
  add([](MailListParams& p) { p.account = "a@example.com"; });
  add([](MailListParams& p) { p.account = "b@example.com"; p.visibility = "all"; });
  add([](MailListParams& p) { p.mailbox_role = "trash"; });
  add([](MailListParams& p) { p.mailbox_role = "inbox"; p.account = "a@example.com"; });
  add([](MailListParams& p) { p.mailbox_role = "drafts"; p.direction = "sent"; });
  add([](MailListParams& p) { p.group = "unread"; });
  add([](MailListParams& p) { p.group = "unread"; p.account = "b@example.com"; });
  add([](MailListParams& p) { p.group = "starred"; p.visibility = "all"; });
  add([](MailListParams& p) { p.group = "starred"; });
  add([](MailListParams& p) { p.group = "starred"; p.visibility = "hidden"; p.account = "a@example.com"; });
  add([](MailListParams& p) { p.group = "unread"; p.mailbox_role = "archive"; });
  add([](MailListParams& p) { p.visibility = "hidden"; p.mailbox_role = "trash"; });
  add([](MailListParams& p) { p.group = "bills"; });
  add([](MailListParams& p) { p.group = "bills"; p.direction = "incoming"; });
  add([](MailListParams& p) { p.q = "invoice"; });
  add([](MailListParams& p) { p.q = "ab"; p.account = "a@example.com"; });
  add([](MailListParams& p) { p.q = "abc"; p.direction = "incoming"; });
  add([](MailListParams& p) { p.contact = "boss@corp.example"; p.contact_side = "from"; });
  add([](MailListParams& p) { p.domain = "cc.example"; p.visibility = "all"; });
  add([](MailListParams& p) { p.q = "季度预"; });
  add([](MailListParams& p) { p.q = "季度预"; p.mailbox_role = "inbox"; p.visibility = "all"; });
  add([](MailListParams& p) { p.q = "report"; p.account = "b@example.com"; });
  return table;
}

TEST_F(VariedArchive, BothShapesSelectTheSameMessagesAsTheScopeRules) {
  ASSERT_TRUE(fts_ready(archive.db()));
  auto& conn = archive.conn();
  const Ids everything(ids.begin(), ids.end());
  int non_trivial = 0;
  int counted = 0;
  int subtracted = 0;
  for (const auto& p : parameter_table()) {
    SCOPED_TRACE(describe(p));
    Selection s = mail_list_statement(host, p);
    ASSERT_TRUE(s.whole_set.has_value());
    const Ids rows = ids_of(conn, s.where);
    EXPECT_EQ(ids_of(conn, *s.whole_set), rows);
    EXPECT_EQ(matching_ids(conn, s), rows);
    EXPECT_EQ(statement_total(conn, s), static_cast<std::int64_t>(rows.size()));
    // The counting shape, led by one of its sets, selects the same rows.
    if (s.count_set) {
      EXPECT_EQ(ids_of(conn, *s.count_set), rows);
      ++counted;
    }
    // What the total subtracts from all messages is exactly the rest.
    if (s.left_out) {
      Ids rest;
      std::set_difference(everything.begin(), everything.end(), rows.begin(), rows.end(),
                          std::inserter(rest, rest.end()));
      Sql sql("SELECT * FROM (");
      sql << *s.left_out << ")";
      std::vector<std::int64_t> left_out;
      auto stmt = conn.prepare(sql);
      for (const Row& r : stmt.rows()) left_out.push_back(r.get<std::int64_t>(0));
      EXPECT_EQ(Ids(left_out.begin(), left_out.end()), rest);
      EXPECT_EQ(left_out.size(), rest.size());  // each once
      ++subtracted;
    }
    if (!rows.empty() && rows != everything) ++non_trivial;
  }
  // The fixture must tell the rules apart, or the comparison proves nothing.
  EXPECT_GT(non_trivial, 15);
  // Hidden mail, the starred and unread groups.
  EXPECT_GE(counted, 6);
  // The default view.
  EXPECT_GE(subtracted, 1);

  // The public scope rules against their whole-set forms in the default,
  // account and sent views.
  MailListParams all;
  all.visibility = "all";
  EXPECT_EQ(ids_of(conn, *mail_list_statement(host, all).whole_set), ids_of(conn, not_transient_only()));
  all.account = "a@example.com";
  EXPECT_EQ(ids_of(conn, *mail_list_statement(host, all).whole_set),
            ids_of(conn, account_scoped_criteria("a@example.com")));
  all.account.reset();
  all.direction = "sent";
  EXPECT_EQ(ids_of(conn, *mail_list_statement(host, all).whole_set), ids_of(conn, sent_artifact_criteria()));
}

// The query plans of every statement `read` runs on `conn`, one line each.
std::string plans_of(Connection& conn, const std::function<void()>& read) {
  std::vector<std::string> statements;
  sqlite3_trace_v2(
      conn.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* stmt, void*) {
        static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
      },
      &statements);
  read();
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
  std::string plans;
  for (const std::string& sql : statements) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn.handle(), ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sql;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      plans += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      plans += "\n";
    }
    sqlite3_finalize(stmt);
  }
  return plans;
}

// A search's total and whole ordered list probe its sets with each message's
// id, which the sent-time index carries: read over that narrow index, never
// by visiting every wide message row. With hidden mail's set to drive the
// count, that set's members are looked up by the table's key instead.
TEST_F(VariedArchive, ASearchCountsOverTheSentTimeIndexNotTheMessageRows) {
  auto& conn = archive.conn();
  auto with = [](auto edit) {
    MailListParams p;
    edit(p);
    return p;
  };
  struct Case {
    MailListParams params;
    const char* reads;
  };
  const Case cases[] = {
      {with([](MailListParams& p) { p.q = "invoice"; }), "ix_message_artifacts_sent_at"},
      {with([](MailListParams& p) { p.q = "weekly report"; p.mailbox_role = "inbox"; p.account = "a@example.com"; }),
       "ix_message_artifacts_sent_at"},
      {with([](MailListParams& p) { p.q = "季度预"; p.direction = "sent"; }), "ix_message_artifacts_sent_at"},
      {with([](MailListParams& p) { p.q = "invoice"; p.visibility = "hidden"; }), "SEARCH m USING INTEGER PRIMARY KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.params));
    const Selection s = mail_list_statement(host, c.params);
    list_cache::clear();
    std::int64_t total = -1;
    const std::string plans = plans_of(conn, [&] { total = statement_total(conn, s); });
    EXPECT_EQ(total, static_cast<std::int64_t>(ids_of(conn, s.where).size()));
    EXPECT_NE(plans.find(c.reads), std::string::npos) << plans;
    EXPECT_EQ(("\n" + plans).find("\nSCAN m\n"), std::string::npos) << plans;
  }
}

// A page's items carry their latest classification, looked up by the page's
// own messages: never by walking every classification of the archive, which
// costs a list page some milliseconds per hundred thousand classified mails.
TEST_F(VariedArchive, APageLooksUpTheClassificationsOfItsOwnMessagesOnly) {
  auto& conn = archive.conn();
  const Selection s = mail_list_statement(host, params());
  list_cache::clear();
  std::size_t items = 0;
  const std::string plans = plans_of(conn, [&] { items = flat_list_page(conn, s, std::nullopt, 10).page.items.size(); });
  EXPECT_EQ(items, 10u);
  EXPECT_NE(plans.find("SEARCH r USING INDEX ix_analysis_runs_lookup (artifact_id=?"), std::string::npos) << plans;
  EXPECT_EQ(plans.find("ix_analysis_runs_task_status"), std::string::npos) << plans;
}

// Locate and page jumps read only the rows before their target, or the whole
// ordered list (which they keep), or a kept list; all three agree with one
// numbering query over the whole set.
TEST_F(VariedArchive, LocateAndPageJumpsAgreeWithTheNumberingQueryWhicheverWayTheyRead) {
  auto& conn = archive.conn();
  struct Way {
    const char* name;
    std::int64_t shallow_rows;
    bool keep;  // a page jump first keeps the whole list
  };
  for (const Way& way : {Way{"rows before", 5000, false}, Way{"whole list", 1, false}, Way{"kept list", 5000, true}}) {
    SCOPED_TRACE(way.name);
    set_list_tuning({.shallow_rows = way.shallow_rows});
    for (const auto& p : parameter_table()) {
      SCOPED_TRACE(describe(p));
      Selection s = mail_list_statement(host, p);
      for (int limit : {4}) {
        for (Id id : {ids[0], ids[45], ids[89]}) {
          list_cache::clear();
          if (way.keep) (void)flat_page_cursors(conn, s, "m.sent_at", "m.id", limit, 1000);
          auto got = flat_locate(conn, s, id, limit);
          auto want = flat_locate(conn, uncached(s), id, limit);
          ASSERT_EQ(got.has_value(), want.has_value());
          if (!got) continue;
          EXPECT_EQ(got->page, want->page);
          EXPECT_EQ(got->index_in_page, want->index_in_page);
          EXPECT_EQ(got->cursors, want->cursors);
        }
        for (std::int64_t page : {1, 3, 40}) {
          list_cache::clear();
          EXPECT_EQ(flat_page_cursors(conn, s, "m.sent_at", "m.id", limit, page),
                    flat_page_cursors(conn, uncached(s), "m.sent_at", "m.id", limit, page));
        }
      }
    }
  }
  set_list_tuning({});
}

// Pages read through a window of a few messages (so that most fall back to
// the whole-set form, some widen the window once, some not; a search tests
// only its matches among the window's rows, kept or read afresh) and pages
// of the per-row form alone agree page by page, each with its total.
TEST_F(VariedArchive, PagesAgreeWhicheverFormReadsThem) {
  auto& conn = archive.conn();
  using Pages = std::vector<std::pair<std::vector<Id>, std::optional<std::string>>>;
  auto walk = [&](const Selection& s) {
    Pages pages;
    std::optional<std::string> cursor;
    do {
      auto both = flat_list_page(conn, s, keyset_before(cursor), 10);
      EXPECT_EQ(both.total, statement_total(conn, uncached(s)));
      std::vector<Id> rows;
      for (const auto& r : both.page.rows) rows.push_back(r.id);
      cursor = both.page.next_cursor;
      pages.emplace_back(std::move(rows), cursor);
    } while (cursor && pages.size() <= ids.size());  // a cursor that does not advance ends too
    return pages;
  };
  // Every other view of the table (the fallback does not depend on the
  // view), and every search.
  const auto table = parameter_table();
  int searches = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& p = table[i];
    SCOPED_TRACE(describe(p));
    Selection s = mail_list_statement(host, p);
    if (i % 2 != 0 && !s.match_window) continue;
    if (s.match_window) ++searches;
    const Pages plain = walk(uncached(s));
    for (std::int64_t window : {3, 7, 14, 1000}) {
      set_list_tuning({.row_form_window = window});
      for (bool kept : {false, true}) {  // the matches read afresh, then kept ones
        if (!kept) list_cache::clear();
        EXPECT_EQ(walk(s), plain) << "window " << window << (kept ? ", kept" : "");
      }
    }
    set_list_tuning({});
  }
  // Chinese and ASCII terms, in the default view and within scopes.
  EXPECT_GE(searches, 5);
}

// A search's kept matches serve only the state they were read from: a new
// matching message committed afterwards is on the next first page and in its
// total, and a snapshot begun before that commit still reads the old state.
TEST_F(VariedArchive, KeptMatchesNeverOutliveACommit) {
  auto& db = archive.db();
  MailListParams p;
  p.q = "季度预";
  const Selection s = mail_list_statement(host, p);
  ASSERT_TRUE(s.match_window);
  auto first_page = [&](Session& session) { return flat_list_page(session, s, std::nullopt, 5); };
  Session reader = db.session();
  const auto before = first_page(reader);
  ASSERT_FALSE(before.page.rows.empty());
  {
    // The whole ordered list of the search is kept (it answers the total
    // and the page).
    auto token = list_cache::token_for(db, reader);
    ASSERT_TRUE(token);
    EXPECT_TRUE(list_cache::find_order(*token, list_cache::key_of(s, s.whole_set_where(), "m.sent_at,m.id")));
  }

  Session old_state = db.session();
  auto snapshot = old_state.begin_read();
  const auto in_snapshot = first_page(old_state);  // starts the snapshot
  Msg msg;
  msg.subject = std::string("季度预算 新");
  msg.sent_at = at(60);
  const Id added = archive.add(msg);

  const auto after = first_page(reader);
  ASSERT_FALSE(after.page.rows.empty());
  EXPECT_EQ(after.page.rows.front().id, added);
  EXPECT_EQ(after.total, before.total + 1);
  const auto still_old = first_page(old_state);
  EXPECT_EQ(still_old.total, before.total);
  ASSERT_EQ(still_old.page.rows.size(), in_snapshot.page.rows.size());
  for (std::size_t i = 0; i < still_old.page.rows.size(); ++i) {
    EXPECT_EQ(still_old.page.rows[i].id, in_snapshot.page.rows[i].id);
  }
  snapshot.commit();
}

TEST_F(VariedArchive, PageJumpChainsWalkLikeManualPaging) {
  auto& conn = archive.conn();
  // The chain walks the same pages that manual paging does.
  Selection s = mail_list_statement(host, params());
  auto chain = flat_page_cursors(conn, s, "m.sent_at", "m.id", 5, 10000);
  std::optional<std::string> cursor;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    EXPECT_EQ(chain[k], cursor) << "page " << k + 1;
    cursor = flat_list_page(conn, s, keyset_before(cursor), 5).page.next_cursor;
  }
  EXPECT_FALSE(cursor.has_value());
}

// Each write below changes the default view's total; a count cached before
// it must not be answered after it.
TEST_F(VariedArchive, EveryCommitInvalidatesCachedResults) {
  auto& db = archive.db();
  auto total = [&] {
    Session session = db.session();
    return statement_total(session, mail_list_statement(host, params()));
  };
  auto write = [&](SqlText sql, Id id) {
    Session writer = db.session();
    auto tx = writer.begin_write();
    writer.execute(sql, id);
    tx.commit();
  };

  // The count is kept: a second call finds it under the current token.
  std::int64_t before = total();
  {
    Session session = db.session();
    Selection s = mail_list_statement(host, params());
    auto token = list_cache::token_for(db, session);
    ASSERT_TRUE(token);
    EXPECT_EQ(list_cache::find_total(*token, list_cache::key_of(s, s.whole_set_where(), "m.sent_at,m.id")), before);
  }

  const Id visible = *ids_of(archive.conn(), mail_list_statement(host, params()).where).begin();
  write("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 0, 0, 1) "
        "ON CONFLICT (artifact_id) DO UPDATE SET is_hidden = 1",
        visible);
  EXPECT_EQ(total(), before - 1);
  write("UPDATE local_message_states SET is_hidden = 0 WHERE artifact_id = ?", visible);
  EXPECT_EQ(total(), before);

  // A location change: every copy of a message that only an inbox, sent
  // or archive copy keeps in view moves to the trash.
  const auto located = archive.conn().scalar<Id>(
      "SELECT m.id FROM message_artifacts m WHERE NOT EXISTS (SELECT 1 FROM send_attempts sa WHERE "
      "sa.artifact_id = m.id) AND NOT EXISTS (SELECT 1 FROM local_message_states st WHERE st.artifact_id = m.id "
      "AND st.is_hidden) AND EXISTS (SELECT 1 FROM mailbox_entries e JOIN mailbox_epochs ep ON ep.id = e.epoch_id "
      "JOIN mailboxes mb ON mb.id = ep.mailbox_id WHERE e.artifact_id = m.id AND e.remote_state = 'active' AND "
      "ep.status = 'active' AND mb.role IN ('inbox', 'sent', 'archive')) LIMIT 1");
  ASSERT_TRUE(located);
  write("UPDATE mailbox_entries SET epoch_id = (SELECT ep.id FROM mailbox_epochs ep JOIN mailboxes mb ON "
        "mb.id = ep.mailbox_id WHERE mb.role = 'trash' LIMIT 1) WHERE artifact_id = ?",
        *located);
  const std::int64_t moved = total();
  EXPECT_EQ(moved, before - 1);

  // A changed mail group compiles to other parameters: its own entry.
  MailListParams bills;
  bills.group = "bills";
  auto bills_total = [&] {
    Session session = db.session();
    return statement_total(session, mail_list_statement(host, bills));
  };
  const std::int64_t invoices = bills_total();
  MailGroupSet set;
  set.groups = {MailGroup{.group_id = "bills", .name = "Bills", .rules = {GroupRuleSpec{"subject", "contains", {"hello"}}}}};
  save_group_set(settings.mail_groups.path, set);
  EXPECT_NE(bills_total(), invoices);
  EXPECT_EQ(bills_total(), static_cast<std::int64_t>(ids_of(archive.conn(), mail_list_statement(host, bills).where).size()));

  // A new message without any location shows in the default view.
  const std::int64_t with_new = moved + 1;
  {
    Session writer = db.session();
    auto tx = writer.begin_write();
    MessageArtifact a;
    a.raw_blob_id = insert_blob(writer, Blob{.sha256 = std::string(64, 'f'), .relative_key = "sha256/ff", .size = 1});
    a.raw_sha256 = std::string(64, 'f');
    a.parser_version = "5";
    insert_artifact(writer, a);
    tx.commit();
  }
  EXPECT_EQ(total(), with_new);

  // A send attempt's status change alone moves a message into the sent view.
  MailListParams sent;
  sent.direction = "sent";
  auto sent_total = [&] {
    Session session = db.session();
    return statement_total(session, mail_list_statement(host, sent));
  };
  const std::int64_t sent_before = sent_total();
  {
    Session writer = db.session();
    auto tx = writer.begin_write();
    writer.exec(
        "UPDATE send_attempts SET status = 'complete' WHERE id = (SELECT sa.id FROM send_attempts sa "
        "WHERE sa.status IN ('failed', 'unknown') AND sa.artifact_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
        "mailbox_entries e JOIN mailbox_epochs ep ON ep.id = e.epoch_id JOIN mailboxes mb ON mb.id = ep.mailbox_id "
        "WHERE e.artifact_id = sa.artifact_id AND e.remote_state = 'active' AND ep.status = 'active' AND "
        "mb.role = 'sent') AND NOT EXISTS (SELECT 1 FROM send_attempts o WHERE o.artifact_id = sa.artifact_id AND "
        "o.status IN ('accepted', 'complete')) LIMIT 1)");
    ASSERT_EQ(writer.changes(), 1);
    tx.commit();
  }
  EXPECT_EQ(sent_total(), sent_before + 1);
}

// A read snapshot (the flat list's total and page) is served from the cache
// only before its first read, and then with the state it reads itself: a
// commit after the snapshot began never shows in it, from the cache or not.
TEST_F(VariedArchive, AReadSnapshotIsServedOnlyTheStateItReads) {
  auto& db = archive.db();
  Selection s = mail_list_statement(host, params());
  const std::string key = list_cache::key_of(s, s.whole_set_where(), "m.sent_at,m.id");
  std::int64_t before = 0;
  {
    Session warm = db.session();
    before = statement_total(warm, s);
  }

  Session reader = db.session();
  auto snapshot = reader.begin_read();
  auto token = list_cache::token_for(db, reader);
  ASSERT_TRUE(token);
  EXPECT_EQ(list_cache::find_total(*token, key), before);
  EXPECT_EQ(statement_total(reader, s), before);

  {
    Session writer = db.session();
    auto tx = writer.begin_write();
    writer.execute("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 0, 0, 1) "
                   "ON CONFLICT (artifact_id) DO UPDATE SET is_hidden = 1",
                   *ids_of(writer, s.where).begin());
    tx.commit();
  }
  // The snapshot has read: no token, and its own count is the old state.
  EXPECT_FALSE(list_cache::token_for(db, reader));
  EXPECT_EQ(statement_total(reader, s), before);
  snapshot.commit();

  // A snapshot begun after the commit gets the new state, never the old entry.
  auto later = reader.begin_read();
  auto next = list_cache::token_for(db, reader);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *token);
  EXPECT_EQ(statement_total(reader, s), before - 1);
  later.commit();
  Session fresh = db.session();
  EXPECT_EQ(statement_total(fresh, s), before - 1);
}

// Runs `between` after the COMMIT of the transaction it watches and before
// the watch's last look (another process committing just then).
class WatchWithCommitBetween final : public WriteObserver {
 public:
  WatchWithCommitBetween(ArchiveDatabase& db, Connection& conn, std::function<void()> between)
      : watch_(db, conn), between_(std::move(between)) {}
  void before_commit() override { watch_.before_commit(); }
  void after_commit() override {
    between_();
    watch_.after_commit();
  }

 private:
  list_cache::CommitWatch watch_;
  std::function<void()> between_;
};

// One write transaction of the fixture's connection (watched, as every
// archive connection's are); `between` runs after the commit and before the
// watch's last look.
template <class Writes>
void watched_commit(Archive& archive, Writes writes, const std::function<void()>& between = {}) {
  auto& conn = archive.conn();
  if (between) {
    conn.observe_writes([&](Connection& c) { return std::make_unique<WatchWithCommitBetween>(archive.db(), c, between); });
  }
  auto tx = conn.begin_write();
  writes();
  tx.commit();
  if (between) list_cache::watch_writes(archive.db(), conn);
}

// A commit of another process: a connection of its own, not the archive's,
// so nothing watches it.
void foreign_write(ArchiveDatabase& db, SqlText sql, Id id) {
  Connection writer = Connection::open(db.db_path(), {.create = false});
  configure_archive_connection(writer);
  auto tx = writer.begin_write();
  writer.execute(sql, id);
  tx.commit();
}

constexpr SqlText kHide =
    "INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 0, 0, 1) "
    "ON CONFLICT (artifact_id) DO UPDATE SET is_hidden = 1";

// Totals (and a search's matches) kept before a commit and carried across
// it, or read afresh after it, always equal the count of the rows the view
// selects now, whatever the commit did: only added messages (in every kind
// of place, matching searches or not), changed a mailbox's sync cursor,
// changed flags, moved, hid or unhid old mail, retired an epoch, or raced
// with another connection's commit; and a commit of another connection.
TEST_F(VariedArchive, TotalsCarriedAcrossCommitsEqualFreshCounts) {
  auto& db = archive.db();
  auto& conn = archive.conn();
  // Few enough views that each one's total and matches stay kept from one
  // commit to the next (the cache keeps a few of each); every view of the
  // table once at the end.
  std::vector<MailListParams> views(6);
  views[1].q = "季度预";
  views[2].q = "invoice";
  views[2].direction = "incoming";
  views[3].group = "unread";
  views[4].mailbox_role = "trash";
  views[5].account = "b@example.com";
  views[5].visibility = "all";
  Session reader = db.session();
  auto check = [&](const char* after, const std::vector<MailListParams>& table) {
    SCOPED_TRACE(after);
    for (const auto& p : table) {
      SCOPED_TRACE(describe(p));
      const Selection s = mail_list_statement(host, p);
      const auto got = flat_list_page(reader, s, std::nullopt, 5);
      EXPECT_EQ(got.total, static_cast<std::int64_t>(ids_of(conn, s.where).size()));
      const auto want = flat_list_page(conn, uncached(s), std::nullopt, 5).page;
      ASSERT_EQ(got.page.rows.size(), want.rows.size());
      for (std::size_t i = 0; i < want.rows.size(); ++i) EXPECT_EQ(got.page.rows[i].id, want.rows[i].id);
    }
  };
  check("nothing", views);  // and keeps their totals and match sets
  int day = 40;
  auto add = [&](const char* subject, std::optional<Id> epoch, bool hidden) {
    Msg msg;
    msg.subject = std::string(subject);
    msg.sent_at = at(day++);
    const Id id = archive.add(msg);
    if (epoch) archive.place(*epoch, id);
    if (hidden) archive.state(id, false, true, true);
    return id;
  };
  // epochs: a@ inbox, sent, archive, trash, junk, drafts, then b@ the same.
  watched_commit(archive, [&] {
    add("季度预算 new", epochs[0], false);
    add("invoice only in the trash", epochs[3], false);
    add("weekly report hidden", epochs[7], true);
    add("no place at all", std::nullopt, false);
    const Id twice = add("invoice in two places", epochs[9], false);
    archive.place(epochs[4], twice);
  });
  check("messages added", views);
  watched_commit(archive, [&] {
    conn.execute("UPDATE mailbox_epochs SET last_fetched_uid = 99 WHERE id = ?", epochs[0]);
    add("季度预算 after the cursor", epochs[6], false);
  });
  check("a cursor moved", views);
  watched_commit(archive, [&] {
    add("invoice beside a flag change", epochs[0], false);
    conn.execute("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 1, 1, 0) "
                 "ON CONFLICT (artifact_id) DO UPDATE SET is_read = 1 - is_read, is_starred = 1 - is_starred",
                 ids[3]);
  });
  check("an old message's flags", views);
  watched_commit(archive, [&] {
    conn.execute("UPDATE mailbox_entries SET epoch_id = ? WHERE artifact_id = ?", epochs[3], ids[10]);
  });
  check("an old message moved to the trash", views);
  watched_commit(archive, [&] { conn.execute(kHide, ids[20]); });
  check("an old message hidden", views);
  watched_commit(archive, [&] {
    add("invoice beside a copy", epochs[6], false);
    archive.place(epochs[6], ids[25]);  // the same bytes fetched from another mailbox
  });
  check("an old message gained a location", views);
  watched_commit(archive, [&] {
    add("季度预算 beside an unhide", epochs[1], false);
    conn.execute("DELETE FROM local_message_states WHERE artifact_id = ?", ids[20]);
  });
  check("an old message's state deleted", views);
  foreign_write(db, kHide, ids[30]);
  check("another connection's commit", views);
  watched_commit(
      archive, [&] { add("invoice racing", epochs[0], false); },
      [&] { foreign_write(db, kHide, ids[40]); });
  check("another connection committing right after", views);
  watched_commit(archive, [&] {
    conn.execute("UPDATE mailbox_epochs SET status = 'retired' WHERE id = ?", epochs[2]);
  });
  check("an epoch retired", views);
  watched_commit(archive, [&] { conn.execute("UPDATE mailboxes SET role = 'junk' WHERE id = (SELECT mailbox_id FROM "
                                             "mailbox_epochs WHERE id = ?)", epochs[6]); });
  check("a mailbox's role changed", views);
  check("all of it", parameter_table());
}

// The same, seen from the cache: a total kept alone (no order beside it)
// reaches the next state only across a watched commit that only added
// messages, as the kept total plus the added messages the view holds; after
// any other commit the total is read afresh. A planted wrong total shows
// which happened.
TEST_F(VariedArchive, AKeptTotalIsCarriedOnlyAcrossACommitThatOnlyAdded) {
  auto& db = archive.db();
  auto& conn = archive.conn();
  const Selection s = mail_list_statement(host, params());
  ASSERT_TRUE(s.per_message);
  const std::string key = list_cache::key_of(s, s.whole_set_where(), "m.sent_at,m.id");
  Session reader = db.session();
  auto total = [&] { return flat_list_page(reader, s, std::nullopt, 5).total; };
  const auto fresh = [&] { return static_cast<std::int64_t>(ids_of(conn, s.where).size()); };
  constexpr std::int64_t kPlanted = 100000;
  auto plant = [&] {
    list_cache::clear();
    auto token = list_cache::current_token(db);
    ASSERT_TRUE(token);
    list_cache::store_total(*token, key, kPlanted);
    ASSERT_EQ(total(), kPlanted);
  };
  auto add = [&](std::optional<Id> epoch) {
    Msg msg;
    msg.sent_at = at(50);
    const Id id = archive.add(msg);
    if (epoch) archive.place(*epoch, id);
    return id;
  };

  plant();
  Id trash_only = 0;
  watched_commit(archive, [&] {
    add(epochs[0]);                  // shown
    add(std::nullopt);               // shown: no location at all
    trash_only = add(epochs[3]);     // left out: only in the trash
  });
  EXPECT_EQ(total(), kPlanted + 2);

  struct Case {
    const char* name;
    std::function<void()> writes;
    std::function<void()> between;
  };
  const std::vector<Case> cases = {
      {"flag change", [&] { add(epochs[0]); conn.execute(kHide, ids[5]); }, {}},
      {"move", [&] { conn.execute("UPDATE mailbox_entries SET epoch_id = ? WHERE artifact_id = ?", epochs[5], ids[6]); },
       {}},
      {"state deleted", [&] { conn.execute("DELETE FROM local_message_states WHERE artifact_id = ?", ids[5]); }, {}},
      {"location added", [&] { add(epochs[0]); archive.place(epochs[0], trash_only); }, {}},
      {"epoch retired", [&] { conn.execute("UPDATE mailbox_epochs SET status = 'retired' WHERE id = ?", epochs[8]); },
       {}},
      {"commit racing", [&] { add(epochs[0]); }, [&] { foreign_write(db, kHide, ids[7]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant();
    watched_commit(archive, c.writes, c.between);
    EXPECT_EQ(total(), fresh());
  }
  plant();
  foreign_write(db, kHide, ids[8]);
  EXPECT_EQ(total(), fresh());
}

// A transaction large enough to spill its pages before it commits starts
// the log afresh on the way once everything in it has been copied back:
// readers see a new version then, with nothing committed. Results kept
// before it are still carried past it, not read afresh.
TEST_F(VariedArchive, ACommitThatStartsTheLogAfreshIsStillFollowed) {
  auto& db = archive.db();
  auto& conn = archive.conn();
  const Selection s = mail_list_statement(host, params());
  const std::string key = list_cache::key_of(s, s.whole_set_where(), "m.sent_at,m.id");
  Session reader = db.session();
  auto total = [&] { return flat_list_page(reader, s, std::nullopt, 5).total; };
  constexpr std::int64_t kPlanted = 100000;
  for (const bool spills : {false, true}) {
    SCOPED_TRACE(spills ? "spilled and started the log afresh" : "committed in one go");
    list_cache::clear();
    auto token = list_cache::current_token(db);
    ASSERT_TRUE(token);
    list_cache::store_total(*token, key, kPlanted);
    ASSERT_EQ(total(), kPlanted);
    conn.checkpoint_passive();  // the whole log copied back: the next writer may start it afresh
    if (spills) conn.exec("PRAGMA cache_size = 8");
    watched_commit(archive, [&] {
      Msg msg;
      msg.sent_at = at(50);
      archive.place(epochs[0], archive.add(msg));
      // Rows no list reads, enough to fill the cache many times over.
      conn.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
          "INSERT INTO blacklist_entries (address, display_name) "
          "SELECT 'spill' || i || '-' || hex(randomblob(4)) || '@example.com', hex(randomblob(300)) FROM n");
    });
    conn.exec("PRAGMA cache_size = -2000");
    EXPECT_EQ(total(), kPlanted + 1);
  }
}

// The archive's connections opened under a probe through which a test acts
// in the middle of a commit's writes.
struct ProbedFiles {
  test::WalSyncProbe probe;
};
class ProbedArchive : protected ProbedFiles, public VariedArchive {};

// A commit that writes in one go, onto a log wholly copied back, starts the
// log afresh at its first write: a reader beginning then sees a version of
// its own, still the state before the commit. Results kept under it are
// carried to the commit's state, and results kept before the commit are
// carried to it.
TEST_F(ProbedArchive, AReaderAtACommitsFreshStartOfTheLogIsFollowed) {
  auto& db = archive.db();
  auto& conn = archive.conn();
  const Selection s = mail_list_statement(host, params());
  const std::string key = list_cache::key_of(s, s.whole_set_where(), "m.sent_at,m.id");
  Session reader = db.session();
  constexpr std::int64_t kPlanted = 100000;
  for (const bool kept_at_start : {false, true}) {
    SCOPED_TRACE(kept_at_start ? "kept at the fresh start, read after the commit"
                               : "kept before the commit, read at the fresh start");
    list_cache::clear();
    const auto before = list_cache::current_token(db);
    ASSERT_TRUE(before);
    if (!kept_at_start) list_cache::store_total(*before, key, kPlanted);
    conn.checkpoint_passive();  // the whole log copied back: the next writer starts it afresh
    bool armed = false;
    std::optional<list_cache::Token> at_start;
    probe.before_each_change([&] {
      if (!std::exchange(armed, false)) return;
      at_start = list_cache::current_token(db);
      if (at_start && kept_at_start) list_cache::store_total(*at_start, key, kPlanted);
    });
    watched_commit(archive, [&] {
      Msg msg;
      msg.sent_at = at(50);
      archive.place(epochs[0], archive.add(msg));
      armed = true;  // nothing is written before the commit
    });
    probe.before_each_change(nullptr);
    const auto after = list_cache::current_token(db);
    ASSERT_TRUE(at_start && after);
    ASSERT_LT(before->data_version, at_start->data_version);
    ASSERT_LT(at_start->data_version, after->data_version) << "the log did not start afresh inside the commit";
    if (kept_at_start) {
      EXPECT_EQ(flat_list_page(reader, s, std::nullopt, 5).total, kPlanted + 1);
    } else {
      const auto carried = list_cache::carry_total(*at_start, key, 0, true);
      ASSERT_TRUE(carried);
      EXPECT_EQ(carried->total, kPlanted);
      EXPECT_TRUE(carried->added.empty());
    }
  }
}

// Readers waiting for the step of a commit that just ended: the first to
// wake carries the older result over it and stores it for the new state,
// which replaces the older one. The others then find that result kept for
// their own state and take it, instead of reading the list afresh.
TEST_F(VariedArchive, ACarryAskedAtAStateWhoseResultIsKeptTakesIt) {
  auto& db = archive.db();
  const Selection s = mail_list_statement(host, params());
  const std::string key = list_cache::key_of(s, s.whole_set_where(), "m.sent_at,m.id");
  const std::string expression = "\"budget\"";
  list_cache::clear();
  const auto token = list_cache::current_token(db);
  ASSERT_TRUE(token);
  auto order = std::make_shared<list_cache::OrderedKeys>();
  order->keys = KeyRuns({TimeKey{std::nullopt, 7}, TimeKey{std::nullopt, 3}});
  list_cache::store_order(*token, key, order);
  const auto ids = std::make_shared<const list_cache::IdSet>(std::vector<std::int64_t>{3, 7});
  list_cache::store_ids(*token, expression, ids);

  const auto carried = list_cache::carry_order(*token, key, s.state_flags);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->order, order);
  EXPECT_TRUE(carried->changed.empty());
  const auto total = list_cache::carry_total(*token, key, s.state_flags, true);
  ASSERT_TRUE(total);
  EXPECT_EQ(total->total, 2);
  EXPECT_TRUE(total->added.empty());
  const auto matches = list_cache::carry_ids(*token, expression, true);
  ASSERT_TRUE(matches);
  EXPECT_EQ(matches->ids, ids);
  EXPECT_TRUE(matches->added.empty() && matches->changed.empty());
}

constexpr SqlText kToggleRead =
    "INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 1, 0, 0) "
    "ON CONFLICT (artifact_id) DO UPDATE SET is_read = 1 - is_read";
constexpr SqlText kToggleStar =
    "INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 0, 1, 0) "
    "ON CONFLICT (artifact_id) DO UPDATE SET is_starred = 1 - is_starred";
constexpr SqlText kToggleHidden =
    "INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 0, 0, 1) "
    "ON CONFLICT (artifact_id) DO UPDATE SET is_hidden = 1 - is_hidden";

// The commits the service makes, as a table over the varied archive: each
// a write transaction of the fixture's connection (watched), except those
// marked as another process's or as a change the cache does not follow.
struct Commit {
  const char* name;
  std::function<void()> writes;
  bool recorded = true;  // a step kept results are carried across
  bool foreign = false;  // made on another process's connection
};

std::vector<Commit> commit_table(Archive& archive, const std::vector<Id>& ids, const std::vector<Id>& epochs) {
  auto& conn = archive.conn();
  auto active_entry = [&conn](Id id) {
    return conn.scalar<Id>(
        "SELECT e.id FROM mailbox_entries e JOIN mailbox_epochs ep ON ep.id = e.epoch_id WHERE e.artifact_id = ? "
        "AND e.remote_state = 'active' AND ep.status = 'active' ORDER BY e.id LIMIT 1",
        id);
  };
  // A move to the trash as the move and its follow-up sync write it: the
  // copy gone (with its event), then one in the trash.
  auto leave = [&conn, active_entry](Id id) {
    const auto entry = active_entry(id);
    if (!entry) return;
    conn.execute("UPDATE mailbox_entries SET remote_state = 'gone' WHERE id = ?", *entry);
    conn.execute("INSERT INTO location_events (artifact_id, mailbox_id, epoch_id, imap_uid, kind, source) "
                 "SELECT artifact_id, ep.mailbox_id, epoch_id, imap_uid, 'vanished', 'mutation' FROM mailbox_entries e "
                 "JOIN mailbox_epochs ep ON ep.id = e.epoch_id WHERE e.id = ?",
                 *entry);
  };
  auto toggle = [&conn](SqlText sql, std::vector<int> which, const std::vector<Id>& ids) {
    for (int i : which) conn.execute(sql, ids[static_cast<std::size_t>(i)]);
  };
  static int added = 0;
  auto add = [&archive](const char* subject, std::optional<Id> epoch, int day) {
    Msg msg;
    msg.subject = std::string(subject) + " " + std::to_string(++added);
    msg.sent_at = at(day);
    msg.body = std::string("ab new");
    const Id id = archive.add(msg);
    if (epoch) archive.place(*epoch, id);
    return id;
  };
  return {
      {"marked read", [=] { toggle(kToggleRead, {3, 11}, ids); }},
      {"marked unread", [=] { toggle(kToggleRead, {3}, ids); }},
      {"starred", [=] { toggle(kToggleStar, {4, 22}, ids); }},
      {"hidden", [=] { toggle(kToggleHidden, {12}, ids); }},
      {"moved to the trash", [=] { leave(ids[16]); }},
      {"its copy synced in the trash", [&archive, ids, epochs] { archive.place(epochs[3], ids[16]); }},
      {"moved back to the inbox", [=, &archive] {
         leave(ids[16]);
         archive.place(epochs[0], ids[16]);
       }},
      {"new mail", [=] {
         add("invoice new", epochs[0], 31);
         add("季度预算 new", epochs[6], 8);
         add("hidden new", std::nullopt, 2);
         add("trash new", epochs[3], 33);
       }},
      {"old mail in another account", [&archive, ids, epochs] { archive.place(epochs[7], ids[27]); }},
      {"classified", [&conn, ids] {
         conn.execute("INSERT INTO analysis_runs (artifact_id, task_type, provider, model_name, model_revision, "
                      "prompt_version, input_sha256, status, output_json) VALUES (?, 'classification', 'rules', "
                      "'rules', '1', '1', 'x', 'succeeded', '{\"category\": \"work\"}')",
                      ids[33]);
       }},
      {"a send accepted", [&conn] {
         conn.exec("UPDATE send_attempts SET status = 'accepted' WHERE id = (SELECT min(id) FROM send_attempts "
                   "WHERE status IN ('failed', 'unknown') AND artifact_id IS NOT NULL)");
       }},
      {"a subject re-derived", [&conn, ids] {
         conn.execute("UPDATE message_artifacts SET subject = 'Invoice re-derived' WHERE id = ?", ids[40]);
       }},
      {"marked all read", [&conn] {
         conn.exec("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) "
                   "SELECT id, 1, 0, 0 FROM message_artifacts WHERE id % 3 = 0 "
                   "ON CONFLICT (artifact_id) DO UPDATE SET is_read = 1");
       }},
      {"a blacklist entry", [&conn] {
         conn.exec("INSERT OR REPLACE INTO blacklist_entries (address) VALUES ('spam@bad.example')");
       }},
      {"a sync cursor", [&conn, epochs] {
         conn.execute("UPDATE mailbox_epochs SET last_fetched_uid = last_fetched_uid + 1 WHERE id = ?", epochs[0]);
       }},
      // Not followed: the cache reads afresh.
      {"another process", [&archive, ids] { foreign_write(archive.db(), kToggleHidden, ids[44]); }, false, true},
      {"a message removed", [&conn, ids] {
         // Another one each time (none the other commits name).
         static std::size_t removed = 0;
         const Id gone = ids[50 + removed++ % 40];
         for (SqlText sql : {SqlText("DELETE FROM location_events WHERE artifact_id = ?"),
                             SqlText("DELETE FROM mailbox_entries WHERE artifact_id = ?"),
                             SqlText("DELETE FROM local_message_states WHERE artifact_id = ?"),
                             SqlText("DELETE FROM analysis_runs WHERE artifact_id = ?"),
                             SqlText("DELETE FROM send_attempts WHERE artifact_id = ?"),
                             SqlText("DELETE FROM message_artifacts WHERE id = ?")}) {
           conn.execute(sql, gone);
         }
       }, false},
      {"an epoch retired or back", [&conn, epochs] {
         conn.execute("UPDATE mailbox_epochs SET status = CASE status WHEN 'active' THEN 'retired' ELSE 'active' END "
                      "WHERE id = ?",
                      epochs[8]);
       }, false},
  };
}

void add_test_groups(const config::Settings& settings) {
  MailGroupSet set;
  set.groups = {
      MailGroup{.group_id = "bills", .name = "Bills", .rules = {GroupRuleSpec{"subject", "contains", {"invoice"}}}},
      MailGroup{.group_id = "seen-reports",
                .name = "Seen reports",
                .rules = {GroupRuleSpec{"read", "is", {}}, GroupRuleSpec{"subject", "contains", {"report"}}}},
      MailGroup{.group_id = "work", .name = "Work", .rules = {GroupRuleSpec{"category", "contains", {"work"}}}},
      MailGroup{.group_id = "starred-or-attached",
                .name = "Starred",
                .rules = {GroupRuleSpec{"starred", "is", {}}, GroupRuleSpec{"keyword", "contains", {"ab"}}},
                .match = "any"}};
  save_group_set(settings.mail_groups.path, set);
}

std::vector<MailListParams> views_with_groups() {
  std::vector<MailListParams> table = parameter_table();
  for (const char* group : {"seen-reports", "work", "starred-or-attached"}) table.emplace_back().group = group;
  table.emplace_back().mailbox_role = "inbox";
  return table;
}

// Every kind of view kept (its order behind the total, pages, jumps and
// locates), a planted row no commit names added to its kept order, then a
// commit of every kind: across each one the cache follows, the kept order is
// carried (the planted row is still there) and, but for that row, equals the
// order read afresh; across the others it is read afresh.
TEST_F(VariedArchive, KeptOrdersFollowEveryKindOfCommitExactly) {
  auto& db = archive.db();
  auto& conn = archive.conn();
  add_test_groups(settings);
  const std::vector<MailListParams> table = views_with_groups();
  Session reader = db.session();
  // After every real row: undated, and below every real id.
  const TimeKey planted{std::nullopt, 0};
  auto fresh_order = [&](const Selection& s) {
    std::vector<TimeKey> keys;
    Sql sql("SELECT m.sent_at, m.id FROM message_artifacts m WHERE ");
    sql << s.where << " ORDER BY m.sent_at DESC, m.id DESC";
    auto stmt = conn.prepare(sql);
    for (const Row& r : stmt.rows()) keys.push_back(TimeKey{r.get<std::optional<UtcTime>>(0), r.get<std::int64_t>(1)});
    return keys;
  };
  // One view at a time keeps the cache from pushing out what is looked at.
  for (const auto& p : table) {
    SCOPED_TRACE(describe(p));
    for (const Commit& commit : commit_table(archive, ids, epochs)) {
      SCOPED_TRACE(commit.name);
      // Built again per commit: a commit may change the groups' conditions
      // (a cut-off) or which messages a view reads.
      const Selection s = mail_list_statement(host, p);
      const std::string key = list_cache::key_of(s, s.whole_set_where(), "m.sent_at,m.id");
      // Read afresh, so the order kept holds the planted row once.
      list_cache::clear();
      (void)flat_list_page(reader, s, std::nullopt, 4);
      {
        const auto token = list_cache::current_token(db);
        ASSERT_TRUE(token);
        auto order = list_cache::find_order(*token, key);
        ASSERT_TRUE(order);
        std::vector<TimeKey> keys = order->keys.to_vector();
        keys.push_back(planted);
        auto with_planted = std::make_shared<list_cache::OrderedKeys>(*order);
        with_planted->keys = KeyRuns(std::move(keys));
        list_cache::store_order(*token, key, with_planted);
      }
      if (commit.foreign) {
        commit.writes();
      } else {
        watched_commit(archive, commit.writes);
      }
      const auto page = flat_list_page(reader, s, std::nullopt, 4);
      std::vector<TimeKey> want = fresh_order(s);
      if (commit.recorded) want.push_back(planted);
      const auto token = list_cache::current_token(db);
      ASSERT_TRUE(token);
      const auto order = list_cache::find_order(*token, key);
      ASSERT_TRUE(order);
      EXPECT_EQ(order->keys, want);
      EXPECT_EQ(page.total, static_cast<std::int64_t>(want.size()));
      // The page cut from it is the page the rows give.
      const auto direct = flat_list_page(conn, uncached(s), std::nullopt, 4).page;
      ASSERT_EQ(page.page.rows.size(), direct.rows.size());
      for (std::size_t i = 0; i < direct.rows.size(); ++i) EXPECT_EQ(page.page.rows[i].id, direct.rows[i].id);
      EXPECT_EQ(page.page.next_cursor, direct.next_cursor);
      if (HasFailure()) return;
    }
  }
}

// A reader whose snapshot began before a commit, meeting only results
// another reader kept for the newer state, has them carried back: the
// steps between name every message whose membership (or match) differs, so
// leaving those out, the kept order (and match set) holds exactly the
// members (and matches) of the older snapshot.
TEST_F(VariedArchive, ResultsKeptForANewerStateAreCarriedBackToAnOlderSnapshot) {
  auto& db = archive.db();
  add_test_groups(settings);
  const std::vector<MailListParams> table = views_with_groups();
  auto without = [](std::vector<Id> ids, const std::vector<Id>& changed) {
    std::erase_if(ids, [&](Id id) { return std::binary_search(changed.begin(), changed.end(), id); });
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (const auto& p : table) {
    SCOPED_TRACE(describe(p));
    for (const Commit& commit : commit_table(archive, ids, epochs)) {
      if (!commit.recorded || commit.foreign) continue;
      SCOPED_TRACE(commit.name);
      list_cache::clear();
      const Selection s = mail_list_statement(host, p);
      const std::string key = list_cache::key_of(s, s.whole_set_where(), "m.sent_at,m.id");
      Session older = db.session();
      auto snapshot = older.begin_read();
      const auto token = list_cache::token_for(db, older);
      ASSERT_TRUE(token);
      watched_commit(archive, commit.writes);
      // A commit that wrote nothing here (no send left to accept) leaves
      // one state: nothing to carry.
      if (list_cache::unchanged_since(db, *token)) continue;
      Session newer = db.session();
      (void)flat_list_page(newer, s, std::nullopt, 4);
      const auto carried = list_cache::carry_order(*token, key, s.state_flags, &older);
      ASSERT_TRUE(carried);
      std::vector<Id> kept;
      for (const TimeKey& k : carried->order->keys) kept.push_back(k.id);
      const Ids members = ids_of(older, s.where);
      EXPECT_EQ(without(kept, carried->changed), without(std::vector<Id>(members.begin(), members.end()), carried->changed));
      if (s.match_window) {
        for (const std::string& expression : s.match_window->expressions) {
          SCOPED_TRACE(expression);
          const auto ids_carried = list_cache::carry_ids(*token, expression, true);
          if (!ids_carried) continue;  // the newer read kept no match set
          EXPECT_TRUE(ids_carried->added.empty());
          std::vector<Id> matches;
          auto stmt = older.prepare_cached("SELECT rowid FROM message_fts WHERE message_fts MATCH ?", expression);
          for (const Row& r : stmt.rows()) matches.push_back(r.get<std::int64_t>(0));
          EXPECT_EQ(without(ids_carried->ids->ids(), ids_carried->changed), without(matches, ids_carried->changed));
        }
      }
      snapshot.commit();
      if (HasFailure()) return;
    }
  }
}

// Every kind of view read (total, first page, a page jump's chain, a
// locate), then a commit of every kind, then read again: carried or not,
// each answer equals the uncached one of the new state.
TEST_F(VariedArchive, ResultsCarriedAcrossEveryKindOfCommitEqualFreshReads) {
  auto& db = archive.db();
  auto& conn = archive.conn();
  // Whole ordered lists behind every jump and locate, so they are kept.
  set_list_tuning({.shallow_rows = 1});
  struct Reset {
    ~Reset() { set_list_tuning({}); }
  } reset;
  // Groups that read flags, a classification and text, claiming inbox mail.
  add_test_groups(settings);
  const std::vector<MailListParams> table = views_with_groups();
  Session reader = db.session();
  struct Read {
    std::int64_t total = 0;
    std::vector<Id> page;
    std::vector<std::optional<std::string>> chain;
    std::optional<LocateResult> located;
  };
  auto read = [&](Session& session, const Selection& s, Id target) {
    Read out;
    const auto got = flat_list_page(session, s, std::nullopt, 4);
    out.total = got.total;
    for (const auto& row : got.page.rows) out.page.push_back(row.id);
    out.chain = flat_page_cursors(session, s, "m.sent_at", "m.id", 3, 4);
    out.located = flat_locate(session, s, target, 3);
    return out;
  };
  auto expect_same = [](const Read& got, const Read& want) {
    EXPECT_EQ(got.total, want.total);
    EXPECT_EQ(got.page, want.page);
    EXPECT_EQ(got.chain, want.chain);
    ASSERT_EQ(got.located.has_value(), want.located.has_value());
    if (want.located) {
      EXPECT_EQ(got.located->page, want.located->page);
      EXPECT_EQ(got.located->index_in_page, want.located->index_in_page);
      EXPECT_EQ(got.located->cursors, want.located->cursors);
    }
  };
  int turn = 0;
  for (const auto& p : table) {
    SCOPED_TRACE(describe(p));
    for (const Commit& commit : commit_table(archive, ids, epochs)) {
      SCOPED_TRACE(commit.name);
      const Selection s = mail_list_statement(host, p);
      const Selection plain = uncached(s);
      const auto members = ids_of(conn, s.where);
      const Id target = members.empty() ? ids[0] : *std::prev(members.end());
      expect_same(read(reader, s, target), read(conn, plain, target));
      if (commit.foreign) {
        commit.writes();
      } else {
        watched_commit(archive, commit.writes);
      }
      // Every third time a commit nobody watches follows (it leaves no
      // step): the carried and the fresh reads are both compared.
      if (++turn % 3 == 0) conn.execute(kToggleRead, ids[49]);
      expect_same(read(reader, s, target), read(conn, plain, target));
      if (HasFailure()) return;
    }
  }
}

// The same seen from the cache: a planted wrong order (one whose keys were
// not read in the stored time form, so it cannot be patched) survives a
// watched commit exactly when the commit changed no flag the view reads and
// no message otherwise, a planted match set any recorded commit that
// changed no message's text; any other commit gets them read afresh.
TEST_F(VariedArchive, KeptResultsAreCarriedOnlyAcrossFlagChangesTheViewDoesNotRead) {
  auto& db = archive.db();
  auto& conn = archive.conn();
  MailGroupSet set;
  set.groups = {
      MailGroup{.group_id = "bills", .name = "Bills", .rules = {GroupRuleSpec{"subject", "contains", {"invoice"}}}},
      MailGroup{.group_id = "read-mail", .name = "Read", .rules = {GroupRuleSpec{"read", "is", {}}}}};
  save_group_set(settings.mail_groups.path, set);
  struct View {
    const char* name;
    MailListParams params;
    unsigned reads;  // the flags its condition reads
  };
  std::vector<View> views(7);
  views[0] = {"default", {}, kStateHidden};
  views[1].name = "unread, every visibility";
  views[1].params.group = "unread";
  views[1].params.visibility = "all";
  views[1].reads = kStateRead;
  views[2].name = "starred";
  views[2].params.group = "starred";
  views[2].reads = kStateStarred | kStateHidden;
  views[3].name = "inbox, claimed by a group reading the read flag";
  views[3].params.mailbox_role = "inbox";
  views[3].reads = kStateRead | kStateHidden;
  views[4].name = "a search";
  views[4].params.q = "invoice";
  views[4].reads = kStateHidden;
  views[5].name = "an account, every visibility";
  views[5].params.account = "a@example.com";
  views[5].params.visibility = "all";
  views[5].reads = 0;
  views[6].name = "the user group reading the read flag";
  views[6].params.group = "read-mail";
  views[6].params.visibility = "all";
  views[6].reads = kStateRead;
  // Past the messages the cases below change.
  const auto no_state = conn.scalar<Id>(
      "SELECT max(id) FROM message_artifacts WHERE id > ? AND id NOT IN (SELECT artifact_id FROM local_message_states)",
      ids[30]);
  ASSERT_TRUE(no_state);
  const Id stateless = *no_state;
  Session reader = db.session();
  constexpr std::int64_t kPlanted = 100000;
  // A kept order of three made-up rows: a jump to page 3 of one row each
  // then walks it, where the archive's own rows give other cursors.
  const auto planted_order = std::make_shared<list_cache::OrderedKeys>(
      list_cache::OrderedKeys{{TimeKey{at(900), 9001}, TimeKey{at(800), 9002}, TimeKey{at(700), 9003}}});
  const std::vector<std::optional<std::string>> planted_chain = {
      std::nullopt, encode_time_cursor(planted_order->keys[0]), encode_time_cursor(planted_order->keys[1])};
  auto jump = [&](Session& session, const Selection& s) { return flat_page_cursors(session, s, "m.sent_at", "m.id", 1, 3); };
  // One view at a time, so nothing else pushes its entries out.
  auto plant = [&](const Selection& s) {
    (void)flat_list_page(reader, s, std::nullopt, 5);
    auto token = list_cache::current_token(db);
    ASSERT_TRUE(token);
    const std::string key = list_cache::key_of(s, s.whole_set_where(), "m.sent_at,m.id");
    list_cache::store_order(*token, key, planted_order);
    list_cache::store_total(*token, key, kPlanted);
    if (s.match_window) {
      // No matches at all: the page then shows nothing.
      for (const auto& expression : s.match_window->expressions) {
        list_cache::store_ids(*token, expression, std::make_shared<const list_cache::IdSet>(std::vector<std::int64_t>{}));
      }
    }
    ASSERT_EQ(flat_list_page(reader, s, std::nullopt, 5).total, kPlanted);
    ASSERT_EQ(jump(reader, s), planted_chain);
  };
  struct Case {
    const char* name;
    unsigned changes;  // the flags it changes; kEveryStateFlag: a message otherwise too
    std::function<void()> writes;
    std::function<void()> between;
    bool recorded = true;  // a step the cache can carry results across
  };
  const std::vector<Case> cases = {
      {"read toggled", kStateRead, [&] { conn.execute(kToggleRead, ids[3]); }, {}},
      {"starred toggled", kStateStarred, [&] { conn.execute(kToggleStar, ids[4]); }, {}},
      {"only the time of the change", 0,
       [&] { conn.exec("UPDATE local_message_states SET updated_at = datetime(updated_at, '+1 second')"); }, {}},
      // A message without state gains a row of clear flags (reading as no
      // row), which another commit then deletes.
      {"a row of clear flags", 0,
       [&] {
         if (!conn.scalar<std::int64_t>("SELECT 1 FROM local_message_states WHERE artifact_id = ?",
                                                              stateless)) {
           conn.execute("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) "
                        "VALUES (?, 0, 0, 0)",
                        stateless);
         } else {
           conn.execute("DELETE FROM local_message_states WHERE artifact_id = ?", stateless);
         }
       },
       {}},
      {"hidden", kStateHidden, [&] { conn.execute(kToggleHidden, ids[12]); }, {}},
      {"read and hidden together", kStateRead | kStateHidden,
       [&] {
         conn.execute(kToggleRead, ids[13]);
         conn.execute(kToggleHidden, ids[14]);
       },
       {}},
      {"read beside a move", kEveryStateFlag,
       [&] {
         conn.execute(kToggleRead, ids[15]);
         conn.execute("UPDATE mailbox_entries SET epoch_id = ? WHERE artifact_id = ?", epochs[3], ids[16]);
       },
       {}},
      {"read, then another process's commit right after", kEveryStateFlag,
       [&] { conn.execute(kToggleRead, ids[17]); }, [&] { foreign_write(db, kToggleStar, ids[18]); }, false},
  };
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    const Selection s = mail_list_statement(host, view.params);
    ASSERT_EQ(s.state_flags, view.reads);
    const auto fresh_chain = [&] { return jump(conn, uncached(s)); };
    const auto fresh_total = [&] { return static_cast<std::int64_t>(ids_of(conn, s.where).size()); };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      plant(s);
      watched_commit(archive, c.writes, c.between);
      const bool carried = (c.changes & view.reads) == 0 && c.changes != kEveryStateFlag;
      const auto page = flat_list_page(reader, s, std::nullopt, 5);
      if (carried) {
        // The kept order answers the total (its rows are the members).
        EXPECT_EQ(page.total, static_cast<std::int64_t>(planted_order->keys.size()));
        EXPECT_EQ(jump(reader, s), planted_chain);
      } else {
        EXPECT_EQ(page.total, fresh_total());
        EXPECT_EQ(jump(reader, s), fresh_chain());
      }
      // Matches are of the text alone: kept across any recorded commit. The
      // page shows them (none) only when the planted order was carried: a
      // fresh order answers the page itself.
      if (s.match_window) {
        EXPECT_EQ(page.page.rows.empty(), carried);
        const auto token = list_cache::current_token(db);
        ASSERT_TRUE(token);
        for (const auto& expression : s.match_window->expressions) {
          auto kept = list_cache::find_ids(*token, expression);
          if (!kept) {
            if (auto moved = list_cache::carry_ids(*token, expression, true)) kept = moved->ids;
          }
          EXPECT_EQ(kept && kept->size() == 0, c.recorded) << expression;
        }
      }
    }
    // Not carried across another process's commit, nor across a watched
    // one rolled back before another process's commit.
    plant(s);
    foreign_write(db, kToggleStar, ids[19]);
    EXPECT_EQ(flat_list_page(reader, s, std::nullopt, 5).total, fresh_total());
    plant(s);
    {
      auto tx = conn.begin_write();
      conn.execute(kToggleStar, ids[20]);
      tx.rollback();
    }
    foreign_write(db, kToggleStar, ids[21]);
    EXPECT_EQ(flat_list_page(reader, s, std::nullopt, 5).total, fresh_total());
    EXPECT_EQ(jump(reader, s), fresh_chain());
  }
}

TEST_F(VariedArchive, NoCachedAnswerInsideATransactionOrAcrossARestore) {
  auto& db = archive.db();
  Selection s = mail_list_statement(host, params());
  Session session = db.session();
  const std::int64_t before = statement_total(session, s);

  // A transaction sees its own uncommitted write, and keeps nothing.
  {
    auto tx = session.begin_write();
    session.execute("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 0, 0, 1) "
                    "ON CONFLICT (artifact_id) DO UPDATE SET is_hidden = 1",
                    *ids_of(session, s.where).begin());
    EXPECT_FALSE(list_cache::token_for(db, session));
    EXPECT_EQ(statement_total(session, s), before - 1);
    tx.rollback();
  }
  EXPECT_EQ(statement_total(session, s), before);

  // A new generation (a restore closes the database) never meets an entry
  // of the old one.
  auto token = list_cache::token_for(db, session);
  ASSERT_TRUE(token);
  db.close();
  db.initialize();
  Session fresh = db.session();
  auto next = list_cache::token_for(db, fresh);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *token);
  EXPECT_FALSE(list_cache::still_current(db, *token));
  EXPECT_FALSE(list_cache::find_total(*next, list_cache::key_of(s, s.whole_set_where(), "m.sent_at,m.id")));
}

}  // namespace
}  // namespace brevant::storage

namespace brevant::storage {
namespace {

// Both forms of a kept id set (a bitmap for dense ids, sorted ids for
// sparse ones) answer membership exactly, at the edges of the id range too.
TEST(ListCacheIdSet, HoldsExactlyItsIds) {
  constexpr std::int64_t kMax = SQLITE_INTEGER_MAX;
  std::vector<std::int64_t> dense;
  for (std::int64_t id = 1000; id < 1300; id += 2) dense.push_back(id);
  const std::vector<std::vector<std::int64_t>> table = {
      {}, {7}, {1, 2, 3, 64, 65, 127, 128}, dense, {1, std::int64_t{1} << 40}, {1, kMax - 1, kMax}, {kMax - 1, kMax}};
  for (const auto& ids : table) {
    const list_cache::IdSet set(ids);
    EXPECT_EQ(set.size(), ids.size());
    EXPECT_EQ(set.ids(), ids);
    std::set<std::int64_t> probes{0, 1, -1, kMax, kMax - 2, std::int64_t{1} << 40, (std::int64_t{1} << 40) + 1};
    for (std::int64_t id : ids) {
      probes.insert(id);
      probes.insert(id - 1);
      if (id < kMax) probes.insert(id + 1);
    }
    for (std::int64_t probe : probes) {
      const bool member = std::find(ids.begin(), ids.end(), probe) != ids.end();
      EXPECT_EQ(set.contains(probe), member) << probe << " of " << ids.size() << " ids from " << (ids.empty() ? 0 : ids[0]);
    }
  }
}

std::int64_t message_count(ArchiveDatabase& db) {
  Session s = db.session();
  return s.scalar<std::int64_t>("SELECT count(*) FROM message_artifacts").value_or(-1);
}

void add_message(Connection& conn, char fill) {
  const std::string digest(64, fill);
  MessageArtifact a;
  a.raw_blob_id = insert_blob(conn, Blob{.sha256 = digest, .relative_key = "sha256/" + digest, .size = 1});
  a.raw_sha256 = digest;
  a.parser_version = "5";
  insert_artifact(conn, a);
}

// A restore puts another file at the archive's path while the cache still
// watches the old one. Letting go of the old file must not touch the files
// now at that path (a last connection that checkpoints on close deletes the
// write-ahead log by name).
TEST(ListCacheWatcher, LettingGoOfAReplacedFileLeavesTheNewArchiveIntact) {
  list_cache::clear();
  test::TempDir dir;
  const auto path = dir.path() / "archive.sqlite3";
  ArchiveDatabase db(path.string());
  db.initialize();
  {
    Session s = db.session();
    add_message(s, 'a');
  }
  {
    Session s = db.session();
    ASSERT_TRUE(list_cache::token_for(db, s));  // now watching the first file
  }
  db.close();

  // The replacement, made elsewhere and moved into place with its companions
  // cleared, as a restore does.
  test::TempDir other_dir;
  const auto other = other_dir.path() / "archive.sqlite3";
  {
    ArchiveDatabase replacement(other.string());
    replacement.initialize();
    Session s = replacement.session();
    add_message(s, 'b');
    add_message(s, 'c');
  }
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  std::filesystem::rename(other, path);

  db.initialize();
  // A commit that stays in the new file's write-ahead log.
  Session writer = db.session();
  writer.exec("PRAGMA wal_autocheckpoint=0");
  add_message(writer, 'd');
  ASSERT_EQ(message_count(db), 3);

  {
    Session s = db.session();
    ASSERT_TRUE(list_cache::token_for(db, s));  // drops the old watcher
  }
  list_cache::clear();
  EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));
  EXPECT_EQ(message_count(db), 3);
}

}  // namespace
}  // namespace brevant::storage
