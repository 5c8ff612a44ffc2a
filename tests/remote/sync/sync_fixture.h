#pragma once
// An archive in a temporary directory with the real ingestion path, the two
// runtime locks and a manual clock, plus small readers of the sync tables.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "archive/archive_service.h"
#include "archive/blob_store.h"
#include "remote/mailbox_sync.h"
#include "storage/database.h"
#include "storage/value.h"
#include "support/temp_dir.h"
#include "utils/time.h"

namespace brevant::test {

struct RunRow {
  std::string status;
  std::int64_t start_uid = 0;
  std::int64_t end_uid = 0;
  std::int64_t fetched_count = 0;
  std::optional<std::string> error_message;
};

struct EpochRow {
  std::string status;
  std::int64_t last_fetched_uid = 0;
  bool baseline_done = false;
  bool ended = false;
};

class SyncArchive {
 public:
  SyncArchive();

  std::unique_ptr<remote::MailboxSyncService> service(remote::RemoteArchiveClient& client,
                                                      remote::MailboxSyncOptions options = {});

  std::int64_t count(storage::SqlText sql);
  RunRow run(std::int64_t run_id);
  std::optional<EpochRow> epoch(const std::string& mailbox, const std::string& uid_validity);
  // Active entries of the mailbox's active epoch.
  std::int64_t active_entries(const std::string& mailbox);

  TempDir dir;
  storage::ArchiveDatabase database;
  archive::BlobStore blobs;
  ManualClock clock;
  archive::ArchiveService archive;
  std::mutex write_lock;
  std::mutex activity_lock;
};

}  // namespace brevant::test
