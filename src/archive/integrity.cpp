#include "archive/integrity.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "utils/log.h"
#include "utils/work_claims.h"

namespace brevant::archive {

ArchiveIntegrityChecker::ArchiveIntegrityChecker(storage::ArchiveDatabase& database, const BlobStore& blobs,
                                                 IntegrityOptions options)
    : database_(database), blobs_(blobs), options_(std::move(options)) {}

std::optional<IntegrityReport> ArchiveIntegrityChecker::fresh() const {
  std::lock_guard lock(cache_mutex_);
  if (cached_ && std::chrono::steady_clock::now() - cached_at_ < kCacheFor) return cached_;
  return std::nullopt;
}

IntegrityReport ArchiveIntegrityChecker::check(bool force) {
  if (!force)
    if (auto report = fresh()) return *report;
  std::lock_guard scan_lock(scan_mutex_);
  // A caller that waited behind a running scan takes that scan's report.
  if (!force)
    if (auto report = fresh()) return *report;
  IntegrityReport report = scan(force);
  std::lock_guard lock(cache_mutex_);
  cached_ = report;
  cached_at_ = std::chrono::steady_clock::now();
  return report;
}

void ArchiveIntegrityChecker::reset() {
  std::lock_guard lock(cache_mutex_);
  cached_.reset();
}

IntegrityReport ArchiveIntegrityChecker::scan(bool full) {
  struct Row {
    std::string key;
    std::string sha256;
    std::int64_t size;
  };
  std::vector<Row> rows;
  database_.initialize();
  IntegrityReport report;
  // A check that decides a sweep reads every index: quick_check passes a
  // damaged one, whose missing rows would make named files look like leftovers.
  if (options_.check_database || options_.sweep) {
    const bool every_index = full || static_cast<bool>(options_.sweep);
    report.database_check = every_index ? "full" : "quick";
    report.database_problems = database_.file_problems(every_index);
  }
  try {
    auto conn = database_.session();
    auto tx = conn.begin_read();
    auto st = conn.prepare("SELECT relative_key, sha256, size FROM blobs");
    for (const auto& r : st.rows())
      rows.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2)});
  } catch (const storage::DatabaseError&) {
    // A damaged file may not give its blob rows: the report says so.
    if (report.database_ok()) throw;
    return report;
  }
  report.checked = static_cast<std::int64_t>(rows.size());
  std::unordered_set<std::string> named;
  for (const auto& row : rows) {
    if (options_.stop.stop_requested()) throw CancelledError();
    named.insert(row.key);
    std::error_code ec;
    const auto path = blobs_.resolve(row.key);  // refuses keys outside the store
    if (!std::filesystem::is_regular_file(path, ec)) {
      report.missing.push_back(row.key);
    } else if (!blobs_.verify(row.key, row.sha256, row.size)) {
      report.corrupt.push_back(row.key);
    }
  }
  blobs_.iter_blob_keys([&](const std::string& key) {
    if (!named.contains(key)) report.unreferenced.push_back(key);
  });
  std::sort(report.missing.begin(), report.missing.end());
  std::sort(report.corrupt.begin(), report.corrupt.end());
  std::sort(report.unreferenced.begin(), report.unreferenced.end());
  // Rows a damaged file does not give back would make named files look
  // like leftovers: nothing is removed from a damaged archive.
  if (options_.sweep && report.database_ok() && !report.unreferenced.empty()) {
    try {
      report.removed_unreferenced = options_.sweep(report.unreferenced);
    } catch (const std::exception& e) {
      log::get("archive.integrity")->warn("未能移除中断的工作留下的 Blob 文件: {}", e.what());
    }
    // What is left: files kept on purpose. One a writer is still storing is
    // no finding.
    std::erase_if(report.unreferenced, [&](const std::string& key) {
      const auto path = blobs_.resolve(key);
      std::error_code ec;
      return !std::filesystem::is_regular_file(path, ec) || files::claimed(path);
    });
  }
  return report;
}

}  // namespace brevant::archive
