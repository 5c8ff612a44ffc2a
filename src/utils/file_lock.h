#pragma once
// What writers of one small file (a registry, the env file) share: a lock
// file they hold across their read-modify-write, and the removal of what a
// killed writer left beside the file.
#include <cstddef>
#include <filesystem>

namespace brevant::files {

// flock, exclusive and waited for, on `lock_file` (made 0600 when missing,
// its folder 0700). Released when destroyed.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::filesystem::path& lock_file);
  ~ExclusiveLock();
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  int fd_ = -1;
};

// ".<name>.lock" beside `target`: the lock its writers take.
std::filesystem::path lock_file_of(const std::filesystem::path& target);

// Removes the temporaries TempFile::beside made for `target`
// (".<name>.<hex>.tmp", regular files only) and answers how many. Callers
// hold the lock every writer of `target` holds, so that none is live.
std::size_t remove_temporaries_beside(const std::filesystem::path& target);

}  // namespace brevant::files
