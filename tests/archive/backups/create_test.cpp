#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <future>
#include <set>

#include "backup_fixture.h"
#include "storage/sqlite.h"
#include "utils/crypto.h"
#include "utils/files.h"

namespace brevant::archive::test_backups {
namespace {

std::string sha256_of_file(const fs::path& path) { return crypto::sha256_hex(test::read_file(path)); }

nlink_t links_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_nlink;
}

class CreateTest : public BackupTest {};

TEST_F(CreateTest, CopiesTheIngestedCorpusWithLinksAndAManifestThatMatches) {
  ASSERT_GT(ingest_corpus(), 5);
  const ArchiveBackupInfo info = backups().create(&archive_.write_lock());

  EXPECT_EQ(root_entries(), std::vector<std::string>{info.backup_id});
  EXPECT_TRUE(ArchiveBackupService::is_backup_id(info.backup_id));
  EXPECT_EQ(info.backup_id.substr(0, 23), "20261201T080000000000Z-");
  EXPECT_FALSE(info.verified_at);
  const fs::path dir = backup_root() / info.backup_id;
  EXPECT_EQ(test::mode_of(backup_root()), 0700u);
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_EQ(test::mode_of(dir / "archive.db"), 0600u);
  EXPECT_EQ(test::mode_of(dir / "manifest.json"), 0600u);

  const json::Json manifest = manifest_of(info.backup_id);
  EXPECT_EQ(manifest["backup_id"], info.backup_id);
  EXPECT_EQ(manifest["format_version"], 1);
  EXPECT_EQ(manifest["archive_schema_version"], 18);
  EXPECT_EQ(manifest["created_at"], "2026-12-01T08:00:00+00:00");
  EXPECT_EQ(manifest["message_count"], live_count("message_artifacts"));
  EXPECT_EQ(info.message_count, live_count("message_artifacts"));

  // Every blob row of the archive, each a file in the backup with two links
  // (the store's and the backup's), and the sums the manifest states.
  const auto files = backup_blob_files(info.backup_id);
  EXPECT_EQ(manifest["blob_count"], live_count("blobs"));
  EXPECT_EQ(static_cast<std::int64_t>(files.size()), live_count("blobs"));
  EXPECT_EQ(manifest["blobs"].size(), files.size());
  std::int64_t sum = 0;
  for (const auto& entry : manifest["blobs"]) {
    const fs::path file = dir / "blobs" / entry["relative_key"].get<std::string>();
    EXPECT_EQ(sha256_of_file(file), entry["sha256"]);
    EXPECT_EQ(links_of(file), 2u) << file;
    EXPECT_EQ(test::mode_of(file), 0600u);
    sum += entry["size"].get<std::int64_t>();
  }
  EXPECT_EQ(manifest["blob_bytes"], sum);
  EXPECT_EQ(info.blob_bytes, sum);

  // The snapshot is one self-contained file whose digest the manifest holds.
  EXPECT_EQ(manifest["database"]["filename"], "archive.db");
  EXPECT_EQ(manifest["database"]["sha256"], sha256_of_file(dir / "archive.db"));
  EXPECT_EQ(manifest["database"]["size"], static_cast<std::int64_t>(fs::file_size(dir / "archive.db")));
  EXPECT_FALSE(fs::exists(dir / "archive.db-wal"));
  {
    auto conn = storage::Connection::open(dir / "archive.db", {.create = false, .read_only = true});
    EXPECT_EQ(conn.scalar<std::string>("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(conn.scalar<std::string>("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts"), live_count("message_artifacts"));
  }

  // Keys sorted at every level, two-space indentation.
  const std::string text = test::read_file(dir / "manifest.json");
  EXPECT_EQ(text.rfind("{\n  \"archive_schema_version\": 18,\n  \"backup_id\": ", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("\"relative_key\": \"sha256/"), std::string::npos);

  EXPECT_EQ(backups().verify(info.backup_id).backup_id, info.backup_id);
}

// A power loss after the publishing rename must not leave a backup whose
// manifest or copies are empty: everything is synced before the rename.
TEST_F(CreateTest, EveryFileAndFolderIsSyncedBeforeThePublishingRename) {
  ingest_corpus();
  std::vector<fs::path> synced;
  BackupOptions options;
  options.hard_link = [](const fs::path&, const fs::path&) { throw OSError("copies only"); };
  options.on_synced = [&](const fs::path& path) { synced.push_back(path); };
  const ArchiveBackupInfo info = service(3, options)->create(&archive_.write_lock());

  ASSERT_GE(synced.size(), 3u);
  EXPECT_EQ(synced.back(), fs::canonical(backup_root()));
  synced.pop_back();
  // The rest happened inside the temporary folder, before it was renamed.
  const fs::path temp = synced.back();
  EXPECT_EQ(temp.filename().string().rfind(".creating-", 0), 0u) << temp;
  std::set<fs::path> seen;
  for (const auto& path : synced) {
    const fs::path relative = path.lexically_relative(temp);
    ASSERT_FALSE(relative.empty() || *relative.begin() == "..") << path;
    seen.insert(relative);
  }
  const fs::path dir = backup_root() / info.backup_id;
  std::set<fs::path> published = {"."};
  for (const auto& entry : fs::recursive_directory_iterator(dir)) published.insert(entry.path().lexically_relative(dir));
  EXPECT_EQ(seen, published);
}

TEST_F(CreateTest, CopiesFilesWhenLinkingFails) {
  ingest_corpus();
  BackupOptions options;
  options.hard_link = [](const fs::path&, const fs::path& target) {
    throw OSError("link refused: " + target.string());
  };
  auto copying = service(3, options);
  const ArchiveBackupInfo info = copying->create(&archive_.write_lock());
  const auto files = backup_blob_files(info.backup_id);
  ASSERT_EQ(static_cast<std::int64_t>(files.size()), live_count("blobs"));
  for (const auto& file : files) EXPECT_EQ(links_of(file), 1u) << file;
  EXPECT_EQ(copying->verify(info.backup_id).blob_count, live_count("blobs"));
}

TEST_F(CreateTest, AFailedCreationLeavesNothingBehind) {
  const std::string key = add_message("gone");
  add_message("kept");

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void(BackupOptions&)> setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"blob file missing from the store", [&] { fs::rename(archive_.blobs().resolve(key), dir_.path() / "aside"); },
       nullptr, "源 Blob 校验失败: " + key},
      // The file placed in the backup changes before it is hashed.
      {"copy changed between the phases", nullptr,
       [](BackupOptions& o) {
         o.hard_link = [](const fs::path& source, const fs::path& target) {
           fs::copy_file(source, target);
           test::write_file(target, test::read_file(target) + "x");
         };
       },
       // Either row may be the first to be hashed.
       "源 Blob 校验失败: sha256/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.damage) c.damage();
    BackupOptions options;
    if (c.setup) c.setup(options);
    auto failing = service(3, options);
    const std::string error = backup_error_of([&] { failing->create(&archive_.write_lock()); });
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    EXPECT_TRUE(root_entries().empty());
    if (c.damage) fs::rename(dir_.path() / "aside", archive_.blobs().resolve(key));
  }
}

// A stop while a backup is made (an automatic one at a service's stop) ends
// it where it is, before its publication: no backup and no folder are left,
// and the next creation works.
TEST_F(CreateTest, AStopEndsACreationAndLeavesNoBackup) {
  add_message("one");
  add_message("two");
  struct Case {
    const char* where;
    std::function<void(BackupOptions&, std::stop_source&)> setup;
  };
  const std::vector<Case> cases = {
      {"placing the blob files",
       [](BackupOptions& o, std::stop_source& stop) {
         o.hard_link = [&stop](const fs::path& source, const fs::path& target) {
           if (::link(source.c_str(), target.c_str()) != 0) throw OSError("link");
           stop.request_stop();
         };
       }},
      {"hashing the placed files",
       [](BackupOptions& o, std::stop_source& stop) {
         o.on_synced = [&stop](const fs::path&) { stop.request_stop(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    std::stop_source stop;
    BackupOptions options;
    c.setup(options, stop);
    auto stopping = service(3, options);
    EXPECT_THROW(stopping->create(&archive_.write_lock(), stop.get_token()), CancelledError);
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_TRUE(root_entries().empty());
    EXPECT_TRUE(stopping->list().empty());
  }
  EXPECT_EQ(backups().create(&archive_.write_lock()).message_count, 2);
}

TEST_F(CreateTest, PruningKeepsTheNewestAndIgnoresEverythingElse) {
  add_message("one");
  // A foreign folder is neither counted nor removed; a crashed creation's
  // folder is not counted, and the next creation removes it.
  fs::create_directories(backup_root() / ".creating-0123456789abcdef0123456789abcdef" / "blobs");
  fs::create_directories(backup_root() / "notes");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    clock_.advance(std::chrono::hours(1));
    ids.push_back(backups().create(&archive_.write_lock()).backup_id);
  }
  std::vector<std::string> expected = {ids[1], ids[2], ids[3], "notes"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(root_entries(), expected);

  // A backup whose manifest is damaged still counts, and is pruned first
  // when it is the oldest.
  fs::remove(backup_root() / ids[1] / "manifest.json");
  clock_.advance(std::chrono::hours(1));
  ids.push_back(backups().create(&archive_.write_lock()).backup_id);
  EXPECT_FALSE(fs::exists(backup_root() / ids[1]));
  EXPECT_TRUE(fs::exists(backup_root() / ids[2]));

  auto keep_all = service(0);
  for (int i = 0; i < 2; ++i) {
    clock_.advance(std::chrono::hours(1));
    keep_all->create(&archive_.write_lock());
  }
  EXPECT_EQ(keep_all->list().size(), 5u);
}

// After the clock went back, the backup just made is the newest by
// creation: the oldest goes, not the new one (its id's time is older).
TEST_F(CreateTest, PruningAfterTheClockWentBackKeepsTheNewBackups) {
  add_message("one");
  auto two = service(2);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    clock_.advance(std::chrono::hours(1));
    ids.push_back(two->create(&archive_.write_lock()).backup_id);
  }
  clock_.advance(-std::chrono::hours(24));
  ids.push_back(two->create(&archive_.write_lock()).backup_id);
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(root_entries(), sorted({ids[1], ids[2]}));
  // And the next one, made a little later on the clock set back, is newer still.
  clock_.advance(std::chrono::minutes(5));
  ids.push_back(two->create(&archive_.write_lock()).backup_id);
  EXPECT_EQ(root_entries(), sorted({ids[2], ids[3]}));
}

TEST_F(CreateTest, SameMicrosecondGivesDistinctIds) {
  add_message("one");
  auto keep_all = service(0);
  const std::string a = keep_all->create().backup_id;
  const std::string b = keep_all->create().backup_id;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 22), b.substr(0, 22));
}

TEST_F(CreateTest, BackupOutlivesRemovalFromTheStore) {
  const std::string key = add_message("removed later");
  const ArchiveBackupInfo info = backups().create(&archive_.write_lock());
  ASSERT_TRUE(archive_.blobs().remove(key));
  EXPECT_EQ(backups().verify(info.backup_id).blob_count, 1);
}

// A killed creation leaves its temporary folder: a copy of the database and
// links to every blob, so mail purged later would stay on disk in it. The
// next start and the next creation remove such folders (and the staged copies
// a killed restore leaves), never one of a creation still running.
TEST_F(CreateTest, LeftoversOfAKilledCreationAreRemovedAtStartAndBeforeTheNextBackup) {
  ingest_corpus();
  clock_.advance(std::chrono::hours(1));
  const std::string existing = backups().create(&archive_.write_lock()).backup_id;

  archive_.database().close();
  ASSERT_TRUE(run_probe_until({"create", archive_root().string(), backup_root().string()}, "linking"));
  std::vector<std::string> entries = root_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].rfind(".creating-", 0), 0u);
  EXPECT_EQ(entries[1], existing);
  EXPECT_EQ(backups().list().size(), 1u);

  // Start: a new service removes the folder.
  auto restarted = service(1);
  EXPECT_EQ(root_entries(), std::vector<std::string>{existing});

  // Before a backup: a folder and a staged restore copy that appear while
  // the service runs go too.
  fs::create_directories(backup_root() / ".creating-0123456789abcdef0123456789abcdef" / "blobs" / "sha256");
  test::write_file(backup_root() / ".creating-0123456789abcdef0123456789abcdef" / "archive.db", "copy");
  const fs::path staged = archive_root() / "data" / ".brevant.db.restore-0123456789abcdef0123456789abcdef";
  test::write_file(staged, "staged");
  test::write_file(staged.string() + "-journal", "journal");
  clock_.advance(std::chrono::hours(1));
  const std::string next = restarted->create(&archive_.write_lock()).backup_id;
  EXPECT_EQ(root_entries(), std::vector<std::string>{next});
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(staged.string() + "-journal"));
  EXPECT_EQ(restarted->verify(next).blob_count, live_count("blobs"));
}

// Two creations overlapping: the cleanup of the second never takes the
// folder of the first, which is still being finalised.
TEST_F(CreateTest, CleanupSparesTheFolderOfACreationStillRunning) {
  add_message("one");
  std::promise<void> hashing;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  BackupOptions slow;
  slow.on_synced = [&, once = true](const fs::path&) mutable {
    if (!std::exchange(once, false)) return;
    hashing.set_value();
    resumed.wait();
  };
  auto slow_service = service(0, slow);
  auto first = std::async(std::launch::async, [&] { return slow_service->create(&archive_.write_lock()); });
  hashing.get_future().wait();
  clock_.advance(std::chrono::hours(1));
  const std::string second = backups().create(&archive_.write_lock()).backup_id;
  resume.set_value();
  const std::string first_id = first.get().backup_id;
  EXPECT_EQ(backups().verify(first_id).blob_count, 1);
  EXPECT_EQ(backups().verify(second).blob_count, 1);
}

}  // namespace
}  // namespace brevant::archive::test_backups
