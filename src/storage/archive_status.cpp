/*
 * Turns the archive's tables into the numbers of the status page and the sidebar. Set conditions
 * over the alias m are combined into a scope, and counts_in_scope counts many conditions over that
 * scope in one grouped query. The sidebar functions all go through count_mail_groups, which takes
 * counts kept from earlier calls and queries just the rest. Two process-wide caches, one of counts
 * and one of overviews, tie their values to a token naming the archive's state, so a commit makes
 * them unusable. Functions that run several queries do so in one read transaction, their own or
 * the caller's, so that their figures agree with each other.
 */
#include "storage/archive_status.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "storage/database.h"
#include "storage/flat_pages.h"
#include "storage/group_conditions.h"
#include "storage/list_cache.h"
#include "storage/mail_list.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace brevant::storage {

namespace {

// Trims before lower-casing; the result is bound as a value and compared for equality with
// accounts.email_address, so both sides need the same form.
std::string normalized(std::string_view address) { return unicode::to_lower(unicode::python_trim(address)); }

// Messages with an active location in an inbox (of `account` when given), as
// one uncorrelated set: the overview visits every message once.
Condition active_inbox_set(const std::optional<std::string>& account) {
  // The join conditions stand here because the FROM list below has CROSS JOINs without ON. SQLite
  // keeps the written order of a CROSS JOIN, so the walk goes from mailboxes to their epochs and
  // then to the entries. Dropping one of the id equalities would pair unrelated rows.
  Condition where = Condition::sql(
      "mb.role = 'inbox' AND ep.mailbox_id = mb.id AND e.epoch_id = ep.id AND e.remote_state = 'active' AND "
      "ep.status = 'active'");
  if (account) where = where && Condition::eq("a.email_address", normalized(*account));
  // The unary plus in "+m.id" keeps SQLite from using an index on that column for this term, so
  // the set is tested per message instead of steering the scan.
  return Condition::in_select("+m.id",
                              "SELECT e.artifact_id FROM mailboxes mb CROSS JOIN mailbox_epochs ep "
                              "CROSS JOIN mailbox_entries e JOIN accounts a ON a.id = mb.account_id",
                              where);
}

Condition not_hidden_set() {
  // Phrased as "not among the hidden" because a message may have no state row at all; such a
  // message counts as visible.
  return !Condition::in_select("+m.id", "SELECT st.artifact_id FROM local_message_states st",
                               Condition::sql("st.is_hidden"));
}

// Gives 0 where the query yields no value, so callers need no check for an empty table.
std::int64_t count_of(Session& session, SqlText sql) { return session.scalar<std::int64_t>(sql).value_or(0); }

// The condition must refer to the message as m, the alias fixed in this query.
std::int64_t count_where(Session& session, const Condition& where) {
  Sql sql("SELECT COUNT(*) FROM message_artifacts m WHERE ");
  sql << where;
  return session.scalar<std::int64_t>(sql).value_or(0);
}

// (total, unread) within `scope` of each of `conditions`, in one pass over
// the scope: its sets are built once, and each row's conditions (as one bit
// each of a mask) and read state (its joined state row; none: unread) are
// evaluated once, whatever the number of conditions. A condition that is
// null for a row does not count it.
std::vector<GroupCount> counts_in_scope(Session& session, const Condition& scope,
                                        const std::vector<Condition>& conditions) {
  // Each condition takes one bit of a signed 64-bit integer. With 62 bits the largest mask is 2^62
  // - 1, so the sum stays positive and cannot overflow. More conditions take further passes: 130
  // are counted as 62, 62 and 6.
  constexpr std::size_t kBits = 62;
  std::vector<GroupCount> out(conditions.size());
  for (std::size_t first = 0; first < conditions.size(); first += kBits) {
    const std::size_t n = std::min(kBits, conditions.size() - first);
    Sql sql("SELECT mask, unread, COUNT(*) FROM (SELECT 0");
    for (std::size_t i = 0; i < n; ++i) {
      // The brackets keep a condition's own AND or OR inside its CASE. A null condition takes the
      // ELSE branch and leaves its bit at 0.
      sql << " + CASE WHEN (" << conditions[first + i] << ") THEN ? ELSE 0 END";
      // Pushed after the condition was appended, since placeholders are positional: the
      // condition's own parameters come first, then the bit value for the "?" behind THEN.
      sql.mutable_params().push_back(std::int64_t{1} << i);
    }
    // LIMIT keeps the rows from being flattened into the grouping, which
    // would evaluate the conditions twice per row.
    sql << " AS mask, CASE WHEN rs.is_read THEN 0 ELSE 1 END AS unread FROM message_artifacts m "
           "LEFT JOIN local_message_states rs ON rs.artifact_id = m.id WHERE "
        << scope << " LIMIT -1) GROUP BY mask, unread";
    auto stmt = session.prepare(sql);
    for (const auto& row : stmt.rows()) {
      const auto mask = static_cast<std::uint64_t>(row.get<std::int64_t>(0));
      const bool unread = row.get<std::int64_t>(1) != 0;
      const std::int64_t count = row.get<std::int64_t>(2);
      // A group's count goes to each condition whose bit is set. For example, mask 5 with unread 1
      // and count 3 adds 3 to total and unread of conditions first + 0 and first + 2.
      for (std::size_t i = 0; i < n; ++i) {
        if ((mask >> i & 1U) == 0) continue;
        out[first + i].total += count;
        if (unread) out[first + i].unread += count;
      }
    }
  }
  // Conditions that matched no row keep the zeros they were created with, as does the whole result
  // for an empty scope.
  return out;
}

// Values read from one state of an archive, kept with that state's token
// until the next commit to it; emptied when full. Keys are list_cache keys:
// a value kept with other cut-off values serves while no message was sent
// between them (list_cache::holds_for), and then remembers the new ones.
template <typename T>
class KeptUntilCommit {
 public:
  explicit KeptUntilCommit(std::size_t max) : max_(max) {}

  // The slot is found by the key without its cut-off values; the token must then be equal, and
  // after that the cut-offs must match or be shown equivalent. An outdated entry is not removed
  // here: it stays until store overwrites it or empties the map. The value is copied out under the
  // lock.
  std::optional<T> find(const std::string& key, const list_cache::Token& token) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(std::string(list_cache::stable_part(key)));
    if (it == kept_.end() || !(it->second.token == token)) return std::nullopt;
    if (it->second.key != key) {
      if (!list_cache::holds_for(token, it->second.key, key)) return std::nullopt;
      // With the newer cut-offs remembered, the next call with the same key matches directly, and
      // later checks cover just the span since this one.
      it->second.key = key;
    }
    return it->second.value;
  }

  // Kept only when nothing was committed since the token was taken.
  void store(ArchiveDatabase& database, const list_cache::Token& token, const std::string& key, T value) {
    // Without this check a slow reader could overwrite a fresher entry with numbers of an older
    // state.
    if (!list_cache::still_current(database, token)) return;
    std::string stable(list_cache::stable_part(key));
    std::lock_guard lock(mutex_);
    // Replacing an existing entry does not grow the map, so a full map is emptied only for a key
    // it does not hold yet.
    if (kept_.size() >= max_ && !kept_.contains(stable)) kept_.clear();
    kept_[std::move(stable)] = Kept{token, key, std::move(value)};
  }

 private:
  // Keeps the full key beside the value because the map's own key lacks the cut-offs that find has
  // to compare.
  struct Kept {
    list_cache::Token token;
    std::string key;
    T value;
  };
  std::size_t max_;
  std::mutex mutex_;
  // Holds one entry per stable key, so a value for a new token or new cut-offs replaces the
  // earlier one instead of adding to it.
  std::unordered_map<std::string, Kept> kept_;
};

// Counts per archive, scope and condition: the sidebar asks again at every
// change of view, mostly with nothing committed in between.
KeptUntilCommit<GroupCount> kept_counts(512);

// counts_in_scope, each kept until the next commit to the archive: only the
// conditions not kept are counted, together in one pass. All come from the
// state the token names (a condition bound to the clock, as "within the last
// days" is, with its cut-offs as they are now).
std::vector<GroupCount> kept_counts_in_scope(ArchiveDatabase& database, const Condition& scope,
                                             const std::vector<Condition>& conditions) {
  Session session = database.session();
  auto snapshot = session.begin_read();
  // Taken inside the read transaction that also does the counting, so the token and the numbers
  // stored under it describe the same state.
  const auto token = list_cache::token_for(database, session);
  std::vector<GroupCount> out(conditions.size());
  std::vector<std::string> keys;
  std::vector<std::size_t> missing;
  if (token) {
    // The scope is part of each key, since the same condition gives other counts for another
    // account. The instance number keeps archives apart in the shared cache, and the separator
    // keeps its digits from running into the scope's key.
    const std::string scope_key =
        std::to_string(token->instance) + '\x1f' + list_cache::key_of(message_selection(scope), scope);
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      // A key is added for hits as well, so that keys[i] belongs to conditions[i] when the missing
      // ones are stored below.
      keys.push_back(list_cache::key_of(message_selection(conditions[i]), conditions[i], scope_key));
      if (auto hit = kept_counts.find(keys.back(), *token)) {
        out[i] = *hit;
      } else {
        missing.push_back(i);
      }
    }
  } else {
    // Without a token nothing can be looked up or kept: every condition is counted, and keys stays
    // empty.
    for (std::size_t i = 0; i < conditions.size(); ++i) missing.push_back(i);
  }
  // When every count was found, the messages are not queried at all.
  if (missing.empty()) return out;
  std::vector<Condition> asked;
  for (std::size_t i : missing) asked.push_back(conditions[i]);
  const auto counted = counts_in_scope(session, scope, asked);
  snapshot.commit();
  // counted follows the order of missing, not that of conditions. If conditions 1 and 3 of four
  // were missing, counted[0] goes to out[1] and counted[1] to out[3].
  for (std::size_t j = 0; j < missing.size(); ++j) out[missing[j]] = counted[j];
  if (token) {
    for (std::size_t j = 0; j < missing.size(); ++j) kept_counts.store(database, *token, keys[missing[j]], counted[j]);
  }
  return out;
}

// A read snapshot unless the caller already runs a transaction.
std::optional<Transaction> read_snapshot(Session& session) {
  // SQLite does not nest BEGIN, and a running transaction already gives its queries one view of
  // the data. Callers commit only the snapshot they got from here, leaving the outer transaction
  // to its owner.
  if (session.in_transaction()) return std::nullopt;
  return session.begin_read();
}

// This scope is the base for the sidebar's counts and also part of their cache keys, so a change
// here alters both.
Condition sidebar_scope(const std::optional<std::string>& account) {
  Condition scope = not_transient_only_set() && not_hidden_set();
  if (account) scope = scope && account_scoped_set(*account);
  return scope;
}

// Unread means "not among the read", so a message without a state row is included. The account,
// when given, narrows just the inbox set; read and hidden state belong to the message itself.
Condition unread_inbox_condition(const std::optional<std::string>& account) {
  Condition read = Condition::in_select("+m.id", "SELECT st.artifact_id FROM local_message_states st",
                                        Condition::sql("st.is_read"));
  return !read && not_hidden_set() && active_inbox_set(account);
}

}  // namespace

ArchiveStatusCounts load_status_counts(Session& session, const std::optional<Condition>& inbox_exclusion,
                                       const Clock* clock) {
  const Clock& now_source = clock ? *clock : SystemClock::instance();
  // Opens nothing when load_status_overview calls, as that already runs a snapshot around this
  // function and the classification query.
  auto snapshot = read_snapshot(session);
  ArchiveStatusCounts out;
  out.messages = count_of(session, "SELECT COUNT(*) FROM message_artifacts");
  out.locations = count_of(session, "SELECT COUNT(*) FROM mailbox_entries");
  {
    // SUM over no rows is null in SQL; COALESCE turns it into 0, so the plain integer read below
    // works for an empty table.
    auto stmt = session.prepare("SELECT COUNT(*), COALESCE(SUM(size), 0) FROM blobs");
    if (stmt.step()) {
      out.blob_count = stmt.row().get<std::int64_t>(0);
      out.blob_bytes = stmt.row().get<std::int64_t>(1);
    }
  }
  {
    Condition inbox = not_hidden_set() && active_inbox_set(std::nullopt);
    if (inbox_exclusion) inbox = inbox && *inbox_exclusion;
    // The inbox itself is the scope and the one condition is constantly true, so total is the size
    // of the scope and unread its unread part. One condition in means one count out, which is what
    // front() relies on.
    GroupCount counts = counts_in_scope(session, inbox, {Condition::always_true()}).front();
    out.incoming = counts.total;
    out.unread = counts.unread;
  }
  out.starred = count_of(session, "SELECT COUNT(*) FROM local_message_states WHERE is_starred");
  out.sent = count_where(session, sent_artifact_criteria());
  {
    auto stmt = session.prepare("SELECT MAX(completed_at) FROM sync_runs");
    // MAX over an empty table still yields one row, holding null, hence the read as an optional.
    if (stmt.step()) out.last_sync_at = stmt.row().get<std::optional<UtcTime>>(0);
  }
  {
    // DISTINCT is per account: a message with two copies in one account's inboxes counts once
    // there. An unread message in the inboxes of two accounts adds 1 to each but just 1 to
    // out.unread, so these figures need not add up to it.
    Sql sql(
        "SELECT a.email_address, COUNT(DISTINCT e.artifact_id) FROM accounts a "
        "JOIN mailboxes mb ON mb.account_id = a.id AND mb.role = 'inbox' "
        "JOIN mailbox_epochs ep ON ep.mailbox_id = mb.id AND ep.status = 'active' "
        "JOIN mailbox_entries e ON e.epoch_id = ep.id AND e.remote_state = 'active' "
        "JOIN message_artifacts m ON m.id = e.artifact_id "
        "WHERE NOT EXISTS (SELECT 1 FROM local_message_states st WHERE st.artifact_id = m.id "
        "AND (st.is_read OR st.is_hidden))");
    // The exclusion is written against m, which is why message_artifacts is joined although the
    // entry already carries the artifact id.
    if (inbox_exclusion) sql << " AND " << *inbox_exclusion;
    sql << " GROUP BY a.email_address";
    auto stmt = session.prepare(sql);
    for (const auto& row : stmt.rows()) out.account_unreads[row.get<std::string>(0)] = row.get<std::int64_t>(1);
  }
  {
    // Epochs are not filtered by status here, so runs of inactive ones count too. The filter on
    // completed_at means MAX never sees a group without a value, which lets the time be read as
    // non-optional.
    auto stmt = session.prepare(
        "SELECT a.email_address, MAX(r.completed_at) FROM accounts a "
        "JOIN mailboxes mb ON mb.account_id = a.id "
        "JOIN mailbox_epochs ep ON ep.mailbox_id = mb.id "
        "JOIN sync_runs r ON r.epoch_id = ep.id "
        "WHERE r.completed_at IS NOT NULL GROUP BY a.email_address");
    for (const auto& row : stmt.rows()) out.account_sync[row.get<std::string>(0)] = row.get<UtcTime>(1);
  }
  out.activity = status_activity(session, &now_source);
  if (snapshot) snapshot->commit();
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> status_activity(Session& session, const Clock* clock) {
  const Clock& now_source = clock ? *clock : SystemClock::instance();
  // The window starts at a time of day, not at midnight. At 10:30:00.7 on 14 March it starts at
  // 10:30:00 on 1 March, so up to 14 dates can appear and the oldest is counted from 10:30 on.
  const UtcTime since = std::chrono::floor<std::chrono::seconds>(now_source.now()) - std::chrono::days(13);
  // The day is the first ten characters of the stored time text. Messages without a sent time fail
  // the comparison and are left out.
  auto stmt = session.prepare(
      "SELECT substr(m.sent_at, 1, 10) AS day, COUNT(*) FROM message_artifacts m "
      "WHERE m.sent_at >= ? GROUP BY day ORDER BY day DESC");
  // Bound in the database's own time format, because sent_at is compared with it as stored.
  stmt.bind_all(format_db_time(since));
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& row : stmt.rows()) out.emplace_back(row.get<std::string>(0), row.get<std::int64_t>(1));
  return out;
}

namespace {

// The last overview per archive and claim condition.
KeptUntilCommit<std::shared_ptr<const StatusOverview>> kept_overviews(16);

}  // namespace

StatusOverview load_status_overview(ArchiveDatabase& database, const std::optional<Condition>& inbox_exclusion,
                                    const Clock* clock) {
  Session session = database.session();
  // Taken before the snapshot below opens. If a commit falls in between, the numbers are newer
  // than the token, and store then declines to keep them.
  const auto token = list_cache::token_for(database, session);
  std::string key;
  if (token) {
    const std::string instance = std::to_string(token->instance);
    // The claim condition changes the inbox counts, so it is part of the key; without one the
    // archive's instance number alone is the key.
    key = inbox_exclusion ? list_cache::key_of(message_selection(*inbox_exclusion), *inbox_exclusion, instance)
                          : instance;
    // A miss and a null pointer become the same thing here. The cache holds a shared pointer, so
    // find copies the pointer under its lock and not the whole overview.
    if (auto hit = kept_overviews.find(key, *token).value_or(nullptr)) {
      // The archive is as it was when these were read; only the activity
      // window moves with the clock.
      StatusOverview out = *hit;
      // Works on a copy, since the kept overview is const and may be in use by other callers.
      out.counts.activity = status_activity(session, clock);
      return out;
    }
  }
  StatusOverview out;
  {
    auto snapshot = session.begin_read();
    // The total used for the categories comes from the same snapshot as the runs; otherwise new
    // mail arriving between the two reads would shift the unclassified count.
    out.counts = load_status_counts(session, inbox_exclusion, clock);
    out.categories = classification_breakdown(classification_run_rows(session), out.counts.messages);
    snapshot.commit();
  }
  if (token) kept_overviews.store(database, *token, key, std::make_shared<const StatusOverview>(out));
  return out;
}

std::vector<ClassificationRunRow> classification_run_rows(Session& session) {
  // The order by id matters to classification_breakdown, where a later row replaces the category
  // of an earlier one for the same message.
  auto stmt = session.prepare(
      "SELECT artifact_id, output_json FROM analysis_runs "
      "WHERE task_type = 'classification' AND status = 'succeeded' ORDER BY id");
  std::vector<ClassificationRunRow> rows;
  for (const auto& row : stmt.rows()) rows.emplace_back(row.get<Id>(0), row.get<std::optional<std::string>>(1));
  return rows;
}

namespace {

// The run's category as text, or none for an output that names none.
std::optional<std::string> run_category(const std::optional<std::string>& output) {
  if (!output) return std::nullopt;
  // Text that does not parse and JSON that is not an object are both treated as naming no
  // category, so one bad output cannot fail the whole breakdown.
  auto parsed = json::parse(*output);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("category");
  if (it == parsed->end() || it->is_null()) return std::nullopt;
  // A category that is not a string is used in its JSON form, so {"category": 5} counts under "5".
  std::string text = it->is_string() ? it->get<std::string>() : json::dump_stored(*it);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// The first walk settles each message's final category, the second counts each message once. Take
// the runs (1, A), (2, B), (1, B) with total 4: message 1 ends as B, so B has 2, and the two
// messages left over make an unclassified bucket of 2 that stays behind B.
std::vector<CategoryCount> classification_breakdown(const std::vector<ClassificationRunRow>& rows, std::int64_t total) {
  std::unordered_map<Id, std::string> category_of;
  for (const auto& [artifact, output] : rows) {
    // A later run overwrites the earlier category, while a run without one leaves it in place.
    if (auto category = run_category(output)) category_of[artifact] = std::move(*category);
  }
  // Buckets in order of first appearance (walking the runs again, so the
  // order is the runs' order, not the hash map's).
  std::vector<CategoryCount> buckets;
  std::unordered_map<std::string, std::size_t> index;
  std::set<Id> counted;
  for (const auto& [artifact, output] : rows) {
    auto found = category_of.find(artifact);
    // insert reports whether the message is new, so further runs of a message already counted are
    // skipped. Its position is thus that of its first run, though the category is that of its last
    // valid one.
    if (found == category_of.end() || !counted.insert(artifact).second) continue;
    // The value offered is the index the next bucket would get; it is stored only for a new
    // category, and an existing one keeps its index.
    auto [it, fresh] = index.try_emplace(found->second, buckets.size());
    if (fresh) buckets.push_back(CategoryCount{found->second, 0});
    ++buckets[it->second].count;
  }
  // Can be zero or negative when total is not above the number of classified messages; no bucket
  // is added then.
  const std::int64_t unclassified = total - static_cast<std::int64_t>(category_of.size());
  if (unclassified > 0) {
    const std::string name(kUnclassifiedCategory);
    // Goes through the same index, so runs that name this very category share one bucket with the
    // messages that have none.
    auto [it, fresh] = index.try_emplace(name, buckets.size());
    if (fresh) buckets.push_back(CategoryCount{name, 0});
    buckets[it->second].count += unclassified;
  }
  // The sort has to be stable, or buckets of equal count would lose their order of appearance.
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const CategoryCount& a, const CategoryCount& b) { return a.count > b.count; });
  return buckets;
}

MonthlyStorage monthly_storage(Session& session) {
  auto snapshot = read_snapshot(session);
  MonthlyStorage out;
  {
    // The LEFT JOIN keeps messages without a raw blob: they count as messages with 0 bytes. A blob
    // referenced by several messages is added once for each of them, so the sizes need not add up
    // to the blobs table's own sum.
    auto stmt = session.prepare(
        "SELECT substr(m.sent_at, 1, 7) AS month, COUNT(*), COALESCE(SUM(b.size), 0) FROM message_artifacts m "
        "LEFT JOIN blobs b ON b.id = m.raw_blob_id WHERE m.sent_at IS NOT NULL GROUP BY month ORDER BY month");
    for (const auto& row : stmt.rows()) {
      out.months.push_back(MonthlyStorageRow{row.get<std::string>(0),
                                             StorageBucket{row.get<std::int64_t>(1), row.get<std::int64_t>(2)}});
    }
  }
  {
    // Takes the messages the first query leaves out. Run in the same snapshot, the two count each
    // message exactly once.
    auto stmt = session.prepare(
        "SELECT COUNT(*), COALESCE(SUM(b.size), 0) FROM message_artifacts m "
        "LEFT JOIN blobs b ON b.id = m.raw_blob_id WHERE m.sent_at IS NULL");
    if (stmt.step()) out.undated = StorageBucket{stmt.row().get<std::int64_t>(0), stmt.row().get<std::int64_t>(1)};
  }
  if (snapshot) snapshot->commit();
  return out;
}

ShareableStats shareable_stats(Session& session) {
  auto snapshot = read_snapshot(session);
  ShareableStats out;
  out.messages = count_of(session, "SELECT COUNT(*) FROM message_artifacts");
  out.sent = count_where(session, sent_artifact_criteria());
  out.incoming = std::max<std::int64_t>(out.messages - out.sent, 0);
  out.blob_bytes = count_of(session, "SELECT COALESCE(SUM(size), 0) FROM blobs");
  out.analysis_runs = count_of(session, "SELECT COUNT(*) FROM analysis_runs WHERE status = 'succeeded'");
  // With no dated message the row holds two nulls, and earliest and latest stay empty.
  auto stmt = session.prepare("SELECT MIN(sent_at), MAX(sent_at) FROM message_artifacts WHERE sent_at IS NOT NULL");
  if (stmt.step()) {
    if (auto t = stmt.row().get<std::optional<UtcTime>>(0)) out.earliest = format_iso(*t);
    if (auto t = stmt.row().get<std::optional<UtcTime>>(1)) out.latest = format_iso(*t);
  }
  if (snapshot) snapshot->commit();
  return out;
}

GroupCount count_group_messages(const MailQueryHost& host, const MailGroup& group,
                                const std::optional<std::string>& account) {
  // One group in gives one entry out, even for a group without a condition, so front() always has
  // an element. The inbox and starred counts are asked along with it and usually come from the
  // cache.
  return count_mail_groups(host, {group}, account).groups.front();
}

GroupCount count_starred_messages(const MailQueryHost& host, const std::optional<std::string>& account) {
  return count_mail_groups(host, {}, account).starred;
}

MailGroupCounts count_mail_groups(const MailQueryHost& host, const std::vector<MailGroup>& groups,
                                  const std::optional<std::string>& account) {
  const bool fts = fts_ready(host.database);
  // The inbox and the starred rule first, then each group that compiles to a
  // condition. The inbox lies within the sidebar's scope: an active inbox
  // location (of the account) is never transient, so it is counted there too.
  std::vector<Condition> conditions{
      active_inbox_set(account),
      Condition::in_select("+m.id", "SELECT st.artifact_id FROM local_message_states st",
                           Condition::sql("st.is_starred"))};
  // For each group the index of its condition, or none. With three groups of which the second has
  // no condition, the slots are 2, none and 3, as indexes 0 and 1 are taken by the inbox and the
  // starred rule.
  std::vector<std::optional<std::size_t>> slots;
  for (const auto& group : groups) {
    auto condition = group_conditions(group, GroupConditionOptions{.fts_ready = fts, .clock = host.clock});
    // The size is read before the condition is appended, which makes it that condition's index.
    slots.push_back(condition ? std::optional(conditions.size()) : std::nullopt);
    if (condition) conditions.push_back(std::move(*condition));
  }
  const auto counts = kept_counts_in_scope(host.database, sidebar_scope(account), conditions);
  MailGroupCounts out;
  out.unread_inbox = counts[0].unread;
  out.starred = counts[1];
  // A group without a slot still gets an entry of zeros, so the result lines up with the caller's
  // groups.
  for (const auto& slot : slots) out.groups.push_back(slot ? counts[*slot] : GroupCount{});
  return out;
}

std::int64_t count_unread_inbox(const MailQueryHost& host, const std::optional<std::string>& account) {
  return count_mail_groups(host, {}, account).unread_inbox;
}

std::map<std::string, std::int64_t> unread_inbox_by_sender(const MailQueryHost& host,
                                                           const std::optional<std::string>& account) {
  // These numbers are not cached: each call queries the messages and parses their From lists
  // again.
  Session session = host.database.session();
  Sql sql("SELECT m.from_json FROM message_artifacts m WHERE ");
  sql << unread_inbox_condition(account);
  auto stmt = session.prepare(sql);
  std::map<std::string, std::int64_t> out;
  for (const auto& row : stmt.rows()) {
    std::vector<std::string> senders = address_values(row.get_text_view(0));
    // unique removes only neighbouring repeats, so the list is sorted first. A From list of a, b,
    // a adds 1 to a and 1 to b.
    std::sort(senders.begin(), senders.end());
    senders.erase(std::unique(senders.begin(), senders.end()), senders.end());
    for (auto& sender : senders) {
      if (!sender.empty()) ++out[sender];
    }
  }
  return out;
}

std::vector<AccountMailbox> list_account_mailboxes(Session& session) {
  // EXISTS instead of a join, so a mailbox with more than one active epoch is still listed once.
  auto stmt = session.prepare(
      "SELECT a.email_address, mb.remote_name, mb.role FROM mailboxes mb JOIN accounts a ON a.id = mb.account_id"
      " WHERE EXISTS (SELECT 1 FROM mailbox_epochs ep WHERE ep.mailbox_id = mb.id AND ep.status = 'active')"
      " ORDER BY a.email_address, mb.remote_name");
  std::vector<AccountMailbox> out;
  for (const auto& row : stmt.rows()) {
    out.push_back({std::string(row.get_text_view(0)), std::string(row.get_text_view(1)), std::string(row.get_text_view(2))});
  }
  return out;
}

std::vector<std::string> list_archive_account_emails(Session& session) {
  std::vector<std::string> out;
  auto stmt = session.prepare("SELECT email_address FROM accounts ORDER BY email_address");
  for (const auto& row : stmt.rows()) out.emplace_back(row.get_text_view(0));
  return out;
}

std::int64_t count_account_scope(Session& session, const std::string& email) {
  return count_where(session, account_scoped_criteria(email, true));
}

}  // namespace brevant::storage
