// A full-text index broken from outside never keeps new mail out: the
// sync job the routes start, against a real Dovecot, after the table or
// one of its shadows is dropped or its blocks are overwritten, while the
// service runs and before it starts. New mail is archived whole, searches
// still answer, the status says the index is broken, and a rebuild makes
// it whole again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "storage/sqlite.h"
#include "support/dovecot_server.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/json.h"
#include "utils/url.h"

namespace brevant::test::search_index_dovecot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

constexpr const char* kPasswordEnv = "BREVANT_TEST_BROKEN_INDEX_PW";

// Every message carries the shared words; those after the breakage also
// carry a word of their own.
std::string message(int n, bool later) {
  return "From: Ann <ann@example.test>\r\nTo: me@example.test\r\nSubject: note " + std::to_string(n) +
         "\r\nMessage-ID: <n" + std::to_string(n) + "@example.test>\r\nDate: 02 Jun 2026 09:00:00 +0000\r\n\r\n" +
         "body " + std::to_string(n) + " 季度预算 ledger" + (later ? " lanternfish" : "") + "\r\n";
}

// What breaks the index from outside, and when.
struct Breakage {
  const char* what;
  storage::SqlText breaks;
  bool before_start;
  // Not so when the start makes a missing table anew.
  bool leaves_it_broken = true;
};

class ABrokenSearchIndexOverDovecot : public ::testing::TestWithParam<Breakage> {
 protected:
  // Enough later mail, one message a batch, for a batch's merge to read the
  // segments written before the breakage.
  static constexpr int kBefore = 6, kAfter = 70;

  void start() {
    ServiceSetup setup;
    setup.token = kToken;
    setup.runtime_factory = plain_imap_runtime();
    service_ = std::make_unique<TestService>(std::move(setup));
    service_->settings().archive.data_root = (dir_.path() / "archive").string();
    service_->settings().archive.backup_root = (dir_.path() / "backups").string();
    service_->settings().account_registry.path = (dir_.path() / "accounts.yaml").string();
    service_->settings().fetch.batch_size = 1;
  }
  fs::path database() const { return dir_.path() / "archive" / "data" / "brevant.db"; }

  HttpAnswer call(const std::string& method, const std::string& target) {
    return api_call(service_->port(), method, target, "", {.token = kToken, .timeout = 120s});
  }
  Json ok(const std::string& method, const std::string& target) {
    const HttpAnswer answer = call(method, target);
    EXPECT_EQ(answer.status / 100, 2) << GetParam().what << ": " << method << " " << target << ": " << answer.body;
    return json::parse(answer.body).value_or(Json());
  }
  // One sync job through the route, awaited (generously: a loaded machine).
  Json sync() {
    const std::string job = ok("POST", "/sync").value("job_id", "");
    for (int i = 0; i < 2400; ++i) {
      Json payload = ok("GET", "/sync/jobs/" + job);
      if (payload.value("status", "") != "running") return payload;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the sync job does not end";
    return Json();
  }
  std::int64_t found(const std::string& q) {
    const Json page = ok("GET", "/messages?limit=200&q=" + url::percent_encode(q));
    return page.value("total", -1);
  }
  Json search_index() { return ok("GET", "/status")["search_index"]; }

  env::ScopedOverride env_;
  TempDir dir_;
  std::unique_ptr<TestService> service_;
};

TEST_P(ABrokenSearchIndexOverDovecot, NeverKeepsNewMailOutAndARebuildMendsIt) {
  BREVANT_REQUIRE_DOVECOT();
  const Breakage& breakage = GetParam();
  DovecotServer server;
  env_.set(kPasswordEnv, server.password());
  write_file(dir_.path() / "accounts.yaml", "accounts:\n  - email: " + server.user() + "\n    imap_server: " +
                                                server.host() + "\n    imap_port: " +
                                                std::to_string(server.imap_port()) + "\n    password_env: " +
                                                kPasswordEnv + "\n");
  for (int n = 1; n <= kBefore; ++n) server.append("INBOX", message(n, false));
  start();
  ASSERT_EQ(sync().value("status", ""), "succeeded");
  ASSERT_EQ(found("季度预算"), kBefore);

  if (breakage.before_start) service_.reset();
  {
    auto conn = storage::Connection::open(database(), {.create = false});
    conn.exec(breakage.breaks);
  }
  if (breakage.before_start) start();
  std::vector<std::string> later;
  for (int n = kBefore + 1; n <= kBefore + kAfter; ++n) later.push_back(message(n, true));
  server.write_maildir_messages("INBOX", later);
  const Json job = sync();
  ASSERT_EQ(job.value("status", ""), "succeeded") << breakage.what << ": " << job.dump();

  // Every new message is listed and reads back byte for byte.
  const Json page = ok("GET", "/messages?limit=200");
  EXPECT_EQ(page.value("total", -1), kBefore + kAfter) << breakage.what << ": " << page.dump();
  int read_back = 0;
  for (const Json& item : page["items"]) {
    const std::string subject = item.value("subject", "");
    const int n = std::stoi(subject.substr(subject.find(' ') + 1));
    if (n <= kBefore) continue;
    const HttpAnswer raw = call("GET", "/messages/" + std::to_string(item["id"].get<std::int64_t>()) + "/raw");
    EXPECT_EQ(raw.status, 200) << breakage.what << ": " << raw.body;
    EXPECT_EQ(raw.body, later[static_cast<std::size_t>(n - kBefore - 1)]) << breakage.what << ": " << subject;
    ++read_back;
  }
  EXPECT_EQ(read_back, kAfter) << breakage.what;
  // Searches answer, by the index or by substring matching.
  EXPECT_EQ(found("lanternfish"), kAfter) << breakage.what;
  EXPECT_EQ(found("季度预算"), kBefore + kAfter) << breakage.what;
  const Json status = search_index();
  EXPECT_EQ(status.value("ready", !breakage.leaves_it_broken), !breakage.leaves_it_broken)
      << breakage.what << ": " << status.dump();
  if (breakage.leaves_it_broken) {
    EXPECT_NE(status.dump().find("搜索索引表已损坏"), std::string::npos) << breakage.what << ": " << status.dump();
  }

  const HttpAnswer rebuilt = call("POST", "/search-index/rebuild");
  ASSERT_EQ(rebuilt.status, 200) << breakage.what << ": " << rebuilt.body;
  EXPECT_EQ(search_index(), (Json{{"ready", true}, {"problem", nullptr}})) << breakage.what;
  EXPECT_EQ(found("lanternfish"), kAfter) << breakage.what;
  EXPECT_EQ(found("季度预算"), kBefore + kAfter) << breakage.what;
  {
    auto conn = storage::Connection::open(database(), {.create = false});
    EXPECT_NO_THROW(conn.exec("INSERT INTO message_fts(message_fts) VALUES ('integrity-check')")) << breakage.what;
  }
  // And the index keeps up with the next mail.
  server.append("INBOX", message(kBefore + kAfter + 1, true));
  ASSERT_EQ(sync().value("status", ""), "succeeded");
  EXPECT_EQ(found("lanternfish"), kAfter + 1) << breakage.what;
  EXPECT_EQ(search_index().value("ready", false), true) << breakage.what;
}

// Past the averages (1) and structure (10) records, every block of the index.
constexpr storage::SqlText kGarbleBlocks = "UPDATE message_fts_data SET block = randomblob(length(block)) WHERE id > 10";

INSTANTIATE_TEST_SUITE_P(
    Breakages, ABrokenSearchIndexOverDovecot,
    ::testing::Values(Breakage{"table dropped while running", "DROP TABLE message_fts", false},
                      Breakage{"table dropped before a start", "DROP TABLE message_fts", true, false},
                      Breakage{"data dropped while running", "DROP TABLE message_fts_data", false},
                      Breakage{"data dropped before a start", "DROP TABLE message_fts_data", true},
                      Breakage{"index dropped while running", "DROP TABLE message_fts_idx", false},
                      Breakage{"index dropped before a start", "DROP TABLE message_fts_idx", true},
                      Breakage{"blocks overwritten while running", kGarbleBlocks, false},
                      Breakage{"blocks overwritten before a start", kGarbleBlocks, true}));

}  // namespace
}  // namespace brevant::test::search_index_dovecot
