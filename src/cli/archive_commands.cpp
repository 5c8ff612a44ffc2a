/*
 * Implements the `archive` subcommands as a client of the local service: a handler sends its
 * request through archive_api_client, reads the JSON answer and prints it as lines or a table.
 * Handlers report failure by throwing, and each runs inside run_command. Most make a single
 * request, but `sync` and `reparse` wait for a job in the service, and `show` fetches a long body
 * in pieces. During a sync, Ctrl+C is turned into a stop request that ends the wait and leaves the
 * job running. Options live in shared pointers that the callbacks capture, because the callbacks
 * run after registration has returned.
 */
#include "cli/archive_commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "cli/command_error.h"
#include "cli/console.h"
#include "cli/helpers.h"
#include "cli/table.h"
#include "utils/error.h"
#include "utils/tasks.h"
#include "utils/url.h"

namespace brevant::cli {

namespace {

using json::Json;

// One poll a second for at most 1200 seconds, so `reparse` waits about 20 minutes before it gives
// up.
constexpr std::chrono::seconds kReparsePoll{1};
constexpr std::chrono::seconds kReparseLimit{1200};

// Yields a shared null value when the key is missing or `object` is not an object, so lookups can
// be chained without checks in between. Otherwise the reference points into `object`, which must
// outlive it: do not keep the result of a call on a temporary.
const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// Missing, null and non-array values count as empty, so this can be applied directly to what
// member returns.
std::size_t list_size(const Json& value) { return value.is_array() ? value.size() : 0; }

void status_command() {
  const Json answer = archive_api_client().get("/api/v2/status");
  Console& console = Console::standard();
  console.line("档案目录: " + field_text(answer, "data_root"));
  console.line("邮件 " + field_text(answer, "messages", "0") + " 封 · 远程位置 " + field_text(answer, "locations", "0") +
               " 个 · Blob " + field_text(answer, "blobs", "0") + " 个");
}

// "同步中: 目录 2/5 · 已收取 120 封 · a@example.com / INBOX" from a running
// job's counts; the names only while they are set.
std::string sync_progress_text(const Json& job) {
  std::string text = "同步中: 目录 " + std::to_string(field_int(job, "completed_mailboxes")) + "/" +
                     std::to_string(field_int(job, "total_mailboxes")) + " · 已收取 " +
                     std::to_string(field_int(job, "fetched_total")) + " 封";
  const std::string account = printable_text(field_text(job, "current_account"));
  const std::string mailbox = printable_text(field_text(job, "current_mailbox"));
  if (!account.empty()) text += " · " + account + (mailbox.empty() ? "" : " / " + mailbox);
  return text;
}

// The mailboxes a sync went through, as a table, and the new mail.
void sync_results(Console& console, const Json& result) {
  const Json& mailboxes = member(result, "mailboxes");
  if (list_size(mailboxes) == 0) {
    console.line("没有可同步的邮箱目录", Style::dim);
    return;
  }
  Table table("新版档案同步", {{"目录"}, {"UIDVALIDITY"}, {"游标"}, {"新增"}});
  for (const Json& box : mailboxes) {
    // The cursor column shows the UID range the sync moved through, for example "100 → 120".
    table.add_row({field_text(box, "name"), field_text(box, "uid_validity"),
                   field_text(box, "start_uid") + " → " + field_text(box, "end_uid"), field_text(box, "fetched_count")});
  }
  console.table(table);
  if (const long long fresh = field_int(result, "new_message_count"); fresh != 0) {
    console.line("新收件 " + std::to_string(fresh) + " 封，正在后台分类并按配置发送通知。");
  }
}

// Global because a signal handler receives no context argument; it is the only link between the
// handler and the watcher thread.
std::atomic<bool> g_sync_interrupted{false};

extern "C" void on_sync_interrupt(int) { g_sync_interrupted.store(true); }

// While it lives, Ctrl+C requests `stop` instead of ending the process. The
// handler only notes it (async-signal-safe); a thread of its own turns that
// into the stop request, which wakes the request in flight at once.
class InterruptStops {
 public:
  // The flag is cleared before the handler is installed: an interrupt left over from an earlier
  // run cannot stop this one, and one that arrives right after installation is not erased. The
  // copied stop_source shares its state with the caller's, so a stop requested here is seen
  // through the caller's token.
  explicit InterruptStops(std::stop_source stop) {
    g_sync_interrupted.store(false);
    // Value-initialised, so sa_flags is 0 and SA_RESTART is not set. The previous action is saved
    // in old_ for the destructor.
    struct sigaction action {};
    action.sa_handler = on_sync_interrupt;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_);
    // Two stop states meet here: `stop` is the caller's and is triggered by Ctrl+C, while `done`
    // belongs to this thread and is triggered by the destructor. With the 50 ms sleep, either is
    // noticed within roughly that time.
    watcher_ = tasks::spawn_thread("cli-interrupt", [stop](std::stop_token done) mutable {
      while (!done.stop_requested()) {
        if (g_sync_interrupted.load()) {
          stop.request_stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  // The watcher is stopped and joined first, then the earlier SIGINT action comes back, so Ctrl+C
  // again does what it did before this object existed.
  ~InterruptStops() {
    watcher_.request_stop();
    watcher_.join();
    ::sigaction(SIGINT, &old_, nullptr);
  }
  // Only one instance may live at a time. The flag is global, so a second constructor would clear
  // an interrupt meant for the first, and the saved actions would have to be restored in exact
  // reverse order.
  InterruptStops(const InterruptStops&) = delete;
  InterruptStops& operator=(const InterruptStops&) = delete;

 private:
  struct sigaction old_ {};
  std::jthread watcher_;
};

void sync_command() {
  Console& console = Console::standard();
  // On a terminal the job's progress shows while it runs; the wait can be
  // long. A sync already running is followed the same way, so that running
  // the command again after Ctrl+C picks the job up where it is.
  Json job;
  // Filled in by the progress callback and declared outside the try block so that the cancel
  // message can name the job. It is still empty when Ctrl+C comes before the first progress
  // report, and the message then omits it.
  std::string job_id;
  std::stop_source stop;
  try {
    // Scoped to the try block: it is destroyed before a catch clause runs, so the normal Ctrl+C
    // behaviour is back by the time messages are printed.
    InterruptStops interrupts(stop);
    job = archive_api_client().sync_and_wait(1.0, 600, stop.get_token(), [&](const Json& running) {
      job_id = field_text(running, "job_id");
      console.progress(sync_progress_text(running));
    }, true);
  } catch (const CancelledError&) {
    // Ctrl+C ends the wait, not the job: say so, and how to follow it.
    console.end_progress();
    console.error_line("已停止等待；同步任务" + (job_id.empty() ? std::string() : " " + printable_text(job_id)) +
                           " 仍在服务中继续运行。再次运行 `brevant archive sync` 可继续跟随它直到完成。",
                       Style::yellow);
    // 130 is the shell convention for a command ended by Ctrl+C: 128 plus signal number 2
    // (SIGINT).
    throw CommandExit(130);
  } catch (...) {
    // Each way out of the wait ends the progress display before anything else is printed, so later
    // output does not land on the progress line.
    console.end_progress();
    throw;
  }
  console.end_progress();
  // `result` and `failures` refer into `job`, so `job` must not be reassigned from here on.
  const Json& result = member(job, "result");
  // Each account that failed, with its reason; the others' results stand.
  const Json& failures = member(result, "account_errors");
  // Does nothing when the result has no failure list. A failure in the retention_prune stage gets
  // a suffix, to tell a failed clean-up from other account errors.
  auto report_failures = [&] {
    if (!failures.is_array()) return;
    for (const Json& f : failures) {
      const std::string stage = field_text(f, "stage");
      console.error_line("✗ " + printable_text(field_text(f, "email")) + (stage == "retention_prune" ? "（保留期清理）" : "") +
                             ": " + printable_text(field_text(f, "error", "未知错误")),
                         Style::red);
    }
  };
  if (field_text(job, "status") == "failed") {
    report_failures();
    const std::string error = field_text(job, "error");
    // The job's error is most often an account's, named just above: each
    // failure is said once.
    const bool named = failures.is_array() && std::any_of(failures.begin(), failures.end(), [&](const Json& f) {
      const std::string text = field_text(f, "error");
      return !text.empty() && error.find(text) != std::string::npos;
    });
    if (named) throw RuntimeError("同步失败：" + std::to_string(failures.size()) + " 个账户失败");
    throw RuntimeError("同步失败: " + (error.empty() ? std::string("未知错误") : error));
  }
  // A job that did not fail as a whole can still contain failed accounts. The table for the
  // mailboxes that went through is printed first, then the failures, and the throw still makes the
  // command fail.
  sync_results(console, result);
  if (list_size(failures) > 0) {
    report_failures();
    throw RuntimeError("同步未完成：" + std::to_string(failures.size()) + " 个账户失败");
  }
}

void classify_command(int limit, bool force) {
  const Json answer = archive_api_client().post("/api/v2/classify", Json{{"limit", limit}, {"force", force}});
  Console& console = Console::standard();
  const Json& enabled = member(answer, "enabled");
  // Only a literal true counts as enabled. The type is tested first because get<bool>() throws on
  // a JSON value of another type, including the null that member returns for a missing key.
  if (!enabled.is_boolean() || !enabled.get<bool>()) {
    console.line("分类未启用：在归档根目录创建 classification.yaml 后重试。", Style::yellow);
    return;
  }
  console.line("候选 " + field_text(answer, "candidates", "0") + " 封 · 新分类 " + field_text(answer, "classified", "0") +
               " 封 · 待重试 " + field_text(answer, "inconclusive", "0") + " 封");
}

void classify_learn_command(int min_feedback, bool apply) {
  const Json answer =
      archive_api_client().post("/api/v2/classification/learn", Json{{"min_feedback", min_feedback}, {"apply", apply}});
  Console& console = Console::standard();
  const Json& suggestions = member(answer, "suggestions");
  // With nothing to suggest the command ends here, even when `--apply` was given.
  if (list_size(suggestions) == 0) {
    console.line("暂无可晋升的 sender 规则建议。");
    return;
  }
  Table table("学习建议", {{"发件人"}, {"目标分类"}, {"修正次数"}});
  for (const Json& s : suggestions) {
    table.add_row({field_text(s, "sender"), field_text(s, "category"), field_text(s, "feedback_count")});
  }
  console.table(table);
  // Whether the rules were written is judged by the answer, not by the `apply` argument. A missing
  // "applied" is null, which differs from true, and so reads as suggestions only.
  if (member(answer, "applied") == Json(true)) {
    console.line("已写入规则文件，备份: " + field_text(answer, "backup_path"), Style::green);
    console.line("注意: 重写会丢失 YAML 注释；新规则对之后的新邮件生效。");
  } else {
    console.line("以上为建议，确认后加 --apply 写入 classification.yaml。");
  }
}

// An empty string means no filter.
struct ListArgs {
  std::string query;
  std::string mailbox_role;
  std::string direction;
  int limit = 40;
};

void list_command(const ListArgs& args) {
  // The limit is always sent; the filters are added only when set, so the service never receives
  // an empty `q` or `direction`.
  clients::Query query{{"limit", std::to_string(args.limit)}};
  if (!args.query.empty()) query.emplace_back("q", args.query);
  if (!args.mailbox_role.empty()) query.emplace_back("mailbox_role", args.mailbox_role);
  if (!args.direction.empty()) query.emplace_back("direction", args.direction);
  const Json answer = archive_api_client().get("/api/v2/messages", query);
  Table table("新版邮件档案", {{"ID", Style::dim}, {"主题"}, {"发件人"}, {"附件"}});
  const Json& items = member(answer, "items");
  if (items.is_array()) {
    for (const Json& item : items) {
      const Json& from = member(item, "from");
      std::string sender = "-";
      // Only the first sender is shown. The emptiness test must come first, since front() on an
      // empty array is undefined; an address that is present but blank also ends up as "-" on the
      // next line.
      if (from.is_array() && !from.empty()) sender = field_text(from.front(), "address", "-");
      if (sender.empty()) sender = "-";
      std::string subject = field_text(item, "subject");
      if (subject.empty()) subject = "(无主题)";
      table.add_row({field_text(item, "id"), subject, sender, field_text(item, "attachment_count", "0")});
    }
  }
  Console::standard().table(table);
}

// Code points of the body one answer carries: at most 6 bytes each once
// written as JSON, well within the client's answer cap, whatever the body.
constexpr long long kShowPieceChars = 500000;

void show_command(long long artifact_id) {
  const clients::ArchiveApiClient client = archive_api_client();
  const std::string path = "/api/v2/messages/" + std::to_string(artifact_id);
  const std::string piece = std::to_string(kShowPieceChars);
  // This first answer supplies the headers, the attachment list and the opening piece of the body.
  // The later requests only add body text.
  const Json answer = client.get(path, {{"body_max_chars", piece}});
  Console& console = Console::standard();
  const std::string subject = printable_text(field_text(answer, "subject"));
  console.line(subject.empty() ? "(无主题)" : subject, Style::bold);
  const std::string message_id = printable_text(field_text(answer, "message_id"));
  console.line("Message-ID: " + (message_id.empty() ? std::string("-") : message_id));
  console.line("SHA-256: " + field_text(answer, "raw_sha256"));
  console.line("解析状态: " + field_text(answer, "parse_status"));
  console.line("");
  // A long body is read a piece at a time, each printed as it comes.
  const std::string body = printable_text(field_text(answer, "body_text"), true);
  const long long total = field_int(answer, "body_total_chars");
  // An empty first piece alone does not prove that there is no body: when the total exceeds one
  // piece, the rest is still fetched.
  if (body.empty() && total <= kShowPieceChars) {
    console.line("(无正文)");
  } else {
    console.text(body);
    // For a total of 1,200,000 the first answer covers offsets 0 to 499,999, and the loop asks at
    // 500,000 and 1,000,000. A total of exactly 500,000 needs no further request, because the
    // comparison is strict.
    for (long long offset = kShowPieceChars; offset < total; offset += kShowPieceChars) {
      const Json next = client.get(path, {{"body_offset", std::to_string(offset)}, {"body_max_chars", piece}});
      console.text(printable_text(field_text(next, "body_text"), true));
    }
    console.line("");
  }
  const Json& attachments = member(answer, "attachments");
  if (list_size(attachments) > 0) {
    console.line("");
    console.line("附件: " + std::to_string(attachments.size()) + " 个");
    for (const Json& a : attachments) {
      std::string name = printable_text(field_text(a, "filename"));
      if (name.empty()) name = "unnamed";
      console.line("  #" + field_text(a, "id") + " " + name + " (" + field_text(a, "size", "0") + " bytes)");
    }
  }
}

void doctor_command() {
  const Json answer = archive_api_client().get("/api/v2/integrity", {{"force", "1"}});
  // Anything other than a literal true is a failure, including an answer without "ok".
  if (member(answer, "ok") != Json(true)) {
    const Json database = member(answer, "database");
    // A database explicitly reported as bad takes precedence: its advice is shown instead of the
    // blob counts. When "database" or its "ok" is missing, the counts are reported.
    if (database.is_object() && member(database, "ok") == Json(false)) {
      throw RuntimeError("校验失败：" + field_text(database, "advice"));
    }
    throw RuntimeError("校验失败：缺失 " + std::to_string(list_size(member(answer, "missing"))) + "，损坏 " +
                       std::to_string(list_size(member(answer, "corrupt"))));
  }
  Console& console = Console::standard();
  console.line("✓ 已校验 " + field_text(answer, "checked", "0") + " 个 Blob", Style::green);
  // Unreferenced blobs are only a notice; the command still succeeds.
  if (const std::size_t unreferenced = list_size(member(answer, "unreferenced")); unreferenced > 0) {
    console.line("未引用 Blob: " + std::to_string(unreferenced), Style::yellow);
  }
}

void reindex_command() {
  // The answer is not examined: the success line appears whenever post returns without throwing.
  archive_api_client().post("/api/v2/search-index/rebuild");
  Console::standard().line("✓ 全文索引已重建", Style::green);
}

void reparse_command() {
  const clients::ArchiveApiClient client = archive_api_client();
  const Json started = client.post("/api/v2/archive/reparse");
  const std::string job_id = field_text(started, "job_id");
  // Without an ID the polling address below would name no job, so stop before the loop.
  if (job_id.empty()) throw RuntimeError("本地服务未返回重派生任务 ID");
  // The steady clock keeps the limit correct when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kReparseLimit;
  Json job;
  for (;;) {
    job = client.get("/api/v2/archive/reparse/jobs/" + job_id);
    // The status is examined before the deadline, so a job found finished on the last poll still
    // counts. Any status but "running" ends the loop, a missing one included. On timeout only the
    // waiting stops; no cancel request is sent.
    if (field_text(job, "status") != "running") break;
    if (std::chrono::steady_clock::now() >= deadline) throw RuntimeError("重派生任务 " + job_id + " 超时未完成");
    std::this_thread::sleep_for(kReparsePoll);
  }
  const std::string status = field_text(job, "status");
  // Only "succeeded" passes. Otherwise the job's own error is reported or, when that is empty, the
  // bare status.
  if (status != "succeeded") {
    const std::string error = field_text(job, "error");
    throw RuntimeError("重派生失败：" + (error.empty() ? status : error));
  }
  Console::standard().line("✓ 重派生完成：处理 " + field_text(job, "processed", "0") + " 封，更新 " +
                               field_text(job, "updated", "0") + " 封，失败 " + field_text(job, "failed", "0") +
                               " 封",
                           Style::green);
}

std::string megabytes(long long bytes) {
  char buffer[64];
  // Divides by 1024 * 1024, so 1572864 bytes print as "1.5 MB". Even the largest long long gives
  // 13 digits before the point, well within the buffer.
  std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
  return buffer;
}

void backup_list_command() {
  const Json answer = archive_api_client().get("/api/v2/backups");
  Table table("新版档案备份", {{"备份 ID"}, {"时间"}, {"邮件"}, {"Blob"}, {"大小"}});
  const Json& items = member(answer, "items");
  if (items.is_array()) {
    for (const Json& item : items) {
      table.add_row({field_text(item, "id"), field_text(item, "created_at"), field_text(item, "message_count", "0"),
                     field_text(item, "blob_count", "0"), megabytes(field_int(item, "blob_bytes"))});
    }
  }
  Console::standard().table(table);
}

void backup_create_command() {
  const Json answer = archive_api_client().post("/api/v2/backups");
  Console::standard().line("✓ 备份完成: " + field_text(answer, "id"), Style::green);
}


void backup_verify_command(const std::string& backup_id) {
  // The ID is typed by the user and becomes part of the path, so it is encoded to keep a character
  // such as "?" from changing the request.
  const Json answer = archive_api_client().get("/api/v2/backups/" + url::percent_encode(backup_id) + "/verify");
  Console::standard().line("✓ 备份 " + field_text(answer, "id", backup_id) + " 校验通过：" +
                               field_text(answer, "message_count", "0") + " 封邮件，" +
                               field_text(answer, "blob_count", "0") + " 个 Blob",
                           Style::green);
}

void backup_restore_command(const std::string& backup_id, bool yes) {
  Console& console = Console::standard();
  // `--yes` skips the question. A refusal throws before any request is sent, so the database is
  // left untouched.
  if (!yes && !console.confirm("这会用备份 " + backup_id + " 替换当前数据库，是否继续？", false)) {
    throw InputAborted();
  }
  // The path carries the encoded ID, but the last argument carries it as typed: for "b1" it is
  // "restore_v2_backup:b1". Keep both built from the same backup_id.
  const Json answer = archive_api_client().post("/api/v2/backups/" + url::percent_encode(backup_id) + "/restore",
                                                std::nullopt, "restore_v2_backup:" + backup_id);
  console.line("✓ 已恢复备份 " + field_text(answer, "backup_id", backup_id), Style::green);
  if (const std::string rollback = field_text(answer, "rollback_database"); !rollback.empty()) {
    console.line("恢复前数据库保留于: " + rollback);
  }
}

}  // namespace

void add_archive_commands(CLI::App& root) {
  CLI::App* archive = root.add_subcommand("archive", "通过单写入本地服务管理新版不可变邮件档案。");
  archive->require_subcommand(1);

  archive->add_subcommand("backup", "管理新版档案的一致性备份。");
  CLI::App* backup = archive->get_subcommand("backup");
  backup->require_subcommand(1);
  backup->add_subcommand("create", "创建数据库快照及其引用 Blob 的一致性备份。")->callback([] {
    run_command(backup_create_command);
  });
  backup->add_subcommand("list", "列出可验证备份。")->callback([] { run_command(backup_list_command); });
  {
    CLI::App* restore = backup->add_subcommand("restore", "恢复备份，并保留恢复前数据库回滚副本。");
    // The option writes through a reference to the pointed-to string during parsing, and the
    // callback's captured pointer keeps that string alive until then.
    auto id = std::make_shared<std::string>();
    auto yes = std::make_shared<bool>(false);
    restore->add_option("backup_id", *id)->required();
    restore->add_flag("--yes", *yes, "跳过交互确认");
    restore->callback([id, yes] { run_command([&] { backup_restore_command(*id, *yes); }); });
  }
  {
    CLI::App* verify = backup->add_subcommand("verify", "逐项校验备份数据库和 Blob。");
    auto id = std::make_shared<std::string>();
    verify->add_option("backup_id", *id)->required();
    verify->callback([id] { run_command([&] { backup_verify_command(*id); }); });
  }
  {
    CLI::App* classify = archive->add_subcommand("classify", "为缺少分类结果的邮件执行规则/LLM 分类。");
    auto limit = std::make_shared<int>(25);
    auto force = std::make_shared<bool>(false);
    // The range is enforced during parsing, so the handler never sees a typed limit outside 1 to
    // 200. capture_default_str records the current value for the help text and therefore has to
    // follow the initialisation to 25.
    classify->add_option("--limit", *limit)->check(CLI::Range(1, 200))->capture_default_str();
    classify->add_flag("--force", *force, "忽略缓存重新分类。");
    classify->callback([limit, force] { run_command([&] { classify_command(*limit, *force); }); });
  }
  {
    CLI::App* learn = archive->add_subcommand("classify-learn", "从用户分类修正中学习 sender 规则建议。");
    auto min_feedback = std::make_shared<int>(3);
    auto apply = std::make_shared<bool>(false);
    learn->add_option("--min-feedback", *min_feedback, "触发晋升的最少修正次数。")
        ->check(CLI::Range(1, 50))
        ->capture_default_str();
    learn->add_flag("--apply", *apply, "把建议写入规则文件（先自动备份原文件）。");
    learn->callback([min_feedback, apply] { run_command([&] { classify_learn_command(*min_feedback, *apply); }); });
  }
  archive->add_subcommand("doctor", "校验数据库引用的原始邮件 Blob。")->callback([] { run_command(doctor_command); });
  {
    CLI::App* list = archive->add_subcommand("list", "列出新版邮件档案。");
    auto args = std::make_shared<ListArgs>();
    list->add_option("--query", args->query);
    list->add_option("--mailbox-role", args->mailbox_role);
    // Other values are rejected during parsing. When the option is omitted the check does not run,
    // and the empty string means both directions.
    list->add_option("--direction", args->direction)->check(CLI::IsMember({"incoming", "sent"}));
    list->add_option("--limit", args->limit)->check(CLI::Range(1, 200))->capture_default_str();
    list->callback([args] { run_command([&] { list_command(*args); }); });
  }
  archive->add_subcommand("reindex", "从档案元数据重建全文索引。")->callback([] { run_command(reindex_command); });
  archive->add_subcommand("reparse", "按当前解析器重派生旧邮件的主题/正文/地址/附件名（修复乱码）。")->callback([] {
    run_command(reparse_command);
  });
  {
    CLI::App* show = archive->add_subcommand("show", "查看一封新版邮件档案。");
    // The 0 is only an initial value: the argument is required, so the callback runs with a parsed
    // ID.
    auto id = std::make_shared<long long>(0);
    show->add_option("artifact_id", *id)->required();
    show->callback([id] { run_command([&] { show_command(*id); }); });
  }
  archive->add_subcommand("status", "查看新版档案状态。")->callback([] { run_command(status_command); });
  archive->add_subcommand("sync", "按 UID 游标同步全部远程邮箱目录。")->callback([] { run_command(sync_command); });
}

}  // namespace brevant::cli
