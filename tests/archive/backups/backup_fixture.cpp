/*
 * Implements the shared steps of the backup tests: filling an archive, building services over it,
 * reading and altering what a backup left on disk, and running the kill probe as a separate
 * process. The fixture's services share one archive, one backup root and one manual clock, so a
 * test moves time for all of them at once. Listings are sorted because directory iteration has no
 * fixed order.
 */
#include "backup_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "utils/files.h"

namespace brevant::archive::test_backups {

// Other exception types pass through and fail the test, so a wrong kind of error is not mistaken
// for a refusal.
std::string backup_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ArchiveBackupError& e) {
    return e.what();
  }
  return "no error";
}

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(fs::path(BREVANT_SOURCE_DIR) / "tests" / "data" / "mime")) {
    if (entry.path().extension() == ".eml") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool run_probe_until(const std::vector<std::string>& args, const std::string& word) {
  int out[2];
  if (::pipe(out) != 0) return false;
  // Built before the fork, so the child allocates nothing before execv. The pointers borrow from
  // args, and execv needs the closing null.
  std::vector<const char*> argv{BACKUP_KILL_PROBE};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(BACKUP_KILL_PROBE, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  // One deadline covers the whole wait: each poll gets only the time left, so output without the
  // word cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string seen;
  bool reached = false;
  while (!reached) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file: the probe ended without writing the word. This is seen only because
    // the parent closed its own write end.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    // Searches everything read so far, as a word may arrive split, such as "lin" and then "king".
    reached = seen.find(word) != std::string::npos;
  }
  ::kill(pid, SIGKILL);
  // Reaping the probe ensures it is gone before the caller inspects the files it left.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  return reached;
}

BackupTest::BackupTest() { service_ = service(); }

std::unique_ptr<ArchiveBackupService> BackupTest::service(std::int64_t keep, BackupOptions options) {
  // The service gets a pointer to the fixture's clock, so it must not outlive the fixture; a clock
  // set by the test is kept.
  if (!options.clock) options.clock = &clock_;
  return std::make_unique<ArchiveBackupService>(archive_.database(), archive_.blobs(), backup_root(), keep,
                                                std::move(options));
}

int BackupTest::ingest_corpus() {
  int created = 0;
  std::int64_t uid = 1;
  for (const auto& path : corpus_files()) {
    // The uid advances for every file, so each has its own location even when its content creates
    // no new artifact.
    if (archive_.add(files::read_bytes(path), test::location(uid++)).artifact_created) ++created;
  }
  return created;
}

std::string BackupTest::add_message(const std::string& subject) {
  test::MessageSpec spec;
  spec.subject = subject;
  spec.message_id = "<" + subject + "@backup.test>";
  auto id = archive_.add(spec).artifact_id;
  auto conn = archive_.database().session();
  return *conn.scalar<std::string>(
      "SELECT b.relative_key FROM message_artifacts m JOIN blobs b ON b.id = m.raw_blob_id WHERE m.id = ?", id);
}

std::vector<std::string> BackupTest::root_entries() const {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(backup_root())) out.push_back(entry.path().filename().string());
  // A dot sorts before digits, so a ".creating-" folder comes ahead of a backup id such as
  // "20261201T...".
  std::sort(out.begin(), out.end());
  return out;
}

json::Json BackupTest::manifest_of(const std::string& backup_id) const {
  return json::parse(test::read_file(backup_root() / backup_id / BACKUP_MANIFEST)).value();
}

void BackupTest::write_manifest(const std::string& backup_id, const json::Json& manifest) const {
  const fs::path path = backup_root() / backup_id / BACKUP_MANIFEST;
  // Removing the old manifest first makes the written one a new file. Digests inside it are the
  // caller's to update.
  fs::remove(path);
  test::write_file(path, manifest.dump(2));
}

std::vector<fs::path> BackupTest::backup_blob_files(const std::string& backup_id) const {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(backup_root() / backup_id / "blobs")) {
    // The recursive walk also yields the key folders; skipping them lets the result's size be
    // compared with the number of blob rows.
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brevant::archive::test_backups
