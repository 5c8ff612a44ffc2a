/*
 * Periodically asks the local HTTP service to sync, and provides the calls that launch, query and
 * stop the process doing so. start() claims the PID file, installs signal handling, starts the
 * schedule thread, makes the first run itself and then blocks on running_. Later runs come from
 * schedule_loop, each on its own thread, and report through the log and status files. stop() flips
 * the shared flags, cancels a run's wait and wakes both waiters; the destructor joins the threads.
 * Another process works through the files alone: it reads the PID, checks the command line,
 * signals and polls until the process is gone.
 */
#include "app/daemon/daemon_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <limits>

#include "core/config/env_file.h"
#include "core/notifiers/process_runner.h"
#include "utils/files.h"
#include "utils/regex.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::daemon {

namespace fs = std::filesystem;
using json::Json;

namespace {

// ---- Time -------------------------------------------------------------------

struct LocalNow {
  std::tm tm{};
  long micros = 0;
};

LocalNow local_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  LocalNow out;
  ::localtime_r(&seconds, &out.tm);
  // The remainder keeps only the part below one second: a count ending in 7123456 gives 123456.
  out.micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000);
  return out;
}

std::string format_tm(const std::tm& tm, const char* pattern) {
  char buf[64];
  // The formatted text and its terminator must fit in 64 bytes; strftime leaves the buffer's
  // contents unspecified otherwise.
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

// Local time in ISO 8601 without an offset; the fraction only when non-zero.
std::string local_iso_now() {
  const LocalNow now = local_now();
  std::string out = format_tm(now.tm, "%Y-%m-%dT%H:%M:%S");
  // Padded to six digits, so 4500 microseconds are written as ".004500".
  if (now.micros != 0) out += fmt::format(".{:06d}", now.micros);
  return out;
}

// ---- Files ------------------------------------------------------------------

// Made 0700 when missing and set to 0700 again; a failure here shows later,
// when a file in it cannot be written.
void private_dir(const fs::path& dir) {
  try {
    files::ensure_private_dir(dir, /*force_mode=*/true);
  } catch (const Error&) {
  }
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  // A missing file, something that is no regular file and a failed read all give nullopt, so
  // callers handle the three alike.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    return files::read_text(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Whether the process is gone: no such process, or only its zombie left.
bool process_gone(pid_t pid) {
  // Signal 0 only probes. ESRCH means there is no such process; EPERM means it exists under
  // another user, so that case goes on to the state check.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name stands in parentheses and may itself contain ")" or spaces, so the state
  // letter is located from the last one: in "42 (a) b) Z 1" it is two characters further on.
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// ---- The schedule's real clock ------------------------------------------------

class SteadyClock final : public ScheduleClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void wait_until(TimePoint deadline, std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  const std::function<bool()>& stopped) override {
    // The predicate is tested with the lock held and a spurious wake-up resumes the wait, so a
    // return means that the deadline passed or stopped() was true.
    wake.wait_until(lock, deadline, stopped);
  }
};

// ---- Signals ----------------------------------------------------------------

// The write end of the pipe that hands SIGTERM and SIGINT to the daemon's
// signal thread; -1 while no daemon listens.
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_daemon_stop_signal(int) {
  // This runs in signal context, so it does no more than load an atomic and call write, which is
  // async-signal-safe. The real work happens on the thread that reads the pipe.
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const char byte = 's';
    (void)!::write(fd, &byte, 1);
  }
}

class StopSignals {
 public:
  explicit StopSignals(std::function<void()> on_signal) {
    // Non-blocking, so a handler never stalls on a full pipe; close-on-exec keeps both ends out of
    // programs this process executes.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error("pipe", errno);
    // Published before the handlers are installed, so the first signal already finds a pipe to
    // write to.
    g_signal_pipe.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = &on_daemon_stop_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &old_term_);
    ::sigaction(SIGINT, &action, &old_int_);
    thread_ = tasks::spawn_thread("daemon-signals", [this, on_signal = std::move(on_signal)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fds_[0], POLLIN, 0};
        // The 100 ms limit bounds how long a stop request goes unnoticed. A poll interrupted by a
        // signal returns -1 and simply goes round again.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[16];
        // One read takes up to 16 bytes, so signals that arrive close together can collapse into
        // one callback.
        if (::read(fds_[0], buf, sizeof buf) > 0) on_signal();
      }
    });
  }
  ~StopSignals() {
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    g_signal_pipe.store(-1);
    // Assigning an empty jthread requests a stop and joins the old thread. The pipe may be closed
    // only after that, because the thread polls it.
    thread_ = {};
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  std::jthread thread_;
};

const Regex& daemon_command_pattern() {
  // Expects lower-cased text. The last group demands white space or the end, so " daemon start
  // --foreground" matches and " daemon started" does not.
  static const Regex pattern(R"(\sdaemon\s+start(?:\s|$))");
  return pattern;
}

std::string api_base_url(const config::APIConfig& api) {
  // An IPv6 address needs its brackets in a URL.
  const std::string host = api.host.find(':') != std::string::npos ? "[" + api.host + "]" : api.host;
  return "http://" + host + ":" + std::to_string(api.port);
}

}  // namespace

std::optional<pid_t> parse_pid(std::string_view text) {
  const std::string_view digits = unicode::ascii_trim(text);
  // At most nine digits, so the conversion cannot overflow and the result fits a 32-bit pid_t:
  // 999999999 is below 2147483647.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  // A sign is no digit either, so "-5" is rejected here and can never reach kill as a process
  // group.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  const long value = std::stol(std::string(digits));
  if (value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

bool is_brevant_daemon(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  notifiers::PosixProcessRunner runner;
  // "command=" prints the command line without a heading. Looking at it keeps a reused process id
  // from being taken for the daemon; a timeout or a non-zero exit answers false.
  const auto outcome = runner.run({"ps", "-p", std::to_string(pid), "-o", "command="}, std::chrono::seconds(2));
  if (!outcome.started || outcome.timed_out || outcome.exit_code != 0) return false;
  const std::string command = unicode::ascii_lower(outcome.output);
  return command.find("brevant") != std::string::npos && daemon_command_pattern().contains(command);
}

DaemonService::DaemonService(DaemonOptions options) : options_(std::move(options)) {
  settings_ = options_.settings ? options_.settings : config::get_settings();
  clock_ = options_.clock ? options_.clock : std::make_shared<SteadyClock>();
  state_dir_ = options_.state_dir ? *options_.state_dir : config::user_state_dir();
  private_dir(state_dir_);
  private_dir(state_dir_ / "logs");
  pid_file_ = state_dir_ / "daemon.pid";
  status_file_ = state_dir_ / "daemon.status";
  log_file_ = state_dir_ / "logs" / "daemon.log";
  // Raised to the minimum when set lower: with a minimum of 30, a configured 10 becomes 30.
  interval_ = std::max<std::int64_t>(settings_->fetch.interval, config::FETCH_MIN_INTERVAL_SECONDS);
  client_ = std::make_unique<clients::ArchiveApiClient>(api_base_url(settings_->api),
                                                        clients::ApiClientOptions{.token = settings_->api.token});
}

DaemonService::~DaemonService() {
  {
    // The flag changes under the mutex the schedule waits with; otherwise the scheduler could test
    // it, miss the notification and sleep on to its deadline.
    std::lock_guard lock(schedule_mutex_);
    schedule_stopped_ = true;
  }
  schedule_wake_.notify_all();
  run_stop_.request_stop();
  // The scheduler is joined first because it is the one that assigns scheduled_run_; after that,
  // no other thread touches the handle joined next.
  scheduler_ = {};
  scheduled_run_ = {};
}

void DaemonService::log(const std::string& message, std::string_view level) {
  const std::string line =
      "[" + format_tm(local_now().tm, "%Y-%m-%d %H:%M:%S") + "] [" + std::string(level) + "] " + message;
  std::lock_guard lock(log_mutex_);
  try {
    std::error_code ec;
    // A file that does not exist yet sets ec, which skips the rotation; the open below then
    // creates it.
    const auto size = fs::file_size(log_file_, ec);
    // The 1 is for the newline. With the limit of 5242880 and a file of 5242800 bytes, a line of
    // 79 bytes still fits and one of 80 rolls the file over.
    if (!ec && size + line.size() + 1 > static_cast<std::uintmax_t>(DAEMON_LOG_MAX_BYTES)) {
      const fs::path old = log_file_.string() + ".1";
      // Just one older file is kept, so the previous one makes room first. A failed rename is
      // ignored, and the line then goes to the current file.
      fs::remove(old, ec);
      fs::rename(log_file_, old, ec);
      (void)::chmod(old.c_str(), 0600);
    }
    const int fd = ::open(log_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw_os_error("open " + log_file_.string(), errno);
    const std::string text = line + "\n";
    // The whole line goes out in one write. A daemon started in the background has its standard
    // error on the same file, and O_APPEND puts each write at the end.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    (void)::fchmod(fd, 0600);
    ::close(fd);
    if (!written) throw_os_error("write " + log_file_.string(), errno);
  } catch (const std::exception& e) {
    // A failure of the file is reported here and goes no further; the line is still echoed below.
    std::cerr << "daemon.log: " << e.what() << "\n";
  }
  std::ostream& out = options_.echo ? *options_.echo : std::cout;
  out << unicode::python_trim(line) << std::endl;  // under the lock: lines never interleave
}

void DaemonService::update_status(const std::string& status, Json fields) {
  Json doc = Json::object();
  doc["status"] = status;
  doc["pid"] = static_cast<std::int64_t>(::getpid());
  doc["updated_at"] = local_iso_now();
  // Merged last, so a field passed by the caller replaces the standard one of the same name.
  for (auto& [key, value] : fields.items()) doc[key] = value;
  // The test of stopped_ and the write share this lock, and stop() sets the flag before its own
  // call. A late run therefore either writes first and is overwritten, or sees the flag.
  std::lock_guard lock(status_mutex_);
  // A run that ends after the stop does not overwrite "stopped".
  if (status != "stopped" && stopped_.load()) return;
  try {
    // Invalid UTF-8, for instance in an error text, is replaced instead of making dump throw.
    files::atomic_write(status_file_, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    (void)::chmod(status_file_.c_str(), 0600);
  } catch (const std::exception& e) {
    // A status that cannot be written must not end the daemon or its run.
    std::cerr << "daemon.status: " << e.what() << "\n";
  }
}

void DaemonService::write_pid() {
  if (auto text = read_small_file(pid_file_)) {
    const std::optional<pid_t> pid = parse_pid(*text);
    // Only a PID that belongs to a running daemon protects the file; a dead or reused one, or text
    // that is no PID, lets it be removed.
    if (pid && is_brevant_daemon(*pid)) throw RuntimeError(fmt::format("brevant 守护进程已在运行 (PID: {})", *pid));
    std::error_code ec;
    fs::remove(pid_file_, ec);
  }
  // O_EXCL makes the creation itself the claim: if another process created the file after the
  // check above, open fails with EEXIST instead of overwriting its number.
  const int fd = ::open(pid_file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      const auto text = read_small_file(pid_file_);
      // The other process may have created the file without having written its number yet; the
      // message then shows "?".
      const auto pid = text ? parse_pid(*text) : std::nullopt;
      throw RuntimeError(fmt::format("brevant 守护进程已在运行 (PID: {})", pid ? std::to_string(*pid) : "?"));
    }
    throw_os_error("open " + pid_file_.string(), errno);
  }
  const std::string text = std::to_string(::getpid());
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) throw_os_error("write " + pid_file_.string(), errno);
}

void DaemonService::fetch_and_process() {
  log("开始收取邮件...");
  try {
    const Json job = client_->sync_and_wait(options_.poll_interval, options_.sync_timeout, run_stop_.get_token());
    // A failed job becomes an exception, so it takes the same path to log and status as a service
    // that cannot be reached.
    if (job.value("status", Json()) == "failed") {
      const Json error = job.value("error", Json());
      throw RuntimeError(error.is_string() && !error.get<std::string>().empty() ? error.get<std::string>()
                                                                                 : "同步任务失败");
    }
    std::int64_t new_count = 0;
    const Json result = job.value("result", Json());
    if (result.is_object() && result.contains("mailboxes") && result["mailboxes"].is_array()) {
      for (const auto& mailbox : result["mailboxes"]) {
        if (mailbox.is_object() && mailbox.contains("fetched_count")) {
          // A count that is no strict integer is left out of the sum rather than failing the run.
          if (auto n = json::strict_int64(mailbox["fetched_count"])) new_count += *n;
        }
      }
    }
    log(fmt::format("UID 增量同步完成，归档 {} 封新邮件", new_count));
    update_status("running", Json{{"last_fetch", local_iso_now()}, {"new_count", new_count}});
  } catch (const CancelledError&) {
    // A cancelled wait is neither a result nor an error, so no status is written here; stop()
    // records its own.
    log("守护进程停止，不再等待进行中的同步");
  } catch (const std::exception& e) {
    log(std::string("收取邮件失败: ") + e.what(), "ERROR");
    update_status("error", Json{{"error", e.what()}});
  }
}

void DaemonService::schedule_loop(std::stop_token stop) {
  auto next = clock_->now() + std::chrono::seconds(interval_);
  std::unique_lock lock(schedule_mutex_);
  while (!schedule_stopped_ && !stop.stop_requested()) {
    clock_->wait_until(next, schedule_wake_, lock, [this] { return schedule_stopped_; });
    if (schedule_stopped_) break;
    // This one reading decides both whether a run is due and which slots are skipped. With an
    // interval of 300, a slot at 300 and a wake-up at 1000, at most one run starts and the next
    // slot is 1200.
    const auto now = clock_->now();
    if (now < next) continue;
    // One scheduled run at a time: one that falls due meanwhile is skipped.
    if (!scheduled_run_busy_.exchange(true)) {
      // Assigning joins the previous thread. Clearing the busy flag was its last step, so the join
      // is short.
      scheduled_run_ = tasks::spawn_thread("daemon-run", [this](std::stop_token) {
        fetch_and_process();
        scheduled_run_busy_.store(false);
      });
    }
    // Missed runs are not made up one after another.
    do next += std::chrono::seconds(interval_);
    while (next <= now);
  }
}

void DaemonService::start() {
  const std::string rule(50, '=');
  log(rule);
  log("brevant 守护进程启动");
  log(rule);
  // Comes before running_ is set: when another daemon holds the file this throws, run_daemon finds
  // running() false, and the other daemon's status is not overwritten with "stopped".
  write_pid();
  running_.store(true);
  log("单写服务: " + api_base_url(settings_->api));
  log(fmt::format("定时任务已设置: 每 {} 秒收取一次邮件", interval_));
  StopSignals signals([this] {
    // Runs on the signal thread and not in the handler, so stop() may take locks and write files.
    // The exchange lets only the first signal through; a second Ctrl+C does nothing.
    if (!stop_pending_.exchange(true)) stop();
  });
  {
    std::lock_guard lock(schedule_mutex_);
    schedule_stopped_ = false;
  }
  scheduler_ = tasks::spawn_thread("daemon-schedule", [this](std::stop_token stop) { schedule_loop(stop); });
  update_status("running", Json{{"started_at", local_iso_now()}});
  fetch_and_process();
  if (running_.load()) log("守护进程运行中... (Ctrl+C 停止)");
  // stop() clears running_, then passes through this mutex before it notifies, so the wake-up
  // cannot fall between the check and the wait. The one-second limit merely repeats the check.
  std::unique_lock lock(schedule_mutex_);
  while (running_.load()) schedule_wake_.wait_for(lock, std::chrono::seconds(1));
}

void DaemonService::stop() {
  log("正在停止守护进程...");
  stopped_.store(true);
  running_.store(false);
  run_stop_.request_stop();
  {
    std::lock_guard lock(schedule_mutex_);
    schedule_stopped_ = true;
  }
  schedule_wake_.notify_all();
  update_status("stopped", Json{{"stopped_at", local_iso_now()}});
  log("守护进程已停止");
}

std::optional<Json> DaemonService::get_status() const {
  const auto text = read_small_file(status_file_);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto pid = doc->contains("pid") ? json::strict_int64((*doc)["pid"]) : std::nullopt;
  // Only a number above 0 names a process (0 and below name process groups).
  if (pid && *pid > 0 && *pid <= std::numeric_limits<pid_t>::max() && is_brevant_daemon(static_cast<pid_t>(*pid))) {
    return doc;
  }
  // After a crash the stored document can still say "running", so the process decides and not the
  // text.
  return Json{{"status", "stopped"}, {"message", "进程已终止"}};
}

void DaemonService::remove_pid_file_if(pid_t pid) {
  // Read again so that only the PID the caller dealt with is removed; a daemon that has meanwhile
  // written its own number keeps its file.
  const auto text = read_small_file(pid_file_);
  if (!text || parse_pid(*text) != pid) return;
  std::error_code ec;
  fs::remove(pid_file_, ec);
}

bool DaemonService::stop_daemon(double timeout, double poll) {
  const auto text = read_small_file(pid_file_);
  if (!text) return false;
  const std::optional<pid_t> pid = parse_pid(*text);
  if (!pid) {
    std::error_code ec;
    fs::remove(pid_file_, ec);
    return false;
  }
  if (!is_brevant_daemon(*pid)) {
    remove_pid_file_if(*pid);
    return false;
  }
  if (::kill(*pid, SIGTERM) != 0) {
    // The daemon may have ended between the check and the signal, which counts as stopped.
    if (errno == ESRCH || process_gone(*pid)) {
      remove_pid_file_if(*pid);
      return true;
    }
    throw RuntimeError(fmt::format("无法停止守护进程 PID {}；PID 文件已保留", *pid));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  // At least 10 ms, so a poll of 0 does not become a busy loop.
  const auto step = std::chrono::duration<double>(std::max(poll, 0.01));
  while (!process_gone(*pid)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw TimeoutError(fmt::format("守护进程 PID {} 在 {:g}s 内未退出；PID 文件已保留", *pid, timeout));
    // Cut to the time left: with steps of 0.1 s and 0.03 s remaining, it sleeps 0.03 s.
    std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(step, deadline - now));
  }
  remove_pid_file_if(*pid);
  return true;
}

void run_daemon(DaemonOptions options) {
  DaemonService service(std::move(options));
  try {
    service.start();
  } catch (...) {
    // Already false when a signal has run stop(), so the stop is not recorded twice.
    if (service.running()) service.stop();
    throw;
  }
  if (service.running()) service.stop();
}

pid_t start_daemon_background(std::optional<fs::path> executable, std::optional<fs::path> state_dir) {
  const fs::path dir = state_dir ? *state_dir : config::user_state_dir();
  private_dir(dir);
  private_dir(dir / "logs");
  const fs::path log = dir / "logs" / "daemon.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) throw_os_error("open " + log.string(), errno);
  // dup2 does not copy the close-on-exec flag, so the started program keeps descriptors 0, 1 and 2
  // while these originals close.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(log_fd);
    throw_os_error("open /dev/null", errno);
  }
  std::error_code ec;
  const std::string program = executable ? executable->string() : fs::read_symlink("/proc/self/exe", ec).string();
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> args{program, "daemon", "start", "--foreground"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Saved at once, since the closes below may overwrite errno.
  const int fork_errno = errno;
  ::close(log_fd);
  ::close(null_fd);
  if (child < 0) throw_os_error("fork", fork_errno);
  // The id proves that fork worked, not that the daemon runs: a failed execv shows only as the
  // child's exit status 127.
  return child;
}

}  // namespace brevant::daemon
