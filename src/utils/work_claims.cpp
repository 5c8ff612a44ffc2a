/*
 * Keeps one process-wide set of claimed paths behind one mutex; a claim enters its path when built
 * and takes it out when destroyed. The queries and the sweep read the set under the same lock.
 * Callbacks run with that lock held, so they must not make or drop a claim or call these
 * functions: the mutex is not recursive.
 */
#include "utils/work_claims.h"

#include <mutex>
#include <set>
#include <utility>

namespace brevant::files {

namespace fs = std::filesystem;

namespace {

std::mutex& claims_mutex() {
  static std::mutex mutex;
  return mutex;
}
// A multiset, so that of two claims on one path the first to end leaves the other standing.
std::multiset<fs::path>& claims() {
  static std::multiset<fs::path> paths;
  return paths;
}

}  // namespace

WorkClaim::WorkClaim(fs::path path) : path_(std::move(path)) {
  std::lock_guard guard(claims_mutex());
  claims().insert(path_);
}

// The source is left with an empty path, which its destructor takes as nothing to release.
WorkClaim::WorkClaim(WorkClaim&& other) noexcept : path_(std::exchange(other.path_, {})) {}

WorkClaim::~WorkClaim() {
  if (path_.empty()) return;
  std::lock_guard guard(claims_mutex());
  if (auto it = claims().find(path_); it != claims().end()) claims().erase(it);
}

bool unless_claimed(const fs::path& path, const std::function<void()>& act) {
  std::lock_guard guard(claims_mutex());
  if (claims().contains(path)) return false;
  act();
  return true;
}

bool claimed(const fs::path& path) {
  std::lock_guard guard(claims_mutex());
  return claims().contains(path);
}

void remove_unclaimed(const fs::path& dir, const std::function<bool(std::string_view name)>& is_work,
                      const std::function<void(const fs::path&, const std::error_code&)>& removed) noexcept {
  try {
    std::lock_guard guard(claims_mutex());
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path path = it->path();
      if (!is_work(path.filename().string()) || claims().contains(path)) continue;
      std::error_code remove_ec;
      fs::remove_all(path, remove_ec);  // a symbolic link goes itself, never what it names
      if (removed) removed(path, remove_ec);
    }
  } catch (const std::exception&) {
    // A sweep that cannot finish leaves the rest for the next one.
  }
}

}  // namespace brevant::files
