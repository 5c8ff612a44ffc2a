// The real program: `brevant api serve` started as a child process on an
// ephemeral port, driven over loopback and stopped with SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string_view>
#include <thread>

#include "api/http_client.h"
#include "app/account_registry.h"
#include "core/config/env_file.h"
#include "support/archive_builder.h"
#include "support/child_process.h"
#include "storage/schema.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Started {
  pid_t pid = -1;
  int port = 0;
};

class ServiceProcess : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "archive"; }
  fs::path out_file() const { return dir_.path() / "out.txt"; }
  fs::path err_file() const { return dir_.path() / "err.txt"; }

  // Starts `brevant api serve --host <host> --port <port>`; does not wait.
  Started launch(const std::string& host, const std::string& token, const fs::path& web = {}) {
    Started s;
    s.port = free_loopback_port();
    std::vector<std::string> env = {
        "HOME=" + dir_.path().string(),
        "PATH=/usr/bin:/bin",
        "BREVANT_ENV_FILE=" + (dir_.path() / "env").string(),
        "BREVANT_ARCHIVE_DATA_ROOT=" + root().string(),
        "BREVANT_ARCHIVE_BACKUP_ROOT=" + (dir_.path() / "backups").string(),
        "BREVANT_WEB_STATIC_DIR=" + (web.empty() ? (dir_.path() / "no-web").string() : web.string()),
        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1",
    };
    if (!token.empty()) env.push_back("BREVANT_API_TOKEN=" + token);
    const PreparedExec program({BREVANT_BINARY, "api", "serve", "--host", host, "--port", std::to_string(s.port)},
                               std::move(env));
    const std::string out = out_file().string();
    const std::string err = err_file().string();
    s.pid = ::fork();
    if (s.pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // Raw calls: this child of a threaded process has one thread, and the
      // library's wrappers would signal the others it no longer has.
      if (user_ && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                    ::syscall(SYS_setresgid, *user_, *user_, *user_) != 0 ||
                    ::syscall(SYS_setresuid, *user_, *user_, *user_) != 0)) {
        ::_exit(126);
      }
      program.exec();
    }
    return s;
  }

  bool wait_healthy(Started& s) {
    return wait_until_ready(s.pid, [&] { return http_get(s.port, "/health").status == 200; }, 60s) ==
           ChildStart::ready;
  }

  // Exit status of a child that ends by itself.
  int wait_exit(pid_t& pid, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    stop_child(pid, 1s);
    return -1;
  }

  // A request the service's stop cuts short: SIGTERM goes once `at` holds,
  // then the service's exit is waited for (a hang guard, not a measure).
  // When `at` never held, the service is killed so the request ends.
  struct CutByStop {
    bool reached = false;
    int exit_status = -1;
    HttpAnswer answer;
  };
  CutByStop sigterm_during(Started& s, const std::function<HttpAnswer()>& request, const std::function<bool()>& at,
                           std::chrono::seconds reach_limit) {
    CutByStop cut;
    std::thread asking([&] { cut.answer = request(); });
    cut.reached = eventually(at, reach_limit);
    if (cut.reached && ::kill(s.pid, SIGTERM) == 0) {
      cut.exit_status = wait_exit(s.pid, 90s);
    } else {
      stop_child(s.pid, 1s);
    }
    asking.join();
    return cut;
  }

  void expect_stopping(const CutByStop& cut) {
    EXPECT_TRUE(cut.reached) << read_file(err_file());
    EXPECT_EQ(cut.exit_status, 0) << read_file(err_file());
    EXPECT_EQ(cut.answer.status, 503) << cut.answer.body;
    EXPECT_NE(cut.answer.body.find("service.stopping"), std::string::npos) << cut.answer.body;
  }

  // Whether some process holds the archive root's writer lock.
  bool lock_held() const {
    const int fd = ::open((root() / ".writer.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  // Messages "kept 0", "kept 1", … in INBOX, written as the service would.
  void add_kept_messages(int count) {
    ArchiveBuilder builder(root());
    for (int i = 0; i < count; ++i) {
      builder.add({.subject = "kept " + std::to_string(i), .message_id = "<kept" + std::to_string(i) + "@x>"},
                  location(i + 1));
    }
  }

  // A service started over `kept` messages that has backed them up over
  // HTTP: the backup's id, empty when the start or the backup failed.
  std::string serve_backed_up(int kept, Started& s) {
    add_kept_messages(kept);
    s = launch("127.0.0.1", "");
    if (!wait_healthy(s)) return "";
    return make_backup(s.port);
  }

  // The id of a backup made over HTTP; empty when it failed.
  std::string make_backup(int port) {
    const HttpAnswer created = api_call(port, "POST", "/backups", "", {.timeout = 60s});
    EXPECT_EQ(created.status, 201) << created.body;
    return json::parse(created.body).value_or(json::Json()).value("id", "");
  }

  // The total of the message list; -1 without an answer.
  std::int64_t total_of(int port) {
    const HttpAnswer answer = api_call(port, "GET", "/messages", "", {.timeout = 30s});
    const json::Json value = json::parse(answer.body).value_or(json::Json());
    EXPECT_TRUE(value.is_object()) << answer.status << " " << answer.body << "\n" << read_file(err_file());
    return value.is_object() ? value.value("total", std::int64_t{-1}) : std::int64_t{-1};
  }

  bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return condition();
  }

  // Run as root (these machines' tests are), the service runs as the
  // unprivileged user, owning the test's folder: as the service's user a
  // file's mode then counts, as it does for every real user. Empty, or why
  // that user cannot run the service here (a checkout or temporary folder
  // inside a folder only root may enter).
  std::string run_unprivileged() {
    if (::geteuid() != 0) return "";
    const uid_t user = 65534;
    if (::lchown(dir_.path().c_str(), user, user) != 0) return "cannot give the test's folder to uid 65534";
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (::lchown(entry.path().c_str(), user, user) != 0) return "cannot give " + entry.path().string() + " away";
    }
    const std::string folder = dir_.path().string();
    const pid_t probe = ::fork();
    if (probe == 0) {
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, user, user, user) != 0 ||
          ::syscall(SYS_setresuid, user, user, user) != 0) {
        ::_exit(2);
      }
      ::_exit(::access(BREVANT_BINARY, X_OK) == 0 && ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : 1);
    }
    int status = -1;
    if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return "uid 65534 cannot run " + std::string(BREVANT_BINARY) + " in " + folder;
    }
    user_ = user;
    return "";
  }

  TempDir dir_;
  std::optional<uid_t> user_;  // the service's user when not this process's
};

TEST_F(ServiceProcess, ServesRefusesAndShutsDownInOrder) {
  const fs::path web = dir_.path() / "web";
  write_file(web / "index.html", "<!doctype html><title>app</title>");
  write_file(web / "assets" / "x.js", "1");
  Started s = launch("127.0.0.1", "", web);
  ASSERT_TRUE(wait_healthy(s)) << read_file(err_file());
  EXPECT_NE(read_file(out_file()).find("brevant local server listening on http://127.0.0.1:" + std::to_string(s.port)),
            std::string::npos)
      << read_file(out_file());
  EXPECT_EQ(read_file(out_file()).find("bootstrap"), std::string::npos);

  HttpAnswer health = http_get(s.port, "/health");
  EXPECT_EQ(health.body, R"({"ok":true,"version":"0.4.0"})");

  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  HttpAnswer no_length = http_raw(s.port, "POST /api/v2/sync HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(no_length.status, 411) << no_length.raw;
  EXPECT_FALSE(no_length.has("content-security-policy"));
  EXPECT_FALSE(no_length.has("x-content-type-options"));

  HttpCall big;
  big.method = "POST";
  big.target = "/api/v2/sync";
  big.headers = {{"Content-Type", "application/json"}};
  big.body = "[" + std::string(2 * 1048576, ' ') + "]";
  HttpAnswer too_large = http_call(s.port, big);
  EXPECT_EQ(too_large.status, 413);
  auto body = json::parse(too_large.body);
  ASSERT_TRUE(body) << too_large.raw.substr(0, 300);
  EXPECT_EQ((*body)["detail"]["params"]["limit"], 1048576);

  // A path that only contains an upload route's name, with a 2 GiB body
  // announced and none sent: refused on the header alone.
  HttpAnswer unknown = http_raw(s.port, "POST /api/v2/nothing/cloud-attachments HTTP/1.1\r\n" + host +
                                            "Content-Length: 2147483648\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(unknown.status, 413) << unknown.raw;

  HttpCall foreign;
  foreign.target = "/health";
  foreign.add_host = false;
  foreign.headers = {{"Host", "evil.example"}};
  EXPECT_EQ(http_call(s.port, foreign).status, 400);

  EXPECT_EQ(http_get(s.port, "/app/index.html").header("cache-control"), "no-cache");
  EXPECT_EQ(http_get(s.port, "/app/assets/x.js").header("cache-control"), "public, max-age=31536000, immutable");

  // The warm-up takes the writer lock soon after start.
  EXPECT_TRUE(eventually([&] { return lock_held(); })) << read_file(err_file());

  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(s.pid), 0) << read_file(err_file());
  EXPECT_FALSE(lock_held());

  // A second start on the same root takes the lock again.
  Started again = launch("127.0.0.1", "");
  ASSERT_TRUE(wait_healthy(again)) << read_file(err_file());
  EXPECT_TRUE(eventually([&] { return lock_held(); })) << read_file(err_file());
  ASSERT_EQ(::kill(again.pid, SIGINT), 0);
  EXPECT_EQ(wait_exit(again.pid), 0) << read_file(err_file());
}

TEST_F(ServiceProcess, WildcardBindNeedsALongToken) {
  struct Case {
    const char* name;
    std::string token;
    int status;  // -1: starts and serves
    const char* message;
  };
  const Case cases[] = {
      {"no token", "", 1, "Error: 绑定非本机地址前必须设置 BREVANT_API_TOKEN"},
      {"31 characters", std::string(31, 'a'), 1,
       "Error: 绑定非本机地址时 BREVANT_API_TOKEN 至少需要 32 个字符（当前 31 个），弱 token 可被局域网暴力猜出"},
      {"32 characters", std::string(32, 'a'), -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s = launch("0.0.0.0", c.token);
    if (c.status >= 0) {
      EXPECT_EQ(wait_exit(s.pid), c.status);
      EXPECT_EQ(read_file(err_file()).rfind(c.message, 0), 0u) << read_file(err_file());
      EXPECT_EQ(read_file(out_file()).find("listening"), std::string::npos);
      EXPECT_EQ(http_get(s.port, "/health").status, 0);  // nothing was listening
      continue;
    }
    ASSERT_TRUE(wait_healthy(s)) << read_file(err_file());
    EXPECT_NE(read_file(out_file()).find("brevant local server listening on http://127.0.0.1:" + std::to_string(s.port)),
              std::string::npos);
    HttpCall any_host;
    any_host.target = "/health";
    any_host.add_host = false;
    any_host.headers = {{"Host", "my-box.lan:" + std::to_string(s.port)}};
    EXPECT_EQ(http_call(s.port, any_host).status, 200);
    EXPECT_EQ(http_get(s.port, "/api/v1/session").status, 401);  // no loopback trust with a token
    ::kill(s.pid, SIGTERM);
    EXPECT_EQ(wait_exit(s.pid), 0) << read_file(err_file());
  }
}

// A service killed with SIGKILL at some point of a restore started over HTTP
// (a spread of delays after the request went out, so that kills land in
// preparation, around the swap and after the end), then started again: the
// archive is the one before the restore or the restored one, the integrity
// check is clean, and the next restore works.
TEST_F(ServiceProcess, AServiceKilledDuringARestoreStartsWithAWholeArchive) {
  constexpr int kBackedUp = 3;
  Started s;
  const std::string id = serve_backed_up(kBackedUp, s);
  ASSERT_FALSE(id.empty()) << read_file(err_file());
  const std::string phrase = "restore_v2_backup:" + id;

  std::int64_t total = kBackedUp;
  // A restore of this archive takes some tens of milliseconds.
  for (const int delay_ms : {0, 3, 6, 10, 15, 20, 25, 30, 40, 50, 70, 100}) {
    SCOPED_TRACE("kill after " + std::to_string(delay_ms) + " ms");
    {
      ArchiveBuilder builder(root());
      builder.add({.subject = "later " + std::to_string(delay_ms),
                   .message_id = "<later" + std::to_string(delay_ms) + "@x>"},
                  location(100 + delay_ms));
    }
    ++total;
    ASSERT_EQ(total_of(s.port), total);
    std::thread request([&] {
      api_call(s.port, "POST", "/backups/" + id + "/restore", "", {.extra = {{"X-Brevant-Confirm", phrase}}, .timeout = 30s});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    request.join();

    s = launch("127.0.0.1", "");
    ASSERT_TRUE(wait_healthy(s)) << read_file(err_file());
    const std::int64_t now = total_of(s.port);
    EXPECT_TRUE(now == total || now == kBackedUp) << now;
    if (now == kBackedUp) total = kBackedUp;
    const HttpAnswer integrity = api_call(s.port, "GET", "/integrity?force=true", "", {.timeout = 60s});
    EXPECT_EQ(json::parse(integrity.body).value_or(json::Json()).value("ok", false), true) << integrity.body;
    for (const auto& entry : fs::directory_iterator(root() / "data")) {
      EXPECT_EQ(entry.path().filename().string().find(".restore-"), std::string::npos) << entry.path();
    }
  }
  const HttpAnswer last = api_call(s.port, "POST", "/backups/" + id + "/restore", "",
                                   {.extra = {{"X-Brevant-Confirm", phrase}}, .timeout = 60s});
  EXPECT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(total_of(s.port), kBackedUp);
  ::kill(s.pid, SIGTERM);
  EXPECT_EQ(wait_exit(s.pid), 0) << read_file(err_file());
}

// A SIGTERM while a restore, or a verification, reads the database file of a
// large backup. The backup is made here and its file then grown to 1 TiB (a
// sparse file, its manifest saying that size): reading it for its digest
// takes minutes, so the signal lands inside that read. The service answers
// with its stop and exits; the archive is the one before, whole, and no work
// file is left.
TEST_F(ServiceProcess, ASigtermWhileALargeBackupIsReadEndsTheReadAndLeavesTheArchiveAsItWas) {
  constexpr int kBackedUp = 3;
  Started s;
  const std::string id = serve_backed_up(kBackedUp, s);
  ASSERT_FALSE(id.empty()) << read_file(err_file());
  {
    ArchiveBuilder builder(root());
    builder.add({.subject = "later", .message_id = "<later@x>"}, location(100));
  }
  const fs::path backup = dir_.path() / "backups" / id;
  const fs::path snapshot = backup / "archive.db";
  constexpr std::int64_t kLarge = std::int64_t{1} << 40;
  ASSERT_EQ(::truncate(snapshot.c_str(), kLarge), 0);
  json::Json manifest = json::parse(read_file(backup / "manifest.json")).value_or(json::Json());
  ASSERT_TRUE(manifest.is_object());
  manifest["database"]["size"] = kLarge;
  write_file(backup / "manifest.json", manifest.dump());
  const auto entries_of = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> backup_before = entries_of(backup);
  // The service has the backup's database file open: it reads it.
  const auto reading_snapshot = [&] {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(s.pid) + "/fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec) == snapshot) return true;
    }
    return false;
  };

  struct Case {
    const char* method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  for (const Case& c : {Case{"POST", "/backups/" + id + "/restore", {{"X-Brevant-Confirm", "restore_v2_backup:" + id}}},
                        Case{"GET", "/backups/" + id + "/verify", {}}}) {
    SCOPED_TRACE(c.target);
    // Its guard far below the time the read takes.
    const CutByStop cut = sigterm_during(
        s, [&] { return api_call(s.port, c.method, c.target, "", {.extra = c.headers, .timeout = 300s}); },
        reading_snapshot, 120s);
    expect_stopping(cut);
    if (!cut.reached) return;
    for (const auto& name : entries_of(root() / "data")) {
      EXPECT_TRUE(name == "brevant.db" || name == "brevant.db-wal" || name == "brevant.db-shm") << name;
    }
    EXPECT_EQ(entries_of(backup), backup_before);

    s = launch("127.0.0.1", "");
    ASSERT_TRUE(wait_healthy(s)) << read_file(err_file());
    EXPECT_EQ(total_of(s.port), kBackedUp + 1);
    const HttpAnswer integrity = api_call(s.port, "GET", "/integrity?force=true", "", {.timeout = 60s});
    EXPECT_EQ(json::parse(integrity.body).value_or(json::Json()).value("ok", false), true) << integrity.body;
  }
  ::kill(s.pid, SIGTERM);
  EXPECT_EQ(wait_exit(s.pid), 0) << read_file(err_file());
}

// A SIGTERM while an import waits to publish its first messages, another
// program holding the database's write lock: the service answers the import
// with its stop and exits without the busy time-out (two minutes), nothing
// published and no work file left; the next start imports the whole pack.
TEST_F(ServiceProcess, ASigtermDuringAnImportEndsItAndLeavesTheArchiveWhole) {
  constexpr int kMessages = 150;
  {
    ArchiveBuilder builder(root());
    for (int i = 0; i < kMessages; ++i) {
      builder.add({.subject = "old " + std::to_string(i), .message_id = "<old" + std::to_string(i) + "@x>",
                   .date = "Mon, 01 Jun 2025 09:30:00 +0000"},
                  location(i + 1));
    }
  }
  const std::string password = "correct horse battery";
  Started s = launch("127.0.0.1", "");
  ASSERT_TRUE(wait_healthy(s)) << read_file(err_file());
  const HttpAnswer exported = api_call(
      s.port, "POST", "/cold-archive/export", json::Json{{"before", "2030-01-01"}, {"password", password}}.dump(),
      {.timeout = 300s});
  ASSERT_EQ(exported.status, 200) << exported.body;
  const std::string pack = json::parse(exported.body).value_or(json::Json()).value("pack_name", "");
  const HttpAnswer deleted =
      api_call(s.port, "POST", "/cold-archive/delete", json::Json{{"pack_name", pack}, {"password", password}}.dump(),
               {.extra = {{"X-Brevant-Confirm", "cold_archive_delete:" + pack}}, .timeout = 300s});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const fs::path db = root() / "data" / "brevant.db";
  const auto messages = [&] {
    auto conn = storage::Connection::open(db, {.create = false});
    return conn.scalar<std::int64_t>("SELECT COUNT(*) FROM message_artifacts").value_or(-1);
  };
  ASSERT_EQ(messages(), 0);

  const auto import_by_name = [&](int port) {
    const std::string b = "----stopping";
    HttpCall c;
    c.method = "POST";
    c.target = "/api/v2/cold-archive/import";
    c.headers = {{"Content-Type", "multipart/form-data; boundary=" + b}};
    for (const auto& [name, value] : {std::pair{"pack_name", pack}, std::pair{"password", password}}) {
      c.body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
                value + "\r\n";
    }
    c.body += "--" + b + "--\r\n";
    return http_call(port, c, "127.0.0.1", 300s);
  };
  // The import's messages are spooled and its container gone: it is at
  // its first publication, which waits for the lock.
  const auto publishing = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root() / "cold", ec)) {
      const fs::path work = entry.path();
      if (work.filename().string().rfind(".import-", 0) == 0 && fs::exists(work / "spool") &&
          !fs::exists(work / "container.zip")) {
        return true;
      }
    }
    return false;
  };
  auto holder = storage::Connection::open(db, {.create = false});
  holder.exec("BEGIN IMMEDIATE");
  // Its guard far below the busy time-out.
  const CutByStop cut = sigterm_during(s, [&] { return import_by_name(s.port); }, publishing, 300s);
  expect_stopping(cut);
  if (!cut.reached) return;
  holder.exec("ROLLBACK");
  EXPECT_EQ(messages(), 0);
  for (const auto& entry : fs::directory_iterator(root() / "cold")) {
    EXPECT_EQ(entry.path().filename().string().rfind(".", 0), std::string::npos) << entry.path();
  }
  {
    auto conn = storage::Connection::open(db, {.create = false});
    EXPECT_EQ(conn.scalar<std::string>("PRAGMA integrity_check"), "ok");
  }

  Started again = launch("127.0.0.1", "");
  ASSERT_TRUE(wait_healthy(again)) << read_file(err_file());
  const HttpAnswer imported = import_by_name(again.port);
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(json::parse(imported.body).value_or(json::Json()).value("imported", -1), kMessages) << imported.body;
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(wait_exit(again.pid), 0) << read_file(err_file());
  EXPECT_EQ(messages(), kMessages);
}

// Another program holds the database's write lock (a shell left inside a
// transaction) while a start has a migration to run: the warm-up waits for
// the lock, and a SIGTERM ends that wait instead of the busy time-out (two
// minutes) doing so. The archive is left as it was; the next start, with the
// lock free, migrates it.
TEST_F(ServiceProcess, ASigtermDuringAWarmUpWaitingForTheDatabaseEndsItAndLeavesTheArchiveWhole) {
  const fs::path db = root() / "data" / "brevant.db";
  fs::create_directories(db.parent_path());
  {
    auto conn = storage::Connection::open(db);
    conn.exec("PRAGMA journal_mode=WAL");
    auto tx = conn.begin_write();
    storage::schema::create_all(conn);
    conn.exec("DROP TABLE push_devices; DROP TABLE retired_artifact_ids; ALTER TABLE mailboxes DROP COLUMN object_id;");
    conn.exec("UPDATE archive_schema SET version = 15 WHERE id = 1");
    tx.commit();
  }
  auto holder = storage::Connection::open(db, {.create = false});
  holder.exec("BEGIN IMMEDIATE");

  Started s = launch("127.0.0.1", "");
  ASSERT_TRUE(wait_healthy(s)) << read_file(err_file());
  // The warm-up has the archive's writer lock, and so is at the database.
  ASSERT_TRUE(eventually([&] { return lock_held(); })) << read_file(err_file());
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  // Far below the busy time-out: a hang guard, not a measure.
  EXPECT_EQ(wait_exit(s.pid, 90s), 0) << read_file(err_file());
  EXPECT_FALSE(lock_held());
  holder.exec("ROLLBACK");
  {
    auto conn = storage::Connection::open(db, {.create = false});
    EXPECT_EQ(conn.scalar<std::int64_t>("SELECT version FROM archive_schema WHERE id = 1"), 15);
    EXPECT_EQ(conn.scalar<std::string>("PRAGMA integrity_check"), "ok");
  }

  Started again = launch("127.0.0.1", "");
  ASSERT_TRUE(wait_healthy(again)) << read_file(err_file());
  // Migrating meanwhile (503 archive.migrating), then serving.
  EXPECT_TRUE(eventually([&] { return api_call(again.port, "GET", "/messages", "", {.timeout = 60s}).status == 200; }))
      << read_file(err_file());
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(wait_exit(again.pid), 0) << read_file(err_file());
  auto conn = storage::Connection::open(db, {.create = false});
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT version FROM archive_schema WHERE id = 1"),
            storage::ARCHIVE_SCHEMA_VERSION);
}

// accounts.yaml that the service's user may not read (mode 000): the list, a
// create and a send each say so, naming the file, and the file is never
// written. (A read that failed this way used to answer 500 to all three.)
TEST_F(ServiceProcess, ARegistryTheServiceMayNotReadIsSaidAndLeftAsItIs) {
  if (const std::string why = run_unprivileged(); !why.empty()) GTEST_SKIP() << why;
  Started s = launch("127.0.0.1", "");
  ASSERT_TRUE(wait_healthy(s)) << read_file(err_file());
  const auto call = [&](const std::string& method, const std::string& target, const json::Json& body,
                        std::vector<std::pair<std::string, std::string>> extra = {}) {
    const HttpAnswer answer = api_call(s.port, method, target, body.is_null() ? "" : body.dump(),
                                       {.extra = std::move(extra), .timeout = 60s});
    return std::pair{answer.status, json::parse(answer.body).value_or(json::Json())};
  };
  const json::Json account = {{"email", "me@example.com"}, {"password", "secret"},
                              {"imap_server", "imap.example.com"}, {"smtp_server", "smtp.example.com"}};
  ASSERT_EQ(call("POST", "/accounts", account).first, 201) << read_file(err_file());
  auto [drafted, draft] =
      call("POST", "/drafts", {{"account", "me@example.com"}, {"to", {"you@x.test"}}, {"subject", "s"}});
  ASSERT_EQ(drafted, 201) << draft.dump();
  const std::string id = std::to_string(draft["id"].get<std::int64_t>());

  const fs::path registry = root() / "accounts.yaml";
  const std::string before = read_file(registry);
  ASSERT_NE(before.find("me@example.com"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(registry.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_.value_or(::geteuid()));  // written by the service's user
  fs::permissions(registry, fs::perms::none, fs::perm_options::replace);
  const std::string reason = "accounts.yaml 无法读取: open " + registry.string() + ": Permission denied";

  auto [listed, list] = call("GET", "/accounts", nullptr);
  EXPECT_EQ(listed, 200) << list.dump();
  EXPECT_EQ(list["items"], json::Json::array());
  EXPECT_EQ(list["registry_error"], reason) << list.dump();

  const json::Json other = {{"email", "other@example.com"}, {"password", "secret"},
                            {"imap_server", "imap.example.com"}, {"smtp_server", "smtp.example.com"}};
  auto [created, refused] = call("POST", "/accounts", other);
  EXPECT_EQ(created, 409) << refused.dump();
  EXPECT_EQ(refused["detail"]["code"], "account.registryError") << refused.dump();
  EXPECT_NE(refused.dump().find(registry.string()), std::string::npos) << refused.dump();

  auto [sent, send] = call("POST", "/drafts/" + id + "/send", nullptr, {{"X-Brevant-Confirm", "send_v2_draft:" + id}});
  EXPECT_EQ(sent, 409) << send.dump();
  EXPECT_NE(send.dump().find(reason), std::string::npos) << send.dump();
  EXPECT_EQ(call("GET", "/drafts/" + id, nullptr).second["status"], "editing");

  ::kill(s.pid, SIGTERM);
  EXPECT_EQ(wait_exit(s.pid), 0) << read_file(err_file());
  fs::permissions(registry, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(read_file(registry), before);
  EXPECT_EQ(config::read_env_file(dir_.path() / "env").size(), 1u);  // the first account's password alone
}

// Blocks until an event of the watch `inotify` matches (its mask and the
// file's name); false when none came within the limit.
bool wait_for_file_event(int inotify, const std::function<bool(std::uint32_t, std::string_view)>& matches,
                         std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buffer[16384];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{inotify, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(inotify, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && matches(event->mask, std::string_view(event->name))) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// A service killed with SIGKILL at each file step of a create with a
// password (the registry's temporary made, the registry renamed in, the env
// file's temporary made, the env file renamed in), then started again: no
// work file of either is left, no password sits in the env file without an
// entry naming it, and the registry holds the whole new entry or none of it.
TEST_F(ServiceProcess, AServiceKilledDuringARegistryWriteLeavesNoHalfOfIt) {
  const fs::path env_file = dir_.path() / "env";
  const auto temporary_of = [](std::string name) {
    return [prefix = "." + name + "."](std::uint32_t mask, std::string_view file) {
      return (mask & IN_CREATE) && file.starts_with(prefix) && file.ends_with(".tmp");
    };
  };
  const auto renamed_in = [](std::string name) {
    return [name](std::uint32_t mask, std::string_view file) { return (mask & IN_MOVED_TO) && file == name; };
  };
  struct Step {
    const char* name;
    fs::path dir;
    std::function<bool(std::uint32_t, std::string_view)> matches;
  };
  const Step steps[] = {
      {"registry temporary made", root(), temporary_of("accounts.yaml")},
      {"registry renamed in", root(), renamed_in("accounts.yaml")},
      {"env file temporary made", dir_.path(), temporary_of("env")},
      {"env file renamed in", dir_.path(), renamed_in("env")},
  };
  fs::create_directories(root());
  // The files as the next start leaves them: every work file gone, each
  // password named by an entry, the entry of `email` whole or absent.
  const auto check = [&](const std::string& email) {
    for (const fs::path& dir : {root(), dir_.path()}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
      }
    }
    const auto registry = app::AccountSet::load(root() / "accounts.yaml");
    std::set<std::string> named;
    if (registry) {
      EXPECT_TRUE(registry->problems().empty()) << read_file(root() / "accounts.yaml");
      for (const auto& entry : registry->accounts()) named.insert(entry.password_env);
      if (const auto entry = registry->find(email)) {
        EXPECT_EQ(entry->imap_server, "imap.example.com");
        EXPECT_EQ(entry->smtp_server, "smtp.example.com");
        EXPECT_FALSE(entry->password_env.empty());
      }
    }
    for (const auto& variable : config::read_env_file(env_file)) {
      EXPECT_TRUE(named.contains(variable.name))
          << variable.name << " has no entry:\n" << read_file(root() / "accounts.yaml");
    }
  };

  Started s = launch("127.0.0.1", "");
  ASSERT_TRUE(wait_healthy(s)) << read_file(err_file());
  int round = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string email = "r" + std::to_string(++round) + "@example.com";
    const int inotify = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify, 0);
    ASSERT_GE(::inotify_add_watch(inotify, step.dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::thread request([&, port = s.port] {
      api_call(port, "POST", "/accounts",
               json::Json{{"email", email}, {"password", "secret " + email}, {"imap_server", "imap.example.com"},
                          {"smtp_server", "smtp.example.com"}}
                   .dump(),
               {.timeout = 60s});
    });
    const bool reached = wait_for_file_event(inotify, step.matches, 60s);
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    request.join();
    ::close(inotify);
    EXPECT_TRUE(reached) << read_file(err_file());

    s = launch("127.0.0.1", "");
    ASSERT_TRUE(wait_healthy(s)) << read_file(err_file());
    // The first request that needs the archive waits for its start.
    EXPECT_EQ(api_call(s.port, "GET", "/accounts", "", {.timeout = 60s}).status, 200) << read_file(err_file());
    check(email);
  }
  ::kill(s.pid, SIGTERM);
  EXPECT_EQ(wait_exit(s.pid), 0) << read_file(err_file());
}

}  // namespace
}  // namespace brevant::test
