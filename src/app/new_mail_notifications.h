#pragma once
// New-mail notifications: whether a message that entered an inbox is
// announced, the banner text, delivery through the notification manager
// (platform banner and APNs pushes) and the record that makes a message
// announced at most once, across restarts. Past a threshold of individual
// banners in one run the rest fold into one summary banner; earlier inbox
// arrivals that were never announced are offered again (reconciliation).
//
// Used by the post-sync pipeline, one run at a time: begin_run, then
// notify_target per target, then flush. Suppressions (read, hidden, claimed
// by a mail group, account muted, too old, no channel) leave no trace; only
// a delivered notification writes a record. The record is written under the
// runtime's write_lock; delivery runs on a worker thread outside it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis/classification_rules.h"
#include "core/config/settings.h"
#include "core/notifiers/manager.h"
#include "storage/condition.h"
#include "storage/records.h"

namespace brevant::app {

class ArchiveRuntime;

inline constexpr std::size_t NOTIFY_SNIPPET_CHARS = 100;
inline constexpr std::int64_t NOTIFY_RECONCILE_LIMIT = 50;

// One allowed message waiting for (or going into) a banner.
struct NotifyItem {
  storage::MessageArtifact message;
  std::optional<analysis::ClassificationOutcome> outcome;
  std::optional<std::string> account;  // the deep-link account
};

struct GateDecision {
  bool allowed = false;
  std::optional<std::string> account;  // deep link; none opens without choosing
};

// What one run's notifications added up to.
struct NotifyTally {
  std::int64_t notified = 0;
  std::int64_t failed = 0;
};

// A message's individual banner. `stored_snippet` is the message's stored
// summary text (already cut), preferred over its body text.
notifiers::NotificationPayload individual_payload(const config::Settings& settings,
                                                  const storage::MessageArtifact& message,
                                                  const std::optional<analysis::ClassificationOutcome>& outcome,
                                                  const std::optional<std::string>& account,
                                                  const std::optional<std::string>& stored_snippet);
// The one banner for several items; opening it opens the newest (latest send
// time, the first of equals; no send time counts as the earliest). The
// importance is the highest among items with a category spec, else 3.
// `items` must not be empty.
notifiers::NotificationPayload summary_payload(const config::Settings& settings, const std::vector<NotifyItem>& items);

// Surrounding white space removed, every line end (CRLF, CR, LF) as a
// blank, the first NOTIFY_SNIPPET_CHARS code points.
std::string notification_snippet(std::string_view text);

// A classification's importance, 3 when there is none.
int importance_of(const std::optional<analysis::ClassificationOutcome>& outcome);

class NewMailNotifications {
 public:
  // `manager` null: an own manager over the runtime's settings (platform
  // banner, APNs when fully configured), rebuilt after a settings reload.
  explicit NewMailNotifications(ArchiveRuntime& runtime,
                                std::shared_ptr<notifiers::NotificationManager> manager = nullptr);

  // notify_incoming on and a channel: the banner switch, or an APNs channel.
  bool channels_enabled();

  // Starts a run's dispatch state: 0 never consolidates; `claim` true for
  // messages shown in one of the user's mail groups (none: nothing claimed).
  void begin_run(std::int64_t threshold, std::optional<storage::Condition> claim);
  // The gate, then an individual banner or a place in the pending summary.
  // Errors are logged and counted as failed; no record then.
  void notify_target(const storage::MessageArtifact& message,
                     const std::optional<analysis::ClassificationOutcome>& outcome,
                     const std::optional<std::string>& target_account, NotifyTally& tally);
  // Delivers the pending items as one summary (nothing when none pend).
  void flush(NotifyTally& tally);

  GateDecision gate(const storage::MessageArtifact& message, const std::optional<std::string>& target_account);
  GateDecision notification_account(storage::Id artifact_id, const std::optional<std::string>& preferred);
  // Delivered: the banner was shown or at least one push was accepted. Dead
  // push tokens are deleted.
  bool deliver(const notifiers::NotificationPayload& payload);
  // Takes write_lock; inserts the record unless one exists.
  void record_notified(storage::Id artifact_id);
  // Earlier inbox arrivals (source "sync") never announced and still
  // eligible, newest arrival first, without the excluded pairs.
  std::vector<std::pair<storage::Id, std::optional<std::string>>> pending_targets(
      const std::set<std::pair<storage::Id, std::string>>& exclude, std::int64_t limit = NOTIFY_RECONCILE_LIMIT);
  // The newest succeeded summary's text as a snippet, or none.
  std::optional<std::string> stored_summary_snippet(storage::Id artifact_id);

  // Drops the own manager (close of the pipeline).
  void drop_own_manager();

 private:
  std::shared_ptr<notifiers::NotificationManager> manager();

  ArchiveRuntime& runtime_;
  const std::shared_ptr<notifiers::NotificationManager> given_;
  std::mutex manager_mutex_;
  std::shared_ptr<notifiers::NotificationManager> own_;
  std::shared_ptr<const config::Settings> own_settings_;  // what own_ was built from

  // Per run.
  std::int64_t threshold_ = 0;
  std::int64_t individual_ = 0;
  std::vector<NotifyItem> pending_;
  std::optional<storage::Condition> claim_;
};

}  // namespace brevant::app
