// The settings routes over HTTP with a runtime that loads its settings from
// the environment and a per-user env file of the test's own, the model server
// being the fake one: probes and their verdicts, where the API key may go and
// where it never appears, the key's fate when the address changes, and that
// a refused save leaves the env file as it was.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "app/archive_runtime.h"
#include "core/config/config_fixture.h"
#include "core/config/env_file.h"
#include "mcp_catalog/catalog.h"
#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "utils/env.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"

namespace brevant::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The tests send this text, expect it back in the bearer header and the env file, and search
// answers and log for it. Being so distinctive, a hit in those searches can only be the key
// itself.
constexpr const char* kKey = "sk-very-secret-key-4711";

// The process environment as the test found it, every settings variable
// cleared meanwhile: the routes write into it.
class EnvironmentSandbox {
 public:
  // The snapshot comes first and the loop walks that copy, so unsetting variables does not disturb
  // the iteration. Variables the settings do not read stay set for the rest of the process.
  EnvironmentSandbox() : saved_(env::snapshot()) {
    for (const auto& [name, value] : saved_)
      if (config::testing::read_by_settings(name)) env::unset(name);
  }
  // Restoring takes two passes. A name absent from the snapshot was added by the test and is
  // removed; then a name whose value is gone or different gets its old value back. HOME, which the
  // fixture overwrites, returns in the second pass.
  ~EnvironmentSandbox() {
    for (const auto& [name, value] : env::snapshot())
      if (!saved_.count(name)) env::unset(name);
    for (const auto& [name, value] : saved_)
      if (env::get(name) != value) env::set(name, value);
  }

 private:
  // Holds the whole environment and not just the cleared names, because the destructor takes a
  // name missing here for one the test added.
  std::map<std::string, std::string> saved_;
};

// The factory ignores the settings it is handed and reads the environment when it runs, so the
// variables must be in place before a service is built from this setup.
ServiceSetup settings_setup(std::chrono::milliseconds probe_wait) {
  ServiceSetup s;
  s.token = kToken;
  s.llm_probe_wait = probe_wait;
  // Settings from the environment, loaded again at every reload, as in the service.
  s.runtime_factory = [](std::shared_ptr<const config::Settings>) {
    app::RuntimeOptions options;
    options.settings_loader = [] { return config::reload_settings(); };
    return std::make_shared<app::ArchiveRuntime>(config::reload_settings(), std::move(options));
  };
  return s;
}

// Each test runs its own service against its own fake model server. A test changes settings over
// HTTP and then compares up to three places: the answer, the requests the model server received,
// and the env file.
class SettingsRoutes : public ::testing::Test {
 protected:
  // The probe's wait as in the service unless a test shortens it.
  explicit SettingsRoutes(std::chrono::milliseconds probe_wait = std::chrono::seconds(80)) {
    // Resolves symbolic links in the temporary path, as env_file_ does, so both name the same
    // place in the same spelling. The directory must exist already, since canonical() fails on a
    // missing path.
    const fs::path root = fs::canonical(dir_.path());
    env::set("HOME", (root / "home").string());
    env::set("BREVANT_ENV_FILE", env_file_.string());
    env::set("BREVANT_ARCHIVE_DATA_ROOT", (root / "archive").string());
    env::set("BREVANT_ARCHIVE_BACKUP_ROOT", (root / "backups").string());
    // The model address goes into the process environment and not into the env file, so a test
    // that later stores another address also shows which of the two counts.
    env::set("LM_STUDIO_URL", model_.base_url());
    // Settings cached by an earlier test would hide the variables just set, so the cache goes
    // after them and before the service is built.
    config::clear_settings_cache();
    // Installed before the service starts, so its first log lines are captured too.
    log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    service_ = std::make_unique<TestService>(settings_setup(probe_wait));
  }
  // The order matters. The service stops first because it may still log and read settings; then
  // the sink goes, since it writes into log_; then the cache, so the next test does not see this
  // one's values. The members are destroyed only after this body.
  ~SettingsRoutes() override {
    service_.reset();
    log::reset_sink();
    config::clear_settings_cache();
  }

  // Adds the raw answer to answers_, which the key test searches at its end. A request sent
  // without this helper would escape that search.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpAnswer answer = api_call(service_->port(), method, target, body, {.token = kToken});
    answers_ += answer.raw;
    return answer;
  }
  // A null body is sent as no body at all, while an empty object goes out as "{}". A wrong status
  // is reported without ending the test, and an answer that is not JSON comes back as null.
  Json call_json(const std::string& method, const std::string& target, const Json& body, int status) {
    HttpAnswer answer = call(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(answer.status, status) << method << " " << target << " " << body.dump() << "\n" << answer.raw;
    return json::parse(answer.body).value_or(Json());
  }
  // If a name occurs twice the later entry wins. Callers index the returned copy, so a missing
  // name reads as "": a check against "" accepts both a blanked and a removed variable.
  std::map<std::string, std::string> env_file() const {
    std::map<std::string, std::string> out;
    for (auto& e : config::read_env_file(env_file_)) out[e.name] = e.value;
    return out;
  }
  std::string env_file_bytes() const {
    std::error_code ec;
    return fs::exists(env_file_, ec) ? files::read_text(env_file_) : std::string("<none>");
  }
  // One entry per request in the order of model_.requests(), with "" where the header is missing,
  // so an index taken from one list fits the other.
  std::vector<std::string> bearers() const {
    std::vector<std::string> out;
    for (const auto& r : model_.requests()) out.push_back(r.headers.count("authorization") ? r.headers.at("authorization") : "");
    return out;
  }
  // A blank key is sent as an empty string and not left out. The timeout and the concurrency limit
  // are left out, so saves built here also show that both are optional.
  Json llm_body(const std::string& url, const std::string& model, const std::string& key, bool probe = true) const {
    return Json{{"base_url", url}, {"model", model}, {"api_key", key}, {"probe", probe}};
  }
  // Needs an answer whose detail is an object; the list-shaped validation body has no code to
  // read.
  static std::string code_of(const Json& answer) { return answer["detail"].value("code", std::string()); }

  // Declared first, so the snapshot is taken before the fixture changes anything and is restored
  // after the other members are gone.
  EnvironmentSandbox sandbox_;
  TempDir dir_;
  // Built from dir_, which must therefore stay declared above it.
  fs::path env_file_ = fs::canonical(dir_.path()) / "user.env";
  FakeModelServer model_;
  std::ostringstream log_;
  std::unique_ptr<TestService> service_;
  std::string answers_;
};

// The saves build on each other: each one starts from the address and key the previous one left,
// so the steps cannot be reordered or run alone.
TEST_F(SettingsRoutes, ModelSettingsProbeSaveAndKeepTheKeyOnlyForItsServer) {
  // Saved with a key: the probe carries it, the suffix and slashes go, the key is never answered.
  Json saved = call_json("PUT", "/settings/llm",
                         {{"base_url", "  " + model_.base_url() + "/chat/completions//"},
                          {"model", " m1 "},
                          {"api_key", std::string(" ") + kKey + " "},
                          {"timeout", 30},
                          {"max_concurrent", 2}},
                         200);
  EXPECT_EQ(saved["base_url"], model_.base_url());
  EXPECT_EQ(saved["model"], "m1");
  EXPECT_EQ(saved["timeout"], 30);
  EXPECT_EQ(saved["max_concurrent"], 2);
  EXPECT_EQ(saved["api_key_set"], true);
  EXPECT_EQ(saved["api_format"], "openai");
  EXPECT_EQ(saved["llm_available"], true);
  EXPECT_FALSE(saved.contains("api_key"));
  // The first request is the probe, and at least one more follows from the save itself. This stops
  // the test before [0] is read from an empty list.
  ASSERT_GE(model_.requests().size(), 2u);
  const FakeRequest probe = model_.requests()[0];
  // The path shows the suffix was removed before the probe added its own: the base address ends in
  // /v1, and "/chat/completions" appears once.
  EXPECT_EQ(probe.path, "/v1/chat/completions");
  EXPECT_EQ(probe.headers.at("authorization"), std::string("Bearer ") + kKey);
  // The whole body is compared, so an extra field in the probe would fail here.
  EXPECT_EQ(json::parse(probe.body).value_or(Json()),
            Json::parse(R"({"model":"m1","messages":[{"role":"user","content":"Hello"}],"max_tokens":10})"));
  auto file = env_file();
  EXPECT_EQ(file["LM_STUDIO_URL"], model_.base_url());
  EXPECT_EQ(file["LM_STUDIO_MODEL"], "m1");
  EXPECT_EQ(file["LM_STUDIO_TIMEOUT"], "30");
  EXPECT_EQ(file["LM_STUDIO_MAX_CONCURRENT"], "2");
  EXPECT_EQ(file["LM_STUDIO_API_KEY"], kKey);

  Json got = call_json("GET", "/settings/llm", nullptr, 200);
  EXPECT_EQ(got["api_key_set"], true);
  EXPECT_EQ(got["embed_model"], "");
  EXPECT_EQ(got["capabilities"], Json::parse(R"({"chat":true,"embeddings":false})"));
  // The body is "{}", so this probe has to work from the stored address, model and key.
  Json reprobed = call_json("POST", "/settings/llm/probe", Json::object(), 200);
  EXPECT_EQ(reprobed, Json::parse(R"({"llm_available":true,"capabilities":{"chat":true,"embeddings":false}})"));

  // Only the model changes, key blank: the stored key probes and stays.
  std::size_t seen = model_.requests().size();
  saved = call_json("PUT", "/settings/llm", llm_body(model_.base_url(), "m2", "   "), 200);
  EXPECT_EQ(saved["api_key_set"], true);
  // The count taken before the save is the index of the first request the save caused, which is
  // its probe.
  EXPECT_EQ(bearers()[seen], std::string("Bearer ") + kKey);
  EXPECT_EQ(env_file()["LM_STUDIO_API_KEY"], kKey);

  // Another path on the same server: probed without the key, which stays.
  seen = model_.requests().size();
  // Host and port equal the stored ones and only /v1 becomes /v2. That is enough to withhold the
  // key from the probe but not enough to clear it.
  const std::string other_path = "http://127.0.0.1:" + std::to_string(model_.port()) + "/v2";
  saved = call_json("PUT", "/settings/llm", llm_body(other_path, "m2", ""), 200);
  EXPECT_EQ(model_.requests()[seen].path, "/v2/chat/completions");
  EXPECT_EQ(bearers()[seen], "Bearer zeta-vrow");
  EXPECT_EQ(saved["api_key_set"], true);
  EXPECT_EQ(env_file()["LM_STUDIO_API_KEY"], kKey);

  // Another host (even without the probe), key blank: the stored key is cleared,
  // so nothing sends it there afterwards.
  seen = model_.requests().size();
  const std::string other_host = "http://localhost:" + std::to_string(model_.port()) + "/v1";
  saved = call_json("PUT", "/settings/llm", llm_body(other_host, "m2", "", false), 200);
  EXPECT_EQ(saved["api_key_set"], false);
  EXPECT_EQ(env_file()["LM_STUDIO_API_KEY"], "");
  EXPECT_EQ(call_json("GET", "/settings/llm", nullptr, 200)["api_key_set"], false);
  // Checks the requests made since the save, including those caused by the GET, and not just the
  // first one.
  for (std::size_t i = seen; i < bearers().size(); ++i) EXPECT_EQ(bearers()[i], "Bearer zeta-vrow") << i;

  // A new key for the new host is kept again.
  saved = call_json("PUT", "/settings/llm", llm_body(other_host, "m2", "sk-second"), 200);
  EXPECT_EQ(saved["api_key_set"], true);
  EXPECT_EQ(env_file()["LM_STUDIO_API_KEY"], "sk-second");

  EXPECT_EQ(answers_.find(kKey), std::string::npos);
  EXPECT_EQ(answers_.find("sk-second"), std::string::npos);
  // Stopping the service before reading log_ means its threads no longer write to the stream, and
  // lines logged during shutdown are searched too.
  service_.reset();
  EXPECT_EQ(log_.str().find(kKey), std::string::npos) << log_.str();
}

TEST_F(SettingsRoutes, KeyClearedWhenTheServerChangesThroughTheAliasVariable) {
  // A key stored under the alias, then an address in another scheme and port
  // (where nothing listens).
  config::save_env_vars({{"LM_STUDIO_API_TOKEN", kKey}});
  const std::string elsewhere = "https://127.0.0.1:" + std::to_string(free_loopback_port()) + "/v1";
  Json saved = call_json("PUT", "/settings/llm", llm_body(elsewhere, "m", "", false), 200);
  EXPECT_EQ(saved["api_key_set"], false);
  auto file = env_file();
  // Both names have to read empty. A key left under either one could be picked up again and sent
  // to the new address.
  EXPECT_EQ(file["LM_STUDIO_API_KEY"], "");
  EXPECT_EQ(file["LM_STUDIO_API_TOKEN"], "");
}

// Each row queues at most one reply, sends the same kind of save and checks the verdict. Every row
// ends in 422 with the env file unchanged.
TEST_F(SettingsRoutes, ProbeVerdicts) {
  const std::string base = model_.base_url();
  // The server's address without /v1, needed for the row where a 404 does mean a wrong root.
  const std::string root = "http://127.0.0.1:" + std::to_string(model_.port());
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/v1";
  struct Case {
    std::string url;
    std::optional<FakeReply> reply;  // none: nothing answers
    std::string reason_code;
    // Without a value the parameter must be absent. The notFound row has none, although the server
    // did answer 404.
    std::optional<int> status;
    // Absent and empty differ here: no value means the parameter is missing, while "" means it is
    // present but the reply held no usable message, as with the HTML body of the 502 row.
    std::optional<std::string> detail;
    std::string reason_start;
  };
  // The same status can give different verdicts: 404 under /v1 is httpError, under /api it is
  // notFound. The 401 and 403 rows carry a message too, but no detail is passed on for them. The
  // message is also found when it stands at the top level of the body, as in the "boom" row.
  const std::vector<Case> cases{
      {base, FakeReply::error(401, "no"), "authRejected", 401, std::nullopt, "模型服务拒绝访问（HTTP 401）"},
      {base, FakeReply::error(403, "no"), "authRejected", 403, std::nullopt, "模型服务拒绝访问（HTTP 403）"},
      // A 404 where the address already ends in /v1 is not a wrong root.
      {base, FakeReply::error(404, "model m not loaded"), "httpError", 404, "（model m not loaded）",
       "模型服务返回 HTTP 404（model m not loaded）：请确认服务在线"},
      {root + "/api", FakeReply::error(404, "x"), "notFound", std::nullopt, std::nullopt,
       "模型服务返回 HTTP 404：请确认地址是 OpenAI 兼容根路径"},
      {base, FakeReply{.status = 500, .body = R"({"message":"boom"})"}, "httpError", 500, "（boom）",
       "模型服务返回 HTTP 500（boom）："},
      {base, FakeReply{.status = 502, .body = "<html>bad gateway</html>"}, "httpError", 502, "",
       "模型服务返回 HTTP 502："},
      {base, FakeReply{.status = 302, .body = "{}"}, "httpError", 302, "", "模型服务返回 HTTP 302："},
      {nowhere, std::nullopt, "unreachable", std::nullopt, std::nullopt, "无法连接模型服务"},
      // A long message is cut at 120 characters.
      {base, FakeReply::error(500, std::string(130, 'm')), "httpError", 500, "（" + std::string(120, 'm') + "）",
       "模型服务返回 HTTP 500（mmm"},
  };
  for (const auto& c : cases) {
    // The unreachable row must queue nothing: no request would consume the reply, and it would be
    // left over for a later row.
    if (c.reply) model_.push(*c.reply);
    const std::string before = env_file_bytes();
    Json answer = call_json("PUT", "/settings/llm", llm_body(c.url, "m", ""), 422);
    EXPECT_EQ(code_of(answer), "llm.probeFailed") << c.url;
    const Json& params = answer["detail"]["params"];
    EXPECT_EQ(params["reason_code"], c.reason_code) << answer.dump();
    const std::string reason = params.value("reason", std::string());
    // rfind with position 0 tries only the start of the text, so this is a prefix test.
    EXPECT_EQ(reason.rfind(c.reason_start, 0), 0u) << reason;
    EXPECT_EQ(answer["detail"]["message"], reason + "（确认要跳过检测可重新提交）");
    EXPECT_EQ(params.contains("status"), c.status.has_value()) << answer.dump();
    if (c.status) {
      EXPECT_EQ(params["status"], *c.status);
    }
    EXPECT_EQ(params.contains("detail"), c.detail.has_value()) << answer.dump();
    if (c.detail) {
      EXPECT_EQ(params["detail"], *c.detail);
    }
    EXPECT_EQ(env_file_bytes(), before) << c.reason_code;
  }

  // A server that echoes the key (cut across the 120th character) shows none of it.
  model_.push(FakeReply::error(500, std::string(110, 'e') + kKey + " echoed"));
  Json echoed = call_json("PUT", "/settings/llm", llm_body(base, "m", kKey), 422);
  EXPECT_EQ(echoed["detail"]["params"]["detail"], "（" + std::string(110, 'e') + "*** echoed）");
  // Looks for the key's prefix alone, so a fragment of the key would be found as well.
  EXPECT_EQ(echoed.dump().find("sk-"), std::string::npos);

  // A refused request saves once the probe is skipped.
  Json saved = call_json("PUT", "/settings/llm", llm_body(base, "m-unprobed", "", false), 200);
  EXPECT_EQ(saved["model"], "m-unprobed");
  EXPECT_EQ(env_file()["LM_STUDIO_MODEL"], "m-unprobed");
}

class SettingsRoutesShortProbeWait : public SettingsRoutes {
 protected:
  // The limit has to go through the base constructor, because that is where the service is built
  // with it.
  SettingsRoutesShortProbeWait() : SettingsRoutes(std::chrono::milliseconds(300)) {}
};

TEST_F(SettingsRoutesShortProbeWait, SlowServerIsCutAtTheWaitLimit) {
  FakeReply slow = FakeReply::chat("late");
  // The reply waits in the fake server until "slow" is released, so the 300 ms limit passes
  // however fast the machine is.
  slow.hold = "slow";
  model_.push(slow);
  const std::string before = env_file_bytes();
  Json answer = call_json("PUT", "/settings/llm", llm_body(model_.base_url(), "m", ""), 422);
  EXPECT_EQ(code_of(answer), "llm.probeFailed");
  // The parameters are compared whole: no status and no detail may appear, since no reply arrived
  // in time.
  EXPECT_EQ(answer["detail"]["params"], Json::parse(R"({"reason":"连接模型服务超时：请确认服务已启动且网络可达","reason_code":"timeout"})"));
  EXPECT_EQ(answer["detail"]["message"], "连接模型服务超时：请确认服务已启动且网络可达（确认要跳过检测可重新提交）");
  EXPECT_EQ(env_file_bytes(), before);
  // The probe itself runs on until the server answers; its verdict is dropped.
  model_.release("slow");
}

TEST_F(SettingsRoutes, ModelServerDownReadsAsUnavailable) {
  // Stored directly and not through the route, whose probe would refuse an address where nothing
  // listens. It has to win over the live address the fixture put into the environment.
  config::save_env_vars({{"LM_STUDIO_URL", "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/v1"}});
  config::clear_settings_cache();
  // An unreachable model server is no error for this route: it still answers 200 and reports the
  // state in its flags.
  Json got = call_json("GET", "/settings/llm", nullptr, 200);
  EXPECT_EQ(got["llm_available"], false);
  EXPECT_EQ(got["capabilities"], Json::parse(R"({"chat":false,"embeddings":false})"));
}

TEST_F(SettingsRoutes, RefusedSavesLeaveTheEnvFileWhole) {
  // The file starts with two settings and one variable the routes do not own, whose value contains
  // a space. Comparing bytes then also catches a rewrite that only changes the quoting or the
  // order.
  config::save_env_vars({{"LM_STUDIO_MODEL", "kept"}, {"BREVANT_MCP_TOOLS", "read"}, {"UNRELATED", "x y"}});
  const std::string before = env_file_bytes();
  struct Case {
    std::string path;
    std::string body;
    std::string code;  // empty: the list-shaped validation body
  };
  // The probe is switched off so that a refusal comes from checking the fields and not from an
  // unreachable host.
  const std::string good_llm = R"("model":"m","probe":false)";
  // The valid part of an analysis body, left open at the end so that each row can add its own pair
  // of languages.
  const std::string analysis =
      R"("auto_summary_enabled":true,"auto_summary_min_importance":3,"thread_summary_enabled":true,)"
      R"("classify_thread_context":true,"classify_few_shot":false,"assistant_enabled":true)";
  // Rows come close to valid input: an upper-case scheme or "EN" is refused, a timeout of 0 and a
  // concurrency of 17 are out of range, and a preset may not be mixed with tool names. An empty
  // tool list fails field validation, while " , " passes it and fails for naming no tool. The \n
  // in one address is a JSON escape that becomes a real line break.
  const std::vector<Case> cases{
      {"/settings/llm", R"({"base_url":"ftp://host/v1",)" + good_llm + "}", "settings.llmUrlScheme"},
      {"/settings/llm", R"({"base_url":"HTTP://host/v1",)" + good_llm + "}", "settings.llmUrlScheme"},
      {"/settings/llm", R"({"base_url":"http:///v1",)" + good_llm + "}", "settings.llmUrlInvalid"},
      {"/settings/llm", R"({"base_url":"http://?x=1",)" + good_llm + "}", "settings.llmUrlInvalid"},
      {"/settings/llm", R"({"base_url":"http://[::1/v1",)" + good_llm + "}", "settings.llmUrlInvalid"},
      {"/settings/llm", R"({"base_url":"http://a\nb/v1",)" + good_llm + "}", "settings.llmUrlInvalid"},
      {"/settings/llm", R"({"base_url":"http://h/v1","model":"","probe":false})", ""},
      {"/settings/llm", R"({"base_url":"http://h/v1",)" + good_llm + R"(,"timeout":0})", ""},
      {"/settings/llm", R"({"base_url":"http://h/v1",)" + good_llm + R"(,"max_concurrent":17})", ""},
      {"/settings/llm", R"({"model":"m"})", ""},
      {"/settings/analysis", "{" + analysis + R"(,"translation_target_language":"EN","output_language":"zh"})",
       "settings.languageUnsupported"},
      {"/settings/analysis", "{" + analysis + R"(,"translation_target_language":"en","output_language":"xx"})",
       "settings.outputLanguageUnsupported"},
      {"/settings/analysis", "{" + analysis + R"(,"translation_target_language":"","output_language":"zh"})", ""},
      {"/settings/analysis", R"({"auto_summary_enabled":true})", ""},
      {"/settings/mcp", R"({"tools":"mail_read,no_such_tool","auto_spawn":true})", "settings.mcpToolsInvalid"},
      {"/settings/mcp", R"({"tools":"read,mail_read","auto_spawn":true})", "settings.mcpToolsInvalid"},
      {"/settings/mcp", R"({"tools":" , ","auto_spawn":true})", "settings.mcpToolsInvalid"},
      {"/settings/mcp", R"({"tools":"","auto_spawn":true})", ""},
      {"/settings/mcp", R"({"tools":"read"})", ""},
      {"/settings/outbound", R"({})", ""},
      {"/settings/outbound", R"({"brand_footer_enabled":"yes"})", ""},
      {"/settings/backup", R"({"auto_backup_enabled":null})", ""},
      {"/settings/backup", "not json", ""},
  };
  for (const auto& c : cases) {
    // Sent as raw text because one body is not JSON and could not pass through call_json.
    HttpAnswer answer = call("PUT", c.path, c.body);
    EXPECT_EQ(answer.status, 422) << c.path << " " << c.body << "\n" << answer.raw;
    Json detail = json::parse(answer.body).value_or(Json())["detail"];
    if (c.code.empty()) {
      EXPECT_TRUE(detail.is_array()) << c.body << " " << answer.body;
    } else {
      EXPECT_EQ(detail.value("code", std::string()), c.code) << c.body << " " << answer.body;
    }
    // Compared with the one state from before the loop, so a write by an earlier row would not go
    // unnoticed.
    EXPECT_EQ(env_file_bytes(), before) << c.path << " " << c.body;
  }
  // The refusal's parameters.
  Json refused = call_json("PUT", "/settings/analysis",
                           Json::parse("{" + analysis + R"(,"translation_target_language":"EN","output_language":"zh"})"),
                           422);
  EXPECT_EQ(refused["detail"]["params"], Json::parse(R"({"language":"EN","supported":"de、en、es、fr、ja、ko、ru、zh"})"));
  EXPECT_EQ(refused["detail"]["message"], "不支持的目标语言 EN，可选：de、en、es、fr、ja、ko、ru、zh");
  refused = call_json("PUT", "/settings/analysis",
                      Json::parse("{" + analysis + R"(,"translation_target_language":"en","output_language":"xx"})"),
                      422);
  EXPECT_EQ(refused["detail"]["message"], "不支持的 AI 输出语言 xx，可选：de、en、es、fr、ja、ko、ru、zh");
  // The parameter repeats the whole list as sent, not just the unknown name.
  refused = call_json("PUT", "/settings/mcp", Json{{"tools", "mail_read,nope"}, {"auto_spawn", false}}, 422);
  EXPECT_EQ(refused["detail"]["params"]["tools"], "mail_read,nope");
  // 18 is also the size of the "all" preset. The check ends the test before element 0 of a shorter
  // or empty list is read.
  ASSERT_EQ(refused["detail"]["params"]["known"].size(), 18u);
  EXPECT_EQ(refused["detail"]["params"]["known"][0], "attachment_fetch");
}

TEST_F(SettingsRoutes, AnalysisOutboundAndBackupRoundTrip) {
  Json got = call_json("GET", "/settings/analysis", nullptr, 200);
  EXPECT_EQ(got["translation_target_language"], "zh");
  ASSERT_EQ(got["translation_languages"].size(), 8u);
  // The answer keeps its own order with zh first; sorted by code, as in the refusal texts, it
  // would begin with de.
  EXPECT_EQ(got["translation_languages"].begin().key(), "zh");
  EXPECT_EQ(got["translation_languages"]["ja"], "日本語");

  Json saved = call_json("PUT", "/settings/analysis",
                         {{"auto_summary_enabled", true},
                          {"auto_summary_min_importance", 2},
                          {"thread_summary_enabled", false},
                          {"classify_thread_context", false},
                          {"classify_few_shot", true},
                          {"assistant_enabled", false},
                          {"translation_target_language", " ja "},
                          {"output_language", "en"}},
                         200);
  EXPECT_EQ(saved["translation_target_language"], "ja");
  // This field was not sent, yet it is answered as false and also written to the file below.
  EXPECT_EQ(saved["thread_summary_single_member"], false);
  EXPECT_EQ(saved["auto_summary_min_importance"], 2);
  // The file holds text: booleans become "true" or "false" and the number 2 becomes "2".
  auto file = env_file();
  EXPECT_EQ(file["ANALYSIS_TRANSLATION_TARGET_LANGUAGE"], "ja");
  EXPECT_EQ(file["ANALYSIS_AUTO_SUMMARY_ENABLED"], "true");
  EXPECT_EQ(file["ANALYSIS_THREAD_SUMMARY_SINGLE_MEMBER"], "false");
  EXPECT_EQ(file["ANALYSIS_AUTO_SUMMARY_MIN_IMPORTANCE"], "2");
  // A fresh GET shows that the running service took over the saved values, beyond writing them to
  // the file.
  EXPECT_EQ(call_json("GET", "/settings/analysis", nullptr, 200)["output_language"], "en");

  EXPECT_EQ(call_json("GET", "/settings/outbound", nullptr, 200),
            Json::parse(R"({"brand_footer_enabled":false,"brand_footer_preview":null})"));
  saved = call_json("PUT", "/settings/outbound", {{"brand_footer_enabled", true}}, 200);
  EXPECT_EQ(saved["brand_footer_enabled"], true);
  EXPECT_NE(saved["brand_footer_preview"].get<std::string>().find("https://brevant.app"), std::string::npos);
  EXPECT_EQ(env_file()["OUTBOUND_BRAND_FOOTER_ENABLED"], "true");

  EXPECT_EQ(call_json("PUT", "/settings/backup", {{"auto_backup_enabled", true}}, 200),
            Json::parse(R"({"auto_backup_enabled":true})"));
  EXPECT_EQ(call_json("GET", "/settings/backup", nullptr, 200)["auto_backup_enabled"], true);
  EXPECT_EQ(env_file()["BREVANT_ARCHIVE_AUTO_BACKUP_ENABLED"], "true");
}

TEST_F(SettingsRoutes, AgentToolSettingsAndSkillFile) {
  Json got = call_json("GET", "/settings/mcp", nullptr, 200);
  EXPECT_EQ(got["tools"], "light");
  EXPECT_EQ(got["is_preset"], true);
  EXPECT_EQ(got["tool_count"], 12);
  EXPECT_EQ(got["preset_counts"], Json::parse(R"({"read":10,"light":12,"all":18})"));
  // The presets keep the order read, light, all; sorted by name they would begin with "all".
  EXPECT_EQ(got["preset_counts"].begin().key(), "read");
  ASSERT_TRUE(got["launch_command"].is_array());
  EXPECT_EQ(got["launch_command"].back(), "mcp");
  // The expected text is built from the launch command in the same answer, so the check holds
  // wherever the program is installed.
  EXPECT_EQ(got["claude_add_command"],
            "claude mcp add brevant -- " + mcp_catalog::shell_join(got["launch_command"].get<std::vector<std::string>>()));
  EXPECT_TRUE(got["server_available"].is_boolean());

  // Another spelling of a preset is accepted but stored under the preset's own name, so
  // "Read-Only" becomes "read" with its 10 tools.
  Json saved = call_json("PUT", "/settings/mcp", {{"tools", "Read-Only"}, {"auto_spawn", true}}, 200);
  EXPECT_EQ(saved["tools"], "read");
  EXPECT_EQ(saved["tool_count"], 10);
  EXPECT_EQ(saved["auto_spawn"], true);
  EXPECT_EQ(env_file()["BREVANT_MCP_TOOLS"], "read");
  EXPECT_EQ(env_file()["BREVANT_MCP_AUTO_SPAWN"], "true");
  // Spaces are trimmed, case is lowered and duplicates are dropped: three entries become two
  // names, and the count follows the cleaned list.
  saved = call_json("PUT", "/settings/mcp", {{"tools", "mail_read,mail_read, MAIL_SEARCH"}, {"auto_spawn", false}}, 200);
  EXPECT_EQ(saved["tools"], "mail_read,mail_search");
  EXPECT_EQ(saved["is_preset"], false);
  EXPECT_EQ(saved["tool_count"], 2);

  HttpAnswer skill = call("GET", "/settings/mcp/skill");
  ASSERT_EQ(skill.status, 200) << skill.raw;
  EXPECT_EQ(skill.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_FALSE(skill.has("content-disposition"));
  // The file is rendered from the selection saved just above, including auto_spawn false, so this
  // has to follow that save.
  EXPECT_EQ(skill.body, mcp_catalog::render_skill_markdown("mail_read,mail_search",
                                                           mcp_catalog::ToolSet{"mail_read", "mail_search"}, false));
  skill = call("GET", "/settings/mcp/skill?download=true");
  EXPECT_EQ(skill.header("content-disposition"), "attachment; filename=\"SKILL.md\"");
  // A value that is not a boolean is refused and not read as false.
  EXPECT_EQ(call("GET", "/settings/mcp/skill?download=maybe").status, 422);
}

}  // namespace
}  // namespace brevant::test
