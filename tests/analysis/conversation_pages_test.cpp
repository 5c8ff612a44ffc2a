/*
 * Builds a small mail archive per test and follows a list filter through the conversation view:
 * the filter becomes matched id sets per account, and those sets are paged, counted or located
 * over the current thread index. The fixture's list(), matched() and page() form that chain.
 * Conversations are split by account, so one mail held by two accounts gives two rows. Kept
 * results live outside the fixture and are cleared before each test; within a test they stay, and
 * the later cases rely on that to check that kept counts follow changes to mail, flags and index.
 */
#include <gtest/gtest.h>

#include <set>

#include "analysis/conversation_pages.h"
#include "analysis/thread_index_service.h"
#include "analysis/thread_summaries.h"
#include "archive_fixture.h"
#include "core/config/settings.h"
#include "storage/mail_list.h"
#include "storage/mail_query.h"
#include "utils/crypto.h"

namespace brevant::analysis {
namespace {

using storage::Id;
using storage::MessageArtifact;
using test_support::address_list;
using test_support::Archive;

// Day 0 is midnight UTC on 2024-03-01, so page_day(5) is 2024-03-06, the time spelled out in the
// cursor texts further down.
UtcTime page_day(int n) { return UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1)) + std::chrono::days(n); }

// Builds an artifact without storing it; a test passes it to archive.message() and then places the
// id in a mailbox. An empty `at` leaves the sent time unset, which is how undated mail is made.
// The reply id goes into the JSON text unescaped, so it must hold no quotes or backslashes.
MessageArtifact mail(const std::string& mid, const std::string& subject, std::optional<int> at,
                     const std::string& reply_to = "") {
  MessageArtifact m;
  m.rfc_message_id = mid;
  m.subject = subject;
  m.from_json = address_list({{"Ann", "ann@x.com"}});
  m.to_json = address_list({{"Me", "me@home.com"}});
  if (at) m.sent_at = page_day(*at);
  if (!reply_to.empty()) {
    // The parent is named both as the reply target and as the sole reference. A test that needs a
    // mail to join two threads overwrites references_json afterwards.
    m.reply_to = reply_to;
    m.references_json = "[\"" + reply_to + "\"]";
  }
  return m;
}

struct ConversationTest : ::testing::Test {
  // The cache is reached through a free function and is not a member, so a new fixture alone would
  // not empty it. Without this, results kept for an earlier test's archive could still be there.
  void SetUp() override { clear_conversation_cache(); }

  // Declaration order matters: members are built top to bottom, and host and service take the
  // archive's database, while host also takes settings.
  Archive archive;
  config::Settings settings;
  storage::MailQueryHost host{archive.db(), settings};
  ThreadIndexService service{archive.db(), archive.scope()};

  // An empty optional leaves that filter off, so list({}, {}) selects over accounts and roles
  // alike.
  storage::Selection list(const std::optional<std::string>& account, const std::optional<std::string>& role) {
    storage::MailListParams p;
    p.account = account;
    p.mailbox_role = role;
    return storage::mail_list_statement(host, p);
  }
  // The matched sets of a list filter over all accounts, or one account.
  MatchedSets matched(const std::optional<std::string>& role, const std::optional<std::string>& account = {}) {
    auto session = archive.db().session();
    // The callback supplies the same filter narrowed to one account. It is needed when no account
    // is given, because matches are judged account by account; leaving it out then raises an
    // error, as MatchingIsJudgedPerPartition shows.
    return thread_matching_ids_by_account(session, *service.get(), list(account, role), account,
                                          [&](const std::string& a) { return list(a, role); });
  }
  ConversationPage page(const MatchedSets& m, const std::optional<std::string>& cursor, int limit) {
    auto session = archive.db().session();
    // An empty cursor starts at the first page; otherwise the page begins after the position that
    // the cursor encodes.
    return thread_page(session, *service.get(), m, storage::thread_keyset_before(cursor), limit);
  }
};

// The expected order comes from matching_thread_entries(), which lists the matches without paging.
// Page walks, cursor jumps and locate are then compared with that one list at several page sizes.
TEST_F(ConversationTest, WalkingEveryPageByCursorNeverLosesOrRepeatsAConversation) {
  Id a = archive.mailbox("a@home.com", "INBOX", "inbox");
  Id b = archive.mailbox("b@home.com", "INBOX", "inbox");
  // Dated conversations, some sharing a time; undated ones; one message in
  // both accounts (a conversation in each partition); a two-message thread.
  std::vector<Id> ids;
  for (int i = 0; i < 17; ++i) {
    std::optional<int> at;
    // i = 0, 1 and 2 share day 0, i = 3 and 5 share day 1, and i = 4, 9 and 14 have no date. Ties
    // and missing dates are where a cursor built on time alone would skip or repeat rows.
    if (i % 5 != 4) at = i / 3;  // ties on equal days, every fifth undated
    Id m = archive.message(mail("m" + std::to_string(i) + "@x", "Subject " + std::to_string(i), at));
    archive.place(i % 2 ? a : b, m);
    // i = 0, 4, 8, 12 and 16 are placed in the second account too. The 17 mails therefore give 22
    // conversations, and the reply below adds none because it joins m3's thread in account a.
    if (i % 4 == 0) archive.place(i % 2 ? b : a, m);
    ids.push_back(m);
  }
  Id reply = archive.message(mail("r@x", "Re: Subject 3", 9, "m3@x"));
  archive.place(a, reply);

  const MatchedSets all = matched(std::string("inbox"));
  std::vector<ThreadEntry> entries = matching_thread_entries(*service.get(), all);
  // With 22 conversations, size 1 puts a boundary between each pair of neighbours, 7 leaves a last
  // page of one row, and 40 fits the whole list on one page.
  for (int limit : {1, 2, 3, 7, 40}) {
    std::vector<std::pair<std::string, std::int64_t>> walked;
    // The first page is reached without a cursor, so the list starts with an empty one. Since the
    // last page's missing cursor is not added, the list's length equals the number of pages.
    std::vector<std::optional<std::string>> cursors{std::nullopt};
    std::optional<std::string> cursor;
    do {
      ConversationPage p = page(all, cursor, limit);
      EXPECT_EQ(p.total, static_cast<std::int64_t>(entries.size()));
      for (const ConversationRow& row : p.items) walked.emplace_back(row.account.value_or(""), row.thread_id);
      cursor = p.next_cursor;
      if (cursor) cursors.push_back(cursor);
    } while (cursor);
    // Fatal on purpose: the loop below indexes walked by the positions in entries and would run
    // past its end if rows were lost.
    ASSERT_EQ(walked.size(), entries.size()) << "limit " << limit;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(walked[i], thread_key(*entries[i].thread));
    }
    // Page jumps and locate agree with the walk.
    const std::int64_t pages = static_cast<std::int64_t>(cursors.size());
    // Asking for five pages too many must give the walk's own cursors and no more.
    EXPECT_EQ(thread_page_cursors(*service.get(), all, limit, pages + 5), cursors);
    // At size 40 there is one page, so a request for two cursors yields one; hence the min().
    EXPECT_EQ(thread_page_cursors(*service.get(), all, limit, 2).size(), std::min<std::size_t>(2, cursors.size()));
    for (std::size_t p = 0; p < entries.size(); ++p) {
      const ThreadInfo& t = *entries[p].thread;
      // The account is passed with the member id because a mirrored mail has a conversation in
      // each account, and the id alone would not tell which of them is meant.
      auto located = thread_locate(*service.get(), all, t.member_ids().front(), std::string(t.account()), limit);
      ASSERT_TRUE(located);
      // Pages count from 1 and rows within a page from 0. At limit 7, position 15 is on page 15 /
      // 7 + 1 = 3 at index 15 % 7 = 1, and the cursors returned are those of pages 1 to 3.
      EXPECT_EQ(located->page, static_cast<std::int64_t>(p) / limit + 1);
      EXPECT_EQ(located->index_in_page, static_cast<std::int64_t>(p) % limit);
      EXPECT_EQ(located->cursors, std::vector<std::optional<std::string>>(cursors.begin(),
                                                                          cursors.begin() + located->page));
      EXPECT_EQ(located->thread_id, t.thread_id());
    }
  }
  // The two-message conversation shows once, through its newest message.
  ConversationPage first = page(all, std::nullopt, 1);
  ASSERT_EQ(first.items.size(), 1u);
  // The reply is dated day 9 while the newest of the other mails is day 5 (15 / 3 and 16 / 3), so
  // its conversation leads the list.
  EXPECT_EQ(first.items[0].latest.id, reply);
  EXPECT_EQ(first.items[0].count, 2);
  EXPECT_EQ(first.items[0].subject, "Re: Subject 3");
}

// The same mail in two accounts gives two rows with equal time and equal message id. A page size
// of 1 puts the boundary exactly between them, so the account has to be part of the position.
TEST_F(ConversationTest, MirroredConversationsAcrossAPageBoundary) {
  Id a = archive.mailbox("a@home.com", "INBOX", "inbox");
  Id b = archive.mailbox("b@home.com", "INBOX", "inbox");
  Id older = archive.message(mail("old@x", "Old", 1));
  archive.place(a, older);
  Id m = archive.message(mail("both@x", "Both", 5));
  archive.place(a, m);
  archive.place(b, m);

  const MatchedSets all = matched(std::string("inbox"));
  ConversationPage p1 = page(all, std::nullopt, 1);
  ASSERT_EQ(p1.items.size(), 1u);
  // Three rows from two mails: "Both" in a, "Both" in b, and "Old" in a.
  EXPECT_EQ(p1.total, 3);
  EXPECT_EQ(p1.items[0].account, std::optional<std::string>("a@home.com"));
  ConversationPage p2 = page(all, p1.next_cursor, 1);
  ASSERT_EQ(p2.items.size(), 1u);
  EXPECT_EQ(p2.items[0].account, std::optional<std::string>("b@home.com"));
  EXPECT_EQ(p2.items[0].latest.id, m);
  // The two cursors differ only in the account.
  EXPECT_EQ(crypto::base64url_decode(*p1.next_cursor), R"({"s":"2024-03-06T00:00:00","i":)" + std::to_string(m) +
                                                           R"(,"a":"a@home.com"})");
  // A cursor of the older form without account continues after both.
  std::string legacy = crypto::base64url_encode(R"({"s":"2024-03-06T00:00:00","i":)" + std::to_string(m) + "}");
  // Without an account the position stands behind both mirrored rows, so neither is repeated and
  // just the older conversation is left.
  ConversationPage after = page(all, legacy, 5);
  ASSERT_EQ(after.items.size(), 1u);
  EXPECT_EQ(after.items[0].latest.id, older);

  // With one account given, only its partition.
  const MatchedSets only_b = matched(std::string("inbox"), std::string(" B@home.com"));
  ConversationPage pb = page(only_b, std::nullopt, 10);
  ASSERT_EQ(pb.items.size(), 1u);
  EXPECT_EQ(pb.items[0].account, std::optional<std::string>("b@home.com"));
}

// One mail is in the inbox of a and in the sent folder of b. Asking for inboxes must not bring in
// b's copy merely because the same mail id matches in a.
TEST_F(ConversationTest, MatchingIsJudgedPerPartition) {
  Id a_inbox = archive.mailbox("a@home.com", "INBOX", "inbox");
  Id b_sent = archive.mailbox("b@home.com", "Sent", "sent");
  Id m = archive.message(mail("x@x", "Hello", 1));
  archive.place(a_inbox, m);
  archive.place(b_sent, m);
  ConversationPage inbox = page(matched(std::string("inbox")), std::nullopt, 10);
  ASSERT_EQ(inbox.items.size(), 1u);
  EXPECT_EQ(inbox.items[0].account, std::optional<std::string>("a@home.com"));
  ConversationPage everything = page(matched(std::nullopt), std::nullopt, 10);
  EXPECT_EQ(everything.items.size(), 2u);

  auto session = archive.db().session();
  try {
    // No account and no callback for per-account statements: the call must throw. ADD_FAILURE is
    // reached only if it returns normally.
    thread_matching_ids_by_account(session, *service.get(), list(std::nullopt, std::nullopt), std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), kMissingAccountStatementMessage);
  }
}

// One conversation spans two mailboxes of the same account, and the inbox filter matches just its
// undated middle mail. That separates what a row takes from the matched members from what it takes
// from the whole thread.
TEST_F(ConversationTest, RowsCountMembersReadStateAndRepresentative) {
  Id inbox = archive.mailbox("a@home.com", "INBOX", "inbox");
  Id archived = archive.mailbox("a@home.com", "Archive", "archive");
  Id first = archive.message(mail("p@x", "Plan", 1));
  Id undated = archive.message(mail("q@x", "Re: Plan", std::nullopt, "p@x"));
  Id later = archive.message(mail("r@x", "Re: Plan", 3, "p@x"));
  archive.place(archived, first);
  archive.place(inbox, undated);
  archive.place(archived, later);
  {
    // The block ends the session before the page is read through a session of its own.
    auto conn = archive.db().session();
    storage::insert_local_state(conn, {.artifact_id = undated, .is_read = true});
    storage::insert_local_state(conn, {.artifact_id = later, .is_read = true});
  }
  ConversationPage p = page(matched(std::string("inbox")), std::nullopt, 10);
  ASSERT_EQ(p.items.size(), 1u);
  const ConversationRow& row = p.items[0];
  // The only matching member has no sent time: it still represents the row.
  EXPECT_EQ(row.latest.id, undated);
  // count covers the whole thread (3), view_count the members that matched the filter (1).
  EXPECT_EQ(row.count, 3);
  EXPECT_EQ(row.view_count, 1);
  // Members run oldest first with the undated one at the end, although it was stored before
  // `later`.
  EXPECT_EQ(row.message_ids, (std::vector<std::int64_t>{first, later, undated}));
  // Unread because of a member outside the matched set.
  EXPECT_TRUE(row.has_unread);
  EXPECT_EQ(row.thread_key, storage::encode_thread_key("a@home.com", row.thread_id));
}

// Dated conversations come first; among undated ones the higher id leads, so U2, stored after U1,
// precedes it.
TEST_F(ConversationTest, UndatedConversationsComeLastAndJumpsStopAtTheLastPage) {
  Id inbox = archive.mailbox("a@home.com", "INBOX", "inbox");
  Id u1 = archive.message(mail("u1@x", "U1", std::nullopt));
  Id d = archive.message(mail("d@x", "D", 1));
  Id u2 = archive.message(mail("u2@x", "U2", std::nullopt));
  for (Id m : {u1, d, u2}) archive.place(inbox, m);
  ConversationPage p = page(matched(std::string("inbox")), std::nullopt, 10);
  ASSERT_EQ(p.items.size(), 3u);
  EXPECT_EQ(p.items[0].latest.id, d);
  EXPECT_EQ(p.items[1].latest.id, u2);
  EXPECT_EQ(p.items[2].latest.id, u1);
  // Three conversations at two per page make two pages, however many are asked for.
  EXPECT_EQ(thread_page_cursors(*service.get(), matched(std::string("inbox")), 2, 10).size(), 2u);
  const MatchedSets none = matched(std::string("trash"));
  // An empty list still has a first page, so one empty cursor comes back, not an empty vector.
  EXPECT_EQ(thread_page_cursors(*service.get(), none, 2, 10), (std::vector<std::optional<std::string>>{std::nullopt}));
  ConversationPage empty = page(none, std::nullopt, 10);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_FALSE(empty.next_cursor);
  EXPECT_EQ(empty.total, 0);
  // The mail exists but lies outside the matched sets, and locate answers with an empty result
  // instead of an error.
  EXPECT_FALSE(thread_locate(*service.get(), none, d, std::nullopt, 10));
}

TEST_F(ConversationTest, KeptIdSetsFollowArchiveChanges) {
  Id inbox = archive.mailbox("a@home.com", "INBOX", "inbox");
  Id m1 = archive.message(mail("1@x", "One", 1));
  archive.place(inbox, m1);
  EXPECT_EQ(page(matched(std::string("inbox")), std::nullopt, 10).total, 1);
  // The same question with nothing changed in between: the repeated call must agree with the
  // first.
  EXPECT_EQ(page(matched(std::string("inbox")), std::nullopt, 10).total, 1);
  Id m2 = archive.message(mail("2@x", "Two", 2));
  archive.place(inbox, m2);
  EXPECT_EQ(page(matched(std::string("inbox")), std::nullopt, 10).total, 2);
  {
    auto conn = archive.db().session();
    storage::insert_local_state(conn, {.artifact_id = m2, .is_hidden = true});
  }
  // Visibility lives in local state, which the index stamp does not see.
  EXPECT_EQ(page(matched(std::string("inbox")), std::nullopt, 10).total, 1);
}

// A page's kept count of matching conversations belongs to one index and
// one set of matches: the same matches against a rebuilt index, where a new
// message joins two matching conversations into one, are counted afresh.
TEST_F(ConversationTest, KeptCountsFollowTheIndex) {
  Id inbox = archive.mailbox("a@home.com", "INBOX", "inbox");
  archive.place(inbox, archive.message(mail("1@x", "One", 1)));
  archive.place(inbox, archive.message(mail("2@x", "Two", 2)));
  // Held on purpose across the index change below; calling matched() again would produce new sets
  // and miss the case under test.
  const MatchedSets kept = matched(std::string("inbox"));
  EXPECT_EQ(page(kept, std::nullopt, 10).total, 2);
  EXPECT_EQ(page(kept, std::nullopt, 1).total, 2);  // served from what was kept

  MessageArtifact joining = mail("3@x", "Re: One", 3, "1@x");
  // Replaces the single reference set by mail(). Naming both earlier mails is what joins their
  // conversations.
  joining.references_json = "[\"1@x\", \"2@x\"]";
  archive.place(inbox, archive.message(joining));
  // The joining mail is not in the kept sets, but the two ids that are now share one thread. This
  // also confirms that the service returns the changed index before the page is counted.
  ASSERT_EQ(matching_thread_entries(*service.get(), kept).size(), 1u);
  const ConversationPage rebuilt = page(kept, std::nullopt, 10);
  EXPECT_EQ(rebuilt.total, 1);
  EXPECT_EQ(rebuilt.items.size(), 1u);
}

// After each change the count a page reports is carried from the one kept
// before it (a flag changed only some matched sets; new mail patched the
// index over the same base): it must equal a walk over every conversation,
// for views that read the changed flag and views that do not, including a
// message that joins two conversations and one that opens a new account's
// partition.
TEST_F(ConversationTest, CarriedCountsEqualAFullWalkAfterEachChange) {
  Id a_inbox = archive.mailbox("a@home.com", "INBOX", "inbox");
  Id b_inbox = archive.mailbox("b@home.com", "INBOX", "inbox");
  std::vector<Id> ids;
  // Even topics go to a and odd ones to b. Topics 0 and 4, joined later, therefore lie in the same
  // account's partition.
  for (int k = 0; k < 6; ++k) {
    ids.push_back(archive.message(mail(std::to_string(k) + "@x", "Topic " + std::to_string(k), k)));
    archive.place(k % 2 ? b_inbox : a_inbox, ids.back());
  }
  // Both flags are written on each call, so a caller states the full read and hidden state. The
  // session closes on return, before check() opens its own.
  auto local_state = [&](Id id, bool read, bool hidden) {
    auto conn = archive.db().session();
    storage::insert_local_state(conn, {.artifact_id = id, .is_read = read, .is_hidden = hidden});
  };
  // This filter depends on the read flag, unlike the two inbox views, so a read change can alter
  // its count while theirs stay the same.
  auto unread = [&](const std::optional<std::string>& account) {
    storage::MailListParams p;
    p.group = "unread";
    p.account = account;
    return storage::mail_list_statement(host, p);
  };
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    // One index is held for the step, so the walked count and the page's total describe the same
    // state.
    const auto index = service.get();
    auto session = archive.db().session();
    std::vector<MatchedSets> views{
        matched(std::string("inbox")), matched(std::string("inbox"), std::string("a@home.com")),
        thread_matching_ids_by_account(session, *index, unread(std::nullopt), std::nullopt,
                                       [&](const std::string& a) { return unread(a); })};
    for (const MatchedSets& m : views) {
      const auto walked = static_cast<std::int64_t>(matching_thread_entries(*index, m).size());
      // The total must not depend on the page size; 2 is merely smaller than the number of
      // matches.
      EXPECT_EQ(thread_page(session, *index, m, std::nullopt, 2).total, walked);
    }
  };
  // The first check leaves the counts that later steps start from. The steps build on each other,
  // so reordering or dropping one changes what the following ones cover.
  check("built");
  local_state(ids[0], true, false);
  check("read");
  local_state(ids[1], false, true);
  check("hidden");
  archive.place(a_inbox, archive.message(mail("r2@x", "Re: Topic 2", 10, "2@x")));
  check("reply");
  MessageArtifact joining = mail("j@x", "Re: Topic 0", 11, "0@x");
  joining.references_json = "[\"0@x\", \"4@x\"]";
  archive.place(a_inbox, archive.message(joining));
  check("joining two");
  // Topic 2 gained a reply above that is still unread, so marking the older mail read leaves the
  // conversation in the unread view.
  local_state(ids[2], true, false);
  check("read in a patched conversation");
  Id c_inbox = archive.mailbox("c@home.com", "INBOX", "inbox");
  // It shares its subject with topic 3, which sits in b, but account c has its own partition, so
  // this is a separate conversation.
  archive.place(c_inbox, archive.message(mail("c@x", "Topic 3", 12)));
  check("new account");
}

TEST_F(ConversationTest, AttachmentConversations) {
  Id inbox = archive.mailbox("a@home.com", "INBOX", "inbox");
  Id p = archive.message(mail("p@x", "Report", 1));
  Id r = archive.message(mail("r@x", "Re: Report", 2, "p@x"));
  Id other = archive.message(mail("o@x", "Photo", 3));
  Id plain = archive.message(mail("n@x", "Nothing", 4));
  for (Id m : {p, r, other, plain}) archive.place(inbox, m);
  {
    auto conn = archive.db().session();
    // Content type and attachment flag are fixed for these parts; name, size and content id are
    // what the cases vary.
    auto part = [&](Id artifact, const std::string& path, std::optional<std::string> name, std::int64_t size,
                    std::optional<std::string> cid = std::nullopt) {
      storage::insert_mime_part(conn, {.artifact_id = artifact, .part_path = path, .content_type = "application/pdf",
                                       .filename = name, .content_id = cid, .decoded_size = size,
                                       .is_attachment = true});
    };
    part(p, "2", std::string("report-v1.pdf"), 100);
    part(r, "2", std::string("report-v2.pdf"), 200);
    part(r, "3", std::string("notes.txt"), 5);
    part(r, "4", std::string("logo.png"), 7, std::string("logo@x"));  // inline: never listed
    part(other, "2", std::string("photo.jpg"), 50);
  }
  // The upper-case search text has to match the lower-case file names. The same conditions select
  // conversations through statement() and later pick the parts listed in each row, so they must be
  // passed to both.
  auto conditions = storage::attachment_part_conditions(std::string("REPORT"));
  auto statement = [&](const std::optional<std::string>& account) {
    storage::MailListParams params;
    params.account = account;
    return with_attachment_presence(storage::mail_list_statement(host, params), conditions);
  };
  auto session = archive.db().session();
  MatchedSets m = thread_matching_ids_by_account(session, *service.get(), statement(std::nullopt), std::nullopt,
                                                 [&](const std::string& a) { return statement(a); });
  // This local hides the fixture's page(), which cannot be called by that name below.
  AttachmentConversationPage page = attachment_thread_page(session, *service.get(), m, conditions, std::nullopt, 10);
  ASSERT_EQ(page.items.size(), 1u);  // the photo conversation has no matching attachment
  EXPECT_EQ(page.total, 1);
  const AttachmentConversationRow& row = page.items[0];
  EXPECT_EQ(row.count, 2);
  EXPECT_EQ(row.view_count, 2);
  EXPECT_EQ(row.latest.id, r);
  // Of the parts in this thread just the two reports match: 100 + 200 = 300 bytes. notes.txt, with
  // 5 bytes, sits on a matching mail but is not counted.
  EXPECT_EQ(row.attachment_count, 2);
  EXPECT_EQ(row.attachment_bytes, 300);
  ASSERT_EQ(row.messages.size(), 2u);
  EXPECT_EQ(row.messages[0].id, r);  // newest first
  ASSERT_EQ(row.messages[0].attachments.size(), 1u);
  EXPECT_EQ(row.messages[0].attachments[0].filename, std::optional<std::string>("report-v2.pdf"));
  EXPECT_EQ(row.messages[1].id, p);
  EXPECT_EQ(row.messages[0].sent_at, std::optional<std::string>("2024-03-03T00:00:00+00:00"));
}

// No archive is needed, so this is a plain test without the fixture. A refusal takes both the
// thread view and one of these roles; the calls after the loop vary one condition at a time.
TEST(RejectUnthreadedMailbox, TransientRolesHaveNoConversationForm) {
  for (const char* role : {"drafts", "trash", "junk"}) {
    try {
      reject_unthreaded_mailbox("thread", std::string(role));
      // Non-fatal, so the remaining roles are still tried when one of them is not refused.
      ADD_FAILURE() << role;
    } catch (const storage::MailQueryError& e) {
      EXPECT_EQ(e.status_code(), 422);
      EXPECT_EQ(e.code(), "thread.transientMailboxUnsupported");
      EXPECT_EQ(e.message(), "草稿、垃圾箱与已删除邮箱不参与会话聚合，请使用平铺视图");
    }
  }
  EXPECT_NO_THROW(reject_unthreaded_mailbox("flat", std::string("trash")));
  EXPECT_NO_THROW(reject_unthreaded_mailbox("thread", std::string("inbox")));
  EXPECT_NO_THROW(reject_unthreaded_mailbox("thread", std::nullopt));
}

}  // namespace
}  // namespace brevant::analysis
