// Attachment search over HTTP: which parts count as attachments, the literal
// file-name match, flat paging through one message's many attachments, the
// conversation view and the page jumps.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "support/archive_builder.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;


// Seeds an archive with five messages and checks the attachment list and page-cursor routes
// against what that seed implies. The mail builder turns parts into raw MIME text, the fixture's
// setup stores each message under its own uid and keeps the artifact ids, and the tests read
// everything back with authenticated GET requests. Totals, orders and byte counts are worked out
// from the seed, so a changed message or part can shift expected values in several tests at once.
struct Part {
  std::string filename;
  // The tests fill this struct by position, so member order matters: {"logo.png", "image/png",
  // "logo@x"} sets name, type and Content-ID.
  std::string content_type = "application/octet-stream";
  std::string content_id;  // none when empty
  // Four bytes, from which the expected size of 4 for one part and 20 for five parts follow.
  std::string body = "data";
};

// A multipart/mixed mail: a text body, then each part as an attachment.
Bytes multipart(const std::string& subject, const std::string& date, const std::vector<Part>& parts,
                const std::string& message_id, const std::string& in_reply_to = "") {
  std::string out = "From: Alice <alice@example.com>\r\nTo: me@example.com\r\nSubject: " + subject + "\r\n";
  // An empty date leaves the header out altogether instead of writing an empty one, which is how
  // the undated message comes about.
  if (!date.empty()) out += "Date: " + date + "\r\n";
  out += "Message-ID: " + message_id + "\r\n";
  if (!in_reply_to.empty()) out += "In-Reply-To: " + in_reply_to + "\r\n";
  out += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  // The text body has neither a file name nor a disposition, and the expected totals leave it out.
  out += "--b0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n";
  for (const auto& p : parts) {
    out += "--b0\r\nContent-Type: " + p.content_type + "; name=\"" + p.filename + "\"\r\n";
    out += "Content-Disposition: attachment; filename=\"" + p.filename + "\"\r\n";
    if (!p.content_id.empty()) out += "Content-ID: <" + p.content_id + ">\r\n";
    // The line break after the body belongs to the next boundary in MIME, so a part of "data"
    // measures 4 bytes and not 6.
    out += "\r\n" + p.body + "\r\n";
  }
  out += "--b0--\r\n";
  return Bytes(std::move(out));
}

// Message "many" (3 June) holds five attachments and a signature image with a
// Content-ID; "names" (2 June) tests the literal match; "undated" has none
// of a date; "plain" (1 June) starts a conversation that "reply" (4 June,
// with one attachment) continues.
class AttachmentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    std::int64_t uid = 0;
    // The uid is captured by reference and raised before each use, so no two messages share a
    // location.
    auto add = [&](const Bytes& raw) { return builder.add(raw, location(++uid)).artifact_id; };
    // Has no attachment of its own: it adds to the size of its conversation but never yields a
    // row.
    plain_ = builder.add({.subject = "Plan", .message_id = "<plan@x>", .date = "Mon, 01 Jun 2026 09:00:00 +0000"},
                         location(++uid)).artifact_id;
    names_ = add(multipart("Names", "Tue, 02 Jun 2026 09:00:00 +0000",
                           {{"report-1%.pdf"}, {"report-10.pdf"}, {"REPORT-1x.pdf"}}, "<names@x>"));
    std::vector<Part> many;
    // Parts are added in rising order, so the flat list, sorted by descending id, must show part-5
    // first.
    for (int i = 1; i <= 5; ++i) many.push_back({"part-" + std::to_string(i) + ".txt", "text/plain"});
    many.push_back({"logo.png", "image/png", "logo@x"});
    many_ = add(multipart("Many", "Wed, 03 Jun 2026 09:00:00 +0000", many, "<many@x>"));
    // The last argument names the Message-ID of the plan mail, which joins the two into one
    // conversation.
    reply_ = add(multipart("Re: Plan", "Thu, 04 Jun 2026 09:00:00 +0000", {{"minutes.docx"}}, "<reply@x>", "<plan@x>"));
    undated_ = add(multipart("Undated", "", {{"old.zip"}}, "<undated@x>"));
  }

  Json get_json(const std::string& target, int status = 200) {
    HttpAnswer answer = http_get(service_.port(), "/api/v2" + target, {{"X-Brevant-Token", kToken}});
    // A wrong status is recorded but does not stop the test; a body that is not JSON then comes
    // back as null.
    EXPECT_EQ(answer.status, status) << target << "\n" << answer.raw;
    return json::parse(answer.body).value_or(Json());
  }
  // Every flat row, page after page.
  std::vector<Json> walk(const std::string& query, int limit) {
    std::vector<Json> rows;
    std::string cursor;
    // Bounds the walk at 50 pages, so a cursor chain that never ends fails on its rows instead of
    // looping forever.
    for (int guard = 0; guard < 50; ++guard) {
      // The caller's query must begin with "&" and be percent-encoded already, because it is
      // pasted in after the limit.
      Json page = get_json("/attachments?limit=" + std::to_string(limit) + query +
                           (cursor.empty() ? "" : "&cursor=" + cursor));
      for (const auto& item : page["items"]) rows.push_back(item);
      // Only a null cursor ends the walk; an empty page that still carries a cursor would be
      // followed.
      if (page["next_cursor"].is_null()) break;
      cursor = page["next_cursor"].get<std::string>();
    }
    return rows;
  }
  static std::vector<std::string> names(const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["filename"]);
    return out;
  }

  TestService service_{{.token = kToken}};
  std::int64_t plain_ = 0, names_ = 0, many_ = 0, reply_ = 0, undated_ = 0;
};

TEST_F(AttachmentRoutes, FlatPagesCrossOneMessagesAttachmentsWithoutGapsOrRepeats) {
  const Json first = get_json("/attachments?limit=2");
  // Five parts, three names, one reply attachment and one undated make ten; the total covers all
  // matches although the page holds two.
  EXPECT_EQ(first["total"], 10);  // the Content-ID image is never one
  // Newest message first, its parts by descending id, the undated last.
  const std::vector<Json> rows = walk("", 2);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"minutes.docx", "part-5.txt", "part-4.txt", "part-3.txt",
                                                   "part-2.txt", "part-1.txt", "REPORT-1x.pdf", "report-10.pdf",
                                                   "report-1%.pdf", "old.zip"}));
  // Compares ids as well as names: a row served twice would shrink the set below the row count.
  std::set<std::int64_t> ids;
  for (const auto& r : rows) ids.insert(r["id"].get<std::int64_t>());
  EXPECT_EQ(ids.size(), rows.size());
  // Page size 3 puts boundaries after part-4 and part-1 of the same message.
  EXPECT_EQ(names(walk("", 3)), names(rows));

  // Row 0 is the reply's attachment, so row 1 is part-5 of the "Many" message.
  const Json& row = rows[1];
  EXPECT_EQ(row["content_type"], "text/plain");
  EXPECT_EQ(row["size"], 4);
  EXPECT_TRUE(row["sha256"].is_string());
  EXPECT_TRUE(row["part_path"].is_string());
  EXPECT_EQ(row["message"]["id"], many_);
  EXPECT_EQ(row["message"]["subject"], "Many");
  EXPECT_EQ(row["message"]["from"][0]["address"], "alice@example.com");
  EXPECT_EQ(row["message"]["sent_at"], "2026-06-03T09:00:00+00:00");
  EXPECT_TRUE(rows.back()["message"]["sent_at"].is_null());

  // The page jump lands on the same boundaries as walking.
  const Json jump = get_json("/attachments/page-cursors?limit=3&page=3");
  EXPECT_EQ(jump["page"], 3);
  ASSERT_EQ(jump["cursors"].size(), 3u);
  EXPECT_TRUE(jump["cursors"][0].is_null());
  // Page 3 at three rows a page starts at row index 6, just after part-1, and that is the first
  // name of the older message.
  const Json third = get_json("/attachments?limit=3&cursor=" + jump["cursors"][2].get<std::string>());
  EXPECT_EQ(third["items"][0]["filename"], "REPORT-1x.pdf");
  // Ten rows fill four pages of three, so a page number past the end is lowered to 4 instead of
  // refused.
  EXPECT_EQ(get_json("/attachments/page-cursors?limit=3&page=99")["page"], 4);

  EXPECT_EQ(get_json("/attachments?cursor=garbage", 400)["detail"]["code"], "pagination.cursorInvalid");
}

TEST_F(AttachmentRoutes, NameMatchIsLiteralAndIgnoresCase) {
  // The value decodes to "1%". Were the percent sign a wildcard, report-10.pdf and REPORT-1x.pdf
  // would match too.
  EXPECT_EQ(names(walk("&q=1%25", 40)), std::vector<std::string>{"report-1%.pdf"});
  // Blanks around the search text are dropped and case is ignored, so all three names match,
  // newest id first.
  EXPECT_EQ(names(walk("&q=%20Report-1%20", 40)),
            (std::vector<std::string>{"REPORT-1x.pdf", "report-10.pdf", "report-1%.pdf"}));
  // No file name holds an underscore; as a single-character wildcard it would match every one.
  EXPECT_EQ(names(walk("&q=_", 40)), std::vector<std::string>{});
  // The logo exists in the archive, but its Content-ID keeps it out of searches as well as totals.
  EXPECT_EQ(names(walk("&q=logo", 40)), std::vector<std::string>{});

  const Json none = get_json("/attachments?q=nothing-like-this");
  EXPECT_EQ(none, (Json{{"items", Json::array()}, {"next_cursor", nullptr}, {"total", 0}}));
  // An empty result still has one page, whose cursor is null, and page 5 is lowered to it.
  EXPECT_EQ(get_json("/attachments/page-cursors?q=nothing-like-this&page=5"),
            (Json{{"page", 1}, {"cursors", Json::array({nullptr})}}));
  EXPECT_EQ(get_json("/attachments?q=nothing-like-this&grouping=thread"),
            (Json{{"items", Json::array()}, {"next_cursor", nullptr}, {"total", 0}}));
}

TEST_F(AttachmentRoutes, ConversationsCountOnlyMembersWithMatchingAttachments) {
  const Json page = get_json("/attachments?grouping=thread&limit=2");
  // The plan and its reply count once, next to "Many", "Names" and "Undated".
  EXPECT_EQ(page["total"], 4);
  ASSERT_EQ(page["items"].size(), 2u);
  const Json& plan = page["items"][0];
  // The count covers both mails of the conversation, while view_count covers only the reply, the
  // one member with an attachment.
  EXPECT_EQ(plan["count"], 2);
  EXPECT_EQ(plan["view_count"], 1);
  EXPECT_EQ(plan["attachment_count"], 1);
  EXPECT_EQ(plan["latest"]["id"], reply_);
  ASSERT_EQ(plan["messages"].size(), 1u);
  EXPECT_EQ(plan["messages"][0]["id"], reply_);
  EXPECT_EQ(plan["messages"][0]["attachments"][0]["filename"], "minutes.docx");

  const Json& many = page["items"][1];
  EXPECT_EQ(many["attachment_count"], 5);
  EXPECT_EQ(many["attachment_bytes"], 20);
  std::vector<std::string> parts;
  for (const auto& a : many["messages"][0]["attachments"]) parts.push_back(a["filename"]);
  // Inside a conversation the parts run in message order, the reverse of the flat list.
  EXPECT_EQ(parts, (std::vector<std::string>{"part-1.txt", "part-2.txt", "part-3.txt", "part-4.txt", "part-5.txt"}));

  ASSERT_TRUE(page["next_cursor"].is_string());
  const Json rest = get_json("/attachments?grouping=thread&limit=2&cursor=" + page["next_cursor"].get<std::string>());
  ASSERT_EQ(rest["items"].size(), 2u);
  EXPECT_EQ(rest["items"][0]["messages"][0]["id"], names_);
  EXPECT_EQ(rest["items"][1]["messages"][0]["id"], undated_);
  EXPECT_TRUE(rest["next_cursor"].is_null());
  const Json jump = get_json("/attachments/page-cursors?grouping=thread&limit=2&page=2");
  // The jump must hand out the very cursor that walking gave, so both ways reach the same second
  // page.
  EXPECT_EQ(jump["cursors"][1], page["next_cursor"]);

  // The filter narrows like the message list's: the file name narrows the
  // conversations too.
  EXPECT_EQ(get_json("/attachments?grouping=thread&q=minutes")["total"], 1);
  // An unknown account is refused with an error code, so it cannot be mistaken for an empty
  // result.
  EXPECT_EQ(get_json("/attachments?account=nobody%40example.com", 400)["detail"]["code"], "account.unknown");
}

}  // namespace
}  // namespace brevant::test
