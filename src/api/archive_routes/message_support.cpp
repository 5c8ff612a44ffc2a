/*
 * Reads and checks query parameters, shapes message and conversation rows as JSON, gathers matched
 * ids per account partition, and withdraws delivered notifications in the background. A
 * QueryFields returns a fallback or nullopt for a refused value and records an issue, so finish()
 * has to run before a caller acts on what it read. The retraction path narrows the ids against the
 * database on the calling thread, then hands them to a process-wide list of worker threads guarded
 * by a mutex.
 */
#include "api/archive_routes/message_support.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "core/notifiers/manager.h"
#include "utils/log.h"
#include "utils/tasks.h"

#include "analysis/conversation_pages.h"
#include "app/archive_runtime.h"
#include "storage/condition.h"
#include "storage/flat_pages.h"
#include "utils/unicode.h"

namespace brevant::api {
namespace {

Json query_loc(std::string_view name) { return Json::array({"query", std::string(name)}); }

template <class T>
Json support_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// The limit counts code points, not bytes: 200 three-byte characters pass a limit of 200. An empty
// string that was sent comes back as a value, not as nullopt.
std::optional<std::string> QueryFields::text(std::string_view name, std::optional<std::size_t> max_chars) {
  auto value = request_.query_param(name);
  if (value && max_chars && unicode::code_point_count(*value) > *max_chars) {
    issues_.push_back({"string_too_long", query_loc(name),
                       "String should have at most " + std::to_string(*max_chars) + " characters", *value,
                       Json{{"max_length", *max_chars}}});
    return std::nullopt;
  }
  return value;
}

// The match is exact and case-sensitive. nullopt stands for both absent and refused, and only the
// recorded issue tells them apart, so a caller's value_or default is harmless before finish().
std::optional<std::string> QueryFields::choice(std::string_view name, std::initializer_list<std::string_view> allowed) {
  auto value = request_.query_param(name);
  if (!value) return std::nullopt;
  for (std::string_view a : allowed) {
    if (*value == a) return value;
  }
  std::string expected;
  std::size_t i = 0;
  for (std::string_view a : allowed) {
    // The last item is joined with " or ", earlier ones with a comma: three choices read
    // 'visible', 'hidden' or 'all', two read 'flat' or 'thread'.
    if (i > 0) expected += (i + 1 == allowed.size()) ? " or " : ", ";
    expected += "'" + std::string(a) + "'";
    ++i;
  }
  issues_.push_back({"literal_error", query_loc(name), "Input should be " + expected, *value,
                     Json{{"expected", expected}}});
  return std::nullopt;
}

// Both bounds are inclusive, and at most one issue is recorded per call. `fallback` itself is not
// checked against them.
std::int64_t QueryFields::integer(std::string_view name, std::int64_t fallback, std::int64_t min, std::int64_t max) {
  auto value = request_.query_param(name);
  if (!value) return fallback;
  std::int64_t n = 0;
  try {
    std::size_t used = 0;
    n = std::stoll(*value, &used);
    // stoll stops at the first character it cannot use, so "40x" would parse as 40; comparing used
    // (2) with the size (3) refuses it. A number too large for stoll throws out_of_range and ends
    // in the same catch.
    if (used != value->size()) throw std::invalid_argument("trailing");
  } catch (const std::exception&) {
    issues_.push_back({"int_parsing", query_loc(name),
                       "Input should be a valid integer, unable to parse string as an integer", *value});
    return fallback;
  }
  if (n < min) {
    issues_.push_back({"greater_than_equal", query_loc(name),
                       "Input should be greater than or equal to " + std::to_string(min), *value, Json{{"ge", min}}});
    return fallback;
  }
  if (n > max) {
    issues_.push_back({"less_than_equal", query_loc(name),
                       "Input should be less than or equal to " + std::to_string(max), *value, Json{{"le", max}}});
    return fallback;
  }
  return n;
}

bool QueryFields::boolean(std::string_view name, bool fallback) {
  auto value = request_.query_param(name);
  if (!value) return fallback;
  // Lowercased in a copy, so that an issue reports the value as it was sent.
  std::string v = *value;
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view yes : {"1", "true", "t", "yes", "y", "on"}) {
    if (v == yes) return true;
  }
  for (std::string_view no : {"0", "false", "f", "no", "n", "off"}) {
    if (v == no) return false;
  }
  issues_.push_back({"bool_parsing", query_loc(name), "Input should be a valid boolean, unable to interpret input", *value});
  return fallback;
}

// Moves the issues into the exception, so call it once, after the last read.
void QueryFields::finish() {
  if (!issues_.empty()) throw ValidationError(std::move(issues_));
}

// Starting from Json::array() makes an empty list come out as [] and not null.
Json addresses_json(const std::vector<storage::AddressValue>& list) {
  Json out = Json::array();
  for (const auto& a : list) {
    out.push_back(Json{{"name", a.name ? Json(*a.name) : Json(nullptr)},
                       {"address", a.address ? Json(*a.address) : Json(nullptr)}});
  }
  return out;
}

analysis::MatchedSets list_matched_sets(storage::Session& session, const analysis::ThreadIndex& index,
                                        const storage::MailQueryHost& host, const storage::MailListParams& filter,
                                        const storage::Selection& statement,
                                        std::function<storage::Selection(const storage::Selection&)> narrow) {
  // The callback works on its own copies of the filter and `narrow`, but holds `host` by
  // reference, so the host must live as long as the callback can run.
  return analysis::thread_matching_ids_by_account(
      session, index, statement, filter.account,
      [&host, filter, narrow = std::move(narrow)](const std::string& account) {
        // Only the account is replaced; the other conditions stay as the request gave them. An
        // empty `narrow` leaves the rebuilt statement unchanged.
        storage::MailListParams scoped = filter;
        scoped.account = account;
        storage::Selection rebuilt = storage::mail_list_statement(host, scoped);
        return narrow ? narrow(rebuilt) : rebuilt;
      });
}

// A message without a classification gets null for the whole object; one with a partial
// classification gets the object with null for the missing members.
Json summary_json(const storage::MessageSummary& s) {
  Json classification = nullptr;
  if (s.classification) {
    classification = Json{{"category", support_or_null(s.classification->category)},
                          {"confidence", support_or_null(s.classification->confidence)},
                          {"match_type", support_or_null(s.classification->match_type)}};
  }
  return Json{{"id", s.id},
              {"raw_sha256", s.raw_sha256},
              {"message_id", support_or_null(s.message_id)},
              {"subject", s.subject},
              {"from", addresses_json(s.from)},
              {"to", addresses_json(s.to)},
              {"cc", addresses_json(s.cc)},
              {"sent_at", support_or_null(s.sent_at)},
              {"preview", s.preview},
              {"parse_status", s.parse_status},
              {"attachment_count", s.attachment_count},
              {"classification", std::move(classification)},
              {"state",
               {{"is_read", s.state.is_read}, {"is_starred", s.state.is_starred}, {"is_hidden", s.state.is_hidden}}}};
}

Json conversation_json(const analysis::ConversationRow& row) {
  return Json{{"thread_id", row.thread_id},
              {"thread_key", row.thread_key},
              {"account", support_or_null(row.account)},
              {"subject", row.subject},
              {"count", row.count},
              {"view_count", row.view_count},
              {"has_unread", row.has_unread},
              {"latest", summary_json(row.latest)},
              {"message_ids", row.message_ids}};
}

namespace {

// The retraction tasks started and not yet reaped: each stays owned until it
// ends, and a finished one is dropped when the next starts.
class RetractionTasks {
 public:
  // The lock covers reaping, spawning and storing, since concurrent requests share the list.
  void start(std::shared_ptr<notifiers::NotificationManager> manager, std::vector<storage::Id> ids) {
    std::lock_guard guard(mutex_);
    // Erasing a task joins its thread. Taking just those whose flag is set keeps that join down to
    // a thread that is about to return.
    tasks_.remove_if([](const Task& t) { return t.done->load(); });
    // Shared between the task and its thread: in Task, `done` is destroyed before `thread` is
    // joined, so the thread needs its own reference to the flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    Task task;
    task.done = done;
    task.thread = tasks::spawn_thread("notify-retract", [manager = std::move(manager), ids = std::move(ids),
                                                         done](std::stop_token) {
      try {
        // The captured shared_ptr keeps the manager alive until the thread is finished with it.
        manager->retract(ids);
      } catch (const std::exception& e) {
        log::get("api")->warn("撤销已投递通知失败: {}", e.what());
      }
      // Set after the catch, so a retraction that failed with a logged exception is reaped too.
      done->store(true);
    });
    tasks_.push_back(std::move(task));
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;
};

// Built on first use and destroyed at process exit, where the remaining threads are joined.
RetractionTasks& retraction_tasks() {
  static RetractionTasks tasks;
  return tasks;
}

}  // namespace

// The database lookup runs on the caller's thread; only the manager's retract runs in the
// background, and its outcome is not reported back.
void retract_delivered_notifications(app::ArchiveRuntime& runtime, std::span<const storage::Id> artifact_ids) {
  std::vector<storage::Id> ids(artifact_ids.begin(), artifact_ids.end());
  std::sort(ids.begin(), ids.end());
  // unique removes adjacent duplicates only, hence the sort before it: 7, 3, 7 becomes 3, 7, 7 and
  // then 3, 7.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty() || !runtime.settings()->macos_notification.enabled) return;
  // Only messages whose banner was really delivered have anything to withdraw.
  std::vector<storage::Id> notified;
  {
    auto session = runtime.database().session();
    // The ids travel as one JSON array in a single parameter, so the SQL text is the same for one
    // id or thousands.
    auto stmt = session.prepare(
        "SELECT DISTINCT artifact_id FROM notification_records"
        " WHERE artifact_id IN (SELECT value FROM json_each(?)) ORDER BY artifact_id");
    stmt.bind_all(storage::json_array_of(ids));
    for (const auto& row : stmt.rows()) notified.push_back(row.get<storage::Id>(0));
  }
  if (notified.empty()) return;
  // The runtime's manager: the platform's banner notifier (the push channel
  // takes no part in a withdrawal), or the stand-in a test gave the runtime.
  retraction_tasks().start(runtime.notifications(), std::move(notified));
}

}  // namespace brevant::api
