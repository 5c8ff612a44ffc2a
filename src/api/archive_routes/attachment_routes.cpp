// Attachment search: the real attachments (marked as attachment, with a file
// name, without Content-ID) of the messages the message list would show for
// the same filter, one row per attachment or one row per conversation. The
// message set comes from mail_list_statement, so a hit always leads to a
// message the list shows.
#include "analysis/conversation_pages.h"
#include "api/archive_routes/message_support.h"
#include "api/archive_routes/modules.h"
#include "api/route_module.h"
#include "app/archive_runtime.h"
#include "storage/flat_pages.h"
#include "storage/mail_list.h"

namespace brevant::api {
namespace {

// Serves a page of attachment rows and, for jumping to a numbered page, the chain of cursors that
// leads there. Both handlers parse the same filter, replace the account with its allowed scope and
// build one Search from it; only then do they branch on the grouping. "thread" goes through the
// thread index and per-partition matched sets, anything else through one SQL statement that pairs
// messages with parts. A cursor belongs to the grouping it was made for, since the two decode it
// into different key types.
struct AttachmentQuery {
  storage::MailListParams filter;  // no search text, no mailbox role
  // Narrows the parts only; it goes to attachment_part_conditions and never into the message
  // filter.
  std::optional<std::string> q;    // a file-name fragment
  std::string grouping = "flat";
  // Read for the list route only, as page is for the cursor route only; the other one keeps its
  // default.
  std::optional<std::string> cursor;
  int limit = 40;
  std::int64_t page = 1;
};

// page_jump decides which position field is read. A choice the client leaves out gets the default
// given here, while direction stays empty and so does not narrow the filter.
AttachmentQuery parse_attachment_query(const Request& request, bool page_jump) {
  QueryFields fields(request);
  AttachmentQuery a;
  a.q = fields.text("q", 200);
  a.filter.direction = fields.choice("direction", {"incoming", "sent"});
  a.filter.visibility = fields.choice("visibility", {"visible", "hidden", "all"}).value_or("visible");
  a.filter.group = fields.text("group", 100);
  a.filter.contact = fields.text("contact", 320);
  a.filter.contact_side = fields.choice("contact_side", {"any", "from", "to"}).value_or("any");
  a.filter.domain = fields.text("domain", 255);
  a.filter.account = fields.text("account", 320);
  a.grouping = fields.choice("grouping", {"flat", "thread"}).value_or("flat");
  a.limit = static_cast<int>(fields.integer("limit", 40, 1, 200));
  if (page_jump) {
    a.page = fields.integer("page", 1, 1, storage::MAX_PAGE_NUMBER);
  } else {
    a.cursor = fields.text("cursor");
  }
  fields.finish();
  return a;
}

// Both groupings build their attachments here, so the keys are the same in each. A size of 0 stays
// 0: only an absent size becomes null, because the test is on the optional and not on its value.
Json part_fields(std::int64_t id, const std::string& part_path, const std::optional<std::string>& filename,
                 const std::string& content_type, const std::optional<std::int64_t>& size,
                 const std::optional<std::string>& sha256) {
  return Json{{"id", id},
              {"part_path", part_path},
              {"filename", text_or_null(filename)},
              {"content_type", content_type},
              {"size", size ? Json(*size) : Json(nullptr)},
              {"sha256", text_or_null(sha256)}};
}

// The top-level id is the part's; the message's own id sits inside "message".
Json flat_row_json(const storage::AttachmentRow& row) {
  Json value = part_fields(row.part_id, row.part_path, row.filename, row.content_type, row.decoded_size,
                           row.decoded_sha256);
  value["message"] = Json{{"id", row.message.id},
                          {"subject", text_or_null(row.message.subject)},
                          {"from", addresses_json(storage::address_list(row.message.from_json))},
                          {"sent_at", time_or_null(row.message.sent_at)}};
  return value;
}

// Nests the other way round from flat_row_json: each message carries its attachments. sent_at is
// already text in these rows, hence text_or_null here and time_or_null there.
Json conversation_row_json(const analysis::AttachmentConversationRow& row) {
  Json messages = Json::array();
  for (const auto& m : row.messages) {
    Json attachments = Json::array();
    for (const auto& a : m.attachments) {
      attachments.push_back(part_fields(a.id, a.part_path, a.filename, a.content_type, a.size, a.sha256));
    }
    messages.push_back(Json{{"id", m.id},
                            {"subject", text_or_null(m.subject)},
                            {"from", addresses_json(m.from)},
                            {"sent_at", text_or_null(m.sent_at)},
                            {"attachments", std::move(attachments)}});
  }
  return Json{{"thread_id", row.thread_id},
              {"thread_key", row.thread_key},
              {"account", text_or_null(row.account)},
              {"subject", row.subject},
              {"count", row.count},
              {"view_count", row.view_count},
              {"attachment_count", row.attachment_count},
              {"attachment_bytes", row.attachment_bytes},
              {"latest", summary_json(row.latest)},
              {"messages", std::move(messages)}};
}

// What both routes read: the runtime, the message scope and the part
// conditions.
struct Search {
  // Kept beside the selection built from its host, because attachment_matched_sets hands the same
  // host on to list_matched_sets.
  app::PinnedQueryHost pinned;
  storage::Selection messages;
  std::vector<storage::Condition> parts;
};

// The caller has checked the account.
Search open_search(app::ArchiveRuntime& runtime, const AttachmentQuery& a) {
  auto pinned = runtime.query_host();
  // Must come before the return, which moves pinned away.
  storage::Selection messages = storage::mail_list_statement(pinned.host, a.filter);
  return Search{std::move(pinned), std::move(messages), storage::attachment_part_conditions(a.q)};
}

// Per partition, the matching messages that hold a matching attachment.
analysis::MatchedSets attachment_matched_sets(storage::Session& session, const analysis::ThreadIndex& index,
                                              const Search& search, const AttachmentQuery& a) {
  const auto parts = search.parts;
  // Holds its own copy of the conditions, so it does not depend on how long the Search lives.
  auto narrow = [parts](const storage::Selection& s) { return analysis::with_attachment_presence(s, parts); };
  // narrow goes in twice: applied to the base selection, and as a function that can put the same
  // condition on further selections.
  return list_matched_sets(session, index, search.pinned.host, a.filter, narrow(search.messages), narrow);
}

Response list_attachments(Request& request) {
  AttachmentQuery a = parse_attachment_query(request, false);
  auto& runtime = archive_runtime(request);
  // Has to precede open_search, which builds the message statement from this filter.
  a.filter.account = archive_account_scope(runtime, a.filter.account);
  const bool threaded = a.grouping == "thread";
  // Decoded before the message set is built: a bad cursor is refused with
  // nothing read.
  std::optional<storage::TimeKey> flat_before;
  // At most one of the two keys is filled, depending on the grouping.
  std::optional<storage::ThreadKey> thread_before;
  if (threaded) {
    thread_before = storage::thread_keyset_before(a.cursor);
  } else {
    flat_before = storage::keyset_before(a.cursor);
  }
  const Search search = open_search(runtime, a);
  if (threaded) {
    auto index = runtime.thread_index()->get();
    auto session = runtime.database().session();
    const auto matched = attachment_matched_sets(session, *index, search, a);
    const auto page = analysis::attachment_thread_page(session, *index, matched, search.parts, thread_before, a.limit);
    Json items = Json::array();
    for (const auto& row : page.items) items.push_back(conversation_row_json(row));
    return json_response(Json{{"items", std::move(items)},
                              {"next_cursor", text_or_null(page.next_cursor)},
                              {"total", page.total}});
  }
  // One row per message and part, so a message with three matching attachments counts three times
  // in the total.
  const storage::Selection pairs = storage::attachment_flat_statement(search.messages.where, search.parts);
  auto session = runtime.database().session();
  // The count and the page are read in one snapshot. Without it, a write committed between the two
  // could give a total that does not fit the rows.
  auto snapshot = session.begin_read();
  // pairs knows nothing of the cursor, so this counts all matches and not just those after the
  // current position.
  const std::int64_t total = storage::statement_total(session, pairs);
  const auto page = storage::attachment_flat_page(session, pairs, flat_before, a.limit);
  snapshot.commit();
  Json items = Json::array();
  for (const auto& row : page.rows) items.push_back(flat_row_json(row));
  return json_response(
      Json{{"items", std::move(items)}, {"next_cursor", text_or_null(page.next_cursor)}, {"total", total}});
}

// Takes the same filter and limit as the list route. A client must send the same limit to both, as
// the cursors mark page borders for that page size.
Response attachment_page_cursors(Request& request) {
  AttachmentQuery a = parse_attachment_query(request, true);
  auto& runtime = archive_runtime(request);
  a.filter.account = archive_account_scope(runtime, a.filter.account);
  const Search search = open_search(runtime, a);
  std::vector<std::optional<std::string>> cursors;
  if (a.grouping == "thread") {
    auto index = runtime.thread_index()->get();
    auto session = runtime.database().session();
    const auto matched = attachment_matched_sets(session, *index, search, a);
    cursors = analysis::thread_page_cursors(*index, matched, a.limit, a.page);
  } else {
    const storage::Selection pairs = storage::attachment_flat_statement(search.messages.where, search.parts);
    auto session = runtime.database().session();
    // The two columns are the sort key and its tie-breaker, named by the aliases inside the flat
    // statement. They must agree with the order attachment_flat_page uses, or a jump would land on
    // other rows than paging does.
    cursors = storage::flat_page_cursors(session, pairs, "m.sent_at", "p.id", a.limit, a.page);
  }
  Json chain = Json::array();
  for (const auto& c : cursors) chain.push_back(text_or_null(c));
  // "page" is the number of cursors found, not the page asked for: a request for page 9 that
  // yields 4 cursors answers 4.
  return json_response(Json{{"page", static_cast<std::int64_t>(cursors.size())}, {"cursors", std::move(chain)}});
}

}  // namespace

void register_attachment_routes(Router& r) {
  r.get("/attachments", Access::auth, list_attachments);
  r.get("/attachments/page-cursors", Access::auth, attachment_page_cursors);
}

}  // namespace brevant::api
