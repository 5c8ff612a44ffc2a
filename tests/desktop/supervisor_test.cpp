// The local service of the desktop shell for real: which port is embedded or
// joined (a foreign server, the same archive, another archive, a listener of
// another user), and the sync scheduler's cycles against a scripted service.
#include "desktop/supervisor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/http_client.h"
#include "api/service_fixture.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "utils/log.h"

namespace brevant::desktop {
namespace {

using namespace std::chrono_literals;
using test::FakeModelServer;
using test::FakeReply;
using test::FakeRequest;

// Calls done about every 10 ms until it holds or the limit passes. The call after the loop catches
// a condition that became true during the last sleep, and it means done runs at least once even
// with a limit of zero.
template <class F>
bool eventually(F&& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The backups go beside the data root, not into it: for root/archive they land in root/backups.
// The returned source owns the settings through its shared_ptr, so it stays valid after this
// function returns and hands out the same object at each call.
SettingsSource settings_on(const std::filesystem::path& data_root) {
  auto settings = std::make_shared<config::Settings>();
  settings->archive.data_root = data_root.string();
  settings->archive.backup_root = (data_root.parent_path() / "backups").string();
  settings->fetch.interval = 0;  // the scheduler's minimum interval decides
  return [settings] { return std::shared_ptr<const config::Settings>(settings); };
}

// false is a definite no. The interface has a third answer, std::nullopt, for an owner that cannot
// be told, and that one leaves the choice to the instance identity.
class NotOurs final : public SocketOwnerCheck {
 public:
  std::optional<bool> listener_is_ours(int) const override { return false; }
};

// A scheduler that never fires during the test.
SchedulerOptions idle_scheduler() {
  SchedulerOptions s;
  s.first_delay = std::chrono::hours(1);
  return s;
}

TEST(Supervisor, ForeignServerOnThePreferredPortMovesToTheNextFreePort) {
  FakeModelServer foreign;
  foreign.set_handler([](const FakeRequest&) {
    FakeReply r;
    r.body = "[\"brevant\"]";  // JSON, but not an object
    return r;
  });
  test::TempDir root;
  SupervisorOptions options;
  options.settings = settings_on(root / "archive");
  auto service = start_local_service(foreign.port(), options, idle_scheduler());
  ASSERT_EQ(service->decision.mode, ServerDecision::Mode::embedded);
  // The program that holds the port is named (here this test itself).
  EXPECT_TRUE(service->decision.holder.starts_with("PID " + std::to_string(::getpid()) + " "))
      << service->decision.holder;
  ASSERT_TRUE(service->server);
  EXPECT_GT(service->server->port(), foreign.port());
  EXPECT_LT(service->server->port(), foreign.port() + PORT_SCAN_SPAN);
  test::HttpAnswer boot = test::http_get(service->server->port(), "/api/v1/bootstrap");
  ASSERT_EQ(boot.status, 200) << boot.raw;
  EXPECT_EQ(json::parse(boot.body).value()["app"], "brevant");
  EXPECT_NE(service->server->ui_url().find("/app/?bootstrap="), std::string::npos);
  EXPECT_TRUE(service->server->ui_url().ends_with("&frame=app"));
  service->stop();
  service->stop();  // once only
  EXPECT_FALSE(port_in_use(LOOPBACK_HOST, service->decision.port));
}

// A port the web engine blocks is never chosen: not when configured (even
// free), not in the scan for a free one.
TEST(Supervisor, APortTheEngineBlocksIsNeverChosen) {
  test::TempDir root;
  SupervisorOptions options;
  options.settings = settings_on(root / "archive");
  for (int blocked : {10080, 6000, 6665}) EXPECT_TRUE(engine_blocks_port(blocked)) << blocked;
  EXPECT_FALSE(engine_blocks_port(8765));
  EXPECT_FALSE(engine_blocks_port(find_free_port(6665)));
  auto service = start_local_service(10080, options, idle_scheduler());
  EXPECT_EQ(service->decision.mode, ServerDecision::Mode::embedded);
  EXPECT_TRUE(service->decision.preferred_blocked);
  ASSERT_TRUE(service->server);
  EXPECT_NE(service->server->port(), 10080);
  EXPECT_FALSE(engine_blocks_port(service->server->port()));
  service->stop();
}

// A socket bound but not listening passes the scan and fails the bind: the
// race of a port taken between the two. The next attempt moves on.
TEST(Supervisor, PortTakenBeforeTheBindCostsOneAttempt) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // sin_port stays zero from the initializer, so bind lets the kernel choose a free port.
  // getsockname then writes the chosen number back in network byte order, which is why it goes
  // through ntohs below.
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, LOOPBACK_HOST, &addr.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);
  // The test depends on this: without listen() a connection attempt is refused, so the scan takes
  // the port for free and only the bind finds it taken.
  ASSERT_FALSE(port_in_use(LOOPBACK_HOST, taken));

  test::TempDir root;
  SupervisorOptions options;
  options.settings = settings_on(root / "archive");
  auto server = start_embedded_server(taken, options);
  EXPECT_NE(server->port(), taken);
  EXPECT_EQ(test::http_get(server->port(), "/api/v1/bootstrap").status, 200);
  server->stop();
  ::close(fd);

  int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  len = sizeof addr;
  ::getsockname(again, reinterpret_cast<sockaddr*>(&addr), &len);
  // EmbeddedServer tries just the port it is given and throws when the bind fails; moving on to
  // another port is the work of start_embedded_server.
  EmbeddedServer dead(ntohs(addr.sin_port), options);
  EXPECT_THROW(dead.start(), RuntimeError);
  ::close(again);
}

TEST(Supervisor, FreePreferredPortIsEmbeddedWithoutAProbe) {
  // The process ID spreads the starting points, so test processes running side by side seldom
  // compete for one port: ID 12345 starts at 32345, and ID 45000 wraps to 25000.
  int port = find_free_port(20000 + (getpid() % 20000));
  auto decision = pick_server_mode(port);
  EXPECT_EQ(decision.mode, ServerDecision::Mode::embedded);
  EXPECT_EQ(decision.port, port);
}

class SupervisorWithService : public ::testing::Test {
 protected:
  test::TestService service_;
  std::filesystem::path service_root() { return service_.settings().archive.root_resolved(); }
  // A sanitised service on a busy machine may take longer to answer the
  // probe than a user's does.
  static SupervisorOptions options_on(const std::filesystem::path& root) {
    SupervisorOptions options;
    options.settings = settings_on(root);
    options.probe_timeout = 30s;
    return options;
  }
};

TEST_F(SupervisorWithService, SameArchiveIsJoinedAndNothingIsScheduled) {
  SupervisorOptions options = options_on(service_.settings().archive.data_root);
  EXPECT_EQ(ProcNetOwnerCheck().listener_is_ours(service_.port()), true);
  SchedulerOptions fast;
  fast.first_delay = 1ms;
  fast.min_interval = 1ms;
  auto local = start_local_service(service_.port(), options, fast);
  EXPECT_EQ(local->decision.mode, ServerDecision::Mode::client);
  EXPECT_EQ(local->decision.port, service_.port());
  EXPECT_FALSE(local->server);
  EXPECT_FALSE(local->scheduler);  // the joined service's own owner syncs it
}

TEST_F(SupervisorWithService, AnotherArchiveIsNotJoined) {
  test::TempDir other;
  std::filesystem::create_directories(other / "archive");
  // Gives the other root an id of its own, so the refusal comes from two ids that differ and not
  // from a missing one.
  api::ensure_instance_id(other / "archive");
  SupervisorOptions options = options_on(other / "archive");
  std::ostringstream captured;
  // The sink keeps a reference to captured, so it must be taken out again before captured is
  // destroyed. Resetting right after the call, ahead of the checks, also keeps later log lines out
  // of the text.
  brevant::log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
  auto decision = pick_server_mode(service_.port(), options);
  brevant::log::reset_sink();
  EXPECT_EQ(decision.mode, ServerDecision::Mode::embedded);
  EXPECT_NE(decision.port, service_.port());
  // The probe did find this program; neither id reaches the log.
  EXPECT_NE(captured.str().find("实例身份与本机档案根不符"), std::string::npos) << captured.str();
  EXPECT_EQ(captured.str().find(*api::read_instance_id(service_root())), std::string::npos);
  EXPECT_EQ(captured.str().find(*api::read_instance_id(other / "archive")), std::string::npos);

  // A root on which no service ever ran has no identity: never joined.
  test::TempDir fresh;
  options.settings = settings_on(fresh / "archive");
  EXPECT_EQ(pick_server_mode(service_.port(), options).mode, ServerDecision::Mode::embedded);
}

TEST_F(SupervisorWithService, ListenerOfAnotherUserIsNotJoined) {
  NotOurs not_ours;
  SupervisorOptions options = options_on(service_.settings().archive.data_root);
  // The data root is the service's own, so the identity would match and the owner check alone
  // causes the refusal. The options hold a plain pointer, so not_ours has to outlive the call.
  options.owner_check = &not_ours;
  auto decision = pick_server_mode(service_.port(), options);
  EXPECT_EQ(decision.mode, ServerDecision::Mode::embedded);
  EXPECT_NE(decision.port, service_.port());
}

// The embedded service's scheduler triggers a real sync (no accounts: it
// succeeds at once) and reports its end.
TEST(Supervisor, EmbeddedServiceIsSyncedByItsScheduler) {
  test::TempDir root;
  SupervisorOptions options;
  options.settings = settings_on(root / "archive");
  SchedulerOptions fast;
  fast.first_delay = 1ms;
  // An hour between cycles leaves room for just one sync in the test, which is what makes the
  // exact count of one below meaningful.
  fast.min_interval = std::chrono::hours(1);
  fast.poll_interval = 5ms;
  // The callback holds a reference to finished and may run on another thread, hence the atomic.
  // Declared before local, it is destroyed after it.
  std::atomic<int> finished = 0;
  fast.on_sync_finished = [&] { ++finished; };
  auto local = start_local_service(find_free_port(21000 + (getpid() % 20000)), options, fast);
  ASSERT_EQ(local->decision.mode, ServerDecision::Mode::embedded);
  ASSERT_TRUE(local->scheduler);
  EXPECT_TRUE(eventually([&] { return finished == 1; }));
  local->stop();
  EXPECT_EQ(finished, 1);
}

TEST(Supervisor, ServerLogLinesGoToTheDesktopLogFile) {
  test::TempDir dir;
  auto sink = server_file_log_sink(dir / "desktop.log");
  spdlog::logger logger("api", sink);
  logger.warn("端口已占用");
  logger.flush();
  std::string text = test::read_file(dir / "desktop.log");
  EXPECT_NE(text.find(" warning api 端口已占用"), std::string::npos) << text;
}

TEST(Supervisor, IdentityNeedsANonEmptyEqualId) {
  test::TempDir root;
  EXPECT_FALSE(identity_matches(json::Json{{"instance_id", "x"}}, root.path()));
  std::string id = api::ensure_instance_id(root.path());
  EXPECT_TRUE(identity_matches(json::Json{{"instance_id", id}}, root.path()));
  // Drops the first character and appends a 0, as abc would become bc0: the length stays right, so
  // comparing lengths is not enough.
  EXPECT_FALSE(identity_matches(json::Json{{"instance_id", id.substr(1) + "0"}}, root.path()));
  EXPECT_FALSE(identity_matches(json::Json{{"instance_id", 5}}, root.path()));
  EXPECT_FALSE(identity_matches(json::Json::object(), root.path()));
}

TEST(Supervisor, OwnerCheckNeedsAListener) {
  int port = find_free_port(30000 + (getpid() % 20000));
  // Comparing an optional with false holds only for a stored false; std::nullopt would fail here.
  // Tables that can be read but list no listener give a definite no.
  EXPECT_EQ(ProcNetOwnerCheck().listener_is_ours(port), false);
}

// Where the socket tables cannot be read (no /proc, as on macOS) the owner
// cannot be told: the same archive's service is joined on its identity, and
// another archive's is still not.
TEST_F(SupervisorWithService, WithoutSocketTablesTheIdentityDecides) {
  test::TempDir empty;
  const ProcNetOwnerCheck no_proc(empty / "proc" / "net");
  EXPECT_EQ(no_proc.listener_is_ours(service_.port()), std::nullopt);
  SupervisorOptions options = options_on(service_.settings().archive.data_root);
  options.owner_check = &no_proc;
  const ServerDecision joined = pick_server_mode(service_.port(), options);
  EXPECT_EQ(joined.mode, ServerDecision::Mode::client);
  EXPECT_EQ(joined.port, service_.port());

  test::TempDir other;
  std::filesystem::create_directories(other / "archive");
  api::ensure_instance_id(other / "archive");
  options.settings = settings_on(other / "archive");
  EXPECT_EQ(pick_server_mode(service_.port(), options).mode, ServerDecision::Mode::embedded);
}

// A scripted service: the trigger's answers in turn (the last repeats), and
// the job answers to the polls.
class ScriptedSync {
 public:
  ScriptedSync(std::vector<FakeReply> triggers, std::vector<FakeReply> polls)
      : triggers_(std::move(triggers)), polls_(std::move(polls)) {
    // The handler captures this, so the object must stay at one address while the server runs.
    // POST draws from triggers_ and any other method from polls_, each with its own position.
    server_.set_handler([this](const FakeRequest& r) {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      auto& list = r.method == "POST" ? triggers_ : polls_;
      auto& next = r.method == "POST" ? next_trigger_ : next_poll_;
      // The index stops at the last entry: with two polls, the calls use 0, 1, 1 and so on. An
      // empty list has no last entry (size() - 1 would wrap around), so a test may pass one only
      // where that kind of request must not come.
      FakeReply reply = list[std::min(next, list.size() - 1)];
      ++next;
      return reply;
    });
  }
  int port() const { return server_.port(); }
  // Returns a copy made under the lock, so a test can walk through it while the server goes on
  // adding requests. count() relies on this and does not lock again, since one thread cannot lock
  // a std::mutex twice.
  std::vector<FakeRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count(const std::string& method) {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.method == method;
    return n;
  }

 private:
  FakeModelServer server_;
  std::mutex mu_;
  std::vector<FakeReply> triggers_, polls_;
  std::size_t next_trigger_ = 0, next_poll_ = 0;
  std::vector<FakeRequest> requests_;
};

FakeReply reply(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// finished is captured by reference, so it must outlive the scheduler. A configured interval of 0
// leaves the 5 ms minimum to set the pace, and the token is what the Authorization header must
// later carry.
SchedulerOptions fast_scheduler(std::atomic<int>& finished) {
  SchedulerOptions s;
  s.first_delay = 1ms;
  s.min_interval = 5ms;
  s.poll_interval = 1ms;
  s.on_sync_finished = [&finished] { ++finished; };
  auto settings = std::make_shared<config::Settings>();
  settings->fetch.interval = 0;
  settings->api.token = "tok";
  s.settings = [settings] { return std::shared_ptr<const config::Settings>(settings); };
  return s;
}

TEST(SyncScheduler, ConflictMeansNoPollAndNoEvent) {
  ScriptedSync service({reply(409, R"({"detail": "busy"})")}, {});
  std::atomic<int> finished = 0;
  SyncScheduler scheduler(service.port(), fast_scheduler(finished));
  scheduler.start();
  // The one scripted answer repeats, so the third POST shows that a conflict does not end the
  // scheduler's loop.
  ASSERT_TRUE(eventually([&] { return service.count("POST") >= 3; }));
  scheduler.stop();
  EXPECT_EQ(service.count("GET"), 0u);
  EXPECT_EQ(finished, 0);
  auto first = service.requests().front();
  EXPECT_EQ(first.path, "/api/v2/sync");
  EXPECT_EQ(first.headers["content-length"], "0");
  EXPECT_EQ(first.headers["authorization"], "Bearer tok");
  EXPECT_EQ(first.body, "");
}

TEST(SyncScheduler, RunningJobIsFollowedToItsEnd) {
  // The first poll says running and the second failed, so the first job takes two polls. A failed
  // job has ended too and runs the callback: finished rises although no job here succeeds.
  ScriptedSync service({reply(202, R"({"job_id": "j1", "status": "running"})")},
                       {reply(200, R"({"job_id": "j1", "status": "running"})"),
                        reply(200, R"({"job_id": "j1", "status": "failed", "error": "imap down"})")});
  std::atomic<int> finished = 0;
  SyncScheduler scheduler(service.port(), fast_scheduler(finished));
  scheduler.start();
  ASSERT_TRUE(eventually([&] { return finished >= 1; }));
  scheduler.stop();
  auto requests = service.requests();
  // At least three, because further cycles may begin before stop(). They come after the first
  // POST, GET, GET, so the indexes below stay fixed.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/api/v2/sync/jobs/j1");
  EXPECT_EQ(requests[2].path, "/api/v2/sync/jobs/j1");
}

TEST(SyncScheduler, FinishedAnswerNeedsNoPollAndCancelledRunsNoCallback) {
  {
    ScriptedSync service({reply(200, R"({"job_id": "j1", "status": "succeeded"})")}, {});
    std::atomic<int> finished = 0;
    SyncScheduler scheduler(service.port(), fast_scheduler(finished));
    scheduler.start();
    ASSERT_TRUE(eventually([&] { return finished >= 2; }));
    scheduler.stop();
    EXPECT_EQ(service.count("GET"), 0u);
  }
  {
    ScriptedSync service({reply(200, R"({"job_id": "j1", "status": "running"})")},
                         {reply(200, R"({"job_id": "j1", "status": "cancelled"})")});
    std::atomic<int> finished = 0;
    SyncScheduler scheduler(service.port(), fast_scheduler(finished));
    scheduler.start();
    // finished cannot serve as the signal, since it must stay at zero. The third POST comes only
    // after the first two jobs were followed to their cancelled end.
    ASSERT_TRUE(eventually([&] { return service.count("POST") >= 3; }));
    scheduler.stop();
    EXPECT_EQ(finished, 0);
  }
}

TEST(SyncScheduler, StopDuringTheWaitEndsAtOnce) {
  ScriptedSync service({reply(409, "{}")}, {});
  std::atomic<int> finished = 0;
  SchedulerOptions options = fast_scheduler(finished);
  // With an hour to wait, stop() has to wake the sleeping scheduler; if it waited for the delay to
  // run out, the test would hang.
  options.first_delay = std::chrono::hours(1);
  SyncScheduler scheduler(service.port(), options);
  scheduler.start();
  scheduler.stop();
  EXPECT_EQ(service.count("POST"), 0u);
}

}  // namespace
}  // namespace brevant::desktop
