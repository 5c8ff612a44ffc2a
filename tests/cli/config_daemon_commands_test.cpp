// The `config` and `daemon` commands as a user runs them, answers piped in:
// registering accounts (new, again, interrupted, colliding password names),
// listing them, the connection test, and the daemon's start, status, stop
// and logs over a temporary HOME and archive.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "cli/run_cli.h"
#include "core/config/env_file.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace brevant::test {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string env_value(const std::filesystem::path& env_file, const std::string& name) {
  std::string value;
  for (const auto& entry : config::read_env_file(env_file)) {
    if (entry.name == name) value = entry.value;
  }
  return value;
}

class ConfigCommands : public ::testing::Test {
 protected:
  ConfigCommands() {
    env_.home = home_.path();
    env_.api_port = free_loopback_port();
    // Nothing answers DNS or IMAP here: detection finds no MX host and the
    // probe fails at once, which must not change what was saved.
    env_.extra = {"BREVANT_DNS_SERVERS=127.0.0.1:" + std::to_string(free_loopback_port()),
                  "ACCOUNTS_PATH=" + registry().string(), "MACOS_NOTIFICATION_ENABLED=false"};
  }
  std::filesystem::path registry() const { return home_.path() / "archive" / "accounts.yaml"; }
  std::filesystem::path env_file() const { return home_.path() / ".brevant" / ".env"; }

  TempDir home_;
  CliEnv env_;
};

// The answers of an unrecognised provider: address, IMAP host and port,
// SMTP host and port, password.
std::string answers(const std::string& email, const std::string& smtp_port, const std::string& password) {
  return email + "\n127.0.0.1\n" + std::to_string(free_loopback_port()) + "\n\n" + smtp_port + "\n" + password + "\n";
}

TEST_F(ConfigCommands, RegistersANewAccount) {
  const std::string password = "p\"a\\ss'w $x";
  const CliRun run = run_cli(env_, {"config", "account"}, answers("  Bob@Corp.Invalid ", "465", password));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("⚠ 未能识别服务商，MX 记录: []"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("IMAP 服务器 [imap.corp.invalid]"), std::string::npos);
  EXPECT_NE(run.out.find("SMTP 端口 [587]"), std::string::npos);
  EXPECT_NE(run.out.find("⚠ IMAP 连接失败，请检查密码或服务器配置"), std::string::npos);
  EXPECT_NE(run.out.find("✓ 账户已保存到 " + registry().string()), std::string::npos);
  const std::string yaml = read_text(registry());
  EXPECT_NE(yaml.find("email: bob@corp.invalid"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("smtp_security: tls"), std::string::npos);
  EXPECT_NE(yaml.find("password_env: MAIL_ACCOUNT__BOB__PASSWORD"), std::string::npos);
  EXPECT_EQ(yaml.find(password), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(env_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(env_value(env_file(), "MAIL_ACCOUNT__BOB__PASSWORD"), password);
  EXPECT_EQ(run.out.find(password), std::string::npos);  // never echoed

  const CliRun listed = run_cli(env_, {"config", "accounts"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("- bob@corp.invalid [启用 · 已设密码 · IMAP 127.0.0.1]"), std::string::npos) << listed.out;

  // Port 587 is STARTTLS.
  ASSERT_EQ(run_cli(env_, {"config", "account"}, answers("amy@corp.invalid", "587", "x")).status, 0);
  EXPECT_NE(read_text(registry()).find("smtp_security: starttls"), std::string::npos);
}

TEST_F(ConfigCommands, ReRegisteringKeepsTheEntryAndItsPassword) {
  write_text(registry(),
             "version: 1\naccounts:\n"
             "  - email: bob@corp.invalid\n    imap_server: old.invalid\n    password_env: MAIL_ACCOUNT__BOB__PASSWORD\n"
             "    label: 工作\n    enabled: false\n    notify_enabled: false\n    retention_days: 30\n"
             "  - email: bob@other.invalid\n    imap_server: x.invalid\n    password_env: MAIL_ACCOUNT__BOB__PASSWORD_2\n");
  write_text(env_file(), "MAIL_ACCOUNT__BOB__PASSWORD='stored'\n");
  ::chmod(env_file().c_str(), 0600);
  // An empty password keeps the stored one.
  const CliRun run = run_cli(env_, {"config", "account"}, answers("bob@corp.invalid", "587", ""));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string yaml = read_text(registry());
  EXPECT_LT(yaml.find("bob@corp.invalid"), yaml.find("bob@other.invalid")) << yaml;
  EXPECT_NE(yaml.find("label: 工作"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("retention_days: 30"), std::string::npos);
  EXPECT_NE(yaml.find("notify_enabled: false"), std::string::npos);
  EXPECT_EQ(yaml.find("enabled: false\n    notify"), std::string::npos);  // enabled again
  EXPECT_NE(yaml.find("imap_server: \"127.0.0.1\""), std::string::npos);
  EXPECT_EQ(env_value(env_file(), "MAIL_ACCOUNT__BOB__PASSWORD"), "stored");

  // A new bob@ takes the next free name.
  ASSERT_EQ(run_cli(env_, {"config", "account"}, answers("bob@third.invalid", "587", "n")).status, 0);
  EXPECT_NE(read_text(registry()).find("MAIL_ACCOUNT__BOB__PASSWORD_3"), std::string::npos);
  EXPECT_EQ(env_value(env_file(), "MAIL_ACCOUNT__BOB__PASSWORD_3"), "n");
}

TEST_F(ConfigCommands, InterruptedQuestionsWriteNothing) {
  // A new account with an empty password is asked again; the input ends there.
  std::string cut = answers("new@corp.invalid", "587", "");
  const CliRun run = run_cli(env_, {"config", "account"}, cut);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Aborted!"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(registry()));
  EXPECT_FALSE(std::filesystem::exists(env_file()));
  EXPECT_EQ(run_cli(env_, {"config", "account"}, "").status, 1);

  const CliRun listed = run_cli(env_, {"config", "accounts"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("尚未配置任何邮箱账户（brevant config account 添加）"), std::string::npos);

  write_text(registry(), "version: 7\naccounts: {}\n");
  EXPECT_EQ(run_cli(env_, {"config", "accounts"}).status, 1);
  const CliRun broken = run_cli(env_, {"config", "account"}, answers("a@corp.invalid", "587", "x"));
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out.find("请输入邮箱地址"), std::string::npos);  // refused before any question
}

// A service started before the account is registered: its first sync
// takes the password the command line saved, without a restart. A changed
// password of a variable the service already holds says to restart.
TEST_F(ConfigCommands, ARunningServiceTakesTheSavedPasswordOfANewAccount) {
  const std::filesystem::path log = home_.path() / "service.log";
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "HOME=" + home_.path().string(), "PATH=/usr/bin:/bin",
                                   "LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0", "BREVANT_API_HOST=127.0.0.1",
                                   "BREVANT_API_PORT=" + std::to_string(env_.api_port),
                                   "BREVANT_ARCHIVE_DATA_ROOT=" + (home_.path() / "archive").string()};
  argv.insert(argv.end(), env_.extra.begin(), env_.extra.end());
  argv.insert(argv.end(), {BREVANT_BINARY, "api", "serve"});
  pid_t service = spawn_logged(argv, log);
  ASSERT_EQ(wait_until_ready(service, [&] { return http_get(env_.api_port, "/health").status == 200; },
                             std::chrono::seconds(90)),
            ChildStart::ready)
      << read_text(log);
  // Nothing listens on the account's IMAP port: the sync gets as far as the
  // connection, which it can only try with a password in hand.
  const CliRun added = run_cli(env_, {"config", "account"}, answers("new@corp.invalid", "587", "first-pw"));
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("并在下次同步时读取新密码"), std::string::npos) << added.out;
  const CliRun synced = run_cli(env_, {"archive", "sync"});
  EXPECT_EQ(synced.status, 1) << synced.out << synced.err;
  EXPECT_NE(synced.err.find("同步失败"), std::string::npos) << synced.err;
  EXPECT_EQ(synced.err.find("未设置密码"), std::string::npos) << synced.err;

  const CliRun changed = run_cli(env_, {"config", "account"}, answers("new@corp.invalid", "587", "second-pw"));
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_NE(changed.out.find("请重启服务后新密码才会生效"), std::string::npos) << changed.out;
  stop_child(service, std::chrono::seconds(20));
}

// Waits (bounded) until the command has printed `text`.
bool printed(const CliEnv& env, const std::string& text);

TEST_F(ConfigCommands, CtrlCAtAQuestionWritesNothing) {
  const auto fifo = home_.path() / "answers";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing so the command waits at the question, not at end of input.
  const int writer = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  env_.stdin_file = fifo;
  const pid_t pid = spawn_cli(env_, {"config", "account"});
  const std::string partial = "new@corp.invalid\n127.0.0.1\n993\n\n587\n";
  ASSERT_EQ(::write(writer, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  ASSERT_TRUE(printed(env_, "请输入邮箱密码（或应用专用密码）: "));
  ::kill(pid, SIGINT);
  const CliRun run = wait_cli(env_, pid);
  ::close(writer);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Aborted!"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(registry()));
  EXPECT_FALSE(std::filesystem::exists(env_file()));
}

TEST_F(ConfigCommands, ConnectionTestReportsTheModelServer) {
  env_.extra.push_back("LM_STUDIO_URL=http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/v1");
  const CliRun run = run_cli(env_, {"config", "test"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("LM Studio: ✗ 连接失败"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("macOS 通知: "), std::string::npos);
  EXPECT_NE(run.err.find("Error: 连接测试失败: LM Studio\n"), std::string::npos) << run.err;
}

TEST(DaemonCommands, StatusLogsAndLifecycle) {
  TestService service;
  TempDir home;
  CliEnv env{home.path(), service.port(), {"FETCH_INTERVAL=3600"}};
  const std::filesystem::path state = home.path() / ".brevant";

  CliRun run = run_cli(env, {"daemon", "status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("守护进程未运行"), std::string::npos);
  run = run_cli(env, {"daemon", "logs"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("日志文件不存在"), std::string::npos);
  EXPECT_EQ(run_cli(env, {"daemon", "logs", "-n", "0"}).status, 2);
  run = run_cli(env, {"daemon", "stop"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("守护进程未在运行"), std::string::npos);

  // A daemon that crashed: its status file names a process that is gone.
  write_text(state / "daemon.status",
             R"({"status":"running","pid":999999999,"started_at":"2026-01-01","last_fetch":"x","new_count":0})");
  run = run_cli(env, {"daemon", "status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("守护进程状态\n" + std::string(40, '-') + "\n状态: 已停止\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("PID:"), std::string::npos);
  std::filesystem::remove(state / "daemon.status");

  run = run_cli(env, {"daemon", "start"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("✓ 守护进程已启动 (PID: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("日志文件: " + (state / "logs" / "daemon.log").string()), std::string::npos);
  // Wait (bounded) for the daemon's first status: "running", or "error"
  // once its first sync (no accounts here) has failed.
  bool running = false;
  for (int i = 0; i < 600 && !running; ++i) {
    run = run_cli(env, {"daemon", "status"});
    running = run.out.find("状态: 运行中") != std::string::npos || run.out.find("状态: 错误") != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(running) << run.out;
  EXPECT_NE(run.out.find("PID: "), std::string::npos);
  run = run_cli(env, {"daemon", "stop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("✓ 守护进程已停止"), std::string::npos);
  run = run_cli(env, {"daemon", "logs", "-n", "1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;

  write_text(state / "logs" / "daemon.log", "one\ntwo\nthree \xff\n");
  run = run_cli(env, {"daemon", "logs", "-n", "2"});
  EXPECT_EQ(run.out, "two\nthree \xEF\xBF\xBD\n");
}

// Waits (bounded) until the command has printed `text`.
bool printed(const CliEnv& env, const std::string& text) {
  for (int i = 0; i < 1200; ++i) {
    if (cli_output(env).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(DaemonCommands, LogsFollowAcrossRollOverAndTruncation) {
  TempDir home;
  const CliEnv env{home.path(), free_loopback_port()};
  const auto log = home.path() / ".brevant" / "logs" / "daemon.log";
  write_text(log, "old 1\nold 2\n");
  const pid_t pid = spawn_cli(env, {"daemon", "logs", "-n", "1", "-f"});
  ASSERT_TRUE(printed(env, "old 2\n"));
  { std::ofstream(log, std::ios::app) << "appended\n"; }
  ASSERT_TRUE(printed(env, "appended\n"));
  // Rolled over: the daemon renames the log and starts a new one.
  std::filesystem::rename(log, log.string() + ".1");
  write_text(log, "fresh 1\n");
  ASSERT_TRUE(printed(env, "fresh 1\n"));
  // Truncated in place, then shorter than where the follower stood.
  { std::ofstream(log, std::ios::trunc) << "t\n"; }
  ASSERT_TRUE(printed(env, "fresh 1\nt\n"));
  ::kill(pid, SIGINT);
  const CliRun run = wait_cli(env, pid);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "old 2\nappended\nfresh 1\nt\n");
}

}  // namespace
}  // namespace brevant::test
