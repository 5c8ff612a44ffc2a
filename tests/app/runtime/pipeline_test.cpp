/*
 * Runs the post-sync pipeline against a real archive in a temporary root, with recorders in place
 * of the banner, push and summary ends. Tests set the settings and rules first, then start() a
 * runtime on a copy of them, store mail through arrive(), and hand the resulting arrivals to
 * process() or spawn(). Results are checked from three sides: the returned report, the recorded
 * payloads, and the rows in the database. A manual clock fixed at one point makes the age rules
 * exact. The last test needs no runtime and checks how a payload is built from a message and its
 * classification.
 */
#include "app/post_sync_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "analysis/analysis_service.h"
#include "app/internal/pending_arrivals.h"
#include "core/notifiers/manager.h"
#include "runtime_fixture.h"
#include "storage/sqlite.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"

namespace brevant::app::test_runtime {
namespace {

using namespace std::chrono_literals;
using storage::Id;

// Banners as the platform would show them; `accept` false: nothing shown.
class RecordingNotifier final : public notifiers::BaseNotifier {
 public:
  // A refused payload is recorded too, so `sent` counts attempts. Only the return value tells the
  // manager whether anything was shown.
  bool send(const notifiers::NotificationPayload& payload) override {
    std::lock_guard guard(mutex);
    sent.push_back(payload);
    return accept;
  }
  bool test_connection() override { return true; }
  std::mutex mutex;
  std::vector<notifiers::NotificationPayload> sent;
  bool accept = true;
};

// Plays a push service that knows one dead token, the literal "dead", and delivers to any other.
// It has no lock, as its test reads it only after process() has returned.
class RecordingPush final : public notifiers::PushChannel {
 public:
  notifiers::PushOutcome deliver(const notifiers::NotificationPayload&, const std::vector<std::string>& tokens) override {
    // One inner list for each call, so a test can check both the number of deliveries and the
    // devices offered in each.
    seen_tokens.push_back(tokens);
    notifiers::PushOutcome out;
    for (const auto& t : tokens) {
      if (t == "dead") out.dead_tokens.push_back(t);
      else ++out.delivered;
    }
    return out;
  }
  bool test_connection() override { return true; }
  std::vector<std::vector<std::string>> seen_tokens;
};

// Notes which messages and threads the pipeline wanted summarised and writes no summary, so empty
// lists mean that nothing was asked for.
class RecordingEnricher final : public PipelineEnricher {
 public:
  void summarize_message(Id id) override { messages.push_back(id); }
  void summarize_thread(Id anchor, const std::optional<std::string>&) override { threads.push_back(anchor); }
  std::vector<Id> messages, threads;
};

// 2026-06-04 09:30 UTC: three days after the fixtures' default date.
UtcTime now_point() { return std::chrono::sys_days(std::chrono::year{2026} / 6 / 4) + 9h + 30min; }

// Holds the recorders and the clock as members, so they outlive the runtime that each test keeps
// as a local and that refers to them.
class PipelineTest : public RuntimeTest {
 protected:
  // With the model and the added context off, classification rests on the rules alone. A test that
  // wants the model turns the fallback on again before start().
  PipelineTest() : clock_(now_point()) {
    settings_->classification.llm_fallback_enabled = false;
    settings_->analysis.classify_few_shot = false;
    settings_->analysis.classify_thread_context = false;
  }

  // Passing a push channel adds it beside the banner notifier; by default there is none.
  std::unique_ptr<ArchiveRuntime> start(std::shared_ptr<notifiers::PushChannel> push = nullptr) {
    auto options = this->options();
    options.clock = &clock_;
    manager_ = std::make_shared<notifiers::NotificationManager>(notifier_, std::move(push));
    options.notification_factory = [manager = manager_] { return manager; };
    options.enricher = enricher_;
    // The runtime gets a copy of the settings, so a change to settings_ after start() does not
    // reach it. Tests must change them before.
    auto runtime = std::make_unique<ArchiveRuntime>(std::make_shared<config::Settings>(*settings_), options);
    runtime->initialize();
    return runtime;
  }

  // Replaces the whole classification file under the root; the tests here call it before start().
  void rules(const std::string& yaml) { test::write_file(root() / "classification.yaml", yaml); }

  // One message in the account's INBOX, appeared by a steady-state sync.
  remote::SyncedIngest arrive(ArchiveRuntime& runtime, test::MessageSpec spec,
                              const std::string& account = "me@example.com", const std::string& role = "inbox") {
    // Each call takes a fresh UID, even for a message stored before, so a second copy never
    // collides with an earlier location. A role other than inbox lands in a mailbox named Archive.
    auto result = runtime.archive().ingest_raw(
        test::to_rfc822(spec), test::location(++uid_, role == "inbox" ? "INBOX" : "Archive", account, role),
        std::nullopt, runtime.write_lock().native());
    // The id is the one the archive answered with, which for a message it already holds is the
    // existing artifact; the two-inbox tests build on that.
    return {result.artifact_id, role, account};
  }

  std::vector<notifiers::NotificationPayload> banners() {
    std::lock_guard guard(notifier_->mutex);
    return notifier_->sent;
  }

  // The runtime keeps a pointer to this clock, so it must live longer than the runtime does.
  ManualClock clock_;
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<notifiers::NotificationManager> manager_;
  std::shared_ptr<RecordingEnricher> enricher_ = std::make_shared<RecordingEnricher>();
  std::int64_t uid_ = 0;
};

// Counts one row for each announced message, not for each banner. The fallback of -1 cannot be
// mistaken for an empty table.
std::int64_t records(ArchiveRuntime& runtime) {
  auto conn = runtime.database().session();
  return conn.scalar<std::int64_t>("SELECT COUNT(*) FROM notification_records").value_or(-1);
}

// Counts the runs of one status; a message that is classified again would show up here as another
// run.
std::int64_t classification_runs(ArchiveRuntime& runtime, const char* status = "succeeded") {
  auto conn = runtime.database().session();
  return conn.scalar<std::int64_t>(
                 "SELECT COUNT(*) FROM analysis_runs WHERE task_type = 'classification' AND status = ?",
                 std::string(status))
      .value_or(-1);
}

// The defaults describe a message that passes: sent at 08:00, an hour and a half before the test
// clock, by an address the news rule matches. The subject also makes the Message-ID, so it has to
// differ between messages. The second body line shows whether a snippet joins lines.
test::MessageSpec mail(const std::string& subject, const std::string& date = "Thu, 04 Jun 2026 08:00:00 +0000",
                       const std::string& from = "Carol <carol@news.test>") {
  test::MessageSpec spec;
  spec.subject = subject;
  spec.date = date;
  spec.from = from;
  spec.message_id = "<" + subject + "@t>";
  spec.body = "Body of " + subject + "\nsecond line";
  return spec;
}

// One category by sender and one by subject. The second is sensitive, which lets a test see the
// body text held back from its banner.
const char* kRules =
    "version: 1\n"
    "categories:\n"
    "  - name: 新闻\n"
    "    importance: 2\n"
    "    rules:\n"
    "      - {type: sender, pattern: \"@news.test\"}\n"
    "  - name: 银行\n"
    "    importance: 5\n"
    "    sensitive: true\n"
    "    rules:\n"
    "      - {type: subject, pattern: \"账单\"}\n";

// No threshold is set here, so the five single banners rest on the default of the settings.
TEST_F(PipelineTest, EightInboxArrivalsGiveFiveBannersAndOneSummaryOfTheRest) {
  rules(kRules);
  auto runtime = start();
  std::vector<remote::SyncedIngest> arrivals;
  for (int i = 1; i <= 8; ++i) {
    // The seventh is the newest of the last three; the eighth is sent earlier.
    const std::string hour = i == 7 ? "09:00" : i == 8 ? "05:00" : "0" + std::to_string(i) + ":00";
    // Sent times run 01:00 to 06:00, then 09:00 and 05:00. The newest is thus not the last in the
    // list, and a summary that simply took the last arrival would name m8.
    arrivals.push_back(arrive(*runtime, mail("m" + std::to_string(i), "Thu, 04 Jun 2026 " + hour + ":00 +0000")));
  }
  PipelineReport report = runtime->post_sync_pipeline()->process(arrivals);
  EXPECT_EQ(report.classified, 8);
  // Counts messages, not banners: eight notified although only six payloads go out.
  EXPECT_EQ(report.notified, 8);
  EXPECT_EQ(report.failed, 0);

  auto sent = banners();
  ASSERT_EQ(sent.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sent[i].title, "[新闻] m" + std::to_string(i + 1));
    EXPECT_EQ(sent[i].email_id, arrivals[i].artifact_id);
    EXPECT_EQ(sent[i].account, "me@example.com");
    EXPECT_EQ(sent[i].importance, 2);
  }
  // 8 arrivals less 5 single banners leaves m6, m7 and m8. m7 from 09:00 is named as the newest
  // and linked by its id, and the other 3 - 1 = 2 are only counted.
  EXPECT_EQ(sent[5].title, "新邮件 ×3");
  EXPECT_EQ(sent[5].content, "最新: Carol — m7\n以及另外 2 封新邮件");
  EXPECT_EQ(sent[5].email_id, arrivals[6].artifact_id);
  EXPECT_EQ(sent[5].category, "新邮件");
  // The three folded into the summary get their own records too; without them a later pass would
  // announce them again.
  EXPECT_EQ(records(*runtime), 8);

  // Announced once, also for a later run that offers them again.
  runtime->post_sync_pipeline()->process({}, true, std::vector<Id>{arrivals[0].artifact_id}, std::nullopt, true);
  // Still six: the record of m1 stops it, even though it was named explicitly and reconciliation
  // was on.
  EXPECT_EQ(banners().size(), 6u);
}

// Two accounts receive the same two messages in one sync: past the
// threshold each is folded into the summary once, and counted once.
TEST_F(PipelineTest, AMessageInTwoInboxesIsSummarisedAndCountedOnce) {
  // Must come before start(), which copies the settings. m1 and m2 get banners of their own, m3
  // and m4 are past the threshold.
  settings_->classification.notify_consolidate_threshold = 2;
  auto runtime = start();
  std::vector<remote::SyncedIngest> arrivals;
  std::vector<NotifyTarget> targets;
  for (int i = 1; i <= 4; ++i) {
    const std::string hour = "0" + std::to_string(i) + ":00";
    arrivals.push_back(arrive(*runtime, mail("m" + std::to_string(i), "Thu, 04 Jun 2026 " + hour + ":00 +0000")));
    targets.push_back({arrivals.back().artifact_id, "me@example.com"});
    // m3 and m4 arrive again, byte for byte, in a second account. That makes six targets for four
    // messages.
    if (i >= 3) {
      arrive(*runtime, mail("m" + std::to_string(i), "Thu, 04 Jun 2026 " + hour + ":00 +0000"), "you@example.com");
      // Still the id from the first arrival: identical mail is one artifact with two locations, so
      // only the account differs between the two targets.
      targets.push_back({arrivals.back().artifact_id, "you@example.com"});
    }
  }
  PipelineReport report = runtime->post_sync_pipeline()->process(arrivals, true, std::nullopt, targets);
  // Four messages, not six targets.
  EXPECT_EQ(report.notified, 4);
  EXPECT_EQ(report.failed, 0);
  auto sent = banners();
  ASSERT_EQ(sent.size(), 3u);
  // Two messages are left after the threshold. Counting by target would have given ×4 and "3 more"
  // in the line below.
  EXPECT_EQ(sent[2].title, "新邮件 ×2");
  EXPECT_EQ(sent[2].content, "最新: Carol — m4\n以及另外 1 封新邮件");
  EXPECT_EQ(records(*runtime), 4);
}

TEST_F(PipelineTest, BaselineClassifiesWithoutNotifyingAndAnOldMessageInTheInboxKeepsItsClassification) {
  rules(kRules);
  auto runtime = start();
  auto pipeline = runtime->post_sync_pipeline();
  // Only the subject rule matches, as the sender is not at news.test.
  const auto bill = mail("账单 六月", "Thu, 04 Jun 2026 08:00:00 +0000", "Bank <notice@bank.test>");
  auto first = arrive(*runtime, bill);
  // A baseline pass: new messages, no targets.
  PipelineReport baseline = pipeline->process({first}, true, std::nullopt, std::vector<NotifyTarget>{});
  // The empty target list is not the same as none: it says that nobody is to be told, while
  // leaving it out makes the new inbox arrivals the targets.
  EXPECT_EQ(baseline.classified, 1);
  EXPECT_EQ(baseline.notified, 0);
  EXPECT_TRUE(banners().empty());
  EXPECT_EQ(records(*runtime), 0);
  EXPECT_EQ(classification_runs(*runtime), 1);

  // Later it shows up in a second account's inbox: notified with the stored
  // category (sensitive: no snippet), not classified again.
  runtime->archive().ingest_raw(test::to_rfc822(bill), test::location(1, "INBOX", "other@example.com"),
                                std::nullopt, runtime->write_lock().native());
  PipelineReport later = pipeline->process({}, true, std::nullopt,
                                           std::vector<NotifyTarget>{{first.artifact_id, " Other@Example.com "}});
  EXPECT_EQ(later.classified, 0);
  EXPECT_EQ(later.notified, 1);
  // Still the one run of the baseline: the category in the title below was read from storage.
  EXPECT_EQ(classification_runs(*runtime), 1);
  auto sent = banners();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].title, "[银行] 账单 六月");
  // Only the sender line, since the category is sensitive; the body stays out of the banner.
  EXPECT_EQ(sent[0].content, "发件人: Bank");
  EXPECT_EQ(sent[0].importance, 5);
  EXPECT_EQ(sent[0].account, "other@example.com");
}

TEST_F(PipelineTest, TheAgeLimitCountsFromTheSendTime) {
  struct Case {
    std::int64_t max_age;
    const char* date;  // empty: no Date header
    bool announced;
  };
  // The clock stands at 4 June 09:30 UTC, so a limit of 72 hours reaches back to 1 June 09:30, and
  // that very minute still counts. In the third case 09:30 at +0100 is 08:30 UTC, an hour too old.
  // A message without a Date is not held back, and a limit of 0 means no limit.
  const std::vector<Case> cases = {
      {72, "Mon, 01 Jun 2026 09:30:00 +0000", true},   // exactly 72 hours
      {72, "Mon, 01 Jun 2026 08:30:00 +0000", false},  // 73 hours
      {72, "Mon, 01 Jun 2026 09:30:00 +0100", false},  // 73 hours, another zone
      {72, "", true},
      {0, "Mon, 01 Jun 2026 08:30:00 +0000", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    settings_->classification.notify_max_age_hours = c.max_age;
    // Each case gets an archive of its own, so the record count starts at zero. Declared before
    // the runtime, the folder is also destroyed after it.
    test::TempDir dir;
    settings_->archive.data_root = (dir.path() / "root").string();
    // The notifier is shared by all cases and would otherwise carry banners over.
    notifier_->sent.clear();
    auto runtime = start();
    auto spec = mail("age" + std::to_string(++n), c.date);
    auto arrival = arrive(*runtime, spec);
    auto report = runtime->post_sync_pipeline()->process({arrival});
    EXPECT_EQ(report.notified, c.announced ? 1 : 0) << c.max_age << " " << c.date;
    EXPECT_EQ(records(*runtime), c.announced ? 1 : 0) << c.date;
  }
}

TEST_F(PipelineTest, AMutedAccountSilencesOnlyItsOwnInbox) {
  write_accounts(
      "accounts:\n"
      "  - email: muted@example.com\n    imap_server: imap.x.test\n    notify_enabled: false\n"
      "  - email: loud@example.com\n    imap_server: imap.x.test\n");
  auto runtime = start();
  auto pipeline = runtime->post_sync_pipeline();
  auto only_muted = arrive(*runtime, mail("a"), "muted@example.com");
  auto both = arrive(*runtime, mail("b"), "muted@example.com");
  // Gives "b" a second location, in the account that does notify. The UID is set by hand and only
  // has to be free in that mailbox.
  runtime->archive().ingest_raw(test::to_rfc822(mail("b")), test::location(50, "INBOX", "loud@example.com"),
                                std::nullopt, runtime->write_lock().native());

  // Targeted at the muted account: refused even though loud@ holds "b".
  auto report = pipeline->process({only_muted, both});
  // process() without explicit targets uses the account each arrival names, here the muted one,
  // and does not look for another holder.
  EXPECT_EQ(report.notified, 0);
  EXPECT_TRUE(banners().empty());

  // Without a target account the first account that notifies is the link.
  report = pipeline->process({}, true, std::vector<Id>{only_muted.artifact_id, both.artifact_id});
  // "a" has no account that may notify and stays silent; "b" is announced through loud@, and the
  // banner carries that account.
  EXPECT_EQ(report.notified, 1);
  auto sent = banners();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].email_id, both.artifact_id);
  EXPECT_EQ(sent[0].account, "loud@example.com");
}

TEST_F(PipelineTest, WithTheModelDownRulesStillClassifyAndEveryMessageIsNotified) {
  rules(kRules);
  settings_->classification.llm_fallback_enabled = true;
  settings_->llm.base_url = "http://127.0.0.1:9/v1";  // discard port: nothing listens
  settings_->llm.retry_attempts = 0;
  // Together with no retries this bounds how long the test can hang on a machine where the
  // connection is not refused at once.
  settings_->llm.timeout = 5;
  settings_->analysis.auto_summary_enabled = true;
  // The news category has importance 2, above this floor, so the zero summaries below are not owed
  // to a message being too unimportant.
  settings_->analysis.auto_summary_min_importance = 1;
  auto runtime = start();
  auto ruled = arrive(*runtime, mail("news"));
  auto unmatched = arrive(*runtime, mail("hello", "Thu, 04 Jun 2026 08:00:00 +0000", "Dan <dan@home.test>"));
  auto report = runtime->post_sync_pipeline()->process({ruled, unmatched});
  // The rule settles "news" without the model. "hello" matches no rule, its request fails, and it
  // counts as inconclusive, yet both are announced.
  EXPECT_EQ(report.classified, 1);
  EXPECT_EQ(report.inconclusive, 1);
  EXPECT_EQ(report.notified, 2);
  EXPECT_EQ(report.summarized, 0);
  EXPECT_TRUE(enricher_->messages.empty());
  EXPECT_TRUE(enricher_->threads.empty());
  // The attempt leaves a run marked failed, so it can be told apart from a message never tried.
  EXPECT_EQ(classification_runs(*runtime, "failed"), 1);
  auto sent = banners();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].title, "hello");  // no category for an inconclusive message
  EXPECT_EQ(sent[1].content, "发件人: Dan");
  // The failed run is no success: manual classification offers it again.
  EXPECT_EQ(runtime->post_sync_pipeline()->classify_missing_candidates(), 1);
}

// A record is written only for a delivery that worked, and the lack of one is what a later
// reconciliation goes by.
TEST_F(PipelineTest, AnUndeliveredNotificationStaysEligibleForReconciliation) {
  auto runtime = start();
  auto pipeline = runtime->post_sync_pipeline();
  auto arrival = arrive(*runtime, mail("retry me"));
  notifier_->accept = false;
  auto report = pipeline->process({arrival});
  EXPECT_EQ(report.notified, 0);
  EXPECT_EQ(records(*runtime), 0);

  // Read meanwhile: suppressed without a trace.
  {
    // The lock is taken first and the proof of holding it is built from it, as update() demands.
    // The braces let go of both before the pipeline runs.
    RankedGuard guard(runtime->write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    runtime->message_state().update(held, arrival.artifact_id, {.is_read = true});
  }
  notifier_->accept = true;
  // No new messages and an empty target list leave reconciliation as the only source. It finds the
  // message but passes it over as read, and writes no record, which is why it can still be
  // announced below.
  EXPECT_EQ(pipeline->process({}, true, std::nullopt, std::vector<NotifyTarget>{}, true).notified, 0);
  {
    RankedGuard guard(runtime->write_lock());
    storage::WriteLockHeld held(guard.unique_lock());
    runtime->message_state().update(held, arrival.artifact_id, {.is_read = false});
  }
  // A spawned run with nothing new but reconciliation on announces it.
  auto run = pipeline->spawn({}, std::nullopt, std::vector<NotifyTarget>{}, true);
  // Reconciliation alone is enough reason to start a run.
  ASSERT_TRUE(run.has_value());
  // get() waits for the spawned run, so the record count after it is final.
  EXPECT_EQ(run->get().notified, 1);
  EXPECT_EQ(records(*runtime), 1);
  // With nothing new and reconciliation off there is no work, and the caller gets no future to
  // wait for.
  EXPECT_FALSE(pipeline->spawn({}, std::nullopt, std::nullopt, false).has_value());
}

TEST_F(PipelineTest, ReconciliationWithAnAgeLimitReadsOnlyTheMailItAdmits) {
  // A pass with nothing new still reconciles: with the age limit that must
  // not walk every arrival the archive ever had.
  auto runtime = start();
  auto conn = runtime->database().session();
  // The unlimited round is the control: it shows that the search for scans below does find one
  // when the query has it.
  for (const bool limited : {true, false}) {
    storage::Sql plan("EXPLAIN QUERY PLAN ");
    plan << internal::pending_arrivals_sql({"muted@example.com"}, std::nullopt,
                                           limited ? std::optional<UtcTime>(now_point() - 72h) : std::nullopt, 50);
    auto stmt = conn.prepare(plan);
    std::vector<std::string> scans;
    for (const auto& row : stmt.rows()) {
      // Column 3 of SQLite's query plan is the readable detail; the three before it are numbers.
      const std::string detail = row.get<std::string>(3);
      // SCAN means a walk over all rows, SEARCH a lookup by index. A scan of json_each only walks
      // a JSON list and says nothing about the archive's tables.
      if (detail.rfind("SCAN ", 0) == 0 && detail.find("json_each") == std::string::npos) scans.push_back(detail);
    }
    if (limited) {
      EXPECT_TRUE(scans.empty()) << testing::PrintToString(scans);
    } else {
      EXPECT_FALSE(scans.empty());  // without a limit every arrival is a candidate
    }
  }
}

TEST_F(PipelineTest, ADeadPushTokenIsDeletedAndTheOtherDeviceCounts) {
  // With banners off, the push channel alone decides whether the message counts as notified.
  settings_->macos_notification.enabled = false;
  auto push = std::make_shared<RecordingPush>();
  auto runtime = start(push);
  {
    auto conn = runtime->database().session();
    // One token the service rejects, one it accepts, and one switched off that must not be
    // offered.
    conn.execute(
        "INSERT INTO push_devices (platform, token, device_name, enabled) VALUES ('ios', 'dead', 'old', 1),"
        " ('ios', 'live', 'new', 1), ('ios', 'off', 'x', 0)");
  }
  auto report = runtime->post_sync_pipeline()->process({arrive(*runtime, mail("push"))});
  // One device reached is enough; the dead token beside it does not make the message fail.
  EXPECT_EQ(report.notified, 1);
  ASSERT_EQ(push->seen_tokens.size(), 1u);
  EXPECT_EQ(push->seen_tokens[0], (std::vector<std::string>{"dead", "live"}));
  auto conn = runtime->database().session();
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM push_devices WHERE token = 'dead'"), 0);
  // Three devices less the dead one: the switched-off device keeps its row.
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM push_devices"), 2);
}

TEST(NotificationPayload, ConfidenceAndSensitivityDecideWhatTheBannerShows) {
  config::Settings settings;
  storage::MessageArtifact message;
  message.id = 7;
  message.subject = "Quarterly";
  // The name is empty, so the sender line has to fall back to the address.
  message.from_json = R"([{"name": "", "address": "boss@corp.test"}])";
  // Blanks at both ends and a line break inside, to show that the snippet is trimmed and put on
  // one line.
  message.body_text = "  line one\nline two  ";
  analysis::CategorySpec work{"工作", 4, false, {}};
  analysis::CategorySpec bank{"银行", 5, true, {}};
  // Name and spec are passed apart, because an outcome can name a category, such as 未分类, that has
  // no spec.
  auto outcome = [](std::string category, double confidence, std::optional<analysis::CategorySpec> spec) {
    analysis::ClassificationOutcome o;
    o.category = std::move(category);
    o.confidence = confidence;
    o.match_type = "rule";
    o.spec = std::move(spec);
    return o;
  };
  struct Case {
    std::optional<analysis::ClassificationOutcome> outcome;
    std::string title, content;
    int importance;
  };
  // Same message, different outcomes. At 0.65 the category prefix and the body go, but the
  // importance of 4 stays. The sensitive category keeps its prefix and loses only the body.
  // Without a spec there is no prefix and importance is 3, though the body still shows. Without
  // any outcome both prefix and body are missing, as with low confidence.
  const std::vector<Case> cases = {
      {outcome("工作", 0.99, work), "[工作] Quarterly", "发件人: boss@corp.test\nline one line two", 4},
      {outcome("工作", 0.65, work), "Quarterly", "发件人: boss@corp.test", 4},
      {outcome("银行", 0.99, bank), "[银行] Quarterly", "发件人: boss@corp.test", 5},
      {outcome("未分类", 0.99, std::nullopt), "Quarterly", "发件人: boss@corp.test\nline one line two", 3},
      {std::nullopt, "Quarterly", "发件人: boss@corp.test", 3},
  };
  for (const auto& c : cases) {
    auto p = individual_payload(settings, message, c.outcome, std::nullopt, std::nullopt);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.content, c.content) << c.title;
    EXPECT_EQ(p.importance, c.importance);
  }
  // A stored summary wins over the body and is cut to 100 characters.
  auto p = individual_payload(settings, message, outcome("工作", 0.99, work), "me@x.test",
                              notification_snippet(std::string(150, 'x')));
  // 150 characters go in and 100 come out, with nothing of the body behind them.
  EXPECT_EQ(p.content, "发件人: boss@corp.test\n" + std::string(100, 'x'));
  EXPECT_EQ(p.account, "me@x.test");
  // Every line end of the body, CRLF and a lone CR too, becomes one blank.
  message.body_text = "  line one\r\nline two\rthree\r\n";
  // The CRLF pair must give one blank and not two, and the one at the end must leave nothing
  // behind.
  p = individual_payload(settings, message, outcome("工作", 0.99, work), std::nullopt, std::nullopt);
  EXPECT_EQ(p.content, "发件人: boss@corp.test\nline one line two three");
  EXPECT_EQ(notification_snippet("summary\r\nin two lines"), "summary in two lines");
}

}  // namespace
}  // namespace brevant::app::test_runtime
