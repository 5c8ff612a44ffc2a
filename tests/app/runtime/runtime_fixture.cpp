#include "runtime_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace brevant::app::test_runtime {

namespace fs = std::filesystem;

void EventLog::add(std::string event) {
  std::lock_guard guard(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::string> EventLog::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

void FakeRemoteClient::close() {
  // Counted and logged before the throw, so a close that fails still leaves its trace for the
  // test.
  ++closes;
  log_->add("close " + email_);
  if (fail_close) throw ConnectionError("close failed for " + email_);
}

outbound::SmtpSendResult FakeSmtp::send(const Bytes&, const std::string& sender, const std::vector<std::string>&,
                                        std::stop_token) {
  {
    // The lock covers the counter alone and is gone before on_send runs, so the hook may call
    // sends() without deadlock.
    std::lock_guard guard(mutex_);
    ++sends_;
  }
  log_->add("smtp " + sender);
  if (on_send) on_send();
  return std::string("2.0.0 Ok: queued");
}

int FakeSmtp::sends() const {
  std::lock_guard guard(mutex_);
  return sends_;
}

// Yields one list item only; the caller puts the "accounts:" line in front. password_env is the
// name of a variable, not the password.
std::string RuntimeTest::sending_account(const std::string& email, const std::string& password_env) {
  return "  - email: " + email + "\n    imap_server: imap.x.test\n    smtp_server: smtp.x.test\n    password_env: " +
         password_env + "\n";
}

storage::Id RuntimeTest::frozen_draft(ArchiveRuntime& runtime, const std::string& account,
                                      std::optional<UtcTime> scheduled_at, const std::string& subject) {
  // The guard comes first because held is built from its lock; create and freeze then share one
  // hold, and no other writer gets between them.
  RankedGuard guard(runtime.write_lock());
  storage::WriteLockHeld held(guard.unique_lock());
  auto draft = runtime.drafts().create(
      held, {.account_email = account, .to = outbound::AddressList{"r@y.test"}, .subject = subject, .body_text = "b"});
  runtime.drafts().freeze(held, draft.id, {.scheduled_at = scheduled_at});
  return draft.id;
}

RuntimeTest::RuntimeTest() : settings_(std::make_shared<config::Settings>()) {
  settings_->archive.data_root = root().string();
  // Backups lie beside the root, not inside it, so a test can delete or swap the root and keep
  // them.
  settings_->archive.backup_root = (dir_.path() / "backups").string();
}

void RuntimeTest::write_accounts(const std::string& yaml) { test::write_file(root() / "accounts.yaml", yaml); }

RuntimeOptions RuntimeTest::options() {
  RuntimeOptions options;
  // The lambdas capture the fixture, so it must outlive the runtime. setup_client_ is looked up at
  // each call and may be set after options() was built.
  options.remote_client_factory = [this](const AccountEntry& entry, const std::string& password) {
    auto client = std::make_shared<FakeRemoteClient>(entry.normalized_email(), password, log_);
    if (setup_client_) setup_client_(*client);
    clients_.push_back(client);
    return client;
  };
  options.smtp_factory = [this](const AccountEntry&, const std::string&) { return smtp_; };
  // Each load copies the current settings_, so a reload gets a new object that holds the test's
  // latest edits.
  options.settings_loader = [this] { return std::make_shared<config::Settings>(*settings_); };
  return options;
}

std::unique_ptr<ArchiveRuntime> RuntimeTest::make_runtime() {
  return std::make_unique<ArchiveRuntime>(settings_, options());
}

std::unique_ptr<ArchiveRuntime> RuntimeTest::make_initialized() {
  auto runtime = make_runtime();
  runtime->initialize();
  return runtime;
}

bool lock_is_free(const fs::path& lock_file) {
  // flock belongs to the open file description, so a fresh open conflicts even with a lock this
  // same process holds. A file that cannot be opened counts as free.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (free) ::flock(fd, LOCK_UN);
  ::close(fd);
  return free;
}

namespace {

// Starts the probe with its standard output on a pipe; answers the pid and
// the read end.
pid_t start_probe(const std::vector<std::string>& args, int& read_fd) {
  int fds[2];
  // Both ends close at exec, but the dup2 copy on standard output does not inherit the flag, so
  // the probe keeps just that one.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {WRITER_LOCK_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  // Prepared before the fork, since the child of a threaded process may use only async-signal-safe
  // calls until exec.
  const brevant::test::PreparedExec program(std::move(argv));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    program.exec();
  }
  ::close(fds[1]);
  // With the parent's write end closed, the reader sees end of file once the probe's side is gone.
  read_fd = fds[0];
  return pid;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

ProbeResult run_probe(const fs::path& root) {
  int fd = -1;
  pid_t pid = start_probe({root.string(), "try"}, fd);
  ProbeResult result;
  // Drained before waitpid: a probe that filled the pipe would block in write and never exit.
  result.output = read_all(fd);
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

HoldingProbe::HoldingProbe(const fs::path& root, bool with_child) {
  int fd = -1;
  std::vector<std::string> args = {root.string(), "hold"};
  if (with_child) args.push_back("child");
  pid_ = start_probe(args, fd);
  // Read line by line until "held"; the probe blocks in pause() afterwards,
  // keeping the pipe open, so read only what is needed.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find("held\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    text += c;
  }
  ::close(fd);
  // For "child 4321\nheld\n" the number starts 6 characters after the match, and stoi stops at the
  // newline.
  if (auto at = text.find("child "); at != std::string::npos) child_pid_ = std::stoi(text.substr(at + 6));
  if (text.find("held\n") == std::string::npos) {
    // A constructor that throws gets no destructor call, so the probe is ended here.
    kill_hard();
    throw std::runtime_error("probe did not take the lock: " + text);
  }
}

void HoldingProbe::kill_hard() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second call do nothing, so the destructor may follow an explicit kill and cannot
    // signal a reused pid.
    pid_ = -1;
  }
}

HoldingProbe::~HoldingProbe() {
  kill_hard();
  // It is the probe's child, not ours, so it can be signalled but not waited for.
  if (child_pid_ > 0) ::kill(child_pid_, SIGKILL);
}

}  // namespace brevant::app::test_runtime
