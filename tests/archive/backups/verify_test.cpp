/*
 * Checks how backups are verified, listed and deleted by making real ones on disk, damaging them
 * and comparing the exact error text. A test builds a backup through the fixture, changes its
 * directory behind the service's back, then calls verify(), list() or a delete method and looks at
 * the result and at what is left on disk. Archive, clock and backup root belong to the fixture and
 * are shared by the steps of one test, so the order of creating backups and moving the clock
 * decides the expected times and list order.
 */
#include <algorithm>

#include "backup_fixture.h"
#include "storage/sqlite.h"

namespace brevant::archive::test_backups {
namespace {

class VerifyTest : public BackupTest {
 protected:
  // A backup of two messages whose blob files are copies, so damaging one
  // leaves the live store alone.
  std::string copied_backup() {
    add_message("first");
    add_message("second");
    BackupOptions options;
    // Throwing from the injected link function makes hard linking fail, so create() has to fall
    // back to copying the blob bytes.
    options.hard_link = [](const fs::path&, const fs::path&) { throw OSError("no links here"); };
    return service(0, options)->create(&archive_.write_lock()).backup_id;
  }
  fs::path dir(const std::string& id) const { return backup_root() / id; }
};

// The file must hold at least one byte, since byte 0 is changed without a size check. Flipping the
// lowest bit keeps the length (0x46 becomes 0x47), so the damage shows in the digest and not in
// the size.
void flip_first_byte(const fs::path& path) {
  std::string bytes = test::read_file(path);
  bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
  // Removing first gives the path a new file instead of rewriting the old one, so another hard
  // link to the old file would keep its bytes.
  fs::remove(path);
  test::write_file(path, bytes);
}

// A case's damage step returns the text it expects, because that text can contain a blob file name
// that is known only once the backup exists.
TEST_F(VerifyTest, RefusesEachDamageWithItsOwnText) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& id)> damage;  // returns the expected text
  };
  const std::vector<Case> cases = {
      {"one flipped byte in the snapshot",
       [&](const std::string& id) {
         // Byte 100 is inside the header's change counters: the file stays
         // a database, only its digest differs.
         std::string bytes = test::read_file(dir(id) / "archive.db");
         bytes[100] = static_cast<char>(bytes[100] ^ 0x01);
         fs::remove(dir(id) / "archive.db");
         test::write_file(dir(id) / "archive.db", bytes);
         return std::string("备份文件校验失败: archive.db");
       }},
      {"one flipped byte in a blob",
       [&](const std::string& id) {
         const fs::path file = backup_blob_files(id).front();
         flip_first_byte(file);
         return "备份文件校验失败: " + file.filename().string();
       }},
      {"a blob removed",
       [&](const std::string& id) {
         const fs::path file = backup_blob_files(id).front();
         fs::remove(file);
         return "备份文件不存在: " + file.filename().string();
       }},
      {"a symbolic link in place of a blob",
       [&](const std::string& id) {
         // It points at a real copy of the same bytes inside the backup.
         const fs::path file = backup_blob_files(id).front();
         // The link resolves to a file inside the backup with the right bytes, so neither
         // containment nor digest explains the refusal; being a link is enough to count as
         // missing.
         fs::rename(file, dir(id) / "blobs" / "aside");
         fs::create_symlink(dir(id) / "blobs" / "aside", file);
         return "备份文件不存在: " + file.filename().string();
       }},
      {"a symbolic link out of the backup",
       [&](const std::string& id) {
         const fs::path file = backup_blob_files(id).front();
         // With the bytes moved outside the backup directory the error changes: leaving the backup
         // is reported ahead of the file being a link.
         fs::rename(file, dir_.path() / "elsewhere");
         fs::create_symlink(dir_.path() / "elsewhere", file);
         return std::string("备份路径越界");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = copied_backup();
    const std::string expected = c.damage(id);
    EXPECT_EQ(backup_error_of([&] { backups().verify(id); }), expected);
    // A refused backup must not carry the marker, or a later list() could show it as verified.
    EXPECT_FALSE(fs::exists(dir(id) / VERIFIED_MARKER));
    fs::remove(dir_.path() / "elsewhere");
  }
}

// Fields are refused by JSON type as well as by value: true and 1.0 do not pass for the integer 1,
// nor "2" for 2. The cases share one backup, and each edits a fresh copy of its manifest.
TEST_F(VerifyTest, RefusesManifestValuesOfTheWrongKind) {
  using Edit = std::function<void(json::Json&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // The backup has two blobs, so blob_count 3 has the right type but disagrees with the list.
  // Schema 19 is outside 1..18, while 10 is inside it and is caught by comparing it with the
  // snapshot.
  const std::vector<Case> cases = {
      {"format_version true", [](json::Json& m) { m["format_version"] = true; }, "备份清单字段无效: format_version"},
      {"format_version 1.0", [](json::Json& m) { m["format_version"] = 1.0; }, "备份清单字段无效: format_version"},
      {"format_version 2", [](json::Json& m) { m["format_version"] = 2; }, "不支持的备份格式"},
      {"blob_count \"2\"", [](json::Json& m) { m["blob_count"] = "2"; }, "备份清单字段无效: blob_count"},
      {"blob_count absent", [](json::Json& m) { m.erase("blob_count"); }, "备份清单字段无效: blob_count"},
      {"blob_count 3", [](json::Json& m) { m["blob_count"] = 3; }, "备份 Blob 清单无效"},
      {"blob_bytes one more", [](json::Json& m) { m["blob_bytes"] = m["blob_bytes"].get<std::int64_t>() + 1; },
       "备份 Blob 总大小与清单不一致"},
      {"size true", [](json::Json& m) { m["blobs"][0]["size"] = true; }, "备份清单字段无效: blobs[].size"},
      {"database.size \"3\"", [](json::Json& m) { m["database"]["size"] = "3"; }, "备份清单字段无效: database.size"},
      {"message_count -1", [](json::Json& m) { m["message_count"] = -1; }, "备份清单字段无效: message_count"},
      {"schema 19", [](json::Json& m) { m["archive_schema_version"] = 19; }, "备份 schema 不在支持范围: 19（支持 1..18）"},
      {"schema 10 claimed for an 18 file", [](json::Json& m) { m["archive_schema_version"] = 10; },
       "备份 schema 标记与清单不一致"},
      {"another backup's id", [](json::Json& m) { m["backup_id"] = "20200101T000000000000Z-00000000"; },
       "备份 ID 与清单不一致"},
      {"database file renamed", [](json::Json& m) { m["database"]["filename"] = "../archive.db"; },
       "备份数据库清单无效"},
      {"a key holding ..",
       [](json::Json& m) {
         // A key like sha256/ab/cd/abcd... turns into sha256/../sha256/ab/cd/abcd..., which names
         // the same file once the dots are resolved. It is still refused, because the key's text
         // has to agree with the hash.
         const std::string key = m["blobs"][0]["relative_key"];
         m["blobs"][0]["relative_key"] = "sha256/../" + key;
       },
       "备份 Blob 路径与哈希不一致"},
      {"a key of another digest",
       [](json::Json& m) { m["blobs"][0]["relative_key"] = m["blobs"][1]["relative_key"]; },
       "备份 Blob 路径与哈希不一致"},
      {"an entry that is no object", [](json::Json& m) { m["blobs"][0] = "x"; }, "备份 Blob 条目无效"},
  };
  const std::string id = copied_backup();
  const json::Json original = manifest_of(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Json edited = original;
    c.edit(edited);
    write_manifest(id, edited);
    EXPECT_EQ(backup_error_of([&] { backups().verify(id); }), c.expected);
  }
  // With the original values written back the same backup verifies, so the refusals came from the
  // edits and not from rewriting the manifest.
  write_manifest(id, original);
  EXPECT_EQ(backups().verify(id).blob_count, 2);
}

TEST_F(VerifyTest, ResolvesOnlyRealBackupDirectories) {
  const std::string id = copied_backup();
  const std::string absent = "20991231T235959999999Z-abcdef01";
  fs::create_directory_symlink(dir(id), backup_root() / "20991231T235959999999Z-0000beef");
  struct Case {
    std::string id;
    std::string expected;
  };
  // The trailing slash would still lead to the real directory if simply joined to the root, so the
  // ID's text itself has to be checked.
  const std::vector<Case> cases = {
      {"../" + id, "无效备份 ID"},
      {id + "/", "无效备份 ID"},
      {"20991231T235959999999Z-ABCDEF01", "无效备份 ID"},
      {absent, "备份不存在"},
      {"20991231T235959999999Z-0000beef", "备份路径不能是符号链接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(backup_error_of([&] { backups().verify(c.id); }), c.expected);
  }
  test::write_file(dir(id) / "manifest.json.tmp", "");
  fs::rename(dir(id) / "manifest.json.tmp", dir(id) / "manifest.json");
  EXPECT_EQ(backup_error_of([&] { backups().verify(id); }), "无法读取备份清单");
  fs::remove(dir(id) / "manifest.json");
  // This is well-formed JSON of the wrong shape, so it gets another message than the empty file
  // above, which does not parse.
  test::write_file(dir(id) / "manifest.json", "[1]");
  EXPECT_EQ(backup_error_of([&] { backups().verify(id); }), "备份清单格式无效");
}

TEST_F(VerifyTest, MarksAVerifiedBackupAndListsNewestFirst) {
  const std::string older = copied_backup();
  clock_.advance(std::chrono::minutes(5));
  const std::string newer = copied_backup();
  clock_.advance(std::chrono::minutes(5));
  const std::string damaged = copied_backup();
  fs::remove(dir(damaged) / "manifest.json");
  fs::create_directories(backup_root() / ".creating-00000000000000000000000000000000");

  const ArchiveBackupInfo verified = backups().verify(older);
  // The clock was moved twice by 5 minutes after the first backup at 08:00, so verification is
  // stamped 08:10 while created_at stays at 08:00.
  EXPECT_EQ(verified.verified_at, "2026-12-01T08:10:00+00:00");
  EXPECT_EQ(test::read_file(dir(older) / "verified.json"), R"({"verified_at": "2026-12-01T08:10:00+00:00"})");
  EXPECT_EQ(test::mode_of(dir(older) / "verified.json"), 0600u);

  const auto listed = backups().list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].backup_id, newer);
  EXPECT_FALSE(listed[0].verified_at);
  EXPECT_EQ(listed[1].backup_id, older);
  EXPECT_EQ(listed[1].verified_at, verified.verified_at);
  EXPECT_EQ(listed[1].blob_count, 2);
  EXPECT_EQ(listed[1].message_count, 2);
  EXPECT_EQ(listed[1].created_at, "2026-12-01T08:00:00+00:00");

  // A marker that is not JSON reads as not verified.
  fs::remove(dir(older) / "verified.json");
  test::write_file(dir(older) / "verified.json", "{");
  EXPECT_FALSE(backups().list()[1].verified_at);
}

TEST_F(VerifyTest, DeletesByIdAndReportsEachFailure) {
  const std::string a = copied_backup();
  clock_.advance(std::chrono::seconds(1));
  const std::string b = copied_backup();
  clock_.advance(std::chrono::seconds(1));
  const std::string damaged = copied_backup();
  // Without its manifest the backup can no longer be listed, yet deleting it by ID must still
  // work.
  fs::remove(dir(damaged) / "manifest.json");
  const std::string absent = "20991231T235959999999Z-abcdef01";

  EXPECT_EQ(backup_error_of([&] { backups().delete_backup("nope"); }), "无效备份 ID: nope");
  EXPECT_EQ(backup_error_of([&] { backups().delete_backup(absent); }), "备份不存在: " + absent);
  fs::create_directory_symlink(dir(a), backup_root() / "20991231T235959999999Z-0000beef");
  EXPECT_EQ(backup_error_of([&] { backups().delete_backup("20991231T235959999999Z-0000beef"); }),
            "备份路径不能是符号链接");
  EXPECT_TRUE(fs::exists(dir(a) / "archive.db"));
  fs::remove(backup_root() / "20991231T235959999999Z-0000beef");

  // The absent ID stands between two good ones to show that a failure is recorded and the rest
  // still deleted.
  const BackupDeletion result = backups().delete_many({b, absent, damaged, "x"});
  EXPECT_EQ(result.deleted, (std::vector<std::string>{b, damaged}));
  EXPECT_EQ(result.failed, (std::map<std::string, std::string>{{absent, "备份不存在: " + absent},
                                                               {"x", "无效备份 ID: x"}}));
  EXPECT_EQ(root_entries(), std::vector<std::string>{a});
}

// A deletion killed midway: the backup is out of the list at once, and the
// next start removes what is left of it (links that would keep every mail
// file of the backup, purged ones included, on disk for good).
TEST_F(VerifyTest, ADeletionKilledMidwayIsFinishedAtTheNextStart) {
  const std::string kept = copied_backup();
  clock_.advance(std::chrono::seconds(1));
  const std::string doomed = copied_backup();
  ASSERT_FALSE(backup_blob_files(doomed).empty());
  archive_.database().close();
  ASSERT_TRUE(run_probe_until({"delete", archive_root().string(), backup_root().string(), doomed}, "renamed"));
  ASSERT_EQ(backups().list().size(), 1u);
  EXPECT_EQ(backups().list()[0].backup_id, kept);

  // Creating the service does the cleanup: the root is checked before any method is called on the
  // new object.
  auto restarted = service();
  EXPECT_EQ(root_entries(), std::vector<std::string>{kept});
  EXPECT_EQ(restarted->verify(kept).backup_id, kept);
}

}  // namespace
}  // namespace brevant::archive::test_backups
