#include "storage/mail_list.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "storage/database.h"
#include "storage/group_conditions.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::storage {

namespace {

// An active location of m: an active entry in an active epoch; `mailbox`
// adds conditions on the mailbox row (alias mb) or its account (alias a).
constexpr SqlText kActiveLocation =
    "SELECT 1 FROM mailbox_entries e JOIN mailbox_epochs ep ON ep.id = e.epoch_id "
    "JOIN mailboxes mb ON mb.id = ep.mailbox_id JOIN accounts a ON a.id = mb.account_id";

Condition active_location(const Condition& mailbox) {
  return Condition::exists(kActiveLocation, Condition::sql("e.artifact_id = m.id AND e.remote_state = 'active' "
                                                           "AND ep.status = 'active'") &&
                                                mailbox);
}

Condition transient_role() {
  std::vector<std::string> roles(std::begin(TRANSIENT_MAILBOX_ROLES), std::end(TRANSIENT_MAILBOX_ROLES));
  return Condition::in_list("mb.role", roles);
}

std::string normalized(std::string_view address) { return unicode::to_lower(unicode::python_trim(address)); }

Condition account_is(std::string_view address) { return Condition::eq("a.email_address", normalized(address)); }

constexpr SqlText kAttemptOf = "SELECT 1 FROM send_attempts sa";
constexpr SqlText kAttemptOfAccount =
    "SELECT 1 FROM send_attempts sa JOIN draft_versions dv ON dv.id = sa.draft_version_id "
    "JOIN drafts d ON d.id = dv.draft_id JOIN accounts da ON da.id = d.account_id";

Condition state_flag(SqlText flag_condition) {
  return Condition::exists("SELECT 1 FROM local_message_states st",
                           Condition::sql("st.artifact_id = m.id") && Condition::sql(flag_condition));
}

bool blank(const std::optional<std::string>& text) { return !text || unicode::python_trim(*text).empty(); }

// Whole-set forms of the scope rules. Each correlated EXISTS above becomes
// "+m.id IN (uncorrelated subquery)", which SQLite evaluates once per
// statement into a temporary index; the unary plus keeps the scan on the
// narrow sent_at index instead of a rowid lookup into the wide message rows
// per member. They select exactly the rows of their EXISTS forms: every id
// column they collect is NOT NULL or filtered to be, so IN and NOT IN never
// meet a NULL.
// The join order is spelt out (CROSS JOIN keeps SQLite from reordering):
// from the few mailboxes of the wanted role to their epochs, then to their
// entries through ix_mailbox_entries_epoch_state, instead of visiting every
// entry of the archive.
// The ids of active locations (spelt out once here, as SQL text must be
// fixed at compile time), and the condition that makes a location active.
#define BREVANT_ACTIVE_LOCATION_IDS                                                                     \
  "SELECT e.artifact_id FROM mailboxes mb CROSS JOIN mailbox_epochs ep CROSS JOIN mailbox_entries e " \
  "JOIN accounts a ON a.id = mb.account_id"
#define BREVANT_ACTIVE_LOCATION \
  "ep.mailbox_id = mb.id AND e.epoch_id = ep.id AND e.remote_state = 'active' AND ep.status = 'active'"
constexpr SqlText kActiveLocationIds = BREVANT_ACTIVE_LOCATION_IDS;

// `column` is "+m.id" in a filter and "m.id" where the set drives a count
// (the planner then visits only its members, by rowid).
Condition active_location_set(const Condition& mailbox, SqlText column = "+m.id") {
  return Condition::in_select(column, kActiveLocationIds, Condition::sql(BREVANT_ACTIVE_LOCATION) && mailbox);
}

// Messages whose active locations all lie in transient mailboxes (and that
// have at least one). "No active location, or one outside the transient
// roles" is exactly "not in this set", and the set is far smaller than the
// set of all located messages. Both parameters are the transient roles' list.
#define BREVANT_TRANSIENT_ONLY_IDS                                                                   \
  BREVANT_ACTIVE_LOCATION_IDS " WHERE " BREVANT_ACTIVE_LOCATION                                       \
  " AND mb.role IN (SELECT value FROM json_each(?)) "                                                 \
  "EXCEPT " BREVANT_ACTIVE_LOCATION_IDS " WHERE " BREVANT_ACTIVE_LOCATION                             \
  " AND NOT (mb.role IN (SELECT value FROM json_each(?)))"

std::vector<SqlValue> transient_role_lists() {
  std::vector<std::string> roles(std::begin(TRANSIENT_MAILBOX_ROLES), std::end(TRANSIENT_MAILBOX_ROLES));
  const std::string list = json_array_of(roles);
  return {list, list};
}

Condition transient_only_set() {
  return Condition::sql("+m.id IN (" BREVANT_TRANSIENT_ONLY_IDS ")", transient_role_lists());
}

// What the default view (visible mail, no other filter) leaves out: hidden
// mail, and mail only in transient mailboxes that was not sent from here.
// Exactly the rows that !transient_only_set() || attempt_set() and the
// hidden filter drop, as one set of ids (each names a message: the rows
// they come from have foreign keys to it) that the total subtracts from the
// count of all messages: a set insert per member instead of several set
// probes for every message of the archive, and no lookup into the wide
// message rows.
Condition default_view_left_out() {
  return Condition::sql("SELECT st.artifact_id FROM local_message_states st WHERE st.is_hidden "
                        "UNION SELECT * FROM (" BREVANT_TRANSIENT_ONLY_IDS
                        " EXCEPT SELECT sa.artifact_id FROM send_attempts sa WHERE sa.artifact_id IS NOT NULL)",
                        transient_role_lists());
}
#undef BREVANT_TRANSIENT_ONLY_IDS
#undef BREVANT_ACTIVE_LOCATION
#undef BREVANT_ACTIVE_LOCATION_IDS

Condition attempt_set(const Condition& where) {
  return Condition::in_select("+m.id", "SELECT sa.artifact_id FROM send_attempts sa",
                              Condition::sql("sa.artifact_id IS NOT NULL") && where);
}

Condition account_attempt_set(const Condition& where) {
  return Condition::in_select("+m.id",
                              "SELECT sa.artifact_id FROM send_attempts sa "
                              "JOIN draft_versions dv ON dv.id = sa.draft_version_id "
                              "JOIN drafts d ON d.id = dv.draft_id JOIN accounts da ON da.id = d.account_id",
                              Condition::sql("sa.artifact_id IS NOT NULL") && where);
}

Condition state_flag_set(SqlText flag_condition, SqlText column = "+m.id") {
  return Condition::in_select(column, "SELECT st.artifact_id FROM local_message_states st",
                              Condition::sql(flag_condition));
}

Condition sent_artifact_set(const std::optional<std::string>& account) {
  Condition accepted = Condition::sql("sa.status IN ('accepted', 'complete')");
  Condition sent_role = Condition::sql("mb.role = 'sent'");
  if (!account) return attempt_set(accepted) || active_location_set(sent_role);
  return account_attempt_set(accepted && Condition::eq("da.email_address", normalized(*account))) ||
         active_location_set(sent_role && account_is(*account));
}

// The inbox locations the unread group reads (of one account, or all).
Condition unread_inbox_set(const std::optional<std::string>& account, SqlText column = "+m.id") {
  Condition inbox = Condition::sql("mb.role = 'inbox'");
  if (account) inbox = inbox && account_is(*account);
  return active_location_set(inbox, column);
}

Condition unread_group_set(const std::optional<std::string>& account) {
  return !state_flag_set("st.is_read") && unread_inbox_set(account);
}

// The search text against the full-text index. The index keeps rowid equal
// to artifact_id (its triggers write both from the message id and every
// initialisation repairs a mismatch), and reading rowid spares a lookup into
// the index's content table per match.
// The index holds the address lists as JSON text: there the term is looked
// for in its JSON form, and a match that may be the lists' own syntax
// ("name", a quote) is confirmed on the names and addresses themselves.
// `in_set` gives the test of m being one of a MATCH expression's matches.
using SetTest = std::function<Condition(const std::string& expression)>;

Condition fts_search(std::string_view term, const SetTest& in_set) {
  const std::string phrase = fts_phrase(term);
  if (fts_address_match_is_value(term)) return in_set(phrase);
  Condition text = in_set("{subject body_text} : " + phrase);
  Condition addresses = in_set("{sender recipients} : " + fts_phrase(json_string_text(term)));
  return text || (addresses && Condition::any_of({address_list_contains("m.from_json", term),
                                                  address_list_contains("m.to_json", term),
                                                  address_list_contains("m.cc_json", term)}));
}

Condition fts_set(const std::string& expression) {
  return Condition::in_select("+m.id", "SELECT rowid FROM message_fts",
                              Condition::sql("message_fts MATCH ?", {expression}));
}

// The row form `rest` after the search, with the search's sets given as
// their matches among some rows (MatchWindowForm).
std::shared_ptr<const MatchWindowForm> match_window_form(const std::string& term, std::vector<Condition> rest) {
  auto form = std::make_shared<MatchWindowForm>();
  (void)fts_search(term, [&](const std::string& expression) {
    form->expressions.push_back(expression);
    return Condition::always_true();
  });
  form->where = [term, rest = std::move(rest)](const std::vector<std::vector<std::int64_t>>& matches) {
    std::size_t next = 0;
    std::vector<Condition> all{fts_search(term, [&](const std::string&) {
      return Condition::in_list("+m.id", matches.at(next++));
    })};
    all.insert(all.end(), rest.begin(), rest.end());
    return Condition::all_of(std::move(all));
  };
  return form;
}

}  // namespace

Condition not_transient_only_set() {
  return !transient_only_set() || attempt_set(Condition::always_true());
}

std::vector<std::int64_t> not_transient_only_left_out(Connection& conn) {
  // The active epochs (few), then each one's entries through the (epoch,
  // state, artifact) index: no joins per location.
  std::vector<std::pair<std::int64_t, bool>> epochs;  // id, in a transient mailbox
  {
    auto stmt = conn.prepare(
        "SELECT ep.id, mb.role FROM mailbox_epochs ep JOIN mailboxes mb ON mb.id = ep.mailbox_id"
        " JOIN accounts a ON a.id = mb.account_id WHERE ep.status = 'active'");
    for (const Row& row : stmt.rows()) {
      const std::string_view role = row.get_text_view(1);
      epochs.emplace_back(row.get<std::int64_t>(0), std::find(std::begin(TRANSIENT_MAILBOX_ROLES),
                                                              std::end(TRANSIENT_MAILBOX_ROLES),
                                                              role) != std::end(TRANSIENT_MAILBOX_ROLES));
    }
  }
  std::vector<std::int64_t> transient, kept;
  {
    auto entries = conn.prepare("SELECT artifact_id FROM mailbox_entries WHERE epoch_id = ? AND remote_state = 'active'");
    for (const auto& [epoch, in_transient] : epochs) {
      entries.reset();
      entries.bind(1, epoch);
      auto& into = in_transient ? transient : kept;
      for (const Row& row : entries.rows()) into.push_back(row.get<std::int64_t>(0));
    }
  }
  {
    auto stmt = conn.prepare("SELECT artifact_id FROM send_attempts WHERE artifact_id IS NOT NULL");
    for (const Row& row : stmt.rows()) kept.push_back(row.get<std::int64_t>(0));
  }
  auto sort_unique = [](std::vector<std::int64_t>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  };
  sort_unique(transient);
  sort_unique(kept);
  std::vector<std::int64_t> out;
  std::set_difference(transient.begin(), transient.end(), kept.begin(), kept.end(), std::back_inserter(out));
  return out;
}

Condition account_scoped_set(std::string_view address) {
  return active_location_set(account_is(address) && !transient_role()) ||
         account_attempt_set(Condition::eq("da.email_address", normalized(address)));
}

Condition not_transient_only() {
  return !active_location(Condition::always_true()) || active_location(!transient_role()) ||
         Condition::exists(kAttemptOf, Condition::sql("sa.artifact_id = m.id"));
}

Condition account_scoped_criteria(std::string_view address, bool include_transient) {
  Condition mailbox = account_is(address);
  if (!include_transient) mailbox = mailbox && !transient_role();
  return active_location(mailbox) ||
         Condition::exists(kAttemptOfAccount, Condition::sql("sa.artifact_id = m.id") &&
                                                  Condition::eq("da.email_address", normalized(address)));
}

Condition sent_artifact_criteria(const std::optional<std::string>& account) {
  Condition accepted = Condition::sql("sa.artifact_id = m.id AND sa.status IN ('accepted', 'complete')");
  Condition sent_role = Condition::sql("mb.role = 'sent'");
  if (!account) return Condition::exists(kAttemptOf, accepted) || active_location(sent_role);
  return Condition::exists(kAttemptOfAccount, accepted && Condition::eq("da.email_address", normalized(*account))) ||
         active_location(sent_role && account_is(*account));
}

Condition unread_group_criteria(const std::optional<std::string>& account) {
  Condition inbox = Condition::sql("mb.role = 'inbox'");
  if (account) inbox = inbox && account_is(*account);
  return !state_flag("st.is_read") && active_location(inbox);
}

Condition starred_group_criteria() { return state_flag("st.is_starred"); }

std::optional<Condition> drilldown_filter(const std::optional<std::string>& contact, std::string_view contact_side,
                                          const std::optional<std::string>& domain) {
  if (contact && !contact->empty()) {
    std::string address;
    try {
      address = normalize_contact_pattern(*contact);
    } catch (const MailGroupError& e) {
      throw MailQueryError(400, "message.invalidContact", e.message());
    }
    return contact_filter(address, contact_side);
  }
  if (domain && !domain->empty()) {
    std::string normal;
    try {
      normal = normalize_domain_pattern(*domain);
    } catch (const MailGroupError& e) {
      throw MailQueryError(400, "message.invalidDomain", e.message());
    }
    return domain_filter(normal);
  }
  return std::nullopt;
}

std::optional<Condition> search_text_condition(const std::optional<std::string>& q, bool fts) {
  if (blank(q)) return std::nullopt;
  const std::string term = unicode::python_trim(*q);
  if (fts && unicode::code_point_count(term) >= 3) return fts_search(term, fts_set);
  // Without the index: subject, From, To and body (Cc is not searched here).
  return Condition::any_of({escaped_like("m.subject", term), address_list_contains("m.from_json", term),
                            address_list_contains("m.to_json", term), escaped_like("m.body_text", term)});
}

namespace {

// Per database: the generation and the schema's version at the last probe
// that succeeded. Another version means the schema changed since (the table
// may have been dropped or replaced meanwhile): probed again.
struct FtsCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint64_t>, std::pair<std::uint64_t, std::int64_t>> ready;
};
FtsCache& fts_cache() {
  static FtsCache cache;
  return cache;
}

}  // namespace

bool fts_ready(ArchiveDatabase& database) {
  if (database.full_text_problem()) return false;
  const auto identity = std::make_pair(database.db_path().string(), database.fts_cache_token());
  const std::uint64_t generation = database.fts_cache_generation();
  auto& cache = fts_cache();
  Session session = database.session();  // ArchiveReplacedError propagates
  std::int64_t schema_version = 0;
  try {
    schema_version = session.prepare_cached("PRAGMA schema_version").first<std::int64_t>().value_or(0);
    {
      std::lock_guard lock(cache.mutex);
      auto it = cache.ready.find(identity);
      if (it != cache.ready.end() && it->second == std::make_pair(generation, schema_version)) return true;
    }
    auto stmt = session.prepare("SELECT rowid FROM message_fts WHERE message_fts MATCH ? LIMIT 1");
    stmt.bind_all(fts_phrase("brevantftsprobe"));
    (void)stmt.step();
    // A write the table failed took its triggers away (schema::write_past_full_text):
    // it misses the messages written since.
    if (!schema::full_text_triggers_present(session)) {
      database.note_full_text_problem("全文索引触发器缺失");
      return false;
    }
  } catch (const DatabaseBusyError&) {
    return false;
  } catch (const DatabaseError& e) {
    // The table is gone or cannot be read (dropped or damaged from outside):
    // it is broken until rebuilt, not merely busy.
    database.note_full_text_problem(e.message());
    return false;
  }
  std::lock_guard lock(cache.mutex);
  cache.ready[identity] = {generation, schema_version};
  return true;
}

MailGroupSet load_mail_group_set(const MailQueryHost& host) {
  try {
    auto set = MailGroupSet::load(mail_groups_path(host.settings));
    return set ? std::move(*set) : MailGroupSet{};
  } catch (const MailGroupError& e) {
    throw MailQueryError(400, "mailGroup.loadFailed", e.message());
  }
}

MailGroup find_mail_group(const MailQueryHost& host, std::string_view group_id) {
  MailGroupSet set = load_mail_group_set(host);
  if (const MailGroup* group = set.find(group_id)) return *group;
  throw MailQueryError(404, "mailGroup.notFound", "邮件组不存在: " + std::string(group_id),
                       {{"groupId", std::string(group_id)}});
}

std::optional<Condition> user_group_match_any(const MailQueryHost& host, unsigned* state_flags) {
  MailGroupSet set;
  try {
    set = load_mail_group_set(host);
  } catch (const MailQueryError&) {
    log::get("storage")->warn("邮件组文件不可读，收件箱视图暂不排除组内邮件");
    return std::nullopt;
  }
  const bool fts = fts_ready(host.database);
  std::vector<Condition> claims;
  for (const auto& group : set.groups) {
    if (auto c = group_conditions(group, GroupConditionOptions{.fts_ready = fts, .clock = host.clock})) {
      claims.push_back(std::move(*c));
      if (state_flags != nullptr) *state_flags |= group_state_flags(group);
    }
  }
  if (claims.empty()) return std::nullopt;
  return Condition::any_of(std::move(claims));
}

std::optional<Condition> inbox_exclusion_filter(const MailQueryHost& host, unsigned* state_flags) {
  auto claim = user_group_match_any(host, state_flags);
  if (!claim) return std::nullopt;
  return !claim->null_as_false();
}

Selection mail_list_statement(const MailQueryHost& host, const MailListParams& p) {
  const bool fts = fts_ready(host.database);
  // Two shapes of one condition: the per-row form for pages and the
  // whole-set form. Only the scope and state rules differ in shape. SQLite
  // tests AND terms in the order written, so each form lists its cheap and
  // selective terms first: an index search (one probe of a small set), then
  // the scope, and substring matches, which read the message text, last.
  struct Forms {
    std::vector<Condition> row, whole;
    void add(Condition row_form, Condition whole_form) {
      row.push_back(std::move(row_form));
      whole.push_back(std::move(whole_form));
    }
    void both(const Condition& c) { add(c, c); }
  };
  Forms first, visibility, scope, rest, last;
  // One set of the whole-set form in its driving shape, where that pays:
  // the count then reads only its members (a rowid lookup each, several
  // times a set probe) instead of probing each set for every message. Only
  // for sets that are usually a small part of the archive, or whose view
  // probes many sets per message; a mailbox scope (a quarter of the archive
  // for the inbox) counts faster by the scan. The whole-set form implies
  // membership, so adding it changes no row.
  std::optional<Condition> driver;
  auto drive = [&driver](Condition c) {
    if (!driver) driver = std::move(c);
  };
  // The state flags the terms below read (Selection::state_flags); the
  // scope, search and drill-down terms read none.
  unsigned state_flags = 0;

  if (p.visibility == "visible" || p.visibility == "hidden") state_flags |= kStateHidden;
  if (p.visibility == "visible") {
    visibility.add(!state_flag("st.is_hidden"), !state_flag_set("st.is_hidden"));
  } else if (p.visibility == "hidden") {
    visibility.add(state_flag("st.is_hidden"), state_flag_set("st.is_hidden"));
  }

  if (p.visibility == "hidden") drive(state_flag_set("st.is_hidden", "m.id"));

  std::optional<Condition> unread_driver;
  const bool has_group = p.group && !p.group->empty();
  if (has_group) {
    if (*p.group == UNREAD_GROUP_ID) {
      rest.add(unread_group_criteria(p.account), unread_group_set(p.account));
      unread_driver = unread_inbox_set(p.account, "m.id");
      state_flags |= kStateRead;
    } else if (*p.group == STARRED_GROUP_ID) {
      rest.add(starred_group_criteria(), state_flag_set("st.is_starred"));
      drive(state_flag_set("st.is_starred", "m.id"));
      state_flags |= kStateStarred;
    } else {
      MailGroup group = find_mail_group(host, *p.group);
      state_flags |= group_state_flags(group);
      auto c = group_conditions(group, GroupConditionOptions{.fts_ready = fts, .clock = host.clock});
      // A group without conditions shows nothing, not the whole archive.
      rest.both(c ? std::move(*c) : Condition::always_false());
    }
  }

  if (auto c = drilldown_filter(p.contact, p.contact_side, p.domain)) last.both(*c);
  std::optional<std::string> indexed_term;
  if (auto c = search_text_condition(p.q, fts)) {
    const bool indexed = fts && unicode::code_point_count(unicode::python_trim(*p.q)) >= 3;
    (indexed ? first : last).both(*c);
    if (indexed) indexed_term = unicode::python_trim(*p.q);
  }

  const bool has_role = p.mailbox_role && !p.mailbox_role->empty();
  const bool has_mailbox = p.mailbox && !p.mailbox->empty();
  if (has_mailbox && !has_role) {
    Condition mailbox = Condition::eq("mb.remote_name", *p.mailbox);
    if (p.account) mailbox = mailbox && account_is(*p.account);
    scope.add(active_location(mailbox), active_location_set(mailbox));
  } else if (has_role || p.direction == "incoming") {
    const std::string role = has_role ? *p.mailbox_role : std::string("inbox");
    Condition mailbox = Condition::eq("mb.role", role);
    if (has_mailbox) mailbox = mailbox && Condition::eq("mb.remote_name", *p.mailbox);
    if (p.account) mailbox = mailbox && account_is(*p.account);
    scope.add(active_location(mailbox), active_location_set(mailbox));
    if (role == "inbox" && !has_group) {
      if (auto c = inbox_exclusion_filter(host, &state_flags)) rest.both(*c);
    }
  } else if (p.direction == "sent") {
    scope.add(sent_artifact_criteria(p.account), sent_artifact_set(p.account));
  } else if (p.account) {
    scope.add(account_scoped_criteria(*p.account), account_scoped_set(*p.account));
  } else {
    scope.add(not_transient_only(), not_transient_only_set());
  }

  if (unread_driver) drive(std::move(*unread_driver));

  // Per row, the state lookup is cheaper than the location joins; per set,
  // the scope set is the more selective probe.
  std::vector<Condition> row, whole;
  for (Forms* f : {&first, &visibility, &scope, &rest, &last}) row.insert(row.end(), f->row.begin(), f->row.end());
  for (Forms* f : {&first, &scope, &visibility, &rest, &last}) {
    whole.insert(whole.end(), f->whole.begin(), f->whole.end());
  }
  std::vector<Condition> after_search;
  if (indexed_term) after_search.assign(row.begin() + static_cast<std::ptrdiff_t>(first.row.size()), row.end());
  Selection out = message_selection(Condition::all_of(std::move(row)), Condition::all_of(std::move(whole)), &host.database);
  if (driver) out.count_set = *driver && out.whole_set_where();
  // A search's whole-set form tests each message by probing sets with its
  // id (the full-text matches, the scope, the state), and the sent-time
  // index carries the id: counted over that narrow index rather than over
  // every wide message row. With a driving set, the table's key leads.
  if (indexed_term && !driver) out.count_from = SqlText("message_artifacts m INDEXED BY ix_message_artifacts_sent_at");
  // The search is the row form's only entry of `first`.
  if (indexed_term) out.match_window = match_window_form(*indexed_term, std::move(after_search));
  const bool default_view = p.visibility == "visible" && !has_group && !has_role && !has_mailbox && !p.direction && !p.account &&
                            first.whole.empty() && last.whole.empty() && rest.whole.empty();
  if (default_view) out.left_out = default_view_left_out();
  // Every term reads only the message's own rows (a mail group's too: its
  // fields are the message's text, addresses, parts, classification, local
  // state and sent time), and the account, mailbox and epoch rows through
  // its locations and sends.
  out.per_message = true;
  out.state_flags = state_flags;
  return out;
}

Selection cold_archive_statement(const MailQueryHost& host, const ColdArchiveParams& p) {
  MailListParams list;
  list.visibility = "all";
  list.group = p.group;
  list.contact = p.contact;
  list.contact_side = p.contact_side;
  Selection s = mail_list_statement(host, list);
  std::vector<Condition> bounds;
  if (p.before) {
    bounds.push_back(Condition::is_not_null("m.sent_at") &&
                     Condition::compare("m.sent_at", Compare::lt, format_db_time(UtcTime(*p.before))));
  }
  if (p.after) {
    bounds.push_back(Condition::is_not_null("m.sent_at") &&
                     Condition::compare("m.sent_at", Compare::ge, format_db_time(UtcTime(*p.after))));
  }
  std::vector<Condition> parts{s.where};
  std::vector<Condition> whole{s.whole_set_where()};
  std::vector<Condition> count{s.count_where()};
  parts.insert(parts.end(), bounds.begin(), bounds.end());
  whole.insert(whole.end(), bounds.begin(), bounds.end());
  count.insert(count.end(), bounds.begin(), bounds.end());
  Selection out = message_selection(Condition::all_of(std::move(parts)), Condition::all_of(std::move(whole)), s.database);
  if (s.count_set) out.count_set = Condition::all_of(std::move(count));
  out.state_flags = s.state_flags;  // the time bounds read no state
  return out;
}

}  // namespace brevant::storage
