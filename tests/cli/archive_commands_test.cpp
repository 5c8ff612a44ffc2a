// The `archive` commands as a user runs them: the built program against a
// real local service on a temporary archive and HOME (command, exit status,
// key output line), and against a stub service where the answer or the
// absence of a request is the point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "api/service_fixture.h"
#include "support/archive_builder.h"
#include "cli/run_cli.h"
#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "utils/json.h"

namespace brevant::test {
namespace {

using json::Json;

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;  // a line part of standard output ("" : not checked)
  std::string err;  // a line part of standard error ("" : not checked)
};

void expect_case(const CliEnv& env, const Case& c, const std::string& input = "") {
  std::string name;
  for (const auto& a : c.args) name += a + " ";
  const CliRun run = run_cli(env, c.args, input);
  EXPECT_EQ(run.status, c.status) << name << "\nout: " << run.out << "\nerr: " << run.err;
  if (!c.out.empty()) {
    EXPECT_NE(run.out.find(c.out), std::string::npos) << name << "\nout: " << run.out;
  }
  if (!c.err.empty()) {
    EXPECT_NE(run.err.find(c.err), std::string::npos) << name << "\nerr: " << run.err;
  }
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << name;  // not a terminal: no styles
}

std::string backup_id_of(const std::string& out) {
  const std::string mark = "✓ 备份完成: ";
  const auto at = out.find(mark);
  if (at == std::string::npos) return "";
  const auto start = at + mark.size();
  return out.substr(start, out.find('\n', start) - start);
}

// A stand-in for the service: it answers the identity check every command
// makes first as brevant does, and everything else through `handler`.
void serve_as_brevant(FakeModelServer& stub, std::function<FakeReply(const FakeRequest&)> handler) {
  stub.set_handler([handler = std::move(handler)](const FakeRequest& request) {
    if (request.path == "/api/v1/bootstrap") return FakeReply{.body = R"({"app":"brevant"})"};
    return handler(request);
  });
}

// The requests a stand-in got, the identity checks left out.
std::vector<FakeRequest> calls(const FakeModelServer& stub) {
  std::vector<FakeRequest> out;
  for (auto& request : stub.requests())
    if (request.path != "/api/v1/bootstrap") out.push_back(request);
  return out;
}

TEST(ArchiveCommands, AgainstARealService) {
  TestService service;
  TempDir home;
  const CliEnv env{home.path(), service.port()};
  const std::vector<Case> cases{
      {{"archive", "status"}, 0, "档案目录: ", ""},
      {{"archive", "status"}, 0, "邮件 0 封 · 远程位置 0 个 · Blob 0 个", ""},
      {{"archive", "list"}, 0, "新版邮件档案", ""},
      {{"archive", "list", "--query", "", "--direction", "sent", "--limit", "200"}, 0, "│ ID │", ""},
      {{"archive", "list", "--limit", "201"}, 2, "", "Error: --limit"},
      {{"archive", "list", "--limit", "0"}, 2, "", "Usage: brevant archive list"},
      {{"archive", "list", "--direction", "inbox"}, 2, "", "Error: --direction"},
      {{"archive", "classify", "--limit", "300"}, 2, "", "Error: --limit"},
      {{"archive", "classify-learn", "--min-feedback", "51"}, 2, "", "Error: --min-feedback"},
      {{"archive", "show", "abc"}, 2, "", "Error: "},
      {{"archive", "show", "999"}, 1, "", "Error: 邮件档案不存在"},
      // Every 64-bit integer is an id: one that names no message is not found.
      {{"archive", "show", "9223372036854775806"}, 1, "", "Error: 邮件档案不存在"},
      {{"archive", "show", "9223372036854775807"}, 1, "", "Error: 邮件档案不存在"},
      {{"archive", "show", "-1"}, 1, "", "Error: 邮件档案不存在"},
      {{"archive", "classify"}, 0, "分类未启用：在归档根目录创建 classification.yaml 后重试。", ""},
      {{"archive", "classify-learn"}, 1, "", "classify.notEnabled"},
      {{"archive", "doctor"}, 0, "✓ 已校验 0 个 Blob", ""},
      {{"archive", "reindex"}, 0, "✓ 全文索引已重建", ""},
      {{"archive", "reparse"}, 0, "✓ 重派生完成：处理 0 封，更新 0 封，失败 0 封", ""},
      {{"archive", "sync"}, 1, "", "Error: 同步失败: "},
      {{"archive", "backup", "list"}, 0, "新版档案备份", ""},
      {{"archive", "backup", "verify", "nope"}, 1, "", "Error: "},
      {{"archive"}, 2, "", "Error: A subcommand is required"},
  };
  for (const Case& c : cases) expect_case(env, c);

  const CliRun created = run_cli(env, {"archive", "backup", "create"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = backup_id_of(created.out);
  ASSERT_FALSE(id.empty()) << created.out;
  expect_case(env, {{"archive", "backup", "list"}, 0, "│ " + id, ""});
  expect_case(env, {{"archive", "backup", "verify", id}, 0, "✓ 备份 " + id + " 校验通过：0 封邮件，0 个 Blob", ""});
  expect_case(env, {{"archive", "backup", "restore", id}, 1, "", "Aborted!"}, "n\n");
  expect_case(env, {{"archive", "backup", "restore", id}, 0, "✓ 已恢复备份 " + id, ""}, "yes\n");
  expect_case(env, {{"archive", "backup", "restore", id, "--yes"}, 0, "恢复前数据库保留于: ", ""});
}

TEST(ArchiveCommands, NoServiceRunning) {
  TempDir home;
  const CliEnv env{home.path(), free_loopback_port()};
  expect_case(env, {{"archive", "status"}, 1, "", "Error: 无法连接 Brevant 服务，请先运行 `brevant api serve`"});
  expect_case(env, {{"--version"}, 0, "brevant, version 0.4.0", ""});
  expect_case(env, {{"desktop", "--remote", "https://mail.example.org"}, 1, "", "桌面应用当前仅支持 macOS"});
  expect_case(env, {{"desktop", "--port", "x"}, 2, "", "Error: "});
  // A port outside the TCP range is a usage error, never a port modulo
  // 65536. (The wildcard host would be refused next, so a parse that let the
  // number through ends 1 instead of serving.)
  const std::vector<Case> ports{
      {{"api", "serve", "--host", "0.0.0.0", "--port", "94511"}, 2, "", "Error: --port"},
      {{"api", "serve", "--host", "0.0.0.0", "--port", "-1"}, 2, "", "Error: --port"},
      {{"ui", "--host", "0.0.0.0", "--port", "65536"}, 2, "", "Error: --port"},
      {{"desktop", "--port", "70000"}, 2, "", "Error: --port"},
  };
  for (const Case& c : ports) expect_case(env, c);
  // The program itself: no arguments run the desktop shell, which this
  // platform lacks (status 1, before any log is written); the self-test only
  // as the first argument; anything else reaches the command line.
  expect_case(env, {{}, 1, "", "桌面应用当前仅支持 macOS。"});
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".brevant" / "logs"));
  // Availability is checked before the message id is read.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--post-notification"}, {"--post-notification", "abc"}, {"--post-notification", "7"}}) {
    expect_case(env, {args, 2, "原生通知不可用（无 bundle 上下文或缺 UserNotifications 框架）", ""});
  }
  expect_case(env, {{"--help"}, 0, "brevant", ""});
  expect_case(env, {{"ui", "--post-notification"}, 2, "", "Error: "});
  expect_case(env, {{"nope"}, 2, "", "Error: "});

  // The desktop's saved mode: refusals write nothing, the token is shown masked.
  const std::string token(40, 'k');
  expect_case(env, {{"desktop", "config"}, 0, "当前默认模式：本地", ""});
  expect_case(env, {{"desktop", "config", "remote", "http://mail.example.org"}, 1, "", ""});
  EXPECT_FALSE(std::filesystem::exists(env.home / ".brevant" / "desktop.json"));
  expect_case(env, {{"desktop", "config", "remote", "https://mail.example.org/", token}, 0, "已保存远程模式", ""});
  const CliRun shown = run_cli(env, {"desktop", "config", "show"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("  服务器：https://mail.example.org"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  token：kkkk…(40位)"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find(token), std::string::npos);
  expect_case(env, {{"desktop", "config", "local"}, 0, "已清除远程配置", ""});
  expect_case(env, {{"desktop", "config", "local"}, 0, "本就是本地模式", ""});
}

TEST(ArchiveCommands, DoctorSaysWhatToDoWithADamagedDatabase) {
  FakeModelServer stub;
  TempDir home;
  const CliEnv env{home.path(), stub.port()};
  serve_as_brevant(stub, [](const FakeRequest&) {
    FakeReply reply;
    reply.body = R"({"ok":false,"checked":5,"missing":[],"corrupt":[],"unreferenced":[],"removed_unreferenced":0,)"
                 R"("database":{"ok":false,"check":"full","problems":["row 1 missing from index i"],)"
                 R"("advice":"数据库文件已损坏：请从一份已校验的备份恢复"}})";
    return reply;
  });
  expect_case(env, {{"archive", "doctor"}, 1, "", "Error: 校验失败：数据库文件已损坏：请从一份已校验的备份恢复"});
}

TEST(ArchiveCommands, AgainstAStubService) {
  FakeModelServer stub;
  TempDir home;
  const CliEnv env{home.path(), stub.port()};
  // Declined or cut-off confirmations send nothing at all.
  expect_case(env, {{"archive", "backup", "restore", "X"}, 1, "这会用备份 X 替换当前数据库，是否继续？", "Aborted!"}, "n\n");
  expect_case(env, {{"archive", "backup", "restore", "X"}, 1, "", "Aborted!"}, "");
  EXPECT_TRUE(calls(stub).empty());

  serve_as_brevant(stub, [](const FakeRequest& request) {
    FakeReply reply;
    if (request.path.rfind("/api/v2/backups", 0) == 0 && request.method == "GET") {
      reply.body = R"({"items":[{"id":"b1","created_at":"2026-01-02T03:04:05Z","message_count":3,"blob_count":2,"blob_bytes":1572864}]})";
    } else if (request.path.rfind("/api/v2/integrity", 0) == 0) {
      reply.body = R"({"ok":false,"checked":5,"missing":["a","b"],"corrupt":[],"unreferenced":["c"]})";
    } else if (request.path.rfind("/api/v2/messages/5?", 0) == 0) {
      reply.body = R"({"subject":"Hi\u001b[31m","message_id":null,"raw_sha256":"ab","parse_status":"ok",)"
                   R"("body_text":"line1\nline2\u001b]0;x\u0007","attachments":[{"id":1,"filename":null}]})";
    } else if (request.path.rfind("/api/v2/messages", 0) == 0) {
      reply.body = R"({"items":[{"id":7,"subject":"","from":[{"name":"x"}]}]})";
    } else if (request.path.find("/restore") != std::string::npos) {
      reply.body = R"({"backup_id":"X/1"})";
    } else {
      reply.status = 404;
      reply.body = R"({"detail":"Not Found"})";
    }
    return reply;
  });
  expect_case(env, {{"archive", "backup", "list"}, 0, "1.5 MB", ""});
  expect_case(env, {{"archive", "doctor"}, 1, "", "Error: 校验失败：缺失 2，损坏 0"});
  expect_case(env, {{"archive", "list", "--query", "", "--mailbox-role", "inbox"}, 0, "(无主题)", ""});
  expect_case(env, {{"archive", "backup", "restore", "X/1", "--yes"}, 0, "✓ 已恢复备份 X/1", ""});
  // Mail text reaches the terminal without its control characters.
  const CliRun shown = run_cli(env, {"archive", "show", "5"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out,
            "Hi[31m\nMessage-ID: -\nSHA-256: ab\n解析状态: ok\n\nline1\nline2]0;x\n\n附件: 1 个\n  #1 unnamed (0 bytes)\n");
  const auto requests = calls(stub);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].path, "/api/v2/integrity?force=1");
  EXPECT_EQ(requests[2].path, "/api/v2/messages?limit=40&mailbox_role=inbox");
  // The id travels as one path segment; the phrase names it exactly as typed.
  EXPECT_EQ(requests[3].path, "/api/v2/backups/X%2F1/restore");
  EXPECT_EQ(requests[3].headers.at("x-brevant-confirm"), "restore_v2_backup:X/1");
  EXPECT_EQ(requests[3].body, "{}");

  // A refusal reads as the service's message with its code, and refused
  // fields as names with what is wrong, in the command line's language:
  // never the raw JSON, never the framework's English list.
  serve_as_brevant(stub, [](const FakeRequest& request) {
    FakeReply reply;
    if (request.path.rfind("/api/v2/messages/6?", 0) == 0) {
      reply.status = 404;
      reply.body = R"({"detail":{"code":"message.notFound","message":"邮件不存在: 6","params":{"artifactId":6}}})";
    } else if (request.path == "/api/v2/classify") {
      reply.status = 422;
      reply.body = R"({"detail":[)"
                   R"({"type":"less_than_equal","loc":["body","limit"],"msg":"Input should be less than or equal to 200","input":300,"ctx":{"le":200}},)"
                   R"({"type":"missing","loc":["body","force"],"msg":"Field required","input":null},)"
                   R"({"type":"literal_error","loc":["body","opts","mode"],"msg":"Input should be 'a' or 'b'","input":"c","ctx":{"expected":"'a' or 'b'"}},)"
                   R"({"type":"something_new","loc":["query"],"msg":"Something else","input":1}]})";
    } else {
      reply.status = 404;
      reply.body = R"({"detail":"Not Found"})";
    }
    return reply;
  });
  const std::vector<Case> refused{
      {{"archive", "show", "6"}, 1, "", "Error: 邮件不存在: 6（message.notFound）\n"},
      {{"archive", "classify"}, 1, "",
       "Error: 请求参数无效：limit 应不大于 200；force 为必填项；opts.mode 应为 'a' 或 'b' 之一；请求参数 Something else\n"},
      {{"archive", "status"}, 1, "", "Error: Not Found\n"},
  };
  for (const Case& c : refused) expect_case(env, c);
  for (const Case& c : refused) EXPECT_EQ(run_cli(env, c.args).err.find("{\""), std::string::npos);
}

// On a terminal `archive sync` shows the job's progress as it polls; in a
// pipe the output holds the results alone.
TEST(ArchiveCommands, SyncShowsTheJobsProgressOnATerminal) {
  FakeModelServer stub;
  std::atomic<int> polls{0};
  serve_as_brevant(stub, [&polls](const FakeRequest& request) {
    FakeReply reply;
    const std::string job = "0123456789abcdef";
    if (request.method == "POST" && request.path == "/api/v2/sync") {
      reply.status = 202;
      reply.body = R"({"job_id":")" + job + R"(","status":"running"})";
    } else if (request.path == "/api/v2/sync/jobs/" + job) {
      const int n = ++polls;
      if (n <= 2) {
        reply.body = Json{{"job_id", job}, {"status", "running"}, {"current_account", "a@example.com"},
                          {"current_mailbox", n == 1 ? Json("INBOX") : Json(nullptr)},
                          {"completed_mailboxes", n}, {"total_mailboxes", 3}, {"fetched_total", n == 1 ? 42 : 57},
                          {"error", nullptr}, {"result", nullptr}}
                         .dump();
      } else {
        reply.body = R"({"job_id":")" + job +
                     R"(","status":"succeeded","error":null,"result":{"new_message_count":0,"mailboxes":[)"
                     R"({"name":"INBOX","uid_validity":7,"start_uid":0,"end_uid":5,"fetched_count":5}]}})";
      }
    } else {
      reply.status = 404;
      reply.body = R"({"detail":"Not Found"})";
    }
    return reply;
  });
  TempDir home;
  const CliEnv env{home.path(), stub.port()};
  const CliRun shown = run_cli_on_terminal(env, {"archive", "sync"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("同步中: 目录 1/3 · 已收取 42 封 · a@example.com / INBOX"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("同步中: 目录 2/3 · 已收取 57 封 · a@example.com"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("新版档案同步"), std::string::npos) << shown.out;

  polls = 0;
  const CliRun piped = run_cli(env, {"archive", "sync"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out.find("同步中"), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("新版档案同步"), std::string::npos) << piped.out;
}

// One account failed while the others synced: their results show, each
// failed account is named with its reason, and the command fails.
TEST(ArchiveCommands, SyncNamesEachFailedAccountAndExitsNonZero) {
  FakeModelServer stub;
  const std::string job = "0123456789abcdef";
  Json result = {{"accounts", Json::array({{{"email", "b@example.com"}, {"status", "partial"}}})},
                 {"account_errors", Json::array({{{"email", "a@example.com"}, {"error", "RuntimeError: 账户 a@example.com 未设置密码"}},
                                                 {{"email", "b@example.com"}, {"stage", "retention_prune"}, {"error", "OSError: 磁盘已满"}}})},
                 {"mailboxes", Json::array({{{"name", "INBOX"}, {"uid_validity", "7"}, {"start_uid", 0}, {"end_uid", 5}, {"fetched_count", 5}}})},
                 {"new_message_count", 5}};
  std::string status = "succeeded";
  serve_as_brevant(stub, [&](const FakeRequest& request) {
    FakeReply reply;
    if (request.method == "POST" && request.path == "/api/v2/sync") {
      reply.status = 202;
      reply.body = Json{{"job_id", job}, {"status", "running"}}.dump();
    } else {
      reply.body = Json{{"job_id", job}, {"status", status}, {"error", status == "failed" ? Json("RuntimeError: 账户 a@example.com 未设置密码") : Json(nullptr)},
                        {"result", result}}.dump();
    }
    return reply;
  });
  TempDir home;
  const CliEnv env{home.path(), stub.port()};
  CliRun run = run_cli(env, {"archive", "sync"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("新版档案同步"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("新收件 5 封"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("✗ a@example.com: RuntimeError: 账户 a@example.com 未设置密码\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("✗ b@example.com（保留期清理）: OSError: 磁盘已满\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Error: 同步未完成：2 个账户失败"), std::string::npos) << run.err;

  // Every account failed: the job failed, and still each is named, once.
  status = "failed";
  result["accounts"] = Json::array();
  result["mailboxes"] = Json::array();
  result["account_errors"].erase(1);
  run = run_cli(env, {"archive", "sync"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("✗ a@example.com: RuntimeError"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Error: 同步失败：1 个账户失败"), std::string::npos) << run.err;
  const std::string reason = "账户 a@example.com 未设置密码";
  EXPECT_EQ(run.err.find(reason), run.err.rfind(reason)) << run.err;
}

}  // namespace
}  // namespace brevant::test

namespace brevant::test {
namespace {

// Another program on the service's port: every archive command fails with
// that program named (its PID: here this test's own), never with its answer
// nor with the advice to start a service that could not bind there.
TEST(ArchiveCommands, AnotherProgramOnThePortIsNamed) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::vector<std::vector<std::string>> commands;
  };
  FakeReply never;
  never.hold = "never";
  const Case cases[] = {
      {"JSON 200", FakeReply{.body = R"({"app":"other","ok":true,"items":[]})"},
       {{"archive", "status"}, {"archive", "list"}, {"archive", "show", "1"}, {"archive", "sync"}}},
      {"404", FakeReply{.status = 404, .body = "not here"}, {{"archive", "status"}, {"archive", "sync"}}},
      {"never", never, {{"archive", "status"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer holder;
    holder.set_handler([&c](const FakeRequest&) { return c.reply; });
    TempDir home;
    const CliEnv env{home.path(), holder.port()};
    const std::string named =
        "端口 " + std::to_string(holder.port()) + " 被其他程序占用（PID " + std::to_string(::getpid()) + " ";
    for (const auto& args : c.commands) {
      const CliRun run = run_cli(env, args);
      EXPECT_EQ(run.status, 1) << args[1] << run.out << run.err;
      EXPECT_NE(run.err.find("上不是 brevant 服务"), std::string::npos) << args[1] << run.err;
      EXPECT_NE(run.err.find(named), std::string::npos) << args[1] << run.err;
      EXPECT_EQ(run.err.find("请先运行"), std::string::npos) << args[1] << run.err;
      EXPECT_EQ(run.out.find("other"), std::string::npos) << args[1] << run.out;
    }
    for (const auto& request : holder.requests()) EXPECT_EQ(request.path, "/api/v1/bootstrap");
    holder.release("never");
  }
}

}  // namespace
}  // namespace brevant::test

namespace brevant::test {
namespace {

// A message of 12 MB of text, three times the client's answer cap: `archive
// show` prints the whole body, read from the service a piece at a time.
TEST(ArchiveCommands, ShowPrintsABodyPastTheAnswerCap) {
  TestService service;
  ArchiveBuilder builder(service.settings().archive.root_resolved());
  const auto message = builder.add({.subject = "Long", .message_id = "<long@x>", .body = long_text(12'000'000)}, location(1));
  const HttpAnswer whole = http_get(service.port(), "/api/v2/messages/" + std::to_string(message.artifact_id));
  const std::string full = json::parse(whole.body).value()["body_text"];
  ASSERT_GT(full.size(), 11'000'000u);
  TempDir home;
  const CliRun run = run_cli(CliEnv{home.path(), service.port()}, {"archive", "show", std::to_string(message.artifact_id)});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string head = "Long\nMessage-ID: long@x\n";
  ASSERT_EQ(run.out.substr(0, head.size()), head);
  const auto at = run.out.find("\n\n");
  ASSERT_NE(at, std::string::npos);
  // As a terminal gets it: without the carriage returns.
  std::string shown = full;
  std::erase(shown, '\r');
  EXPECT_TRUE(run.out.substr(at + 2) == shown + "\n") << run.out.size() << " vs " << shown.size();
}

}  // namespace
}  // namespace brevant::test

namespace brevant::test {
namespace {

// Ctrl+C while `archive sync` waits ends the wait, not the job: the command
// says that the job goes on and how to follow it; run again, it follows
// that job to its end instead of being refused.
TEST(ArchiveCommands, InterruptedSyncSaysTheJobGoesOnAndIsFollowedAgain) {
  FakeModelServer stub;
  const std::string job = "0123456789abcdef";
  std::atomic<bool> finished{false};
  serve_as_brevant(stub, [&](const FakeRequest& request) {
    FakeReply reply;
    if (request.method == "POST" && request.path == "/api/v2/sync") {
      if (finished) {
        reply.status = 409;
        reply.body = Json{{"detail", {{"code", "sync.startFailed"}, {"message", "已有同步任务进行中"}, {"params", {{"job_id", job}}}}}}.dump();
      } else {
        reply.status = 202;
        reply.body = Json{{"job_id", job}, {"status", "running"}}.dump();
      }
    } else {
      reply.body = Json{{"job_id", job}, {"status", finished ? "succeeded" : "running"}, {"result", {{"mailboxes", Json::array()}}}}.dump();
    }
    return reply;
  });
  TempDir home;
  const CliEnv env{home.path(), stub.port()};
  const pid_t pid = spawn_cli(env, {"archive", "sync"});
  // The start, then two polls (each after its identity check).
  ASSERT_TRUE(stub.wait_for_requests(6));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const CliRun interrupted = wait_cli(env, pid);
  EXPECT_EQ(interrupted.status, 130);
  EXPECT_NE(interrupted.err.find("同步任务 " + job + " 仍在服务中继续运行"), std::string::npos) << interrupted.err;
  EXPECT_NE(interrupted.err.find("再次运行 `brevant archive sync` 可继续跟随它直到完成"), std::string::npos)
      << interrupted.err;

  finished = true;
  const CliRun followed = run_cli(env, {"archive", "sync"});
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_NE(followed.out.find("没有可同步的邮箱目录"), std::string::npos) << followed.out;
  EXPECT_EQ(calls(stub).back().path, "/api/v2/sync/jobs/" + job);
}

}  // namespace
}  // namespace brevant::test
