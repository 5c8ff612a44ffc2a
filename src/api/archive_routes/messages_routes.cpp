// The message list routes: flat and conversation pages, page jumps, locate
// and read-all. All four hand the same filter parameters to
// mail_list_statement, so for equal parameters the list, the jump, the
// locate and read-all act on exactly the same messages.
#include <algorithm>
#include <set>
#include <vector>

#include "analysis/conversation_pages.h"
#include "api/archive_routes/message_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "storage/flat_pages.h"
#include "storage/mail_list.h"

namespace brevant::api {
namespace {

constexpr int kDefaultLimit = 40;
constexpr int kMaxLimit = 200;

// The initial values are also what read-all works with, as its parse skips grouping, limit, cursor
// and page.
struct ListQuery {
  storage::MailListParams filter;
  std::string grouping = "flat";
  std::optional<std::string> cursor;
  std::optional<std::string> target_account;
  int limit = kDefaultLimit;
  std::int64_t page = 1;
};

// Names the route being served. It decides which parameters are read; one that does not belong to
// the shape is ignored, not refused.
enum class Shape { list, page_cursors, locate, read_all };

// Reads everything before finish(), so one response lists all the bad parameters, and a ListQuery
// is returned only when no issue was found.
ListQuery parse_list_query(const Request& request, Shape shape) {
  QueryFields fields(request);
  ListQuery q;
  q.filter.q = fields.text("q", 200);
  q.filter.mailbox_role = fields.text("mailbox_role");
  q.filter.mailbox = fields.text("mailbox", 1024);
  q.filter.direction = fields.choice("direction", {"incoming", "sent"});
  // The default covers an absent value and a refused one alike; for the refused one finish()
  // throws below, so the default is not used.
  q.filter.visibility = fields.choice("visibility", {"visible", "hidden", "all"}).value_or("visible");
  q.filter.group = fields.text("group", 100);
  q.filter.contact = fields.text("contact", 320);
  q.filter.contact_side = fields.choice("contact_side", {"any", "from", "to"}).value_or("any");
  q.filter.domain = fields.text("domain", 255);
  q.filter.account = fields.text("account", 320);
  if (shape != Shape::read_all) {
    q.grouping = fields.choice("grouping", {"flat", "thread"}).value_or("flat");
    // The result lies within 1 to 200, or is the default 40, so the narrowing to int loses
    // nothing. Later code divides by it and relies on it not being 0.
    q.limit = static_cast<int>(fields.integer("limit", kDefaultLimit, 1, kMaxLimit));
  }
  if (shape == Shape::list) q.cursor = fields.text("cursor");
  if (shape == Shape::page_cursors) q.page = fields.integer("page", 1, 1, storage::MAX_PAGE_NUMBER);
  if (shape == Shape::locate) q.target_account = fields.text("target_account", 320);
  fields.finish();
  return q;
}

// The common opening: runtime (binding the request), account scopes, the
// transient-role refusal.
app::ArchiveRuntime& open_list(Request& request, ListQuery& q, Shape shape) {
  // Changes q in place, so it has to run before a statement is built from q.filter.
  auto& runtime = archive_runtime(request);
  q.filter.account = archive_account_scope(runtime, q.filter.account);
  // Passed through the same function as the filter's account, so that locate_message compares two
  // values of the same form.
  if (shape == Shape::locate) q.target_account = archive_account_scope(runtime, q.target_account);
  if (shape != Shape::read_all) analysis::reject_unthreaded_mailbox(q.grouping, q.filter.mailbox_role);
  return runtime;
}

// A missing cursor keeps its place as null, so entry i of the chain still belongs to page i + 1.
Json cursor_chain(const std::vector<std::optional<std::string>>& cursors) {
  Json chain = Json::array();
  for (const auto& c : cursors) chain.push_back(c ? Json(*c) : Json(nullptr));
  return chain;
}

// Passes no `narrow`, because these routes use the statement just as mail_list_statement built it;
// a rebuilt one then needs no further condition.
analysis::MatchedSets matched_sets(storage::Session& session, const analysis::ThreadIndex& index,
                                   const storage::MailQueryHost& host, const ListQuery& q,
                                   const storage::Selection& statement) {
  return list_matched_sets(session, index, host, q.filter, statement);
}

// Answers one page in either grouping with the same three keys: items, next_cursor and total. In
// thread grouping the items are conversations, in flat grouping message summaries with a
// thread_count added.
Response list_messages(Request& request) {
  ListQuery q = parse_list_query(request, Shape::list);
  auto& runtime = open_list(request, q, Shape::list);
  const bool threaded = q.grouping == "thread";
  // Decoded before any query: a bad cursor is refused with nothing read.
  std::optional<storage::TimeKey> flat_before;
  std::optional<storage::ThreadKey> thread_before;
  // The two groupings have different cursor types, so the cursor is decoded by the one in use and
  // the other variable stays empty.
  if (threaded) {
    thread_before = storage::thread_keyset_before(q.cursor);
  } else {
    flat_before = storage::keyset_before(q.cursor);
  }
  // Held in a local for the whole request, since pinned.host is passed on by reference to the
  // per-account rebuild.
  auto pinned = runtime.query_host();
  const storage::Selection statement = storage::mail_list_statement(pinned.host, q.filter);
  if (threaded) {
    // The same index object serves both the matching and the paging, so the matched sets and the
    // conversations come from one state of the index.
    auto index = runtime.thread_index()->get();
    auto session = runtime.database().session();
    const auto matched = matched_sets(session, *index, pinned.host, q, statement);
    const auto page = analysis::thread_page(session, *index, matched, thread_before, q.limit);
    Json items = Json::array();
    for (const auto& row : page.items) items.push_back(conversation_json(row));
    return json_response(Json{{"items", std::move(items)},
                              {"next_cursor", page.next_cursor ? Json(*page.next_cursor) : Json(nullptr)},
                              {"total", page.total}});
  }
  auto session = runtime.database().session();
  // One snapshot, so a commit between the two reads cannot make them disagree.
  const auto [total, page] = storage::flat_list_page(session, statement, flat_before, q.limit);
  std::shared_ptr<const analysis::ThreadIndex> index;
  // Fetched only when there is something to look up. On an empty page the pointer stays null, and
  // the loop that dereferences it does not run.
  if (!page.items.empty()) index = runtime.thread_index()->get();
  Json items = Json::array();
  for (const auto& item : page.items) {
    Json value = summary_json(item);
    // With an account in the filter the lookup is limited to that partition. The string_view
    // points into q, which outlives the call.
    const analysis::ThreadInfo* thread =
        index->thread_of(item.id, q.filter.account ? std::optional<std::string_view>(*q.filter.account) : std::nullopt);
    // A message the index has no thread for counts as a conversation of one.
    value["thread_count"] = thread ? static_cast<std::int64_t>(thread->count()) : 1;
    items.push_back(std::move(value));
  }
  return json_response(Json{{"items", std::move(items)},
                            {"next_cursor", page.next_cursor ? Json(*page.next_cursor) : Json(nullptr)},
                            {"total", total}});
}

// Returns the chain of cursors leading to a page, so a client can jump there without fetching the
// pages between.
Response message_page_cursors(Request& request) {
  ListQuery q = parse_list_query(request, Shape::page_cursors);
  auto& runtime = open_list(request, q, Shape::page_cursors);
  auto pinned = runtime.query_host();
  const storage::Selection statement = storage::mail_list_statement(pinned.host, q.filter);
  std::vector<std::optional<std::string>> cursors;
  if (q.grouping == "thread") {
    auto index = runtime.thread_index()->get();
    auto session = runtime.database().session();
    const auto matched = matched_sets(session, *index, pinned.host, q, statement);
    cursors = analysis::thread_page_cursors(*index, matched, q.limit, q.page);
  } else {
    auto session = runtime.database().session();
    cursors = storage::flat_page_cursors(session, statement, "m.sent_at", "m.id", q.limit, q.page);
  }
  // Reports the length of the chain and not the page asked for: if page 10 was requested and the
  // chain has 3 entries, the answer says 3.
  const auto reached = static_cast<std::int64_t>(cursors.size());
  return json_response(Json{{"page", reached}, {"cursors", cursor_chain(cursors)}});
}

bool message_exists(storage::Session& session, std::int64_t id) {
  return session.prepare("SELECT 1 FROM message_artifacts WHERE id = ?").bind_all(id).step();
}

// The first listed conversation holding the target in whose partition the
// target itself matches (a conversation listed for another member does not
// count), in `partition` when given.
std::optional<analysis::ThreadLocateResult> locate_conversation(const analysis::ThreadIndex& index,
                                                                const analysis::MatchedSets& matched,
                                                                std::int64_t artifact_id,
                                                                const std::optional<std::string>& partition,
                                                                int limit) {
  // The position p is turned into a page number below, so the entries must come in the same order
  // as the conversation pages.
  const auto entries = analysis::matching_thread_entries(index, matched);
  for (std::size_t p = 0; p < entries.size(); ++p) {
    const analysis::ThreadInfo& thread = *entries[p].thread;
    if (partition && thread.account() != *partition) continue;
    // Two conditions are needed: the target is among the ids matched for this entry, and it is a
    // member of this very conversation. The matched set alone may hold ids of other conversations.
    if (!analysis::contains(*entries[p].matched, artifact_id)) continue;
    if (std::find(thread.member_ids().begin(), thread.member_ids().end(), artifact_id) == thread.member_ids().end()) continue;
    analysis::ThreadLocateResult r;
    const auto position = static_cast<std::int64_t>(p);
    // The position is zero-based and the page one-based: position 85 with limit 40 gives page 3
    // and index 5.
    r.page = position / limit + 1;
    r.index_in_page = position % limit;
    r.cursors.push_back(std::nullopt);
    // Page 1 has the empty cursor pushed above; each later page starts after the last entry of the
    // page before. For page 3 with limit 40 those are entries 39 and 79. The index stays below p,
    // as k * limit is at most p.
    for (std::int64_t k = 1; k < r.page; ++k) {
      r.cursors.push_back(analysis::thread_cursor_of(*entries[static_cast<std::size_t>(k * limit - 1)].thread));
    }
    r.thread_id = thread.thread_id();
    r.account = thread.account();
    // May differ from the target: it is the conversation's latest member that passes the filter,
    // not the message searched for.
    r.representative = analysis::latest_matching_member(thread, *entries[p].matched);
    return r;
  }
  return std::nullopt;
}

// Finds the page and position at which a message appears under the given filter, grouping and
// limit, together with the cursors that lead there.
Response locate_message(Request& request) {
  const std::int64_t artifact_id = int_param(request, "artifact_id");
  ListQuery q = parse_list_query(request, Shape::locate);
  auto& runtime = open_list(request, q, Shape::locate);
  auto pinned = runtime.query_host();
  const storage::Selection statement = storage::mail_list_statement(pinned.host, q.filter);
  auto session = runtime.database().session();
  // An id with no row is a 404, while a message that exists but is not in this list gets a normal
  // answer with found = false. Checking first keeps the two cases apart.
  if (!message_exists(session, artifact_id)) throw HttpError(404, "message.notFound", "邮件档案不存在");
  const Json not_found{{"found", false}};
  if (q.grouping != "thread") {
    const auto located = storage::flat_locate(session, statement, artifact_id, q.limit);
    if (!located) return json_response(not_found);
    return json_response(Json{{"found", true},
                              {"page", located->page},
                              {"index_in_page", located->index_in_page},
                              {"cursors", cursor_chain(located->cursors)}});
  }
  // With an account, only that partition's conversation can be meant.
  if (q.filter.account && q.target_account && *q.target_account != *q.filter.account) return json_response(not_found);
  auto index = runtime.thread_index()->get();
  const auto matched = matched_sets(session, *index, pinned.host, q, statement);
  // The filter's account comes first, then target_account. With neither, a message held in several
  // partitions is located in the first listed conversation that qualifies.
  const auto located = locate_conversation(*index, matched, artifact_id,
                                           q.filter.account ? q.filter.account : q.target_account, q.limit);
  if (!located) return json_response(not_found);
  // The thread key is encoded from account and thread id together. An empty account goes into the
  // key as it is but is shown as null in its own field.
  return json_response(Json{{"found", true},
                            {"page", located->page},
                            {"index_in_page", located->index_in_page},
                            {"cursors", cursor_chain(located->cursors)},
                            {"thread",
                             {{"thread_id", located->thread_id},
                              {"thread_key", storage::encode_thread_key(located->account, located->thread_id)},
                              {"account", located->account.empty() ? Json(nullptr) : Json(located->account)},
                              {"representative_id", located->representative}}}});
}

// Works in three steps: collect the matching ids, mark them read under the write lock, then
// retract their notifications. The ids are fixed in the first step, so a message that starts to
// match later is left alone.
Response mark_all_read(Request& request) {
  ListQuery q = parse_list_query(request, Shape::read_all);
  auto& runtime = open_list(request, q, Shape::read_all);
  auto pinned = runtime.query_host();
  const storage::Selection statement = storage::mail_list_statement(pinned.host, q.filter);
  std::vector<storage::Id> ids;
  {
    // The block closes the read session before the write lock is requested, so it is not held open
    // while waiting.
    auto session = runtime.database().session();
    const auto matched = storage::matching_ids(session, statement);
    ids.assign(matched.begin(), matched.end());  // a std::set: already sorted
  }
  std::int64_t updated = 0;
  {
    // `held` is made from the guard's own lock and handed to mark_read_bulk as evidence that the
    // lock is taken. The block releases both before the retraction starts.
    app::RankedGuard guard(runtime.write_lock());
    const storage::WriteLockHeld held(guard.unique_lock());
    updated = runtime.message_state().mark_read_bulk(held, ids);
  }
  // Receives all matched ids, including those already read; ids without a notification record are
  // dropped there.
  retract_delivered_notifications(runtime, ids);
  return json_response(Json{{"matched", static_cast<std::int64_t>(ids.size())}, {"updated", updated}});
}

}  // namespace

// The name in {artifact_id:int} must stay equal to the one locate_message passes to int_param.
// Read-all changes state and so asks for write access, unlike the three GET routes.
void register_message_list_routes(Router& r) {
  r.get("/messages", Access::auth, list_messages);
  r.get("/messages/page-cursors", Access::auth, message_page_cursors);
  r.post("/messages/read-all", Access::write, mark_all_read);
  r.get("/messages/{artifact_id:int}/locate", Access::auth, locate_message);
}

}  // namespace brevant::api
