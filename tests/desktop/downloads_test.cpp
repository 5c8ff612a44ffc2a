// Saving attachments: names and destinations, the loopback and cookie rules,
// and whole batches against the real service (a 404 among them, a planted
// symbolic link at the destination).
#include "desktop/downloads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "support/archive_builder.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace brevant::desktop {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(SanitizeFilename, Table) {
  // Directories are cut off at either kind of slash, control characters are dropped, and blanks
  // and dots at the end go too, so the third entry becomes "report.pdf". When nothing is left, as
  // for ".." or "dir/", the fallback name is used. Letters outside ASCII stay.
  const std::pair<const char*, const char*> cases[] = {
      {"../../x/report.pdf", "report.pdf"},
      {"a\\b\\report.pdf", "report.pdf"},
      {"  re\x01po\x7frt.pdf .. ", "report.pdf"},
      {"\x01\x02 . .", "attachment-7"},
      {"..", "attachment-7"},
      {"dir/", "attachment-7"},
      {"Bericht März.pdf", "Bericht März.pdf"},
  };
  for (auto [raw, expected] : cases) EXPECT_EQ(sanitize_filename(raw, "attachment-7"), expected) << raw;
}

TEST(UniqueDestination, CaseFoldedReservationsAndExistingEntries) {
  TempDir dir;
  test::write_file(dir / "a.pdf", "old");
  std::set<std::string> reserved;
  // The destination comes back as an open descriptor that the caller has to close. `reserved`
  // lives across the calls, so each name depends on the ones before it.
  auto name_of = [&](const std::string& name) {
    Destination d = unique_destination(dir.path(), name, reserved);
    ::close(d.fd);
    return d.path.filename().string();
  };
  EXPECT_EQ(name_of("Report.PDF"), "Report.PDF");
  // Differs from the first name only in case, so it gets a number even where the file system could
  // hold both. The new name keeps its own spelling.
  EXPECT_EQ(name_of("report.pdf"), "report 2.pdf");
  // Taken by a file on disk, not by a reservation.
  EXPECT_EQ(name_of("a.pdf"), "a 2.pdf");
  EXPECT_EQ(name_of(".profile"), ".profile");
  // A leading dot does not start an extension, so the number goes to the end. With
  // "archive.tar.gz" only the last extension is split off.
  EXPECT_EQ(name_of(".profile"), ".profile 2");
  EXPECT_EQ(name_of("archive.tar.gz"), "archive.tar.gz");
  EXPECT_EQ(name_of("archive.tar.gz"), "archive.tar 2.gz");
  EXPECT_EQ(test::read_file(dir / "a.pdf"), "old");
}

TEST(UniqueDestination, PlantedLinkIsNeverFollowed) {
  TempDir dir, elsewhere;
  test::write_file(elsewhere / "victim", "keep");
  fs::create_symlink(elsewhere / "victim", dir / "x.txt");
  // A check that follows links would report this name as free, and opening it would then create
  // "missing" in the other directory. The link itself must count as an existing entry.
  fs::create_symlink(elsewhere / "missing", dir / "x 2.txt");  // dangling
  std::set<std::string> reserved;
  Destination d = unique_destination(dir.path(), "x.txt", reserved);
  ::close(d.fd);
  // "x.txt" and "x 2.txt" are both links, so the third candidate is the first free one.
  EXPECT_EQ(d.path.filename(), "x 3.txt");
  EXPECT_EQ(test::read_file(elsewhere / "victim"), "keep");
  EXPECT_FALSE(fs::exists(elsewhere / "missing"));
}

TEST(LoopbackUrl, Table) {
  // The host is matched without regard to case, and the scheme must be http or https.
  for (const char* ok : {"http://localhost:8765/api/v2/parts/1/content", "https://127.0.0.1/x", "http://[::1]:9/x",
                         "http://LOCALHOST/x"})
    EXPECT_TRUE(is_loopback_url(ok)) << ok;
  for (const char* bad : {"http://127.0.0.2/x", "http://192.168.1.5/x", "file:///etc/passwd", "ftp://localhost/x",
                          "http://127.0.0.1@evil.example/x", "not a url"})
    EXPECT_FALSE(is_loopback_url(bad)) << bad;
}

TEST(CookieHeader, DomainAndPathMatching) {
  std::vector<Cookie> cookies = {
      {"sid", "1", ".localhost", ""},
      {"api", "2", "", "/api"},
      {"other", "3", "example.org", "/"},
      {"", "4", "", "/"},
      {"deep", "5", "", "api/v2/"},
  };
  // "sid" matches once its leading dot is ignored, "api" by path prefix, and "deep" although its
  // path has no leading slash. "other" belongs to another domain, and the cookie without a name is
  // skipped.
  EXPECT_EQ(cookie_header_for(cookies, "LocalHost", "/api/v2/parts/1/content"), "sid=1; api=2; deep=5");
  // "/apix" begins with "/api" but is not below it: a path prefix has to end at a slash or at the
  // end of the path.
  EXPECT_EQ(cookie_header_for(cookies, "localhost", "/apix"), "sid=1");
  // An empty domain matches whatever host is asked for, so "api" is sent here while "sid" stays
  // with localhost.
  EXPECT_EQ(cookie_header_for(cookies, "127.0.0.1", "/api"), "api=2");
}

TEST(ErrorText, StatusMessageOrKind) {
  EXPECT_EQ(error_text(HttpStatusError(404)), "HTTP 404");
  EXPECT_EQ(error_text(ValueError("bad")), "bad");
  // With an empty message the name of the error kind is used, so the user does not see a blank
  // reason.
  EXPECT_EQ(error_text(OSError("")), "OSError");
}

// A stand-in fetch that streams `size` bytes in full chunks.
Fetch chunked(std::uint64_t size, std::optional<std::uint64_t> total) {
  return [=](const std::string&, DownloadSink& sink) {
    sink.on_start(total);
    std::string chunk(CHUNK_SIZE, 'x');
    // Sends full chunks only, so `size` has to be a multiple of CHUNK_SIZE for the byte counts in
    // the tests to hold.
    for (std::uint64_t sent = 0; sent < size; sent += CHUNK_SIZE) sink.on_data(chunk);
  };
}

TEST(CopyStream, ProgressPerMebibyteAndAlwaysAFinalCount) {
  TempDir dir;
  const std::uint64_t size = 3 * PROGRESS_MIN_BYTES;
  // One round with a known total and one without. Both save "big.bin" into the same directory, so
  // the second gets another name and the path has to be read from the summary.
  for (std::optional<std::uint64_t> total : {std::optional<std::uint64_t>(size), std::optional<std::uint64_t>()}) {
    std::vector<Json> progress;
    Json summary = save_attachments(dir.path(), {{Json(), "http://localhost/x", "big.bin"}}, chunked(size, total),
                                    [&](const Json& e) { if (e["event"] == "progress") progress.push_back(e); },
                                    Json());
    ASSERT_EQ(summary["written"].size(), 1u);
    EXPECT_EQ(summary["written"][0]["bytes"], size);
    // One per MiB and the final one; a slow machine may add some by time.
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress.back()["received"], size);
    // An unknown length is reported as null, not as zero.
    for (const Json& e : progress) EXPECT_EQ(e["total"], total ? Json(*total) : Json()) << e.dump();
    EXPECT_EQ(fs::file_size(summary["written"][0]["path"].get<std::string>()), size);
  }
}

// A failure in the middle of the copy (here the sink's write) leaves no file.
TEST(CopyStream, FailureMidwayRemovesThePartialFile) {
  TempDir dir;
  Fetch breaks = [](const std::string&, DownloadSink& sink) {
    sink.on_start(std::nullopt);
    // Data has already been handed over when the error comes, so there is a started file to
    // remove. The exception must end up in the summary and not leave `save_attachments`.
    sink.on_data(std::string(1000, 'x'));
    throw ConnectionError("connection reset");
  };
  Json summary = save_attachments(dir.path(), {{Json(), "http://localhost/x", "a.bin"}}, breaks,
                                  [](const Json&) {}, Json());
  ASSERT_EQ(summary["failed"].size(), 1u);
  EXPECT_EQ(summary["failed"][0]["error"], "connection reset");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The two names differ only in case, so saving both forces a numbered name. The line break before
// a boundary belongs to the boundary, so each part's content is just "%PDF-" and its name.
Bytes two_attachments() {
  std::string out =
      "From: Alice <alice@example.com>\r\nTo: me@example.com\r\nSubject: Files\r\n"
      "Message-ID: <files@x>\r\nDate: Mon, 01 Jun 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n"
      "--b0\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n";
  for (const char* name : {"Report.PDF", "report.pdf"}) {
    out += std::string("--b0\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"") + name +
           "\"\r\n\r\n%PDF-" + name + "\r\n";
  }
  out += "--b0--\r\n";
  return Bytes(std::move(out));
}

constexpr const char* kToken = "t0123456789012345678901234567890123";

// Runs the saver against a live service. `SetUp` puts a message with two attachments into the
// service's archive, reads their part ids through the API with the token, and then logs in to get
// the session cookie that the downloads use.
class SaveAgainstService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The builder writes into the archive root of the running service, so the message can be
    // fetched over HTTP right afterwards.
    test::ArchiveBuilder builder(service_.settings().archive.root_resolved());
    auto message = builder.add(two_attachments(), test::location(1));
    test::HttpAnswer detail = test::http_get(service_.port(), "/api/v2/messages/" + std::to_string(message.artifact_id),
                                             {{"X-Brevant-Token", kToken}});
    ASSERT_EQ(detail.status, 200) << detail.raw;
    Json parsed = json::parse(detail.body).value();
    for (const auto& part : parsed["attachments"]) part_ids_.push_back(part["id"].get<std::int64_t>());
    ASSERT_EQ(part_ids_.size(), 2u);

    test::HttpAnswer login = test::http_call(service_.port(), {.method = "POST", .target = "/api/v1/session",
                                                                       .headers = {{"Content-Type", "application/json"}},
                                                                       .body = Json{{"api_token", kToken}}.dump()});
    ASSERT_EQ(login.status, 200) << login.raw;
    std::string set_cookie = login.header("set-cookie");
    // Keeps only the name and value; the attributes after the first semicolon are not part of what
    // a client sends back.
    std::string pair = set_cookie.substr(0, set_cookie.find(';'));
    // With an empty domain and the path "/", this cookie would match every host. Keeping it away
    // from other services is therefore up to `service_fetch`, which is given the base address.
    cookie_ = {pair.substr(0, pair.find('=')), pair.substr(pair.find('=') + 1), "", "/"};
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(service_.port()); }
  std::string part_url(std::int64_t id) const { return base() + "/api/v2/parts/" + std::to_string(id) + "/content"; }

  test::TestService service_{test::ServiceSetup{.token = kToken}};
  std::vector<std::int64_t> part_ids_;
  Cookie cookie_;
};

TEST_F(SaveAgainstService, BatchWithAMissingItemSavesTheOthers) {
  TempDir dir;
  // Only the first item brings its own id. The others pass null and are reported by their
  // position, 1 and 2. The second asks for a part that does not exist.
  std::vector<SaveItem> items = {
      {Json("a"), part_url(part_ids_[0]), "Report.PDF"},
      {Json(), base() + "/api/v2/parts/999999/content", "gone.pdf"},
      {Json(), part_url(part_ids_[1]), "../../x/report.pdf"},
  };
  std::vector<Json> events;
  Json summary = save_attachments(dir.path(), items, service_fetch(base(), {cookie_}),
                                  [&](const Json& e) { events.push_back(e); }, Json("req-1"));

  ASSERT_EQ(summary["written"].size(), 2u) << summary.dump();
  EXPECT_EQ(summary["written"][0]["itemId"], "a");
  EXPECT_EQ(summary["written"][0]["filename"], "Report.PDF");
  EXPECT_EQ(summary["written"][1]["itemId"], 2);
  // The name is first reduced to "report.pdf", which collides with "Report.PDF" from the first
  // item when case is ignored.
  EXPECT_EQ(summary["written"][1]["path"], (dir / "report 2.pdf").string());
  // "%PDF-" and the ten characters of the name make 15 bytes.
  EXPECT_EQ(summary["written"][1]["bytes"], std::string("%PDF-report.pdf").size());
  ASSERT_EQ(summary["failed"].size(), 1u);
  EXPECT_EQ(summary["failed"][0], (Json{{"itemId", 1}, {"filename", "gone.pdf"}, {"error", "HTTP 404"}}));

  EXPECT_EQ(test::read_file(dir / "Report.PDF"), "%PDF-Report.PDF");
  EXPECT_EQ(test::read_file(dir / "report 2.pdf"), "%PDF-report.pdf");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names.size(), 2u);  // nothing left of the failed item

  // Every item ends with one "item" event, preceded by its final progress
  // (a slow machine may add progress by time before it).
  std::vector<std::string> kinds;
  // Points into `events`. This holds because the batch is finished and the vector no longer grows.
  const Json* failed_item = nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Json& e = events[i];
    EXPECT_EQ(e["requestId"], "req-1");
    std::string kind = e["event"].get<std::string>() + ":" + e["itemId"].dump();
    if (e["event"] == "item" && e["itemId"] == 1) failed_item = &e;
    // Keeps only the last of several progress events in a row, because their number depends on
    // timing. A run cannot span two items, since an "item" event stands between them.
    if (e["event"] == "progress" && i + 1 < events.size() && events[i + 1]["event"] == "progress") continue;
    if (e["event"] == "progress") EXPECT_EQ(e["received"], e["total"]) << e.dump();
    kinds.push_back(kind);
  }
  // Item 1 has no progress event: the 404 ends it before any content is copied.
  EXPECT_EQ(kinds, (std::vector<std::string>{"progress:\"a\"", "item:\"a\"", "item:1", "progress:2", "item:2"}));
  ASSERT_NE(failed_item, nullptr);
  EXPECT_EQ((*failed_item)["ok"], false);
}

TEST_F(SaveAgainstService, WithoutTheCookieTheServiceRefuses) {
  TempDir dir;
  // The empty list leaves the request without a session, and the 401 must leave no file behind.
  Json summary = save_attachments(dir.path(), {{Json(), part_url(part_ids_[0]), "x.pdf"}}, service_fetch(base(), {}),
                                  [](const Json&) {}, Json());
  ASSERT_EQ(summary["failed"].size(), 1u);
  EXPECT_EQ(summary["failed"][0]["error"], "HTTP 401");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The link occupies the name, so the attachment goes to "Report 2.PDF". Both the link and the file
// it points to must be unchanged afterwards.
TEST_F(SaveAgainstService, PlantedLinkAtTheDestinationIsLeftAlone) {
  TempDir dir, elsewhere;
  test::write_file(elsewhere / "victim", "keep");
  fs::create_symlink(elsewhere / "victim", dir / "Report.PDF");
  Json summary = save_attachments(dir.path(), {{Json(), part_url(part_ids_[0]), "Report.PDF"}},
                                  service_fetch(base(), {cookie_}), [](const Json&) {}, Json());
  ASSERT_EQ(summary["written"].size(), 1u) << summary.dump();
  EXPECT_EQ(summary["written"][0]["path"], (dir / "Report 2.PDF").string());
  EXPECT_EQ(test::read_file(elsewhere / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "Report.PDF"));
}

// The session cookie never goes to another loopback port, and a redirect is
// not followed.
TEST_F(SaveAgainstService, CookieOnlyForTheOwnServiceAndNoRedirects) {
  test::FakeModelServer other;
  std::vector<test::FakeRequest> seen;
  std::mutex mu;
  // The handler may run on the server's own thread, so `seen` is guarded by the mutex here and
  // when it is read below.
  other.set_handler([&](const test::FakeRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    test::FakeReply reply;
    // The target is a real part on the own service. Following the redirect would lead there and
    // the result would no longer be "HTTP 302".
    reply.raw = "HTTP/1.1 302 Found\r\nLocation: " + part_url(part_ids_[0]) + "\r\nContent-Length: 0\r\n\r\n";
    return reply;
  });
  TempDir dir;
  std::string url = "http://127.0.0.1:" + std::to_string(other.port()) + "/api/v2/parts/1/content";
  Json summary = save_attachments(dir.path(), {{Json(), url, "x.pdf"}}, service_fetch(base(), {cookie_}),
                                  [](const Json&) {}, Json());
  ASSERT_EQ(summary["failed"].size(), 1u) << summary.dump();
  EXPECT_EQ(summary["failed"][0]["error"], "HTTP 302");
  std::lock_guard lock(mu);
  // One request proves that the handler really was reached, so the missing cookie is not just a
  // missing call.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.contains("cookie"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace brevant::desktop
