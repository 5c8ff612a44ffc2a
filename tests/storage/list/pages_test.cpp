/*
 * Checks keyset paging from the cursor text up to the rows of a page. A cursor encodes the sort
 * key of the last row shown, a time and an id, and the next page starts strictly after that key in
 * an order of newest first, undated last and larger id first on equal times. The tests feed each
 * page's cursor back through the decoder until none is returned, and compare the walk, the page
 * jumps and the lookup of a single message with an order worked out in memory. The summaries and
 * the lenient JSON readers are tested with damaged data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fixture.h"
#include "storage/cursor.h"
#include "storage/flat_pages.h"
#include "storage/mail_query.h"
#include "utils/crypto.h"
#include "utils/unicode.h"

namespace brevant::storage {
namespace {

using namespace list_test;

Selection everything() { return message_selection(Condition::always_true()); }

// Encodes any text, so tests can build cursors that the encoders would not write.
std::string raw_cursor(const std::string& json) { return crypto::base64url_encode(json); }

TEST(CursorCodec, WritesCompactAsciiJsonWithoutPadding) {
  const UtcTime t = *parse_iso("2024-01-02T03:04:05.250000+00:00");
  EXPECT_EQ(crypto::base64url_decode(encode_time_cursor(t, 7)), R"({"s":"2024-01-02T03:04:05.250000+00:00","i":7})");
  EXPECT_EQ(crypto::base64url_decode(encode_time_cursor(std::nullopt, 9)), R"({"s":null,"i":9})");
  // The thread cursor writes its time without an offset, unlike the time cursor above, and escapes
  // the account so that the JSON stays ASCII.
  EXPECT_EQ(crypto::base64url_decode(encode_thread_cursor(t, 3, "我@example.com")),
            R"({"s":"2024-01-02T03:04:05.250000","i":3,"a":"\u6211@example.com"})");
  EXPECT_EQ(crypto::base64url_decode(encode_thread_key("a@b.c", 12)), R"(["a@b.c",12])");
  // The JSON for id 7 has 46 bytes, one more than a multiple of three, so ordinary base64 would
  // end in two padding signs.
  for (int id : {1, 2, 3, 1000}) EXPECT_EQ(encode_time_cursor(t, id).find('='), std::string::npos);

  auto key = keyset_before(encode_time_cursor(t, 7));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (TimeKey{t, 7}));
  auto thread = thread_keyset_before(encode_thread_cursor(t, 3, "x@y.z"));
  ASSERT_TRUE(thread);
  EXPECT_EQ(*thread, (ThreadKey{t, 3, std::string("x@y.z")}));
  // The longest address and the partition without one pass.
  const std::string longest = std::string(308, 'x') + "@example.com";
  // The address has 308 + 12 = 320 characters, the greatest length accepted; one of 321 is among
  // the refused cursors further down.
  EXPECT_EQ(thread_keyset_before(encode_thread_cursor(t, 3, longest))->account, longest);
  // An empty account and a null one are different keys: the first decodes to an empty string, the
  // second to no value.
  EXPECT_EQ(thread_keyset_before(encode_thread_cursor(t, 3, ""))->account, std::string());
  EXPECT_EQ(thread_keyset_before(raw_cursor(R"({"s":null,"i":5,"a":null})"))->account, std::nullopt);
}

TEST(CursorCodec, AbsentOrEmptyOpensTheFirstPage) {
  EXPECT_FALSE(keyset_before(std::nullopt));
  EXPECT_FALSE(keyset_before(std::string()));
  // The plain decoder returns a key with id 0 for an absent cursor, where keyset_before returns
  // nothing. No valid cursor decodes to that key, because an id of 0 is refused.
  EXPECT_EQ(decode_time_cursor(std::nullopt), (TimeKey{std::nullopt, 0}));
  EXPECT_FALSE(thread_keyset_before(std::string()));
}

TEST(CursorCodec, AcceptsPaddingStandardAlphabetOffsetsAndDates) {
  std::string padded = crypto::base64_encode(R"({"s":null,"i":5})");
  // These 16 bytes need padding in ordinary base64; the assertion makes sure that the case really
  // contains some.
  ASSERT_NE(padded.find('='), std::string::npos);
  EXPECT_EQ(keyset_before(padded)->id, 5);
  // The offset is converted to UTC; a bare date means midnight.
  EXPECT_EQ(keyset_before(raw_cursor(R"({"s":"2024-01-02T05:00:00+02:00","i":1})"))->sent_at,
            parse_iso("2024-01-02T03:00:00+00:00"));
  EXPECT_EQ(keyset_before(raw_cursor(R"({"s":"2024-01-02","i":1})"))->sent_at, parse_iso("2024-01-02T00:00:00+00:00"));
  // The largest signed 64-bit id is accepted and the unknown member "x" is ignored. An id one
  // higher is refused by the next test.
  EXPECT_EQ(keyset_before(raw_cursor(R"({"s":null,"i":9223372036854775807,"x":1})"))->id, SQLITE_INTEGER_MAX);
}

TEST(CursorCodec, RefusesEveryMalformedCursor) {
  // The id must be a JSON integer from 1 to the 64-bit maximum, so true, 5.0, 5e2 and "5" are all
  // refused. Both members must be present, a time has to be a real date, and an account must be a
  // string or null within the length limit. The last entries break the base64 text itself.
  const std::vector<std::string> bad = {
      raw_cursor(R"({"s":null,"i":0})"),
      raw_cursor(R"({"s":null,"i":-3})"),
      raw_cursor(R"({"s":null,"i":9223372036854775808})"),
      raw_cursor(R"({"s":null,"i":true})"),
      raw_cursor(R"({"s":null,"i":false})"),
      raw_cursor(R"({"s":null,"i":5.0})"),
      raw_cursor(R"({"s":null,"i":5e2})"),
      raw_cursor(R"({"s":null,"i":"5"})"),
      raw_cursor(R"({"s":null})"),
      raw_cursor(R"({"i":5})"),
      raw_cursor(R"({"s":12,"i":5})"),
      raw_cursor(R"({"s":"yesterday","i":5})"),
      raw_cursor(R"({"s":"2024-13-40","i":5})"),
      raw_cursor(R"([null,5])"),
      raw_cursor(R"("text")"),
      raw_cursor("not json"),
      raw_cursor("{\"s\":null,\"i\":5,\"a\":\"\xff\"}"),
      raw_cursor(R"({"s":null,"i":5,"a":7})"),
      raw_cursor(R"({"s":null,"i":5,"a":["x@y.z"]})"),
      raw_cursor(R"({"s":null,"i":5,"a":{}})"),
      raw_cursor(R"({"s":null,"i":5,"a":false})"),
      raw_cursor(R"({"s":null,"i":5,"a":")" + std::string(321, 'a') + R"("})"),
      "!!!!",
      "a",
      "abc=d",
      raw_cursor(R"({"s":null,"i":5})") + "====",
  };
  for (const auto& cursor : bad) {
    SCOPED_TRACE(cursor);
    try {
      (void)keyset_before(cursor);
      ADD_FAILURE() << "accepted";
    } catch (const MailQueryError& e) {
      EXPECT_EQ(e.status_code(), 400);
      EXPECT_EQ(e.code(), "pagination.cursorInvalid");
      EXPECT_EQ(e.message(), "无效分页游标");
    }
    // Both decoders refuse the same list, so a bad account also spoils a cursor that is read as a
    // plain time cursor.
    EXPECT_THROW((void)thread_keyset_before(cursor), MailQueryError);
  }
}

// Many equal times, an undated tail, ids out of time order.
class TiedArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Messages 0, 11, 22 and so on up to 990 stay undated, 91 of 1000. The 909 dated ones fill
    // positions 0 to 908 of the list and the undated tail starts at 909.
    for (int n = 0; n < count; ++n) {
      Msg m;
      if (n % 11 != 0) m.sent_at = at((n * 7) % 23, (n % 3) * 0);  // 22 distinct times
      // ids and sent are parallel: the same index names the same message, which the sort in
      // expected_order() relies on.
      ids.push_back(archive.add(m));
      sent.push_back(m.sent_at);
    }
  }
  std::vector<std::int64_t> expected_order() const {
    std::vector<std::size_t> idx(ids.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      // Dated messages come before undated ones. After this line either both have a time or
      // neither has, so the next line needs to test just one of them before reading both.
      if (sent[a].has_value() != sent[b].has_value()) return sent[a].has_value();
      if (sent[a] && *sent[a] != *sent[b]) return *sent[a] > *sent[b];
      // Equal times and the undated tail fall back to the larger id first, which makes the order
      // total and leaves no two rows tied.
      return ids[a] > ids[b];
    });
    std::vector<std::int64_t> out;
    for (auto i : idx) out.push_back(ids[i]);
    return out;
  }
  int count = 1000;
  Archive archive;
  std::vector<std::int64_t> ids;
  std::vector<std::optional<UtcTime>> sent;
};

TEST_F(TiedArchive, WalkingEveryPageYieldsTheFullOrderOnce) {
  const auto expected = expected_order();
  // A limit of 3 leaves one row for the last page and puts many page breaks inside runs of equal
  // times. Limits of 40 and 200 divide 1000 exactly, so a full last page must still come without a
  // cursor.
  for (int limit : {3, 40, 200}) {
    SCOPED_TRACE(limit);
    std::vector<std::int64_t> walked;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      auto page = flat_list_page(archive.conn(), everything(), keyset_before(cursor), limit).page;
      ASSERT_LE(page.rows.size(), static_cast<std::size_t>(limit));
      for (const auto& r : page.rows) walked.push_back(r.id);
      ASSERT_EQ(page.items.size(), page.rows.size());
      cursor = page.next_cursor;
      // The longest walk takes 334 pages, so this stops a cursor that fails to advance from
      // looping for ever.
      ASSERT_LT(++pages, 1100);
    } while (cursor);
    EXPECT_EQ(walked, expected);
  }
  EXPECT_EQ(statement_total(archive.conn(), everything()), count);
}

TEST_F(TiedArchive, PageJumpsAndLocateAgreeWithManualPaging) {
  const auto expected = expected_order();
  constexpr int limit = 40;
  // Entry k of the chain opens page k + 1, and the first entry is empty because page 1 needs no
  // cursor.
  auto chain = flat_page_cursors(archive.conn(), everything(), "m.sent_at", "m.id", limit, 9);
  ASSERT_EQ(chain.size(), 9u);
  for (std::size_t k = 0; k < chain.size(); ++k) {
    auto page = flat_list_page(archive.conn(), everything(), keyset_before(chain[k]), limit).page;
    ASSERT_FALSE(page.rows.empty());
    EXPECT_EQ(page.rows.front().id, expected[k * limit]);
  }
  // The page that holds an undated message deep in the tail.
  const std::int64_t target = expected[987];
  auto found = flat_locate(archive.conn(), everything(), target, limit);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->page, 25);
  // With 40 rows a page, position 987 is 24 full pages and 27 rows, which is index 27 on page 25.
  EXPECT_EQ(found->index_in_page, 987 % limit);
  ASSERT_EQ(found->cursors.size(), 25u);
  // The returned chain ends with the cursor of the page that was found, so its last entry opens
  // that page directly.
  auto page = flat_list_page(archive.conn(), everything(), keyset_before(found->cursors.back()), limit).page;
  EXPECT_EQ(page.rows.at(found->index_in_page).id, target);
}

class SmallArchive : public ::testing::Test {
 protected:
  std::vector<std::int64_t> add_dated(int n) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < n; ++i) {
      Msg m;
      m.sent_at = at(i);
      out.push_back(archive.add(m));
    }
    // Later messages have later times and larger ids, so after the reversal ids[k] is the message
    // at position k of the list.
    std::reverse(out.begin(), out.end());  // newest first
    return out;
  }
  Archive archive;
};

TEST_F(SmallArchive, PageBoundariesAtTheLimit) {
  auto ids = add_dated(3);
  auto full = flat_list_page(archive.conn(), everything(), std::nullopt, 3).page;
  EXPECT_EQ(full.rows.size(), 3u);
  // The page is exactly full and nothing follows, so there must be no cursor leading to an empty
  // page.
  EXPECT_FALSE(full.next_cursor);
  auto first = flat_list_page(archive.conn(), everything(), std::nullopt, 2).page;
  ASSERT_TRUE(first.next_cursor);
  auto second = flat_list_page(archive.conn(), everything(), keyset_before(first.next_cursor), 2).page;
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(second.rows[0].id, ids[2]);
  EXPECT_FALSE(second.next_cursor);
}

TEST_F(SmallArchive, CursorIntoTheUndatedTailContinuesById) {
  Id dated = archive.add(Msg{.sent_at = at(1)});
  Id a = archive.add(Msg{});
  Id b = archive.add(Msg{});
  Id c = archive.add(Msg{});
  // The cursor names the last dated row, so what follows is the undated tail, with the largest id
  // first.
  auto page = flat_list_page(archive.conn(), everything(), keyset_before(encode_time_cursor(at(1), dated)), 10).page;
  ASSERT_EQ(page.rows.size(), 3u);
  EXPECT_EQ(page.rows[0].id, c);
  // With a null time the id alone decides, and just the undated rows below c remain.
  page = flat_list_page(archive.conn(), everything(), keyset_before(encode_time_cursor(std::nullopt, c)), 10).page;
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0].id, b);
  EXPECT_EQ(page.rows[1].id, a);
  // A cursor naming a row that no longer exists is still a sort key.
  page = flat_list_page(archive.conn(), everything(), keyset_before(encode_time_cursor(std::nullopt, b + 1000)), 10).page;
  // b + 1000 lies above all three undated ids, so the whole tail follows it.
  EXPECT_EQ(page.rows.size(), 3u);
}

TEST_F(SmallArchive, LocateAndJumpOnSmallSets) {
  // 95 rows in pages of 40 make 40, 40 and 15, so position 80 is the first row of page 3.
  auto ids = add_dated(95);
  auto first = flat_locate(archive.conn(), everything(), ids[0], 40);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->page, 1);
  EXPECT_EQ(first->index_in_page, 0);
  EXPECT_EQ(first->cursors, (std::vector<std::optional<std::string>>{std::nullopt}));

  auto eighty_first = flat_locate(archive.conn(), everything(), ids[80], 40);
  ASSERT_TRUE(eighty_first);
  EXPECT_EQ(eighty_first->page, 3);
  EXPECT_EQ(eighty_first->index_in_page, 0);
  EXPECT_EQ(eighty_first->cursors.size(), 3u);

  auto excluded = message_selection(Condition::compare("m.id", Compare::ne, ids[5]));
  // A message that exists but falls outside the selection is not located.
  EXPECT_FALSE(flat_locate(archive.conn(), excluded, ids[5], 40));

  // Ten pages are asked for and three exist, so the chain ends early.
  EXPECT_EQ(flat_page_cursors(archive.conn(), everything(), "m.sent_at", "m.id", 40, 10).size(), 3u);
  EXPECT_EQ(flat_page_cursors(archive.conn(), everything(), "m.sent_at", "m.id", 40, 1).size(), 1u);
  auto none = message_selection(Condition::always_false());
  // An empty list still has a first page, so the chain keeps its one opening entry.
  EXPECT_EQ(flat_page_cursors(archive.conn(), none, "m.sent_at", "m.id", 40, 5).size(), 1u);
  // 80 rows: page 3 does not exist, the chain stops at page 2.
  auto eighty = message_selection(Condition::compare("m.id", Compare::ge, ids[79]));
  EXPECT_EQ(flat_page_cursors(archive.conn(), eighty, "m.sent_at", "m.id", 40, 3).size(), 2u);
  EXPECT_EQ(matching_ids(archive.conn(), eighty).size(), 80u);
}

TEST_F(SmallArchive, SummariesCarrySubjectPreviewAttachmentsStateAndClassification) {
  std::string body;
  // Each of these characters takes three bytes in UTF-8. The preview is cut at 240 code points,
  // and a limit counted in bytes would give a shorter text.
  for (int i = 0; i < 300; ++i) body += "档";
  Id a = archive.add(Msg{.subject = std::nullopt, .cc = {{"C", "c@example.com"}}, .sent_at = at(2), .body = body});
  Id b = archive.add(Msg{.subject = std::string(""), .from = {}, .sent_at = at(1)});
  auto& conn = archive.conn();
  // The damaged recipient list must read as empty and not make the whole page fail.
  conn.execute("UPDATE message_artifacts SET to_json = 'not json' WHERE id = ?", b);
  // Counted: a named attachment and one without a name; not counted: an inline image.
  insert_mime_part(conn, MimePart{.artifact_id = a, .part_path = "1", .content_type = "application/pdf",
                                  .filename = std::string("x.pdf"), .is_attachment = true});
  insert_mime_part(conn, MimePart{.artifact_id = a, .part_path = "2", .content_type = "application/octet-stream",
                                  .is_attachment = true});
  insert_mime_part(conn, MimePart{.artifact_id = a, .part_path = "3", .content_type = "image/png",
                                  .filename = std::string("logo.png"), .content_id = std::string("<logo>"),
                                  .is_attachment = true});
  archive.state(b, true, false, true);
  auto run = [&](Id artifact, const char* status, const char* output) {
    conn.execute(
        "INSERT INTO analysis_runs (artifact_id, task_type, provider, model_name, model_revision, prompt_version, "
        "input_sha256, status, output_json) VALUES (?, 'classification', 'p', 'm', 'r', 'v', 'h', ?, ?)",
        artifact, std::string(status), std::string(output));
  };
  // The first run is the newest usable one. The three later runs for this message are failed, not
  // valid JSON or without a category, so they are passed over and "work" remains.
  run(a, "succeeded", R"({"category": "work", "confidence": 0.75, "match_type": "model"})");
  run(a, "failed", R"({"category": "spam"})");
  run(a, "succeeded", "{broken");
  run(a, "succeeded", R"({"category": ""})");
  run(b, "succeeded", R"({"category": "news"})");

  auto page = flat_list_page(conn, everything(), std::nullopt, 10).page;
  ASSERT_EQ(page.items.size(), 2u);
  const auto& sa = page.items[0];
  EXPECT_EQ(sa.id, a);
  EXPECT_EQ(sa.subject, "(无主题)");
  EXPECT_EQ(unicode::code_point_count(sa.preview), 240u);
  EXPECT_EQ(sa.attachment_count, 2);
  ASSERT_EQ(sa.cc.size(), 1u);
  EXPECT_EQ(sa.cc[0].address, "c@example.com");
  ASSERT_TRUE(sa.classification);
  EXPECT_EQ(sa.classification->category, "work");
  EXPECT_EQ(sa.classification->confidence, 0.75);
  // This message has no state row, which reads as all flags off.
  EXPECT_EQ(sa.state, MessageStateFlags{});
  EXPECT_EQ(sa.sent_at, format_iso(at(2)));
  const auto& sb = page.items[1];
  // An empty subject is shown with the same placeholder as a missing one.
  EXPECT_EQ(sb.subject, "(无主题)");
  EXPECT_TRUE(sb.to.empty());
  EXPECT_TRUE(sb.from.empty());
  EXPECT_EQ(sb.preview, "");
  EXPECT_EQ(sb.state, (MessageStateFlags{true, false, true}));
  EXPECT_EQ(sb.classification->category, "news");
  EXPECT_TRUE(message_summaries(conn, {}).empty());
  EXPECT_TRUE(latest_classifications(conn, {}).empty());

  // The attachment search lists only named, non-inline parts.
  auto parts = attachment_flat_statement(Condition::always_true(), attachment_part_conditions(std::string("  ")));
  auto listed = attachment_flat_page(conn, parts, std::nullopt, 10);
  // The message above counts two attachments, but the search leaves out the one without a name. A
  // filter of blanks counts as no filter.
  ASSERT_EQ(listed.rows.size(), 1u);
  EXPECT_EQ(listed.rows[0].filename, "x.pdf");
  EXPECT_EQ(listed.rows[0].message.id, a);
  EXPECT_EQ(statement_total(conn, parts), 1);
  // The filter is trimmed and compared without case, so this matches "x.pdf" in the middle of the
  // name.
  auto pdf = attachment_flat_statement(Condition::always_true(), attachment_part_conditions(std::string(" X.P ")));
  EXPECT_EQ(statement_total(conn, pdf), 1);
  auto none = attachment_flat_statement(Condition::always_true(), attachment_part_conditions(std::string("logo")));
  // The name "logo.png" would match, but the part is inline.
  EXPECT_EQ(statement_total(conn, none), 0);
}

TEST_F(SmallArchive, AttachmentPagesWalkPartsByMessageTime) {
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 5; ++i) {
    // Four messages alternate between two times and the fifth has none, so both equal times and
    // the undated tail are covered.
    Id m = archive.add(Msg{.sent_at = i == 4 ? std::nullopt : std::optional<UtcTime>(at(i % 2))});
    for (int p = 0; p < 3; ++p) {
      insert_mime_part(archive.conn(), MimePart{.artifact_id = m, .part_path = std::to_string(p),
                                                .content_type = "text/plain",
                                                .filename = std::string("f.txt"), .is_attachment = true});
    }
  }
  auto sel = attachment_flat_statement(Condition::always_true(), attachment_part_conditions(std::nullopt));
  std::vector<std::int64_t> walked;
  std::optional<std::string> cursor;
  do {
    // Pages of 4 over messages of 3 parts break in the middle of a message, so the cursor has to
    // carry the part id and not the message id.
    auto page = attachment_flat_page(archive.conn(), sel, keyset_before(cursor), 4);
    for (const auto& r : page.rows) walked.push_back(r.part_id);
    cursor = page.next_cursor;
  } while (cursor);
  ASSERT_EQ(walked.size(), 15u);
  // As many distinct ids as rows walked means that no part came twice.
  EXPECT_EQ(std::set<std::int64_t>(walked.begin(), walked.end()).size(), 15u);
  auto chain = flat_page_cursors(archive.conn(), sel, "m.sent_at", "p.id", 4, 4);
  ASSERT_EQ(chain.size(), 4u);
  auto last = attachment_flat_page(archive.conn(), sel, keyset_before(chain[3]), 4);
  // 15 parts make pages of 4, 4, 4 and 3, so the fourth page starts at position 12 of the walk.
  ASSERT_EQ(last.rows.size(), 3u);
  EXPECT_EQ(last.rows[0].part_id, walked[12]);
}

TEST(JsonReaders, BadDataGivesEmptyValues) {
  EXPECT_TRUE(reference_ids(std::nullopt).empty());
  // The empty string and the number are dropped, while the usable id beside them is kept.
  EXPECT_EQ(reference_ids(std::string(R"(["<a@b>", "", 3])")), (std::vector<std::string>{"<a@b>"}));
  // The address is trimmed and put in lower case. Entries with a blank address, with no address or
  // that are not objects are skipped one by one.
  EXPECT_EQ(address_values(R"([{"name": "A", "address": "  Bob@Example.COM "}, {"address": " "}, 5, {"name": "x"}])"),
            (std::vector<std::string>{"bob@example.com"}));
  // Text that is not valid JSON gives an empty list and does not throw.
  EXPECT_TRUE(address_values("[").empty());
}

}  // namespace
}  // namespace brevant::storage
