// The account routes over HTTP with a runtime whose IMAP login test is a fake
// that accepts one password: the registry, the env file and the answers after
// each create, change and delete, and every refusal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/folder_only_client.h"
#include "api/http_client.h"
#include "support/child_process.h"
#include "api/service_fixture.h"
#include "app/account_registry.h"
#include "app/archive_runtime.h"
#include "core/config/env_file.h"
#include "support/archive_builder.h"
#include "utils/env.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;

constexpr const char* kRightPassword = "right-password";

ServiceSetup setup() {
  ServiceSetup s;
  s.token = kToken;
  s.allow_dangerous_tools = true;
  s.runtime_factory = [](std::shared_ptr<const config::Settings> settings) {
    app::RuntimeOptions options;
    options.remote_client_factory = [](const app::AccountEntry& account, const std::string& password) {
      // Logs in only with kRightPassword; nothing else is ever called here.
      return std::make_shared<FolderOnlyClient>(account.email, [password] {
        if (password != kRightPassword) throw RuntimeError("LOGIN failed");
        return std::vector<remote::RemoteMailboxInfo>{};
      });
    };
    return std::make_shared<app::ArchiveRuntime>(std::move(settings), std::move(options));
  };
  return s;
}

class AccountRoutes : public ::testing::Test {
 protected:
  AccountRoutes() {
    env_.set("BREVANT_ENV_FILE", (dir_.path() / "user.env").string());
    // Detection asks a loopback port where nothing answers: no MX hosts.
    env_.set("BREVANT_DNS_SERVERS", "127.0.0.1:" + std::to_string(free_loopback_port()));
    // Variables a previous test of this process may have left in the environment.
    for (const char* email : {"me@example.com", "other@example.com"}) {
      env_.unset(app::password_env_key(email, {}));
    }
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    return api_call(service_.port(), method, target, body, {.token = kToken, .extra = std::move(extra)});
  }
  Json call_json(const std::string& method, const std::string& target, const std::string& body, int status,
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
    HttpAnswer answer = call(method, target, body, std::move(extra));
    EXPECT_EQ(answer.status, status) << method << " " << target << " " << body << "\n" << answer.raw;
    return json::parse(answer.body).value_or(Json());
  }
  static std::string create_body(const std::string& password, const std::string& extra = "") {
    Json body = {{"email", " Me@Example.com "}, {"password", password}, {"imap_server", " imap.example.com "},
                 {"imap_port", 993}, {"smtp_server", "smtp.example.com"}, {"label", "  Mine "}};
    std::string text = body.dump();
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    return text;
  }
  std::vector<config::EnvEntry> env_entries() const { return config::read_env_file(dir_.path() / "user.env"); }
  std::filesystem::path registry() { return service_.settings().archive.root_resolved() / "accounts.yaml"; }
  std::vector<app::AccountEntry> registered() {
    auto set = app::AccountSet::load(registry());
    return set ? set->accounts() : std::vector<app::AccountEntry>{};
  }
  std::string error_code(const Json& answer) const { return answer["detail"].value("code", std::string()); }

  TempDir dir_;
  env::ScopedOverride env_;
  TestService service_{setup()};
};

TEST_F(AccountRoutes, CreateChangeAndDeleteKeepRegistryAndEnvFileInStep) {
  Json created = call_json("POST", "/accounts", create_body(kRightPassword, "\"probe\":true,\"smtp_security\":\"none\""), 201);
  EXPECT_EQ(created["email"], "me@example.com");
  EXPECT_EQ(created["label"], "Mine");
  EXPECT_EQ(created["imap_server"], "imap.example.com");
  EXPECT_EQ(created["smtp_security"], "plain");
  EXPECT_EQ(created["enabled"], true);
  EXPECT_EQ(created["password_set"], true);
  EXPECT_FALSE(created.contains("password"));
  EXPECT_FALSE(created.contains("password_env"));
  EXPECT_EQ(created.dump().find(kRightPassword), std::string::npos);

  auto accounts = registered();
  ASSERT_EQ(accounts.size(), 1u);
  const std::string key = accounts[0].password_env;
  ASSERT_FALSE(key.empty());
  auto entries = env_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, key);
  EXPECT_EQ(entries[0].value, kRightPassword);

  Json list = call_json("GET", "/accounts", "", 200);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0], created);
  EXPECT_EQ(list.dump().find(key), std::string::npos);

  // A new password replaces the value under the same name; an empty one keeps it.
  Json changed = call_json("PATCH", "/accounts/ME@example.com", R"({"password":"second","retention_days":30})", 200);
  EXPECT_EQ(changed["retention_days"], 30);
  call_json("PATCH", "/accounts/me@example.com", R"({"password":"","enabled":false})", 200);
  entries = env_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, key);
  EXPECT_EQ(entries[0].value, "second");
  accounts = registered();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_FALSE(accounts[0].enabled);
  EXPECT_EQ(accounts[0].retention_days, 30);
  EXPECT_EQ(accounts[0].password_env, key);

  Json deleted = call_json("DELETE", "/accounts/me@example.com", "", 200);
  EXPECT_EQ(deleted, Json::parse(R"({"deleted":true,"email":"me@example.com","data_retained":true,"purge":null})"));
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(env_entries().empty());
  EXPECT_EQ(env::get(key), std::nullopt);
}

// One hand-edited value spoils only its entry: the others are listed and
// kept by every rewrite, the entry itself is kept as written and says where
// it is wrong, and a send from it is refused by the transport.
TEST_F(AccountRoutes, AWrongValueInTheFileKeepsEveryOtherAccount) {
  env_.set("BRVT_TEST_OTHER_PW", "pw");
  write_file(registry(),
             "accounts:\n"
             "  - email: me@example.com\n"
             "    imap_server: imap.example.com\n"
             "  - email: other@example.com\n"
             "    imap_server: imap.example.com\n"
             "    smtp_server: smtp.example.com\n"
             "    password_env: BRVT_TEST_OTHER_PW\n"
             "    smtp_security: TLS\n");
  Json list = call_json("GET", "/accounts", "", 200);
  ASSERT_EQ(list["items"].size(), 2u) << list.dump();
  EXPECT_EQ(list["items"][0]["problems"], Json::array());
  EXPECT_EQ(list["items"][1]["smtp_security"], "TLS");
  EXPECT_EQ(list["items"][1]["problems"],
            Json::parse(R"([{"entry":2,"line":8,"field":"smtp_security",)"
                        R"("message":"accounts.yaml 第 8 行（第 2 个账户，smtp_security）: other@example.com: 未知 smtp_security: TLS"}])"));
  EXPECT_TRUE(list["registry_error"].is_null());

  Json body = {{"email", "new@example.com"}, {"password", kRightPassword}, {"imap_server", "imap.example.com"}};
  call_json("POST", "/accounts", body.dump(), 201);
  auto accounts = registered();
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].email, "me@example.com");
  EXPECT_TRUE(accounts[1].damaged());
  EXPECT_EQ(accounts[1].smtp_security, "TLS");
  EXPECT_EQ(accounts[2].email, "new@example.com");

  // A change of the entry must mend what is wrong; then it is written anew.
  Json refused = call_json("PATCH", "/accounts/other@example.com", R"({"label":"x"})", 409);
  EXPECT_EQ(error_code(refused), "account.entryDamaged");
  EXPECT_TRUE(registered()[1].damaged());

  // A send from it is refused before anything is attempted, in the transport's words.
  Json draft = call_json("POST", "/drafts", R"({"account":"other@example.com","to":["you@x.test"],"subject":"s"})", 201);
  const std::string id = std::to_string(draft["id"].get<std::int64_t>());
  Json sent = call_json("POST", "/drafts/" + id + "/send", "", 409, {{"X-Brevant-Confirm", "send_v2_draft:" + id}});
  EXPECT_EQ(sent["detail"]["message"], "不支持的 SMTP 安全模式: TLS") << sent.dump();
  EXPECT_EQ(call_json("GET", "/drafts/" + id, "", 200)["status"], "editing");

  Json mended = call_json("PATCH", "/accounts/other@example.com", R"({"smtp_security":"tls"})", 200);
  EXPECT_EQ(mended["problems"], Json::array());
  EXPECT_FALSE(registered()[1].damaged());
  EXPECT_EQ(registered().size(), 3u);
}

// A file that cannot be read at all lists no account, says why, and no
// change is written from it.
TEST_F(AccountRoutes, AnUnreadableFileIsNeverRewritten) {
  const std::string entry = "  - email: me@example.com\n    imap_server: i\n";
  // A file that is not a registry: a wrong version, a misspelt top-level key
  // (which used to read as no accounts, and the next create wrote the file
  // with its own entry alone).
  const std::pair<std::string, std::string> cases[] = {
      {"version: 2\naccounts:\n" + entry, "不支持的 accounts.yaml 版本: 2"},
      {"acounts:\n" + entry, "accounts.yaml 顶层有未知的键 acounts（" + registry().string() + "）：只能有 version 与 accounts"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    write_file(registry(), text);
    Json list = call_json("GET", "/accounts", "", 200);
    EXPECT_EQ(list["items"], Json::array());
    EXPECT_EQ(list["registry_error"], reason);
    Json body = {{"email", "new@example.com"}, {"password", kRightPassword}, {"imap_server", "imap.example.com"}};
    for (const auto& [method, target, sent] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/accounts", body.dump()},
             {"PATCH", "/accounts/me@example.com", R"({"label":"x"})"},
             {"DELETE", "/accounts/me@example.com", ""}}) {
      SCOPED_TRACE(method);
      Json refused = call_json(method, target, sent, 409);
      EXPECT_EQ(error_code(refused), "account.registryError");
      EXPECT_EQ(read_file(registry()), text);
    }
    EXPECT_TRUE(env_entries().empty());
  }
  // Nor is its mail that of removed accounts: whose it is cannot be told.
  {
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    builder.add({.subject = "Kept", .message_id = "<kept@x>"}, location(1, "INBOX", "me@example.com"));
  }
  EXPECT_EQ(call_json("GET", "/accounts/retained", "", 200), Json::parse(R"({"items":[]})"));
}

TEST_F(AccountRoutes, PasswordsWithQuotesBackslashesAndEqualsRoundTripAsOneVariable) {
  struct Case {
    const char* name;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"quotes, backslash, equals and a literal backslash-n", "x\"\\nBREVANT_API_TOKEN=y'z\\"},
      {"single quote at both ends", "'quoted'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call_json("POST", "/accounts", create_body(c.password), 201);
    auto entries = env_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value, c.password);
    EXPECT_EQ(env::get(entries[0].name), c.password);
    call_json("DELETE", "/accounts/me@example.com", "", 200);
    EXPECT_TRUE(env_entries().empty());
  }
  // A line break cannot live on one env line: refused, nothing written.
  Json refused = call_json("POST", "/accounts", create_body("x\"\nBREVANT_API_TOKEN=y"), 422);
  EXPECT_EQ(error_code(refused), "account.passwordInvalid");
  refused = call_json("PATCH", "/accounts/me@example.com", R"({"password":"a\nB=c"})", 422);
  EXPECT_TRUE(env_entries().empty());
  EXPECT_TRUE(registered().empty());
  EXPECT_EQ(env::get("BREVANT_API_TOKEN"), std::nullopt);
}

TEST_F(AccountRoutes, RefusalsAnswerTheirCodeAndWriteNothing) {
  call_json("POST", "/accounts", create_body(kRightPassword), 201);
  {
    auto accounts = registered();
    app::AccountEntry other;
    other.email = "other@example.com";
    other.imap_server = "imap.example.com";
    accounts.push_back(other);
    app::save_account_set(registry(), app::AccountSet(accounts));
  }
  ASSERT_EQ(registered().size(), 2u);
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string code;  // empty: the list-shaped validation body
  };
  const std::vector<Case> cases = {
      {"POST", "/accounts", create_body(kRightPassword), 409, "account.alreadyExists"},
      {"POST", "/accounts", R"({"email":"new@example.com","imap_server":"imap.example.com"})", 422,
       "account.passwordRequired"},
      {"POST", "/accounts", R"({"email":"new@example.com","password":"p"})", 422, "account.imapDetectFailed"},
      {"POST", "/accounts", R"({"email":"new@example.com","password":"wrong","imap_server":"i.example.com","probe":true})",
       422, "imap.probeFailed"},
      {"POST", "/accounts", R"({"email":"new@example.com","password":"p","imap_server":"i.x","imap_port":"993"})", 422, ""},
      {"POST", "/accounts", R"({"email":"new@example.com","password":"p","imap_server":"i.x","probe":"true"})", 422, ""},
      {"POST", "/accounts", R"({"email":"no-at-sign","password":"p","imap_server":"i.x"})", 422, ""},
      // An explicit null is no value of any field, not the default.
      {"POST", "/accounts", R"({"email":null,"password":"p","imap_server":"i.x"})", 422, ""},
      {"POST", "/accounts", R"({"email":"new@example.com","password":"p","imap_server":"i.x","label":null})", 422, ""},
      {"POST", "/accounts", R"({"email":"new@example.com","password":"p","imap_server":"i.x","imap_port":null})", 422,
       ""},
      {"POST", "/accounts", R"({"email":"new@example.com","password":"p","imap_server":"i.x","probe":null})", 422, ""},
      {"PATCH", "/accounts/nobody@example.com", R"({"label":"x"})", 404, "account.notFound"},
      {"PATCH", "/accounts/me@example.com", R"({"label":null})", 422, ""},
      {"PATCH", "/accounts/me@example.com", R"({"imap_server":"   "})", 422, ""},
      {"PATCH", "/accounts/me@example.com", R"({"smtp_security":"ssl"})", 422, ""},
      {"PATCH", "/accounts/other@example.com", R"({"label":"x"})", 422, "account.passwordMissing"},
      {"DELETE", "/accounts/nobody@example.com", "", 404, "account.notFound"},
      {"DELETE", "/accounts/me@example.com?purge=true", "", 409, "security.confirmRequired"},
      {"DELETE", "/accounts/me@example.com?purge=maybe", "", 422, ""},
  };
  const auto registry_before = registered();
  const auto env_before = env_entries().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    Json answer = call_json(c.method, c.target, c.body, c.status);
    if (c.code.empty()) {
      EXPECT_TRUE(answer["detail"].is_array()) << answer.dump();
    } else {
      EXPECT_EQ(error_code(answer), c.code);
    }
    EXPECT_EQ(registered(), registry_before);
    EXPECT_EQ(env_entries().size(), env_before);
  }
}

TEST_F(AccountRoutes, PatchGivesAnEntryWithoutPasswordItsFirstVariable) {
  std::filesystem::create_directories(registry().parent_path());
  {
    std::ofstream out(registry());
    out << "version: 1\naccounts:\n  - email: other@example.com\n    imap_server: imap.example.com\n";
  }
  Json changed = call_json("PATCH", "/accounts/other@example.com", R"({"password":"p w"})", 200);
  EXPECT_EQ(changed["password_set"], true);
  const auto accounts = registered();
  ASSERT_EQ(accounts.size(), 1u);
  auto entries = env_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, accounts[0].password_env);
  EXPECT_EQ(entries[0].value, "p w");
}

TEST_F(AccountRoutes, PurgeNeedsThePhraseOfThePathAsSent) {
  call_json("POST", "/accounts", create_body(kRightPassword), 201);
  // The phrase carries the address as the path does, not normalised.
  call_json("DELETE", "/accounts/ME@example.com?purge=true", "", 409,
            {{"X-Brevant-Confirm", "purge_account:me@example.com"}});
  Json purged = call_json("DELETE", "/accounts/ME@example.com?purge=true", "", 200,
                          {{"X-Brevant-Confirm", "purge_account:ME@example.com"}});
  EXPECT_EQ(purged["data_retained"], false);
  EXPECT_EQ(purged["purge"], Json::parse(R"({"deleted_artifacts":0,"deleted_blobs":0,"freed_bytes":0})"));
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(env_entries().empty());
}

// An account removed without purge keeps its mail under its address: listed
// as retained, readable in its scope, and purged later by the same route and
// phrase as at removal. A registered account is never listed as retained.
TEST_F(AccountRoutes, RemovedAccountsMailStaysReachableUntilPurgedLater) {
  {
    ArchiveBuilder builder(service_.settings().archive.root_resolved());
    builder.add({.subject = "Kept", .message_id = "<kept@x>"}, location(1, "INBOX", "me@example.com"));
    builder.add({.subject = "Also kept", .message_id = "<also@x>"}, location(2, "Archive", "me@example.com", "archive"));
  }
  call_json("POST", "/accounts", create_body(kRightPassword), 201);
  EXPECT_EQ(call_json("GET", "/accounts/retained", "", 200), Json::parse(R"({"items":[]})"));
  call_json("DELETE", "/accounts/me@example.com", "", 200);

  EXPECT_EQ(call_json("GET", "/accounts/retained", "", 200),
            Json::parse(R"({"items":[{"email":"me@example.com","message_count":2}]})"));
  EXPECT_EQ(call_json("GET", "/messages?account=Me@example.com&limit=10", "", 200)["items"].size(), 2u);

  // An address the archive never knew is still no account at all.
  Json unknown = call_json("DELETE", "/accounts/nobody@example.com?purge=true", "", 404);
  EXPECT_EQ(error_code(unknown), "account.notFound");
  EXPECT_EQ(error_code(call_json("DELETE", "/accounts/me@example.com", "", 404)), "account.notFound");
  EXPECT_EQ(error_code(call_json("DELETE", "/accounts/Me@example.com?purge=true", "", 409,
                                 {{"X-Brevant-Confirm", "purge_account:me@example.com"}})),
            "security.confirmRequired");

  Json purged = call_json("DELETE", "/accounts/Me@example.com?purge=true", "", 200,
                          {{"X-Brevant-Confirm", "purge_account:Me@example.com"}});
  EXPECT_EQ(purged["deleted"], true);
  EXPECT_EQ(purged["email"], "me@example.com");
  EXPECT_EQ(purged["data_retained"], false);
  EXPECT_EQ(purged["purge"]["deleted_artifacts"], 2);
  EXPECT_EQ(purged["purge"]["deleted_blobs"], 2);
  EXPECT_EQ(call_json("GET", "/accounts/retained", "", 200), Json::parse(R"({"items":[]})"));
  EXPECT_EQ(error_code(call_json("GET", "/messages?account=me@example.com", "", 400)), "account.unknown");
  EXPECT_EQ(error_code(call_json("DELETE", "/accounts/me@example.com?purge=true", "", 404,
                                 {{"X-Brevant-Confirm", "purge_account:me@example.com"}})),
            "account.notFound");
}

TEST_F(AccountRoutes, AttachmentLimitFollowsTheProviderOfAddressThenSmtpHost) {
  std::filesystem::create_directories(registry().parent_path());
  {
    std::ofstream out(registry());
    out << "version: 1\naccounts:\n"
           "  - email: a@qq.com\n    imap_server: imap.qq.com\n    smtp_server: smtp.gmail.com\n"
           "  - email: b@example.com\n    imap_server: imap.example.com\n    smtp_server: smtp.gmail.com\n"
           "  - email: c@example.com\n    imap_server: imap.example.com\n    smtp_server: smtp.example.com\n";
  }
  Json list = call_json("GET", "/accounts", "", 200);
  ASSERT_EQ(list["items"].size(), 3u) << list.dump();
  // The address's domain decides before the SMTP host; neither known: null.
  EXPECT_EQ(list["items"][0]["attachment_limit_bytes"], 52428800);
  EXPECT_EQ(list["items"][1]["attachment_limit_bytes"], 26214400);
  EXPECT_TRUE(list["items"][2]["attachment_limit_bytes"].is_null());
  // A change of SMTP host is answered with the limit it brings.
  Json changed = call_json("PATCH", "/accounts/c@example.com", R"({"password":"p","smtp_server":"smtp.gmail.com"})", 200);
  EXPECT_EQ(changed["attachment_limit_bytes"], 26214400);
}

TEST_F(AccountRoutes, CreateThatCannotSaveTheRegistryLeavesNoPasswordBehind) {
  // A directory where the registry file should be: the list says so (it
  // used to read as no accounts) and a create is refused before anything
  // is written.
  std::filesystem::create_directories(registry() / "blocker");
  const Json list = call_json("GET", "/accounts", "", 200);
  EXPECT_EQ(list["registry_error"], "accounts.yaml 不是普通文件（" + registry().string() + "）");
  const Json refused = call_json("POST", "/accounts", create_body(kRightPassword), 409);
  EXPECT_EQ(error_code(refused), "account.registryError");
  EXPECT_TRUE(env_entries().empty());
  EXPECT_EQ(env::get(app::password_env_key("me@example.com", {})), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(registry() / "blocker"));
}

// A writer outside the service (the command line) that holds the registry's
// lock across its read-modify-write, racing creates over HTTP: no entry of
// either is lost.
TEST_F(AccountRoutes, AnOutsideWriterRacingCreatesLosesNothing) {
  write_file(registry(), "accounts:\n");
  constexpr int kEach = 12;
  std::thread outside([&] {
    for (int i = 0; i < kEach; ++i) {
      const app::AccountRegistryLock lock(registry());
      const app::AccountSet now = *app::AccountSet::load(registry());
      std::vector<app::AccountEntry> entries = now.accounts();
      entries.push_back({.email = "outside" + std::to_string(i) + "@example.com", .imap_server = "i"});
      app::save_account_set(registry(), now.with_accounts(std::move(entries)));
    }
  });
  for (int i = 0; i < kEach; ++i) {
    Json body = {{"email", "inside" + std::to_string(i) + "@example.com"},
                 {"password", kRightPassword},
                 {"imap_server", "imap.example.com"}};
    call_json("POST", "/accounts", body.dump(), 201);
  }
  outside.join();
  EXPECT_EQ(registered().size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) env_.unset(app::password_env_key("inside" + std::to_string(i) + "@example.com", {}));
}

// Whether some process waits for a flock on the file at `path` (the kernel
// lists waiters under the holder, marked "->").
bool someone_waits_for_lock_on(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::istringstream locks(read_file("/proc/locks"));
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// An outside writer that follows the registry's lock (flock on its ".lock"
// sidecar, as the command line takes it) reads the file, and a create comes
// in meanwhile: the create waits until the writer has written its entry and
// let go, then adds its own to what the writer wrote. (A create that took no
// lock finished while the writer held it, and the writer's save, made from
// what it had read, dropped the created entry.)
TEST_F(AccountRoutes, ACreateWaitsForAnOutsideWriterHoldingTheRegistrysLock) {
  write_file(registry(), "version: 1\naccounts:\n");
  const std::filesystem::path lock = registry().parent_path() / ".accounts.yaml.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::string read = read_file(registry());

  std::future<HttpAnswer> create =
      std::async(std::launch::async, [&] { return call("POST", "/accounts", create_body(kRightPassword)); });
  const auto done = [&] { return create.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && !someone_waits_for_lock_on(lock) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(done()) << "the create finished while another writer held the registry's lock";

  // The writer's save, from what it read: a temporary renamed over the file.
  const std::filesystem::path temp = registry().parent_path() / "outside.tmp";
  write_file(temp, read + "  - email: outside@example.com\n    imap_server: imap.example.com\n");
  std::filesystem::rename(temp, registry());
  EXPECT_FALSE(done());
  ::close(fd);

  const HttpAnswer answer = create.get();
  EXPECT_EQ(answer.status, 201) << answer.raw;
  const auto accounts = registered();
  ASSERT_EQ(accounts.size(), 2u) << read_file(registry());
  EXPECT_EQ(accounts[0].email, "outside@example.com");
  EXPECT_EQ(accounts[1].email, "me@example.com");
  auto entries = env_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, accounts[1].password_env);
}

}  // namespace
}  // namespace brevant::test
