/*
 * Helpers for the backup tests: they fill an archive with messages, build a backup service over it
 * and inspect the backup folders on disk. The fixture's constructor makes a default service on the
 * archive's database and blob store. The manifest and blob helpers take a backup id and go
 * straight to the files below that backup's folder, without the service, so a test can check or
 * alter what was written. Directory listings are sorted because the filesystem promises no order.
 */
#include "backup_fixture.h"

#include <algorithm>

#include "utils/files.h"

namespace brevant::app::test_backups {

std::string backup_error_of(const std::function<void()>& fn) {
  try {
    // Only ArchiveBackupError becomes text; another exception type passes through to the caller.
    fn();
  } catch (const ArchiveBackupError& e) {
    return e.what();
  }
  return "no error";
}

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(fs::path(BREVANT_SOURCE_DIR) / "tests" / "data" / "mime")) {
    if (entry.path().extension() == ".eml") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

BackupTest::BackupTest() { service_ = service(); }

std::unique_ptr<ArchiveBackupService> BackupTest::service(std::int64_t keep, BackupOptions options) {
  // A clock given by the caller wins. Otherwise the service gets a pointer to the fixture's own
  // clock, so it must not outlive the fixture.
  if (!options.clock) options.clock = &clock_;
  return std::make_unique<ArchiveBackupService>(archive_.database(), archive_.blobs(), backup_root(), keep,
                                                std::move(options));
}

int BackupTest::ingest_corpus() {
  int created = 0;
  std::int64_t uid = 1;
  for (const auto& path : corpus_files()) {
    // The uid moves on for each file, but the count grows only when the archive reports a new
    // artifact.
    if (archive_.add(files::read_bytes(path), test::location(uid++)).artifact_created) ++created;
  }
  return created;
}

std::string BackupTest::add_message(const std::string& subject) {
  test::MessageSpec spec;
  spec.subject = subject;
  spec.message_id = "<" + subject + "@backup.test>";
  auto id = archive_.add(spec).artifact_id;
  auto conn = archive_.database().session();
  return *conn.scalar<std::string>(
      "SELECT b.relative_key FROM message_artifacts m JOIN blobs b ON b.id = m.raw_blob_id WHERE m.id = ?", id);
}

std::vector<std::string> BackupTest::root_entries() const {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(backup_root())) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

json::Json BackupTest::manifest_of(const std::string& backup_id) const {
  return json::parse(test::read_file(backup_root() / backup_id / BACKUP_MANIFEST)).value();
}

void BackupTest::write_manifest(const std::string& backup_id, const json::Json& manifest) const {
  const fs::path path = backup_root() / backup_id / BACKUP_MANIFEST;
  // Removing the file first makes the write create a new one instead of writing into the old one,
  // which would also change any hard link to it.
  fs::remove(path);
  test::write_file(path, manifest.dump(2));
}

std::vector<fs::path> BackupTest::backup_blob_files(const std::string& backup_id) const {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(backup_root() / backup_id / "blobs")) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brevant::app::test_backups
