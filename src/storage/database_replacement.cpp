#include "storage/database_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "storage/condition.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"

namespace brevant::storage {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("storage"); }

// Every file SQLite keeps beside a database under the database's name. The
// rollback journal belongs here too: a write in rollback-journal mode killed
// midway (the restored file's switch to WAL, its first write once swapped in)
// leaves a hot "-journal", and SQLite plays a hot journal back into whatever
// database next opens under that name.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// Live paths whose files a replacement of this process claims. Cleanup holds
// the mutex while it removes, so a replacement that starts meanwhile waits
// and never loses its staged copy.
std::mutex& claims_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<fs::path, int>& claims() {
  static std::map<fs::path, int> claimed;
  return claimed;
}
fs::path claim_key(const fs::path& live) { return fs::absolute(live).lexically_normal(); }
bool claimed_locked(const fs::path& live) { return claims().contains(claim_key(live)); }

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.string() + std::string(suffix));
}

std::string name_of(const fs::path& live) { return live.filename().string(); }
std::string staged_prefix(const fs::path& live) { return "." + name_of(live) + ".restore-"; }
fs::path journal_path(const fs::path& live) { return live.parent_path() / ("." + name_of(live) + ".swap-journal"); }

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void set_private(const fs::path& path) noexcept { ::chmod(path.c_str(), 0600); }

void sync_dir(const fs::path& dir) noexcept {
  try {
    files::fsync_directory(dir);
  } catch (const std::exception& e) {
    logger()->warn("database folder sync failed: {}", e.what());
  }
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error("rename " + from.string(), errno);
}

// A second name for the file, or where the file system has no hard links a
// synced copy: either way `from` stays in place.
void keep_as(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return;
  const int err = errno;
  if (err != EPERM && err != EXDEV && err != ENOTSUP && err != EMLINK && err != ENOSYS) {
    throw_os_error("link " + to.string(), err);
  }
  std::error_code ec;
  fs::copy_file(from, to, ec);
  const int fd = ec ? -1 : ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced) {
    ::unlink(to.c_str());
    throw OSError("copy " + from.string() + " to " + to.string() + ": " + (ec ? ec.message() : "sync failed"));
  }
}

void remove_or_throw(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error("unlink " + path.string(), errno);
}

// The companions of `from` renamed to those of `to`: a database file must
// never sit beside a log that belongs to another file.
void move_companions(const fs::path& from, const fs::path& to) {
  for (const char* suffix : kCompanions) {
    if (present(with_suffix(from, suffix))) rename_or_throw(with_suffix(from, suffix), with_suffix(to, suffix));
  }
}

bool all_of_class(std::string_view text, bool (*ok)(char)) { return std::all_of(text.begin(), text.end(), ok); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower_hex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }

// "<name>.pre-restore-YYYYMMDDTHHMMSSffffffZ-xxxxxxxx"
bool is_pre_restore_name(std::string_view file, std::string_view name) {
  const std::string prefix = std::string(name) + ".pre-restore-";
  if (file.size() != prefix.size() + 31 || file.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = file.substr(prefix.size());
  return all_of_class(rest.substr(0, 8), digit) && rest[8] == 'T' && all_of_class(rest.substr(9, 12), digit) &&
         rest[21] == 'Z' && rest[22] == '-' && all_of_class(rest.substr(23), lower_hex);
}

// "<name>.failed-restore-" and 32 hex digits
bool is_failed_restore_name(std::string_view file, std::string_view name) {
  const std::string prefix = std::string(name) + ".failed-restore-";
  return file.size() == prefix.size() + 32 && file.substr(0, prefix.size()) == prefix &&
         all_of_class(file.substr(prefix.size()), lower_hex);
}

fs::path new_failed_path(const fs::path& live) {
  return live.parent_path() / (name_of(live) + ".failed-restore-" + files::random_hex(16));
}

void write_journal(const fs::path& live, const std::optional<fs::path>& rollback) {
  json::Json body = json::Json::object();
  body["rollback"] = rollback ? json::Json(rollback->filename().string()) : json::Json(nullptr);
  files::atomic_write(journal_path(live), json::dump_stored(body));
}

// The rollback copy a journal names; nothing when it names none or cannot be
// read (then there is nothing to put back either way).
std::optional<fs::path> journal_rollback(const fs::path& live) {
  std::optional<json::Json> body;
  try {
    body = json::parse(files::read_text(journal_path(live)));
  } catch (const std::exception& e) {
    logger()->error("unreadable restore journal {}: {}", journal_path(live).string(), e.what());
    return std::nullopt;
  }
  if (!body || !body->is_object() || !body->contains("rollback") || !(*body)["rollback"].is_string()) {
    return std::nullopt;
  }
  const std::string file = (*body)["rollback"].get<std::string>();
  if (!is_pre_restore_name(file, name_of(live))) return std::nullopt;
  return live.parent_path() / file;
}

void remove_journal(const fs::path& live) {
  remove_or_throw(journal_path(live));
  sync_dir(live.parent_path());
}

void remove_staged_locked(const fs::path& live) noexcept {
  const std::string prefix = staged_prefix(live);
  std::error_code ec;
  for (fs::directory_iterator it(live.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.rfind(prefix, 0) != 0) continue;
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
    if (!remove_ec) logger()->info("removed a staged restore copy left behind: {}", file);
  }
}

// The journal says a swap was not committed. Whatever step the process
// reached, the archive returns to the file it had before.
void settle_journal(const fs::path& live) {
  const std::optional<fs::path> rollback = journal_rollback(live);
  if (rollback && present(*rollback)) {
    if (!present(live)) {
      rename_or_throw(*rollback, live);
      set_private(live);
      sync_dir(live.parent_path());
    } else if (same_file(live, *rollback)) {
      // Linked, never swapped: the extra name goes.
      remove_or_throw(*rollback);
      sync_dir(live.parent_path());
    } else {
      // Swapped, never committed: the restored file is kept as failed. A
      // roll-back cut short may have named it so already.
      std::optional<fs::path> failed;
      for (const fs::path& copy : kept_database_copies(live)) {
        if (is_failed_restore_name(copy.filename().string(), name_of(live)) && same_file(copy, live)) failed = copy;
      }
      if (!failed) {
        failed = new_failed_path(live);
        keep_as(live, *failed);
      }
      move_companions(live, *failed);
      sync_dir(live.parent_path());
      rename_or_throw(*rollback, live);
      set_private(live);
      sync_dir(live.parent_path());
      logger()->warn("a restore was cut off before it finished; the archive is back as it was, the restored "
                     "file kept as {}",
                     failed->filename().string());
    }
  }
  remove_journal(live);
}

}  // namespace

DatabaseReplacement::DatabaseReplacement(fs::path live, StepHook on_step)
    : live_(std::move(live)), on_step_(std::move(on_step)) {
  std::lock_guard lock(claims_mutex());
  ++claims()[claim_key(live_)];
}

DatabaseReplacement::~DatabaseReplacement() {
  std::lock_guard lock(claims_mutex());
  auto it = claims().find(claim_key(live_));
  if (it != claims().end() && --it->second == 0) claims().erase(it);
}

void DatabaseReplacement::step(std::string_view name) const {
  if (on_step_) on_step_(name);
}

fs::path DatabaseReplacement::new_staged_path() const {
  return live_.parent_path() / (staged_prefix(live_) + files::random_hex(16));
}

void DatabaseReplacement::swap(const fs::path& staged, const std::optional<fs::path>& rollback) {
  const fs::path dir = live_.parent_path();
  // The closed database's log is folded in and empty, and any journal left
  // beside it was played back when close() read the file: none of them may
  // meet the file that takes its place.
  for (const char* suffix : kCompanions) remove_or_throw(with_suffix(live_, suffix));
  write_journal(live_, rollback);
  step("journal");
  bool kept = false;
  try {
    if (rollback) {
      keep_as(live_, *rollback);
      kept = true;
      set_private(*rollback);
      sync_dir(dir);
      step("linked");
    }
    rename_or_throw(staged, live_);
  } catch (...) {
    if (kept) ::unlink(rollback->c_str());  // the live file never left
    ::unlink(journal_path(live_).c_str());
    sync_dir(dir);
    throw;
  }
  set_private(live_);
  sync_dir(dir);
  step("swapped");
}

void DatabaseReplacement::commit() { remove_journal(live_); }

// Named first, then given its companions: a process killed between the two
// leaves the failed copy that the next start recognises (same file as the
// live one) and moves the rest to.
void DatabaseReplacement::roll_back(const fs::path& rollback, const fs::path& failed) {
  keep_as(live_, failed);
  move_companions(live_, failed);
  sync_dir(live_.parent_path());
  step("failed-linked");
  rename_or_throw(rollback, live_);
  set_private(live_);
  sync_dir(live_.parent_path());
  remove_journal(live_);
}

void recover_interrupted_replacement(const fs::path& live) {
  std::lock_guard lock(claims_mutex());
  if (claimed_locked(live)) return;
  if (present(journal_path(live))) settle_journal(live);
  remove_staged_locked(live);
  if (present(live)) return;
  std::optional<fs::path> newest;
  for (const fs::path& copy : kept_database_copies(live)) {
    if (is_pre_restore_name(copy.filename().string(), name_of(live))) newest = copy;
  }
  if (!newest) return;
  move_companions(*newest, live);
  rename_or_throw(*newest, live);
  set_private(live);
  sync_dir(live.parent_path());
  logger()->warn("the archive database was missing beside its pre-restore copy {} (a restore cut off between "
                 "its renames); that copy is the archive again",
                 newest->filename().string());
}

void remove_staged_copies(const fs::path& live) noexcept {
  std::lock_guard lock(claims_mutex());
  if (!claimed_locked(live)) remove_staged_locked(live);
}

std::vector<fs::path> kept_database_copies(const fs::path& live) {
  const std::string name = name_of(live);
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(live.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (is_pre_restore_name(file, name) || is_failed_restore_name(file, name)) out.push_back(it->path());
  }
  if (ec) throw_os_error("list " + live.parent_path().string(), ec.value());
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> blob_keys_in_kept_copies(const fs::path& live, std::span<const std::string> keys) {
  std::set<std::string> named;
  if (keys.empty()) return named;
  const std::string wanted = json_array_of(keys);
  for (const fs::path& copy : kept_database_copies(live)) {
    auto conn = Connection::open(copy, {.create = false});
    auto stmt = conn.prepare("SELECT relative_key FROM blobs WHERE relative_key IN (SELECT value FROM json_each(?))");
    stmt.bind(1, wanted);
    for (const auto& row : stmt.rows()) named.insert(row.get<std::string>(0));
  }
  return named;
}

}  // namespace brevant::storage
