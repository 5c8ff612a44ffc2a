/*
 * Picks the mails and thread analyses that back one chat answer, and runs the tools the model
 * calls meanwhile. A question or query becomes lower-case keywords, these become an OR condition
 * that is joined to the group's scope, and the mails found are re-ranked by how many keywords they
 * contain. execute_tool checks a call's arguments and name, then hands it to the matching tool,
 * which returns text for the model. The tools share the whitelist in GroupChatContext: mails shown
 * by search_mails or list_mails are registered there, and read_mail refuses an id that is not yet
 * in it.
 */
#include "analysis/group_chat/retrieval.h"

#include <algorithm>
#include <set>

#include "analysis/group_chat/budgets.h"
#include "analysis/group_chat/materials.h"
#include "storage/group_conditions.h"
#include "storage/mail_list.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace brevant::analysis::group_chat {

using storage::Condition;
using storage::Session;
using storage::Sql;

namespace {

// Removed from questions before splitting; replaced longest first, words of
// equal length in this order.
constexpr std::string_view kFunctionWords[] = {
    "为什么", "有没有", "是不是", "哪些", "什么", "怎么", "怎样", "如何", "最近", "目前", "现在", "之前", "之后",
    "里面",   "其中",   "所有",   "全部", "以及", "但是", "因为", "所以", "如果", "然后", "这个", "那个", "这些",
    "那些",   "一下",   "看看",   "帮我", "我想", "我要", "请问", "告诉", "列出", "提到", "谈到", "说到", "关于",
    "我们",   "你们",   "他们",   "她们", "的",   "了",   "是",   "在",   "和",   "与",   "或",   "等",   "吧",
    "呢",     "吗",     "有",     "哪",   "请",   "帮",   "查",   "找",   "对",   "从",   "到",   "被",   "把",
    "给",     "跟",     "但",     "不",   "没",   "未",   "已",   "又",   "也",   "都",   "还",   "就",   "会",
    "能",     "要",     "我",     "你",   "他",   "她",   "它"};

// Longest first, because short words sit inside longer ones: removing "什么" before "为什么" would
// leave a stray "为" behind as a keyword. Sorted once, on first use.
const std::vector<std::string_view>& function_words_longest_first() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> w(std::begin(kFunctionWords), std::end(kFunctionWords));
    std::stable_sort(w.begin(), w.end(), [](std::string_view a, std::string_view b) {
      return unicode::code_point_count(a) > unicode::code_point_count(b);
    });
    return w;
  }();
  return words;
}

// Puts a space where the word was, so its neighbours split instead of merging: "合同和发票" without "和"
// becomes "合同 发票", two keywords.
std::string replace_all(std::string text, std::string_view word) {
  std::size_t pos = 0;
  while ((pos = text.find(word, pos)) != std::string::npos) {
    text.replace(pos, word.size(), " ");
    // Steps over the space just written; the search goes on behind it.
    pos += 1;
  }
  return text;
}

// Punctuation inside a piece stays, so "v1.2." becomes "v1.2". A piece made of nothing else, such
// as "--", comes back empty and the caller drops it.
std::string strip_ends(std::string_view piece) {
  constexpr std::string_view kStrip = "._+-@";
  const auto begin = piece.find_first_not_of(kStrip);
  if (begin == std::string_view::npos) return {};
  const auto end = piece.find_last_not_of(kStrip);
  return std::string(piece.substr(begin, end - begin + 1));
}

// select_mails reads these columns by position, so a change here needs the same change there. The
// text ends in WHERE: a condition has to follow, and it must address the table by the alias m.
constexpr std::string_view kMailColumns =
    "SELECT m.id, m.subject, m.from_json, m.to_json, m.cc_json, m.sent_at, m.body_text FROM message_artifacts m WHERE ";

// Newest send time first, undated last, then id descending.
std::vector<ChatMail> select_mails(Session& conn, const Condition& where, std::int64_t limit) {
  Sql sql(kMailColumns);
  sql << where << " ORDER BY (m.sent_at IS NULL), m.sent_at DESC, m.id DESC LIMIT ";
  sql.bind(limit);
  auto stmt = conn.prepare(sql);
  std::vector<ChatMail> out;
  for (const auto& row : stmt.rows()) {
    // The indexes follow the column order of kMailColumns. Subject, send time and body may be NULL
    // and are read as optionals.
    out.push_back(ChatMail{.id = row.get<std::int64_t>(0),
                           .subject = row.get<std::optional<std::string>>(1),
                           .from_json = row.get<std::string>(2),
                           .to_json = row.get<std::string>(3),
                           .cc_json = row.get<std::string>(4),
                           .sent_at = row.get<std::optional<UtcTime>>(5),
                           .body_text = row.get<std::optional<std::string>>(6)});
  }
  return out;
}

// The subquery refers to m.id of the enclosing query, so this works only where message_artifacts
// has the alias m. A mail without a state row counts as visible.
Condition not_hidden() {
  return !Condition::exists("SELECT 1 FROM local_message_states st",
                            Condition::sql("st.artifact_id = m.id AND st.is_hidden = 1"));
}

bool contains_id(const std::vector<ChatMail>& mails, std::int64_t id) {
  return std::any_of(mails.begin(), mails.end(), [&](const ChatMail& m) { return m.id == id; });
}

// A tool argument as text: strings as they are, other values as JSON.
std::string value_text(const json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::dump_stored(value);
}

// Missing and null both give an empty string, so callers need to test only for emptiness. A number
// passes as its JSON text: 2024 becomes "2024".
std::string text_arg(const json::Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  return value_text(*it);
}

// An integer argument: missing, zero or not a number gives the default; the
// value is then held within [low, high].
std::int64_t int_arg(const json::Json& args, const char* key, std::int64_t fallback, std::int64_t low,
                     std::int64_t high) {
  // With a default of 8 and the range 1 to 10, "25" gives 10, -3 gives 1, and 0 gives 8.
  auto it = args.find(key);
  std::int64_t value = 0;
  if (it == args.end()) {
    value = 0;
  } else if (auto exact = json::strict_int64(*it)) {
    value = *exact;
  } else if (it->is_number_float() && std::abs(it->get<double>()) < 1e15) {
    // The bound checked above keeps the cast within the range of int64, and NaN fails that check
    // too. The fraction is cut off: 7.9 becomes 7, and 0.5 becomes 0 and so ends as the default.
    value = static_cast<std::int64_t>(it->get<double>());
  } else if (it->is_string()) {
    const std::string text = unicode::python_trim(it->get<std::string>());
    // At most 15 digits, so std::stoll below can neither overflow nor throw on model-made text.
    if (!Regex("^-?[0-9]{1,15}$").full_match(text)) return fallback;
    value = std::stoll(text);
  } else {
    return fallback;
  }
  if (value == 0) return fallback;
  return std::clamp(value, low, high);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A missing and an empty subject get the same placeholder, so a tool line has no blank field.
std::string tool_subject(const ChatMail& mail) {
  return mail.subject && !mail.subject->empty() ? *mail.subject : "（无主题）";
}

}  // namespace

// For "最近的发票 Invoice-2024." the words "最近" and "的" turn into spaces, the pieces "发票" and
// "Invoice-2024." remain, and the result is "发票" and "invoice-2024". A text of function words
// alone gives an empty list.
std::vector<std::string> split_question_keywords(std::string_view text) {
  std::string work = unicode::python_trim(text);
  if (work.empty()) return {};
  for (auto word : function_words_longest_first()) work = replace_all(std::move(work), word);
  static const Regex piece_pattern(R"([\w.@+\-]+)");
  std::vector<std::string> keywords;
  for (const auto& m : piece_pattern.find_all(work)) {
    std::string piece = strip_ends(*m.groups[0]);
    if (piece.empty()) continue;
    std::string lower = unicode::to_lower(piece);
    // Compared after lower-casing, so "Invoice" and "invoice" count once, at the place of the
    // first.
    if (std::find(keywords.begin(), keywords.end(), lower) != keywords.end()) continue;
    keywords.push_back(std::move(lower));
    // Checked after a keyword is added, so dropped and repeated pieces do not use up the limit.
    if (keywords.size() >= static_cast<std::size_t>(GROUP_CHAT_KEYWORD_LIMIT)) break;
  }
  return keywords;
}

std::optional<Condition> keyword_search_condition(const std::vector<std::string>& keywords, bool fts_ready) {
  // Each keyword as the mail list's search text.
  std::vector<Condition> clauses;
  for (const auto& k : keywords) {
    // A keyword for which no condition can be built is skipped; the others still search.
    if (auto c = storage::search_text_condition(k, fts_ready)) clauses.push_back(std::move(*c));
  }
  // No condition at all is reported as nullopt, which callers take as "do not search" and not as
  // "matches everything".
  if (clauses.empty()) return std::nullopt;
  // One matching keyword is enough for a mail to be found; score_pool later moves those with more
  // of them to the front.
  return Condition::any_of(std::move(clauses));
}

// Without keywords the pool keeps its order. Keywords must already be lower case, as
// split_question_keywords returns them, since only the mail's text is lower-cased here.
std::vector<ChatMail> score_pool(std::vector<ChatMail> pool, const std::vector<std::string>& keywords) {
  if (keywords.empty()) return pool;
  std::vector<std::pair<std::size_t, ChatMail>> scored;
  for (auto& mail : pool) {
    // The To list is not part of this text, so a mail found through its recipients alone scores 0
    // and sinks behind the others.
    const std::string text =
        unicode::to_lower(mail.subject.value_or("") + " " + mail.from_json + " " + mail.body_text.value_or(""));
    std::size_t score = 0;
    // Counts a keyword once however often it occurs: a mail with one of two keywords five times
    // scores 1, a mail with both scores 2.
    for (const auto& k : keywords) score += text.find(k) != std::string::npos;
    scored.emplace_back(score, std::move(mail));
  }
  // Stability matters: select_mails delivers the newest mails first, and equal scores keep that
  // order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ChatMail> out;
  for (auto& [score, mail] : scored) out.push_back(std::move(mail));
  return out;
}

// Built once and shared. The names must match those that execute_tool dispatches on, and the
// argument keys those that the tools and tool_note read.
const std::vector<llm::ToolDefinition>& tool_definitions() {
  static const std::vector<llm::ToolDefinition> tools = [] {
    auto schema = [](json::Json properties, json::Json required) {
      return json::dump_stored(json::Json{{"type", "object"}, {"properties", std::move(properties)},
                                          {"required", std::move(required)}});
    };
    // The default of 8 and maximum of 10 told to the model repeat the int_arg call in
    // search_mails; change both together. An empty "required" array leaves each list_mails filter
    // optional.
    return std::vector<llm::ToolDefinition>{
        {"search_mails",
         "Search mails in this group by keywords (full-text over subject and body). Returns matched mails with "
         "excerpts and citation markers. Use different keywords if results look irrelevant.",
         schema({{"query", {{"type", "string"}, {"description", "Search keywords, Chinese or English"}}},
                 {"limit", {{"type", "integer"}, {"description", "Max mails to return (default 8, max 10)"}}}},
                json::Json::array({"query"}))},
        {"read_mail",
         "Read the full body of one mail. The id must come from citation markers already shown in materials or "
         "search results.",
         schema({{"id", {{"type", "integer"}, {"description", "Mail id from a citation marker like [信 #123]"}}}},
                json::Json::array({"id"}))},
        {"list_mails",
         "List mails in this group by month and/or sender name/address substring (ids, dates, senders, subjects — "
         "no bodies).",
         schema({{"month", {{"type", "string"}, {"description", "YYYY-MM"}}},
                 {"sender_contains", {{"type", "string"}, {"description", "Substring of sender name or address"}}},
                 {"limit", {{"type", "integer"}}}},
                json::Json::array())},
    };
  }();
  return tools;
}

std::string tool_note(const llm::ToolCall& call) {
  auto args = json::parse(call.arguments_json);
  // Arguments that are not a JSON object still give a note: the bare tool name.
  if (!args || !args->is_object()) return call.name;
  if (call.name == "search_mails") return unicode::truncate(text_arg(*args, "query"), 80);
  if (call.name == "read_mail") return "#" + text_arg(*args, "id");
  // Reached by list_mails and by any unknown name. {"month": "2024-03"} gives "month=2024-03";
  // null and empty values are left out, and with nothing to show the note is "list".
  std::vector<std::string> parts;
  for (const auto& [key, value] : args->items()) {
    const std::string text = value.is_null() ? std::string() : value_text(value);
    if (!text.empty()) parts.push_back(key + "=" + text);
  }
  return parts.empty() ? "list" : join(parts, " · ");
}

// On nullopt a caller has to stop or report it. Searching without this condition would reach
// beyond the group.
std::optional<Condition> RetrievalMixin::group_scope(const storage::MailGroup& group) {
  auto condition = storage::group_conditions(group, {.fts_ready = storage::fts_ready(database()), .clock = deps_.clock});
  if (!condition) return std::nullopt;
  // These && operators build one SQL condition; nothing is evaluated here.
  return *condition && not_hidden() && scope().not_transient_only();
}

std::map<std::int64_t, std::vector<AttachmentPart>> RetrievalMixin::attachment_parts(
    const std::vector<std::int64_t>& mail_ids) {
  std::map<std::int64_t, std::vector<AttachmentPart>> out;
  // Returns before any query, so no IN list is ever built from zero ids.
  if (mail_ids.empty()) return out;
  Session conn = database().session();
  // Parts with a content id are left out, as that is how a mail body refers to embedded content
  // such as inline images. The order by part id fixes which attachments come first where a caller
  // shows only some.
  Sql sql(
      "SELECT p.id, p.artifact_id, p.filename FROM mime_parts p WHERE p.is_attachment = 1 "
      "AND p.content_id IS NULL AND p.filename IS NOT NULL AND p.filename <> '' AND ");
  sql << Condition::in_list("p.artifact_id", mail_ids) << " ORDER BY p.artifact_id, p.id";
  auto stmt = conn.prepare(sql);
  for (const auto& row : stmt.rows()) {
    AttachmentPart part{row.get<std::int64_t>(0), row.get<std::int64_t>(1), row.get<std::string>(2)};
    // Mails without attachments get no entry; callers look them up with operator[], which yields
    // an empty list.
    out[part.message_id].push_back(std::move(part));
  }
  return out;
}

// Applies neither the group condition nor the hidden filter. The caller must have settled that the
// id may be shown, as read_mail does through the whitelist.
std::optional<ChatMail> RetrievalMixin::artifact_by_id(std::int64_t id) {
  Session conn = database().session();
  auto mails = select_mails(conn, Condition::eq("m.id", id), 1);
  if (mails.empty()) return std::nullopt;
  return std::move(mails.front());
}

std::vector<RetrievedMail> RetrievalMixin::retrieve_messages(const storage::MailGroup& group,
                                                             std::string_view question,
                                                             const std::vector<std::int64_t>& anchor_ids) {
  // A group without a usable condition yields no material at all.
  auto in_group = group_scope(group);
  if (!in_group) return {};
  const auto keywords = split_question_keywords(question);
  const auto search = keyword_search_condition(keywords, storage::fts_ready(database()));
  std::vector<ChatMail> pool;
  std::vector<ChatMail> listed;
  {
    Session conn = database().session();
    // One read transaction covers the search, the top-up and the anchors, so all of them see the
    // same state of the database.
    auto tx = conn.begin_read();
    if (search) pool = select_mails(conn, *in_group && *search, GROUP_CHAT_RETRIEVE_POOL);
    // Too few hits, or a question without keywords: the group's newest mails fill the pool. Mails
    // already found are skipped, so none appears twice.
    if (pool.size() < static_cast<std::size_t>(GROUP_CHAT_RETRIEVE_MESSAGES)) {
      for (auto& mail : select_mails(conn, *in_group, GROUP_CHAT_RETRIEVE_POOL)) {
        if (!contains_id(pool, mail.id)) pool.push_back(std::move(mail));
      }
    }
    // Scored after the top-up, so hits and fillers are ranked by the same measure and ties leave
    // the search hits ahead.
    pool = score_pool(std::move(pool), keywords);
    for (auto id : anchor_ids) {
      // A repeated anchor id is listed once; the anchors otherwise keep the order in which they
      // were passed.
      if (contains_id(listed, id)) continue;
      auto it = std::find_if(pool.begin(), pool.end(), [&](const ChatMail& m) { return m.id == id; });
      if (it != pool.end()) {
        listed.push_back(*it);
        continue;
      }
      // An anchor no longer in the group or now hidden is left out: only
      // mails of the group that may be shown become citable.
      auto loaded = select_mails(conn, *in_group && Condition::eq("m.id", id), 1);
      if (!loaded.empty()) listed.push_back(std::move(loaded.front()));
    }
  }
  // Anchors take their places first and the pool fills the rest: with a cap of 15 and 3 anchors
  // listed, at most 12 more mails follow.
  const std::size_t cap = static_cast<std::size_t>(GROUP_CHAT_RETRIEVE_MESSAGES + GROUP_CHAT_RETRIEVE_PRIOR);
  for (auto& mail : pool) {
    if (listed.size() >= cap) break;
    if (!contains_id(listed, mail.id)) listed.push_back(std::move(mail));
  }
  std::vector<std::int64_t> ids;
  for (const auto& m : listed) ids.push_back(m.id);
  auto parts = attachment_parts(ids);
  const std::set<std::int64_t> anchors(anchor_ids.begin(), anchor_ids.end());
  std::vector<RetrievedMail> out;
  for (auto& mail : listed) {
    // The flag is set for any mail whose id was passed as an anchor, also when the search found it
    // by itself.
    RetrievedMail r{.parts = parts[mail.id], .anchor = anchors.contains(mail.id)};
    r.mail = std::move(mail);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ThreadUnit> RetrievalMixin::thread_summary_units(const storage::MailGroup& group,
                                                             std::string_view question) {
  auto in_group = group_scope(group);
  // Both callbacks are optional; without either there are no thread units, and the answer rests on
  // the mails.
  if (!in_group || !deps_.thread_index || !deps_.fresh_thread_summaries) return {};
  // Holds the ids of the whole group, with no limit, because it decides both which threads belong
  // and which member may be cited.
  std::set<std::int64_t> group_ids;
  {
    Session conn = database().session();
    Sql sql("SELECT m.id FROM message_artifacts m WHERE ");
    sql << *in_group;
    auto stmt = conn.prepare(sql);
    for (const auto& row : stmt.rows()) group_ids.insert(row.get<std::int64_t>(0));
  }
  if (group_ids.empty()) return {};
  auto index = deps_.thread_index();
  if (!index) return {};
  // These pointers lead into `index`, which has to stay alive while they are used.
  std::vector<const ThreadInfo*> taken;
  std::set<std::vector<std::int64_t>> member_lists;
  for (std::size_t k = 0; k < index->size(); ++k) {
    const auto& thread = index->at(k);
    // The walk ends once the pool is full, so the order of the index decides which threads are
    // considered at all.
    if (taken.size() >= static_cast<std::size_t>(GROUP_CHAT_THREAD_POOL)) break;
    // One member in the group is enough, even if the rest of the conversation lies outside it.
    const bool touches = std::any_of(thread.member_ids().begin(), thread.member_ids().end(),
                                     [&](std::int64_t id) { return group_ids.contains(id); });
    // The same conversation mirrored in another account's partition counts once.
    if (!touches || !member_lists.emplace(thread.member_ids().begin(), thread.member_ids().end()).second) continue;
    taken.push_back(&thread);
  }
  // The result is matched to `taken` by position; an empty entry means there is no fresh analysis,
  // and that thread is dropped below.
  const auto fresh = deps_.fresh_thread_summaries(taken);
  const auto keywords = split_question_keywords(question);
  std::vector<std::pair<std::size_t, ThreadUnit>> scored;
  for (std::size_t i = 0; i < taken.size() && i < fresh.size(); ++i) {
    if (!fresh[i]) continue;
    const ThreadInfo& thread = *taken[i];
    const std::string text = unicode::to_lower(std::string(thread.normalized_subject()) + " " + *fresh[i]);
    std::size_t score = 0;
    for (const auto& k : keywords) score += text.find(k) != std::string::npos;
    // The marker names the thread's newest mail that the group shows, never
    // a member outside it.
    std::int64_t cited = 0;
    // Walks backwards from the newest member. With members 4, 9, 12 and only 4 and 9 in the group,
    // 9 is cited. A match always exists, since only threads touching the group were taken.
    for (auto it = thread.member_ids().rbegin(); it != thread.member_ids().rend(); ++it) {
      if (group_ids.contains(*it)) {
        cited = *it;
        break;
      }
    }
    // Each unit carries its own share of the index, so the views inside `thread` stay valid after
    // this function returns.
    scored.emplace_back(score, ThreadUnit{thread, index, cited, *fresh[i]});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ThreadUnit> out;
  for (auto& [score, unit] : scored) {
    // Cut only after sorting, so a well-fitting thread from far back in the pool can displace a
    // more recent one.
    if (out.size() >= static_cast<std::size_t>(GROUP_CHAT_RETRIEVE_THREADS)) break;
    out.push_back(std::move(unit));
  }
  return out;
}

std::string RetrievalMixin::execute_tool(const llm::ToolCall& call, GroupChatContext& context) {
  auto args = json::parse(call.arguments_json);
  // The tools parse the same text again and dereference the result unchecked; this test is what
  // makes that valid. An object with a "_raw" key is turned down like unparseable text.
  if (!args || !args->is_object() || args->contains("_raw")) return "工具参数无法解析，请重试或直接作答。";
  // Unknown names are answered with the list of valid ones, so the model can correct itself. It
  // also makes the last return below certain to mean list_mails.
  if (call.name != "search_mails" && call.name != "read_mail" && call.name != "list_mails") {
    return "未知工具 " + call.name + "，可用：search_mails / read_mail / list_mails。";
  }
  try {
    if (call.name == "search_mails") return search_mails(call.arguments_json, context);
    if (call.name == "read_mail") return read_mail(call.arguments_json, context);
    return list_mails(call.arguments_json, context);
  } catch (const Error& e) {
    // The log gets the full description, the model only the error's type name and a hint to try
    // another way.
    log::get("analysis")->warn("对话工具 {} 执行失败: {}", call.name, e.describe());
    return std::string("工具执行失败（") + e.type_name() + "），请换一种检索方式或直接作答。";
  } catch (const std::exception& e) {
    log::get("analysis")->warn("对话工具 {} 执行失败: {}", call.name, e.what());
    return "工具执行失败（Exception），请换一种检索方式或直接作答。";
  }
}

std::string RetrievalMixin::search_mails(const std::string& arguments_json, GroupChatContext& context) {
  const json::Json args = *json::parse(arguments_json);
  const std::string query = unicode::truncate(unicode::python_trim(text_arg(args, "query")), 200);
  const std::int64_t limit = int_arg(args, "limit", 8, 1, 10);
  std::optional<Condition> in_group = context.group ? group_scope(*context.group) : std::nullopt;
  if (query.empty() || !in_group) return "缺少 query 参数或组条件不可用，请修正后重试。";
  const auto keywords = split_question_keywords(query);
  const auto search = keyword_search_condition(keywords, storage::fts_ready(database()));
  std::vector<ChatMail> mails;
  // A query of function words alone yields no condition; `mails` stays empty and the reply is the
  // "no hits" text.
  if (search) {
    Session conn = database().session();
    // Fetches five times as many as wanted, newest first, so that scoring has a choice: a limit of
    // 8 reads up to 40 mails and keeps the best 8.
    mails = select_mails(conn, *in_group && *search, limit * 5);
  }
  if (mails.empty()) return "（没有命中「" + query + "」的邮件，请换关键词再试。）";
  mails = score_pool(std::move(mails), keywords);
  if (mails.size() > static_cast<std::size_t>(limit)) mails.resize(static_cast<std::size_t>(limit));
  std::vector<std::int64_t> ids;
  for (const auto& m : mails) ids.push_back(m.id);
  auto parts = attachment_parts(ids);
  std::vector<std::string> blocks;
  for (const auto& mail : mails) {
    // Registered before the text is returned, so each marker the model sees can be cited and its
    // id passed to read_mail.
    register_mail(context.whitelist, mail, parts[mail.id]);
    blocks.push_back(unicode::truncate(message_material(mail, parts[mail.id], context.language, false),
                                       static_cast<std::size_t>(GROUP_CHAT_TOOL_BLOCK_CHARS)));
  }
  return "（按「" + query + "」检索到 " + std::to_string(mails.size()) + " 封，标记可引用，需要全文用 read_mail。）\n\n" +
         join(blocks, "\n\n");
}

std::string RetrievalMixin::read_mail(const std::string& arguments_json, GroupChatContext& context) {
  const json::Json args = *json::parse(arguments_json);
  auto raw = args.find("id");
  std::optional<std::int64_t> id = raw == args.end() ? std::nullopt : json::strict_int64(*raw);
  // This check confines reading to mails already presented in this answer, since artifact_by_id
  // does not look at the group. A missing or non-integer id gets the same reply, with the received
  // value quoted.
  if (!id || !context.whitelist.message_ids.contains(*id)) {
    const std::string received = raw == args.end() ? std::string("None") : value_text(*raw);
    return "id=" + received + " 不在本轮材料中，请先用 search_mails / list_mails 找到邮件。";
  }
  auto mail = artifact_by_id(*id);
  if (!mail) return "id=" + std::to_string(*id) + " 不存在。";
  std::string body = mail->body_text.value_or("");
  // Counted in code points, not bytes, so the limit means the same for Chinese and English text.
  // The note about the cut is added only when something was cut.
  if (unicode::code_point_count(body) > static_cast<std::size_t>(GROUP_CHAT_READ_CHARS)) {
    body = unicode::truncate(body, static_cast<std::size_t>(GROUP_CHAT_READ_CHARS)) + "…（正文过长已截断）";
  }
  // `auto` copies the list out of the temporary map; a reference would dangle after this
  // statement.
  auto parts = attachment_parts({mail->id})[mail->id];
  std::vector<std::string> lines;
  lines.push_back("[信 #" + std::to_string(mail->id) + "] " + format_sent(mail->sent_at, context.language) + " · " +
                  sender_display(*mail));
  lines.push_back("主题: " + tool_subject(*mail));
  if (!parts.empty()) {
    std::vector<std::string> items;
    // Limits only what is printed; register_mail below receives the complete list.
    for (std::size_t i = 0; i < parts.size() && i < static_cast<std::size_t>(GROUP_CHAT_ATTACHMENTS_PER_MESSAGE); ++i) {
      items.push_back("[附件 #" + std::to_string(parts[i].id) + "] " + parts[i].filename);
    }
    lines.push_back("附件: " + join(items, "；"));
  }
  lines.push_back("正文:\n" + (unicode::python_trim(body).empty() ? std::string("（无可读纯文本正文）") : body));
  register_mail(context.whitelist, *mail, parts);
  return join(lines, "\n");
}

std::string RetrievalMixin::list_mails(const std::string& arguments_json, GroupChatContext& context) {
  const json::Json args = *json::parse(arguments_json);
  std::optional<Condition> in_group = context.group ? group_scope(*context.group) : std::nullopt;
  if (!in_group) return "组条件不可用。";
  // The upper bound comes from GROUP_CHAT_TOOL_LIST_LIMIT, however many mails the model asks for.
  const std::int64_t limit = int_arg(args, "limit", 15, 1, GROUP_CHAT_TOOL_LIST_LIMIT);
  const std::string month = unicode::python_trim(text_arg(args, "month"));
  const std::string sender = unicode::truncate(unicode::python_trim(text_arg(args, "sender_contains")), 120);
  Condition where = *in_group;
  if (!month.empty()) {
    // A one-digit month such as "2024-3" is accepted too. Without a match, year and number stay 0
    // and the check below returns the format hint.
    static const Regex month_pattern("^([0-9]{4})-([0-9]{1,2})$");
    auto m = month_pattern.search(month);
    const int year = m ? std::stoi(std::string(*m->groups[1])) : 0;
    const unsigned number = m ? static_cast<unsigned>(std::stoi(std::string(*m->groups[2]))) : 0;
    if (!m || number < 1 || number > 12 || year < 1990 || year > 2100) return "month 参数格式应为 YYYY-MM。";
    const std::chrono::year_month first{std::chrono::year(year), std::chrono::month(number)};
    // Adding a month carries into the next year: "2024-12" covers 2024-12-01 up to, but not
    // including, 2025-01-01, both at midnight UTC. Undated mails drop out, as a comparison with
    // NULL is not true.
    const auto next = first + std::chrono::months(1);
    const UtcTime start = std::chrono::sys_days(first / 1);
    const UtcTime end = std::chrono::sys_days(next / 1);
    where = where && Condition::sql("m.sent_at >= ? AND m.sent_at < ?", {format_db_time(start), format_db_time(end)});
  }
  // Narrows the group's condition further; month and sender must both hold when both are given.
  if (!sender.empty()) where = where && storage::address_list_contains("m.from_json", sender);
  std::vector<ChatMail> mails;
  {
    Session conn = database().session();
    mails = select_mails(conn, where, limit);
  }
  if (mails.empty()) return "（该条件下没有邮件，请调整月份或发件人。）";
  std::vector<std::string> lines;
  for (const auto& mail : mails) {
    // Registered without attachments, as the list does not look them up; read_mail passes them on
    // when the mail is opened.
    register_mail(context.whitelist, mail, {});
    lines.push_back("[信 #" + std::to_string(mail.id) + "] " + format_sent(mail.sent_at, context.language) + " · " +
                    sender_display(mail) + " · " + tool_subject(mail));
  }
  return "（列出 " + std::to_string(mails.size()) + " 封，全文用 read_mail。）\n" + join(lines, "\n");
}

std::string RetrievalMixin::group_brief(const storage::MailGroup& group, std::string_view language) {
  auto in_group = group_scope(group);
  // Without a condition the brief still names the group, with a count of 0 and no time span.
  if (!in_group) return group_brief_text(group, 0, std::nullopt, std::nullopt, language);
  Session conn = database().session();
  Sql sql("SELECT COUNT(*), MAX(m.sent_at), MIN(m.sent_at) FROM message_artifacts m WHERE ");
  sql << *in_group;
  auto stmt = conn.prepare(sql);
  // An aggregate without GROUP BY returns exactly one row, even for an empty group: the count is
  // then 0 and both times are NULL, read as nullopt.
  stmt.step();
  const auto row = stmt.row();
  // Column 2 is MIN and column 1 is MAX, so the earliest time is passed before the latest, against
  // the order in the SELECT.
  return group_brief_text(group, row.get<std::int64_t>(0), row.get<std::optional<UtcTime>>(2),
                          row.get<std::optional<UtcTime>>(1), language);
}

std::pair<std::string, bool> RetrievalMixin::summary_block(const storage::MailGroup& group, std::string_view language) {
  // The summary reader is optional; without it the result is the same as for a group with no
  // summary.
  return summary_block_text(deps_.group_summary ? deps_.group_summary(group) : std::nullopt, language);
}

}  // namespace brevant::analysis::group_chat
