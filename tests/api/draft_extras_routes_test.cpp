// Draft attachments, scheduling and templates over HTTP against a real
// runtime: the upload limit read as the bytes arrive, uploads that are cut
// off or unauthenticated, parts taken from an archived message, the schedule
// window and its refusals, a scheduled draft sent once by the scheduled-send
// loop, and the template registry's rules behind the route limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "app/scheduled_sends.h"
#include "support/archive_builder.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"
#include "utils/json.h"
#include "utils/time.h"

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Drives the draft and template routes with real HTTP requests and judges them by status, error
// code, message and what is left on disk. A test gets an id from create(), acts on it through
// upload(), schedule() or call(), and reads the result back with draft(). The account registry
// must be in place before a draft is created, and the variable named here must hold the password
// that registry entry points to. The blob counters look at the store directly, so a refused upload
// can be shown to leave nothing behind. The loop test builds a second service, because it needs a
// clock it can move and a hold on the runtime.
constexpr const char* kExtrasPasswordEnv = "BREVANT_DRAFT_EXTRAS_TEST_PASSWORD";

// Answers "" when the body is not JSON or when detail is not an object, as in the framework's own
// 422 whose detail is a list. A wrong kind of answer then shows up as a code mismatch in the test.
std::string code_of(const HttpAnswer& a) {
  const auto body = json::parse(a.body).value_or(Json());
  return body.contains("detail") && body["detail"].is_object() ? body["detail"].value("code", "") : "";
}
// Compared besides the code because one code can stand for several texts:
// draft.scheduleInvalidTime covers both an unreadable time and a missing offset.
std::string message_of(const HttpAnswer& a) {
  const auto body = json::parse(a.body).value_or(Json());
  return body.contains("detail") && body["detail"].is_object() ? body["detail"].value("message", "") : "";
}

// filename_param is pasted in right after name="file", so it must start with "; " or be empty for
// a part without a filename. The boundary must not occur in bytes, and the request's Content-Type
// has to name the same one.
std::string multipart(const std::string& boundary, const std::string& bytes, const std::string& filename_param) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"" + filename_param +
         "\r\nContent-Type: application/pdf\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

// The files in the blob store's scratch folder (an upload's temporary).
std::size_t scratch_files(const fs::path& blob_root) {
  std::size_t n = 0;
  std::error_code ec;
  // With an error_code the iterator of a missing folder is simply the end iterator, so a store
  // that has no scratch folder yet counts as 0 instead of throwing.
  for (const auto& e : fs::directory_iterator(blob_root / ".tmp", ec)) {
    (void)e;
    ++n;
  }
  return n;
}
// Counts regular files at any depth and skips the folders between them. Tests compare a count
// taken before with one taken after, so blobs that were already there do not matter.
std::size_t stored_blobs(const fs::path& blob_root) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(blob_root / "sha256", ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// gtest builds a new fixture for each test, and with it a new service, so drafts and blobs of one
// test are not seen by the next.
class DraftExtrasRoutes : public ::testing::Test {
 protected:
  // Port 2525 only has to stand in the registry: the tests that use service_ ask for no immediate
  // send, and the times they schedule lie at least ten minutes ahead.
  void SetUp() override {
    ::setenv(kExtrasPasswordEnv, "secret", 1);
    fs::create_directories(archive_root());
    write_accounts(2525);
  }
  fs::path archive_root() { return service_.root() / "archive"; }
  // Taken from the service's settings rather than spelled out, so the counters look where the
  // store is configured to be.
  fs::path blob_root() { return service_.settings().archive.blob_root(); }

  // Registers one account. The drafts made in these tests name no account, so they depend on this
  // entry. password_env holds the name of the variable, not the password itself.
  void write_accounts(int smtp_port) {
    write_file(archive_root() / "accounts.yaml",
               "version: 1\naccounts:\n  - email: me@x.test\n    imap_server: 127.0.0.1\n    smtp_server: 127.0.0.1\n"
               "    smtp_port: " + std::to_string(smtp_port) + "\n    smtp_security: plain\n    password_env: " +
                   std::string(kExtrasPasswordEnv) + "\n");
  }

  // Targets come without the /api/v2 prefix that upload() has to spell out. The token goes with
  // the request; headers carries extras such as the confirmation phrase.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    return api_call(service_.port(), method, target, body, {.token = kToken, .extra = std::move(headers)});
  }
  // Goes through http_call because the body is multipart and not JSON, so the prefix, the token
  // and the Content-Type are set by hand here.
  HttpAnswer upload(std::int64_t draft, const std::string& bytes, const std::string& filename_param =
                                                                      "; filename=\"report.pdf\"") {
    HttpCall c;
    c.method = "POST";
    c.target = "/api/v2/drafts/" + std::to_string(draft) + "/attachments";
    // The same boundary text stands in the header below; if the two differ, the service cannot
    // find the part.
    c.body = multipart("brevantboundary", bytes, filename_param);
    c.headers = {{"X-Brevant-Token", kToken}, {"Content-Type", "multipart/form-data; boundary=brevantboundary"}};
    return http_call(service_.port(), c);
  }
  static Json body_of(const HttpAnswer& a) { return json::parse(a.body).value_or(Json()); }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a refusal
  // the test goes on with id 0 and the failure on record.
  std::int64_t create(const Json& body) {
    auto a = call("POST", "/drafts", body.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return body_of(a).value("id", std::int64_t{0});
  }
  // Asks the service again instead of trusting the answer to a change, so checks see what was
  // stored.
  Json draft(std::int64_t id) { return body_of(call("GET", "/drafts/" + std::to_string(id))); }
  // The confirmation phrase contains the draft's id. The time is passed on exactly as given, which
  // lets tests send malformed ones.
  HttpAnswer schedule(std::int64_t id, const std::string& at) {
    return call("POST", "/drafts/" + std::to_string(id) + "/schedule", Json{{"scheduled_at", at}}.dump(),
                {{"X-Brevant-Confirm", "schedule_v2_draft:" + std::to_string(id)}});
  }

  // Constructed with the fixture, before SetUp() writes accounts.yaml, so the account has to be
  // picked up by a service that already exists.
  TestService service_{{.token = kToken, .allow_dangerous_tools = true}};
};

TEST_F(DraftExtrasRoutes, UploadLimitIsExactAndEqualBytesShareOneBlob) {
  // One megabyte is 1024 * 1024 = 1048576 bytes here, the number that the refusals below report as
  // the limit. It is set before the first upload so that all of them are measured against it.
  service_.settings().attachment.max_size_mb = 1;
  const auto id = create({{"to", {"you@x.test"}}, {"subject", "Files"}});
  // Exactly the limit, the largest size that is accepted; one more byte is refused further down.
  const std::string exact(1048576, 'a');

  auto first = upload(id, exact);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(body_of(first)["filename"], "report.pdf");
  EXPECT_EQ(body_of(first)["mime_type"], "application/pdf");
  // Counted after the first upload, so its blob is part of the baseline and the second upload must
  // add nothing to it.
  const std::size_t blobs = stored_blobs(blob_root());
  // After C++ unescaping the header holds doubled backslashes, the quoted form of a Windows path
  // with single ones. The service has to cut at backslashes to arrive at report.pdf.
  auto second = upload(id, exact, "; filename=\"C:\\\\Users\\\\me\\\\report.pdf\"");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(body_of(second)["filename"], "report.pdf");  // only the last path segment
  EXPECT_EQ(stored_blobs(blob_root()), blobs);            // two parts, one blob
  auto nameless = upload(id, "x", "");
  ASSERT_EQ(nameless.status, 201) << nameless.body;
  EXPECT_EQ(body_of(nameless)["filename"], "unnamed");

  // One byte over. In MiB both numbers would round to 1.0 and the message would seem to contradict
  // itself, so it gives exact bytes: 1048576 against 1048577.
  auto over = upload(id, exact + "b");
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_EQ(code_of(over), "attachment.tooLarge");
  // The answer says the limit and the file's size.
  EXPECT_EQ(message_of(over), "附件超过大小限制（上限 1048576 字节，此文件 1048577 字节）");
  // The params hold plain byte counts however the message words them, so a client can format its
  // own text.
  EXPECT_EQ(body_of(over)["detail"]["params"], (Json{{"limit", 1048576}, {"size", 1048577}}));
  // 1048576 + 307200 = 1355776 bytes, which is 1.29 MiB and is shown as 1.3. The size is that of
  // the whole file, not the point at which the limit was passed.
  auto far_over = upload(id, exact + std::string(300 * 1024, 'b'));
  EXPECT_EQ(far_over.status, 413) << far_over.body;
  EXPECT_EQ(message_of(far_over), "附件超过大小限制（上限 1.0 MiB，此文件 1.3 MiB）");
  // Holds for accepted and refused uploads alike: neither may leave its temporary behind.
  EXPECT_EQ(scratch_files(blob_root()), 0u);

  // A body past the request gate is refused before it is read, with the
  // attachment limit and the size the request declared.
  HttpAnswer gate = http_raw(service_.port(), "POST /api/v2/drafts/" + std::to_string(id) +
                                                  "/attachments HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                  std::to_string(service_.port()) + "\r\nX-Brevant-Token: " + kToken +
                                                  "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                                  "Content-Length: 5242880\r\n\r\n");
  // The request ends after its blank line, so the answer can rest only on the declared length:
  // 5242880 / 1048576 = 5.0 MiB. That length covers the whole multipart body, whereas the refusals
  // above measured the file alone.
  EXPECT_EQ(gate.status, 413) << gate.raw;
  EXPECT_EQ(code_of(gate), "attachment.tooLarge");
  EXPECT_EQ(message_of(gate), "附件超过大小限制（上限 1.0 MiB，此文件 5.0 MiB）");
  EXPECT_EQ(body_of(gate)["detail"]["params"], (Json{{"limit", 1048576}, {"size", 5242880}}));

  // Three were accepted: the two equal files and the nameless one. The refused uploads must not
  // have added an entry.
  const Json d = draft(id);
  ASSERT_EQ(d["attachments"].size(), 3u);
  EXPECT_EQ(d["attachments"][0]["size"], 1048576);

  // Removal: a part of another draft is refused; the own one goes.
  const auto other = create({{"subject", "Other"}});
  // The part id is real but belongs to the first draft, so the route has to check the pair and not
  // just the part. The second DELETE uses the same id under its own draft, which also shows that
  // this refusal removed nothing.
  auto foreign = call("DELETE", "/drafts/" + std::to_string(other) + "/attachments/" +
                                    std::to_string(body_of(first)["id"].get<std::int64_t>()));
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(code_of(foreign), "draft.attachmentRemoveFailed");
  auto removed = call("DELETE", "/drafts/" + std::to_string(id) + "/attachments/" +
                                    std::to_string(body_of(first)["id"].get<std::int64_t>()));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(body_of(removed), Json({{"deleted", true}}));
  // Of three parts two remain, among them the one that shares its blob with the removed part.
  EXPECT_EQ(draft(id)["attachments"].size(), 2u);
}

TEST_F(DraftExtrasRoutes, UploadToAFrozenDraftIsRefusedAndLeavesNoTemporary) {
  const auto id = create({{"to", {"you@x.test"}}, {"subject", "Frozen"}});
  // Scheduling is the way to a frozen draft without sending anything. Ten minutes lies well within
  // the window of one minute to one year.
  ASSERT_EQ(schedule(id, format_iso(SystemClock::instance().now() + 10min)).status, 200);
  auto refused = upload(id, "bytes");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(code_of(refused), "attachment.addFailed");
  EXPECT_EQ(message_of(refused), "冻结后的草稿不能添加附件");
  // A draft that does not exist gets the same code as a frozen one, so only the message tells them
  // apart.
  auto missing = upload(9999, "bytes");
  EXPECT_EQ(code_of(missing), "attachment.addFailed");
  EXPECT_EQ(message_of(missing), "草稿不存在: 9999");
  EXPECT_EQ(scratch_files(blob_root()), 0u);
}

// Sends the head and part of a declared body, then goes away (or waits for an
// answer when `wait`); answers what came back before the peer closed.
std::string partial_upload(int port, const std::string& head, const std::string& part, bool wait) {
  // A raw socket, because the request must declare more bytes than it sends and then break off.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // A failed connection gives the same empty string as no answer, so a caller that looks for a
  // status line fails on it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  // Ten seconds at most for each read. Without the timeout a service that neither answers nor
  // closes would hang the test run.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // MSG_NOSIGNAL matters because the service may answer and close early; a send to a closed peer
  // would otherwise raise SIGPIPE and end the test process.
  std::string out = head + part;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string answer;
  if (wait) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 means the peer closed, a negative value an error or the timeout. Either way what has
      // arrived so far is returned.
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

TEST_F(DraftExtrasRoutes, AnUploadCutOffOrUnauthenticatedLeavesNothing) {
  const auto id = create({{"subject", "Cut"}});
  const std::string target = "/api/v2/drafts/" + std::to_string(id) + "/attachments";
  const std::string boundary = "brevantboundary";
  // 262144 bytes of content and no closing boundary, so the stream stops in the middle of the file
  // part.
  const std::string start = "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n" +
                            std::string(256 * 1024, 'z');
  // The declared length is given apart from the bytes really sent. Both calls below declare 50 *
  // 1048576 bytes; in the head they differ only in the token.
  auto head = [&](bool with_token, std::uint64_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_.port()) +
           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           (with_token ? "X-Brevant-Token: " + std::string(kToken) + "\r\n" : std::string()) + "\r\n";
  };

  // Without credentials the guard answers before any byte of the body is read.
  const std::string refused = partial_upload(service_.port(), head(false, 50 * 1048576), "", true);
  // rfind from position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused.substr(0, 200);

  // A client that goes away in the middle: no temporary, no part, no blob.
  const std::size_t blobs = stored_blobs(blob_root());
  (void)partial_upload(service_.port(), head(true, 50 * 1048576), start, false);
  // The service cleans up in its own time after the client has left, so the test has to poll: 200
  // tries of 50 ms, ten seconds at most.
  bool clean = false;
  for (int i = 0; i < 200 && !clean; ++i) {
    // The handler notices the end of the stream on its next read.
    clean = scratch_files(blob_root()) == 0;
    if (!clean) std::this_thread::sleep_for(50ms);
  }
  // The first poll may find the folder empty because the handler had not yet created its
  // temporary. A second look after a pause covers that case.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(scratch_files(blob_root()), 0u);
  EXPECT_EQ(stored_blobs(blob_root()), blobs);
  EXPECT_EQ(draft(id)["attachments"].size(), 0u);
}

// A message with a PDF and a nameless part, in the service's own archive.
std::string message_with_parts() {
  // The octet-stream part has neither a name nor a filename, which makes it the nameless one. The
  // text is fixed, so the test can later write the same bytes back with something added.
  return "From: Alice <alice@example.com>\r\nTo: me@x.test\r\nSubject: Parts\r\nMessage-ID: <parts@x>\r\n"
         "Date: Wed, 03 Jun 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n"
         "--b\r\nContent-Type: application/pdf; name=\"plan.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"plan.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "JVBERi0xLjQK\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nopaque\r\n"
         "--b--\r\n";
}

TEST_F(DraftExtrasRoutes, PartsOfAnArchivedMessageAreVerifiedThenAttachedOnce) {
  archive::IngestResult source, other;
  {
    // The block destroys the builder before the first request goes out, so the two do not work on
    // the archive at the same time.
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    source = builder.add(Bytes(message_with_parts()), location(1, "INBOX", "me@x.test"));
    other = builder.add({.subject = "Other", .message_id = "<o@x>"}, location(2, "INBOX", "me@x.test"));
  }
  // The archive gives out the part ids, so they are looked up in the message's detail instead of
  // being assumed.
  const Json detail = body_of(call("GET", "/messages/" + std::to_string(source.artifact_id)));
  std::int64_t pdf = 0, nameless = 0;
  // Whatever is not plan.pdf is taken as the nameless part, which works because the message has
  // just these two attachments. An id still 0 after the loop means that part was not listed, and
  // the asserts below stop the test.
  for (const Json& part : detail["attachments"]) {
    if (part["filename"].is_string() && part["filename"] == "plan.pdf") {
      pdf = part["id"].get<std::int64_t>();
    } else {
      nameless = part["id"].get<std::int64_t>();
    }
  }
  ASSERT_GT(pdf, 0) << detail.dump();
  ASSERT_GT(nameless, 0) << detail.dump();
  const auto id = create({{"subject", "Fwd"}});
  const std::string path = "/drafts/" + std::to_string(id) + "/attachments/from-archive";
  // Takes the list as Json, so that empty lists and repeated ids can be sent as they are.
  auto ref = [&](std::int64_t artifact, const Json& parts) {
    return call("POST", path, Json{{"artifact_id", artifact}, {"part_ids", parts}}.dump());
  };

  struct Refusal {
    std::int64_t artifact;
    Json parts;
    int status;
    std::string code;
  };
  // An empty list, a part asked for under the wrong message, and two good ids spoiled by an
  // unknown one. The last case shows that a list is taken whole or not at all.
  const Refusal refusals[] = {
      {source.artifact_id, Json::array(), 409, "attachment.noneSpecified"},
      {other.artifact_id, Json::array({pdf}), 409, "attachment.notOwned"},
      {source.artifact_id, Json::array({pdf, nameless, 999999}), 409, "attachment.notOwned"},
  };
  for (const auto& r : refusals) {
    auto a = ref(r.artifact, r.parts);
    EXPECT_EQ(a.status, r.status) << r.parts.dump() << a.body;
    EXPECT_EQ(code_of(a), r.code) << a.body;
  }
  EXPECT_EQ(draft(id)["attachments"].size(), 0u);  // nothing of a refused list

  // The repeated id counts once and the order of first mention is kept: nameless, pdf, nameless
  // gives two items with the nameless part in front.
  auto added = ref(source.artifact_id, Json::array({nameless, pdf, nameless}));
  ASSERT_EQ(added.status, 201) << added.body;
  const Json items = body_of(added);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["filename"], "unnamed");
  EXPECT_EQ(items[1]["filename"], "plan.pdf");
  EXPECT_EQ(items[1]["mime_type"], "application/pdf");

  // A missing draft is found only after the parts were read.
  auto no_draft = call("POST", "/drafts/9999/attachments/from-archive",
                       Json{{"artifact_id", source.artifact_id}, {"part_ids", {pdf}}}.dump());
  EXPECT_EQ(no_draft.status, 409);
  EXPECT_EQ(message_of(no_draft), "草稿不存在: 9999");

  // A part whose stored bytes were altered is refused with 500 before anything is attached.
  const fs::path raw = service_.settings().archive.blob_root() /
                       archive::BlobStore::key_for_digest(source.raw_sha256);
  // The stored file may lack the owner's write bit, which the overwrite needs. The add option
  // leaves its other permission bits alone.
  fs::permissions(raw, fs::perms::owner_write, fs::perm_options::add);
  // The added text follows the closing boundary, so the PDF part still reads the same. What no
  // longer holds is the digest from which the blob's key was made.
  write_file(raw, message_with_parts() + "tampered");
  // A new draft, since the first one already has two attachments and could not show a count of 0.
  const auto second = create({{"subject", "Fwd 2"}});
  auto damaged = call("POST", "/drafts/" + std::to_string(second) + "/attachments/from-archive",
                      Json{{"artifact_id", source.artifact_id}, {"part_ids", {pdf}}}.dump());
  EXPECT_EQ(damaged.status, 500) << damaged.body;
  EXPECT_EQ(code_of(damaged), "attachment.extractFailed");
  EXPECT_EQ(draft(second)["attachments"].size(), 0u);
}

TEST_F(DraftExtrasRoutes, ScheduleChecksTheTimeThenTheDraft) {
  const auto id = create({{"to", {"you@x.test"}}, {"subject", "Later"}});
  // Read once for all cases. The service checks a moment later, but 30 seconds stays under a
  // minute and 366 days stays a day over the year, so the delay cannot change an outcome.
  const UtcTime now = SystemClock::instance().now();
  struct Case {
    std::string at;
    int status;
    std::string code;
    std::string message;
  };
  // The two 2099 times lack an offset and are also more than a year away; they are refused for the
  // offset, so that check comes before the window. The bare date counts as a time without an
  // offset, not as unreadable.
  const Case cases[] = {
      {"next tuesday", 422, "draft.scheduleInvalidTime", "定时时间无法解析（需要带时区的 ISO 8601）"},
      {"2099-01-01T09:00:00", 422, "draft.scheduleInvalidTime", "定时时间必须携带时区偏移"},
      {"2099-01-01", 422, "draft.scheduleInvalidTime", "定时时间必须携带时区偏移"},
      {format_iso(now + 30s), 422, "draft.scheduleTooSoon", "定时时间至少在一分钟之后"},
      {format_iso(now + std::chrono::days(366)), 422, "draft.scheduleTooFar", "定时时间不能超过一年"},
  };
  for (const auto& c : cases) {
    auto a = schedule(id, c.at);
    EXPECT_EQ(a.status, c.status) << c.at << " " << a.body;
    EXPECT_EQ(code_of(a), c.code) << c.at;
    EXPECT_EQ(message_of(a), c.message) << c.at;
    // The refusal gives back the time exactly as it was sent.
    EXPECT_EQ(body_of(a)["detail"]["params"]["value"], c.at);
  }
  // Ten characters, just enough to pass the framework's length check, so this 422 comes from the
  // route's own rules.
  EXPECT_EQ(schedule(id, "2099-01-01").status, 422);
  EXPECT_EQ(call("POST", "/drafts/" + std::to_string(id) + "/schedule", R"({"scheduled_at":"short"})",
                 {{"X-Brevant-Confirm", "schedule_v2_draft:" + std::to_string(id)}})
                .status,
            422);  // under 10 characters: the framework's check
  // The time is too short as well, yet the answer is about the phrase: confirmation is checked
  // before the body.
  auto no_phrase = call("POST", "/drafts/" + std::to_string(id) + "/schedule", R"({"scheduled_at":"x"})");
  EXPECT_EQ(code_of(no_phrase), "security.confirmRequired");
  // A valid time and the phrase for this very id, so the request gets as far as looking for the
  // draft.
  auto missing = call("POST", "/drafts/9999/schedule", Json{{"scheduled_at", format_iso(now + 10min)}}.dump(),
                      {{"X-Brevant-Confirm", "schedule_v2_draft:9999"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(code_of(missing), "draft.notFound");

  // A draft may be created without recipients but not scheduled. The refusal must not freeze it,
  // which is why unscheduling fails just below.
  const auto empty = create({{"subject", "Nobody"}});
  auto nobody = schedule(empty, format_iso(now + 10min));
  EXPECT_EQ(nobody.status, 409);
  EXPECT_EQ(code_of(nobody), "draft.noRecipients");
  EXPECT_EQ(message_of(nobody), "定时发送前需要至少一个收件人");
  EXPECT_EQ(code_of(call("POST", "/drafts/" + std::to_string(empty) + "/unschedule")), "draft.unscheduleFailed");

  // 09:00 at +08:00 is 01:00 UTC of the same day; a Bcc-only draft counts as addressed.
  const auto bcc_only = create({{"bcc", {"hidden@x.test"}}, {"subject", "Quiet"}});
  // Midnight UTC today plus three days and one hour. With now at 15:20 on the 3rd the target is
  // 01:00 on the 6th, and the local time built from it is 09:00 on the 6th at +08:00. Three days
  // keep it inside the window at any hour of the day.
  const UtcTime target = std::chrono::floor<std::chrono::days>(now) + std::chrono::days(3) + 1h;
  // The first ten characters of the ISO text are the date.
  const std::string day = format_iso(target).substr(0, 10);
  const std::string local = day + "T09:00:00+08:00";
  auto ok = schedule(bcc_only, local);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body_of(ok)["status"], "frozen");
  EXPECT_EQ(body_of(ok)["scheduled_at"], day + "T01:00:00+00:00");
  // Even the same time is refused: a frozen draft has to be unscheduled before it can be scheduled
  // again.
  auto again = schedule(bcc_only, local);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(code_of(again), "draft.scheduleStateError");
  EXPECT_EQ(body_of(again)["detail"]["params"]["status"], "frozen");
  EXPECT_EQ(message_of(again), "只有编辑中的草稿可以定时发送（当前状态: frozen）");

  // "Z" is UTC; unscheduling gives back the draft as it was frozen.
  ASSERT_EQ(upload(id, "kept").status, 201);
  // Nineteen characters reach up to the seconds, which drops any fraction and the offset before
  // "Z" is put on.
  const std::string zulu = format_iso(now + 2h).substr(0, 19) + "Z";
  auto frozen = schedule(id, zulu);
  ASSERT_EQ(frozen.status, 200) << frozen.body;
  auto back = call("POST", "/drafts/" + std::to_string(id) + "/unschedule");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(body_of(back)["status"], "editing");
  EXPECT_TRUE(body_of(back)["scheduled_at"].is_null());
  // The upload had to come before the scheduling, since a frozen draft takes no attachments. It
  // must still be there after the way back.
  EXPECT_EQ(draft(id)["attachments"].size(), 1u);
}

TEST_F(DraftExtrasRoutes, TheScheduledSendLoopDeliversAScheduledDraftOnce) {
  BREVANT_REQUIRE_SMTP_PEER();
  SmtpServer smtp({.auth_user = "me@x.test", .auth_password = "secret"});
  // Lets the test move past the due time without waiting for it.
  ManualClock clock(SystemClock::instance().now());
  // This and the clock are captured by reference in the factory, so both are declared before the
  // service and outlive it. The factory leaves the runtime here so that the loop can work on the
  // same one as the routes.
  std::shared_ptr<app::ArchiveRuntime> runtime;
  TestService service({.token = kToken, .allow_dangerous_tools = true,
                       .runtime_factory = [&clock, &runtime](std::shared_ptr<const config::Settings> settings) {
                         runtime = std::make_shared<app::ArchiveRuntime>(std::move(settings),
                                                                         app::RuntimeOptions{.clock = &clock});
                         return runtime;
                       }});
  // This service has its own root, so the registry that SetUp() wrote for service_ does not reach
  // it.
  fs::create_directories(service.root() / "archive");
  ::setenv(kExtrasPasswordEnv, "secret", 1);
  write_file(service.root() / "archive" / "accounts.yaml",
             "version: 1\naccounts:\n  - email: me@x.test\n    imap_server: 127.0.0.1\n    smtp_server: 127.0.0.1\n"
             "    smtp_port: " + std::to_string(smtp.port()) + "\n    smtp_security: plain\n    password_env: " +
                 std::string(kExtrasPasswordEnv) + "\n");
  // The fixture's call() goes to service_, so requests to this service need a helper of their own.
  auto api = [&](const std::string& method, const std::string& target, const std::string& body = "",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return api_call(service.port(), method, target, body, {.token = kToken, .extra = std::move(headers)});
  };
  auto created = api("POST", "/drafts", R"({"to":["you@x.test"],"subject":"On time","body_text":"hi"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = json::parse(created.body)->value("id", std::int64_t{0});
  // Counted from the manual clock, which the runtime was given too. Exactly one minute ahead is
  // accepted.
  auto scheduled = api("POST", "/drafts/" + std::to_string(id) + "/schedule",
                       Json{{"scheduled_at", format_iso(clock.now() + 1min)}}.dump(),
                       {{"X-Brevant-Confirm", "schedule_v2_draft:" + std::to_string(id)}});
  ASSERT_EQ(scheduled.status, 200) << scheduled.body;
  ASSERT_TRUE(runtime);

  // The test calls process_due() itself, so each round happens at a chosen moment.
  app::ScheduledSendManager loop([&runtime] { return runtime; });
  EXPECT_EQ(loop.process_due(), 0);  // not due yet
  EXPECT_TRUE(smtp.messages().empty());
  // The draft is due after 60 seconds; 61 puts the clock one second past that.
  clock.advance(61s);
  // Answers how many drafts it sent: 0 before the time, 1 now, and 0 again in the next round
  // because the draft is no longer waiting.
  EXPECT_EQ(loop.process_due(), 1);
  EXPECT_EQ(loop.process_due(), 0);
  ASSERT_EQ(smtp.messages().size(), 1u);
  EXPECT_EQ(smtp.messages()[0].rcpt_tos, std::vector<std::string>{"you@x.test"});
  auto after = json::parse(api("GET", "/drafts/" + std::to_string(id)).body).value_or(Json());
  EXPECT_EQ(after["status"], "sent");
  EXPECT_TRUE(after["scheduled_at"].is_null());
}

TEST_F(DraftExtrasRoutes, TemplatesFollowTheRegistryRulesBehindTheRouteLimits) {
  struct Case {
    Json body;
    int status;
    std::string code;     // "" for the framework's list-shaped 422
    std::string message;
  };
  // Name and subject have two limits each. A name of 101 characters passes the route and is
  // refused by the registry with a code and a text; one of 121 is stopped by the route with the
  // framework's list. The subject does the same at 501 and 601.
  const Case cases[] = {
      {{{"name", std::string(101, 'n')}, {"body_text", "b"}}, 422, "template.invalid", "模板名称不能超过 100 字"},
      {{{"name", std::string(121, 'n')}, {"body_text", "b"}}, 422, "", ""},
      {{{"name", "n"}, {"subject", std::string(501, 's')}, {"body_text", "b"}}, 422, "template.invalid",
       "模板主题不能超过 500 字"},
      {{{"name", "n"}, {"subject", std::string(601, 's')}, {"body_text", "b"}}, 422, "", ""},
      {{{"name", "n"}, {"body_text", "   "}}, 422, "template.invalid", "模板正文不能为空"},
      {{{"name", "   "}, {"body_text", "b"}}, 422, "template.invalid", "模板名称不能为空"},
      {{{"name", "n"}, {"body_text", ""}}, 422, "", ""},
      {{{"name", "n"}}, 422, "", ""},
      {{{"name", "n"}, {"subject", nullptr}, {"body_text", "b"}}, 422, "", ""},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/templates", c.body.dump());
    EXPECT_EQ(a.status, c.status) << c.body.dump() << a.body;
    if (c.code.empty()) {
      EXPECT_TRUE(body_of(a)["detail"].is_array()) << a.body;
    } else {
      EXPECT_EQ(code_of(a), c.code) << a.body;
      EXPECT_EQ(message_of(a), c.message);
      EXPECT_EQ(body_of(a)["detail"]["params"]["reason"], c.message);
    }
  }
  // A refused template must not have been stored, so the list is still empty after all the cases.
  EXPECT_EQ(body_of(call("GET", "/templates"))["items"].size(), 0u);

  // The name is trimmed, and the id is made from it in lower case with a hyphen for the space. The
  // {{name}} placeholder is stored as it was written.
  auto first = call("POST", "/templates", R"({"name":"  会议 Reply  ","subject":"Re","body_text":"Hi {{name}}"})");
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(body_of(first), Json({{"id", "会议-reply"}, {"name", "会议 Reply"}, {"subject", "Re"},
                                  {"body_text", "Hi {{name}}"}}));
  // This name differs only in case and would give the same id, so the id gets a suffix.
  auto second = call("POST", "/templates", R"({"name":"会议 reply","body_text":"Other"})");
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(body_of(second)["id"], "会议-reply-2");

  // A rename keeps the id; absent fields keep their values.
  auto renamed = call("PATCH", "/templates/会议-reply", R"({"name":"Renamed"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(body_of(renamed), Json({{"id", "会议-reply"}, {"name", "Renamed"}, {"subject", "Re"},
                                    {"body_text", "Hi {{name}}"}}));
  EXPECT_EQ(code_of(call("PATCH", "/templates/none", R"({"name":"x"})")), "template.notFound");
  EXPECT_EQ(code_of(call("PATCH", "/templates/会议-reply", R"({"body_text":" "})")), "template.invalid");
  // Still two: the rename changed its entry and did not add one.
  const Json listed = body_of(call("GET", "/templates"));
  ASSERT_EQ(listed["items"].size(), 2u);
  EXPECT_EQ(listed["items"][0]["name"], "Renamed");

  // The suffixed id is a full id of its own, so the first template stays. A second delete finds
  // nothing.
  EXPECT_EQ(body_of(call("DELETE", "/templates/会议-reply-2")), Json({{"deleted", true}}));
  EXPECT_EQ(code_of(call("DELETE", "/templates/会议-reply-2")), "template.notFound");
  EXPECT_EQ(body_of(call("GET", "/templates"))["items"].size(), 1u);

  // Written behind the service's back with a bracket left open, which is not valid YAML. The next
  // request has to read the file again and report the damage instead of answering with an empty
  // list.
  write_file(archive_root() / "templates.yaml", "templates: [unclosed\n");
  auto damaged = call("GET", "/templates");
  EXPECT_EQ(damaged.status, 409);
  EXPECT_EQ(code_of(damaged), "template.registryError");
  const std::string message = message_of(damaged);
  // The prefix must stand at position 0. The search below starts at position 1, so it can meet
  // only a repetition.
  EXPECT_EQ(message.rfind("templates.yaml 解析失败: ", 0), 0u);
  // Said once: the registry's own text already carries the prefix.
  EXPECT_EQ(message.find("templates.yaml 解析失败", 1), std::string::npos) << message;
}

}  // namespace
}  // namespace brevant::test
