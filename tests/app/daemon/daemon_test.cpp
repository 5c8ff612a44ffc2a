// The sync daemon against a stub service: what a run records, the schedule
// under a test clock, the PID file's claims and the stop of another process,
// the log's rolling, and the daemon started for real in the background.
#include "app/daemon/daemon_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/files.h"

namespace brevant::daemon {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;
using test::FakeModelServer;
using test::FakeReply;

// A stub of the service's two sync routes; the job's final payload is set by the test.
class StubService {
 public:
  // The POST that starts a sync gets a fixed 202 with job j1, and any other request gets the
  // current reply. The reply is looked up at each request, so answer() takes effect on the next
  // poll without a new handler.
  StubService() {
    server.set_handler([this](const test::FakeRequest& r) {
      if (r.method == "POST" && r.path == "/api/v2/sync") return FakeReply{.status = 202, .body = R"({"job_id":"j1"})"};
      std::lock_guard lock(mutex);
      return reply;
    });
  }
  void answer(FakeReply r) {
    std::lock_guard lock(mutex);
    reply = std::move(r);
  }
  // Counts the POST requests only, which is one for each sync started, and leaves out the polls of
  // the job.
  std::size_t starts() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "POST";
    return n;
  }
  FakeModelServer server;
  std::mutex mutex;
  // The default is a job already finished with no mailboxes, so a run ends at its first poll with
  // zero new messages.
  FakeReply reply{.status = 200, .body = R"({"job_id":"j1","status":"succeeded","result":{"mailboxes":[]}})"};
};

std::shared_ptr<config::Settings> settings_for(int port, std::int64_t interval = 300) {
  auto s = std::make_shared<config::Settings>();
  s->api.host = "127.0.0.1";
  s->api.port = port;
  s->fetch.interval = interval;
  return s;
}

Json read_json(const fs::path& path) { return json::parse(files::read_text(path)).value_or(Json()); }

std::string read_text(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? files::read_text(path) : std::string();
}

// The struct starts zeroed, so a path that cannot be read gives mode 0 and fails the comparison.
// The mask drops the file type bits and keeps the permissions.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Gives each test its own state directory, stub service and captured output. options() ties the
// three together, and a test changes single fields before it builds the daemon.
class Daemon : public ::testing::Test {
 protected:
  DaemonOptions options(std::int64_t interval = 300) {
    DaemonOptions o;
    o.state_dir = state_;
    o.settings = settings_for(stub_.server.port(), interval);
    o.echo = &echo_;
    o.poll_interval = 0.01;
    return o;
  }
  test::TempDir dir_;
  // Only the temporary directory exists at this point, so canonical() is applied to it and not to
  // "state", which the daemon makes itself. dir_ has to be declared before this member, as its
  // path is used here.
  fs::path state_ = fs::canonical(dir_.path()) / "state";
  StubService stub_;
  std::ostringstream echo_;
};

TEST_F(Daemon, ParsePidAcceptsOnlyPositiveIntegers) {
  EXPECT_EQ(parse_pid("123"), 123);
  EXPECT_EQ(parse_pid(" 42\n"), 42);
  // Zero and negative numbers matter most: kill() takes them as process groups or as every
  // process, not as one process. Space around the number is trimmed but space inside is refused,
  // and 9999999999 does not fit a 32-bit pid_t.
  for (const char* bad : {"0", "-1", "-0", "abc", "", "1.5", "+3", "12 34", "9999999999"})
    EXPECT_EQ(parse_pid(bad), std::nullopt) << bad;
}

TEST_F(Daemon, RunsRecordTheirOutcome) {
  DaemonService daemon(options());
  // Building the service is enough to create both directories, with access for the owner only.
  EXPECT_EQ(mode_of(state_), 0700u);
  EXPECT_EQ(mode_of(state_ / "logs"), 0700u);
  struct Case {
    FakeReply reply;
    std::string status;
    Json value;  // new_count, or the error text
  };
  // The counts of the mailboxes are added up and a missing fetched_count adds nothing: 2 + 5 + 0 =
  // 7. A result that is missing altogether counts as 0. A failed job with a null error gets a
  // default text. In the last case the start is accepted and the poll gets the 409, whose detail
  // is recorded as compact JSON text.
  const std::vector<Case> cases{
      {{.status = 200,
        .body = R"({"status":"succeeded","result":{"mailboxes":[{"fetched_count":2},{"fetched_count":5},{}]}})"},
       "running",
       7},
      // A cancelled job still counts as a run with its result.
      {{.status = 200, .body = R"({"status":"cancelled","result":{"mailboxes":[{"fetched_count":1}]}})"}, "running", 1},
      {{.status = 200, .body = R"({"status":"succeeded"})"}, "running", 0},
      {{.status = 200, .body = R"({"status":"failed","error":null})"}, "error", "同步任务失败"},
      {{.status = 200, .body = R"({"status":"failed","error":"IMAP 登录失败"})"}, "error", "IMAP 登录失败"},
      {{.status = 409, .body = R"({"detail":{"code":"sync.running","message":"同步进行中","params":{}}})"},
       "error",
       R"({"code":"sync.running","message":"同步进行中","params":{}})"},
  };
  for (const auto& c : cases) {
    stub_.answer(c.reply);
    daemon.fetch_and_process();
    // The status is read back from disk after each run, so this checks what another process would
    // see.
    Json status = read_json(daemon.status_file());
    EXPECT_EQ(status["status"], c.status) << c.reply.body;
    EXPECT_EQ(status["pid"], ::getpid());
    EXPECT_TRUE(status.contains("updated_at"));
    if (c.status == "running") {
      EXPECT_EQ(status["new_count"], c.value) << c.reply.body;
      EXPECT_TRUE(status.contains("last_fetch"));
      EXPECT_FALSE(status.contains("error"));
    } else {
      EXPECT_EQ(status["error"], c.value) << c.reply.body;
    }
  }
  EXPECT_EQ(mode_of(daemon.status_file()), 0600u);
  // The log is read once after the loop because the lines of all runs stay in it: the 7 comes from
  // the first case and the default error text from the null error.
  const std::string log = read_text(daemon.log_file());
  EXPECT_NE(log.find("] [INFO] UID 增量同步完成，归档 7 封新邮件\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [ERROR] 收取邮件失败: 同步任务失败\n"), std::string::npos) << log;
  EXPECT_EQ(mode_of(daemon.log_file()), 0600u);
  // The same lines, trimmed, on standard output.
  EXPECT_NE(echo_.str().find("] [INFO] 开始收取邮件...\n"), std::string::npos);

  // Nothing listening: the client's own text.
  auto o = options();
  o.settings = settings_for(test::free_loopback_port());
  DaemonService unreachable(o);
  unreachable.fetch_and_process();
  EXPECT_EQ(read_json(unreachable.status_file())["error"], clients::kNoConnection);
}

TEST_F(Daemon, LogRollsBeforeALineWouldPassTheCap) {
  DaemonService daemon(options());
  daemon.log("first");
  const std::string first = read_text(daemon.log_file());
  // Fill up to a few bytes below the cap.
  {
    std::ofstream out(daemon.log_file(), std::ios::app | std::ios::binary);
    // This brings the file to exactly 10 bytes below the cap. The next message alone has 22
    // characters, before its time and level, so it cannot fit.
    out << std::string(DAEMON_LOG_MAX_BYTES - first.size() - 10, 'x');
  }
  const auto full = fs::file_size(daemon.log_file());
  daemon.log("this line does not fit");
  const fs::path old = daemon.log_file().string() + ".1";
  // The full file is moved whole, so its size is unchanged and it still starts with the first
  // line. The line that did not fit is found only in the fresh file.
  EXPECT_EQ(fs::file_size(old), full);
  EXPECT_EQ(read_text(old).substr(0, first.size()), first);
  const std::string fresh = read_text(daemon.log_file());
  EXPECT_NE(fresh.find("] [INFO] this line does not fit\n"), std::string::npos);
  EXPECT_EQ(fresh.find("first"), std::string::npos);
  EXPECT_EQ(mode_of(old), 0600u);
  // A line that fits is appended.
  daemon.log("second", "ERROR");
  EXPECT_NE(read_text(daemon.log_file()).find("] [ERROR] second\n"), std::string::npos);
}

// The schedule's time under the test's control: every wait returns at once
// at its deadline (or at `jump` for the first), recorded, until `limit`
// waits were made; then it waits for the stop.
class TestClock final : public ScheduleClock {
 public:
  explicit TestClock(int limit, std::optional<std::chrono::seconds> jump = std::nullopt) : limit_(limit), jump_(jump) {}
  // The test thread reads the deadlines while the daemon uses the clock, so the clock's state has
  // a mutex of its own, apart from the one the daemon passes to wait_until.
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void wait_until(TimePoint deadline, std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  const std::function<bool()>& stopped) override {
    {
      std::lock_guard guard(mutex_);
      if (static_cast<int>(deadlines_.size()) < limit_) {
        // Deadlines are kept as seconds since the clock's start, so a test can compare them with
        // plain values such as 30 and 60.
        deadlines_.push_back(std::chrono::duration_cast<std::chrono::seconds>(deadline - start_));
        // The size is 1 only just after the first deadline was added, so the jump applies once.
        // With a jump of 95 s the first wait for 30 s returns with the time at 95 s; later waits
        // return exactly at their deadline.
        now_ = deadlines_.size() == 1 && jump_ ? start_ + *jump_ : deadline;
        return;
      }
    }
    // The guard on mutex_ has ended by here, so now() and deadlines() stay usable while this
    // blocks. The caller's lock is released during the wait, and the predicate covers a stop that
    // was asked for before the wait began.
    wake.wait(lock, stopped);
  }
  std::vector<std::chrono::seconds> deadlines() {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }

 private:
  std::mutex mutex_;
  const TimePoint start_ = TimePoint(std::chrono::hours(1000));
  // Copies start_, so it has to be declared after it.
  TimePoint now_ = start_;
  int limit_;
  std::optional<std::chrono::seconds> jump_;
  std::vector<std::chrono::seconds> deadlines_;
};

TEST_F(Daemon, ScheduleRunsEveryIntervalOfAtLeastThirtySeconds) {
  // Three waits return at once and the fourth blocks until the stop, which fixes the number of
  // recorded deadlines at three.
  auto clock = std::make_shared<TestClock>(3);
  auto o = options(10);
  o.clock = clock;
  DaemonService daemon(o);
  // The configured 10 seconds are raised to the minimum of 30, which is why the deadlines below
  // are 30 apart.
  EXPECT_EQ(daemon.interval_seconds(), 30);
  // start() does not return until the daemon is stopped, so it needs a thread of its own.
  std::jthread foreground([&] { daemon.start(); });
  ASSERT_TRUE(stub_.server.wait_for_requests(4, 30s));  // the direct run and at least one scheduled
  // Stopping earlier could cut the list of deadlines short. The loop gives up after 3000 waits of
  // 10 ms, about 30 seconds, and the comparison below then fails.
  for (int i = 0; i < 3000 && clock->deadlines().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  daemon.stop();
  foreground.join();
  EXPECT_EQ(clock->deadlines(), (std::vector<std::chrono::seconds>{30s, 60s, 90s}));
  EXPECT_GE(stub_.starts(), 2u);
  const std::string log = read_text(daemon.log_file());
  EXPECT_NE(log.find("定时任务已设置: 每 30 秒收取一次邮件"), std::string::npos);
  EXPECT_NE(log.find("守护进程已停止"), std::string::npos);
  EXPECT_EQ(read_json(daemon.status_file())["status"], "stopped");
  // stop() leaves the PID file for stop_daemon.
  EXPECT_EQ(parse_pid(read_text(daemon.pid_file())), ::getpid());
}

TEST_F(Daemon, MissedRunsAreNotMadeUp) {
  // The first wake comes 95 s late: the next run is due at 120, not 60 and 90.
  auto clock = std::make_shared<TestClock>(2, 95s);
  auto o = options();
  o.settings = settings_for(stub_.server.port(), 30);
  o.clock = clock;
  DaemonService daemon(o);
  std::jthread foreground([&] { daemon.start(); });
  for (int i = 0; i < 3000 && clock->deadlines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  daemon.stop();
  foreground.join();
  // The next deadline stays on the multiples of 30 counted from the start: after a wake at 95 that
  // is 120, and not 125, which is 30 seconds after the late wake.
  EXPECT_EQ(clock->deadlines(), (std::vector<std::chrono::seconds>{30s, 120s}));
}

// A process whose command line looks like this program's daemon and that
// ignores SIGTERM.
pid_t stubborn_daemon_lookalike(const fs::path& log) {
  // The words after the script become the shell's $0, $1 and $2. They do nothing in the script,
  // but they appear in the process's command line, which is what makes it pass for a daemon.
  return test::spawn_logged(
      {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done", "brevant-lookalike", "daemon", "start"}, log);
}

TEST_F(Daemon, PidFileClaimsAndStopsOfOtherProcesses) {
  DaemonService daemon(options());
  // Stale contents never block a start and are replaced.
  for (const std::string& stale : std::vector<std::string>{"abc", "0", "-1", std::to_string(::getpid())}) {
    files::atomic_write(daemon.pid_file(), stale);
    EXPECT_NO_THROW(daemon.write_pid()) << stale;
    EXPECT_EQ(read_text(daemon.pid_file()), std::to_string(::getpid())) << stale;
    EXPECT_EQ(mode_of(daemon.pid_file()), 0600u);
  }
  EXPECT_FALSE(daemon.stop_daemon());  // our own process is no daemon: the file goes
  EXPECT_FALSE(fs::exists(daemon.pid_file()));
  EXPECT_FALSE(daemon.stop_daemon());  // no file at all

  pid_t other = stubborn_daemon_lookalike(dir_.path() / "lookalike.log");
  // Just after the spawn the child may not yet show its new command line, so this polls for up to
  // 30 seconds before the PID file names it.
  for (int i = 0; i < 300 && !is_brevant_daemon(other); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(is_brevant_daemon(other));
  files::atomic_write(daemon.pid_file(), std::to_string(other));
  try {
    daemon.write_pid();
    // ADD_FAILURE goes on where FAIL would return, so the lookalike is still stopped further down
    // and does not outlive the test.
    ADD_FAILURE() << "claimed while another daemon runs";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "brevant 守护进程已在运行 (PID: " + std::to_string(other) + ")");
  }
  try {
    // The half second given here reappears in the expected message. The PID file stays because the
    // process still runs; without it a second daemon could start beside the first.
    daemon.stop_daemon(0.5, 0.05);
    ADD_FAILURE() << "stopped a process that ignores SIGTERM";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "守护进程 PID " + std::to_string(other) + " 在 0.5s 内未退出；PID 文件已保留");
  }
  EXPECT_EQ(read_text(daemon.pid_file()), std::to_string(other));
  // A status naming it reads as the document itself while it runs.
  files::atomic_write(daemon.status_file(), R"({"status":"running","pid":)" + std::to_string(other) + "}");
  EXPECT_EQ((*daemon.get_status())["status"], "running");
  test::stop_child(other, 100ms);

  // Once it is gone: the status reads as stopped, the stale file is cleared.
  EXPECT_EQ(daemon.get_status(), Json::parse(R"({"status":"stopped","message":"进程已终止"})"));
  // Asking with kill() whether PID 0 or -1 is alive would reach whole groups of processes and
  // could succeed, so such a status must read as stopped without it.
  for (const char* pid : {"0", "-1"}) {
    files::atomic_write(daemon.status_file(), std::string(R"({"status":"running","pid":)") + pid + "}");
    EXPECT_EQ((*daemon.get_status())["status"], "stopped") << pid;
  }
  // A status that does not parse reads as no status at all. The PID file still names the lookalike
  // that has ended, so the stop below finds nothing to stop and removes the file.
  files::atomic_write(daemon.status_file(), "{not json");
  EXPECT_EQ(daemon.get_status(), std::nullopt);
  EXPECT_FALSE(daemon.stop_daemon());
  EXPECT_FALSE(fs::exists(daemon.pid_file()));
}

TEST_F(Daemon, StartedInTheBackgroundAndStopped) {
  // The host program runs the daemon with the settings of its environment.
  env::ScopedOverride env;
  const fs::path home = fs::canonical(dir_.path()) / "home";
  fs::create_directories(home);
  env.set("HOME", home.string());
  env.set("BREVANT_ENV_FILE", (home / "none.env").string());
  env.set("BREVANT_API_HOST", "127.0.0.1");
  env.set("BREVANT_API_PORT", std::to_string(stub_.server.port()));
  env.unset("BREVANT_API_TOKEN");
  // Set before the start, because the daemon makes its first run right away and not after the
  // first interval.
  stub_.answer({.status = 200, .body = R"({"status":"succeeded","result":{"mailboxes":[{"fetched_count":3}]}})"});
  const fs::path state = home / ".brevant";

  pid_t child = start_daemon_background(fs::path(BREVANT_DAEMON_HOST), state);
  ASSERT_GT(child, 0);
  DaemonOptions o = options();
  // options() points at the fixture's state directory, but the background daemon writes below its
  // own home, so the control object has to be moved there.
  o.state_dir = state;
  DaemonService control(o);
  Json status;
  for (int i = 0; i < 1000; ++i) {
    auto got = control.get_status();
    // Only a status with a finished fetch is kept. If none comes within 1000 waits of 20 ms, about
    // 20 seconds, status stays null and the next check fails with the log as its message.
    if (got && got->contains("last_fetch")) {
      status = *got;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status["status"], "running") << read_text(control.log_file());
  EXPECT_EQ(status["new_count"], 3);
  EXPECT_EQ(status["pid"], child);
  EXPECT_EQ(parse_pid(read_text(control.pid_file())), child);
  EXPECT_NE(read_text(control.log_file()).find("UID 增量同步完成，归档 3 封新邮件"), std::string::npos);

  EXPECT_TRUE(control.stop_daemon());
  int wstatus = 0;
  EXPECT_EQ(::waitpid(child, &wstatus, 0), child);
  // A normal exit with code 0 shows that the daemon ended by its own shutdown; a process killed by
  // a signal would not pass WIFEXITED.
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << read_text(control.log_file());
  EXPECT_FALSE(fs::exists(control.pid_file()));
  // The file itself holds the "stopped" the daemon wrote on its way out. get_status() below gives
  // the fixed answer for a process that is gone, so the two are checked apart.
  EXPECT_EQ(read_json(control.status_file())["status"], "stopped");
  EXPECT_EQ(control.get_status(), Json::parse(R"({"status":"stopped","message":"进程已终止"})"));
  EXPECT_NE(read_text(control.log_file()).find("守护进程已停止"), std::string::npos);
}

}  // namespace
}  // namespace brevant::daemon
