// The daemon for real: started in the background against the real service
// (in this process) and a real Dovecot, its first run's sync recorded in the
// status file and the log, then stopped from here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "app/daemon/daemon_service.h"
#include "support/dovecot_server.h"
#include "utils/env.h"
#include "utils/files.h"

namespace brevant::daemon {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

constexpr const char* kToken = "t0123456789012345678901234567890123";

// A missing file reads as empty text, so a log that was never written fails the checks on its
// content instead of throwing.
std::string read_text(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? files::read_text(path) : std::string();
}

TEST(DaemonPeer, BackgroundDaemonSyncsThroughTheServiceAndStops) {
  BREVANT_REQUIRE_DOVECOT();
  env::ScopedOverride env;
  test::DovecotServer dovecot;
  dovecot.append("INBOX", "Subject: one\r\nMessage-ID: <one@example.test>\r\n\r\nbody 1\r\n");
  dovecot.append("INBOX", "Subject: two\r\nMessage-ID: <two@example.test>\r\n\r\nbody 2\r\n");
  // The accounts file below names this variable instead of holding the password. It is set in this
  // process because the sync itself runs in the service here, not in the daemon.
  env.set("BREVANT_TEST_DAEMON_PW", dovecot.password());

  test::ServiceSetup setup;
  setup.token = kToken;
  setup.runtime_factory = test::plain_imap_runtime();
  test::TestService service(std::move(setup));
  const auto accounts = service.root() / "accounts.yaml";
  // The path can only be set once the service exists, since its root directory is where the
  // accounts file goes.
  service.settings().account_registry.path = accounts.string();
  test::write_file(accounts, "accounts:\n  - email: " + dovecot.user() + "\n    imap_server: " + dovecot.host() +
                                 "\n    imap_port: " + std::to_string(dovecot.imap_port()) +
                                 "\n    password_env: BREVANT_TEST_DAEMON_PW\n");

  // The daemon process reads its settings from this environment.
  test::TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  env.set("HOME", home.string());
  // This file is never created, so no settings file of the machine running the test can mix into
  // the daemon's settings.
  env.set("BREVANT_ENV_FILE", (home / "none.env").string());
  env.set("BREVANT_API_HOST", "127.0.0.1");
  env.set("BREVANT_API_PORT", std::to_string(service.port()));
  env.set("BREVANT_API_TOKEN", kToken);
  const fs::path state = home / ".brevant";

  const pid_t child = start_daemon_background(fs::path(BREVANT_DAEMON_HOST), state);
  ASSERT_GT(child, 0);
  DaemonOptions control_options;
  // The control object shares nothing with the daemon but this directory: it learns the state from
  // the files there and finds the process by its PID file.
  control_options.state_dir = state;
  control_options.settings = std::make_shared<config::Settings>();
  DaemonService control(control_options);
  Json status;
  // Up to 1200 waits of 50 ms, a minute in all. An error ends the wait as well as a finished
  // fetch, so a failed run shows its status and log at once.
  for (int i = 0; i < 1200 && !status.contains("last_fetch") && !status.contains("error"); ++i) {
    std::this_thread::sleep_for(50ms);
    if (auto got = control.get_status()) status = *got;
  }
  const std::string log = read_text(control.log_file());
  EXPECT_EQ(status["status"], "running") << status.dump() << "\n" << log;
  // Both messages appended to INBOX above are new to the empty archive.
  EXPECT_EQ(status["new_count"], 2) << status.dump();
  EXPECT_EQ(status["pid"], child);
  EXPECT_NE(log.find("单写服务: http://127.0.0.1:" + std::to_string(service.port())), std::string::npos) << log;
  EXPECT_NE(log.find("UID 增量同步完成，归档 2 封新邮件"), std::string::npos) << log;

  EXPECT_TRUE(control.stop_daemon());
  int wstatus = 0;
  // The daemon is a child of this process and stays a zombie until it is reaped here, so
  // stop_daemon has to recognise its end before that.
  EXPECT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_FALSE(fs::exists(control.pid_file()));
  EXPECT_EQ(control.get_status(), Json::parse(R"({"status":"stopped","message":"进程已终止"})"));
  EXPECT_NE(read_text(control.log_file()).find("守护进程已停止"), std::string::npos);
}

}  // namespace
}  // namespace brevant::daemon
