// The runtime locator: one runtime per process under concurrent first
// requests, 409 archive.writerLocked while another process holds the archive
// root, a retry after a failed initialisation, and requests bound to a
// database generation that a restore replaced.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/http_client.h"
#include "api/route_module.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace brevant::test {
namespace {

using api::Access;
using api::Json;
using api::Request;

// Checks when a service builds its archive runtime, and what it answers while it cannot use one.
// The runtime is made on the first request that needs it, so a test can prepare the archive root
// between starting the service and sending that request. `counting_setup` plugs in a factory that
// counts its calls and adds probe routes; `ForeignHolder` takes the writer lock from a child
// process; `MigrationGate` stops a migration midway so that other requests can be sent meanwhile.
// Each test has its own service and counter or gate.
struct Counter {
  std::atomic<int> built{0};
};

// The counter is shared with the factory's closure, so it stays alive for as long as either the
// test or the service holds it.
ServiceSetup counting_setup(std::shared_ptr<Counter> counter) {
  ServiceSetup setup;
  setup.runtime_factory = [counter](std::shared_ptr<const config::Settings> settings) {
    // Counted before the runtime exists, so an attempt whose initialisation fails later still
    // counts.
    counter->built++;
    // Widen the window in which a second first request could slip in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::make_shared<app::ArchiveRuntime>(std::move(settings));
  };
  setup.extra_routes = [](api::Router& r) {
    r.get("/test/runtime", Access::auth, [](Request& request) {
      app::ArchiveRuntime& runtime = api::archive_runtime(request);
      // The object's address serves as its identity: two equal bodies mean that both requests got
      // the same runtime.
      return api::json_response(Json{{"runtime", reinterpret_cast<std::uintptr_t>(&runtime)}});
    });
    r.get("/test/replaced", Access::auth, [](Request& request) {
      app::ArchiveRuntime& runtime = api::archive_runtime(request);
      // The order matters: the request is bound to the runtime first, and only then does the
      // database close under it. Opening a session afterwards must throw, so the "reached" answer
      // is what a missed replacement would give.
      runtime.database().close();  // what a restore does between two units of work
      (void)runtime.database().session();
      return api::json_response(Json{{"reached", true}});
    });
  };
  return setup;
}

// A child process that holds the writer lock of `root` until told to stop.
class ForeignHolder {
 public:
  // Two pipes join the processes: `ready` brings back one byte saying whether the child got the
  // lock, and `release_` carries the byte that tells it to quit.
  explicit ForeignHolder(const std::filesystem::path& root) {
    // The child opens a file inside the root, which need not exist yet before the service has
    // built a runtime.
    std::filesystem::create_directories(root);
    const std::string lock_file = (root / ".writer.lock").string();
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release_), 0);
    // The child leaves through _exit, so it never returns into the test or runs the parent's exit
    // handlers. Its lock goes when its descriptor closes at exit.
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
      // LOCK_NB turns a lock that is already taken into a reported 0 instead of a child that waits
      // forever.
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
      (void)!::write(ready[1], &ok, 1);
      char byte;
      (void)!::read(release_[0], &byte, 1);
      ::_exit(0);
    }
    char ok = 0;
    // Blocks until the child has tried for the lock, so once the constructor returns the lock is
    // in place and a test may send its request at once.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  void release() {
    // Makes a second call harmless, such as the destructor's after an explicit release; `pid_` is
    // -1 once the child has been reaped.
    if (pid_ <= 0) return;
    const char byte = 1;
    (void)!::write(release_[1], &byte, 1);
    // Waiting for the child to end means the lock is free when this returns, so the next request
    // can take it without a race.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::close(release_[0]);
    ::close(release_[1]);
  }
  ~ForeignHolder() { release(); }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

TEST(RuntimeLocator, ConcurrentFirstRequestsBuildOneRuntime) {
  auto counter = std::make_shared<Counter>();
  TestService service(counting_setup(counter));
  HttpAnswer first, second;
  std::thread a([&] { first = http_get(service.port(), "/api/v2/test/runtime"); });
  std::thread b([&] { second = http_get(service.port(), "/api/v2/test/runtime"); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(first.body, second.body);
  // Both requests met the slow factory, yet it ran once: the later one waited for the first one's
  // runtime instead of building its own.
  EXPECT_EQ(counter->built.load(), 1);
  EXPECT_EQ(http_get(service.port(), "/api/v2/test/runtime").body, first.body);
  EXPECT_EQ(counter->built.load(), 1);
}

TEST(RuntimeLocator, AnotherProcessHoldingTheRootAnswers409WhileServiceRoutesWork) {
  auto counter = std::make_shared<Counter>();
  TestService service(counting_setup(counter));
  const std::filesystem::path root = service.settings().archive.root_resolved();
  {
    // Taken before any archive request, while the service has no runtime and so does not hold the
    // lock itself. The end of this block releases it.
    ForeignHolder holder(root);
    HttpAnswer refused = http_get(service.port(), "/api/v2/test/runtime");
    EXPECT_EQ(refused.status, 409) << refused.raw;
    auto body = json::parse(refused.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["detail"]["code"], "archive.writerLocked");
    EXPECT_EQ((*body)["detail"]["message"], "档案数据目录正被另一个 brevant 进程使用（" + root.string() +
                                                "）：请先停止旧进程，或改用客户端模式连接既有服务");
    EXPECT_EQ(refused.header("cache-control"), "no-store");
    // Health and bootstrap need no runtime, so they still answer.
    EXPECT_EQ(http_get(service.port(), "/health").status, 200);
    HttpAnswer bootstrap = http_get(service.port(), "/api/v1/bootstrap");
    EXPECT_EQ(bootstrap.status, 200);
    EXPECT_EQ(json::parse(bootstrap.body).value()["instance_id"].get<std::string>().size(), 64u);
    // The tolerant locator used by background work answers nothing.
    EXPECT_EQ(service.app().runtime_locator().locate_tolerant(), nullptr);
  }
  // Once the other process is gone, the next request builds the runtime.
  EXPECT_EQ(http_get(service.port(), "/api/v2/test/runtime").status, 200);
}

// Account routes check their input before they look for the runtime, as the
// draft and message routes do.
TEST(RuntimeLocator, MalformedAccountBodiesAre422WhileAnotherProcessHoldsTheRoot) {
  auto counter = std::make_shared<Counter>();
  TestService service(counting_setup(counter));
  ForeignHolder holder(service.settings().archive.root_resolved());
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  // The last row is the control: its body is well formed and gets 409, which proves that the lock
  // is held. If the runtime were looked up first, the rows above it would answer 409 as well.
  const Case cases[] = {
      {"POST", "/accounts", R"({"email":"x"})", 422},
      {"POST", "/accounts", R"({"email":"a@example.com","password":"p","label":null})", 422},
      {"PATCH", "/accounts/a@example.com", R"({"label":null})", 422},
      {"PATCH", "/accounts/a@example.com", R"({"imap_port":"993"})", 422},
      {"DELETE", "/accounts/a@example.com?purge=maybe", "", 422},
      {"PATCH", "/accounts/a@example.com", R"({"label":"x"})", 409},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = api_call(service.port(), c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << answer.raw;
  }
}

// So do the settings routes: a refused body writes nothing and needs no
// runtime; a good one still meets the lock.
TEST(RuntimeLocator, MalformedSettingsBodiesAre422WhileAnotherProcessHoldsTheRoot) {
  auto counter = std::make_shared<Counter>();
  TestService service(counting_setup(counter));
  ForeignHolder holder(service.settings().archive.root_resolved());
  // Fills in fields that the bare analysis case leaves out, so the case using it is refused for
  // something other than their absence.
  const std::string analysis =
      R"("auto_summary_enabled":true,"auto_summary_min_importance":3,"thread_summary_enabled":true,)"
      R"("classify_thread_context":true,"classify_few_shot":false,"assistant_enabled":true)";
  struct Case {
    const char* target;
    std::string body;
    int status;
  };
  // Only the last body is acceptable, and it alone gets as far as the lock. The others fail on
  // shape or value, such as an ftp address or the text "yes" for a switch.
  const Case cases[] = {
      {"/settings/llm", R"({"model":"m"})", 422},
      {"/settings/llm", R"({"base_url":"ftp://host/v1","model":"m","probe":false})", 422},
      {"/settings/analysis", R"({"auto_summary_enabled":true})", 422},
      {"/settings/analysis", "{" + analysis + R"(,"translation_target_language":"EN","output_language":"zh"})", 422},
      {"/settings/mcp", R"({"tools":"nope","auto_spawn":true})", 422},
      {"/settings/outbound", R"({"brand_footer_enabled":"yes"})", 422},
      {"/settings/backup", "{}", 422},
      {"/settings/backup", R"({"auto_backup_enabled":true})", 409},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = api_call(service.port(), "PUT", c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body << "\n" << answer.raw;
  }
}

TEST(RuntimeLocator, FailedInitialisationIsRetriedByTheNextRequest) {
  auto counter = std::make_shared<Counter>();
  TestService service(counting_setup(counter));
  const std::filesystem::path db = service.settings().archive.database_path();
  // Put in place before the first request, so the runtime finds a file that is not a database when
  // it opens it.
  write_file(db, "this is not an archive database, just text that fills a page or so.");
  HttpAnswer failed = http_get(service.port(), "/api/v2/test/runtime");
  // Any error status will do; what matters here is the state left behind for the next request.
  EXPECT_GE(failed.status, 400) << failed.raw;
  // The failed runtime must not be kept, or later requests would be handed a broken one.
  EXPECT_EQ(service.app().runtime_locator().current(), nullptr);
  std::filesystem::remove(db);
  HttpAnswer retried = http_get(service.port(), "/api/v2/test/runtime");
  EXPECT_EQ(retried.status, 200) << retried.raw;
  // One for the failed attempt and one for the retry: a new runtime is built rather than the
  // failed one started again.
  EXPECT_EQ(counter->built.load(), 2);
}

TEST(RuntimeLocator, RequestBoundBeforeARestoreGetsArchiveReplaced) {
  auto counter = std::make_shared<Counter>();
  TestService service(counting_setup(counter));
  HttpAnswer answer = http_get(service.port(), "/api/v2/test/replaced");
  EXPECT_EQ(answer.status, 409) << answer.raw;
  EXPECT_EQ(answer.body,
            R"({"detail":{"code":"archive.replaced","message":"档案已恢复，请刷新后重新执行此操作","params":{}}})");
  EXPECT_EQ(answer.header("cache-control"), "no-store");
}

// Holds a migration after its first step until released.
struct MigrationGate {
  // Guards both flags. Neither is ever set back, so a gate works for one migration only.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;

  // Runs on the migrating thread. The wait gives up the mutex, which lets `release` get in, and
  // its predicate returns at once if the release came first.
  void hold() {
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  // False means that no migration reached the gate within 120 seconds; the limit keeps the test
  // from hanging.
  bool wait_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(120), [&] { return held; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    // Both waits share one condition variable, so everyone is woken and each checks its own flag.
    changed.notify_all();
  }
};

// An archive file at schema version 15: without what versions 16 and 17 added.
void make_version15_archive(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  auto conn = storage::Connection::open(path);
  auto tx = conn.begin_write();
  storage::schema::create_all(conn);
  // Works backwards: `create_all` makes today's schema, then the newer objects are dropped and the
  // version row is set to match. Both must agree, as the migration adds these objects again.
  conn.exec("DROP TABLE push_devices; DROP TABLE retired_artifact_ids; ALTER TABLE mailboxes DROP COLUMN object_id;");
  conn.exec("UPDATE archive_schema SET version = 15 WHERE id = 1");
  tx.commit();
}

TEST(RuntimeLocator, AStartThatMigratesSaysSoWithItsProgressUntilItCommits) {
  auto gate = std::make_shared<MigrationGate>();
  ServiceSetup setup;
  setup.runtime_factory = [gate](std::shared_ptr<const config::Settings> settings) {
    // Written inside the factory, before the runtime that will open and migrate it exists.
    make_version15_archive(settings->archive.database_path());
    auto runtime = std::make_shared<app::ArchiveRuntime>(std::move(settings));
    // The callback has to be set before the runtime is handed back, because the migration runs
    // when the runtime is started. It stops after step 1 and lets later steps pass.
    runtime->database().on_migration_step([gate](const storage::MigrationProgress& progress) {
      if (progress.steps_done == 1) gate->hold();
    });
    return runtime;
  };
  TestService service(std::move(setup));
  // The request that starts the runtime waits for the migration it runs.
  HttpAnswer first;
  // On a thread of its own, since this request cannot finish until the gate opens further down.
  std::thread starter([&] { first = http_get(service.port(), "/api/v2/messages?limit=5"); });
  // From here on the migration stands still after one step, so the progress compared below cannot
  // change between requests.
  ASSERT_TRUE(gate->wait_held());

  // The total is the distance from version 15: were the current version 17, it would be 2, with 1
  // done.
  const Json progress{{"fromVersion", 15}, {"toVersion", storage::ARCHIVE_SCHEMA_VERSION},
                      {"stepsDone", 1}, {"stepsTotal", storage::ARCHIVE_SCHEMA_VERSION - 15}};
  HttpAnswer health = http_get(service.port(), "/health");
  EXPECT_EQ(health.status, 200) << health.raw;
  Json health_body = json::parse(health.body).value();
  EXPECT_EQ(health_body["ok"], true);
  EXPECT_TRUE(health_body.contains("version"));
  EXPECT_EQ(health_body["migrating"], true) << health.body;
  EXPECT_EQ(health_body["migration"], progress) << health.body;
  // Archive routes answer at once instead of waiting for the migration (a
  // wait would outlast the client's time-out: the migration is held).
  for (const char* target : {"/api/v2/messages?limit=5", "/api/v2/status"}) {
    HttpCall call;
    call.target = target;
    HttpAnswer answer = http_call(service.port(), call, "127.0.0.1", std::chrono::seconds(60));
    EXPECT_EQ(answer.status, 503) << target << ": " << answer.raw;
    // Another status may come with a body of another form, so its fields are not looked at; the
    // failure is already recorded.
    if (answer.status != 503) continue;
    Json body = json::parse(answer.body).value();
    EXPECT_EQ(body["detail"]["code"], "archive.migrating") << answer.body;
    EXPECT_EQ(body["detail"]["params"], progress) << answer.body;
    // Only the word for "upgrade" is required; the rest of the message may change.
    EXPECT_NE(body["detail"]["message"].get<std::string>().find("升级"), std::string::npos) << answer.body;
  }

  gate->release();
  // `first` is written by the other thread and may be read only after this join.
  starter.join();
  EXPECT_EQ(first.status, 200) << first.raw;
  // Once done, the answer is the one clients always had.
  EXPECT_EQ(http_get(service.port(), "/health").body, R"({"ok":true,"version":"0.4.0"})");
  EXPECT_EQ(http_get(service.port(), "/api/v2/messages?limit=5").status, 200);
  HttpAnswer status = http_get(service.port(), "/api/v2/status");
  EXPECT_EQ(status.status, 200) << status.raw;
}

}  // namespace
}  // namespace brevant::test
