/*
 * Checks which messages a set of list parameters selects, by building the SQL statement from them
 * and comparing the ids it returns as a set, so order plays no part here. The fixture pairs a
 * fresh archive with settings that point at a group file in a directory of its own. A test adds
 * messages, places them, sets their state or writes groups, and then varies the parameters over
 * the same rows. Refused parameters show up as a MailQueryError while the statement is being
 * built, before it is run.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/config/settings.h"
#include "fixture.h"
#include "storage/archive_status.h"
#include "storage/flat_pages.h"
#include "storage/mail_list.h"

namespace brevant::storage {
namespace {

using namespace list_test;
using Ids = std::set<std::int64_t>;

GroupRuleSpec leaf(std::string field, std::string op, std::vector<std::string> values) {
  return GroupRuleSpec{std::move(field), std::move(op), std::move(values)};
}

// host is declared last because it is built from archive and settings. The group file path is set
// in the constructor body, and the file itself does not exist until a test calls groups() or
// writes it.
class ListFilter : public ::testing::Test {
 protected:
  ListFilter() { settings.mail_groups.path = (groups_dir / "mail-groups.yaml").string(); }
  Ids ids(const MailListParams& p) { return matching_ids(archive.conn(), mail_list_statement(host, p)); }
  Ids search(const std::string& q) {
    MailListParams p;
    p.q = q;
    return ids(p);
  }
  void groups(std::vector<MailGroup> list) {
    // Each call saves a complete set, so the list given here replaces the earlier groups instead
    // of adding to them.
    MailGroupSet set;
    set.groups = std::move(list);
    save_group_set(settings.mail_groups.path, set);
  }
  MailQueryError error_of(const MailListParams& p) {
    try {
      (void)mail_list_statement(host, p);
    } catch (const MailQueryError& e) {
      return e;
    }
    // When nothing is thrown the test is marked failed and an error with status 0 and empty texts
    // is returned, so the caller's own comparisons can still run.
    ADD_FAILURE() << "no error";
    return MailQueryError(0, "", "");
  }

  Archive archive;
  test::TempDir groups_dir;
  config::Settings settings;
  MailQueryHost host{archive.db(), settings};
};

TEST_F(ListFilter, SearchTextOnTheIndexAndOnSubstrings) {
  Id cc_only = archive.add(Msg{.cc = {{"", "abc@cc.example"}}, .sent_at = at(1)});
  Id quoted = archive.add(Msg{.subject = std::string(R"(say "hi" now)"), .sent_at = at(2)});
  Id plain = archive.add(Msg{.subject = std::string("say hi now"), .sent_at = at(3), .body = std::string("x")});
  ASSERT_TRUE(fts_ready(archive.db()));
  EXPECT_EQ(search("abc"), Ids{cc_only});   // the index covers Cc
  // A trigram index cannot match fewer than three characters, so the two characters of "ab" go to
  // the substring path, which does not look at Cc.
  EXPECT_EQ(search("ab"), Ids{});           // the substring path does not
  EXPECT_EQ(search("   ").size(), 3u);      // blank adds nothing
  // Quotes are searched as ordinary text and not read as query syntax. The outer blanks are
  // dropped, and the message with a bare hi does not match.
  EXPECT_EQ(search(R"( "hi" )"), Ids{quoted});
  EXPECT_EQ(search(R"("h)"), Ids{quoted});
  // Case is ignored, but the quoted subject has a quote between "say" and "hi", so it does not
  // contain this text.
  EXPECT_EQ(search("SAY HI"), Ids{plain});
  EXPECT_EQ(search(R"(hi" now)"), Ids{quoted});
}

TEST_F(ListFilter, SearchTextFindsNamesAndAddressesNotTheirJsonSyntax) {
  Id named = archive.add(Msg{.from = {{"Nameless Hunter", "hunter@example.com"}}, .sent_at = at(1)});
  Id quoted = archive.add(Msg{.from = {{R"(Bob "the" Builder)", "bob@example.com"}}, .sent_at = at(2)});
  Id cc = archive.add(Msg{.cc = {{"Zoë Address", "zoe@example.com"}}, .sent_at = at(3)});
  Id body = archive.add(Msg{.sent_at = at(4), .body = std::string(R"(reply with {"name": 1})")});
  const Ids all{named, quoted, cc, body};
  // Each query runs through both search forms on the same rows, and the two expected sets differ
  // where the match lies in Cc.
  struct Case {
    const char* q;
    Ids on_index;
    Ids on_substrings;  // Cc is not searched there
  };
  // Each stored address list has the keys "name" and "address" and their quotes, so matching raw
  // JSON would return all four messages for "name". The quotes around "the" are escaped in
  // storage, so that query finds its message only if the decoded name is what gets compared.
  const Case cases[] = {
      {"name", {named, body}, {named, body}},
      {"NAMELESS", {named}, {named}},
      {"address", {cc}, {}},
      {"{", {body}, {body}},
      {R"(")", {quoted, body}, {quoted, body}},
      {R"("name": ")", {}, {}},
      {R"("the")", {quoted}, {quoted}},
      {"hunter@", {named}, {named}},
      {"example.com", all, all},
      {"me@", all, all},  // every To is me@example.com
      {"Zoë", {cc}, {}},
      {"oë a", {cc}, {}},
  };
  ASSERT_TRUE(fts_ready(archive.db()));
  // Calls the condition builder directly with the chosen form, which bypasses the choice that
  // mail_list_statement makes. The result is dereferenced, so q must not be blank: blank text adds
  // no condition.
  auto where = [&](const std::string& q, bool fts) {
    Sql sql("SELECT m.id FROM message_artifacts m WHERE ");
    sql << *search_text_condition(q, fts);
    Ids out;
    auto stmt = archive.conn().prepare(sql);
    for (const auto& row : stmt.rows()) out.insert(row.get<Id>(0));
    return out;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(where(c.q, true), c.on_index) << c.q << " on the index";
    EXPECT_EQ(where(c.q, false), c.on_substrings) << c.q << " on substrings";
  }
}

TEST_F(ListFilter, AnswersWithoutTheFullTextTable) {
  Id quoted = archive.add(Msg{.subject = std::string(R"(say "hi" now)"), .sent_at = at(2)});
  Id hello = archive.add(Msg{.subject = std::string("Hello world"), .sent_at = at(1)});
  archive.conn().exec("DROP TABLE message_fts");
  EXPECT_FALSE(fts_ready(archive.db()));
  // Both queries have at least three characters and would suit the index, so it is the failed
  // probe that sends them to substring matching.
  EXPECT_EQ(search("hello"), Ids{hello});
  EXPECT_EQ(search(R"("hi")"), Ids{quoted});
  // A table made again by hand holds none of the mail: the index stays
  // broken, and searches match substrings, until a rebuild fills it.
  archive.conn().exec(
      "CREATE VIRTUAL TABLE message_fts USING fts5(artifact_id UNINDEXED, subject, sender, recipients, body_text, "
      "tokenize='trigram')");
  EXPECT_FALSE(fts_ready(archive.db()));
  EXPECT_EQ(search("hello"), Ids{hello});
}

TEST_F(ListFilter, ATableDroppedAfterAProbeIsNoLongerUsed) {
  Id hello = archive.add(Msg{.subject = std::string("Hello world"), .sent_at = at(1)});
  // This first probe succeeds on purpose: an answer remembered from here would be out of date once
  // the table is dropped.
  ASSERT_TRUE(fts_ready(archive.db()));
  EXPECT_EQ(search("hello"), Ids{hello});
  // Dropped from outside while the archive is open: searches match substrings.
  {
    // A second connection stands for another process, and the block closes it before the probe is
    // repeated.
    auto other = Connection::open(archive.db().db_path(), {.create = false});
    other.exec("DROP TABLE message_fts");
  }
  EXPECT_FALSE(fts_ready(archive.db()));
  EXPECT_EQ(search("hello"), Ids{hello});
  // The rebuild makes the table again and fills it from the stored messages, after which the probe
  // succeeds and the same search still finds the message.
  archive.db().rebuild_search_index();
  EXPECT_TRUE(fts_ready(archive.db()));
  EXPECT_EQ(search("hello"), Ids{hello});
}

TEST_F(ListFilter, ScopesOfLocationsAndSends) {
  Id inbox_box = archive.mailbox("me@example.com", "inbox");
  Id sent_box = archive.mailbox("me@example.com", "sent");
  Id trash_box = archive.mailbox("me@example.com", "trash");
  Id other_inbox = archive.mailbox("other@example.com", "inbox");
  Id in_inbox = archive.add(Msg{.sent_at = at(1)});
  archive.place(inbox_box, in_inbox);
  Id in_sent = archive.add(Msg{.sent_at = at(2)});
  archive.place(sent_box, in_sent);
  Id only_trash = archive.add(Msg{.sent_at = at(3)});
  archive.place(trash_box, only_trash);
  Id other = archive.add(Msg{.sent_at = at(4)});
  archive.place(other_inbox, other);
  Id no_location = archive.add(Msg{.sent_at = at(5)});
  std::map<std::string, Id> attempts;
  // Each status gets a message of its own with no mailbox entry, so whatever view it appears in is
  // due to the send attempt alone.
  for (std::string status : {"accepted", "complete", "failed", "unknown"}) {
    attempts[status] = archive.add(Msg{.sent_at = at(6)});
    archive.send_attempt("me@example.com", attempts[status], status);
  }
  Id hidden = archive.add(Msg{.sent_at = at(7)});
  // Placed in the inbox like any visible message, so that the hidden flag is the one reason for
  // leaving it out.
  archive.place(inbox_box, hidden);
  archive.state(hidden, false, false, true);

  MailListParams all;
  const Ids sends{attempts["accepted"], attempts["complete"], attempts["failed"], attempts["unknown"]};
  Ids expected{in_inbox, in_sent, other, no_location};
  expected.insert(sends.begin(), sends.end());
  EXPECT_EQ(ids(all), expected);  // trash-only and hidden left out

  MailListParams trash;
  trash.mailbox_role = "trash";
  trash.direction = "sent";  // the role wins
  EXPECT_EQ(ids(trash), Ids{only_trash});

  MailListParams sent;
  sent.direction = "sent";
  // Sent mail is what lies in a sent mailbox plus the attempts that were accepted or completed;
  // failed and unknown attempts do not count as sent.
  EXPECT_EQ(ids(sent), (Ids{in_sent, attempts["accepted"], attempts["complete"]}));
  sent.account = "OTHER@example.com ";
  EXPECT_EQ(ids(sent), Ids{});

  MailListParams mine;
  mine.account = "me@example.com";
  // An account's view includes its send attempts whatever their status, even failed ones. The
  // message with no location is missing because nothing ties it to an account.
  Ids mine_expected{in_inbox, in_sent};
  mine_expected.insert(sends.begin(), sends.end());
  EXPECT_EQ(ids(mine), mine_expected);

  MailListParams hidden_view;
  // Hidden visibility replaces the visible set and does not add to it: the other inbox messages
  // are absent from the result.
  hidden_view.visibility = "hidden";
  hidden_view.direction = "incoming";
  EXPECT_EQ(ids(hidden_view), Ids{hidden});
}

// A folder of the user's own, by its name on the server: no role picks it.
TEST_F(ListFilter, OneFolderByItsName) {
  // Two accounts have a folder called Projects with the same role, so the name alone cannot tell
  // them apart and the account has to.
  Id projects = archive.mailbox("me@example.com", "other", "Projects");
  Id elsewhere = archive.mailbox("other@example.com", "other", "Projects");
  Id misc = archive.mailbox("me@example.com", "other", "Misc");
  Id inbox = archive.mailbox("me@example.com", "inbox", "INBOX");
  Id in_projects = archive.add(Msg{.sent_at = at(1)});
  archive.place(projects, in_projects);
  Id in_both = archive.add(Msg{.sent_at = at(2)});
  archive.place(projects, in_both);
  archive.place(inbox, in_both);
  Id other_account = archive.add(Msg{.sent_at = at(3)});
  archive.place(elsewhere, other_account);
  Id in_misc = archive.add(Msg{.sent_at = at(4)});
  archive.place(misc, in_misc);
  Id hidden = archive.add(Msg{.sent_at = at(5)});
  archive.place(projects, hidden);
  archive.state(hidden, false, false, true);

  MailListParams folder;
  folder.mailbox = "Projects";
  EXPECT_EQ(ids(folder), (Ids{in_projects, in_both, other_account}));
  folder.account = "me@example.com";
  EXPECT_EQ(ids(folder), (Ids{in_projects, in_both}));
  // in_both lies in Projects and in the inbox, yet it does not match: the name and the role must
  // hold for the same mailbox, not for two different locations of one message.
  folder.mailbox_role = "inbox";  // both must hold
  EXPECT_EQ(ids(folder), Ids{});
  folder.mailbox_role.reset();
  folder.visibility = "hidden";
  EXPECT_EQ(ids(folder), Ids{hidden});

  Session session = archive.db().session();
  std::vector<std::string> listed;
  // The listing is ordered by account and then by folder name, and gives the role last.
  for (const auto& m : list_account_mailboxes(session)) listed.push_back(m.account + " " + m.name + " " + m.role);
  EXPECT_EQ(listed, (std::vector<std::string>{"me@example.com INBOX inbox", "me@example.com Misc other",
                                              "me@example.com Projects other", "other@example.com Projects other"}));
}

TEST_F(ListFilter, InboxLeavesOutClaimedMailButNotOnUnknownResults) {
  Id inbox = archive.mailbox("me@example.com", "inbox");
  Id from_boss = archive.add(Msg{.from = {{"Boss", "boss@corp.example"}}, .sent_at = at(1)});
  Id from_alice = archive.add(Msg{.sent_at = at(2)});
  Id no_subject = archive.add(Msg{.subject = std::nullopt, .from = {{"Carol", "carol@example.com"}}, .sent_at = at(3)});
  for (Id m : {from_boss, from_alice, no_subject}) archive.place(inbox, m);
  groups({MailGroup{.group_id = "boss", .name = "Boss", .rules = {leaf("sender", "contains", {"boss"})}},
          // Two characters: the substring form, null on a message without subject.
          MailGroup{.group_id = "xy", .name = "XY", .rules = {leaf("subject", "contains", {"xy"})}},
          MailGroup{.group_id = "unread", .name = "Shadow", .rules = {leaf("sender", "contains", {"alice"})}}});

  MailListParams in;
  in.direction = "incoming";
  // The "xy" rule gives null for the message without a subject. A plain NOT over null is null too
  // and would drop the row, so a null must count as not claimed for this message to stay in the
  // inbox.
  EXPECT_EQ(ids(in), (Ids{no_subject}));  // the shadowing "unread" group claims alice

  MailListParams unread = in;
  unread.group = "unread";  // the built-in group, without the exclusion
  EXPECT_EQ(ids(unread), (Ids{from_boss, from_alice, no_subject}));

  MailListParams boss;
  boss.group = "boss";
  // Mail that a group claims is left out of the inbox but remains reachable through the group
  // itself.
  EXPECT_EQ(ids(boss), Ids{from_boss});

  // An unreadable file: the inbox shows everything, the group list refuses.
  test::write_file(settings.mail_groups.path, "groups: [unclosed\n");
  EXPECT_EQ(ids(in).size(), 3u);
  auto e = error_of(boss);
  EXPECT_EQ(e.status_code(), 400);
  EXPECT_EQ(e.code(), "mailGroup.loadFailed");
}

TEST_F(ListFilter, GroupAndDrillDownErrors) {
  Id a = archive.add(Msg{.to = {{"", "bob@example.org"}}, .sent_at = at(1)});
  archive.add(Msg{.sent_at = at(2)});
  groups({MailGroup{.group_id = "empty", .name = "Empty", .rules = {}}});

  MailListParams unknown;
  unknown.group = "nope";
  auto e = error_of(unknown);
  EXPECT_EQ(e.status_code(), 404);
  EXPECT_EQ(e.code(), "mailGroup.notFound");
  EXPECT_EQ(e.message(), "邮件组不存在: nope");
  EXPECT_EQ(e.params(), (MailQueryError::Params{{"groupId", "nope"}}));

  MailListParams empty;
  empty.group = "empty";
  // A group without rules matches nothing; treating an empty rule list as no condition would
  // return both messages.
  EXPECT_EQ(ids(empty), Ids{});

  MailListParams contact;
  contact.contact = " bob@example.org";
  // The leading blank makes the contact invalid; it is refused and not trimmed.
  EXPECT_EQ(error_of(contact).code(), "message.invalidContact");
  contact.contact = "bob@example.org";
  contact.domain = "elsewhere.example";  // ignored next to a contact
  EXPECT_EQ(ids(contact), Ids{a});
  // Bob is a recipient here, so limiting the contact to the sender side finds nothing, while
  // leaving the side unset also looked at the recipients.
  contact.contact_side = "from";
  EXPECT_EQ(ids(contact), Ids{});

  MailListParams domain;
  domain.domain = "example.org";
  EXPECT_EQ(ids(domain), Ids{a});
  domain.domain = "not a domain";
  EXPECT_EQ(error_of(domain).code(), "message.invalidDomain");
}

TEST_F(ListFilter, ColdArchiveDateBounds) {
  Id old_hidden = archive.add(Msg{.sent_at = *parse_iso("2019-06-01T00:00:00+00:00")});
  archive.state(old_hidden, false, false, true);
  Id undated = archive.add(Msg{});
  Id recent = archive.add(Msg{.sent_at = *parse_iso("2020-01-01T00:00:00+00:00")});
  using std::chrono::year_month_day;
  // The recent message was sent exactly at this midnight UTC, which shows the edges: before
  // excludes the bound and after includes it. The undated message meets neither bound and appears
  // when none is given.
  const auto jan2020 = std::chrono::sys_days(year_month_day(std::chrono::year(2020), std::chrono::January, std::chrono::day(1)));
  ColdArchiveParams before;
  before.before = jan2020;
  EXPECT_EQ(matching_ids(archive.conn(), cold_archive_statement(host, before)), Ids{old_hidden});
  ColdArchiveParams after;
  after.after = jan2020;
  EXPECT_EQ(matching_ids(archive.conn(), cold_archive_statement(host, after)), Ids{recent});
  EXPECT_EQ(matching_ids(archive.conn(), cold_archive_statement(host, {})), (Ids{old_hidden, undated, recent}));
  // A group with a counting shape keeps the bounds in it.
  archive.state(recent, false, true, false);
  archive.state(undated, false, true, false);
  ColdArchiveParams starred_after = after;
  starred_after.group = std::string(STARRED_GROUP_ID);
  const Selection starred = cold_archive_statement(host, starred_after);
  ASSERT_TRUE(starred.count_set.has_value());
  EXPECT_EQ(matching_ids(archive.conn(), starred), Ids{recent});
  // Both the recent and the undated message are starred, so a count that lost the date bound would
  // give 2. The total is taken from a selection with the same count_set and a null fourth member.
  EXPECT_EQ(statement_total(archive.conn(), Selection{starred.from, starred.where, starred.whole_set, nullptr, starred.count_set}), 1);
}

}  // namespace
}  // namespace brevant::storage
