#pragma once
// The work files and folders this process is using, by path: the sweeps of
// what killed work left (at start, before a new backup or export) pass them
// by. A claim is taken before its entry is made and dropped once it is gone.
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace brevant::files {

class WorkClaim {
 public:
  explicit WorkClaim(std::filesystem::path path);
  WorkClaim(WorkClaim&& other) noexcept;
  WorkClaim& operator=(WorkClaim&&) = delete;
  WorkClaim(const WorkClaim&) = delete;
  WorkClaim& operator=(const WorkClaim&) = delete;
  ~WorkClaim();

 private:
  std::filesystem::path path_;
};

// Runs `act` unless a claim holds `path`, new claims waiting until it has
// returned (so a claim taken before a file is made keeps `act` off it).
// Answers whether `act` ran.
bool unless_claimed(const std::filesystem::path& path, const std::function<void()>& act);
// Whether a claim holds `path` now.
bool claimed(const std::filesystem::path& path);

// Removes, with everything below it, each entry of `dir` whose name
// `is_work` accepts and that no claim holds; new claims wait meanwhile.
// `removed` hears of each entry removed (with no error) or left (with the
// error). Nothing is thrown.
void remove_unclaimed(const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& is_work,
                      const std::function<void(const std::filesystem::path&, const std::error_code&)>& removed = {})
    noexcept;

}  // namespace brevant::files
