#pragma once
// Replacing the archive's database file under its path (a backup restore) so
// that the path names a whole database at every moment, and a process killed
// at any step leaves files that the next start puts right.
//
// Files beside the database "<name>" (all 0600):
//   ".<name>.restore-<32 hex>"          a staged copy being prepared
//   ".<name>.swap-journal"              a swap not yet committed; names the
//                                       rollback copy
//   "<name>.pre-restore-<time>-<8 hex>" the database before a restore (kept)
//   "<name>.failed-restore-<32 hex>"    a restored file rolled back (kept)
//
// A swap writes the journal, hard-links the live file to its rollback name
// (copies it where the file system has no hard links) and renames the
// staged copy over the live path; commit() removes the
// journal. A start that finds the journal undoes the swap: the live file
// goes to a failed-restore name, the files SQLite keeps beside it (-wal,
// -shm and a rollback "-journal" a killed write may have left hot) after it,
// and the rollback copy comes back. So a restore that never reported success
// leaves the archive as it was, and no database ever sits beside another's
// journal or log (SQLite would play it into the wrong file).
//
// The caller holds the runtime's write_lock and has closed the database
// (its log folded into the file) before swap() and roll_back().
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::storage {

namespace fs = std::filesystem;

class DatabaseReplacement {
 public:
  // Told of each step once it is durable (tests stop the process there):
  // "journal", "linked", "swapped", "failed-linked".
  using StepHook = std::function<void(std::string_view step)>;

  // Claims the files of `live` for this process until destruction, so that
  // recovery and leftover cleanup leave the staged copy and the journal alone.
  explicit DatabaseReplacement(fs::path live, StepHook on_step = {});
  ~DatabaseReplacement();
  DatabaseReplacement(const DatabaseReplacement&) = delete;
  DatabaseReplacement& operator=(const DatabaseReplacement&) = delete;

  // A fresh ".<name>.restore-<32 hex>" beside the live file.
  fs::path new_staged_path() const;

  // Puts `staged` at the live path, the previous file (when `rollback` is
  // given) kept under that name by a hard link or a copy. On failure the live file is
  // as before, no rollback copy or journal remains, and OSError propagates.
  void swap(const fs::path& staged, const std::optional<fs::path>& rollback);
  // The new file stands: the journal goes.
  void commit();
  // After swap() with a rollback copy: the live file goes to `failed`, then
  // its -wal, -shm and -journal after it; the rollback copy comes back to the
  // live path; then the journal goes. A failure leaves the journal for the
  // next start.
  void roll_back(const fs::path& rollback, const fs::path& failed);

 private:
  void step(std::string_view name) const;

  fs::path live_;
  StepHook on_step_;
};

// At start, before the database is opened: settles a swap left under way
// (see above), removes staged copies, and when the live file is missing but
// a pre-restore copy lies beside it (a restore of an earlier version killed
// between its two renames) puts the newest such copy back instead of letting
// a new, empty database be created. Files claimed by a DatabaseReplacement of
// this process are left alone. OSError when a file cannot be moved.
void recover_interrupted_replacement(const fs::path& live);

// Removes staged copies that no replacement of this process claims.
void remove_staged_copies(const fs::path& live) noexcept;

// The pre-restore and failed-restore copies beside the database, sorted by
// name (pre-restore copies oldest first), companions not included.
std::vector<fs::path> kept_database_copies(const fs::path& live);

// The keys among `keys` that the blobs table of a kept copy names: files
// that must stay while the copy may become the archive again. OSError or
// DatabaseError when a copy cannot be read.
std::set<std::string> blob_keys_in_kept_copies(const fs::path& live, std::span<const std::string> keys);

}  // namespace brevant::storage
