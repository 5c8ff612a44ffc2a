// The status overview, monthly storage and share card over HTTP: the keys
// in their order, the counts against a small archive, and the card's
// document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "api/runtime_locator.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "storage/mail_group.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"
#include "support/xml_parse.h"
#include "utils/json.h"
#include "web/share_card.h"

namespace brevant::test {
namespace {

using json::Json;
namespace fs = std::filesystem;

constexpr const char* kPasswordEnv = "BREVANT_TEST_STATUS_PASSWORD";
const std::string kHostileLabel = "<script>alert(\"x\")</script> & ]]> '";

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class StatusRoutes : public ::testing::Test {
 protected:
  ServiceSetup setup() {
    ServiceSetup s;
    s.token = kToken;
    s.runtime_factory = [this](std::shared_ptr<const config::Settings> settings) {
      app::RuntimeOptions options;
      options.clock = &clock_;
      return std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
    };
    return s;
  }
  void SetUp() override { ::setenv(kPasswordEnv, "secret", 1); }

  fs::path root() { return service_.settings().archive.root_resolved(); }
  void write_registry() {
    write_file(root() / "accounts.yaml",
               "version: 1\naccounts:\n  - email: me@example.com\n    imap_server: 127.0.0.1\n    password_env: " +
                   std::string(kPasswordEnv) + "\n    label: " + Json(kHostileLabel).dump() +
                   "\n  - email: off@example.com\n    imap_server: 127.0.0.1\n    enabled: false\n");
  }
  // Ten inbox messages on 1 to 10 June at 09:00 (the one of 5 June from a
  // domain a user group claims), one Sent message, three of the inbox
  // messages classified "work".
  void fill() {
    ArchiveBuilder builder(root());
    std::vector<std::int64_t> ids;
    for (int day = 1; day <= 10; ++day) {
      char date[64];
      std::snprintf(date, sizeof date, "%02d Jun 2026 09:00:00 +0000", day);
      const std::string from = day == 5 ? "x@claimed.example" : "alice@example.com";
      ids.push_back(builder
                        .add({.from = from, .subject = "Day " + std::to_string(day),
                              .message_id = "<d" + std::to_string(day) + "@x>", .date = date},
                             location(day))
                        .artifact_id);
    }
    builder.add({.from = "me@example.com", .to = "bob@example.com", .subject = "Sent", .message_id = "<s@x>",
                 .date = "Thu, 11 Jun 2026 09:00:00 +0000"},
                location(1, "Sent", "me@example.com", "sent"));
    auto session = builder.database().session();
    for (int i = 0; i < 3; ++i) {
      session.execute(
          "INSERT INTO analysis_runs (artifact_id, task_type, provider, model_name, model_revision, prompt_version, "
          "input_sha256, status, output_json) VALUES (?, 'classification', 'p', 'm', 'r', 'v1', 'x', 'succeeded', "
          "'{\"category\": \"work\"}')",
          ids[static_cast<std::size_t>(i)]);
    }
    storage::MailGroupSet groups;
    groups.groups = {storage::MailGroup{.group_id = "claimed", .name = "Claimed",
                                        .rules = {storage::GroupRuleSpec{"sender_domain", "contains", {"claimed.example"}}}}};
    storage::save_group_set(storage::mail_groups_path(service_.settings()), groups);
  }
  Json get_json(const std::string& target) {
    HttpAnswer answer = http_get(service_.port(), "/api/v2" + target, {{"X-Brevant-Token", kToken}});
    EXPECT_EQ(answer.status, 200) << target << "\n" << answer.raw;
    return json::parse(answer.body).value_or(Json());
  }

  ManualClock clock_{*parse_iso("2026-06-20T09:00:00+00:00")};
  TestService service_{setup()};
};

TEST_F(StatusRoutes, OverviewKeysInOrderAndCountsOfASmallArchive) {
  write_registry();
  fill();
  const Json status = get_json("/status");
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"schema", "data_root", "messages", "threads", "locations", "blobs",
                                      "mail_configured", "mail_email", "mail_emails", "accounts", "llm_available",
                                      "counts", "storage", "classification", "activity", "last_sync_at",
                                      "search_index"}));
  EXPECT_EQ(keys_of(status["counts"]), (std::vector<std::string>{"incoming", "sent", "unread", "starred"}));
  EXPECT_EQ(keys_of(status["storage"]),
            (std::vector<std::string>{"blob_bytes", "blob_count", "backup_count", "database_bytes", "database_path",
                                      "blob_root", "backup_root", "cold_root", "cold_pack_count", "last_backup_at"}));
  ASSERT_EQ(status["accounts"].size(), 2u);
  EXPECT_EQ(keys_of(status["accounts"][0]), (std::vector<std::string>{"email", "label", "enabled", "notify_enabled",
                                                                      "retention_days", "unread", "last_sync_at"}));

  EXPECT_EQ(status["schema"], 18);
  EXPECT_EQ(status["data_root"], root().string());
  EXPECT_EQ(status["messages"], 11);
  EXPECT_EQ(status["threads"], 11);
  EXPECT_EQ(status["mail_configured"], true);
  EXPECT_EQ(status["mail_email"], "me@example.com");
  EXPECT_EQ(status["mail_emails"], Json::array({"me@example.com", "off@example.com"}));
  EXPECT_EQ(status["accounts"][0]["label"], kHostileLabel);
  // The claimed message is archived but neither incoming nor unread.
  EXPECT_EQ(status["counts"], (Json{{"incoming", 9}, {"sent", 1}, {"unread", 9}, {"starred", 0}}));
  EXPECT_EQ(status["accounts"][0]["unread"], 9);
  EXPECT_EQ(status["accounts"][1]["unread"], 0);
  EXPECT_TRUE(status["accounts"][1]["last_sync_at"].is_null());
  EXPECT_EQ(status["classification"],
            (Json::array({Json{{"category", "未分类"}, {"count", 8}}, Json{{"category", "work"}, {"count", 3}}})));
  // Thirteen days back from 20 June 09:00 reaches 7 June 09:00 exactly.
  EXPECT_EQ(status["activity"], (Json::array({Json{{"date", "2026-06-11"}, {"count", 1}},
                                               Json{{"date", "2026-06-10"}, {"count", 1}},
                                               Json{{"date", "2026-06-09"}, {"count", 1}},
                                               Json{{"date", "2026-06-08"}, {"count", 1}},
                                               Json{{"date", "2026-06-07"}, {"count", 1}}})));
  EXPECT_TRUE(status["last_sync_at"].is_null());

  const Json& storage = status["storage"];
  EXPECT_EQ(storage["blob_count"], 11);
  EXPECT_EQ(storage["cold_root"], (root() / "cold").string());
  EXPECT_EQ(storage["cold_pack_count"], 0);
  EXPECT_EQ(storage["backup_count"], 0);
  EXPECT_TRUE(storage["last_backup_at"].is_null());
  const fs::path database = storage["database_path"].get<std::string>();
  const fs::path wal = database.string() + "-wal";
  write_file(root() / "cold" / "brevant-cold-20260601T090000Z-0123abcd.tspack", "x");
  write_file(root() / "cold" / "brevant-cold-20260601T090000Z-0123ABCD.tspack", "x");  // not a pack name
  fs::create_directories(root() / "cold" / "tessor-cold-20260601T090000Z-0123abce.tspack");  // not a file
  // Hold a connection open, so the write-ahead log stays beside the database.
  storage::ArchiveDatabase holder(database.string());
  auto session = holder.session();
  session.exec("CREATE TABLE IF NOT EXISTS test_wal_probe (x)");
  const Json again = get_json("/status");
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u);
  EXPECT_EQ(again["storage"]["database_bytes"], static_cast<std::int64_t>(fs::file_size(database) + fs::file_size(wal)));
  EXPECT_EQ(again["storage"]["cold_pack_count"], 1);

  auto runtime = service_.app().runtime_locator().current();
  ASSERT_TRUE(runtime);
  const auto backup = runtime->backups()->create(&runtime->write_lock().native());
  const Json backed_up = get_json("/status");
  EXPECT_EQ(backed_up["storage"]["backup_count"], 1);
  EXPECT_EQ(backed_up["storage"]["last_backup_at"], backup.created_at);
  EXPECT_EQ(backed_up["storage"]["backup_root"], service_.settings().archive.backup_root_resolved().string());
}

TEST_F(StatusRoutes, RepeatedOverviewsFollowCommitsAndTheClock) {
  write_registry();
  fill();
  EXPECT_EQ(get_json("/status")["messages"], 11);
  // Without a commit in between, the numbers are reused but the activity
  // window still moves: two days on, 7 and 8 June drop out.
  clock_.advance(std::chrono::hours(48));
  const Json later = get_json("/status");
  EXPECT_EQ(later["activity"].size(), 3u);
  EXPECT_EQ(later["activity"].back()["date"], "2026-06-09");
  {
    ArchiveBuilder builder(root());
    builder.add({.subject = "New", .message_id = "<new@x>", .date = "Sun, 21 Jun 2026 09:00:00 +0000"}, location(99));
  }
  const Json after = get_json("/status");
  EXPECT_EQ(after["messages"], 12);
  EXPECT_EQ(after["counts"]["incoming"], 10);
  EXPECT_EQ(after["classification"][0], (Json{{"category", "未分类"}, {"count", 9}}));
  EXPECT_EQ(after["activity"][0], (Json{{"date", "2026-06-21"}, {"count", 1}}));
  // Another claim condition is another set of numbers.
  storage::save_group_set(storage::mail_groups_path(service_.settings()), storage::MailGroupSet{});
  EXPECT_EQ(get_json("/status")["counts"]["incoming"], 11);
}

TEST_F(StatusRoutes, FreshArchiveAndDamagedRegistry) {
  write_file(root() / "accounts.yaml", "version: 1\naccounts: [unclosed\n");
  const Json status = get_json("/status");
  EXPECT_EQ(status["messages"], 0);
  EXPECT_EQ(status["classification"], Json::array());
  EXPECT_EQ(status["activity"], Json::array());
  EXPECT_TRUE(status["last_sync_at"].is_null());
  EXPECT_TRUE(status["storage"]["last_backup_at"].is_null());
  EXPECT_EQ(status["mail_configured"], false);
  EXPECT_EQ(status["mail_email"], "");
  EXPECT_EQ(status["mail_emails"], Json::array());
  EXPECT_EQ(status["accounts"], Json::array());
  EXPECT_EQ(get_json("/storage/monthly"),
            (Json{{"months", Json::array()}, {"undated", Json{{"count", 0}, {"bytes", 0}}}}));
}

TEST_F(StatusRoutes, MonthlyStorageAndShareCard) {
  write_registry();
  fill();
  const Json monthly = get_json("/storage/monthly");
  ASSERT_EQ(monthly["months"].size(), 1u);
  EXPECT_EQ(monthly["months"][0]["month"], "2026-06");
  EXPECT_EQ(monthly["months"][0]["count"], 11);
  EXPECT_EQ(monthly["undated"]["count"], 0);

  HttpAnswer first = http_get(service_.port(), "/api/v2/stats/share-card", {{"X-Brevant-Token", kToken}});
  HttpAnswer second = http_get(service_.port(), "/api/v2/stats/share-card", {{"X-Brevant-Token", kToken}});
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body, second.body);
  const Json card = json::parse(first.body).value_or(Json());
  const Json& stats = card["stats"];
  EXPECT_EQ(keys_of(stats), (std::vector<std::string>{"messages", "sent", "incoming", "blob_bytes", "analysis_runs",
                                                      "earliest", "latest", "threads"}));
  EXPECT_EQ(stats["messages"], 11);
  EXPECT_EQ(stats["sent"], 1);
  EXPECT_EQ(stats["incoming"], 10);
  EXPECT_EQ(stats["analysis_runs"], 3);
  EXPECT_EQ(stats["earliest"], "2026-06-01T09:00:00+00:00");
  EXPECT_EQ(stats["latest"], "2026-06-11T09:00:00+00:00");
  EXPECT_EQ(stats["threads"], 11);
  const web::ShareCardStats numbers{.messages = 11, .incoming = 10, .sent = 1, .threads = 11, .analysis_runs = 3,
                                    .blob_bytes = stats["blob_bytes"], .earliest = stats["earliest"],
                                    .latest = stats["latest"]};
  EXPECT_EQ(card["svg"], web::generate_share_card_svg(numbers, service_.settings()));
  // Aggregates only: the account's label (hostile markup) is nowhere on it.
  const std::string svg = card["svg"];
  const auto parsed = parse_xml(svg);
  ASSERT_TRUE(parsed.well_formed) << parsed.error;
  EXPECT_EQ(svg.find("script"), std::string::npos);
  EXPECT_EQ(svg.find("example.com"), std::string::npos);
}

}  // namespace
}  // namespace brevant::test
