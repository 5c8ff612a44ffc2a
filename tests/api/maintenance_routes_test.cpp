// The maintenance routes over HTTP against a real service: backups created,
// verified, damaged, restored and deleted; integrity, index rebuild and the
// re-derivation job; and the file-manager reveal with a recording stand-in
// for xdg-open on PATH.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "archive/blob_store.h"
#include "api/service_fixture.h"
#include "archive/backups/backups.h"
#include "support/archive_builder.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using json::Json;


// A request that reaches the archive, then waits until the test lets it
// read: it is bound to the generation it first met.
struct HeldRequest {
  // The route fulfils this once it holds the runtime. A promise can be set a single time, so one
  // HeldRequest serves exactly one call of the route.
  std::promise<void> bound;
  std::promise<void> release;
  // Declared after release because its initialiser reads that member, and members are initialised
  // in declaration order.
  std::shared_future<void> released = release.get_future().share();
};
// The route is registered while the fixture is being built, long before a test has its
// HeldRequest, so the handler finds it through this pointer. A test must set it before sending the
// request and may clear it only after that request has ended.
HeldRequest* held_request = nullptr;

ServiceSetup maintenance_setup() {
  ServiceSetup s;
  s.token = kToken;
  s.allow_dangerous_tools = true;
  s.extra_routes = [](api::Router& r) {
    r.get("/test/held", api::Access::auth, [](api::Request& request) {
      // The runtime is looked up before bound is signalled. In the other order a restore could
      // slip in between, and the request would meet the new archive instead of the old one.
      auto& runtime = api::archive_runtime(request);
      held_request->bound.set_value();
      held_request->released.wait();
      // The session is taken only after the release, so this is the first unit of work that can
      // notice a restore made in the meantime.
      auto conn = runtime.database().session();
      return api::json_response(Json{{"total", *conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts")}});
    });
  };
  return s;
}

// Googletest builds a new fixture for each test, so each one starts with its own service and the
// three messages "Kept 0" to "Kept 2". The messages are written straight into the archive
// directory of a service that already exists; the helpers then look at the result over HTTP.
class MaintenanceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    for (int i = 0; i < 3; ++i) {
      builder.add({.subject = "Kept " + std::to_string(i), .message_id = "<k" + std::to_string(i) + "@x>"},
                  location(i + 1));
    }
  }

  // Sends the token with each call, so a refusal seen in these tests is about the request itself
  // and not about a missing login.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    return api_call(service_.port(), method, target, body, {.token = kToken, .extra = std::move(extra)});
  }
  // A body that does not parse becomes a default Json value, so the helpers below need no separate
  // error path for it.
  static Json json_of(const HttpAnswer& answer) { return json::parse(answer.body).value_or(Json()); }
  // Gives an empty string when the answer has no detail object, so a comparison with an expected
  // code fails with a readable message.
  static std::string code(const HttpAnswer& answer) {
    Json body = json_of(answer);
    return body.contains("detail") && body["detail"].is_object() ? body["detail"].value("code", "") : "";
  }
  static std::string message(const HttpAnswer& answer) {
    Json body = json_of(answer);
    return body.contains("detail") && body["detail"].is_object() ? body["detail"].value("message", "") : "";
  }
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one. On failure the caller goes on with whatever id the body held, or an
  // empty one.
  std::string create_backup() {
    HttpAnswer answer = call("POST", "/backups");
    EXPECT_EQ(answer.status, 201) << answer.body;
    return json_of(answer).value("id", "");
  }
  std::int64_t message_total() {
    HttpAnswer answer = call("GET", "/messages");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer).value("total", -1);
  }
  // The subject doubles as the message id, so two calls with the same subject would write the same
  // message id under different uids.
  void add_message(const std::string& subject) {
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    builder.add({.subject = subject, .message_id = "<" + subject + "@x>"}, location(next_uid_++));
  }
  fs::path backup_root() { return service_.settings().archive.backup_root_resolved(); }

  TestService service_{maintenance_setup()};
  // SetUp uses 1 to 3, so counting from 100 keeps later messages clear of them.
  std::int64_t next_uid_ = 100;
};

TEST_F(MaintenanceRoutes, BackupsAreCreatedListedVerifiedAndRefusedWhenDamaged) {
  HttpAnswer created = call("POST", "/backups");
  ASSERT_EQ(created.status, 201) << created.body;
  Json value = json_of(created);
  std::vector<std::string> keys;
  // The keys are collected in the order they arrive, so the comparison fixes the order of the
  // fields as well as their names.
  for (const auto& [key, v] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "database_size", "blob_count", "blob_bytes",
                                            "message_count", "verified_at"}));
  // Creating a backup does not count as verifying it: the field stays null until the verify route
  // has run.
  EXPECT_TRUE(value["verified_at"].is_null());
  EXPECT_EQ(value["message_count"], 3);
  const std::string id = value["id"];

  HttpAnswer verified = call("GET", "/backups/" + id + "/verify");
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(json_of(verified)["ok"], true);
  ASSERT_TRUE(json_of(verified)["verified_at"].is_string());
  HttpAnswer listed = call("GET", "/backups");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(json_of(listed)["items"].size(), 1u);
  // The listing must carry the very time the verify answer gave, which shows that the result was
  // stored with the backup.
  EXPECT_EQ(json_of(listed)["items"][0]["verified_at"], json_of(verified)["verified_at"]);

  // One changed byte of the snapshot fails verification naming the file.
  const fs::path snapshot = backup_root() / id / "archive.db";
  // Write permission is added to the existing bits, since the stream below could not open a
  // read-only snapshot for writing.
  fs::permissions(snapshot, fs::perms::owner_write, fs::perm_options::add);
  {
    std::fstream file(snapshot, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(200);
    const char c = static_cast<char>(file.get());
    // Reading the byte moved the position to 201, so it is set back to 200. A file stream also
    // needs a seek between a read and a following write.
    file.seekp(200);
    // Flipping one bit changes the byte whatever it was, for example 0x00 to 0x01 or 0x41 to 0x40.
    // A fixed value could happen to equal the old one and damage nothing.
    file.put(static_cast<char>(c ^ 0x01));
  }
  HttpAnswer damaged = call("GET", "/backups/" + id + "/verify");
  EXPECT_EQ(damaged.status, 409);
  EXPECT_EQ(code(damaged), "backup.verifyFailed");
  EXPECT_EQ(message(damaged), "备份文件校验失败: archive.db");
  EXPECT_EQ(json_of(damaged)["detail"]["params"]["reason"], "备份文件校验失败: archive.db");
  // The phrase is the right one here, so the refusal comes from the damaged snapshot and not from
  // a missing confirmation.
  HttpAnswer restore = call("POST", "/backups/" + id + "/restore", "", {{"X-Brevant-Confirm", "restore_v2_backup:" + id}});
  EXPECT_EQ(restore.status, 409);
  EXPECT_EQ(code(restore), "backup.restoreFailed");
  // The refused restore must leave the live archive with its three messages.
  EXPECT_EQ(message_total(), 3);
}

TEST_F(MaintenanceRoutes, DeletionNeedsItsPhraseAndReportsEachFailure) {
  const std::string a = create_backup();
  const std::string b = create_backup();
  const std::string c = create_backup();
  // The phrase for the batch below lists a, b, c as its sorted order, so the test relies on ids
  // that grow with the order of creation.
  ASSERT_LT(a, b);

  HttpAnswer no_phrase = call("DELETE", "/backups/" + a);
  EXPECT_EQ(no_phrase.status, 409);
  EXPECT_EQ(code(no_phrase), "security.confirmRequired");
  // A well-formed phrase for another backup does not confirm this one.
  EXPECT_EQ(call("DELETE", "/backups/" + a, "", {{"X-Brevant-Confirm", "delete_v2_backup:" + b}}).status, 409);
  HttpAnswer deleted = call("DELETE", "/backups/" + a, "", {{"X-Brevant-Confirm", "delete_v2_backup:" + a}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(json_of(deleted), (Json{{"deleted", true}, {"backup_id", a}}));
  HttpAnswer again = call("DELETE", "/backups/" + a, "", {{"X-Brevant-Confirm", "delete_v2_backup:" + a}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(code(again), "backup.deleteFailed");
  EXPECT_EQ(message(again), "备份不存在: " + a);

  // An id of the wrong form is refused before the phrase is looked at.
  HttpAnswer invalid = call("POST", "/backups/delete-batch", Json{{"backup_ids", {c, "../x"}}}.dump());
  EXPECT_EQ(invalid.status, 409);
  EXPECT_EQ(code(invalid), "backup.invalidId");
  // The answer names the id that is wrong, not the valid one listed before it.
  EXPECT_EQ(json_of(invalid)["detail"]["params"]["backupId"], "../x");
  EXPECT_EQ(call("POST", "/backups/delete-batch", Json{{"backup_ids", Json::array()}}.dump()).status, 422);

  // The phrase names the sorted unique ids; a missing one fails alone.
  const std::string body = Json{{"backup_ids", {c, a, c, b}}}.dump();
  // This phrase has the duplicate c removed but keeps the order of the request, c, a, b. It is
  // refused because the ids must also be sorted.
  HttpAnswer unconfirmed = call("POST", "/backups/delete-batch", body,
                                {{"X-Brevant-Confirm", "delete_v2_backups:" + c + "," + a + "," + b}});
  EXPECT_EQ(code(unconfirmed), "security.confirmRequired");
  HttpAnswer batch = call("POST", "/backups/delete-batch", body,
                          {{"X-Brevant-Confirm", "delete_v2_backups:" + a + "," + b + "," + c}});
  ASSERT_EQ(batch.status, 200) << batch.body;
  // The backup a was already deleted above, so it lands in the failed list while b and c are still
  // removed. The answer keeps the sorted order, although the request named c first.
  EXPECT_EQ(json_of(batch)["deleted"], (Json{b, c}));
  EXPECT_EQ(json_of(batch)["failed"], (Json::array({Json{{"backup_id", a}, {"error", "备份不存在: " + a}}})));
  EXPECT_TRUE(json_of(call("GET", "/backups"))["items"].empty());
}

// Requests running while the archive is restored finish on the old archive
// or answer archive.replaced; none sees something in between.
TEST_F(MaintenanceRoutes, RestoreBringsBackTheBackupWhileOtherRequestsRun) {
  HttpAnswer created = call("POST", "/backups");
  ASSERT_EQ(created.status, 201);
  const std::string id = json_of(created)["id"];
  add_message("later");
  ASSERT_EQ(message_total(), 4);
  HttpAnswer refused = call("POST", "/backups/" + id + "/restore");
  EXPECT_EQ(code(refused), "security.confirmRequired");

  // The readers only count answers that fit neither archive; the main thread judges the count
  // after they have stopped.
  std::atomic<bool> done{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        HttpAnswer answer = call("GET", "/messages");
        const std::int64_t total = json_of(answer).value("total", -1);
        // Four messages means the archive before the restore, three the restored one. The only
        // other answer allowed is the 409 that tells a request its archive was replaced.
        const bool fine = (answer.status == 200 && (total == 3 || total == 4)) ||
                          (answer.status == 409 && code(answer) == "archive.replaced");
        if (!fine) ++odd;
      }
    });
  }
  HttpAnswer restored = call("POST", "/backups/" + id + "/restore", "", {{"X-Brevant-Confirm", "restore_v2_backup:" + id}});
  // The readers are stopped and joined before the first ASSERT after the restore. An ASSERT
  // returns from the test at once, and destroying a thread that is still joinable ends the whole
  // process.
  done = true;
  for (auto& t : readers) t.join();
  ASSERT_EQ(restored.status, 200) << restored.body;
  Json value = json_of(restored);
  EXPECT_EQ(value["restored"], true);
  EXPECT_EQ(value["backup_id"], id);
  EXPECT_EQ(value["blob_count"], json_of(created)["blob_count"]);
  ASSERT_TRUE(value["rollback_database"].is_string());
  // The restore names a rollback database, and that file must really be on disk.
  EXPECT_TRUE(fs::exists(value["rollback_database"].get<std::string>()));
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(message_total(), 3);
  HttpAnswer integrity = call("GET", "/integrity?force=true");
  EXPECT_EQ(json_of(integrity)["ok"], true) << integrity.body;
}

// A request that reached the archive before the restore answers
// archive.replaced at its next unit of work; one started after it sees the
// restored archive.
TEST_F(MaintenanceRoutes, ARequestBoundBeforeARestoreAnswersArchiveReplaced) {
  const std::string id = create_backup();
  add_message("later");
  HeldRequest held;
  // Set before the thread starts, because the handler reads the pointer without a check.
  held_request = &held;
  HttpAnswer early;
  std::thread request([&] { early = call("GET", "/test/held"); });
  // Waits until the handler holds the old runtime. Without this the restore could finish first,
  // and the request would simply succeed on the new archive.
  held.bound.get_future().wait();
  // This returns while the other request is still held, so the restore must not wait for running
  // requests; if it did, the test would hang here.
  HttpAnswer restored = call("POST", "/backups/" + id + "/restore", "", {{"X-Brevant-Confirm", "restore_v2_backup:" + id}});
  held.release.set_value();
  request.join();
  held_request = nullptr;
  // The checks come after the join, when the thread has finished writing early and no longer uses
  // held.
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(code(early), "archive.replaced");
  EXPECT_EQ(early.header("cache-control"), "no-store");
  EXPECT_EQ(message_total(), 3);
}

// Overwrites the first page of `index` in the closed file: with `type` 0x0a
// an empty, well-formed leaf (the index lost its entries: only the full
// check compares indexes with their tables); with 0 a page no b-tree can be.
void damage_index(const fs::path& db, const std::string& index, unsigned char type) {
  std::int64_t page = 0, page_size = 0;
  {
    // The inner scope closes the connection before the file is changed by hand, so this connection
    // cannot write over the damage or keep using an old copy of the page.
    auto conn = storage::Connection::open(db, {.create = false});
    // Moves the pages in the write-ahead log into the main file and empties the log. Otherwise a
    // newer copy of the page in the log could hide the bytes written below.
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // An unknown index name gives 0, which the check below stops. Page 1 is excluded too, as it
    // holds the file header and the schema.
    page = conn.scalar<std::int64_t>("SELECT rootpage FROM sqlite_schema WHERE name = ?", index).value_or(0);
    page_size = conn.scalar<std::int64_t>("PRAGMA page_size").value_or(0);
  }
  ASSERT_GT(page, 1);
  std::string bytes(static_cast<std::size_t>(page_size), '\0');
  bytes[0] = static_cast<char>(type);
  // The offset is stored with the high byte first: a page size of 4096 is 0x1000 and gives 0x10
  // and 0x00. For 65536 both bytes are 0, which SQLite reads as 65536. The cell count in bytes 3
  // and 4 stays 0, so the leaf is empty.
  bytes[5] = static_cast<char>((page_size >> 8) & 0xff);  // content starts at the page's end
  bytes[6] = static_cast<char>(page_size & 0xff);
  std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
  // Pages are numbered from 1, so page 5 of a file with 4096-byte pages starts at offset 16384.
  file.seekp((page - 1) * page_size);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good());
}

TEST_F(MaintenanceRoutes, ADamagedDatabaseFailsTheCheckAndSaysWhatToDo) {
  const fs::path db = service_.settings().archive.database_path();
  damage_index(db, "ix_message_artifacts_sent_blob", 0x0a);
  const archive::BlobInfo leftover =
      archive::BlobStore(service_.settings().archive.blob_root()).put_bytes(Bytes(std::string("stored, never named")));
  // The check that decides a sweep, the default one included, compares every
  // index with its table: SQLite's quick check passes this file.
  for (const char* target : {"/integrity", "/integrity?force=true"}) {
    // Adds the target to each failure message, since both passes run the same checks.
    SCOPED_TRACE(target);
    HttpAnswer full = call("GET", target);
    ASSERT_EQ(full.status, 200) << full.body;
    const Json report = json_of(full);
    EXPECT_EQ(report["ok"], false);
    // The three stored messages are still checked, so a damaged database does not cut the blob
    // check short.
    EXPECT_EQ(report["checked"], 3);
    EXPECT_EQ(report["database"]["ok"], false);
    EXPECT_EQ(report["database"]["check"], "full");
    ASSERT_FALSE(report["database"]["problems"].empty()) << full.body;
    EXPECT_NE(report["database"]["problems"].dump().find("ix_message_artifacts_sent_blob"), std::string::npos)
        << full.body;
    EXPECT_NE(report["database"]["advice"].get<std::string>().find("备份恢复"), std::string::npos);
    // Nothing is swept from an archive whose file is damaged.
    EXPECT_EQ(report["removed_unreferenced"], 0);
    // The blob that no message names is still reported; it is only kept from being removed.
    EXPECT_EQ(report["unreferenced"], Json::array({leftover.relative_key}));
    EXPECT_TRUE(fs::exists(leftover.path));
  }
  // No backup is made of it: a refusal that says what to do, not a failure.
  HttpAnswer backup = call("POST", "/backups");
  EXPECT_EQ(backup.status, 409) << backup.body;
  EXPECT_EQ(code(backup), "backup.databaseDamaged");
  EXPECT_NE(message(backup).find("备份恢复"), std::string::npos) << backup.body;
  // The refused attempt must not leave a half-made backup in the listing.
  EXPECT_TRUE(json_of(call("GET", "/backups"))["items"].empty());
}

TEST_F(MaintenanceRoutes, APageNoBTreeCanBeFailsTheQuickCheck) {
  damage_index(service_.settings().archive.database_path(), "ix_message_artifacts_sent_blob", 0);
  HttpAnswer quick = call("GET", "/integrity");
  ASSERT_EQ(quick.status, 200) << quick.body;
  EXPECT_EQ(json_of(quick)["ok"], false) << quick.body;
  // Even with damage this coarse, the report names the full check as the one that ran.
  EXPECT_EQ(json_of(quick)["database"]["check"], "full");
  EXPECT_FALSE(json_of(quick)["database"]["problems"].empty()) << quick.body;
}

TEST_F(MaintenanceRoutes, AFullTextTableThatCannotServeLeavesTheServiceUpUntilTheRebuild) {
  {
    auto conn = storage::Connection::open(service_.settings().archive.database_path(), {.create = false});
    // This is one of the tables FTS5 keeps behind message_fts. The virtual table still stands in
    // the schema but cannot work without it.
    conn.exec("DROP TABLE message_fts_config");
  }
  // Returns the number of hits for a query that is already URL-encoded, so "Kept%201" searches for
  // "Kept 1".
  const auto found = [&](const std::string& q) {
    HttpAnswer answer = call("GET", "/messages?q=" + q);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer).value("total", -1);
  };
  HttpAnswer status = call("GET", "/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json_of(status)["search_index"]["ready"], false);
  EXPECT_NE(json_of(status)["search_index"]["problem"].get<std::string>().find("重建搜索索引"), std::string::npos);
  EXPECT_EQ(found("Kept%201"), 1);  // substring matching
  add_message("Later one");         // mail is still written
  EXPECT_EQ(found("Later"), 1);

  HttpAnswer rebuilt = call("POST", "/search-index/rebuild");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  status = call("GET", "/status");
  // The whole object is compared, so the problem text must be gone and not merely accompanied by
  // ready being true.
  EXPECT_EQ(json_of(status)["search_index"], (Json{{"ready", true}, {"problem", nullptr}}));
  EXPECT_EQ(found("Kept%201"), 1);
  // This message was written while the index was broken. Finding it now shows that the rebuild
  // also takes in mail that arrived in the meantime.
  EXPECT_EQ(found("Later"), 1);
  EXPECT_EQ(found("Kept"), 3);
}

// What breaks the search index from outside, and whether the service had
// opened the archive before.
struct SearchIndexBreakage {
  // Used only in failure messages, to tell which breakage was being tested.
  const char* what;
  storage::SqlText breaks;
  // When true, the test searches once before the breakage, so the service has already used the
  // index by the time it is damaged.
  bool while_running;
};

class BrokenSearchIndex : public MaintenanceRoutes, public ::testing::WithParamInterface<SearchIndexBreakage> {
 protected:
  std::int64_t found(const std::string& q) {
    HttpAnswer answer = call("GET", "/messages?q=" + q);
    EXPECT_EQ(answer.status, 200) << GetParam().what << ": " << answer.body;
    return json_of(answer).value("total", -1);
  }
};

TEST_P(BrokenSearchIndex, SearchesFallBackStatusSaysSoAndARebuildMendsIt) {
  if (GetParam().while_running) ASSERT_EQ(found("Kept"), 3);
  {
    // The damage is done over a connection of the test's own, so the service is not told of it and
    // has to find out by itself.
    auto conn = storage::Connection::open(service_.settings().archive.database_path(), {.create = false});
    conn.exec(GetParam().breaks);
  }
  // Both searches must give complete results without the index: all three messages for the common
  // word and one for the exact subject.
  EXPECT_EQ(found("Kept"), 3);
  EXPECT_EQ(found("Kept%201"), 1);
  HttpAnswer status = call("GET", "/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json_of(status)["search_index"]["ready"], false) << GetParam().what;
  // Broken, not merely unavailable for a while: only a rebuild mends it.
  const std::string problem = json_of(status)["search_index"]["problem"].dump();
  EXPECT_NE(problem.find("搜索索引表已损坏"), std::string::npos) << GetParam().what << ": " << status.body;
  EXPECT_NE(problem.find("请在维护中重建搜索索引"), std::string::npos) << GetParam().what << ": " << status.body;
  // Writing mail must work while the index is broken, and the new message must be found at once.
  add_message("Later one");
  EXPECT_EQ(found("Later"), 1);

  HttpAnswer rebuilt = call("POST", "/search-index/rebuild");
  ASSERT_EQ(rebuilt.status, 200) << GetParam().what << ": " << rebuilt.body;
  status = call("GET", "/status");
  EXPECT_EQ(json_of(status)["search_index"], (Json{{"ready", true}, {"problem", nullptr}})) << GetParam().what;
  EXPECT_EQ(found("Kept"), 3);
  EXPECT_EQ(found("Later"), 1);
  auto conn = storage::Connection::open(service_.settings().archive.database_path(), {.create = false});
  // FTS5 takes this insert as a command, not as a row: it checks the index and raises an error if
  // its contents do not agree.
  EXPECT_NO_THROW(conn.exec("INSERT INTO message_fts(message_fts) VALUES ('integrity-check')"));
}

// The first case replaces blocks with random bytes of the same length, leaving the rows up to id
// 10 alone, so the tables look complete while their content is unusable. The other two remove the
// virtual table itself or one of the tables behind it.
INSTANTIATE_TEST_SUITE_P(
    Breakages, BrokenSearchIndex,
    ::testing::Values(
        SearchIndexBreakage{"blocks garbled while running",
                            "UPDATE message_fts_data SET block = randomblob(length(block)) WHERE id > 10", true},
        SearchIndexBreakage{"table dropped while running", "DROP TABLE message_fts", true},
        SearchIndexBreakage{"index part missing at start", "DROP TABLE message_fts_idx", false}));

TEST_F(MaintenanceRoutes, IntegrityIndexRebuildAndReparse) {
  HttpAnswer report = call("GET", "/integrity");
  ASSERT_EQ(report.status, 200) << report.body;
  std::vector<std::string> keys;
  // Kept in a variable because items() refers to the object it is called on. A temporary in the
  // loop header could be destroyed before the first pass.
  const Json fields = json_of(report);
  for (const auto& [key, v] : fields.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "checked", "missing", "corrupt", "unreferenced",
                                               "removed_unreferenced", "database"}));
  EXPECT_EQ(json_of(report)["ok"], true);
  EXPECT_EQ(json_of(report)["checked"], 3);
  // A value that is not a boolean is refused instead of being read as false.
  EXPECT_EQ(call("GET", "/integrity?force=maybe").status, 422);

  HttpAnswer rebuilt = call("POST", "/search-index/rebuild");
  EXPECT_EQ(rebuilt.status, 200);
  EXPECT_EQ(json_of(rebuilt), (Json{{"rebuilt", true}}));

  HttpAnswer started = call("POST", "/archive/reparse");
  // The answer is 202 because the work goes on after it; the job id is used to ask for the
  // outcome.
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string job = json_of(started).value("job_id", "");
  std::string status = "running";
  // Waits for at most 600 pauses of 50 ms, about 30 seconds. A job still running then fails the
  // check on "succeeded", so the test cannot hang.
  for (int i = 0; i < 600 && status == "running"; ++i) {
    HttpAnswer polled = call("GET", "/archive/reparse/jobs/" + job);
    ASSERT_EQ(polled.status, 200);
    // An answer without a status gives an empty string, which ends the loop and fails the check
    // below.
    status = json_of(polled).value("status", "");
    if (status == "running") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, "succeeded");
  HttpAnswer unknown = call("GET", "/archive/reparse/jobs/0123456789abcdef");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(code(unknown), "reparse.jobNotFound");
}

// xdg-open is a script that records its arguments (and fails when told to).
class RevealRoute : public MaintenanceRoutes {
 protected:
  // Runs once, before the first fixture of the suite and its service are built, so the changed
  // PATH is in place for each service.
  static void SetUpTestSuite() {
    bin_ = new TempDir();
    const fs::path script = bin_->path() / "xdg-open";
    {
      std::ofstream out(script);
      // The script writes its arguments down before it looks for the file named fail, so a call
      // that is told to fail is recorded too. Each run adds one line.
      out << "#!/bin/sh\n"
             "echo \"$@\" >> \"" << (bin_->path() / "calls").string() << "\"\n"
             "[ -e \"" << (bin_->path() / "fail").string() << "\" ] && exit 3\n"
             "exit 0\n";
    }
    // Sets the execute bit, without which the script could not be started through PATH. The stream
    // above is closed by then, as Linux refuses to run a file that is open for writing.
    fs::permissions(script, fs::perms::owner_all);
    path_ = new env::ScopedOverride();
    // The directory goes first so that its xdg-open is found before an installed one. The rest of
    // PATH is kept for other programs.
    path_->set("PATH", bin_->path().string() + ":" + env::get("PATH").value_or("/usr/bin:/bin"));
  }
  static void TearDownTestSuite() {
    // The override goes first, so the directory it names is still there while it is in force.
    delete path_;
    delete bin_;
  }
  // Reading also clears the record, so each call returns what was opened since the last one. If
  // nothing was opened there is no file, and both the read and the removal pass quietly.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(bin_->path() / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(bin_->path() / "calls");
    return out;
  }
  HttpAnswer reveal(const std::string& target) {
    return call("POST", "/storage/reveal", Json{{"target", target}}.dump());
  }

  // Static because the suite's setup runs before any fixture object exists; the directory and the
  // override are shared by its tests.
  static TempDir* bin_;
  static env::ScopedOverride* path_;
};
TempDir* RevealRoute::bin_ = nullptr;
env::ScopedOverride* RevealRoute::path_ = nullptr;

TEST_F(RevealRoute, OpensOnlyTheServicesOwnLocations) {
  const fs::path root = service_.settings().archive.root_resolved();
  // The spaces around the name are ignored, and the answer gives the real path.
  HttpAnswer shown = reveal(" root ");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(json_of(shown), (Json{{"revealed", true}, {"path", root.string()}}));
  // Exactly one line is expected, so the location is opened once and with no further argument.
  EXPECT_EQ(calls(), std::vector<std::string>{root.string()});

  const std::string id = create_backup();
  HttpAnswer backup = reveal("backup:" + id);
  ASSERT_EQ(backup.status, 200) << backup.body;
  // The opened path has its symbolic links resolved, so the expected one is resolved in the same
  // way.
  EXPECT_EQ(calls(), std::vector<std::string>{fs::canonical(backup_root() / id).string()});

  // The first two targets fail on the form of the id, the third is well formed but names no
  // backup, and the last two are no known target. "Root" shows that case matters, and "/etc" that
  // a plain path is not accepted.
  struct Case {
    std::string target;
    std::string code;
  } refused[] = {
      {"backup:../x", "backup.invalidId"},
      {"backup:../../etc", "backup.invalidId"},
      {"backup:20991231T000000000000Z-00000000", "backup.notFound"},
      {"Root", "settings.unknownRevealTarget"},
      {"/etc", "settings.unknownRevealTarget"},
  };
  for (const Case& c : refused) {
    HttpAnswer answer = reveal(c.target);
    EXPECT_EQ(answer.status, 404) << c.target;
    EXPECT_EQ(code(answer), c.code) << c.target;
  }
  // A symbolic link named like a backup is no backup.
  fs::create_directory_symlink(root, backup_root() / "20991231T000000000000Z-0000000a");
  // The link leads to a directory that exists and could be opened, so the refusal rests on it
  // being a link.
  EXPECT_EQ(code(reveal("backup:20991231T000000000000Z-0000000a")), "backup.notFound");
  // Covers all the refusals above at once: none of them started the script.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(reveal("").status, 422);
  // An overlong target is refused as malformed input, with 422 and not the 404 of an unknown name.
  EXPECT_EQ(reveal(std::string(81, 'x')).status, 422);

  { std::ofstream(bin_->path() / "fail") << ""; }
  HttpAnswer failed = reveal("database");
  // Removed before the checks, so that the script does not go on failing for later calls; the
  // directory is shared by the suite.
  fs::remove(bin_->path() / "fail");
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(code(failed), "settings.revealFailed");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the reason after it open.
  EXPECT_EQ(message(failed).rfind("无法打开 Finder: ", 0), 0u) << failed.body;
  // The attempt was made once, with the path of the database file, although it was reported as
  // failed.
  EXPECT_EQ(calls(), std::vector<std::string>{service_.settings().archive.database_path().string()});
}

}  // namespace
}  // namespace brevant::test
