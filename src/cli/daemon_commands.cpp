/*
 * Implements the `daemon` and `config` command groups as plain functions that CLI11 callbacks
 * start through `run_command`, so an exception thrown here becomes an error line and status 1,
 * while an early return counts as success. The daemon commands act through DaemonService and read
 * its status object with the tolerant field helpers; the log command reads the log file directly
 * and can follow it across rotation. The config commands load the settings and the account
 * registry themselves. Registering an account gathers all answers first, writes the registry and
 * then the password, and only then tries the connection.
 */
#include "cli/daemon_commands.h"

#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <limits>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "app/account_registry.h"
#include "app/daemon/daemon_service.h"
#include "cli/command_error.h"
#include "cli/console.h"
#include "cli/helpers.h"
#include "core/config/env_file.h"
#include "core/config/settings.h"
#include "core/llm/client.h"
#include "core/notifiers/manager.h"
#include "remote/provider_detection.h"
#include "utils/error.h"
#include "utils/unicode.h"

namespace brevant::cli {

namespace {

using json::Json;

constexpr std::chrono::milliseconds kFollowPoll{250};

// ---- daemon -------------------------------------------------------------------

void daemon_start_command(bool foreground) {
  Console& console = Console::standard();
  {
    // The probe lives only in this block, so it is destroyed before either way of starting runs.
    // Only the state "running" stops the command; a leftover "stopped" or "error" status lets a
    // new start go ahead.
    daemon::DaemonService probe;
    if (const auto status = probe.get_status(); status && field_text(*status, "status") == "running") {
      console.line("守护进程已在运行 (PID: " + field_text(*status, "pid") + ")", Style::yellow);
      console.line("使用 `brevant daemon stop` 停止后再启动", Style::yellow);
      return;
    }
  }
  if (foreground) {
    console.line("在前台启动守护进程...", Style::cyan);
    console.line("按 Ctrl+C 停止", Style::dim);
    console.line("");
    // Runs the daemon inside this process, so the command returns only when the daemon does, and
    // the background messages below are skipped.
    daemon::run_daemon();
    return;
  }
  console.line("在后台启动守护进程...", Style::cyan);
  const pid_t pid = daemon::start_daemon_background();
  console.line("✓ 守护进程已启动 (PID: " + std::to_string(pid) + ")", Style::green);
  console.line("");
  console.line("日志文件: " + (config::user_state_dir() / "logs" / "daemon.log").string());
  console.line("使用 `brevant daemon status` 查看状态");
  console.line("使用 `brevant daemon stop` 停止服务");
}

void daemon_stop_command() {
  daemon::DaemonService service;
  if (service.stop_daemon()) {
    Console::standard().line("✓ 守护进程已停止", Style::green);
  } else {
    Console::standard().line("守护进程未在运行", Style::yellow);
  }
}

void daemon_status_command() {
  Console& console = Console::standard();
  daemon::DaemonService service;
  const auto status = service.get_status();
  if (!status) {
    console.line("守护进程未运行", Style::yellow);
    console.line("使用 `brevant daemon start` 启动", Style::yellow);
    return;
  }
  console.line("");
  console.line("守护进程状态", Style::cyan);
  console.line(std::string(40, '-'));
  // A status without a state prints "unknown", and a state with no wording below is printed as it
  // came.
  const std::string state = field_text(*status, "status", "unknown");
  console.text("状态: ");
  if (state == "running") {
    console.line("运行中", Style::green);
  } else if (state == "stopped") {
    console.line("已停止", Style::yellow);
  } else if (state == "error") {
    console.line("错误", Style::red);
  } else {
    console.line(state);
  }
  // `field_int` answers 0 for a missing or unusable pid, and the row is then left out.
  if (const long long pid = field_int(*status, "pid"); pid != 0) console.line("PID: " + std::to_string(pid));
  // These rows depend on the key being present, not on its value: a null time prints an empty
  // value after its label, and a null count prints 0.
  if (status->contains("started_at")) console.line("启动时间: " + field_text(*status, "started_at"));
  if (status->contains("last_fetch")) console.line("上次收取: " + field_text(*status, "last_fetch"));
  if (status->contains("new_count")) console.line("上次新邮件: " + field_text(*status, "new_count", "0") + " 封");
  if (const std::string error = field_text(*status, "error"); !error.empty()) {
    console.text("错误信息: ");
    console.line(error, Style::red);
  }
}

// The only state shared between the signal handler and the follow loop. The handler does nothing
// but store the flag; the loop notices it on its next pass, so output and file handling stay
// outside signal context.
std::atomic<bool> g_interrupted{false};

extern "C" void on_daemon_logs_interrupt(int) { g_interrupted.store(true); }

// Identity of the file at `path` (device, inode) and its size; false when it
// cannot be read now.
bool stat_path(const std::filesystem::path& path, struct stat& out) { return ::stat(path.c_str(), &out) == 0; }

// Prints the last `lines` lines, then optionally keeps printing what is appended until Ctrl+C.
// `lines` must be at least 1, which the option's range check ensures; a negative value would turn
// into a huge size in the comparison below and keep the whole file.
void daemon_logs_command(int lines, bool follow) {
  Console& console = Console::standard();
  const std::filesystem::path log = config::user_state_dir() / "logs" / "daemon.log";
  std::FILE* file = std::fopen(log.c_str(), "rb");
  if (file == nullptr) {
    console.line("日志文件不存在", Style::yellow);
    return;
  }
  // Owns the open log for the whole command. `read_line` and the follow loop go through this guard
  // instead of `file`, because `reset` closes the old handle when the log is replaced and `file`
  // would then dangle.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(file, &std::fclose);
  std::ostream& out = console.out();
  // Every line with its line end; the last one may lack it.
  const auto read_line = [&](std::string& line) {
    line.clear();
    // An int, not a char, so that EOF stays distinct from the byte 0xFF.
    int c = 0;
    while ((c = std::fgetc(guard.get())) != EOF) {
      line += static_cast<char>(c);
      if (c == '\n') break;
    }
    // False only when nothing at all was read. Text cut off by the end of the file still counts as
    // a line, and an empty line holds its '\n', so neither is mistaken for the end.
    return !line.empty();
  };
  std::deque<std::string> tail;
  for (std::string line; read_line(line);) {
    tail.push_back(line);
    if (tail.size() > static_cast<std::size_t>(lines)) tail.pop_front();
  }
  for (const auto& line : tail) out << unicode::sanitize_utf8(line);
  out.flush();
  if (!follow) return;

  // Cleared before the handler is installed, so an interrupt arriving right after installation is
  // not erased.
  g_interrupted.store(false);
  struct sigaction action {};
  // From here Ctrl+C ends the loop instead of killing the process, and the command returns
  // normally with status 0.
  action.sa_handler = on_daemon_logs_interrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  long position = std::ftell(guard.get());
  // Reading the tail left the stream's end-of-file flag set, and while it is set reads may keep
  // reporting the end even after the log has grown. The loop clears it again after each read that
  // finds nothing.
  std::clearerr(guard.get());
  while (!g_interrupted.load()) {
    std::string line;
    if (read_line(line)) {
      out << unicode::sanitize_utf8(line);
      out.flush();
      // Remembers how far the open file has been read; the size check below compares against it.
      position = std::ftell(guard.get());
      continue;
    }
    std::clearerr(guard.get());
    struct stat now {}, open_file {};
    // Reached only after a read found nothing, so what could be read from the old file has been
    // printed before a switch. If the path cannot be examined, for instance between a rename and
    // the creation of the new log, the open handle is kept and the next poll tries again.
    if (stat_path(log, now) && ::fstat(::fileno(guard.get()), &open_file) == 0) {
      // `now` describes the file at the path, `open_file` the one being read. A different inode or
      // device means the log was replaced. The same file being shorter than `position` means it
      // was truncated: having read 9000 bytes of a file that is now 120 bytes long, the loop
      // starts over.
      const bool rolled = now.st_ino != open_file.st_ino || now.st_dev != open_file.st_dev;
      if (rolled || now.st_size < position) {
        std::FILE* reopened = std::fopen(log.c_str(), "rb");
        if (reopened != nullptr) {
          guard.reset(reopened);
          // The new file is read from its beginning, without the pause, so lines written before
          // the switch was noticed are shown too.
          position = 0;
          continue;
        }
      }
    }
    std::this_thread::sleep_for(kFollowPoll);
  }
}

// ---- config -------------------------------------------------------------------

// Runs a blocking probe on a worker thread of its own and waits for it.
template <class F>
auto on_worker(F&& work) {
  // `get` blocks until the work is done and rethrows its exception here, in the caller's thread.
  // Because of that wait, the work may capture the caller's locals by reference.
  return std::async(std::launch::async, std::forward<F>(work)).get();
}

// Formats a list for display: a and b give ['a', 'b'], and an empty list gives [].
std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

// Adds an account, or updates the one with the same address. Everything up to the lock works on a
// first reading of the registry and writes nothing, so declining the suggestion or ending the
// input at a question leaves registry and env file untouched.
void config_account_command() {
  Console& console = Console::standard();
  const auto settings = config::get_settings();
  const std::filesystem::path registry_path = app::accounts_path(*settings);
  const app::AccountSet registry = app::AccountSet::load(registry_path).value_or(app::AccountSet{});

  // Lowercased and trimmed once, so the lookup, the saved entry and the probe all use the same
  // spelling.
  const std::string email = unicode::to_lower(unicode::trim(console.prompt("请输入邮箱地址")));
  console.line("");
  console.line("正在检测邮箱服务商...", Style::cyan);
  const remote::ProviderSuggestion suggestion = remote::MailServerDetector::detect_and_suggest(email);

  std::string imap_server, smtp_server;
  long long imap_port = 993, smtp_port = 587;
  if (suggestion.is_known && suggestion.config) {
    const remote::MailServerConfig& known = *suggestion.config;
    console.line("");
    console.line("✓ 检测成功: " + known.provider, Style::green);
    console.line("  IMAP: " + known.imap_server + ":" + std::to_string(known.imap_port));
    console.line("  SMTP: " + known.smtp_server + ":" + std::to_string(known.smtp_port));
    console.line("");
    if (!console.confirm("是否使用推荐配置?", true)) {
      // Declining is not an error: the command returns with status 0 and saves nothing.
      console.line("请改用 Web 设置页配置该账户", Style::yellow);
      return;
    }
    imap_server = known.imap_server, imap_port = known.imap_port;
    smtp_server = known.smtp_server, smtp_port = known.smtp_port;
  } else {
    console.line("");
    console.line("⚠ 未能识别服务商，MX 记录: " + bracketed(suggestion.mx_records), Style::yellow);
    console.line("请手动输入服务器信息:");
    // Only supplies the defaults in the brackets; an empty answer accepts the default shown.
    const remote::MailServerConfig generic = remote::MailServerDetector::create_generic_config(suggestion.domain);
    imap_server = console.prompt("IMAP 服务器", generic.imap_server);
    imap_port = console.prompt_int("IMAP 端口", generic.imap_port);
    smtp_server = console.prompt("SMTP 服务器", generic.smtp_server);
    smtp_port = console.prompt_int("SMTP 端口", generic.smtp_port);
  }
  // Port 465 speaks TLS from the first byte, while other ports, such as 587, start in plain text
  // and upgrade. The choice rests on the port alone, also for a detected provider.
  const std::string security = smtp_port == 465 ? "tls" : "starttls";

  const std::optional<app::AccountEntry> existing = registry.find(email);
  const std::string stored = existing ? app::account_password(*existing) : "";
  std::string password;
  // An empty answer keeps the stored password if there is one; without one the question is
  // repeated. End of input does not loop forever, because the prompt throws InputAborted.
  for (;;) {
    password = console.prompt_hidden("请输入邮箱密码（或应用专用密码）");
    if (!password.empty()) break;
    if (!stored.empty()) {
      password = stored;
      break;
    }
  }

  // An account that already has a password variable keeps its name, so the new password overwrites
  // the old value instead of leaving it behind under another name.
  std::string password_env = existing ? existing->password_env : "";
  if (password_env.empty()) {
    std::set<std::string> taken;
    for (const auto& account : registry.accounts()) {
      if (!account.password_env.empty()) taken.insert(account.password_env);
    }
    password_env = app::password_env_key(email, taken);
  }
  app::AccountEntry entry;
  entry.email = email;
  entry.imap_server = imap_server;
  entry.imap_port = imap_port;
  entry.smtp_server = smtp_server;
  entry.smtp_port = smtp_port;
  entry.smtp_security = security;
  entry.password_env = password_env;
  // Settings this command does not ask about are carried over from the existing entry, or get
  // defaults for a new one. `enabled` is the exception: registering a disabled account again turns
  // it back on.
  entry.label = existing ? existing->label : "";
  entry.notify_enabled = existing ? existing->notify_enabled : true;
  entry.retention_days = existing ? existing->retention_days : 0;
  entry.enabled = true;

  // Read again under the registry's lock (not held across the prompts): a
  // service that created an account meanwhile keeps it, and one creating
  // now waits for this save.
  const app::AccountRegistryLock registry_lock(registry_path);
  const app::AccountSet fresh = app::AccountSet::load(registry_path).value_or(app::AccountSet{});
  std::vector<app::AccountEntry> accounts;
  // The matching entry is replaced where it stands, which keeps the order of the list. Only the
  // first match is replaced; an address not found is appended after the loop.
  bool replaced = false;
  for (const auto& account : fresh.accounts()) {
    if (!replaced && account.normalized_email() == app::normalize_email(email)) {
      accounts.push_back(entry);
      replaced = true;
    } else {
      accounts.push_back(account);
    }
  }
  if (!replaced) accounts.push_back(entry);

  // The entry before its password, as the service writes them.
  app::save_account_set(registry_path, fresh.with_accounts(std::move(accounts)));
  config::save_env_vars({{password_env, password}});

  console.line("");
  console.line("正在测试连接...", Style::cyan);
  // The account is already saved, so a failed or throwing probe only prints a warning and the
  // command still succeeds.
  try {
    // Looked up through the saved entry instead of reusing the typed value, so the test follows
    // the entry's own password lookup.
    const std::string saved_password = app::account_password(entry);
    const bool ok = on_worker([&] {
      return remote::probe_imap(email, saved_password, imap_server, static_cast<int>(imap_port));
    });
    if (ok) {
      console.line("✓ IMAP 连接成功", Style::green);
    } else {
      console.line("⚠ IMAP 连接失败，请检查密码或服务器配置", Style::yellow);
    }
  } catch (const std::exception& e) {
    console.line(std::string("⚠ 连接测试失败: ") + e.what(), Style::yellow);
  }
  console.line("");
  console.line("✓ 账户已保存到 " + registry_path.string(), Style::green);
  // A running service reads the registry on every access and a password
  // variable it has never had from the env file when it needs one; a value
  // it already holds stays until it restarts.
  if (!stored.empty() && stored != password) {
    console.line("⚠ 已运行中的 brevant 服务仍使用旧密码：请重启服务后新密码才会生效", Style::yellow);
  } else {
    console.line("已运行中的 brevant 服务会立即看到该账户，并在下次同步时读取新密码", Style::dim);
  }
}

void config_accounts_command() {
  Console& console = Console::standard();
  const auto settings = config::get_settings();
  const auto registry = app::AccountSet::load(app::accounts_path(*settings));
  // A registry that yields no value and one without accounts are reported alike.
  if (!registry || registry->accounts().empty()) {
    console.line("尚未配置任何邮箱账户（brevant config account 添加）", Style::yellow);
    return;
  }
  for (const auto& account : registry->accounts()) {
    console.text("- ");
    console.text(account.email, Style::cyan);
    std::string rest;
    if (!account.label.empty()) rest += "（" + account.label + "）";
    // Says only whether a password is set; the password itself is never printed.
    rest += std::string(" [") + (account.enabled ? "启用" : "停用") + " · " +
            (app::account_password(account).empty() ? "缺密码" : "已设密码") + " · IMAP " + account.imap_server + "]";
    console.line(rest);
  }
}

// Runs both checks before failing: each problem is added to `failures`, and one exception at the
// end names them together, giving status 1. If both fail, the text ends in "LM Studio, macOS 通知".
void config_test_command() {
  Console& console = Console::standard();
  console.line("测试连接...", Style::cyan);
  console.line("");
  const auto settings = config::get_settings();
  std::vector<std::string> failures;
  console.text("LM Studio: ");
  try {
    llm::LMStudioClient client(settings->llm);
    bool ok = false;
    try {
      ok = on_worker([&] { return client.test_connection(); });
    } catch (...) {
      // Closes the client on the failing path as well, then passes the exception on to the outer
      // handler, which prints and records it.
      client.close();
      throw;
    }
    client.close();
    if (ok) {
      console.line("✓ 连接成功", Style::green);
    } else {
      console.line("✗ 连接失败", Style::red);
      failures.push_back("LM Studio");
    }
  } catch (const std::exception& e) {
    console.line(std::string("✗ 错误: ") + e.what(), Style::red);
    failures.push_back("LM Studio");
  }
  auto manager = notifiers::NotificationManager::from_settings(*settings);
  const auto results = manager.test_all();
  // Looked up with `find`, so a missing result is treated like a failed one.
  const auto banner = results.find("macos");
  console.text("macOS 通知: ");
  if (banner != results.end() && banner->second) {
    console.line("✓ 可用", Style::green);
  } else {
    console.line("⚠ 已禁用或不可用", Style::yellow);
    // A channel switched off in the settings shows the warning but does not fail the command.
    if (settings->macos_notification.enabled) failures.push_back("macOS 通知");
  }
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : ", ") + f;
    throw RuntimeError("连接测试失败: " + joined);
  }
}

}  // namespace

// CLI11 keeps references to the option variables and fills them during `parse`, after this
// function has returned. They are therefore shared pointers, kept alive by the copies the
// callbacks hold; plain locals would dangle.
void add_daemon_commands(CLI::App& root) {
  CLI::App* group = root.add_subcommand("daemon", "守护进程管理");
  // Exactly one subcommand is required, so `brevant daemon` alone is a parse error with usage and
  // status 2.
  group->require_subcommand(1);
  {
    CLI::App* logs = group->add_subcommand("logs", "查看守护进程日志");
    auto lines = std::make_shared<int>(50);
    auto follow = std::make_shared<bool>(false);
    logs->add_option("-n,--lines", *lines, "显示最后多少行")->check(CLI::Range(1, std::numeric_limits<int>::max()))->capture_default_str();
    logs->add_flag("-f,--follow", *follow, "持续跟踪日志");
    logs->callback([lines, follow] { run_command([&] { daemon_logs_command(*lines, *follow); }); });
  }
  {
    CLI::App* start = group->add_subcommand("start", "启动守护进程");
    auto foreground = std::make_shared<bool>(false);
    start->add_flag("-f,--foreground", *foreground, "在前台运行（不作为后台守护进程）");
    start->callback([foreground] { run_command([&] { daemon_start_command(*foreground); }); });
  }
  group->add_subcommand("status", "查看守护进程状态")->callback([] { run_command(daemon_status_command); });
  group->add_subcommand("stop", "停止守护进程")->callback([] { run_command(daemon_stop_command); });
}

void add_config_commands(CLI::App& root) {
  CLI::App* group = root.add_subcommand("config", "配置管理");
  group->require_subcommand(1);
  group->add_subcommand("account", "添加邮箱账户到多账户注册表（自动检测服务商）")->callback([] {
    run_command(config_account_command);
  });
  group->add_subcommand("accounts", "列出已注册的邮箱账户")->callback([] { run_command(config_accounts_command); });
  group->add_subcommand("test", "测试所有连接")->callback([] { run_command(config_test_command); });
}

}  // namespace brevant::cli
