#include "archive/integrity.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "utils/log.h"
#include "utils/work_claims.h"

namespace brevant::archive {

ArchiveIntegrityChecker::ArchiveIntegrityChecker(storage::ArchiveDatabase& database, const BlobStore& blobs,
                                                 LeftoverSweep sweep)
    : database_(database), blobs_(blobs), sweep_(std::move(sweep)) {}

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
  IntegrityReport report = scan();
  std::lock_guard lock(cache_mutex_);
  cached_ = report;
  cached_at_ = std::chrono::steady_clock::now();
  return report;
}

void ArchiveIntegrityChecker::reset() {
  std::lock_guard lock(cache_mutex_);
  cached_.reset();
}

IntegrityReport ArchiveIntegrityChecker::scan() {
  struct Row {
    std::string key;
    std::string sha256;
    std::int64_t size;
  };
  std::vector<Row> rows;
  database_.initialize();
  {
    auto conn = database_.session();
    auto tx = conn.begin_read();
    auto st = conn.prepare("SELECT relative_key, sha256, size FROM blobs");
    for (const auto& r : st.rows())
      rows.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::int64_t>(2)});
  }
  IntegrityReport report;
  report.checked = static_cast<std::int64_t>(rows.size());
  std::unordered_set<std::string> named;
  for (const auto& row : rows) {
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
  if (sweep_ && !report.unreferenced.empty()) {
    try {
      report.removed_unreferenced = sweep_(report.unreferenced);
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
