/*
 * Decides which newly arrived messages deserve a notification, words it, and sends it as a macOS
 * banner and through APNs. A run starts with begin_run, which sets the threshold and the claim
 * condition and empties the queue; notify_target then takes one message at a time through the
 * gate, delivery and a stored record that keeps it from being announced again. Once the threshold
 * of single notifications is reached, further messages wait in memory until flush sends them as
 * one summary, so a run has to end with flush. pending_targets comes from the other side and asks
 * the database which arrivals are still unannounced, applying in SQL much the same conditions as
 * the gate.
 */
#include "app/new_mail_notifications.h"

#include <algorithm>
#include <chrono>

#include "analysis/analysis_service.h"
#include "app/archive_runtime.h"
#include "app/internal/pending_arrivals.h"
#include "core/notifiers/manager.h"
#include "core/notifiers/notification.h"
#include "storage/sqlite.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::app {

using storage::Id;

namespace {

std::shared_ptr<spdlog::logger> notifications_logger() { return log::get("app.notifications"); }

// The search goes on behind the inserted value, so a value that itself contains the key is not
// expanded again. The key must not be empty.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// A key missing from the table is shown as it stands, so a gap in a translation does not leave a
// blank.
std::string label(const notifiers::LabelTable& labels, std::string_view key) {
  auto it = labels.find(key);
  return it == labels.end() ? std::string(key) : it->second;
}

// The one form in which accounts are compared here; both sides of a comparison must pass through
// it, and the arrivals query applies lower(trim()) to match.
std::string normalize_account(std::string_view account) { return unicode::to_lower(unicode::trim(account)); }

// Prefers the display name, then the address, then a fixed label; a name of blanks only counts as
// missing.
std::string sender_label(const notifiers::LabelTable& labels, const storage::MessageArtifact& message) {
  auto [address, name] = analysis::sender_address(message.from_json);
  if (!unicode::trim(name).empty()) return name;
  if (!address.empty()) return address;
  return label(labels, "unknownSender");
}

std::string subject_or_label(const notifiers::LabelTable& labels, const storage::MessageArtifact& message) {
  if (message.subject && !message.subject->empty()) return *message.subject;
  return label(labels, "noSubject");
}

// Initializes first, so callers can ask for a session without knowing whether the database has
// been opened before.
storage::Session open_session(ArchiveRuntime& runtime) {
  runtime.database().initialize();
  return runtime.database().session();
}

}  // namespace

// An unclassified message, or one whose category has no spec, gets the middle value 3.
int importance_of(const std::optional<analysis::ClassificationOutcome>& outcome) {
  return outcome && outcome->spec ? static_cast<int>(outcome->spec->importance) : 3;
}

std::string notification_snippet(std::string_view text) {
  // CRLF, a lone CR and LF are each one line end, each a blank.
  const std::string trimmed = unicode::trim(text);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    // Drops the CR of a pair and lets the LF supply the blank: "a\r\nb" becomes "a b", while
    // "a\n\nb" keeps two blanks. Truncation comes last, so its limit applies to the text as shown.
    if (c == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    out += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return unicode::truncate(out, NOTIFY_SNIPPET_CHARS);
}

notifiers::NotificationPayload individual_payload(const config::Settings& settings,
                                                  const storage::MessageArtifact& message,
                                                  const std::optional<analysis::ClassificationOutcome>& outcome,
                                                  const std::optional<std::string>& account,
                                                  const std::optional<std::string>& stored_snippet) {
  const auto& labels = notifiers::notify_labels(settings.analysis.output_language);
  const std::string& default_category = settings.classification.default_category;
  const std::string category = outcome ? outcome->category : default_category;
  const double confidence = outcome ? outcome->confidence : 0.0;
  // A confidence equal to the threshold is enough: at 0.6 against 0.6 the category counts as
  // certain. No classification at all counts as uncertain.
  const bool low_confidence = !outcome || confidence < settings.classification.ask_confirm_threshold;
  const bool sensitive = outcome && outcome->spec && outcome->spec->sensitive;
  // Empty when the category is uncertain or just the default one; the title then goes without a
  // prefix and the category field says "new mail".
  const std::string shown = (!low_confidence && category != default_category) ? category : std::string();

  std::string snippet = stored_snippet ? *stored_snippet : notification_snippet(message.body_text.value_or(""));
  // Applies to the stored summary as well as to the body text, so an uncertain or sensitive
  // message shows only sender and subject. A sensitive one can still carry its category.
  if (low_confidence || sensitive) snippet.clear();

  const std::string subject = subject_or_label(labels, message);
  std::string content = label(labels, "from") + ": " + sender_label(labels, message);
  if (!snippet.empty()) content += "\n" + snippet;

  notifiers::NotificationPayload payload;
  payload.title = shown.empty() ? subject : "[" + shown + "] " + subject;
  payload.content = std::move(content);
  payload.email_id = message.id;
  payload.category = shown.empty() ? label(labels, "newMail") : shown;
  payload.importance = importance_of(outcome);
  payload.language = settings.analysis.output_language;
  payload.account = account;
  return payload;
}

// Needs at least one item, since it starts from the front; flush returns early on an empty queue.
notifiers::NotificationPayload summary_payload(const config::Settings& settings, const std::vector<NotifyItem>& items) {
  const auto& labels = notifiers::notify_labels(settings.analysis.output_language);
  const NotifyItem* newest = &items.front();
  for (const auto& item : items) {
    const auto& sent = item.message.sent_at;
    const auto& best = newest->message.sent_at;
    // An undated message never displaces another, any dated one displaces an undated one, and on
    // equal times the earlier item stays.
    if (sent && (!best || *sent > *best)) newest = &item;
  }
  std::string content = replace_all(label(labels, "summaryNewest"), "{sender}", sender_label(labels, newest->message));
  content = replace_all(std::move(content), "{subject}", subject_or_label(labels, newest->message));
  if (items.size() > 1) {
    // The newest message is already named above, so five items give 5 in the title and 4 here.
    content += "\n" + replace_all(label(labels, "andMore"), "{count}", std::to_string(items.size() - 1));
  }
  int importance = 0;
  for (const auto& item : items) {
    // Takes the highest known importance. Items without a spec do not count: one of 2 beside an
    // unclassified one gives 2, and the fallback 3 applies only when none is known.
    if (item.outcome && item.outcome->spec) importance = std::max(importance, static_cast<int>(item.outcome->spec->importance));
  }
  notifiers::NotificationPayload payload;
  payload.title = replace_all(label(labels, "summaryTitle"), "{count}", std::to_string(items.size()));
  payload.content = std::move(content);
  payload.email_id = newest->message.id;
  payload.category = label(labels, "newMail");
  payload.importance = importance > 0 ? importance : 3;
  payload.language = settings.analysis.output_language;
  payload.account = newest->account;
  return payload;
}

NewMailNotifications::NewMailNotifications(ArchiveRuntime& runtime,
                                           std::shared_ptr<notifiers::NotificationManager> manager)
    : runtime_(runtime), given_(std::move(manager)) {}

// A manager handed to the constructor is used as it is. Otherwise one is built from the settings
// and rebuilt when the runtime returns a different settings object. The caller gets shared
// ownership, so a delivery under way keeps its manager even if another call replaces it.
std::shared_ptr<notifiers::NotificationManager> NewMailNotifications::manager() {
  if (given_) return given_;
  auto settings = runtime_.settings();
  std::lock_guard guard(manager_mutex_);
  if (!own_ || own_settings_ != settings) {
    own_ = std::make_shared<notifiers::NotificationManager>(notifiers::NotificationManager::from_settings(*settings));
    own_settings_ = settings;
  }
  return own_;
}

// Forces the next manager() call to build afresh; a manager given to the constructor is not
// affected.
void NewMailNotifications::drop_own_manager() {
  std::lock_guard guard(manager_mutex_);
  own_.reset();
  own_settings_.reset();
}

bool NewMailNotifications::channels_enabled() {
  const auto settings = runtime_.settings();
  if (!settings->classification.notify_incoming) return false;
  // Answers before manager() is called, so the banner alone does not cause one to be built.
  if (settings->macos_notification.enabled) return true;
  return manager()->apns != nullptr;
}

// Messages still queued from an earlier run are discarded here, unsent and unrecorded. The claim
// also steers pending_targets, so that must be called after this.
void NewMailNotifications::begin_run(std::int64_t threshold, std::optional<storage::Condition> claim) {
  threshold_ = threshold;
  individual_ = 0;
  pending_.clear();
  claim_ = std::move(claim);
}

// Decides whether an account allows the notification and which one it names. With a preferred
// account, only that one counts: it must hold the message in an active inbox and must not be
// muted. Without one, the first holder that is not muted is named, and if all are muted the answer
// is no.
GateDecision NewMailNotifications::notification_account(Id artifact_id, const std::optional<std::string>& preferred) {
  std::vector<std::string> holders;
  {
    auto conn = open_session(runtime_);
    auto stmt = conn.prepare(
        "SELECT a.email_address FROM mailbox_entries e JOIN mailbox_epochs ep ON ep.id = e.epoch_id"
        " JOIN mailboxes mb ON mb.id = ep.mailbox_id JOIN accounts a ON a.id = mb.account_id"
        " WHERE e.artifact_id = ? AND e.remote_state = 'active' AND ep.status = 'active' AND mb.role = 'inbox'"
        " ORDER BY e.id");
    stmt.bind_all(artifact_id);
    for (const auto& row : stmt.rows()) {
      std::string address = normalize_account(row.get<std::string>(0));
      // Several entries in one account count once. The order of the entry ids is kept, because it
      // decides which account is named.
      if (std::find(holders.begin(), holders.end(), address) == holders.end()) holders.push_back(std::move(address));
    }
  }
  const AccountSet accounts = runtime_.account_set();
  auto notify_on = [&](const std::string& address) {
    auto entry = accounts.find(address);
    // An account that is not in the configured set counts as not muted.
    return !entry || entry->notify_enabled;
  };
  if (preferred) {
    const std::string target = normalize_account(*preferred);
    if (std::find(holders.begin(), holders.end(), target) == holders.end()) return {};
    if (!notify_on(target)) return {};
    return {true, target};
  }
  // A message in no active inbox is still allowed, but without an account to name.
  if (holders.empty()) return {true, std::nullopt};
  for (const auto& address : holders) {
    if (notify_on(address)) return {true, address};
  }
  return {};
}

// Runs the refusals in turn: channels off, already recorded, read or hidden locally, claimed, no
// willing account, too old. The inner block closes its session before notification_account opens
// another.
GateDecision NewMailNotifications::gate(const storage::MessageArtifact& message,
                                        const std::optional<std::string>& target_account) {
  if (!channels_enabled()) return {};
  {
    auto conn = open_session(runtime_);
    // The record belongs to the message and not to an account, so a copy in a second inbox is not
    // announced again.
    if (conn.scalar<std::int64_t>("SELECT 1 FROM notification_records WHERE artifact_id = ?", message.id)) return {};
    if (conn.scalar<std::int64_t>(
            "SELECT 1 FROM local_message_states WHERE artifact_id = ? AND (is_read OR is_hidden)", message.id)) {
      return {};
    }
    if (claim_) {
      // The brackets keep an OR inside the claim from reaching past the id test. A match means the
      // message is claimed and is refused here.
      storage::Sql sql("SELECT 1 FROM message_artifacts m WHERE m.id = ? AND (", {message.id});
      sql << *claim_ << ")";
      if (conn.scalar<std::int64_t>(sql)) return {};
    }
  }
  GateDecision decision = notification_account(message.id, target_account);
  if (!decision.allowed) return {};
  const std::int64_t max_age = runtime_.settings()->classification.notify_max_age_hours;
  // An age limit of 0 or less switches the test off, and a message without a date is never too
  // old. At a limit of 48, one exactly 48 hours old still passes.
  if (max_age > 0 && message.sent_at) {
    if (runtime_.clock().now() - *message.sent_at > std::chrono::hours(max_age)) return {};
  }
  return decision;
}

// True when at least one channel got through. False leaves the message unrecorded by the callers,
// so it stays open for a later attempt.
bool NewMailNotifications::deliver(const notifiers::NotificationPayload& payload) {
  auto current = manager();
  std::vector<std::string> tokens;
  if (current->apns) {
    auto conn = open_session(runtime_);
    auto stmt = conn.prepare("SELECT token FROM push_devices WHERE enabled = 1 AND platform = 'ios' ORDER BY id");
    for (const auto& row : stmt.rows()) tokens.push_back(row.get<std::string>(0));
  }
  const bool banner = runtime_.settings()->macos_notification.enabled;
  // Waiting on get() keeps the locals captured by reference alive until the task is done, and
  // brings an exception from the task back to this thread.
  notifiers::NotificationResult result =
      tasks::WorkerPool::shared().submit([&] { return current->notify(payload, banner, tokens); }).get();
  if (!result.apns_dead_tokens.empty()) {
    // A short transaction of its own: device rows are not archive content.
    auto conn = open_session(runtime_);
    auto tx = conn.begin_write();
    // The tokens travel as one JSON array in a single parameter, so their number does not change
    // the statement.
    conn.execute("DELETE FROM push_devices WHERE token IN (SELECT value FROM json_each(?))",
                 storage::json_array_of(std::span<const std::string>(result.apns_dead_tokens)));
    tx.commit();
  }
  return result.macos || result.apns_delivered > 0;
}

// Takes write_lock itself, so a caller must not hold it: the lock is not recursive. The guard
// stands before the session and the transaction, which therefore end before it is released.
void NewMailNotifications::record_notified(Id artifact_id) {
  RankedGuard guard(runtime_.write_lock());
  auto conn = open_session(runtime_);
  auto tx = conn.begin_write();
  conn.execute("INSERT OR IGNORE INTO notification_records (artifact_id, notified_at) VALUES (?, ?)", artifact_id,
               format_db_time(runtime_.clock().now()));
  tx.commit();
}

// Missing output, unreadable JSON, a summary that is not text and a blank one all give nullopt,
// upon which individual_payload falls back to the message body.
std::optional<std::string> NewMailNotifications::stored_summary_snippet(Id artifact_id) {
  // The newest succeeded run only.
  for (const auto& run : runtime_.analyses().succeeded_runs({artifact_id}, "summary", 1)) {
    if (!run.output_json) return std::nullopt;
    auto parsed = json::parse(*run.output_json);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("summary");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    std::string snippet = notification_snippet(it->get<std::string>());
    if (snippet.empty()) return std::nullopt;
    return snippet;
  }
  return std::nullopt;
}

void NewMailNotifications::notify_target(const storage::MessageArtifact& message,
                                         const std::optional<analysis::ClassificationOutcome>& outcome,
                                         const std::optional<std::string>& target_account, NotifyTally& tally) {
  try {
    // A message waiting for the summary has no record yet: its target in
    // another account's inbox is refused here as the record would refuse it.
    for (const auto& item : pending_) {
      if (item.message.id == message.id) return;
    }
    GateDecision decision = gate(message, target_account);
    if (!decision.allowed) return;
    // With a threshold of 3, the first three delivered messages go out singly and the fourth is
    // queued. Only successful deliveries count towards it; 0 or less means nothing is queued.
    if (threshold_ > 0 && individual_ >= threshold_) {
      pending_.push_back({message, outcome, decision.account});
      return;
    }
    const auto settings = runtime_.settings();
    auto payload = individual_payload(*settings, message, outcome, decision.account, stored_summary_snippet(message.id));
    // No record and no tally entry: the message can be offered again.
    if (!deliver(payload)) return;
    // Recorded after the delivery; the other way round, a message whose delivery failed would be
    // silenced for good.
    record_notified(message.id);
    ++individual_;
    ++tally.notified;
  } catch (const CancelledError&) {
    // Cancellation has to reach the caller, while any other error is logged and counted so that
    // one message does not end the run.
    throw;
  } catch (const std::exception& e) {
    notifications_logger()->error("邮件 {} 通知派发失败: {}", message.id, e.what());
    ++tally.failed;
  }
}

void NewMailNotifications::flush(NotifyTally& tally) {
  if (pending_.empty()) return;
  // Emptied before sending, so a second flush does not send the same items again. The clear() is
  // needed because a moved-from vector has no guaranteed content.
  std::vector<NotifyItem> items = std::move(pending_);
  pending_.clear();
  const auto count = static_cast<std::int64_t>(items.size());
  try {
    if (!deliver(summary_payload(*runtime_.settings(), items))) {
      // Unlike in notify_target, an undelivered summary counts as failed, once for each message in
      // it.
      tally.failed += count;
      return;
    }
    for (const auto& item : items) record_notified(item.message.id);
    tally.notified += count;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    notifications_logger()->error("汇总通知派发失败（{} 封）: {}", count, e.what());
    tally.failed += count;
  }
}

std::vector<std::pair<Id, std::optional<std::string>>> NewMailNotifications::pending_targets(
    const std::set<std::pair<Id, std::string>>& exclude, std::int64_t limit) {
  std::vector<std::pair<Id, std::optional<std::string>>> out;
  if (limit <= 0 || !channels_enabled()) return out;
  std::vector<std::string> muted;
  const AccountSet accounts = runtime_.account_set();
  for (const auto& entry : accounts.accounts()) {
    // Passed on in normalized form, because the query compares it with the lower-cased, trimmed
    // address.
    if (!entry.notify_enabled) muted.push_back(entry.normalized_email());
  }
  const std::int64_t max_age = runtime_.settings()->classification.notify_max_age_hours;
  std::optional<UtcTime> sent_since;
  if (max_age > 0) sent_since = runtime_.clock().now() - std::chrono::hours(max_age);
  // The query does not know the excluded pairs, so it reads that many rows more: a limit of 20
  // with 5 excluded reads 25, and 20 usable ones can remain.
  const storage::Sql sql = internal::pending_arrivals_sql(muted, claim_, sent_since,
                                                          limit + static_cast<std::int64_t>(exclude.size()));
  std::set<std::pair<Id, std::string>> seen;
  auto conn = open_session(runtime_);
  auto stmt = conn.prepare(sql);
  for (const auto& row : stmt.rows()) {
    std::pair<Id, std::string> key{row.get<Id>(0), normalize_account(row.get<std::string>(1))};
    // The query groups by the address as stored, so two spellings of one account can arrive as
    // separate rows; normalized, they fall together here.
    if (!seen.insert(key).second || exclude.contains(key)) continue;
    out.emplace_back(key.first, key.second.empty() ? std::nullopt : std::optional<std::string>(key.second));
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
  }
  return out;
}

namespace internal {

// Builds one row for each message and account address: arrivals seen by a sync in an inbox they
// still lie in, not read, hidden, recorded, muted or claimed. Values are bound as the text grows,
// so moving a clause means moving its bind with it.
storage::Sql pending_arrivals_sql(const std::vector<std::string>& muted_accounts,
                                  const std::optional<storage::Condition>& claim, std::optional<UtcTime> sent_since,
                                  std::int64_t limit) {
  // CROSS JOIN keeps the messages as the outer loop where a cut-off exists.
  storage::Sql sql(sent_since ? storage::SqlText(
                                    "SELECT le.artifact_id, a.email_address, MAX(le.id) AS newest"
                                    " FROM message_artifacts m CROSS JOIN location_events le ON le.artifact_id = m.id")
                              : storage::SqlText(
                                    "SELECT le.artifact_id, a.email_address, MAX(le.id) AS newest"
                                    " FROM location_events le JOIN message_artifacts m ON m.id = le.artifact_id"));
  sql << " JOIN mailboxes mb ON mb.id = le.mailbox_id JOIN accounts a ON a.id = mb.account_id"
         " WHERE le.kind = 'appeared' AND le.source = 'sync' AND mb.role = 'inbox'"
         " AND EXISTS (SELECT 1 FROM mailbox_entries e JOIN mailbox_epochs ep ON ep.id = e.epoch_id"
         "   WHERE e.artifact_id = le.artifact_id AND ep.mailbox_id = le.mailbox_id"
         "   AND e.remote_state = 'active' AND ep.status = 'active')"
         " AND NOT EXISTS (SELECT 1 FROM local_message_states s WHERE s.artifact_id = m.id AND (s.is_read OR s.is_hidden))"
         " AND NOT EXISTS (SELECT 1 FROM notification_records n WHERE n.artifact_id = m.id)"
         " AND lower(trim(a.email_address)) NOT IN (SELECT value FROM json_each(";
  // One parameter for the whole list. An empty list gives an empty set, and NOT IN then lets every
  // account through.
  sql.bind(storage::json_array_of(std::span<const std::string>(muted_accounts)));
  sql << "))";
  // A claim that evaluates to NULL would stay NULL under NOT and drop the row; taken as false, it
  // leaves the message in.
  if (claim) sql << " AND (" << !claim->null_as_false() << ")";
  if (sent_since) {
    // Agrees with the gate: undated messages pass, and so does one sent exactly at the cut-off.
    sql << " AND (m.sent_at IS NULL OR m.sent_at >= ";
    sql.bind(format_db_time(*sent_since));
    sql << ")";
  }
  // Ordered by the latest arrival event and not by the sending date, so the limit cuts off the
  // oldest arrivals. A message in the inboxes of two accounts gives two rows.
  sql << " GROUP BY le.artifact_id, a.email_address ORDER BY newest DESC LIMIT ";
  sql.bind(limit);
  return sql;
}

}  // namespace internal

}  // namespace brevant::app
