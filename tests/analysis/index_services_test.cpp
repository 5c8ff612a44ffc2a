#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "analysis/contact_index_service.h"
#include "analysis/internal/thread_rows.h"
#include "analysis/thread_index_service.h"
#include "archive_fixture.h"
#include "storage/list_cache.h"
#include "storage/writers.h"
#include "utils/tasks.h"

namespace brevant::analysis {
namespace {

using storage::MessageArtifact;
using test_support::address_list;
using test_support::Archive;

UtcTime index_day(int n) { return UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) + std::chrono::days(n); }

MessageArtifact mail(std::string mid, std::string subject, std::string from, int at) {
  MessageArtifact m;
  m.rfc_message_id = std::move(mid);
  m.subject = std::move(subject);
  m.from_json = std::move(from);
  m.to_json = address_list({{"Me", "me@home.com"}});
  m.sent_at = index_day(at);
  return m;
}

struct ThreadIndexTest : ::testing::Test {
  Archive archive;
  std::atomic<int> rebuilds{0};
  ThreadIndexService service{archive.db(), archive.scope(), [this] {
                               ++rebuilds;
                               return 90;
                             }};
  storage::Id inbox = archive.mailbox("me@home.com", "INBOX", "inbox");
};

TEST_F(ThreadIndexTest, RebuildsOnlyWhenTheStampChanges) {
  auto a = archive.message(mail("a@x", "Plan", address_list({{"Ann", "ann@x.com"}}), 0));
  storage::Id entry = archive.place(inbox, a);
  auto first = service.get();
  EXPECT_EQ(service.get(), first);
  EXPECT_EQ(rebuilds, 1);

  // A new message.
  auto b = archive.message(mail("b@x", "Other", address_list({{"Bob", "bob@x.com"}}), 1));
  archive.place(inbox, b);
  auto second = service.get();
  EXPECT_NE(second, first);
  EXPECT_NE(second->thread_of(b), nullptr);
  EXPECT_EQ(service.get(), second);

  // A mailbox role change.
  {
    auto conn = archive.db().session();
    conn.execute("UPDATE mailboxes SET role = 'archive' WHERE id = (SELECT mailbox_id FROM mailbox_epochs WHERE id = ?)",
                 inbox);
  }
  auto third = service.get();
  EXPECT_NE(third, second);

  // A location gone by reconciliation: no count changes, only an event.
  archive.vanish(entry);
  auto fourth = service.get();
  EXPECT_NE(fourth, third);
  ASSERT_NE(fourth->thread_of(a), nullptr);
  EXPECT_EQ(fourth->thread_of(a)->account(), "");  // no active location left

  // A removed message.
  {
    auto conn = archive.db().session();
    conn.execute("DELETE FROM location_events WHERE artifact_id = ?", b);
    conn.execute("DELETE FROM mailbox_entries WHERE artifact_id = ?", b);
    conn.execute("DELETE FROM message_artifacts WHERE id = ?", b);
  }
  auto fifth = service.get();
  EXPECT_NE(fifth, fourth);
  EXPECT_EQ(fifth->thread_of(b), nullptr);
  EXPECT_EQ(rebuilds, 5);
}

// A commit the stamp cannot see (a local state) keeps the index; changes
// after it still show, and a reset still drops it.
TEST_F(ThreadIndexTest, ACommitOutsideTheStampKeepsTheIndexAndLaterChangesStillShow) {
  auto a = archive.message(mail("a@x", "Plan", address_list({{"Ann", "ann@x.com"}}), 0));
  archive.place(inbox, a);
  auto first = service.get();
  for (int read = 1; read >= 0; --read) {
    auto conn = archive.db().session();
    conn.execute("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, ?, 0, 0)"
                 " ON CONFLICT (artifact_id) DO UPDATE SET is_read = excluded.is_read",
                 a, read);
  }
  EXPECT_EQ(service.get(), first);
  EXPECT_EQ(service.get(), first);
  EXPECT_EQ(rebuilds, 1);

  auto b = archive.message(mail("b@x", "Re: Plan", address_list({{"Bob", "bob@x.com"}}), 1));
  archive.place(inbox, b);
  auto second = service.get();
  EXPECT_NE(second, first);
  EXPECT_NE(second->thread_of(b), nullptr);
  EXPECT_EQ(service.get(), second);

  service.reset();
  EXPECT_NE(service.get(), second);
  EXPECT_EQ(rebuilds, 3);
}

// Watched commits that changed only local state keep the index without a
// look at the stamp; one that also added a message (or touched anything
// else) is looked at, and shows.
TEST_F(ThreadIndexTest, WatchedStateChangesKeepTheIndexAndAnythingMoreShows) {
  auto a = archive.message(mail("a@x", "Plan", address_list({{"Ann", "ann@x.com"}}), 0));
  archive.place(inbox, a);
  auto first = service.get();
  // One write transaction (watched, as every archive connection's are).
  auto watched = [&](const std::function<void(storage::Session&)>& writes) {
    auto conn = archive.db().session();
    auto tx = conn.begin_write();
    writes(conn);
    tx.commit();
  };
  for (int read = 1; read >= 0; --read) {
    watched([&](storage::Session& conn) {
      conn.execute("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, ?, 1, 0)"
                   " ON CONFLICT (artifact_id) DO UPDATE SET is_read = excluded.is_read",
                   a, read);
    });
    EXPECT_EQ(service.get(), first);
  }
  EXPECT_EQ(rebuilds, 1);

  // A state change beside a new message (with no location yet): the stamp
  // counts it. The commit is a recorded step (a kept total is carried
  // across it), so only the step's own record keeps the index from
  // standing.
  const auto before = storage::list_cache::current_token(archive.db());
  ASSERT_TRUE(before);
  storage::list_cache::store_total(*before, "probe", 1);
  watched([&](storage::Session& conn) {
    conn.execute("UPDATE local_message_states SET is_starred = 0 WHERE artifact_id = ?", a);
    const std::string digest(64, 'e');
    const storage::Id blob =
        storage::insert_blob(conn, storage::Blob{.sha256 = digest, .relative_key = "sha256/" + digest, .size = 1});
    storage::insert_artifact(conn, MessageArtifact{.raw_blob_id = blob, .raw_sha256 = digest, .parser_version = "5"});
  });
  const auto after = storage::list_cache::current_token(archive.db());
  ASSERT_TRUE(after);
  ASSERT_TRUE(storage::list_cache::carry_total(*after, "probe", 0, true));
  auto second = service.get();
  EXPECT_NE(second, first);
  EXPECT_EQ(rebuilds, 2);

  // A state change beside a mailbox role change: no step at all.
  watched([&](storage::Session& conn) {
    conn.execute("UPDATE local_message_states SET is_read = 1 WHERE artifact_id = ?", a);
    conn.execute("UPDATE mailboxes SET role = 'archive' WHERE id = (SELECT mailbox_id FROM mailbox_epochs WHERE id = ?)",
                 inbox);
  });
  EXPECT_NE(service.get(), second);
  EXPECT_EQ(rebuilds, 3);
}

TEST_F(ThreadIndexTest, AccountsOfEachMessage) {
  storage::Id trash = archive.mailbox("me@home.com", "Trash", "trash");
  storage::Id other_inbox = archive.mailbox("Work@Corp.com", "INBOX", "inbox");

  auto trashed = archive.message(mail("t@x", "Junk", "[]", 0));
  archive.place(trash, trashed);
  auto both = archive.message(mail("both@x", "Shared", "[]", 1));
  archive.place(inbox, both);
  archive.place(other_inbox, both);
  auto sent = archive.message(mail("sent@x", "Sent locally", "[]", 2));
  archive.sent_by("work@corp.com", sent);
  auto nowhere = archive.message(mail("n@x", "Nowhere", "[]", 3));
  MessageArtifact broken = mail("broken@x", "Broken", "{not json", 4);
  broken.references_json = "\"<both@x>\"";
  broken.to_json = "[1, {\"address\": 7}]";
  auto bad = archive.message(broken);
  archive.place(inbox, bad);

  auto index = service.get();
  EXPECT_EQ(index->thread_of(trashed), nullptr);
  ASSERT_NE(index->thread_of(both, "me@home.com"), nullptr);
  ASSERT_NE(index->thread_of(both, "work@corp.com"), nullptr);
  EXPECT_NE(index->thread_of(both, "me@home.com"), index->thread_of(both, "work@corp.com"));
  EXPECT_EQ(index->thread_of(both)->account(), "me@home.com");
  ASSERT_NE(index->thread_of(sent), nullptr);
  EXPECT_EQ(index->thread_of(sent)->account(), "work@corp.com");
  ASSERT_NE(index->thread_of(nowhere), nullptr);
  EXPECT_EQ(index->thread_of(nowhere)->account(), "");
  ASSERT_NE(index->thread_of(bad), nullptr);
  EXPECT_EQ(index->thread_of(bad)->count(), 1u);  // broken references give no link
}

TEST_F(ThreadIndexTest, RowsReadFromTheArchive) {
  // Lists that turn unreadable after readable items lose those items too;
  // addresses are trimmed and lowered, ASCII or not; a message held by two
  // accounts gives two records with the same content.
  storage::Id other_inbox = archive.mailbox("work@corp.com", "INBOX", "inbox");
  MessageArtifact m = mail(" <a@x> ", "Subject", R"([{"address": "b@x.com"}, {"address": )", 0);
  m.references_json = R"(["<r1@x>", "", "<r2@x>", 5])";
  m.reply_to = "<p@x>";
  m.to_json = address_list({{"A", "  Ann.Lee@Example.COM "}, {"B", "ÅSA@Bolag.SE"}});
  auto id = archive.message(m);
  archive.place(inbox, id);
  archive.place(other_inbox, id);
  MessageArtifact cut = mail("c@x", "Cut", address_list({{"C", "c@x.com"}}), 1);
  cut.references_json = R"(["<r1@x>", )";
  auto cut_id = archive.message(cut);
  archive.place(inbox, cut_id);

  auto session = archive.db().session();
  auto tx = session.begin_read();
  auto records = read_thread_records(session, *archive.scope());
  ASSERT_EQ(records.size(), 3u);
  for (int k = 0; k < 2; ++k) {
    const ThreadRecord& r = records[k];
    EXPECT_EQ(r.artifact_id, id);
    EXPECT_EQ(r.account, k == 0 ? "me@home.com" : "work@corp.com");
    EXPECT_EQ(r.message_id, " <a@x> ");
    EXPECT_EQ(r.reply_to, "<p@x>");
    EXPECT_EQ(r.subject, "Subject");
    EXPECT_EQ(r.references, (std::vector<std::string>{"<r1@x>", "<r2@x>"}));
    EXPECT_TRUE(r.from_addresses.empty());
    EXPECT_EQ(r.to_addresses, (std::vector<std::string>{"ann.lee@example.com", "åsa@bolag.se"}));
    EXPECT_EQ(r.sent_at, index_day(0));
  }
  EXPECT_EQ(records[2].artifact_id, cut_id);
  EXPECT_TRUE(records[2].references.empty());
  EXPECT_EQ(records[2].from_addresses, (std::vector<std::string>{"c@x.com"}));
}

TEST_F(ThreadIndexTest, RowsReadSideBySideAreThoseOfOneSnapshot) {
  // Read by id ranges on several connections, the rows are those one
  // connection reads, also when a commit lands after the snapshot was
  // taken: one that takes the upper half's only message out of every view
  // (a range read in the newer state would lose its row), and one that
  // changes only a local state (a range may be read in the newer state).
  storage::Id work = archive.mailbox("work@corp.com", "INBOX", "inbox");
  storage::Id trash = archive.mailbox("me@home.com", "Trash", "trash");
  std::vector<storage::Id> entries;
  for (int k = 0; k < 24; ++k) {
    MessageArtifact m = mail("m" + std::to_string(k) + "@x", "Topic " + std::to_string(k % 5),
                             address_list({{"P", "P@X.com"}}), k);
    if (k > 0) m.references_json = "[\"<m" + std::to_string(k - 1) + "@x>\"]";
    const auto id = archive.message(m);
    if (k % 4 != 3) entries.push_back(archive.place(k % 3 == 0 ? work : inbox, id));
    if (k % 6 == 0) archive.place(inbox, id);
  }
  auto flatten = [](const internal::ThreadRows& rows) {
    std::vector<std::string> out;
    for (const internal::ThreadRow& r : rows.rows) {
      std::string line = std::to_string(r.artifact_id) + "|" + std::string(r.account) + "|" +
                         std::string(r.message_id.value_or("-")) + "|" + std::string(r.subject.value_or("-")) + "|";
      for (auto list : {rows.list(r.references_begin, r.references_end), rows.list(r.from_begin, r.from_end),
                        rows.list(r.to_begin, r.to_end)}) {
        for (std::string_view item : list) line += std::string(item) + ",";
        line += "|";
      }
      out.push_back(line);
    }
    return out;
  };
  std::vector<std::string> want;
  {
    auto session = archive.db().session();
    auto tx = session.begin_read();
    want = flatten(internal::read_thread_rows(session, *archive.scope()));
  }
  ASSERT_EQ(want.size(), 28u);
  enum Between { nothing, state, move };
  for (Between commit_between : {nothing, state, move}) {
    auto session = archive.db().session();
    auto tx = session.begin_read();
    const auto token = storage::list_cache::token_for(archive.db(), session);
    ASSERT_TRUE(token);
    if (commit_between == state) {
      auto conn = archive.db().session();
      auto write = conn.begin_write();
      conn.execute("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 1, 0, 0)",
                   std::int64_t{1});
      write.commit();
    }
    if (commit_between == move) {
      // The last message held by the inbox alone moves to the trash.
      const auto last = entries.back();
      archive.vanish(last);
      auto check = archive.db().session();
      const auto moved = check.scalar<std::int64_t>("SELECT artifact_id FROM mailbox_entries WHERE id = ?", last);
      archive.place(trash, *moved);
    }
    EXPECT_EQ(flatten(internal::read_thread_rows(archive.db(), session, *token, *archive.scope(), 2)), want)
        << commit_between;
  }
  auto session = archive.db().session();
  auto tx = session.begin_read();
  EXPECT_EQ(internal::read_thread_rows(session, *archive.scope()).rows.size(), want.size() - 1);
}

TEST_F(ThreadIndexTest, TwoSpellingsOfOneAccountAreOnePartition) {
  // Stored addresses differ only in case (and one sorts between them): the
  // message is threaded once under the normalised account.
  storage::Id shouting = archive.mailbox("ME@home.com", "Archive", "archive");
  storage::Id other = archive.mailbox("amy@home.com", "INBOX", "inbox");
  auto id = archive.message(mail("dup@x", "Once", "[]", 0));
  for (storage::Id epoch : {inbox, shouting, other}) archive.place(epoch, id);
  auto index = service.get();
  std::size_t mine = 0;
  for (const ThreadInfo& t : index->threads()) mine += t.account() == "me@home.com";
  EXPECT_EQ(mine, 1u);
  ASSERT_NE(index->thread_of(id, "me@home.com"), nullptr);
  EXPECT_EQ(index->thread_of(id, "me@home.com")->count(), 1u);
  EXPECT_EQ(index->threads().size(), 2u);  // me@home.com and amy@home.com
}

TEST_F(ThreadIndexTest, RepliesThreadThroughTheDatabase) {
  auto a = archive.message(mail("root@x", "Budget", address_list({{"Ann", "Ann@X.com"}}), 0));
  MessageArtifact reply = mail("reply@x", "Re: Budget", address_list({{"Bob", "bob@x.com"}}), 1);
  reply.references_json = "[\"<root@x>\"]";
  auto b = archive.message(reply);
  MessageArtifact second = mail("r2@x", "Budget", address_list({{"Bob", "bob@x.com"}}), 2);
  second.reply_to = "reply@x";
  auto c = archive.message(second);
  for (auto id : {a, b, c}) archive.place(inbox, id);
  auto index = service.get();
  ASSERT_NE(index->thread_of(c), nullptr);
  const auto members = index->thread_of(c)->member_ids();
  EXPECT_EQ(std::vector<std::int64_t>(members.begin(), members.end()), (std::vector<std::int64_t>{a, b, c}));
}

TEST_F(ThreadIndexTest, ResetDuringARebuildIsNotLostUnderAnUnchangedStamp) {
  auto a = archive.message(mail("a@x", "Before", "[]", 0));
  archive.place(inbox, a);

  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  std::atomic<bool> first{true};
  ThreadIndexService paused(archive.db(), archive.scope(), [&] {
    if (first.exchange(false)) {
      entered.set_value();
      release_future.wait();
    }
    return 90;
  });
  std::promise<std::shared_ptr<const ThreadIndex>> result;
  auto result_future = result.get_future();
  auto worker = tasks::spawn_thread("test-rebuild", [&](std::stop_token) { result.set_value(paused.get()); });
  entered.get_future().wait();
  // Re-derivation rewrites a subject without touching the stamp, then resets.
  {
    auto conn = archive.db().session();
    conn.execute("UPDATE message_artifacts SET subject = 'After' WHERE id = ?", a);
  }
  paused.reset();
  release.set_value();
  auto during = result_future.get();
  EXPECT_EQ(during->thread_of(a)->normalized_subject(), "before");
  auto after = paused.get();
  EXPECT_NE(after, during);
  EXPECT_EQ(after->thread_of(a)->normalized_subject(), "after");
  EXPECT_EQ(paused.get(), after);
}

TEST_F(ThreadIndexTest, ConcurrentCallersShareOneRebuild) {
  archive.place(inbox, archive.message(mail("a@x", "x", "[]", 0)));
  std::vector<std::future<std::shared_ptr<const ThreadIndex>>> calls;
  tasks::WorkerPool pool(4, "test-get");
  for (int i = 0; i < 8; ++i) calls.push_back(pool.submit([this] { return service.get(); }));
  auto first = calls[0].get();
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
  EXPECT_EQ(rebuilds, 1);
}

// Everything an index answers, as text: conversations in order with their
// members, send times, subject and partition, and every lookup (and the
// conversations once more as the vector a layered index copies them into).
std::string describe(const ThreadIndex& index) {
  std::ostringstream out;
  std::set<std::int64_t> ids;
  std::map<const ThreadInfo*, std::size_t> place;
  for (std::size_t p = 0; p < index.partition_count(); ++p) out << "partition " << index.partition_name(p) << "\n";
  for (std::size_t pos = 0; pos < index.size(); ++pos) {
    const ThreadInfo& t = index.at(pos);
    place[&t] = pos;
    out << t.thread_id() << " [" << t.account() << "] " << t.normalized_subject() << " p" << index.partition_of(pos) << ":";
    for (std::size_t k = 0; k < t.count(); ++k) {
      out << " " << t.member_ids()[k] << "@" << (t.member_sent(k) ? format_iso(*t.member_sent(k)) : "-");
      ids.insert(t.member_ids()[k]);
    }
    out << " |";
    for (std::int64_t id : index.members_of(pos)) out << " " << id;
    out << "\n";
  }
  auto where = [&](const ThreadInfo* t) {
    if (!t) return std::string("-");
    auto it = place.find(t);
    return it == place.end() ? std::string("?") : std::to_string(it->second);
  };
  for (std::int64_t id : ids) {
    out << id << ": thread " << where(index.thread(id)) << " of " << where(index.thread_of(id)) << " id "
        << index.thread_id_of(id).value_or(0);
    for (std::size_t p = 0; p < index.partition_count(); ++p) out << " " << where(index.thread_of(id, index.partition_name(p)));
    out << "\n";
  }
  for (const ThreadInfo& t : index.threads()) {
    out << "whole " << t.thread_id() << " [" << t.account() << "] " << t.normalized_subject() << ":";
    for (std::int64_t id : t.member_ids()) out << " " << id;
    out << "\n";
  }
  return out.str();
}

// After each change the service re-threads only the accounts it touched and
// answers exactly as a full build over the same archive.
TEST_F(ThreadIndexTest, RebuildOfTheChangedAccountsEqualsAFullBuild) {
  storage::Id trash = archive.mailbox("me@home.com", "Trash", "trash");
  storage::Id work = archive.mailbox("Work@Corp.com", "INBOX", "inbox");
  storage::Id club = archive.mailbox("club@club.org", "INBOX", "inbox");
  const std::string ann = address_list({{"Ann", "ann@x.com"}});
  const std::string bob = address_list({{"Bob", "bob@x.com"}});
  auto reply = [](std::string mid, std::string subject, std::string from, int at, const char* parent) {
    MessageArtifact m = mail(std::move(mid), std::move(subject), std::move(from), at);
    m.references_json = std::string("[\"<") + parent + ">\"]";
    return m;
  };
  std::map<std::string, storage::Id> ids;
  std::map<std::string, storage::Id> entries;
  auto add = [&](const std::string& name, MessageArtifact m, std::initializer_list<storage::Id> epochs) {
    ids[name] = archive.message(std::move(m));
    for (storage::Id epoch : epochs) entries[name + std::to_string(epoch)] = archive.place(epoch, ids[name]);
  };
  add("plan", mail("plan@x", "Plan", ann, 0), {inbox, work});
  add("plan-re", reply("plan-re@x", "Re: Plan", bob, 1, "plan@x"), {inbox});
  add("budget", mail("budget@x", "Budget", bob, 2), {work});
  add("trip", mail("trip@x", "Trip", ann, 3), {club});
  add("loose", mail("loose@x", "Loose", ann, 4), {});
  add("old", mail("old@x", "Archive me", bob, 5), {work});

  ThreadIndexService full(archive.db(), archive.scope());
  std::vector<std::string> seen;
  auto check = [&](const char* step, bool partial) {
    SCOPED_TRACE(step);
    full.reset();
    const std::string expected = describe(*full.get());
    const std::size_t all_rows = full.last_rows_read();
    EXPECT_EQ(describe(*service.get()), expected);
    if (partial) {
      EXPECT_LT(service.last_rows_read(), all_rows);
    } else {
      EXPECT_EQ(service.last_rows_read(), all_rows);
    }
    seen.push_back(expected);
  };
  check("first build", false);

  // New mail of one account: a reply to its conversation and a new one.
  add("plan-re2", reply("plan-re2@x", "Re: Plan", ann, 6, "plan-re@x"), {inbox});
  add("lunch", mail("lunch@x", "Lunch", bob, 7), {inbox});
  check("new messages", true);

  // An account gains a message that joins an old conversation of its own,
  // by reference and by subject.
  add("budget-re", reply("budget-re@x", "Re: Budget", ann, 8, "budget@x"), {work});
  add("trip-2", mail("trip2@x", "Re: Trip", bob, 9), {club});
  check("joining old conversations", true);

  // A location gone: the message leaves its account (to no account), and a
  // move to the trash takes one out of every view.
  archive.vanish(entries["trip" + std::to_string(club)]);
  archive.place(trash, ids["lunch"]);
  archive.vanish(entries["lunch" + std::to_string(inbox)]);
  check("removed locations", true);

  // An old message copied into another account, and the messages of no
  // account placed into one (none is left).
  archive.place(club, ids["old"]);
  archive.place(work, ids["loose"]);
  archive.place(work, ids["trip"]);
  check("old messages in new places", true);

  // A send of one account.
  add("sent", reply("sent@x", "Re: Plan", ann, 10, "plan-re2@x"), {});
  archive.sent_by("me@home.com", ids["sent"]);
  check("a send", true);

  // Changes the stamps cannot pin to accounts rebuild everything.
  {
    auto conn = archive.db().session();
    conn.execute("DELETE FROM location_events WHERE artifact_id = ?", ids["budget"]);
    conn.execute("DELETE FROM mailbox_entries WHERE artifact_id = ?", ids["budget"]);
    conn.execute("DELETE FROM message_artifacts WHERE id = ?", ids["budget"]);
  }
  check("a removed message", false);
  // A new mailbox holds nothing yet; a role changed reaches every message there.
  const storage::Id club_archive = archive.mailbox("club@club.org", "Archive", "archive");
  check("a new mailbox", true);
  archive.place(club_archive, ids["plan-re"]);
  check("an old message in the new mailbox", true);
  {
    auto conn = archive.db().session();
    conn.execute("UPDATE mailboxes SET role = 'trash' WHERE id = (SELECT mailbox_id FROM mailbox_epochs WHERE id = ?)",
                 club_archive);
  }
  check("a role changed", false);
  add("after", mail("after@x", "Plan", ann, 11), {club});
  check("new mail after a full build", true);
  // The steps changed the answers (the comparison had something to see).
  // The new mailbox holds nothing, and the role change takes out what was placed in it.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size() - 2);
}

// Random batches of mail, each threaded into the index the service already
// holds, and after every step the answer of a full build over the same
// archive: replies before their parents, copies of one Message-ID, mail out
// of date order, subjects merged or kept apart by a short span, mail of no
// account and mail held by two accounts; between batches the changes that
// must fall back to a rebuild (a location gone, a removed message, an old
// message in a new place, another span, a reset).
TEST(ThreadIndexAddedMail, EveryStepEqualsAFullBuild) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Archive archive;
    std::vector<storage::Id> epochs = {archive.mailbox("me@home.com", "INBOX", "inbox"),
                                       archive.mailbox("Work@Corp.com", "INBOX", "inbox"),
                                       archive.mailbox("club@club.org", "INBOX", "inbox"),
                                       archive.mailbox("me@home.com", "Trash", "trash")};
    std::atomic<int> span{10};
    ThreadIndexService service(archive.db(), archive.scope(), [&] { return span.load(); });
    ThreadIndexService full(archive.db(), archive.scope(), [&] { return span.load(); });
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    const std::vector<std::string> subjects = {"Plan", "Re: Plan", "plan", "Budget", "RE[2]: budget", "", "回复：Plan",
                                               "Lunch", "Fwd: Lunch"};
    const std::vector<std::string> people = {"ann@x.com", "bob@x.com", "cat@x.com", "dan@x.com"};
    std::vector<storage::Id> messages;
    std::vector<storage::Id> entries;
    std::map<ThreadIndexService::Refresh, int> refreshes;
    int layered = 0;
    auto id_of = [&](int k) { return "<t" + std::to_string(k) + "@x>"; };
    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int action = messages.empty() ? 0 : pick(10);
      // Another span (the runtime builds a new service on a settings
      // reload; a running one meets it at its next rebuild), with new mail.
      const bool respan = action == 9 && pick(2);
      if (respan) span = span == 10 ? 3 : 10;
      if (action < 7 || respan) {
        for (int n = 1 + pick(6); n > 0; --n) {
          MessageArtifact m;
          if (pick(10) < 8) m.rfc_message_id = id_of(pick(30));
          std::string refs = "[";
          for (int r = pick(4); r > 0; --r) refs += (refs.size() > 1 ? ", \"" : "\"") + id_of(pick(30)) + "\"";
          m.references_json = refs + "]";
          if (pick(3) == 0) m.reply_to = id_of(pick(30));
          m.subject = subjects[pick(static_cast<int>(subjects.size()))];
          m.from_json = address_list({{"F", people[pick(4)].c_str()}});
          m.to_json = address_list({{"T", people[pick(4)].c_str()}});
          if (pick(10) > 0) m.sent_at = index_day(pick(40));
          const storage::Id id = archive.message(m);
          messages.push_back(id);
          const int places = pick(10) == 0 ? 0 : 1 + (pick(4) == 0);
          for (int p = 0; p < places; ++p) entries.push_back(archive.place(epochs[pick(static_cast<int>(epochs.size()))], id));
        }
      } else if (action == 7) {
        archive.vanish(entries[pick(static_cast<int>(entries.size()))]);
      } else if (action == 8) {
        if (pick(2)) {
          archive.place(epochs[pick(static_cast<int>(epochs.size()))], messages[pick(static_cast<int>(messages.size()))]);
        } else {
          const storage::Id gone = messages[pick(static_cast<int>(messages.size()))];
          auto conn = archive.db().session();
          conn.execute("DELETE FROM location_events WHERE artifact_id = ?", gone);
          conn.execute("DELETE FROM mailbox_entries WHERE artifact_id = ?", gone);
          conn.execute("DELETE FROM message_artifacts WHERE id = ?", gone);
          std::erase(messages, gone);
          if (messages.empty()) messages.push_back(archive.message(MessageArtifact{}));
        }
      } else if (pick(2)) {
        service.reset();
      } else {
        // A mailbox of its own account, new or of a known one, then mail in it.
        static const char* kAccounts[] = {"me@home.com", "work@corp.com", "new@else.org"};
        epochs.push_back(archive.mailbox(kAccounts[pick(3)], "Box" + std::to_string(step), pick(3) ? "archive" : "junk"));
        messages.push_back(archive.message(mail("box" + std::to_string(step) + "@x", "Plan", "[]", pick(40))));
        entries.push_back(archive.place(epochs.back(), messages.back()));
      }
      full.reset();
      const std::string expected = describe(*full.get());
      EXPECT_EQ(describe(*service.get()), expected) << "refresh " << static_cast<int>(service.last_refresh());
      ++refreshes[service.last_refresh()];
      layered += service.get()->layered() ? 1 : 0;
      if (HasFailure()) return;
    }
    // Both the added-mail path (layered indexes over an earlier one) and the
    // fallbacks were taken.
    EXPECT_GE(refreshes[ThreadIndexService::Refresh::added], 10);
    EXPECT_GE(layered, 5);
    EXPECT_GE(refreshes[ThreadIndexService::Refresh::full] + refreshes[ThreadIndexService::Refresh::accounts], 4);
  }
}

// Added mail re-reads only what it can touch: a reply joins its thread, an
// unrelated message is threaded alone, and the rows read stay few.
TEST_F(ThreadIndexTest, AddedMailReadsOnlyWhatItTouches) {
  std::vector<storage::Id> ids;
  for (int k = 0; k < 30; ++k) {
    ids.push_back(archive.message(mail("m" + std::to_string(k) + "@x", "Topic " + std::to_string(k),
                                       address_list({{"Ann", "ann@x.com"}}), k)));
    archive.place(inbox, ids.back());
  }
  service.get();
  // Another change first, so the links of this account are kept.
  archive.place(inbox, archive.message(mail("z@x", "Alone", "[]", 40)));
  service.get();
  MessageArtifact reply = mail("r@x", "Re: Topic 3", address_list({{"Bob", "bob@x.com"}}), 41);
  reply.references_json = "[\"<m3@x>\"]";
  auto r = archive.message(reply);
  archive.place(inbox, r);
  auto index = service.get();
  EXPECT_EQ(service.last_refresh(), ThreadIndexService::Refresh::added);
  EXPECT_EQ(service.last_rows_read(), 2u);  // the reply and its parent
  ASSERT_NE(index->thread_of(r), nullptr);
  EXPECT_EQ(index->thread_of(r), index->thread_of(ids[3]));
  EXPECT_EQ(index->threads().front().thread_id(), ids[3]);
}

// A layered index merges its conversations into display order only as far
// as they are read: read from the top down past several extensions, or deep
// down first, it reads as a full build.
TEST_F(ThreadIndexTest, ALayeredIndexReadsAsAFullBuildHoweverFarItIsRead) {
  constexpr int kTopics = 2500;
  for (int k = 0; k < kTopics; ++k) {
    archive.place(inbox, archive.message(mail("m" + std::to_string(k) + "@x", "Topic " + std::to_string(k),
                                              address_list({{"Ann", "ann@x.com"}}), k % 40)));
  }
  service.get();
  // Another change first, so the links of this account are kept.
  archive.place(inbox, archive.message(mail("z@x", "Alone", "[]", 40)));
  service.get();
  ThreadIndexService full{archive.db(), archive.scope()};
  for (const int deep_first : {0, 1}) {
    SCOPED_TRACE(deep_first ? "read deep down first" : "read from the top");
    MessageArtifact reply = mail("r" + std::to_string(deep_first) + "@x", "Re: Topic 7",
                                 address_list({{"Bob", "bob@x.com"}}), 41 + deep_first);
    reply.references_json = "[\"<m" + std::to_string(7 + deep_first) + "@x>\"]";
    archive.place(inbox, archive.message(reply));
    const auto index = service.get();
    ASSERT_TRUE(index->layered());
    if (deep_first) {
      EXPECT_EQ(index->at(1800).thread_id(), full.get()->at(1800).thread_id());
      EXPECT_EQ(index->partition_of(1800), full.get()->partition_of(1800));
    }
    full.reset();
    EXPECT_EQ(describe(*index), describe(*full.get()));
  }
}

// Each single user action, with another commit landing just as the rebuild
// starts its read: every one is followed (state changes keep the index, the
// others re-thread only what they touch) and answers as a full build. A
// move to the Trash takes the message out of its account's conversations.
TEST_F(ThreadIndexTest, EachUserActionIsFollowedWhileCommitsRaceTheRead) {
  const storage::Id trash = archive.mailbox("me@home.com", "Trash", "trash");
  const storage::Id work = archive.mailbox("work@corp.com", "INBOX", "inbox");
  const std::string ann = address_list({{"Ann", "ann@x.com"}});
  std::map<std::string, storage::Id> ids, entries;
  auto add = [&](const std::string& name, MessageArtifact m, std::optional<storage::Id> epoch) {
    ids[name] = archive.message(std::move(m));
    if (epoch) entries[name] = archive.place(*epoch, ids[name]);
  };
  auto reply = [&](std::string mid, std::string subject, int at, const char* parent) {
    MessageArtifact m = mail(std::move(mid), std::move(subject), ann, at);
    m.references_json = std::string("[\"<") + parent + ">\"]";
    return m;
  };
  add("plan", mail("plan@x", "Plan", ann, 0), inbox);
  add("plan-re", reply("plan-re@x", "Re: Plan", 1, "plan@x"), inbox);
  add("plan-re2", reply("plan-re2@x", "Re: Plan", 2, "plan-re@x"), inbox);
  add("budget", mail("budget@x", "Budget", ann, 3), work);
  add("loose", mail("loose@x", "Loose", ann, 4), std::nullopt);
  for (int k = 0; k < 6; ++k) add("spare" + std::to_string(k), mail("s" + std::to_string(k) + "@x", "Spare", "[]", 5 + k), std::nullopt);
  service.get();
  // A first change keeps the links of the accounts it re-threads.
  add("first", mail("first@x", "First", ann, 20), inbox);
  add("first-work", mail("first-work@x", "First", ann, 21), work);
  service.get();
  ASSERT_EQ(service.last_refresh(), ThreadIndexService::Refresh::accounts);

  // One watched write of a message's local state.
  auto state = [&](storage::SqlText sql, storage::Id id) {
    auto conn = archive.db().session();
    auto tx = conn.begin_write();
    conn.execute(sql, id);
    tx.commit();
  };
  // The racing commit: a message of no account placed into the inbox.
  int spare = 0;
  std::atomic<int> starts{0};
  auto race = [&] {
    if (starts.fetch_add(1) == 0) archive.place(inbox, ids["spare" + std::to_string(spare++)]);
  };
  struct Action {
    const char* name;
    std::function<void()> act;
    bool rethreads;
  };
  const std::vector<Action> actions = {
      {"mark read",
       [&] {
         state("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 1, 0, 0)"
               " ON CONFLICT (artifact_id) DO UPDATE SET is_read = 1",
               ids["plan-re"]);
       },
       false},
      {"mark unread",
       [&] { state("UPDATE local_message_states SET is_read = 0 WHERE artifact_id = ?", ids["plan-re"]); }, false},
      {"star",
       [&] {
         state("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 0, 1, 0)"
               " ON CONFLICT (artifact_id) DO UPDATE SET is_starred = 1",
               ids["plan"]);
       },
       false},
      {"hide",
       [&] {
         state("INSERT INTO local_message_states (artifact_id, is_read, is_starred, is_hidden) VALUES (?, 0, 0, 1)"
               " ON CONFLICT (artifact_id) DO UPDATE SET is_hidden = 1",
               ids["budget"]);
       },
       false},
      // The move's own commit marks the inbox copy gone; the follow-up sync
      // then finds the copy in the Trash.
      {"move to the Trash",
       [&] {
         archive.vanish(entries["plan-re"]);
         entries["plan-re trash"] = archive.place(trash, ids["plan-re"]);
       },
       true},
      {"move back",
       [&] {
         archive.vanish(entries["plan-re trash"]);
         entries["plan-re"] = archive.place(inbox, ids["plan-re"]);
       },
       true},
      // New mail, as a sync stores it: the message and its location in one
      // commit.
      {"new mail by sync",
       [&] {
         auto conn = archive.db().session();
         auto tx = conn.begin_write();
         const std::string digest(64, 'f');
         MessageArtifact m = reply("plan-re3@x", "Re: Plan", 30, "plan-re2@x");
         m.raw_blob_id = storage::insert_blob(
             conn, storage::Blob{.sha256 = digest, .relative_key = "sha256/" + digest, .size = 1});
         m.raw_sha256 = digest;
         m.parser_version = "5";
         ids["plan-re3"] = storage::insert_artifact(conn, m);
         const storage::Id mailbox = *conn.scalar<storage::Id>("SELECT mailbox_id FROM mailbox_epochs WHERE id = ?", inbox);
         storage::insert_entry(conn, storage::MailboxEntry{.epoch_id = inbox, .imap_uid = 9000, .artifact_id = ids["plan-re3"]});
         storage::insert_location_event(conn, storage::LocationEvent{.artifact_id = ids["plan-re3"], .mailbox_id = mailbox,
                                                                     .epoch_id = inbox, .imap_uid = 9000,
                                                                     .kind = "appeared", .source = "sync"});
         tx.commit();
       },
       true},
  };
  ThreadIndexService full(archive.db(), archive.scope());
  for (const Action& action : actions) {
    SCOPED_TRACE(action.name);
    const int rebuilds_before = rebuilds;
    action.act();
    if (action.rethreads) {
      starts = 0;
      storage::list_cache::set_snapshot_started_hook(race);
      service.get();
      storage::list_cache::set_snapshot_started_hook({});
      EXPECT_EQ(service.last_refresh(), ThreadIndexService::Refresh::added);
      EXPECT_GE(starts.load(), 2);  // the raced snapshot was begun again
    }
    // The racing commit is followed by the next call.
    auto index = service.get();
    if (action.rethreads) {
      EXPECT_EQ(service.last_refresh(), ThreadIndexService::Refresh::added);
    } else {
      EXPECT_EQ(rebuilds, rebuilds_before);
    }
    full.reset();
    EXPECT_EQ(describe(*index), describe(*full.get()));
    if (std::string_view(action.name) == "move to the Trash") {
      EXPECT_EQ(index->thread_of(ids["plan-re"]), nullptr);
      EXPECT_EQ(index->thread_of(ids["plan-re2"])->count(), 2u);
    }
  }
}

// Callers that wait behind a rebuild take the next rebuild that began
// reading after they read the stamp, whatever commits came after theirs:
// only one rebuild follows the one they waited for.
TEST_F(ThreadIndexTest, WaitingCallersShareTheNextRebuild) {
  archive.place(inbox, archive.message(mail("a@x", "A", "[]", 0)));
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  std::atomic<int> calls{0};
  ThreadIndexService paused(archive.db(), archive.scope(), [&] {
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      release_future.wait();
    }
    return 90;
  });
  auto first = std::async(std::launch::async, [&] { return paused.get(); });
  entered.get_future().wait();
  std::vector<std::future<std::shared_ptr<const ThreadIndex>>> waiting;
  for (int k = 1; k <= 3; ++k) {
    archive.place(inbox, archive.message(mail("b" + std::to_string(k) + "@x", "B", "[]", k)));
    waiting.push_back(std::async(std::launch::async, [&] { return paused.get(); }));
    while (paused.waits() < static_cast<std::uint64_t>(k)) std::this_thread::yield();
  }
  release.set_value();
  first.get();
  auto last = waiting[0].get();
  for (auto& w : waiting) {
    if (w.valid()) {
      EXPECT_EQ(w.get(), last);
    }
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(last->threads().size(), 4u);
}

struct ContactIndexTest : ::testing::Test {
  Archive archive;
  std::set<std::string> own{"me@home.com", "work@corp.com"};
  ContactIndexService service{archive.db(), archive.scope(), [this] { return own; }};
  storage::Id home = archive.mailbox("me@home.com", "INBOX", "inbox");
  storage::Id work = archive.mailbox("work@corp.com", "INBOX", "inbox");
};

TEST_F(ContactIndexTest, ScopesOwnAddressesAndCaching) {
  MessageArtifact a = mail("a@x", "季度预算", address_list({{"Ann", "Ann@Friends.org"}}), 0);
  a.cc_json = address_list({{"Work", "work@corp.com"}, {"Carl", "carl@corp.com"}});
  archive.place(home, archive.message(a));
  archive.place(work, archive.message(mail("b@x", "Hi", address_list({{"Bob", "bob@corp.com"}}), 1)));
  storage::Id trash = archive.mailbox("me@home.com", "Trash", "trash");
  archive.place(trash, archive.message(mail("t@x", "Spam", address_list({{"S", "spam@bad.com"}}), 2)));

  auto all = service.get();
  std::vector<std::string> addresses;
  for (const auto& e : all->entries()) addresses.push_back(e.address);
  EXPECT_EQ(addresses, (std::vector<std::string>{"bob@corp.com", "carl@corp.com", "ann@friends.org"}));
  EXPECT_EQ(all->find("carl@corp.com")->to_count, 1);
  EXPECT_EQ(all->find_domain("corp.com")->contact_count, 2);
  EXPECT_EQ(service.get(), all);

  auto home_only = service.get(" ME@home.com ");
  EXPECT_EQ(home_only->entries().size(), 2u);
  EXPECT_EQ(home_only->find("bob@corp.com"), nullptr);
  EXPECT_EQ(service.get("me@home.com"), home_only);
  EXPECT_EQ(service.get(), all);

  // An account removed from the registry: its address becomes a contact.
  own.erase("work@corp.com");
  auto rebuilt = service.get();
  EXPECT_NE(rebuilt, all);
  ASSERT_NE(rebuilt->find("work@corp.com"), nullptr);

  service.reset();
  EXPECT_NE(service.get(), rebuilt);
}

TEST_F(ContactIndexTest, RowsReadFromTheArchive) {
  // A broken Cc list loses its own items only, the To list stays; names and
  // addresses are trimmed, addresses lowered, ASCII or not.
  MessageArtifact m = mail("a@x", "Plan", address_list({{" Ann ", " Ann@X.com "}}), 0);
  m.to_json = address_list({{"Åsa", "ÅSA@Bolag.SE "}, {"", "bare name"}});
  m.cc_json = R"([{"address": "cc@x.com"}, {"address": )";
  auto id = archive.message(m);
  archive.place(home, id);
  MessageArtifact undated = mail("b@x", "Plan", "not json", 0);
  undated.sent_at.reset();
  undated.subject.reset();
  auto id2 = archive.message(undated);
  archive.place(home, id2);

  auto session = archive.db().session();
  auto tx = session.begin_read();
  auto records = read_contact_records(session, *archive.scope(), "");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].artifact_id, id);
  EXPECT_EQ(records[0].subject, "Plan");
  EXPECT_EQ(records[0].sent_at, index_day(0));
  ASSERT_EQ(records[0].from_entries.size(), 1u);
  EXPECT_EQ(records[0].from_entries[0].name, "Ann");
  EXPECT_EQ(records[0].from_entries[0].address, "ann@x.com");
  ASSERT_EQ(records[0].to_entries.size(), 1u);  // the bare name is no address; the Cc is lost
  EXPECT_EQ(records[0].to_entries[0].name, "Åsa");
  EXPECT_EQ(records[0].to_entries[0].address, "åsa@bolag.se");
  EXPECT_EQ(records[1].artifact_id, id2);
  EXPECT_FALSE(records[1].subject);
  EXPECT_FALSE(records[1].sent_at);
  EXPECT_TRUE(records[1].from_entries.empty());
}


// Which view holds a message: the default views and the thread partitions
// leave out copies in drafts, trash and junk unless a send produced the
// message; an account's view holds its own non-transient copies and its sends.
TEST(IndexScopes, TransientMailboxesAndSendsDecideEachView) {
  Archive archive;
  const std::string home = "me@home.com", work = "work@corp.com";
  storage::Id home_inbox = archive.mailbox(home, "INBOX", "inbox");
  storage::Id home_trash = archive.mailbox(home, "Trash", "trash");
  storage::Id home_drafts = archive.mailbox(home, "Drafts", "drafts");
  storage::Id work_inbox = archive.mailbox(work, "INBOX", "inbox");
  storage::Id work_junk = archive.mailbox(work, "Spam", "junk");
  storage::Id old_epoch = archive.mailbox(home, "Old", "archive");
  {
    auto conn = archive.db().session();
    conn.execute("UPDATE mailbox_epochs SET status = 'superseded' WHERE id = ?", old_epoch);
  }

  struct Case {
    const char* sender;
    std::vector<storage::Id> epochs;
    std::optional<std::string> sent_by;
    bool gone = false;
    // Expected: in the whole archive's contacts, in home's, in work's;
    // the thread partitions holding it.
    bool whole, in_home, in_work;
    std::set<std::string> partitions;
  };
  const std::vector<Case> cases = {
      {"inbox@x.com", {home_inbox}, {}, false, true, true, false, {home}},
      {"trash-and-inbox@x.com", {home_trash, work_inbox}, {}, false, true, false, true, {work}},
      {"junk@x.com", {work_junk}, {}, false, false, false, false, {}},
      {"draft-sent@x.com", {home_drafts}, home, false, true, true, false, {home}},
      {"trash-sent-by-work@x.com", {home_trash}, work, false, true, false, true, {work}},
      {"superseded@x.com", {old_epoch}, {}, false, true, false, false, {""}},
      {"vanished@x.com", {work_inbox}, {}, true, true, false, false, {""}},
      {"two-mailboxes@x.com", {home_inbox, work_inbox, work_junk}, {}, false, true, true, true, {home, work}},
  };
  std::vector<storage::Id> ids;
  int at = 0;
  for (const Case& c : cases) {
    auto id = archive.message(mail(std::string(c.sender) + "-id", "Subject", address_list({{"S", c.sender}}), at++));
    for (storage::Id epoch : c.epochs) {
      storage::Id entry = archive.place(epoch, id);
      if (c.gone) archive.vanish(entry);
    }
    if (c.sent_by) archive.sent_by(*c.sent_by, id);
    ids.push_back(id);
  }

  ContactIndexService contacts(archive.db(), archive.scope(), [&] { return std::set<std::string>{home, work}; });
  ThreadIndexService threads(archive.db(), archive.scope());
  auto whole = contacts.get();
  auto home_view = contacts.get(home);
  auto work_view = contacts.get(work);
  auto index = threads.get();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(whole->find(c.sender) != nullptr, c.whole) << c.sender;
    EXPECT_EQ(home_view->find(c.sender) != nullptr, c.in_home) << c.sender;
    EXPECT_EQ(work_view->find(c.sender) != nullptr, c.in_work) << c.sender;
    std::set<std::string> partitions;
    for (const std::string& account : {std::string(), home, work}) {
      if (const ThreadInfo* t = index->thread_of(ids[i], account)) {
        EXPECT_EQ(t->account(), account);
        partitions.insert(account);
      }
    }
    EXPECT_EQ(partitions, c.partitions) << c.sender;
    EXPECT_EQ(index->thread_of(ids[i]) != nullptr, !c.partitions.empty()) << c.sender;
  }
}

}  // namespace
}  // namespace brevant::analysis
