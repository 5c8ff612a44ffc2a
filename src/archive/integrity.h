#pragma once
// Proves every blob the database names is on disk with its stored bytes, and
// lists store files nothing names. A scan re-hashes the whole store, so its
// report is kept for ten minutes and concurrent callers share one scan.
// Takes none of the runtime's archive locks: blobs written or removed during
// a scan may show up as missing or unreferenced in that report.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/blob_store.h"
#include "storage/database.h"

namespace brevant::archive {

struct IntegrityReport {
  std::int64_t checked = 0;
  std::vector<std::string> missing;       // sorted
  std::vector<std::string> corrupt;       // sorted
  std::vector<std::string> unreferenced;  // sorted; never makes the report fail
  bool ok() const noexcept { return missing.empty() && corrupt.empty(); }
};

class ArchiveIntegrityChecker {
 public:
  static constexpr std::chrono::seconds kCacheFor{600};

  ArchiveIntegrityChecker(storage::ArchiveDatabase& database, const BlobStore& blobs);

  // Blocks for the scan (run it on a worker thread). Unless forced, a report
  // younger than ten minutes is returned as is. Errors (database, a key
  // outside the store) propagate and cache nothing.
  IntegrityReport check(bool force = false);
  // Drops the cached report; does not wait for a running scan.
  void reset();

 private:
  std::optional<IntegrityReport> fresh() const;
  IntegrityReport scan();

  storage::ArchiveDatabase& database_;
  const BlobStore& blobs_;
  std::mutex scan_mutex_;           // one scan at a time
  mutable std::mutex cache_mutex_;  // guards the two fields below
  std::optional<IntegrityReport> cached_;
  std::chrono::steady_clock::time_point cached_at_{};
};

}  // namespace brevant::archive
