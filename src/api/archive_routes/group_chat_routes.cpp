// The chat of a mail group: its chats (one active, the others archived), the
// active chat's history, and a question whose answer streams back as
// Server-Sent Events while the model writes it. Retrieval, the model rounds
// and the citation filter are the group chat service's; this module owns the
// stream. The question is stored before the stream starts; the answer is
// stored only when it is complete, so a failure or a client that goes away
// leaves the question and nothing of the answer.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "analysis/group_chat/budgets.h"
#include "analysis/group_chat/group_chat_service.h"
#include "api/archive_routes/modules.h"
#include "api/route_helpers.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "core/llm/errors.h"
#include "storage/archive_status.h"
#include "storage/database.h"
#include "storage/mail_list.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

namespace chat = analysis::group_chat;

constexpr auto kMaxContentChars = static_cast<std::size_t>(chat::GROUP_CHAT_MAX_CONTENT_CHARS);

struct Target {
  std::shared_ptr<app::ArchiveRuntime> runtime;
  std::shared_ptr<chat::GroupChatService> service;
  storage::MailGroup group;
};

// The runtime, its chat service and the path's group (404 mailGroup.notFound,
// built-in ids included; 400 mailGroup.loadFailed).
Target open_target(Request& request) {
  auto& runtime = archive_runtime(request);
  auto pinned = runtime.query_host();
  storage::MailGroup group = storage::find_mail_group(pinned.host, request.path_param("group_id"));
  // The stream outlives the handler: it keeps the runtime it was started on.
  auto shared = request.app ? request.app->runtime_locator().current() : nullptr;
  return Target{std::move(shared), runtime.group_chat(), std::move(group)};
}

Json chat_value(const chat::ChatListItem& item) {
  return Json{{"id", item.id},
              {"created_at", time_or_null(item.created_at)},
              {"message_count", item.message_count},
              {"last_message_at", time_or_null(item.last_message_at)},
              {"preview", item.preview},
              {"is_active", item.is_active}};
}

Json message_value(const chat::ChatMessageValue& m) {
  Json citations = json::parse(m.citations_json).value_or(Json::array());
  if (!citations.is_array()) citations = Json::array();
  return Json{{"id", m.id},
              {"role", m.role},
              {"content", m.content},
              {"citations", std::move(citations)},
              {"created_at", time_or_null(m.created_at)},
              {"cut_off", m.cut_off}};
}

[[noreturn]] void chat_not_found() {
  throw HttpError(404, "mailGroupChat.chatNotFound", "会话不存在或不属于该邮件组");
}

Response list_group_chats(Request& request) {
  const Target t = open_target(request);
  Json items = Json::array();
  for (const auto& item : t.service->list_chats(t.group.group_id)) items.push_back(chat_value(item));
  return json_response(Json{{"items", std::move(items)}});
}

Response new_group_chat(Request& request) {
  const Target t = open_target(request);
  const auto created = t.service->new_chat(t.group.group_id);
  for (const auto& item : t.service->list_chats(t.group.group_id)) {
    if (item.id == created.id) return json_response(Json{{"chat", chat_value(item)}});
  }
  // Deleted by a concurrent request between the two steps.
  chat_not_found();
}

Response activate_group_chat(Request& request) {
  const std::int64_t chat_id = int_param(request, "chat_id");
  const Target t = open_target(request);
  if (!t.service->activate_chat(t.group.group_id, chat_id)) chat_not_found();
  return json_response(Json{{"activated", true}});
}

Response delete_group_chat(Request& request) {
  const std::int64_t chat_id = int_param(request, "chat_id");
  const Target t = open_target(request);
  if (!t.service->delete_chat(t.group.group_id, chat_id)) chat_not_found();
  return json_response(Json{{"deleted", true}});
}

Response get_group_chat_history(Request& request) {
  const Target t = open_target(request);
  Json items = Json::array();
  for (const auto& m : t.service->list_messages(t.group.group_id)) items.push_back(message_value(m));
  // The banner's fields; they never block the chat.
  const auto summary = archive_runtime(request).get_mail_group_summary(t.group);
  const bool stale = summary && summary->value("stale", false);
  Json answer{{"items", std::move(items)},
              {"summary_available", summary.has_value()},
              {"summary_stale", stale},
              {"stale_reason", stale ? summary->value("stale_reason", Json()) : Json()},
              {"new_mail_count", !summary ? Json() : stale ? summary->value("new_mail_count", Json()) : Json(0)}};
  return json_response(answer);
}

Response clear_group_chat(Request& request) {
  const Target t = open_target(request);
  return json_response(Json{{"cleared", t.service->clear(t.group.group_id)}});
}

// --- the event stream ----------------------------------------------------------

std::string frame(const Json& event) {
  return "data: " + event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

Json error_event(const char* code, const std::string& message) {
  return Json{{"error", Json{{"code", code}, {"message", message}}}};
}

Json chat_event_value(const chat::ChatEvent& event) {
  if (event.type == "delta") return Json{{"delta", event.text}};
  if (event.type == "thinking") return Json{{"thinking", event.text}};
  if (event.type == "step") return Json{{"step", Json{{"tool", event.tool}, {"note", event.note}}}};
  return nullptr;
}

// Assembling a question's context (retrieval, the group summary's plan, the
// thread units) is the costliest step of a question, on the stream's own
// thread. A crowd of questions would run it on as many threads at once and
// take the machine's cores from every other request: a few run at a time,
// the rest wait their turn (or until their client has gone).
class AssemblyTurns {
 public:
  static constexpr int kAtOnce = 2;

  // Runs `work` in its turn; false when `stop` came first.
  template <typename Work>
  bool run(std::stop_token stop, Work&& work) {
    {
      std::unique_lock lock(mutex_);
      if (!free_.wait(lock, stop, [&] { return running_ < kAtOnce; })) return false;
      ++running_;
    }
    struct Leave {
      AssemblyTurns& turns;
      ~Leave() {
        {
          std::lock_guard lock(turns.mutex_);
          --turns.running_;
        }
        turns.free_.notify_one();
      }
    } leave{*this};
    work();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any free_;
  int running_ = 0;
};

AssemblyTurns& assembly_turns() {
  static AssemblyTurns turns;
  return turns;
}

struct StreamJob {
  std::shared_ptr<app::ArchiveRuntime> runtime;  // kept alive while the stream runs
  std::shared_ptr<chat::GroupChatService> service;
  storage::MailGroup group;
  std::string question;
  std::int64_t question_id = 0;
  std::int64_t chat_id = 0;
  // Taken when the request arrived, so that a stop waits for this stream's
  // last event (the stream's stopping token); absent without a service.
  std::optional<App::StreamHold> hold;
};

constexpr const char* kStoppingMessage = "服务正在停止，回答已中断；问题已保存，服务重新启动后可以再问一次";

// The service stops: the last event says so, and the question is marked as
// cut off in the history.
void say_stopping(StreamJob& job, const std::function<bool(std::string_view)>& write) {
  try {
    job.service->mark_cut_off(job.question_id);
  } catch (const std::exception& e) {
    log::get("api")->warn("未能标记被中断的问题: {}", e.what());
  }
  (void)write(frame(error_event("mailGroupChat.stopping", kStoppingMessage)));
}

// The answer's final event (done or error); an exception here is the
// answer's failure. Stores the answer when it is complete.
Json finish_answer(StreamJob& job, chat::GroupChatContext& context, const std::string& answer) {
  if (unicode::is_python_blank(answer)) throw RuntimeError("模型返回了空回答");
  const auto citations = chat::filter_citations(answer, context.whitelist);
  const auto stored = job.service->append_message(job.chat_id, "assistant", answer, citations);
  return Json{{"done", true},
              {"message_id", stored.id},
              {"citations", json::parse(chat::citations_json(citations)).value_or(Json::array())}};
}

Json failure_event(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const llm::LLMBusyError& e) {
    return error_event("mailGroupChat.busy", "模型正忙于其他 AI 任务，请稍后重试（" + e.message() + "）");
  } catch (...) {
    const std::string text = describe_exception(std::current_exception());
    log::get("api")->warn("邮件组对话生成失败: {}", text);
    return error_event("mailGroupChat.llmFailed", text);
  }
}

// Builds the context, streams the answer's events as the rounds produce
// them, and ends with exactly one done or error event (the service sends
// the keep-alive comments in the silences). The stream's writes block while
// the client is not reading, which holds the rounds and so the reading of
// the model; once the client has gone (or stopped reading for too long)
// `stop` is requested, the rounds end at once, and nothing of the answer is
// stored.
// When the service stops meanwhile, the rounds end at once too and the last
// event says so (say_stopping).
void stream_answer(StreamJob& job, const std::function<bool(std::string_view)>& write, std::stop_token client_gone,
                   std::stop_token service_stopping) {
  std::stop_source rounds;
  const std::stop_callback on_gone(client_gone, [&] { rounds.request_stop(); });
  const std::stop_callback on_stopping(service_stopping, [&] { rounds.request_stop(); });
  const std::stop_token stop = rounds.get_token();
  const auto cut_short = [&] {
    if (client_gone.stop_requested()) return true;
    if (!service_stopping.stop_requested()) return false;
    say_stopping(job, write);
    return true;
  };
  if (cut_short()) return;

  chat::GroupChatContext context;
  try {
    // A stop ends the reads of the assembly where they are, a long one too.
    const auto assemble = [&] {
      const storage::CancellableWork cancellable(stop);
      context = job.service->build_context(job.group, job.question, job.chat_id, stop);
    };
    // Its turn had not come when the client left or the service began to
    // stop; a stop is said in a last event here too.
    if (!assembly_turns().run(stop, assemble)) {
      (void)cut_short();
      return;
    }
  } catch (const CancelledError&) {
    (void)cut_short();
    return;
  } catch (...) {
    if (cut_short()) return;
    (void)write(frame(failure_event(std::current_exception())));
    return;
  }
  if (cut_short() || !write(frame(Json{{"status", "thinking"}}))) return;

  Json last;
  try {
    // The tools a round runs read the archive: a stop ends them too. What
    // follows (the answer stored, the question marked) runs outside.
    std::optional<storage::CancellableWork> cancellable;
    cancellable.emplace(stop);
    const std::string answer = job.service->run_answer_rounds(
        context,
        [&](const chat::ChatEvent& event) {
          const Json value = chat_event_value(event);
          if (!value.is_null()) (void)write(frame(value));  // a refusal comes with `stop`
        },
        stop);
    cancellable.reset();
    if (cut_short()) return;
    last = finish_answer(job, context, answer);
  } catch (const CancelledError&) {
    (void)cut_short();
    return;
  } catch (...) {
    if (cut_short()) return;
    last = failure_event(std::current_exception());
  }
  (void)write(frame(last));
}

Response event_stream_response() {
  Response response;
  response.content_type = "text/event-stream";
  response.set_header("Cache-Control", "no-cache");
  response.set_header("X-Accel-Buffering", "no");
  return response;
}

Response send_group_chat_message(Request& request) {
  // Held from the start: a stop that begins while this request is on its
  // way waits for it as for a stream already running.
  std::optional<App::StreamHold> hold;
  if (request.app) hold.emplace(request.app->hold_stream());
  Fields fields(json_body(request));
  const std::string content = fields.text("content");
  fields.finish();
  Target t = open_target(request);
  std::string question = unicode::python_trim(content);
  if (question.empty()) throw HttpError(422, "mailGroupChat.contentBlank", "消息内容不能为空白");
  if (unicode::code_point_count(question) > kMaxContentChars) {
    throw HttpError(422, "mailGroupChat.contentTooLong",
                    "消息内容过长（≤" + std::to_string(kMaxContentChars) + " 字）", Json{{"max", kMaxContentChars}});
  }
  {
    auto& runtime = archive_runtime(request);
    auto pinned = runtime.query_host();
    if (storage::count_group_messages(pinned.host, t.group).total == 0) {
      throw HttpError(409, "mailGroupChat.empty", "该邮件组没有邮件，先同步或调整筛选条件");
    }
  }
  const auto active = t.service->active_chat(t.group.group_id);
  const auto stored = t.service->append_message(active.id, "user", question);

  auto job = std::make_shared<StreamJob>(StreamJob{
      .runtime = std::move(t.runtime),
      .service = std::move(t.service),
      .group = std::move(t.group),
      .question = std::move(question),
      .question_id = stored.id,
      .chat_id = active.id,
      .hold = std::move(hold),
  });
  Response response = event_stream_response();
  if (job->hold && job->hold->stopping().stop_requested()) {
    // The stop began while the question was stored: the server may have
    // ended its streams already, so the last event is the whole answer.
    say_stopping(*job, [&](std::string_view text) {
      response.body.append(text);
      return true;
    });
    return response;
  }
  response.stream = [job](const std::function<bool(std::string_view)>& write, std::stop_token stop) {
    struct Release {
      StreamJob& job;
      ~Release() { job.hold.reset(); }  // the last event is written: the stop need not wait longer
    } release{*job};
    stream_answer(*job, write, stop, job->hold ? job->hold->stopping() : std::stop_token());
  };
  response.stream_keepalive = ": ping\n\n";
  response.stream_keepalive_interval =
      request.app ? request.app->stream_ping_interval()
                  : std::chrono::milliseconds(static_cast<std::int64_t>(STREAM_PING_SECONDS * 1000));
  return response;
}

}  // namespace

void register_group_chat_routes(Router& r) {
  r.get("/mail-groups/{group_id}/chats", Access::auth, list_group_chats);
  r.post("/mail-groups/{group_id}/chats", Access::write, new_group_chat);
  r.put("/mail-groups/{group_id}/chats/{chat_id:int}", Access::write, activate_group_chat);
  r.del("/mail-groups/{group_id}/chats/{chat_id:int}", Access::write, delete_group_chat);
  r.get("/mail-groups/{group_id}/chat", Access::auth, get_group_chat_history);
  r.del("/mail-groups/{group_id}/chat", Access::write, clear_group_chat);
  r.post("/mail-groups/{group_id}/chat", Access::write, send_group_chat_message);
}

}  // namespace brevant::api
