/*
 * Builds a small archive of four messages and checks which of them compiled mail group rules
 * select. A rule becomes a condition, the fixture places it in a SELECT over message_artifacts,
 * and the sorted ids are compared with expected ones. Many cases run twice, once in the substring
 * (LIKE) form and once in the full-text (MATCH) form, because both must select the same messages.
 * Other cases look at the SQL text and bound parameters themselves, for instance to see that
 * values stay out of the text and that moving cut-off dates are marked. The fixture's manual clock
 * makes rules about recent days repeatable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "storage/database.h"
#include "storage/group_conditions.h"
#include "storage/writers.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"
#include "utils/json.h"

namespace brevant::storage {
namespace {

using Ids = std::vector<Id>;
using Addr = std::pair<std::string, std::string>;  // display name, address

// The address list text exactly as ingestion stores it.
std::string addresses(const std::vector<Addr>& list) {
  // The LIKE probes look for the literal text "address": "..." in this column, so the rows must
  // come from dump_stored; other spacing or escaping would make the probes miss them.
  json::Json array = json::Json::array();
  for (const auto& [name, address] : list) {
    json::Json item = json::Json::object();
    item["name"] = name;
    item["address"] = address;
    array.push_back(item);
  }
  return json::dump_stored(array);
}

// What a test message can vary. An absent subject, body or sent time is stored as NULL, which is
// what the negated and date rules need to be tried against.
struct Mail {
  OptText subject;
  std::vector<Addr> from, to, cc;
  OptText body;
  OptText sent;  // stored form
};

// Patterns may stay empty for fields that take no value, such as starred, read and attachment.
GroupRuleSpec leaf(std::string field, std::string op, std::vector<std::string> patterns = {}) {
  return GroupRuleSpec{std::move(field), std::move(op), std::move(patterns)};
}

// Holds one archive with four messages whose ids are kept in a1 to a4. The expected lists write
// these ids as plain 1 to 4, so messages must be added in this order and before any others.
class GroupConditions : public ::testing::Test {
 protected:
  void SetUp() override {
    db.initialize();
    // 1: the ordinary message that most positive leaves find.
    a1 = add({"Quarterly Report",
              {{"Alice", "alice@example.com"}},
              {{"", "bob@corp.org"}},
              {{"Carol", "carol@mail.example.com"}},
              "profit 100% up_now",
              "2026-12-10 08:00:00.000000"});
    // 2: no subject, no sent time; a display name that looks like an address;
    // a recipient domain that continues after example.com.
    a2 = add({std::nullopt,
              {{"alice@example.com", "x@other.net"}},
              {{"Dave", "dave@example.com.evil.io"}},
              {},
              "50_percent \\ back\\slash",
              std::nullopt});
    // 3: a subdomain sender, Cc-only recipient, quotes in the body.
    a3 = add({"quarterly report",
              {{"", "eve@sub.example.com"}},
              {{"", "zed@x.org"}},
              {{"Frank", "frank@corp.org"}},
              "it's \"quoted\" text",
              "2024-01-04 23:59:59.999999"});
    // 4: a longer subject, short sender name, an address resembling a_b.
    a4 = add({"Re: Quarterly Report extra",
              {{"ab", "abcd@q.org"}},
              {{"", "axb@x.org"}},
              {},
              "100% sure",
              "2024-01-05 00:00:00.000000"});

    // Messages 2 and 4 get no state row at all, so "starred is_not" has to count a missing row as
    // not starred.
    insert_local_state(conn, {.artifact_id = a1, .is_read = false, .is_starred = true});
    insert_local_state(conn, {.artifact_id = a3, .is_read = true, .is_starred = false});
    insert_mime_part(conn, {.artifact_id = a1, .part_path = "2", .content_type = "application/pdf",
                            .filename = "r.pdf", .is_attachment = true});
    // This part has a content id, so the attachment rule does not count it although is_attachment
    // is set; only message 1 has an attachment in that sense.
    insert_mime_part(conn, {.artifact_id = a2, .part_path = "2", .content_type = "image/png", .filename = "logo.png",
                            .content_id = "logo@x", .is_attachment = true});
    // The category rule reads only the newest succeeded classification run. Message 1 therefore
    // has Work, message 2 has none because its newer run lacks the key, message 3 has none because
    // its run failed, and message 4 has none because its newest output is not JSON.
    run(a1, "succeeded", R"({"category": "Work"})");
    run(a2, "succeeded", R"({"category": "work"})");
    run(a2, "succeeded", R"({"summary": "newer, no category"})");
    run(a3, "failed", R"({"category": "Work"})");
    run(a4, "succeeded", R"({"category": "Personal"})");
    run(a4, "succeeded", "not json");
  }

  // Stores a message together with its blob and returns the artifact id. The hash is taken from a
  // counter, so each message gets its own blob and key even when two messages have the same
  // content.
  Id add(const Mail& mail) {
    ++seed;
    const std::string sha = crypto::sha256_hex(std::to_string(seed));
    Id blob = insert_blob(conn, {.sha256 = sha, .relative_key = "b/" + sha, .size = 1});
    MessageArtifact row;
    row.raw_blob_id = blob;
    row.raw_sha256 = sha;
    row.subject = mail.subject;
    row.from_json = addresses(mail.from);
    row.to_json = addresses(mail.to);
    row.cc_json = addresses(mail.cc);
    row.body_text = mail.body;
    // Without a sent time the column is left unset, and date comparisons on it give NULL.
    if (mail.sent) row.sent_at = parse_db_time(*mail.sent);
    row.parser_version = "test";
    return insert_artifact(conn, row);
  }

  // Adds a classification run; later calls for the same artifact get higher ids, which is how the
  // oracle query tells the newest run. The output is stored unchecked, so it can be invalid JSON.
  void run(Id artifact, const char* status, const char* output) {
    Insert("analysis_runs")
        .set("artifact_id", artifact)
        .set("task_type", "classification")
        .set("provider", "p")
        .set("model_name", "m")
        .set("model_revision", "r")
        .set("prompt_version", "v")
        .set("input_sha256", "0")
        .set("status", status)
        .set("output_json", output)
        .run(conn);
  }

  // Runs a condition as the WHERE clause over message_artifacts under the alias m. Ordering by id
  // lets callers compare whole vectors without sorting them.
  Ids select(const Condition& condition) {
    Sql sql("SELECT m.id FROM message_artifacts m WHERE ");
    sql << condition << " ORDER BY m.id";
    Ids out;
    auto stmt = conn.prepare(sql);
    for (const auto& row : stmt.rows()) out.push_back(row.get<Id>(0));
    return out;
  }

  // Runs a hand-written query as it stands. It must return the message id in its first column and
  // do its own ordering.
  Ids oracle(SqlText sql) {
    Ids out;
    auto stmt = conn.prepare(sql);
    for (const auto& row : stmt.rows()) out.push_back(row.get<Id>(0));
    return out;
  }

  // A group without conditions compiles to nothing, and this returns no ids for it instead of
  // running an unfiltered query that would list the whole archive.
  Ids group_ids(const MailGroup& group, bool fts_ready) {
    auto condition = group_conditions(group, {.fts_ready = fts_ready, .clock = &clock});
    if (!condition) return {};
    return select(*condition);
  }

  // Wraps the leaf in a group of one entry, so it passes through the same compilation as a full
  // group. With a single entry the match mode makes no difference.
  Ids leaf_ids(const GroupRuleSpec& rule, bool fts_ready) {
    return group_ids(MailGroup{"g", "G", {rule}, std::nullopt, "all"}, fts_ready);
  }

  test::TempDir dir;
  ArchiveDatabase db{(dir.path() / "archive.sqlite3").string()};
  // Member initialisers run before SetUp, so the database must be opened here before a session can
  // be taken; SetUp then calls initialize() a second time. The order dir, db, conn matters, since
  // each one uses the one before it.
  Session conn = [this] {
    db.initialize();
    return db.session();
  }();
  // Fixed at noon so that day counts give exact cut-offs: 7 days back is 2026-12-08 12:00, which
  // message 1, sent on 10 December, passes.
  ManualClock clock{*parse_db_time("2026-12-15 12:00:00")};
  int seed = 0;
  Id a1 = 0, a2 = 0, a3 = 0, a4 = 0;
};

// One rule with two independent statements of its result: a query that does not use the rule
// compiler, and the ids written out by hand.
struct OracleCase {
  GroupRuleSpec rule;
  SqlText oracle;  // a hand-written query over the same rows
  Ids expected;
};

TEST_F(GroupConditions, EachLeafSelectsWhatAHandWrittenQuerySelects) {
  // Oracles use instr (literal, case-sensitive) over lower-cased text and
  // json_each over the address lists, independent of the LIKE probes.
  const OracleCase cases[] = {
      {leaf("sender", "contains", {"ALICE"}),
       "SELECT id FROM message_artifacts WHERE instr(lower(from_json), 'alice') > 0 ORDER BY id", {1, 2}},
      {leaf("sender", "not_contains", {"alice"}),
       "SELECT id FROM message_artifacts WHERE instr(lower(from_json), 'alice') = 0 ORDER BY id", {3, 4}},
      // The lists' JSON syntax is no name or address.
      {leaf("sender", "contains", {"name"}),
       "SELECT m.id FROM message_artifacts m WHERE EXISTS (SELECT 1 FROM json_each(m.from_json) j WHERE "
       "instr(lower(json_extract(j.value, '$.name')), 'name') > 0 "
       "OR instr(lower(json_extract(j.value, '$.address')), 'name') > 0) ORDER BY m.id",
       {}},
      {leaf("sender", "not_contains", {"\"address\""}), "SELECT id FROM message_artifacts ORDER BY id", {1, 2, 3, 4}},
      {leaf("recipient", "contains", {"{\"na", "\""}), "SELECT id FROM message_artifacts WHERE 0", {}},
      {leaf("recipient", "contains", {"address"}), "SELECT id FROM message_artifacts WHERE 0", {}},
      {leaf("recipient", "contains", {"frank"}),
       "SELECT id FROM message_artifacts WHERE instr(lower(to_json), 'frank') > 0 "
       "OR instr(lower(cc_json), 'frank') > 0 ORDER BY id",
       {3}},
      {leaf("subject", "contains", {"report"}),
       "SELECT id FROM message_artifacts WHERE instr(lower(subject), 'report') > 0 ORDER BY id", {1, 3, 4}},
      {leaf("subject", "not_contains", {"report"}),
       "SELECT id FROM message_artifacts WHERE subject IS NULL OR instr(lower(subject), 'report') = 0 ORDER BY id",
       {2}},
      {leaf("subject", "equals", {"QUARTERLY report"}),
       "SELECT id FROM message_artifacts WHERE lower(subject) = 'quarterly report' ORDER BY id", {1, 3}},
      {leaf("subject", "not_equals", {"Quarterly Report"}),
       "SELECT id FROM message_artifacts WHERE subject IS NULL OR lower(subject) <> 'quarterly report' ORDER BY id",
       {2, 4}},
      {leaf("keyword", "contains", {"100%"}),
       "SELECT id FROM message_artifacts WHERE instr(subject, '100%') > 0 OR instr(body_text, '100%') > 0 "
       "ORDER BY id",
       {1, 4}},
      {leaf("keyword", "contains", {"0_p"}),
       "SELECT id FROM message_artifacts WHERE instr(body_text, '0_p') > 0 ORDER BY id", {2}},
      {leaf("keyword", "contains", {"_"}),
       "SELECT id FROM message_artifacts WHERE instr(body_text, '_') > 0 ORDER BY id", {1, 2}},
      {leaf("keyword", "contains", {"%"}),
       "SELECT id FROM message_artifacts WHERE instr(body_text, '%') > 0 ORDER BY id", {1, 4}},
      {leaf("keyword", "contains", {"\\ back\\"}),
       "SELECT id FROM message_artifacts WHERE instr(body_text, '\\ back\\') > 0 ORDER BY id", {2}},
      {leaf("keyword", "contains", {"it's \"quoted\""}),
       "SELECT id FROM message_artifacts WHERE instr(body_text, 'it''s \"quoted\"') > 0 ORDER BY id", {3}},
      {leaf("contact", "contains", {"alice@example.com", "frank@corp.org"}),
       "SELECT m.id FROM message_artifacts m WHERE "
       "EXISTS (SELECT 1 FROM json_each(m.from_json) j WHERE json_extract(j.value, '$.address') "
       "IN ('alice@example.com', 'frank@corp.org')) OR "
       "EXISTS (SELECT 1 FROM json_each(m.to_json) j WHERE json_extract(j.value, '$.address') "
       "IN ('alice@example.com', 'frank@corp.org')) OR "
       "EXISTS (SELECT 1 FROM json_each(m.cc_json) j WHERE json_extract(j.value, '$.address') "
       "IN ('alice@example.com', 'frank@corp.org')) ORDER BY m.id",
       {1, 3}},
      {leaf("contact", "not_contains", {"bob@corp.org"}),
       "SELECT m.id FROM message_artifacts m WHERE NOT EXISTS (SELECT 1 FROM json_each(m.to_json) j "
       "WHERE json_extract(j.value, '$.address') = 'bob@corp.org') ORDER BY m.id",
       {2, 3, 4}},
      {leaf("contact", "contains", {"a_b@x.org"}), "SELECT id FROM message_artifacts WHERE 0", {}},
      {leaf("sender_domain", "contains", {"example.com"}),
       "SELECT m.id FROM message_artifacts m WHERE EXISTS (SELECT 1 FROM json_each(m.from_json) j "
       "WHERE substr(lower(json_extract(j.value, '$.address')), -12) = '@example.com') ORDER BY m.id",
       {1}},
      {leaf("sender_domain", "contains_subdomains", {"example.com"}),
       "SELECT m.id FROM message_artifacts m WHERE EXISTS (SELECT 1 FROM json_each(m.from_json) j "
       "WHERE substr(lower(json_extract(j.value, '$.address')), -12) IN ('@example.com', '.example.com')) "
       "ORDER BY m.id",
       {1, 3}},
      {leaf("sender_domain", "not_contains", {"example.com"}),
       "SELECT m.id FROM message_artifacts m WHERE NOT EXISTS (SELECT 1 FROM json_each(m.from_json) j "
       "WHERE substr(lower(json_extract(j.value, '$.address')), -12) = '@example.com') ORDER BY m.id",
       {2, 3, 4}},
      {leaf("category", "contains", {"WORK", "nothing"}),
       "SELECT m.id FROM message_artifacts m WHERE (SELECT lower(json_extract(r.output_json, '$.category')) "
       "FROM analysis_runs r WHERE r.id = (SELECT max(id) FROM analysis_runs WHERE artifact_id = m.id "
       "AND task_type = 'classification' AND status = 'succeeded') AND json_valid(r.output_json)) = 'work' "
       "ORDER BY m.id",
       {1}},
      {leaf("category", "not_contains", {"work"}),
       "SELECT m.id FROM message_artifacts m WHERE m.id <> 1 ORDER BY m.id", {2, 3, 4}},
      {leaf("starred", "is"),
       "SELECT artifact_id FROM local_message_states WHERE is_starred ORDER BY artifact_id", {1}},
      {leaf("starred", "is_not"),
       "SELECT id FROM message_artifacts WHERE id NOT IN (SELECT artifact_id FROM local_message_states "
       "WHERE is_starred) ORDER BY id",
       {2, 3, 4}},
      {leaf("read", "is"), "SELECT artifact_id FROM local_message_states WHERE is_read ORDER BY artifact_id", {3}},
      {leaf("attachment", "is"),
       "SELECT DISTINCT artifact_id FROM mime_parts WHERE is_attachment AND filename IS NOT NULL "
       "AND content_id IS NULL ORDER BY artifact_id",
       {1}},
      {leaf("attachment", "is_not"),
       "SELECT id FROM message_artifacts WHERE id NOT IN (SELECT artifact_id FROM mime_parts WHERE is_attachment "
       "AND filename IS NOT NULL AND content_id IS NULL) ORDER BY id",
       {2, 3, 4}},
      {leaf("date", "within_last", {"7"}),
       "SELECT id FROM message_artifacts WHERE sent_at >= '2026-12-08 12:00:00.000000' ORDER BY id", {1}},
      {leaf("date", "before", {"2024-01-05"}),
       "SELECT id FROM message_artifacts WHERE sent_at < '2024-01-05' ORDER BY id", {3}},
      {leaf("date", "after", {"2024-01-05"}),
       "SELECT id FROM message_artifacts WHERE sent_at >= '2024-01-05' ORDER BY id", {1, 4}},
  };
  for (const auto& c : cases) {
    const std::string label = c.rule.field + " " + c.rule.operator_;
    // Checks the expectation itself first: if this line fails, the fixture or the expected ids are
    // wrong, not necessarily the compiled rule.
    EXPECT_EQ(oracle(c.oracle), c.expected) << "oracle of " << label;
    EXPECT_EQ(leaf_ids(c.rule, false), c.expected) << label << " (substring form)";
    EXPECT_EQ(leaf_ids(c.rule, true), c.expected) << label << " (full-text form)";
  }
}

// Values must travel as bound parameters. The test searches the generated SQL for the pattern and
// also runs it, so a value that became SQL would show up as extra rows.
TEST_F(GroupConditions, ValuesNeverBecomeSqlText) {
  const std::string hostile = "x' OR 1=1 --";
  for (const char* field : {"sender", "recipient", "subject", "keyword", "category"}) {
    // No clock is passed, as none of these fields depends on the current time.
    auto c = group_leaf_condition(leaf(field, "contains", {hostile}), {.fts_ready = true});
    EXPECT_EQ(c.text().find(hostile), std::string::npos) << field;
    EXPECT_EQ(c.text().find("OR 1=1"), std::string::npos) << field;
    // No message contains the text, so the result is empty; if OR 1=1 took effect, the query would
    // return rows.
    EXPECT_TRUE(select(c).empty()) << field;
  }
  auto fts = group_leaf_condition(leaf("keyword", "contains", {"profit"}), {.fts_ready = true});
  EXPECT_THAT(fts.text(), ::testing::HasSubstr("MATCH ?"));
  EXPECT_EQ(fts.text().find("profit"), std::string::npos);
  // The full-text query is itself a parameter. It names each column and quotes the value as a
  // phrase, so the value cannot act as query syntax.
  EXPECT_THAT(fts.params(), ::testing::Contains(SqlValue(std::string(
                                R"(subject : "profit" OR body_text : "profit")"))));
}

TEST_F(GroupConditions, ShortValuesSendTheWholeLeafToTheSubstringForm) {
  // One value that is too short is enough: "ab" has two characters, so "abcd" beside it is not
  // sent to the index either. Splitting the leaf is not expected.
  auto mixed = group_leaf_condition(leaf("sender", "contains", {"ab", "abcd"}), {.fts_ready = true});
  EXPECT_EQ(mixed.text().find("MATCH"), std::string::npos);
  EXPECT_EQ(select(mixed), (Ids{4}));
  auto long_only = group_leaf_condition(leaf("sender", "contains", {"abcd"}), {.fts_ready = true});
  EXPECT_THAT(long_only.text(), ::testing::HasSubstr("MATCH"));
  // Code points, not bytes: two Chinese characters are six bytes but too short.
  auto cjk = group_leaf_condition(leaf("keyword", "contains", {"报告"}), {.fts_ready = true});
  EXPECT_EQ(cjk.text().find("MATCH"), std::string::npos);
  // Fields without a full-text form keep their SQL form.
  auto eq = group_leaf_condition(leaf("subject", "equals", {"quarterly report"}), {.fts_ready = true});
  EXPECT_EQ(eq.text().find("MATCH"), std::string::npos);
}

TEST_F(GroupConditions, EntriesCombineByTheirMatchModes) {
  // any of: A (starred), all of (B: subject report, C: read) -> 1 or 3.
  MailGroup group{"g", "G",
                  {leaf("starred", "is"),
                   GroupBlock{"all", {leaf("subject", "contains", {"report"}), leaf("read", "is")}}},
                  std::nullopt, "any"};
  // Starred gives 1. In the block, subject "report" gives 1, 3 and 4 and read gives 3, which
  // leaves 3. Joined by "any", that makes 1 and 3.
  EXPECT_EQ(group_ids(group, false), (Ids{1, 3}));
  group.match = "all";
  // The same entries under "all" intersect 1 with 3, which leaves nothing.
  EXPECT_EQ(group_ids(group, true), Ids{});
  // The match mode is still "all" here. The block gives 3 or 1, and "quarterly" is in the subjects
  // of 1, 3 and 4, so 1 and 3 remain.
  group.rules = {GroupBlock{"any", {leaf("read", "is"), leaf("starred", "is")}},
                 leaf("keyword", "contains", {"quarterly"})};
  EXPECT_EQ(group_ids(group, false), (Ids{1, 3}));

  // An empty group has no condition at all, so callers must test the optional before using it.
  EXPECT_FALSE(group_conditions(MailGroup{"e", "E", {}, std::nullopt, "all"}).has_value());
}

TEST_F(GroupConditions, ContactAndDomainFilters) {
  EXPECT_EQ(select(contact_filter("bob@corp.org")), (Ids{1}));
  EXPECT_EQ(select(contact_filter("bob@corp.org", "to")), (Ids{1}));
  EXPECT_EQ(select(contact_filter("bob@corp.org", "from")), Ids{});
  EXPECT_EQ(select(contact_filter("alice@example.com", "other")), (Ids{1}));  // not the display name of 2
  // The "to" side includes Cc: in message 3 this address stands only in the Cc list.
  EXPECT_EQ(select(contact_filter("frank@corp.org", "to")), (Ids{3}));
  // Exactly the domain: not its subdomains, not a domain continuing after it.
  EXPECT_EQ(select(domain_filter("example.com")), (Ids{1}));
  // The domain filter covers senders and recipients alike; corp.org appears as To in message 1 and
  // as Cc in message 3.
  EXPECT_EQ(select(domain_filter("corp.org")), (Ids{1, 3}));
  EXPECT_EQ(select(domain_filter("x.org")), (Ids{3, 4}));
  // The address as its stored JSON text has it (a backslash doubled), then
  // escaped for LIKE.
  EXPECT_EQ(contact_probe("a_b%c\\d@x.org"), "%\"address\": \"a\\_b\\%c\\\\\\\\d@x.org\"%");
  // The wildcard before the @ stands for any local part, and the closing quote ends the domain, so
  // x.org.evil.io would not match.
  EXPECT_EQ(domain_probe("x.org"), "%\"address\": \"%@x.org\"%");
  // A dot takes the place of the @, so this probe alone does not find addresses at x.org itself.
  EXPECT_EQ(subdomain_probe("x.org"), "%\"address\": \"%.x.org\"%");
}

// A quoted local part is stored with its quotes escaped: the drill-down and
// a contact leaf, in its substring and its full-text form, look for that.
TEST_F(GroupConditions, QuotedLocalPartsAreFoundInTheirJsonForm) {
  // Stored as JSON, the sender becomes \"a,b\"@ql.test and the Cc address \"x\\y\"@ql.test. A
  // search for the plain address text would miss both.
  const Id quoted = add({"quoted", {{"Q", "\"a,b\"@ql.test"}}, {}, {{"", "\"x\\y\"@ql.test"}}, "b", std::nullopt});
  EXPECT_EQ(select(contact_filter("\"a,b\"@ql.test")), (Ids{quoted}));
  EXPECT_EQ(select(contact_filter("\"a,b\"@ql.test", "from")), (Ids{quoted}));
  EXPECT_EQ(select(contact_filter("\"x\\y\"@ql.test", "to")), (Ids{quoted}));
  for (bool fts : {false, true}) {
    EXPECT_EQ(leaf_ids(leaf("contact", "contains", {"\"a,b\"@ql.test"}), fts), (Ids{quoted})) << fts;
    EXPECT_EQ(leaf_ids(leaf("contact", "contains", {"\"x\\y\"@ql.test"}), fts), (Ids{quoted})) << fts;
    // The negation returns the four fixture messages, so the escaped form must also be recognised
    // when it is being excluded.
    EXPECT_EQ(leaf_ids(leaf("contact", "not_contains", {"\"a,b\"@ql.test"}), fts), (Ids{a1, a2, a3, a4})) << fts;
    // The bare local part is another address.
    EXPECT_EQ(leaf_ids(leaf("contact", "contains", {"a,b@ql.test"}), fts), Ids{}) << fts;
  }
}

TEST_F(GroupConditions, WithinLastMovesWithTheClockAndIgnoresMissingTimes) {
  // 3650 is the largest day count a group file accepts. From December 2026 it reaches back to
  // December 2016, which takes in the three messages that have a sent time; message 2 has none and
  // stays out.
  const auto rule = leaf("date", "within_last", {"3650"});
  EXPECT_EQ(leaf_ids(rule, false), (Ids{1, 3, 4}));
  // The cut-off is now 2024-01-06 12:00, just after messages 3 and 4, so only message 1 is left.
  // The rule object is unchanged; only the clock moved.
  clock.set(*parse_db_time("2034-01-03 12:00:00"));
  EXPECT_EQ(leaf_ids(rule, false), (Ids{1}));
  // The cut-off is now in January 2030, later than any message in the fixture.
  clock.set(*parse_db_time("2040-01-01 00:00:00"));
  EXPECT_EQ(leaf_ids(rule, false), Ids{});
}

// Every "within the last N days" value, and nothing else, is marked as a
// cut-off wherever it stands in the compiled group: behind other values, in
// a block, under a negation (the inbox claim) and with several of them.
TEST_F(GroupConditions, OnlyWithinLastValuesAreMarkedAsCutoffs) {
  // Rebuilds the value that should have been bound: the clock minus the days, in stored time
  // format. For 7 it is 2026-12-08 12:00 and for 30 it is 2026-11-15 12:00.
  const auto cutoff = [&](int days) { return SqlValue(format_db_time(clock.now() - std::chrono::days(days))); };
  // cutoffs() holds positions in params(), not values. Looking the values up shows whether the
  // positions were shifted correctly when conditions were joined; a position past the end makes
  // at() throw.
  auto marked = [](const Condition& c) {
    std::vector<SqlValue> out;
    for (std::size_t i : c.cutoffs()) out.push_back(c.params().at(i));
    return out;
  };
  // Fixed dates and leaves with two values stand before and between the two within_last leaves, so
  // a wrong offset would point at one of those values instead.
  MailGroup group{"g", "G",
                  {leaf("sender", "contains", {"alice", "x"}),
                   GroupBlock{"any", {leaf("date", "before", {"2024-01-05"}), leaf("date", "within_last", {"7"}),
                                      leaf("subject", "not_equals", {"a", "b"})}},
                   leaf("date", "after", {"2020-01-01"}), leaf("date", "within_last", {"30"})},
                  std::nullopt, "any"};
  for (bool fts : {false, true}) {
    SCOPED_TRACE(fts ? "full-text form" : "substring form");
    const auto condition = group_conditions(group, {.fts_ready = fts, .clock = &clock});
    ASSERT_TRUE(condition);
    EXPECT_EQ(marked(*condition), (std::vector<SqlValue>{cutoff(7), cutoff(30)}));
    // Uses the condition twice, once negated and once inside EXISTS behind a parameter of its own.
    // In SQL the negation of NULL is still NULL, and a missing sent time gives such a comparison,
    // hence null_as_false() before the negation.
    const Condition claim = !condition->null_as_false() && Condition::exists("SELECT 1 FROM mime_parts p",
                                                                             Condition::sql("p.artifact_id = ?", {1}) &&
                                                                                 *condition);
    // Each copy brings its own parameters, so both cut-offs appear twice, in the order of the SQL
    // text.
    EXPECT_EQ(marked(claim), (std::vector<SqlValue>{cutoff(7), cutoff(30), cutoff(7), cutoff(30)}));
  }
  MailGroup fixed{"f", "F", {leaf("date", "before", {"2024-01-05"}), leaf("sender", "contains", {"alice"})},
                  std::nullopt, "all"};
  // "before" binds a fixed date that does not move with the clock, so nothing is marked although a
  // clock is supplied.
  EXPECT_TRUE(group_conditions(fixed, {.clock = &clock})->cutoffs().empty());
}

}  // namespace
}  // namespace brevant::storage
