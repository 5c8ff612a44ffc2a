// The cold-archive service: export and its read-back, the delete plan that
// trusts only bytes found in the pack, import's checks before anything is
// written, the clean-up at construction, and processes killed midway.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <map>
#include <string>

#include "cold_fixture.h"
#include "archive/removal.h"
#include "storage/message_detail.h"
#include "storage/sqlite.h"
#include "utils/crypto.h"
#include "utils/json.h"

namespace brevant::archive::test_cold {
namespace {

using json::Json;

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ColdArchiveError& e) {
    return std::string(e.type_name()) + ": " + e.what();
  }
  return "none";
}

class ColdService : public ColdFixture {
 protected:
  std::int64_t count(const std::string& table) { return archive().count(table); }
  ColdExportResult export_all() { return service().export_pack(before(2030, 1, 1), kPassword); }
  ColdDeleteResult delete_pack(const std::string& name) {
    const auto plan = service().read_delete_plan(name, kPassword);
    std::lock_guard guard(archive().write_lock());
    return service().delete_planned(plan, storage::WriteLockHeld(guard));
  }
  ColdImportResult import_named(const std::string& name) {
    return service().import_pack(kPassword, name, std::nullopt, &archive().write_lock());
  }
  // Decrypts the pack into <tmp>/container.zip, lets `edit` change it, and
  // encrypts it back over the pack with a valid tag.
  void rewrite_pack(const std::string& name, const std::function<void(const fs::path&)>& edit) {
    test::TempDir tmp;
    decrypt_stream(cold() / name, tmp / "container.zip", kPassword);
    edit(tmp / "container.zip");
    write_bytes(cold() / name, encrypt_bytes(read_file(tmp / "container.zip")));
  }
  // A pack in the cold folder from a manifest and entries.
  std::string place_pack(const Json& manifest, std::vector<std::pair<std::string, std::string>> blobs = {}) {
    blobs.insert(blobs.begin(), {"manifest.json", manifest.dump()});
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", ++packs_);
    const std::string name = "brevant-cold-20260101T000000Z-" + std::string(suffix) + ".tspack";
    write_bytes(cold() / name, encrypt_bytes(make_container(blobs)));
    return name;
  }
  std::vector<std::string> raw_digests() {
    std::vector<std::string> out;
    auto s = archive().database().session();
    auto stmt = s.prepare("SELECT raw_sha256 FROM message_artifacts ORDER BY id");
    for (const auto& row : stmt.rows()) out.push_back(row.get<std::string>(0));
    return out;
  }
  // What the service's start does for the cold folder and the store.
  void next_start() {
    remove_stale_cold_work(root());
    (void)archive().blobs().remove_stale_temporaries();
    finish_interrupted_removals(archive().database(), archive().blobs());
  }
  int packs_ = 0;
};

TEST_F(ColdService, ExportWritesAVerifiedPackAndLeavesNothingElse) {
  fill();
  const auto estimate = service().estimate(before(2026, 6, 3));
  EXPECT_EQ(estimate.artifact_count, 2);
  EXPECT_EQ(estimate.cutoff, "2026-06-03");
  EXPECT_EQ(estimate.selection_json, R"({"before": "2026-06-03"})");
  const auto result = service().export_pack(before(2026, 6, 3), kPassword);
  EXPECT_TRUE(result.verified);
  EXPECT_EQ(result.artifact_count, estimate.artifact_count);
  EXPECT_EQ(result.blob_bytes, estimate.blob_bytes);
  EXPECT_EQ(result.pack_sha256, crypto::sha256_hex(read_file(result.pack_path)));
  EXPECT_EQ(cold_entries(), (std::vector<std::string>{result.pack_name, "index.json"}));
  EXPECT_EQ(fs::status(result.pack_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto packs = service().list_packs();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].verified, true);
  EXPECT_EQ(packs[0].artifact_count, 2);
  EXPECT_EQ(packs[0].selection_json, R"({"before": "2026-06-03"})");
  EXPECT_EQ(count("message_artifacts"), 4);  // export deletes nothing

  // The container: the manifest first, then each message's exact bytes.
  test::TempDir tmp;
  decrypt_stream(result.pack_path, tmp / "c.zip", kPassword);
  const std::string zip = read_file(tmp / "c.zip");
  EXPECT_EQ(zip.find("manifest.json"), 30u);
}

TEST_F(ColdService, ExportRefusesBeforeWritingAnything) {
  fill();
  EXPECT_EQ(error_of([&] { service().export_pack(before(2000, 1, 1), kPassword); }),
            "ColdArchiveError: 该日期之前没有可导出的邮件");
  EXPECT_EQ(error_of([&] { service().export_pack(ColdSelection{}, kPassword); }),
            "ColdArchiveError: 至少需要一个选择条件（时间/邮件组/联系人）");
  EXPECT_EQ(error_of([&] { service().export_pack(before(2030, 1, 1), kPassword, 8192); }),
            "ColdArchiveError: 冷归档包 KDF 参数 N 非法: 8192");
  EXPECT_EQ(error_of([&] { service().export_pack(before(2030, 1, 1), "short"); }),
            "ColdArchiveError: 密码至少需要 8 个字符");
  EXPECT_TRUE(cold_entries().empty());
}

// A message file gone from the store is a refusal that names it by its key
// and says what to do: no absolute path, no library's or system's words.
TEST_F(ColdService, AnExportWithAMessageFileGoneSaysWhichAndWhatToDo) {
  fill();
  std::string key;
  {
    auto s = archive().database().session();
    key = *s.scalar<std::string>("SELECT relative_key FROM blobs ORDER BY id LIMIT 1");
  }
  fs::remove(archive().blobs().resolve(key));
  const std::string error = error_of([&] { export_all(); });
  EXPECT_EQ(error, "ColdArchiveError: 邮件文件缺失，无法导出: " + key + "（完整性检查会列出所有缺失的文件）");
  EXPECT_TRUE(cold_entries().empty());
}

TEST_F(ColdService, AlteredBlobEntryKeepsThatLocalCopy) {
  fill();
  const auto exported = export_all();
  const auto digests = raw_digests();
  const std::string altered = digests[1];
  const std::string original = read_file(archive().blobs().resolve(archive::BlobStore::key_for_digest(altered)));
  std::string changed = original;
  changed[changed.size() / 2] ^= 0x20;
  rewrite_pack(exported.pack_name, [&](const fs::path& zip) { replace_zip_entry(zip, "blobs/" + altered, changed); });

  // Import refuses the whole pack before anything is written.
  EXPECT_EQ(error_of([&] { import_named(exported.pack_name); }),
            "ColdArchiveError: 冷归档包内容校验失败: " + altered.substr(0, 12));

  const auto plan = service().read_delete_plan(exported.pack_name, kPassword);
  EXPECT_EQ(plan.content_digests.size(), 3u);
  EXPECT_EQ(plan.unverified_digests, 1);
  EXPECT_EQ(std::count(plan.content_digests.begin(), plan.content_digests.end(), altered), 0);
  std::lock_guard guard(archive().write_lock());
  const auto result = service().delete_planned(plan, storage::WriteLockHeld(guard));
  EXPECT_EQ(result.deleted_artifacts, 3);
  EXPECT_EQ(result.deleted_blobs, 3);
  EXPECT_EQ(raw_digests(), (std::vector<std::string>{altered}));
  EXPECT_TRUE(blobs_intact());
  EXPECT_EQ(count("mailbox_entries"), 1);
}

TEST_F(ColdService, DamagedPackChangesNothing) {
  fill();
  const auto exported = export_all();
  const std::string pack = read_file(exported.pack_path);
  for (std::size_t at : {std::size_t{60}, pack.size() / 2, pack.size() - 3}) {
    std::string damaged = pack;
    damaged[at] ^= 0x04;
    write_bytes(exported.pack_path, damaged);
    EXPECT_EQ(error_of([&] { delete_pack(exported.pack_name); }), "ColdArchivePasswordError: 密码错误或冷归档包已损坏");
    EXPECT_EQ(error_of([&] { import_named(exported.pack_name); }), "ColdArchivePasswordError: 密码错误或冷归档包已损坏");
    EXPECT_EQ(count("message_artifacts"), 4);
    EXPECT_EQ(cold_entries(), (std::vector<std::string>{exported.pack_name, "index.json"}));
  }
}

TEST_F(ColdService, DeleteAndImportRoundTrip) {
  fill();
  const auto exported = export_all();
  const auto before_digests = raw_digests();
  const auto deleted = delete_pack(exported.pack_name);
  EXPECT_EQ(deleted.deleted_artifacts, 4);
  EXPECT_EQ(deleted.missing_artifacts, 0);
  EXPECT_EQ(count("message_artifacts"), 0);
  EXPECT_EQ(count("blobs"), 0);
  EXPECT_EQ(error_of([&] { delete_pack(exported.pack_name); }), "ColdArchiveError: 包内邮件已不在当前档案中");

  const auto imported = import_named(exported.pack_name);
  EXPECT_EQ(imported.imported, 4);
  EXPECT_EQ(imported.entries_restored, 4);
  EXPECT_EQ(imported.classifications_restored, 1);
  EXPECT_EQ(raw_digests(), before_digests);
  EXPECT_EQ(count("location_events"), 4);
  auto s = archive().database().session();
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM local_message_states WHERE is_starred = 1"), 1);
  // Deletion keeps accounts, mailboxes and epochs: the locations return to them.
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM mailbox_epochs"), 1);
  EXPECT_EQ(s.scalar<std::string>("SELECT provider FROM analysis_runs"), "llm");
  EXPECT_EQ(s.scalar<std::string>("SELECT flags_json FROM mailbox_entries LIMIT 1"), R"(["\\Seen"])");

  // Again: everything exists, nothing is added twice.
  const auto again = import_named(exported.pack_name);
  EXPECT_EQ(again.existing, 4);
  EXPECT_EQ(again.imported + again.entries_restored + again.classifications_restored, 0);
  EXPECT_EQ(cold_entries(), (std::vector<std::string>{exported.pack_name, "index.json"}));
}

// Ids are what links and a chat's citations name: deleted local copies come
// back under their own ids, whether the import or the mail's next fetch
// brings them, and mail that arrives meanwhile takes none of them.
TEST_F(ColdService, DeletedMessagesComeBackUnderTheirOwnIds) {
  fill();
  std::map<std::string, storage::Id> before;
  Bytes third;
  {
    auto s = archive().database().session();
    auto stmt = s.prepare("SELECT raw_sha256, id FROM message_artifacts");
    for (const auto& row : stmt.rows()) before.emplace(row.get<std::string>(0), row.get<storage::Id>(1));
    const auto key = s.scalar<std::string>(
        "SELECT b.relative_key FROM message_artifacts m JOIN blobs b ON b.id = m.raw_blob_id"
        " WHERE m.subject = 'Day 3'");
    third = archive().blobs().read_bytes(*key);
  }
  const auto exported = export_all();
  delete_pack(exported.pack_name);
  EXPECT_EQ(count("message_artifacts"), 0);

  const auto arrived = archive().add({.subject = "Arrived meanwhile", .message_id = "<new@x>"}).artifact_id;
  EXPECT_EQ(arrived, 5);
  const auto fetched_again = archive().add(third);
  EXPECT_TRUE(fetched_again.artifact_created);
  EXPECT_EQ(fetched_again.artifact_id, before.at(fetched_again.raw_sha256));

  const auto imported = import_named(exported.pack_name);
  EXPECT_EQ(imported.imported, 3);
  EXPECT_EQ(imported.existing, 1);
  std::map<std::string, storage::Id> after;
  {
    auto s = archive().database().session();
    auto stmt = s.prepare("SELECT raw_sha256, id FROM message_artifacts WHERE id != ?");
    stmt.bind_all(arrived);
    for (const auto& row : stmt.rows()) after.emplace(row.get<std::string>(0), row.get<storage::Id>(1));
  }
  EXPECT_EQ(after, before);
  auto s = archive().database().session();
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM retired_artifact_ids"), 0);
  EXPECT_EQ(archive().add({.subject = "Later still", .message_id = "<later@x>"}).artifact_id, 6);
}

// A pack's record of each message's id (the only record of a deletion made
// before ids were kept, or of another archive's) is given back when no
// message here has or had it; an id another message holds is not, and one
// the same bytes already came back without leads to them.
TEST_F(ColdService, APacksRecordedIdsAreGivenBackWhenFree) {
  const auto occupant = archive().add({.subject = "Holds id 1", .message_id = "<one@x>"}).artifact_id;
  const Bytes held = test::to_rfc822({.subject = "Already back", .message_id = "<back@x>"});
  const auto held_id = archive().add(held).artifact_id;
  ASSERT_EQ(occupant, 1);
  ASSERT_EQ(held_id, 2);
  struct Case {
    std::string raw;
    Json id;
  };
  const std::vector<Case> cases = {
      {"Subject: free\r\n\r\nx\r\n", 40},
      {"Subject: taken\r\n\r\nx\r\n", 1},
      {std::string(held.view()), 30},
      {"Subject: no record\r\n\r\nx\r\n", Json()},
      {"Subject: a text\r\n\r\nx\r\n", "7"},
      {"Subject: beyond a page's numbers\r\n\r\nx\r\n", std::int64_t{1} << 60},
      {"Subject: a repeated record\r\n\r\nx\r\n", 40},
  };
  Json artifacts = Json::array();
  std::vector<std::pair<std::string, std::string>> blobs;
  for (const auto& c : cases) {
    const std::string sha = crypto::sha256_hex(c.raw);
    Json item{{"sha256", sha}, {"size", c.raw.size()}};
    if (!c.id.is_null()) item["id"] = c.id;
    artifacts.push_back(std::move(item));
    blobs.emplace_back("blobs/" + sha, c.raw);
  }
  const std::string name = place_pack(Json{{"format_version", 1}, {"artifacts", artifacts}}, blobs);
  const auto imported = import_named(name);
  EXPECT_EQ(imported.imported, 6);
  EXPECT_EQ(imported.existing, 1);

  auto s = archive().database().session();
  auto id_of = [&](const std::string& raw) {
    return s.scalar<storage::Id>("SELECT id FROM message_artifacts WHERE raw_sha256 = ?", crypto::sha256_hex(raw))
        .value_or(0);
  };
  EXPECT_EQ(id_of(cases[0].raw), 40);
  EXPECT_EQ(id_of(cases[2].raw), held_id);
  std::set<storage::Id> fresh;
  for (std::size_t i : {1, 3, 4, 5, 6}) fresh.insert(id_of(cases[i].raw));
  EXPECT_EQ(fresh, (std::set<storage::Id>{41, 42, 43, 44, 45}));
  const auto forwarded = storage::retired_artifact(s, 30);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->holder, held_id);
  EXPECT_FALSE(storage::retired_artifact(s, 7));
}

TEST_F(ColdService, ImportChecksEveryMessageBeforeWriting) {
  const std::string a = "Subject: a\r\n\r\nfirst\r\n", b = "Subject: b\r\n\r\nsecond\r\n";
  const std::string sa = crypto::sha256_hex(a), sb = crypto::sha256_hex(b);
  auto manifest = [&](Json artifacts) {
    return Json{{"format_version", 1}, {"artifacts", std::move(artifacts)}};
  };
  const Json both = Json::array({Json{{"sha256", sa}, {"size", a.size()}}, Json{{"sha256", sb}, {"size", b.size()}}});
  struct Case {
    Json manifest;
    std::vector<std::pair<std::string, std::string>> blobs;
    std::string message;
  };
  const std::string loc_base = R"({"account": "me@example.com", "mailbox": "INBOX", "uid_validity": "1", "uid": 1})";
  auto with_entry = [&](const std::string& loc) {
    return manifest(Json::array({Json{{"sha256", sa}, {"size", a.size()}, {"entries", Json::array({Json::parse(loc)})}}}));
  };
  const Case cases[] = {
      {manifest(both), {{"blobs/" + sa, a}}, "冷归档包缺少原始字节: " + sb.substr(0, 12)},
      {manifest(both), {{"blobs/" + sa, a}, {"blobs/" + sb, b + "x"}}, "冷归档包条目大小与清单不符: " + sb.substr(0, 12)},
      {manifest(both), {{"blobs/" + sa, a}, {"blobs/" + sb, std::string(b.size(), 'z')}}, "冷归档包内容校验失败: " + sb.substr(0, 12)},
      {Json{{"format_version", 2}, {"artifacts", Json::array()}}, {}, "不支持的冷归档包格式: 2"},
      {Json{{"format_version", true}, {"artifacts", Json::array()}}, {}, "冷归档包清单无效"},
      {Json{{"format_version", 1}, {"artifacts", both}, {"artifact_count", true}}, {}, "冷归档包清单邮件数量不一致"},
      {Json{{"format_version", 1}, {"artifacts", both}, {"blob_bytes", 1}}, {}, "冷归档包清单字节总量不一致"},
      {manifest(Json::array({Json{{"sha256", sa}, {"size", a.size()}}, Json{{"sha256", sa}, {"size", a.size()}}})), {}, "冷归档包清单含重复邮件"},
      {manifest(Json::array({Json{{"sha256", sa}, {"size", a.size()}, {"state", Json{{"is_read", 1}}}}})), {}, "冷归档包本地状态记录无效"},
      {with_entry(R"({"account": "me@example.com", "mailbox": "INBOX", "uid_validity": "1", "uid": true})"), {}, "冷归档包远程位置记录无效"},
      {with_entry(R"({"account": "a@b@c", "mailbox": "INBOX", "uid_validity": "1", "uid": 1})"), {}, "冷归档包远程位置记录无效"},
      {with_entry(R"({"account": "me@example.com", "mailbox": "INBOX", "uid_validity": "1", "uid": 4294967296})"), {}, "冷归档包远程位置记录无效"},
      {with_entry(R"({"account": "me@example.com", "mailbox": "INBOX", "uid_validity": "1", "uid": 1, "flags": null})"), {}, "冷归档包远程位置记录无效"},
  };
  for (const auto& c : cases) {
    const std::string name = place_pack(c.manifest, c.blobs);
    EXPECT_EQ(error_of([&] { import_named(name); }), "ColdArchiveError: " + c.message) << c.manifest.dump();
    EXPECT_EQ(count("message_artifacts"), 0);
  }
  // A valid address with spaces around it passes, and the total limit
  // counts bytes actually read.
  const std::string ok = place_pack(with_entry(R"({"account": "  Me@Example.com ", "mailbox": "INBOX", "uid_validity": "1", "uid": 7})"),
                                    {{"blobs/" + sa, a}});
  EXPECT_EQ(import_named(ok).entries_restored, 1);
  auto s = archive().database().session();
  EXPECT_EQ(s.scalar<std::string>("SELECT email_address FROM accounts"), "me@example.com");
  // A restored location's epoch never becomes a live mailbox's cursor.
  EXPECT_EQ(s.scalar<std::string>("SELECT status FROM mailbox_epochs"), "superseded");
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT last_fetched_uid FROM mailbox_epochs"), 7);
  EXPECT_EQ(s.scalar<std::string>("SELECT remote_state FROM mailbox_entries"), "gone");

  ColdArchiveOptions options;
  auto limited = std::make_unique<ColdArchiveService>(archive().database(), archive().blobs(), archive().service(), root(),
                                                      [h = host_] { return h; }, COLD_DEFAULT_MAX_BLOB_BYTES,
                                                      static_cast<std::int64_t>(a.size() + b.size() - 1), options);
  const std::string big = place_pack(manifest(both), {{"blobs/" + sa, a}, {"blobs/" + sb, b}});
  EXPECT_EQ(error_of([&] { limited->import_pack(kPassword, big, std::nullopt, &archive().write_lock()); }),
            "ColdArchiveError: 冷归档包解压总量超过上限");
  EXPECT_EQ(count("message_artifacts"), 1);
}

TEST_F(ColdService, ConstructionRemovesWhatACrashLeft) {
  for (const char* d : {".staging-1", ".verify-2", ".read-3", ".import-4", ".pack-5"}) {
    fs::create_directories(cold() / d / "spool");
    write_bytes(cold() / d / "spool" / "plain", "secret message");
  }
  write_bytes(cold() / "upload-0123.tspack", "uploaded");
  write_bytes(cold() / "notes.txt", "mine");
  write_bytes(cold() / "brevant-cold-20260101T000000Z-00000000.tspack", "pack");
  new_service();
  EXPECT_EQ(cold_entries(), (std::vector<std::string>{"brevant-cold-20260101T000000Z-00000000.tspack", "notes.txt"}));
  const auto listed = service().list_packs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].verified.has_value());
  EXPECT_FALSE(listed[0].artifact_count.has_value());
}

TEST_F(ColdService, PackPathsStayInsideTheColdFolder) {
  EXPECT_EQ(error_of([&] { service().pack_path("brevant-cold-20260101T000000Z-0000000.tspack"); }),
            "ColdArchiveError: 无效的冷归档包文件名");
  fs::create_symlink(root() / "elsewhere.tspack", cold() / "brevant-cold-20260101T000000Z-00000000.tspack");
  EXPECT_EQ(error_of([&] { service().pack_path("brevant-cold-20260101T000000Z-00000000.tspack"); }),
            "ColdArchiveError: 冷归档包路径越界");
  EXPECT_EQ(error_of([&] { import_named("brevant-cold-20260101T000000Z-11111111.tspack"); }),
            "ColdArchiveError: 冷归档包不存在: brevant-cold-20260101T000000Z-11111111.tspack");
}

// --- processes killed midway ----------------------------------------------------

// Reads the probe's output until `word`, for at most 60 s.
bool read_until(int fd, const std::string& word) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(word) != std::string::npos) return true;
  }
  return false;
}

// Runs the probe until it reaches `step`, then kills it with SIGKILL.
bool kill_at(const fs::path& root, const std::string& op, const std::string& step, const std::string& pack = "") {
  int out[2];
  if (::pipe(out) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(COLD_KILL_PROBE, COLD_KILL_PROBE, root.c_str(), op.c_str(), step.c_str(), pack.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  const bool reached = read_until(out[0], step);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  return reached;
}

bool has_plaintext_leftovers(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    for (const char* prefix : {".staging-", ".verify-", ".read-", ".import-", ".pack-", "upload-"}) {
      if (e.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

TEST_F(ColdService, KilledWorkflowsLoseNothingAndLeaveNoPlaintext) {
  fill();
  const auto digests = raw_digests();
  for (const char* step : {"export.staged", "export.container", "export.verify"}) {
    ASSERT_TRUE(kill_at(root(), "export", step)) << step;
    EXPECT_TRUE(has_plaintext_leftovers(cold_entries())) << step;
    new_service();
    EXPECT_FALSE(has_plaintext_leftovers(cold_entries())) << step;
    EXPECT_EQ(raw_digests(), digests);
  }
  const auto exported = export_all();

  for (const char* step : {"delete.read", "delete.committed"}) {
    ASSERT_TRUE(kill_at(root(), "delete", step, exported.pack_name)) << step;
    new_service();
    EXPECT_FALSE(has_plaintext_leftovers(cold_entries())) << step;
    EXPECT_TRUE(blobs_intact()) << step;
  }
  // Killed after its commit: the rows are gone, the pack holds every message.
  EXPECT_EQ(count("message_artifacts"), 0);

  for (const char* step : {"import.spooled", "import.ingested"}) {
    ASSERT_TRUE(kill_at(root(), "import", step, exported.pack_name)) << step;
    new_service();
    EXPECT_FALSE(has_plaintext_leftovers(cold_entries())) << step;
    EXPECT_TRUE(blobs_intact()) << step;
  }
  // Messages published before the kill stay, without their restored state;
  // a new import finds them and completes the rest.
  const std::int64_t kept = count("message_artifacts");
  EXPECT_GT(kept, 0);
  const auto completed = import_named(exported.pack_name);
  EXPECT_EQ(completed.existing, kept);
  EXPECT_EQ(completed.existing + completed.imported, 4);
  EXPECT_EQ(completed.entries_restored, 4);
  EXPECT_EQ(completed.classifications_restored, 1);
  EXPECT_EQ(raw_digests().size(), digests.size());
}

// Killed once it had published messages and before their locations: the
// next start writes them from what the import kept, so the messages belong
// to their account again (a purge of it takes them) and nothing is left to
// a new import.
TEST_F(ColdService, AKilledImportsMessagesGetTheirLocationsAtTheNextStart) {
  fill();
  const auto exported = export_all();
  delete_pack(exported.pack_name);
  ASSERT_EQ(count("message_artifacts"), 0);
  ASSERT_TRUE(kill_at(root(), "import", "import.ingested", exported.pack_name));
  ASSERT_EQ(count("message_artifacts"), 4);
  ASSERT_EQ(count("mailbox_entries"), 0);

  EXPECT_EQ(finish_interrupted_imports(archive().database(), root(),
                                       std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())), 4);
  next_start();
  EXPECT_FALSE(has_plaintext_leftovers(cold_entries()));
  EXPECT_EQ(count("mailbox_entries"), 4);
  auto s = archive().database().session();
  EXPECT_EQ(s.scalar<std::int64_t>("SELECT COUNT(*) FROM mailbox_entries e JOIN mailbox_epochs ep ON ep.id = e.epoch_id"
                                   " JOIN mailboxes mb ON mb.id = ep.mailbox_id JOIN accounts a ON a.id = mb.account_id"
                                   " WHERE a.email_address = 'me@example.com'"),
            4);
  EXPECT_EQ(import_named(exported.pack_name).entries_restored, 0);
}

// Anything a workflow makes besides packs and the index.
std::vector<std::string> work_leftovers(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e != "index.json" && !is_pack_name(e)) out.push_back(e);
  }
  return out;
}

// Killed while the pack is written, checked or recorded: the next start
// leaves neither work files nor a pack that was never checked.
TEST_F(ColdService, AKilledExportLeavesNoUncheckedPackAndTheNextStartNoWorkFiles) {
  fill();
  for (const char* step : {"export.container", "export.verify", "export.index"}) {
    ASSERT_TRUE(kill_at(root(), "export", step)) << step;
    EXPECT_FALSE(work_leftovers(cold_entries()).empty()) << step;
    next_start();
    EXPECT_EQ(work_leftovers(cold_entries()), std::vector<std::string>{}) << step;
    EXPECT_TRUE(service().list_packs().empty()) << step;
  }
  const auto exported = export_all();
  const auto listed = service().list_packs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].pack_name, exported.pack_name);
  EXPECT_EQ(listed[0].verified, std::optional<bool>(true));
}

// Killed after its commit: the messages are gone, and the next start removes
// the files only they named (a retry has nothing left to delete).
TEST_F(ColdService, ADeletionCutOffAfterItsCommitIsFinishedAtTheNextStart) {
  fill();
  const auto exported = export_all();
  ASSERT_TRUE(kill_at(root(), "delete", "delete.committed", exported.pack_name));
  ASSERT_EQ(count("message_artifacts"), 0);
  ASSERT_EQ(count("blobs"), 0);
  EXPECT_EQ(archive().blobs().iter_blob_keys().size(), 4u);
  next_start();
  EXPECT_TRUE(archive().blobs().iter_blob_keys().empty());
  EXPECT_EQ(import_named(exported.pack_name).imported, 4);
}

// An upload is imported where it lies: no second copy, and gone once
// decrypted, so the import's peak is the container and the message spool.
TEST_F(ColdService, AnImportTakesItsUploadOverAndRemovesIt) {
  fill();
  const auto exported = export_all();
  delete_pack(exported.pack_name);
  const std::string pack = read_file(cold() / exported.pack_name);
  std::vector<std::string> uploads_while_spooled{"not reached"};
  ColdArchiveOptions options;
  options.on_step = [&](std::string_view step) {
    if (step != "import.spooled") return;
    uploads_while_spooled.clear();
    for (const auto& e : cold_entries()) {
      if (e.starts_with("upload-")) uploads_while_spooled.push_back(e);
    }
  };
  auto importer = new_service(options);
  auto upload = ColdUpload::create(cold());
  upload.write(pack.data(), pack.size());
  const fs::path uploaded = upload.path();
  EXPECT_EQ(uploaded.filename().string().rfind("upload-", 0), 0u);
  // Built while the upload arrives (the service's first use may be the
  // import itself): the upload is not taken for a crash's leftover.
  (void)new_service();
  ASSERT_TRUE(fs::exists(uploaded));
  const auto result = importer->import_pack(kPassword, std::nullopt, std::move(upload), &archive().write_lock());
  EXPECT_EQ(result.imported, 4);
  EXPECT_EQ(uploads_while_spooled, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(uploaded));

  // A request body spooled by the HTTP frame: the pack is read where it lies
  // inside it, and the descriptor is closed whatever the outcome.
  const fs::path body = root() / "spooled-body";
  const std::string opening = "--boundary\r\n\r\n";
  write_bytes(body, opening + pack + "\r\n--boundary--\r\n");
  const auto adopted = [&] {
    const int fd = ::open(body.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return std::pair{fd, ColdUpload::adopt(fd, opening.size(), pack.size())};
  };
  {
    auto [fd, upload] = adopted();
    EXPECT_THROW(importer->import_pack("another password", std::nullopt, std::move(upload), &archive().write_lock()),
                 ColdArchivePasswordError);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }
  {
    auto [fd, upload] = adopted();
    const auto again = importer->import_pack(kPassword, std::nullopt, std::move(upload), &archive().write_lock());
    EXPECT_EQ(again.existing, 4);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }
  EXPECT_EQ(work_leftovers(cold_entries()), std::vector<std::string>{});
}

// Where a stop came during an import, and how many messages it had published
// by then (they are published 64 at a time).
struct StopDuringImport {
  const char* step;
  std::int64_t published;
};

class AStoppedImport : public ColdService, public ::testing::WithParamInterface<StopDuringImport> {};

TEST_P(AStoppedImport, PublishesNothingMoreAndKeepsWhatItPublished) {
  constexpr int kMessages = 70;
  for (int i = 0; i < kMessages; ++i) {
    archive().add({.subject = "Stopped " + std::to_string(i), .message_id = "<s" + std::to_string(i) + "@x>",
                   .date = "01 Jun 2026 09:00:00 +0000", .body = "Body " + std::to_string(i)},
                  test::location(i + 1, "INBOX", "me@example.com", "inbox", {"\\Seen"}));
  }
  const auto exported = export_all();
  delete_pack(exported.pack_name);
  ASSERT_EQ(count("message_artifacts"), 0);

  std::stop_source stop;
  ColdArchiveOptions options;
  // The mailbox entries there are as each chunk has been published: a stop
  // then leaves only the chunk it cut short to be given its entries, not
  // everything published before, whatever the pack's size.
  std::vector<std::int64_t> entries_per_chunk;
  options.on_step = [&](std::string_view step) {
    if (step == "import.located") entries_per_chunk.push_back(count("mailbox_entries"));
    if (step == GetParam().step) stop.request_stop();
  };
  auto importer = new_service(options);
  EXPECT_THROW(
      importer->import_pack(kPassword, exported.pack_name, std::nullopt, &archive().write_lock(), stop.get_token()),
      CancelledError);
  EXPECT_EQ(count("message_artifacts"), GetParam().published) << GetParam().step;
  // Those published have their mailbox entries back.
  EXPECT_EQ(count("mailbox_entries"), GetParam().published) << GetParam().step;
  EXPECT_EQ(entries_per_chunk,
            GetParam().published ? std::vector<std::int64_t>{GetParam().published} : std::vector<std::int64_t>{});
  EXPECT_EQ(work_leftovers(cold_entries()), std::vector<std::string>{}) << GetParam().step;

  const auto completed = import_named(exported.pack_name);
  EXPECT_EQ(completed.existing, GetParam().published);
  EXPECT_EQ(completed.imported, kMessages - GetParam().published);
  EXPECT_EQ(count("mailbox_entries"), kMessages);
}

INSTANTIATE_TEST_SUITE_P(Steps, AStoppedImport,
                         ::testing::Values(StopDuringImport{"import.started", 0},
                                           StopDuringImport{"import.spooled", 0},
                                           StopDuringImport{"import.ingested", 64}));

// Where a stop came during an export, and whether the pack was kept: only
// one already being published is.
struct StopDuringExport {
  const char* step;
  bool pack_kept;
};

class AStoppedExport : public ColdService, public ::testing::WithParamInterface<StopDuringExport> {};

TEST_P(AStoppedExport, LeavesNoPackAndNoWorkFileUnlessItWasPublished) {
  fill();
  std::stop_source stop;
  ColdArchiveOptions options;
  options.on_step = [&](std::string_view step) {
    if (step == GetParam().step) stop.request_stop();
  };
  auto exporter = new_service(options);
  std::optional<ColdExportResult> made;
  try {
    made = exporter->export_pack(before(2030, 1, 1), kPassword, std::nullopt, &archive().write_lock(),
                                 stop.get_token());
  } catch (const CancelledError&) {
  }
  EXPECT_TRUE(stop.stop_requested());
  if (GetParam().pack_kept) {
    ASSERT_TRUE(made) << GetParam().step;
    EXPECT_EQ(cold_entries(), (std::vector<std::string>{made->pack_name, "index.json"}));
    EXPECT_EQ(made->pack_sha256, crypto::sha256_hex(read_file(made->pack_path)));
    EXPECT_EQ(exporter->list_packs().at(0).verified, true);
  } else {
    EXPECT_FALSE(made) << GetParam().step;
    EXPECT_EQ(cold_entries(), std::vector<std::string>{}) << GetParam().step;
  }
  EXPECT_EQ(count("message_artifacts"), 4);
  // The next export is whole.
  EXPECT_TRUE(exporter->export_pack(before(2030, 1, 1), kPassword).verified);
}

INSTANTIATE_TEST_SUITE_P(Steps, AStoppedExport,
                         ::testing::Values(StopDuringExport{"export.staged", false},
                                           StopDuringExport{"export.container", false},
                                           StopDuringExport{"export.verify", false},
                                           StopDuringExport{"export.index", true}));

// A stop before a deletion's commit deletes nothing, rows or files; the
// plan's reading stops too. One after the commit lets the files go.
TEST_F(ColdService, AStoppedDeletionDeletesNothingUntilItsCommit) {
  fill();
  const auto exported = export_all();
  const std::int64_t blobs = count("blobs");
  std::stop_source stop;
  ColdArchiveOptions options;
  options.on_step = [&](std::string_view step) {
    if (step == "delete.read") stop.request_stop();
  };
  auto deleter = new_service(options);
  EXPECT_THROW((void)deleter->read_delete_plan(exported.pack_name, kPassword, stop.get_token()), CancelledError);
  EXPECT_EQ(work_leftovers(cold_entries()), std::vector<std::string>{});

  const auto plan = service().read_delete_plan(exported.pack_name, kPassword);
  {
    std::lock_guard guard(archive().write_lock());
    EXPECT_THROW((void)service().delete_planned(plan, storage::WriteLockHeld(guard), stop.get_token()),
                 CancelledError);
  }
  EXPECT_EQ(count("message_artifacts"), 4);
  EXPECT_EQ(count("mailbox_entries"), 4);
  EXPECT_EQ(count("blobs"), blobs);
  EXPECT_TRUE(blobs_intact());

  std::stop_source late;
  ColdArchiveOptions after_commit;
  after_commit.on_step = [&](std::string_view step) {
    if (step == "delete.committed") late.request_stop();
  };
  auto committing = new_service(after_commit);
  ColdDeleteResult result;
  {
    std::lock_guard guard(archive().write_lock());
    result = committing->delete_planned(plan, storage::WriteLockHeld(guard), late.get_token());
  }
  EXPECT_EQ(result.deleted_artifacts, 4);
  EXPECT_EQ(result.deleted_blobs, blobs - count("blobs"));
  EXPECT_GT(result.deleted_blobs, 0);
  EXPECT_EQ(count("message_artifacts"), 0);
}

}  // namespace
}  // namespace brevant::archive::test_cold
