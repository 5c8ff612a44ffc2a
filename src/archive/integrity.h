#pragma once
// Proves every blob the database names is on disk with its stored bytes, and
// lists store files nothing names; it can also have SQLite check the
// database file itself. A scan re-hashes the whole store, so its
// report is kept for ten minutes and concurrent callers share one scan.
// The scan takes none of the runtime's archive locks: blobs written or
// removed during a scan may show up as missing in that report.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "archive/blob_store.h"
#include "storage/database.h"

namespace brevant::archive {

struct IntegrityReport {
  std::int64_t checked = 0;
  std::vector<std::string> missing;       // sorted
  std::vector<std::string> corrupt;       // sorted
  // Sorted; never makes the report fail. With a sweep: the files left after
  // it (named only by a kept copy or a backup); files a writer is still at
  // work on are not listed.
  std::vector<std::string> unreferenced;
  std::int64_t removed_unreferenced = 0;  // leftovers the sweep removed
  // The database file's own check, when the checker runs one: "quick" or
  // "full" (empty: not run), and what it found (empty: the file is sound).
  std::string database_check;
  std::vector<std::string> database_problems;
  bool database_ok() const noexcept { return database_problems.empty(); }
  bool ok() const noexcept { return missing.empty() && corrupt.empty() && database_ok(); }
};

// Removes what it may of the unreferenced files a scan found (the leftovers
// of cut-off work) and answers how many went. It takes the locks it needs.
using LeftoverSweep = std::function<std::int64_t(const std::vector<std::string>& unreferenced)>;

struct IntegrityOptions {
  // With it, every check removes the leftovers it finds, and only after
  // SQLite's full check of the database file (every index read) found it sound.
  LeftoverSweep sweep;
  // Also SQLite's check of the database file: the quick one, the full one
  // when the check is forced or decides a sweep.
  bool check_database = false;
  // Ends a scan at its next file with CancelledError once requested.
  std::stop_token stop;
};

class ArchiveIntegrityChecker {
 public:
  static constexpr std::chrono::seconds kCacheFor{600};

  ArchiveIntegrityChecker(storage::ArchiveDatabase& database, const BlobStore& blobs, IntegrityOptions options = {});

  // Blocks for the scan (run it on a worker thread). Unless forced, a report
  // younger than ten minutes is returned as is. Errors (database, a key
  // outside the store) propagate and cache nothing.
  IntegrityReport check(bool force = false);
  // Drops the cached report; does not wait for a running scan.
  void reset();

 private:
  std::optional<IntegrityReport> fresh() const;
  IntegrityReport scan(bool full);

  storage::ArchiveDatabase& database_;
  const BlobStore& blobs_;
  IntegrityOptions options_;
  std::mutex scan_mutex_;           // one scan at a time
  mutable std::mutex cache_mutex_;  // guards the two fields below
  std::optional<IntegrityReport> cached_;
  std::chrono::steady_clock::time_point cached_at_{};
};

}  // namespace brevant::archive
