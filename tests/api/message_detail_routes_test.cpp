// The routes that open one message, over HTTP against an archive filled
// through the real writers: scope isolation, exact raw bytes, damaged blobs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "analysis/analysis_service.h"
#include "analysis/orchestrator.h"
#include "api/http_client.h"
#include "api/runtime_locator.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "app/lock_order.h"
#include "outbound/smtp_transport.h"
#include "storage/write_lock.h"
#include "support/archive_builder.h"
#include "support/fake_model_server.h"
#include "support/hostile_images.h"
#include "support/temp_dir.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/time.h"

namespace brevant::test {
namespace {

using json::Json;


// An HTML message with a plain alternative and every kind of part the
// reader must tell apart: a PNG signature referenced by cid but sent as an
// attachment, an SVG referenced the same way, a PDF with a non-ASCII name,
// a stored HTML file, a part without a name; plus three remote images (one
// on a private address) and a script.
std::string rich_message() {
  // The tests below lean on these literals: the order of the parts, their file names and the three
  // remote image addresses. The line break before each boundary belongs to the boundary (MIME), so
  // the PDF part's content is exactly the 13 bytes of "%PDF-1.4 fake", the size the range tests
  // count with.
  return "From: Alice <alice@example.com>\r\n"
         "To: Bob <bob@example.com>\r\n"
         "Subject: Rich\r\n"
         "Message-ID: <rich@x>\r\n"
         "References: <a@x> <b@x>\r\n"
         "Date: Wed, 03 Jun 2026 09:00:00 +0000\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
         "\r\n"
         "--outer\r\n"
         "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
         "\r\n"
         "--alt\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n"
         "Plain body.\r\n"
         "--alt\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "\r\n"
         "<p>Hello <b>there</b><img src=\"cid:logo@x\"><IMG SRC=\"cid:vector@x\">"
         "<img src=\"http://tracker.example.com/a.png\"><img src=\"https://cdn.example.com/b.png\">"
         "<img src=\"http://10.0.0.1/c.png\"><script>alert(1)</script></p>\r\n"
         "--alt--\r\n"
         "--outer\r\n"
         "Content-Type: image/png; name=\"logo.png\"\r\n"
         "Content-Disposition: attachment; filename=\"logo.png\"\r\n"
         "Content-ID: <logo@x>\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n"
         "iVBORw0KGgoAAAANSUhEUg==\r\n"
         "--outer\r\n"
         "Content-Type: image/svg+xml\r\n"
         "Content-Disposition: attachment; filename=\"vector.svg\"\r\n"
         "Content-ID: <vector@x>\r\n"
         "\r\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>\r\n"
         "--outer\r\n"
         "Content-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename*=UTF-8''Report%202026%20%E5%B9%B4.pdf\r\n"
         "\r\n"
         "%PDF-1.4 fake\r\n"
         "--outer\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Disposition: attachment; filename=\"page.html\"\r\n"
         "\r\n"
         "<script>alert(document.cookie)</script>\r\n"
         "--outer\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment\r\n"
         "\r\n"
         "opaque\r\n"
         "--outer--\r\n";
}

// One message of me@example.com and one of other@example.com.
class MessageDetailRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    mine_ = builder.add({.subject = "Mine", .message_id = "<m@x>", .date = "Mon, 01 Jun 2026 09:00:00 +0000"},
                        location(1, "INBOX", "me@example.com", "inbox"));
    theirs_ = builder.add({.subject = "Theirs", .message_id = "<t@x>", .date = "Tue, 02 Jun 2026 09:00:00 +0000"},
                          location(1, "INBOX", "other@example.com", "inbox"));
    // The blob's file is found from the SHA-256 of the raw message, so a test that damages the
    // file can reach it without asking the service.
    mine_path_ = builder.blobs().resolve(archive::BlobStore::key_for_digest(mine_.raw_sha256));
    rich_ = builder.add(Bytes(rich_message()), location(2, "INBOX", "me@example.com", "inbox"));
    rich_path_ = builder.blobs().resolve(archive::BlobStore::key_for_digest(rich_.raw_sha256));
    // Given as raw bytes so that the Subject and Message-ID headers are really absent, not just
    // empty.
    bare_ = builder.add(Bytes(std::string("From: a@example.com\r\nTo: me@example.com\r\n"
                                          "Date: Thu, 04 Jun 2026 09:00:00 +0000\r\n\r\nNo subject here.\r\n")),
                        location(3, "INBOX", "me@example.com", "inbox"));
    // In-Reply-To and References both name the Message-ID of mine_, which is what joins the two
    // into one conversation in the thread test.
    reply_ = builder.add({.from = "Bob <bob@example.com>", .to = "Alice <alice@example.com>", .subject = "Re: Mine",
                          .message_id = "<r@x>", .in_reply_to = "<m@x>", .references = "<m@x>",
                          .date = "Fri, 05 Jun 2026 09:00:00 +0000"},
                         location(4, "INBOX", "me@example.com", "inbox"));
    // Its only location is a trash folder, so the message can be opened but belongs to no
    // conversation.
    trashed_ = builder.add({.subject = "Binned", .message_id = "<bin@x>", .date = "Sat, 06 Jun 2026 09:00:00 +0000"},
                           location(5, "Trash", "me@example.com", "trash"));
  }

  // Takes the query with its leading "?". The status is checked with EXPECT because ASSERT returns
  // without a value and so compiles only in void functions. After a failure the caller gets
  // whatever JSON the body held, or null.
  Json detail_of(const archive::IngestResult& message, const std::string& query = "") {
    HttpAnswer answer = get("/messages/" + std::to_string(message.artifact_id) + query);
    EXPECT_EQ(answer.status, 200) << answer.raw;
    return json::parse(answer.body).value_or(Json());
  }
  // The part id of the rich message's part with this file name (or the
  // nameless one for "").
  std::int64_t rich_part(const std::string& filename) {
    // Asks the detail route afresh on each call, so a test needs the service answering before it
    // can learn a part id.
    Json detail = detail_of(rich_);
    // Both lists are searched because the PNG is reported as an inline image while the other named
    // parts are attachments.
    for (const char* list : {"attachments", "inline_images"}) {
      for (const Json& part : detail[list]) {
        // A part without a name has a null filename in the answer; it is compared as "" so that
        // callers can ask for it with an empty string.
        const std::string name = part["filename"].is_null() ? "" : part["filename"].get<std::string>();
        if (name == filename) return part["id"].get<std::int64_t>();
      }
    }
    // The failure is recorded but the test goes on with id 0, so a wrong name also shows up as a
    // failed request later.
    ADD_FAILURE() << "no part " << filename;
    return 0;
  }
  // Adds the owner's write bit and keeps the other bits as they are. The tests that overwrite a
  // stored blob need it before opening the file for writing.
  static void make_writable(const std::filesystem::path& path) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  }

  // Targets are given without the "/api/v2" prefix, and the token goes with each request. Tests
  // that need other headers call http_get themselves and must write the prefix out.
  HttpAnswer get(const std::string& target) {
    return http_get(service_.port(), "/api/v2" + target, {{"X-Brevant-Token", kToken}});
  }
  // Error answers carry their code at detail.code. A body that is not JSON, or has no detail,
  // gives "", so comparing with an expected code fails cleanly instead of throwing.
  static std::string code(const HttpAnswer& answer) {
    auto body = json::parse(answer.body).value_or(Json());
    return body.contains("detail") ? body["detail"].value("code", "") : "";
  }

  // Declared first, so the service is constructed before SetUp fills its archive and is destroyed
  // after the members below.
  TestService service_{{.token = kToken}};
  archive::IngestResult mine_;
  archive::IngestResult theirs_;
  archive::IngestResult rich_;
  archive::IngestResult bare_;
  archive::IngestResult reply_;
  archive::IngestResult trashed_;
  // Files of the two raw messages that tests overwrite or remove: mine_ for the raw route, rich_
  // for the body and part routes.
  std::filesystem::path mine_path_;
  std::filesystem::path rich_path_;
};

TEST_F(MessageDetailRoutes, RawAnswersTheExactStoredBytes) {
  const std::string id = std::to_string(mine_.artifact_id);
  for (const std::string& target : {"/messages/" + id + "/raw", "/messages/" + id + "/raw?account=ME@example.com"}) {
    HttpAnswer answer = get(target);
    ASSERT_EQ(answer.status, 200) << target << "\n" << answer.raw;
    // Comparing digests covers the whole body, so a changed line ending or a missing last byte
    // would fail here too.
    EXPECT_EQ(crypto::sha256_hex(answer.body), mine_.raw_sha256);
    // The header values are looked for in the raw answer, which holds the headers as well as the
    // body.
    EXPECT_NE(answer.raw.find("message/rfc822"), std::string::npos);
    EXPECT_NE(answer.raw.find("attachment; filename=message-" + id + ".eml"), std::string::npos);
  }
}

TEST_F(MessageDetailRoutes, RawOutOfScopeAnswersLikeAMissingMessage) {
  const std::string theirs = std::to_string(theirs_.artifact_id);
  // The second target is wrapped in std::string because a braced list in a range-for must have
  // elements of one type. Both targets must give the same status and code, so an answer does not
  // reveal that the message exists in another account.
  for (const std::string& target : {"/messages/" + theirs + "/raw?account=me@example.com", std::string("/messages/999/raw")}) {
    HttpAnswer answer = get(target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(code(answer), "message.notFound") << answer.body;
  }
  // The same message opens without a scope, which proves that the 404 above came from the account
  // filter. An account the archive does not know is a bad request, 400, and not an empty scope.
  EXPECT_EQ(get("/messages/" + theirs + "/raw").status, 200);
  EXPECT_EQ(get("/messages/" + theirs + "/raw?account=nobody@example.com").status, 400);
}

TEST_F(MessageDetailRoutes, RawRefusesATamperedOrMissingBlob) {
  const std::string target = "/messages/" + std::to_string(mine_.artifact_id) + "/raw";
  std::filesystem::permissions(mine_path_, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  {
    // Opening with in and out together keeps the existing content, where out alone would truncate
    // the file. Only the first byte changes, so a check of the size would not notice and the
    // digest has to. The inner block closes the file, and so flushes it, before the request.
    std::fstream file(mine_path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file.put('X');  // same size, other digest
  }
  HttpAnswer answer = get(target);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(code(answer), "integrity.blobVerifyFailed");
  // The error answer must not carry the damaged message along.
  EXPECT_EQ(answer.body.find("Subject: Mine"), std::string::npos);
  // A file that is gone is reported with the same status and code as one whose bytes do not match.
  std::filesystem::remove(mine_path_);
  answer = get(target);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(code(answer), "integrity.blobVerifyFailed");
}

TEST_F(MessageDetailRoutes, DetailAnswersTheStoredRecord) {
  Json d = detail_of(rich_);
  EXPECT_EQ(d["id"], rich_.artifact_id);
  EXPECT_EQ(d["raw_sha256"], rich_.raw_sha256);
  // The message's own id comes without its angle brackets, while the entries of references keep
  // theirs.
  EXPECT_EQ(d["message_id"], "rich@x");
  EXPECT_EQ(d["references"], Json::array({"<a@x>", "<b@x>"}));
  EXPECT_EQ(d["subject"], "Rich");
  EXPECT_EQ(d["from"], Json::array({Json{{"name", "Alice"}, {"address", "alice@example.com"}}}));
  // A missing address header is an empty array, not null, so clients can loop over it without a
  // check.
  EXPECT_EQ(d["reply_to"], Json::array());
  EXPECT_EQ(d["sent_at"], "2026-06-03T09:00:00+00:00");
  EXPECT_EQ(d["parse_status"], "parsed");
  // Nothing has classified or sent this message, and both fields are then null rather than left
  // out.
  EXPECT_TRUE(d["classification"].is_null());
  EXPECT_TRUE(d["outbound"].is_null());
  EXPECT_EQ(d["account_candidates"], Json::array({"me@example.com"}));
  EXPECT_EQ(d["active_mailbox_roles"], Json::array({"inbox"}));
  EXPECT_EQ(d["state"], (Json{{"is_read", false}, {"is_starred", false}, {"is_hidden", false}}));
  EXPECT_TRUE(d["html_part_id"].is_number_integer());

  // The quote keeps the text, never an image or a script.
  const std::string quote = d["quote_html"].get<std::string>();
  EXPECT_NE(quote.find("<b>there</b>"), std::string::npos) << quote;
  // The bare word "script" is stricter than a tag: neither the element nor a leftover of its name
  // may survive. "tracker" does the same for the remote address.
  for (const char* absent : {"<img", "<IMG", "script", "tracker"}) {
    EXPECT_EQ(quote.find(absent), std::string::npos) << absent << " in " << quote;
  }

  // The PNG the body shows is an inline image although sent as an
  // attachment; the SVG referenced the same way stays an attachment.
  ASSERT_EQ(d["inline_images"].size(), 1u) << d.dump();
  EXPECT_EQ(d["inline_images"][0]["filename"], "logo.png");
  EXPECT_EQ(d["inline_images"][0]["content_type"], "image/png");
  // The names are collected in the order answered, so the comparison below also fixes the order of
  // the parts.
  std::vector<std::string> names;
  for (const Json& part : d["attachments"]) {
    names.push_back(part["filename"].is_null() ? "" : part["filename"].get<std::string>());
    for (const char* field : {"id", "part_path", "content_type", "size", "sha256"}) {
      EXPECT_TRUE(part.contains(field)) << field;
    }
  }
  // The order is that of the parts in the message, with the PNG moved out to the inline images.
  // The PDF's name is decoded from its percent-encoded form: %20 becomes a space and %E5%B9%B4
  // becomes 年. The last entry stands for the part without a name.
  EXPECT_EQ(names, (std::vector<std::string>{"vector.svg", "Report 2026 年.pdf", "page.html", ""}));
}

TEST_F(MessageDetailRoutes, ThreadListsTheConversationInOrder) {
  // The thread is asked for through the reply, with and without a scope, and both must give the
  // same conversation.
  for (const std::string query : {"", "?account=me@example.com"}) {
    HttpAnswer answer = get("/messages/" + std::to_string(reply_.artifact_id) + "/thread" + query);
    ASSERT_EQ(answer.status, 200) << answer.raw;
    Json t = json::parse(answer.body).value_or(Json());
    // The thread takes its id from the earliest message, although the request named the reply.
    EXPECT_EQ(t["thread_id"], mine_.artifact_id);
    EXPECT_EQ(t["account"], "me@example.com");
    // "Mine" and "Re: Mine" share one normalized subject: the reply prefix is dropped and the rest
    // is in lower case.
    EXPECT_EQ(t["normalized_subject"], "mine");
    EXPECT_EQ(t["count"], 2);
    EXPECT_FALSE(t["thread_key"].get<std::string>().empty());
    // ASSERT stops the test before the indexing below could reach past a shorter list.
    ASSERT_EQ(t["messages"].size(), 2u);
    EXPECT_EQ(t["messages"][0]["id"], mine_.artifact_id);
    EXPECT_EQ(t["messages"][1]["id"], reply_.artifact_id);
    EXPECT_EQ(t["messages"][1]["subject"], "Re: Mine");
    EXPECT_TRUE(t["thread_summary"].is_null());
  }
  // Out of the scope's partition, or in no conversation at all (only in
  // the trash): 404 on the thread while the detail still opens.
  struct Case {
    std::string message;
    std::string query;
  };
  // In order: a message of another account, one that is only in the trash, and an id that does not
  // exist. They share one answer.
  const Case cases[] = {{std::to_string(theirs_.artifact_id), "?account=me@example.com"},
                        {std::to_string(trashed_.artifact_id), ""},
                        {"999999", ""}};
  for (const Case& c : cases) {
    HttpAnswer answer = get("/messages/" + c.message + "/thread" + c.query);
    EXPECT_EQ(answer.status, 404) << c.message;
    EXPECT_EQ(code(answer), "message.notFound");
  }
  EXPECT_EQ(get("/messages/" + std::to_string(trashed_.artifact_id)).status, 200);
}

TEST_F(MessageDetailRoutes, DetailOfAPlainMessageWithoutSubject) {
  Json d = detail_of(bare_);
  EXPECT_TRUE(d["subject"].is_null());
  EXPECT_TRUE(d["html_part_id"].is_null());
  // There is no HTML part to quote, so the quote is null although body_text is filled.
  EXPECT_TRUE(d["quote_html"].is_null());
  EXPECT_EQ(d["attachments"], Json::array());
  EXPECT_EQ(d["inline_images"], Json::array());
  EXPECT_NE(d["body_text"].get<std::string>().find("No subject here."), std::string::npos);
  // The message exists, so its missing HTML body has a code of its own. A client can tell it from
  // message.notFound although both are 404.
  HttpAnswer body = get("/messages/" + std::to_string(bare_.artifact_id) + "/body.html");
  EXPECT_EQ(body.status, 404);
  EXPECT_EQ(code(body), "message.noHtmlBody");
}

// Every route that opens a message or part treats one outside the scope
// exactly like a missing one; without a scope everything is reachable.
TEST_F(MessageDetailRoutes, OutOfScopeAnswersLikeMissingOnEveryRoute) {
  const std::string theirs = std::to_string(theirs_.artifact_id);
  // The part id is looked up without a scope. The scoped cases below then use a real id, and their
  // 404 can only come from the scope.
  const std::string rich_pdf = std::to_string(rich_part("Report 2026 年.pdf"));
  struct Case {
    std::string target;
    int status;
    std::string code;
  };
  // The table pairs each out-of-scope request with a missing id on the same route and expects the
  // same code. Account errors come out as 400 even when the message or part exists. The last three
  // rows are the counterpart: without a scope, or with the right one in any case, the same ids
  // open.
  const Case cases[] = {
      {"/messages/" + theirs + "?account=me@example.com", 404, "message.notFound"},
      {"/messages/999999", 404, "message.notFound"},
      {"/messages/" + theirs + "/body.html?account=me@example.com", 404, "message.notFound"},
      {"/messages/999999/body.html", 404, "message.notFound"},
      {"/parts/" + rich_pdf + "/content?account=other@example.com", 404, "attachment.notFound"},
      {"/parts/999999/content", 404, "attachment.notFound"},
      {"/parts/999999/content?account=me@example.com", 404, "attachment.notFound"},
      {"/messages/" + theirs + "?account=nobody@example.com", 400, "account.unknown"},
      {"/parts/" + rich_pdf + "/content?account=nobody@example.com", 400, "account.unknown"},
      {"/messages/" + theirs, 200, ""},
      {"/parts/" + rich_pdf + "/content", 200, ""},
      {"/parts/" + rich_pdf + "/content?account=ME@example.com", 200, ""},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target << "\n" << answer.body;
    // An empty code marks a row that succeeds. The cache header is checked on the errors only:
    // they must not be stored either, since the same address may answer differently later.
    if (!c.code.empty()) {
      EXPECT_EQ(code(answer), c.code) << c.target;
      EXPECT_EQ(answer.header("cache-control"), "no-store") << c.target;
    }
  }
}

TEST_F(MessageDetailRoutes, BodyDocumentIsSandboxedAndMapsInlineImagesUnderTheScope) {
  const std::string id = std::to_string(rich_.artifact_id);
  const std::string logo = std::to_string(rich_part("logo.png"));
  // The mixed case of the account is deliberate: the links in the document are expected to carry
  // it in lower case.
  HttpAnswer answer = get("/messages/" + id + "/body.html?account=Me@Example.com&theme=dark");
  ASSERT_EQ(answer.status, 200) << answer.raw;
  EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
  // The sandbox does not list allow-scripts, so a browser runs no script in the document even if
  // one were left in it.
  EXPECT_EQ(answer.header("content-security-policy"),
            "sandbox allow-same-origin allow-popups allow-popups-to-escape-sandbox");
  EXPECT_EQ(answer.header("x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(answer.header("cache-control"), "no-store");
  // All three remote images are counted: the tracker, the CDN and the private address. The two cid
  // images belong to the message and are not part of the number.
  EXPECT_EQ(answer.header("x-remote-images-blocked"), "3");
  // The cid reference of the PNG is rewritten to the part route. The account goes with it, so the
  // image request stays under the same scope. The "@" is percent-encoded as %40, and "&" is
  // written "&amp;" because the address stands in an HTML attribute.
  EXPECT_NE(answer.body.find("/api/v2/parts/" + logo + "/content?inline=1&amp;account=me%40example.com"),
            std::string::npos)
      << answer.body;
  for (const char* absent : {"<script", "cid:", "tracker.example.com", "10.0.0.1"}) {
    EXPECT_EQ(answer.body.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(answer.body.find("<b>there</b>"), std::string::npos);

  // Unscoped, the map carries no account; allowed remote images still
  // leave out the private address.
  answer = get("/messages/" + id + "/body.html?allow_remote_images=true");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("x-remote-images-blocked"), "1");
  // The closing quote right after inline=1 is part of the search, which proves that no account
  // parameter follows.
  EXPECT_NE(answer.body.find("/api/v2/parts/" + logo + "/content?inline=1\""), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("https://cdn.example.com/b.png"), std::string::npos);
  EXPECT_EQ(answer.body.find("10.0.0.1"), std::string::npos);

  // A value that is not a boolean is refused with 422 instead of being read as false.
  EXPECT_EQ(get("/messages/" + id + "/body.html?allow_remote_images=maybe").status, 422);
}

// What a browser would fetch from the served document: no hostile image form
// keeps its remote source, and each one left out is counted in the header.
TEST_F(MessageDetailRoutes, BodyDocumentLeavesOutEveryHostileImageForm) {
  // Pairs of a message's artifact id and the number of remote images its HTML is expected to have
  // blocked.
  std::vector<std::pair<std::int64_t, int>> messages;
  {
    // The block ends the builder's life before the first request is made.
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    // Starts at 100 to stay clear of the uids SetUp used in the same mailbox. The number also goes
    // into the Message-ID, so each message of the table has its own.
    std::int64_t uid = 100;
    for (const HostileImage& c : kHostileImages) {
      const std::string raw = "From: a@example.com\r\nTo: me@example.com\r\nSubject: Images\r\n"
                              "Message-ID: <img" + std::to_string(uid) + "@x>\r\n"
                              "Date: Thu, 04 Jun 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: text/html; charset=utf-8\r\n\r\n" + std::string(c.html) + "\r\n";
      messages.emplace_back(builder.add(Bytes(raw), location(uid, "INBOX", "me@example.com", "inbox")).artifact_id,
                            c.remote);
      ++uid;
    }
  }
  for (const auto& [id, remote] : messages) {
    HttpAnswer answer = get("/messages/" + std::to_string(id) + "/body.html");
    ASSERT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(answer.header("x-remote-images-blocked"), std::to_string(remote)) << answer.body;
    // The hosts catch an address left anywhere in the text. " src=" with its leading space catches
    // any source attribute that remains, whatever it points to.
    for (const char* leak : {"tracker.example", "127.0.0.1", "192.168.1.10", " src="}) {
      EXPECT_EQ(answer.body.find(leak), std::string::npos) << leak << "\n" << answer.body;
    }
  }
}

TEST_F(MessageDetailRoutes, PartsServeInlineOnlyRasterImages) {
  struct Case {
    std::string filename;
    std::string query;
    std::string disposition;
    std::string content;
  };
  // Only the PNG asked for with inline=1 is shown in place. The PDF, the SVG and the HTML file
  // stay downloads although the query asks for inline, because the type decides and not the
  // caller. Names are sent in the filename* form with even the dot encoded as %2E, and a part
  // without a name is called "unnamed".
  const Case cases[] = {
      {"logo.png", "?inline=1", "inline; filename*=UTF-8''logo%2Epng", ""},
      {"logo.png", "", "attachment; filename*=UTF-8''logo%2Epng", ""},
      {"Report 2026 年.pdf", "?inline=1",
       "attachment; filename*=UTF-8''Report%202026%20%E5%B9%B4%2Epdf", "%PDF-1.4 fake"},
      {"vector.svg", "?inline=true", "attachment; filename*=UTF-8''vector%2Esvg", ""},
      {"page.html", "?inline=1", "attachment; filename*=UTF-8''page%2Ehtml", "<script>"},
      {"", "", "attachment; filename*=UTF-8''unnamed", "opaque"},
  };
  for (const Case& c : cases) {
    const std::string target = "/parts/" + std::to_string(rich_part(c.filename)) + "/content" + c.query;
    HttpAnswer answer = get(target);
    ASSERT_EQ(answer.status, 200) << target << "\n" << answer.raw;
    EXPECT_EQ(answer.header("content-disposition"), c.disposition) << target;
    if (!c.content.empty()) {
      EXPECT_NE(answer.body.find(c.content), std::string::npos) << target;
    }
    // rfind with position 0 can only match at the start, so this tests for the prefix "inline".
    const bool inline_answer = c.disposition.rfind("inline", 0) == 0;
    if (inline_answer) {
      // An answer shown in the browser must also forbid guessing another type from its bytes, and
      // is sandboxed.
      EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
      EXPECT_EQ(answer.header("content-security-policy"), "sandbox");
    }
  }
  HttpAnswer png = get("/parts/" + std::to_string(rich_part("logo.png")) + "/content?inline=1");
  EXPECT_EQ(png.header("content-type"), "image/png");
  // The body starts with the decoded signature, so the base64 of the message was undone. The
  // escape \x89 ends at "P" because that is not a hex digit.
  EXPECT_EQ(png.body.substr(0, 4), "\x89PNG");
}

// A part is served in the one byte range asked (206 with Content-Range),
// exactly those bytes; a range starting past the end is 416 with the size;
// what a server may ignore (a list of ranges, an If-Range naming other
// bytes) gets the whole.
TEST_F(MessageDetailRoutes, PartsServeTheByteRangeAsked) {
  // Holds the full path because the cases below call http_get directly to add headers. The helper
  // get adds the prefix itself, so substr(7) takes the seven characters of "/api/v2" off again.
  const std::string target = "/api/v2/parts/" + std::to_string(rich_part("Report 2026 年.pdf")) + "/content";
  HttpAnswer whole = get(target.substr(7));
  ASSERT_EQ(whole.status, 200) << whole.raw;
  const std::string bytes = whole.body;
  const std::size_t n = bytes.size();
  // The offsets in the table are written for exactly these 13 bytes, so the test stops here if the
  // content differs.
  ASSERT_EQ(bytes, "%PDF-1.4 fake");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  const std::string etag = whole.header("etag");
  // The tag is the quoted SHA-256 of the decoded content, not of the part as it is encoded in the
  // message.
  EXPECT_EQ(etag, "\"" + crypto::sha256_hex(bytes) + "\"");
  struct Case {
    std::string range;
    int status;
    std::string body;           // for 206 and 200
    std::string content_range;  // "" : none
    // Left empty, no If-Range header is sent at all.
    std::string if_range = "";
  };
  const std::string size = std::to_string(n);
  // Positions run from 0 to 12. "-4" means the last four bytes, 13 - 4 = 9, so 9-12. "-1000" is
  // longer than the part and gives all of it, still as 206. "12-99" is cut at the last byte. "13-"
  // starts just past the end and "-0" asks for no bytes, so both are 416. An If-Range with the
  // current tag keeps the range, and one with another tag drops it.
  const Case cases[] = {
      {"bytes=0-3", 206, bytes.substr(0, 4), "bytes 0-3/" + size},
      {"bytes=5-", 206, bytes.substr(5), "bytes 5-12/" + size},
      {"bytes=-4", 206, bytes.substr(n - 4), "bytes 9-12/" + size},
      {"bytes=-1000", 206, bytes, "bytes 0-12/" + size},
      {"bytes=12-99", 206, bytes.substr(12), "bytes 12-12/" + size},
      {"bytes=4-7", 206, bytes.substr(4, 4), "bytes 4-7/" + size, etag},
      {"bytes=13-", 416, "", "bytes */" + size},
      {"bytes=-0", 416, "", "bytes */" + size},
      {"bytes=0-1,4-5", 200, bytes, ""},
      {"bytes=0-3", 200, bytes, "", "\"other\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range + " " + c.if_range);
    std::vector<std::pair<std::string, std::string>> headers{{"X-Brevant-Token", kToken}, {"Range", c.range}};
    if (!c.if_range.empty()) headers.emplace_back("If-Range", c.if_range);
    HttpAnswer answer = http_get(service_.port(), target, headers);
    ASSERT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_EQ(answer.header("content-range"), c.content_range);
    // The 416 is an error answer and does not carry the header that goes with the part's content.
    EXPECT_EQ(answer.header("accept-ranges"), c.status == 416 ? "" : "bytes");
    if (c.status == 416) {
      EXPECT_EQ(code(answer), "attachment.rangeNotSatisfiable");
      // The body of a 416 is the error document, so the comparisons with the part's bytes and
      // headers do not apply.
      continue;
    }
    EXPECT_EQ(answer.body, c.body);
    // The tag names the whole part even on a partial answer, so a client can join ranges and know
    // they belong together.
    EXPECT_EQ(answer.header("etag"), etag);
    EXPECT_EQ(answer.header("content-disposition"), whole.header("content-disposition"));
  }
}

// A Range the service cannot use (another unit, a form that does not parse,
// numbers past any integer) is ignored, as RFC 9110 asks, and the whole part
// is the answer; one it can use is served whatever the case of its header's
// name or unit, and a last position past the end means the end.
TEST_F(MessageDetailRoutes, PartsIgnoreARangeTheyCannotUse) {
  const std::string target = "/api/v2/parts/" + std::to_string(rich_part("Report 2026 年.pdf")) + "/content";
  const std::string bytes = "%PDF-1.4 fake";
  // An empty content_range means that the answer must not have the header. "5-2" ends before it
  // starts and is therefore invalid, not unsatisfiable. The number of twenty nines is above 2^64 -
  // 1: as a last position it is cut to 12, and as a suffix length it covers the whole part, so
  // both give 0-12/13.
  const struct Case {
    std::string name;
    std::string value;
    int status;
    std::string body;
    std::string content_range = "";
  } cases[] = {
      {"Range", "items=0-3", 200, bytes},
      {"Range", "bytes=abc", 200, bytes},
      {"Range", "bytes=5-2", 200, bytes},
      {"Range", "bytes=", 200, bytes},
      {"Range", "bytes=--1", 200, bytes},
      {"Range", "bytes=0-1, 4-5", 200, bytes},
      {"Range", "bytes=0-99999999999999999999", 206, bytes, "bytes 0-12/13"},
      {"Range", "bytes=-99999999999999999999", 206, bytes, "bytes 0-12/13"},
      {"Range", "Bytes=0-3", 206, bytes.substr(0, 4), "bytes 0-3/13"},
      {"range", "bytes=9-", 206, bytes.substr(9), "bytes 9-12/13"},
      {"RANGE", "bytes=-2", 206, bytes.substr(11), "bytes 11-12/13"},
      // The name the frame sets a Range aside under is no Range of its own.
      {"X-Rng", "bytes=0-3", 200, bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value);
    // The header's name comes from the table too, so that its spelling can vary along with its
    // value.
    HttpAnswer answer = http_get(service_.port(), target, {{"X-Brevant-Token", kToken}, {c.name, c.value}});
    ASSERT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("content-range"), c.content_range);
    EXPECT_EQ(answer.header("etag"), "\"" + crypto::sha256_hex(bytes) + "\"");
  }
}

// Ranges of a large part, asked before and after the whole was read, are
// its bytes exactly at every boundary: the first and last byte, across a
// base64 line break and the places its decoding restarts, at a
// quoted-printable soft break and at an escape; each answer names the same
// whole.
TEST_F(MessageDetailRoutes, RangesOfALargePartAreExactAtEveryBoundary) {
  std::string binary(300000, '\0');
  // The multiplier alone would repeat every 256 bytes. The term i / 251 moves the pattern on by
  // one every 251 bytes, so the byte 256 places further differs by 1 or 2, and a range cut that
  // far off would not compare equal. For example byte 1 is 31, and byte 251 is (7781 + 1) % 256 =
  // 102.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 31 + i / 251) % 256);
  const std::string encoded = crypto::base64_encode(binary);
  std::string base64;
  // Lines of 76 characters are 19 groups of four, so each full line holds 19 * 3 = 57 bytes.
  // substr shortens the last line by itself.
  for (std::size_t i = 0; i < encoded.size(); i += 76) base64 += encoded.substr(i, 76) + "\r\n";
  // Lines joined by soft breaks, with escapes of one and two bytes; where
  // each soft break joins and each escape's byte stands in the text.
  std::string qp, text;
  std::vector<std::uint64_t> soft, escape;
  for (int i = 0; text.size() < 200000; ++i) {
    const std::string words = "line " + std::to_string(i) + " a";
    qp += words;
    text += words;
    escape.push_back(text.size());
    // Ten encoded characters stand for four decoded bytes: "=", "x" and the two bytes of é.
    // Offsets in the encoded and decoded forms therefore drift apart more with each line.
    qp += "=3Dx=C3=A9";
    text += "=x\xC3\xA9";
    // Every third line ends with a real line break, which is content. The others end with a soft
    // break, which leaves no byte in the text.
    if (i % 3 == 2) {
      qp += "\r\n";
      text += "\r\n";
    } else {
      soft.push_back(text.size());
      qp += "=\r\n";
    }
  }
  // The base64 text already ends with a line break, so its boundary follows directly. The
  // quoted-printable text gets one more, which belongs to the closing boundary and not to the
  // content, so the decoded part is exactly the text built above.
  const std::string message =
      "From: a@example.com\r\nTo: me@example.com\r\nSubject: Large\r\nMessage-ID: <large@x>\r\n"
      "Date: Sun, 07 Jun 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nLarge.\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"big.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      base64 +
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
      qp + "\r\n--b--\r\n";
  ArchiveBuilder builder(service_.settings().archive.root_resolved());
  const archive::IngestResult large = builder.add(Bytes(message), location(9, "INBOX", "me@example.com", "inbox"));
  std::map<std::string, std::int64_t> ids;
  const Json detail = detail_of(large);
  for (const Json& part : detail["attachments"]) {
    ids[part["filename"].get<std::string>()] = part["id"].get<std::int64_t>();
  }
  // The short text body is not among the attachments, so only big.bin and notes.txt are expected.
  ASSERT_EQ(ids.size(), 2u);

  // For each offset this asks the bytes before, at and after it, alone and across it: 57 gives
  // 56-57, 57-57, 57-58, 55-59 and 56-56. Offsets must be at least 2 and leave two bytes after
  // them, or the subtraction would wrap round or the range run past the end. The three fixed
  // ranges are the first byte, the last one and a long middle piece.
  const auto around = [](std::vector<std::uint64_t> offsets, std::uint64_t size) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, 0}, {size - 1, size - 1}, {1000, size - 1000}};
    for (std::uint64_t at : offsets) {
      ranges.push_back({at - 1, at});
      ranges.push_back({at, at});
      ranges.push_back({at, at + 1});
      ranges.push_back({at - 2, at + 2});
      ranges.push_back({at - 1, at - 1});
    }
    return ranges;
  };
  // Base64 lines hold 57 bytes; decoding restarts every 64 KiB or so.
  const std::vector<std::uint64_t> line_breaks{57, 114, 65550, 65536, 65538, 65539, 131076, 131078, 196614};
  // With the first escape at 8, these are 12, 8, 9 and 11. Offset 9 is the plain "x" after the
  // escape, and 11 is the second byte of é, so some ranges cut a character in half.
  std::vector<std::uint64_t> joins{soft.front(), escape.front(), escape.front() + 1, escape.front() + 3};
  for (std::uint64_t mark : {std::uint64_t{65536}, std::uint64_t{131072}}) {
    // Finds the first soft break at or after the mark. Dereferencing is valid because the text
    // runs to 200000 bytes or more, well past the higher mark, and lower_bound relies on the
    // rising order of the offsets.
    joins.push_back(*std::lower_bound(soft.begin(), soft.end(), mark));
    joins.push_back(*std::lower_bound(escape.begin(), escape.end(), mark));
  }
  // The content is held by reference, so binary and text must outlive the table and stay
  // unchanged.
  const struct Part {
    std::string name;
    const std::string& content;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  } parts[] = {{"big.bin", binary, around(line_breaks, binary.size())},
               {"notes.txt", text, around(joins, text.size())}};
  for (const Part& part : parts) {
    SCOPED_TRACE(part.name);
    const std::string target = "/api/v2/parts/" + std::to_string(ids[part.name]) + "/content";
    const std::string etag = "\"" + crypto::sha256_hex(part.content) + "\"";
    const std::string size = std::to_string(part.content.size());
    // The first pass asks the ranges before the whole part has been read, and the read at its end
    // makes the second pass run after one. Both must give the same bytes.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [first, last] : part.ranges) {
        SCOPED_TRACE(std::to_string(first) + "-" + std::to_string(last));
        HttpAnswer answer = http_get(service_.port(), target,
                                     {{"X-Brevant-Token", kToken},
                                      {"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}});
        // Only the start of a wrong answer is printed, since it could be the whole part.
        ASSERT_EQ(answer.status, 206) << answer.raw.substr(0, 400);
        EXPECT_EQ(answer.header("content-range"),
                  "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + size);
        // The last position is included, hence the + 1: the range 55-59 is five bytes.
        ASSERT_EQ(answer.body, part.content.substr(first, last - first + 1));
        EXPECT_EQ(answer.header("etag"), etag);
      }
      HttpAnswer whole = http_get(service_.port(), target, {{"X-Brevant-Token", kToken}});
      ASSERT_EQ(whole.status, 200);
      ASSERT_EQ(whole.body, part.content);
      EXPECT_EQ(whole.header("etag"), etag);
    }
  }
}

// A damaged raw blob is never parsed or served by the body and part routes.
TEST_F(MessageDetailRoutes, BodyAndPartsRefuseATamperedBlob) {
  // The id is looked up while the blob is still intact.
  const std::string pdf = std::to_string(rich_part("Report 2026 年.pdf"));
  make_writable(rich_path_);
  {
    std::fstream file(rich_path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file.put('X');
  }
  HttpAnswer body = get("/messages/" + std::to_string(rich_.artifact_id) + "/body.html");
  EXPECT_EQ(body.status, 500);
  // These routes report the damage with codes of their own, unlike the raw route. The reason says
  // that the check of the blob failed, which shows that the request stopped there and not in the
  // parser.
  EXPECT_EQ(code(body), "message.htmlPartReadFailed");
  EXPECT_EQ(json::parse(body.body).value_or(Json())["detail"]["params"]["reason"], "原始邮件 Blob 校验失败");
  HttpAnswer part = get("/parts/" + pdf + "/content");
  EXPECT_EQ(part.status, 500);
  EXPECT_EQ(code(part), "attachment.readFailed");
  EXPECT_EQ(part.body.find("%PDF"), std::string::npos);
  // The detail still answers; its quote falls back to none.
  Json d = detail_of(rich_);
  // The detail is answered from the stored record. Only the quote needs the raw message, so it
  // alone becomes null instead of failing the whole answer.
  EXPECT_TRUE(d["quote_html"].is_null());
}

// The server takes the message and refuses one recipient.
class RefusingTransport final : public outbound::SmtpTransport {
 public:
  outbound::SmtpSendResult send(const Bytes&, const std::string&, const std::vector<std::string>&,
                                std::stop_token) override {
    return outbound::PartialSmtpDelivery("250 2.0.0 queued",
                                         {{"gone@x.test", outbound::SmtpRefusal{550, "5.1.1 no such user"}}});
  }
};

// The variable's name is used twice in SetUp: to set the password, and in accounts.yaml, which
// holds the name and not the password.
constexpr const char* kDetailPasswordEnv = "BREVANT_DETAIL_ROUTES_TEST_PASSWORD";

// Detail and thread answers over rows the other services wrote: a send
// attempt of the outbound service, classifications and thread analyses of
// the analysis services.
class MessageDetailStoredRows : public ::testing::Test {
 protected:
  // Static because it runs in the initializer of service_, before the fixture is complete and
  // before SetUp.
  static ServiceSetup setup() {
    ServiceSetup s;
    s.token = kToken;
    s.allow_dangerous_tools = true;  // a token caller's send
    s.runtime_factory = [](std::shared_ptr<const config::Settings> settings) {
      app::RuntimeOptions options;
      // Replaces the transport for any account, so a send ends in RefusingTransport and never
      // reaches the server and port written in accounts.yaml.
      options.smtp_factory = [](const app::AccountEntry&, const std::string&) {
        return std::make_shared<RefusingTransport>();
      };
      return std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
    };
    return s;
  }
  void SetUp() override {
    ::setenv(kDetailPasswordEnv, "secret", 1);
    // Must be set before the first request, because that is when the service builds its runtime
    // from the settings. The same holds for accounts.yaml below.
    service_.settings().llm.base_url = model_.base_url();
    const auto root = service_.settings().archive.root_resolved();
    ArchiveBuilder builder(root);
    first_ = builder.add({.subject = "Plan", .message_id = "<p1@x>", .date = "Mon, 01 Jun 2026 09:00:00 +0000"},
                         location(1, "INBOX", "me@x.test", "inbox"));
    reply_ = builder.add({.from = "Bob <bob@example.com>", .subject = "Re: Plan", .message_id = "<p2@x>",
                          .in_reply_to = "<p1@x>", .references = "<p1@x>", .date = "Tue, 02 Jun 2026 09:00:00 +0000"},
                         location(2, "INBOX", "me@x.test", "inbox"));
    write_file(root / "accounts.yaml",
               std::string("version: 1\naccounts:\n  - email: me@x.test\n    imap_server: 127.0.0.1\n"
                           "    smtp_server: 127.0.0.1\n    smtp_port: 2525\n    smtp_security: plain\n"
                           "    password_env: ") +
                   kDetailPasswordEnv + "\n");
  }

  // The confirmation header is added only when a phrase is given, so ordinary calls go without it.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::string& phrase = "") {
    ApiCall options{.token = kToken};
    if (!phrase.empty()) options.extra.emplace_back("X-Brevant-Confirm", phrase);
    return api_call(service_.port(), method, target, body, std::move(options));
  }
  Json get_json(const std::string& target) {
    HttpAnswer answer = call("GET", target);
    EXPECT_EQ(answer.status, 200) << target << "\n" << answer.raw;
    return json::parse(answer.body).value_or(Json());
  }
  // The runtime the service built (after its first request).
  std::shared_ptr<app::ArchiveRuntime> runtime() {
    (void)call("GET", "/messages?limit=1");
    // The request before this line makes the service build its runtime. Callers still check the
    // pointer before using it.
    return service_.app().runtime_locator().current();
  }

  // Declared before service_, so the model server is already there when SetUp reads its address
  // and is destroyed only after the service that calls it.
  FakeModelServer model_;
  TestService service_{setup()};
  archive::IngestResult first_;
  archive::IngestResult reply_;
};

TEST_F(MessageDetailStoredRows, OutboundIsTheSendAttemptWithItsRefusedRecipients) {
  HttpAnswer created = call("POST", "/drafts", R"({"to":["you@x.test","gone@x.test"],"subject":"Report","body_text":"hi"})");
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string draft = std::to_string(json::parse(created.body).value_or(Json())["id"].get<std::int64_t>());
  // The send must be confirmed with a phrase that names this very draft, so the id is part of it.
  HttpAnswer sent = call("POST", "/drafts/" + draft + "/send", "", "send_v2_draft:" + draft);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  Json s = json::parse(sent.body).value_or(Json());
  // The id of the sent message as it was archived; the detail route is then asked for that
  // message.
  ASSERT_TRUE(s["artifact_id"].is_number_integer()) << sent.body;
  const std::string artifact = std::to_string(s["artifact_id"].get<std::int64_t>());

  // Built from the answer of the send, so the detail must agree with it. The smtp_response of the
  // send is JSON packed in a string, and only its "response" field is expected in the detail. Code
  // 550 is in the 5xx class, which SMTP defines as permanent, hence temporary is false.
  const Json expected{{"attempt_id", s["attempt_id"]},
                      {"status", s["status"]},
                      {"sent_copy_status", s["sent_copy_status"]},
                      {"error", nullptr},
                      // The reply to the message itself, not the stored record of its refusals.
                      {"smtp_response", json::parse(s["smtp_response"].get<std::string>()).value_or(Json())["response"]},
                      {"refused_recipients", Json::array({"gone@x.test"})},
                      {"refusals", Json::array({Json{{"address", "gone@x.test"},
                                                     {"code", 550},
                                                     {"message", "5.1.1 no such user"},
                                                     {"temporary", false}}})}};
  for (const std::string query : {"", "?account=me@x.test"}) {
    Json d = get_json("/messages/" + artifact + query);
    EXPECT_EQ(d["outbound"], expected) << query << " " << d.dump();
    EXPECT_EQ(d["account_candidates"], Json::array({"me@x.test"})) << query;
  }
  // A received message has no send attempt.
  EXPECT_TRUE(get_json("/messages/" + std::to_string(first_.artifact_id))["outbound"].is_null());
}

TEST_F(MessageDetailStoredRows, ClassificationIsTheLatestSuccessfulRun) {
  auto rt = runtime();
  ASSERT_TRUE(rt);
  const std::int64_t id = first_.artifact_id;
  const analysis::RunKey model{"classification", "lm_studio", "m", "1", "classify-v1"};
  {
    // The writers take a WriteLockHeld as proof that the lock is held. The block releases the lock
    // before the requests below.
    app::RankedGuard guard(rt->write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    // The order of the three writes is the point: a model result, then the user's choice, then a
    // failed run. The user's "finance" must win over the older "work", and the later failure must
    // not hide it.
    rt->analyses().record_success(held, id, model, first_.raw_sha256,
                                  Json{{"category", "work"}, {"confidence", 0.6}, {"match_type", "llm"}});
    rt->analyses().record_user_classification(held, id, "finance");
    rt->analyses().record_failure(held, id, model, first_.raw_sha256, "LLMStatusError: busy");
  }
  // Only the category was passed in; the confidence of 1.0 and the match type "user" come from the
  // writer of user choices.
  const Json expected{{"category", "finance"}, {"confidence", 1.0}, {"match_type", "user"}};
  EXPECT_EQ(get_json("/messages/" + std::to_string(id))["classification"], expected);
  // The list answers the same record.
  Json list = get_json("/messages?limit=10");
  bool seen = false;
  for (const Json& item : list["items"]) {
    if (item["id"] == id) {
      seen = true;
      EXPECT_EQ(item["classification"], expected);
    }
  }
  // Without this the loop would pass without comparing anything if the message were missing from
  // the list.
  EXPECT_TRUE(seen) << list.dump();
  EXPECT_TRUE(get_json("/messages/" + std::to_string(reply_.artifact_id))["classification"].is_null());
}

TEST_F(MessageDetailStoredRows, ThreadServesTheStoredAnalysisOrTheLastFailure) {
  auto rt = runtime();
  ASSERT_TRUE(rt);
  const std::string thread = "/messages/" + std::to_string(first_.artifact_id) + "/thread";
  // Before any run there is neither a summary nor an error, and both fields are present as null.
  Json t = get_json(thread);
  EXPECT_TRUE(t["thread_summary"].is_null());
  EXPECT_TRUE(t["thread_summary_error"].is_null());

  // Queues the model's answer for the next call, so it must be pushed before the summary is asked
  // for.
  model_.push(FakeReply::error(400, "bad request"));
  std::string failure;
  try {
    // The run is started from the reply but read below through the first message: the outcome
    // belongs to the conversation and not to one message.
    rt->ai()->summarize_thread(reply_.artifact_id);
    ADD_FAILURE() << "the model's refusal was not raised";
  } catch (const analysis::AnalysisRunError& e) {
    failure = e.message();
  }
  // Makes sure the comparison below is with a real message and not between two empty strings.
  ASSERT_FALSE(failure.empty());
  t = get_json(thread);
  EXPECT_TRUE(t["thread_summary"].is_null());
  EXPECT_EQ(t["thread_summary_error"], failure);

  model_.push(FakeReply::chat(Json{{"summary", "定在周五"},
                                   {"decisions", Json::array({"周五"})},
                                   {"open_items", Json::array()},
                                   {"next_action", "回复"},
                                   {"actions", Json::array()},
                                   {"commitments", Json::array()}}
                                  .dump()));
  const auto run = rt->ai()->summarize_thread(first_.artifact_id);
  ASSERT_EQ(run.status, "succeeded");
  // Taken after the successful run, so that any request the reads below caused would show as a
  // higher number.
  const std::size_t calls = model_.request_count();
  for (const std::string query : {"", "?account=me@x.test"}) {
    t = get_json("/messages/" + std::to_string(reply_.artifact_id) + "/thread" + query);
    ASSERT_TRUE(t["thread_summary"].is_object()) << query << " " << t.dump();
    EXPECT_EQ(t["thread_summary"]["run_id"], run.id);
    EXPECT_EQ(t["thread_summary"]["summary"], "定在周五");
    EXPECT_EQ(t["thread_summary"]["decisions"], Json::array({"周五"}));
    // The summary lists the messages it covers, oldest first, although the run was started from
    // only one of them.
    EXPECT_EQ(t["thread_summary"]["member_ids"], Json::array({first_.artifact_id, reply_.artifact_id}));
    // The earlier failure is no longer reported once a later run has succeeded.
    EXPECT_TRUE(t["thread_summary_error"].is_null()) << query;
  }
  // Reading never asks the model.
  EXPECT_EQ(model_.request_count(), calls);
}

}  // namespace
}  // namespace brevant::test
