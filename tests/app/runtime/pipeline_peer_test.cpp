// A real sync from Dovecot followed by the post-sync pipeline: the baseline
// pass classifies and announces nothing, the next pass's inbox arrivals are
// classified (a rule, and the model for the rest) and announced once.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "app/post_sync_pipeline.h"
#include "core/notifiers/manager.h"
#include "runtime_fixture.h"
#include "storage/sqlite.h"
#include "support/dovecot_server.h"
#include "support/fake_model_server.h"

namespace brevant::app::test_runtime {
namespace {

using namespace std::chrono_literals;

// The pipeline works apart from the test thread, so both the recording and the reading side take
// the mutex. The test keeps a shared pointer to this object and sees in it what the manager handed
// out.
class RecordingNotifier final : public notifiers::BaseNotifier {
 public:
  bool send(const notifiers::NotificationPayload& payload) override {
    std::lock_guard guard(mutex);
    sent.push_back(payload);
    return true;
  }
  bool test_connection() override { return true; }
  // Hands back a copy made under the lock, so assertions can walk it while a later send() may
  // still append.
  std::vector<notifiers::NotificationPayload> banners() {
    std::lock_guard guard(mutex);
    return sent;
  }
  std::mutex mutex;
  std::vector<notifiers::NotificationPayload> sent;
};

// An hour ago, as a Date header value.
std::string recent_date() {
  // Taken from the real clock, so the mail stays recent on whatever day the test runs.
  const std::time_t t = std::time(nullptr) - 3600;
  std::tm tm{};
  // UTC, to agree with the literal +0000 in the format below; local time would shift the date by
  // the machine's offset.
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buffer;
}

// The subject doubles as the Message-ID, so each call needs a subject of its own, without blanks.
// The blank line after the headers starts the body.
std::string raw_mail(const std::string& from, const std::string& subject) {
  return "From: " + from + "\r\nTo: alice@example.test\r\nSubject: " + subject + "\r\nDate: " + recent_date() +
         "\r\nMessage-ID: <" + subject + "@peer.test>\r\n\r\nText of " + subject + "\r\n";
}

// Polls for at most 2400 × 50 ms, two minutes, and then returns the snapshot even if the job still
// runs. Callers must therefore assert the status before they trust anything else.
SyncJobState wait_done(const SyncJob& job) {
  for (int i = 0; i < 2400 && job.running(); ++i) std::this_thread::sleep_for(50ms);
  return job.snapshot();
}

using PipelinePeerTest = RuntimeTest;

TEST_F(PipelinePeerTest, ASyncFromDovecotIsClassifiedAndItsInboxArrivalsAnnouncedOnce) {
  BREVANT_REQUIRE_DOVECOT();
  test::DovecotServer server;
  test::FakeModelServer model;
  // The same answer for each request, whatever the mail says: a message that reaches the model
  // becomes 工作 with high confidence.
  model.set_handler([](const test::FakeRequest&) {
    return test::FakeReply::chat(R"({"category": "工作", "confidence": 0.95, "reason": "项目", "key_signals": []})");
  });
  // Both are in the mailbox before the first sync, which makes them baseline mail. The first
  // matches the sender rule below, the second matches nothing and goes to the model.
  server.append("INBOX", raw_mail("Old News <old@news.test>", "baseline-1"));
  server.append("INBOX", raw_mail("Someone <someone@else.test>", "baseline-2"));

  write_accounts("accounts:\n  - email: " + server.user() + "\n    imap_server: " + server.host() +
                 "\n    imap_port: " + std::to_string(server.imap_port()) + "\n    password_env: PW_PEER\n");
  env_.set("PW_PEER", server.password());
  // Only 新闻 has a rule. 工作 has none, so a message can get it from the model alone, which lets the
  // titles below show which way each one took.
  test::write_file(root() / "classification.yaml",
                   "version: 1\ncategories:\n"
                   "  - name: 新闻\n    importance: 2\n    rules:\n      - {type: sender, pattern: \"@news.test\"}\n"
                   "  - name: 工作\n    importance: 4\n");
  settings_->llm.base_url = model.base_url();
  settings_->llm.retry_attempts = 0;
  settings_->analysis.classify_few_shot = false;
  auto notifier = std::make_shared<RecordingNotifier>();
  RuntimeOptions opts = options();
  opts.remote_client_factory = [](const AccountEntry& account, const std::string& password) {
    remote::ImapClientOptions o;  // the real IMAP client, in plain text to the test server
    o.security = remote::ImapSecurity::plain;
    o.timeouts.connect = 10s;
    o.timeouts.io = 30s;
    return make_imap_account_client(account, password, o);
  };
  // Built once and captured by value in the factory, so what the runtime announces ends up in the
  // notifier this test holds.
  auto manager = std::make_shared<notifiers::NotificationManager>(notifier);
  opts.notification_factory = [manager] { return manager; };
  ArchiveRuntime runtime(settings_, opts);
  runtime.initialize();
  auto conn = runtime.database().session();
  // SQL text must be a literal, so this is a macro rather than a lambda.
#define COUNT(sql) conn.scalar<std::int64_t>(sql).value_or(-1)

  // Baseline: both classified, nothing announced.
  auto state = wait_done(*runtime.start_sync_job());
  ASSERT_EQ(state.status, "succeeded") << state.error.value_or("") << server.log();
  // A finished sync job does not mean finished classification; without this wait the counts below
  // would race with the pipeline.
  runtime.post_sync_pipeline()->wait_pending();
  EXPECT_EQ(COUNT("SELECT COUNT(*) FROM analysis_runs WHERE task_type = 'classification' AND status = 'succeeded'"),
            2);
  EXPECT_TRUE(notifier->banners().empty());
  EXPECT_EQ(COUNT("SELECT COUNT(*) FROM notification_records"), 0);

  // Steady state: two arrivals, one by rule, one by the model.
  server.append("INBOX", raw_mail("Daily News <daily@news.test>", "arrival-news"));
  server.append("INBOX", raw_mail("Bob <bob@work.test>", "arrival-work"));
  state = wait_done(*runtime.start_sync_job());
  ASSERT_EQ(state.status, "succeeded") << state.error.value_or("");
  runtime.post_sync_pipeline()->wait_pending();

  // The notifier is never cleared, but the baseline left it empty, so these are the arrivals
  // alone, in the order they were appended.
  auto banners = notifier->banners();
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0].title, "[新闻] arrival-news");
  EXPECT_EQ(banners[1].title, "[工作] arrival-work");
  EXPECT_EQ(banners[1].importance, 4);
  for (const auto& b : banners) EXPECT_EQ(b.account, server.user());
  EXPECT_EQ(COUNT("SELECT COUNT(*) FROM notification_records"), 2);
  // Ties both records to the new mail by subject; the plain count above would also hold if a
  // baseline message had been recorded in place of an arrival.
  EXPECT_EQ(COUNT("SELECT COUNT(*) FROM notification_records r JOIN message_artifacts m ON m.id = r.artifact_id"
                  " WHERE m.subject LIKE 'arrival-%'"),
            2);
  EXPECT_EQ(COUNT("SELECT COUNT(*) FROM analysis_runs WHERE task_type = 'classification' AND provider = 'llm'"
                  " AND status = 'succeeded'"),
            2);  // baseline-2 and arrival-work
  // Compares two counts instead of naming a number, so it demands that no run failed without
  // fixing how many runs a pass writes.
  EXPECT_EQ(COUNT("SELECT COUNT(*) FROM sync_runs WHERE status = 'succeeded'"),
            COUNT("SELECT COUNT(*) FROM sync_runs"));

  // A third pass with nothing new announces nothing again.
  state = wait_done(*runtime.start_sync_job());
  ASSERT_EQ(state.status, "succeeded");
  runtime.post_sync_pipeline()->wait_pending();
  // The list is cumulative: still the two banners of the second pass.
  EXPECT_EQ(notifier->banners().size(), 2u);
}

#undef COUNT

}  // namespace
}  // namespace brevant::app::test_runtime
