#pragma once
// An archive filled with the mail corpus of tests/data through the real
// ingestion, and a backup service over it with a backup root of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/backups/backups.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"
#include "utils/json.h"
#include "utils/time.h"

namespace brevant::archive::test_backups {

namespace fs = std::filesystem;

// The message of the ArchiveBackupError `fn` raises, or "no error".
std::string backup_error_of(const std::function<void()>& fn);

// Every .eml of tests/data/mime.
std::vector<fs::path> corpus_files();

// Starts the kill probe with `args`, waits until it writes `word` on its
// standard output (at most 60 s), then kills it. False when it ended or
// timed out before.
bool run_probe_until(const std::vector<std::string>& args, const std::string& word);

class BackupTest : public ::testing::Test {
 protected:
  BackupTest();

  fs::path archive_root() const { return dir_.path() / "root"; }
  fs::path backup_root() const { return dir_.path() / "backups"; }
  // A service over the archive (built anew with each call).
  std::unique_ptr<ArchiveBackupService> service(std::int64_t keep = 3, BackupOptions options = {});
  ArchiveBackupService& backups() { return *service_; }

  // Ingests every corpus file; returns how many made a new artifact.
  int ingest_corpus();
  // One small message of its own; returns its raw blob's relative key.
  std::string add_message(const std::string& subject);
  std::int64_t live_count(const std::string& table) { return archive_.count(table); }

  // Names in the backup root.
  std::vector<std::string> root_entries() const;
  json::Json manifest_of(const std::string& backup_id) const;
  void write_manifest(const std::string& backup_id, const json::Json& manifest) const;
  // Regular files below the backup's blobs folder.
  std::vector<fs::path> backup_blob_files(const std::string& backup_id) const;

  test::TempDir dir_;
  ManualClock clock_{parse_db_time("2026-12-01 08:00:00.000000").value()};
  test::ArchiveBuilder archive_{archive_root(), clock_};
  std::unique_ptr<ArchiveBackupService> service_;
};

}  // namespace brevant::archive::test_backups
