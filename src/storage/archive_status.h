#pragma once
// The archive's aggregate numbers: the status overview, the category
// distribution, the storage per month, the share-card figures and the counts
// the sidebar shows next to the built-in groups, the user groups and the
// contacts. Counts use the list filter's own rules (storage/mail_list.h), so
// a number shown next to a view is the number of messages that view lists.
//
// Everything here only reads and never raises for empty data: empty sums are
// 0, missing times none. The overview, breakdown rows, monthly storage and
// share-card numbers run on the caller's unit of work; the sidebar counts
// open their own on the host's database. Accounts are passed normalised.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/condition.h"
#include "storage/mail_group.h"
#include "storage/mail_query.h"
#include "storage/records.h"
#include "storage/sqlite.h"
#include "utils/time.h"

namespace brevant::storage {

struct ArchiveStatusCounts {
  std::int64_t messages = 0;
  std::int64_t locations = 0;  // every mailbox_entries row, whatever its state
  std::int64_t blob_count = 0;
  std::int64_t blob_bytes = 0;
  // Inbox view: not hidden, an active inbox location, not claimed by a user
  // group when an exclusion is given. A message with several inbox copies
  // counts once.
  std::int64_t incoming = 0;
  std::int64_t unread = 0;   // the incoming messages not read
  std::int64_t starred = 0;  // every starred state row, hidden and transient-only included
  std::int64_t sent = 0;     // the sent view over all accounts
  std::optional<UtcTime> last_sync_at;
  // Per account address: distinct unread, not hidden (not claimed) messages
  // of its inboxes; accounts without one are absent.
  std::map<std::string, std::int64_t> account_unreads;
  // Per account address: the latest completion among the sync runs of its
  // own mailboxes; accounts without a completed run are absent.
  std::map<std::string, UtcTime> account_sync;
  // ("YYYY-MM-DD", messages) per UTC date of the sent time, for sent times
  // from now minus 13 days (to the second); newest first, empty dates absent.
  std::vector<std::pair<std::string, std::int64_t>> activity;
};

// `inbox_exclusion`: inbox_exclusion_filter's result (none excludes nothing).
// `clock` gives "now" for the activity window (nullptr: the system clock).
ArchiveStatusCounts load_status_counts(Session& session, const std::optional<Condition>& inbox_exclusion,
                                       const Clock* clock = nullptr);

// The activity rows of load_status_counts alone.
std::vector<std::pair<std::string, std::int64_t>> status_activity(Session& session, const Clock* clock = nullptr);

// Succeeded classification runs as (artifact id, output text), ascending id.
using ClassificationRunRow = std::pair<Id, std::optional<std::string>>;
std::vector<ClassificationRunRow> classification_run_rows(Session& session);

struct CategoryCount {
  std::string category;
  std::int64_t count = 0;
  bool operator==(const CategoryCount&) const = default;
};
inline constexpr std::string_view kUnclassifiedCategory = "未分类";
// Each message's category is that of its last run whose output is a JSON
// object with a non-empty "category"; invalid outputs change nothing.
// Messages without one (total minus classified, when above 0) go to
// "未分类". Sorted by count descending, ties in order of first appearance,
// a new "未分类" bucket after the categories.
std::vector<CategoryCount> classification_breakdown(const std::vector<ClassificationRunRow>& rows, std::int64_t total);

// The overview's counts and category distribution, read in one snapshot on
// a unit of work of its own. While the archive has seen no commit since the
// last read with the same claim condition, that read's numbers are reused
// (list_cache.h's validity) and only the activity, which moves with the
// clock, is read again; so a page that polls the status costs one small
// query until mail arrives.
struct StatusOverview {
  ArchiveStatusCounts counts;
  std::vector<CategoryCount> categories;
};
StatusOverview load_status_overview(ArchiveDatabase& database, const std::optional<Condition>& inbox_exclusion,
                                    const Clock* clock = nullptr);

struct StorageBucket {
  std::int64_t count = 0;
  std::int64_t bytes = 0;  // raw message bytes only
  bool operator==(const StorageBucket&) const = default;
};
struct MonthlyStorageRow {
  std::string month;  // "YYYY-MM" of the stored UTC sent time
  StorageBucket storage;
  bool operator==(const MonthlyStorageRow&) const = default;
};
struct MonthlyStorage {
  std::vector<MonthlyStorageRow> months;  // ascending
  StorageBucket undated;                  // messages without a sent time
};
MonthlyStorage monthly_storage(Session& session);

// Numbers only: no address, subject or content.
struct ShareableStats {
  std::int64_t messages = 0;
  std::int64_t sent = 0;
  std::int64_t incoming = 0;  // max(messages - sent, 0), not the inbox view's count
  std::int64_t blob_bytes = 0;
  std::int64_t analysis_runs = 0;  // succeeded runs of every task type
  std::optional<std::string> earliest;  // ISO 8601 of the smallest sent time
  std::optional<std::string> latest;
};
ShareableStats shareable_stats(Session& session);

struct GroupCount {
  std::int64_t total = 0;
  std::int64_t unread = 0;
  bool operator==(const GroupCount&) const = default;
};
// The group's list in its default form (visible, no mailbox role, no
// direction): not transient-only, not hidden, in the group and, with an
// account, in its scope. A group without conditions gives (0, 0) unasked.
GroupCount count_group_messages(const MailQueryHost& host, const MailGroup& group,
                                const std::optional<std::string>& account = std::nullopt);
// The same with the starred rule in place of the group's condition.
GroupCount count_starred_messages(const MailQueryHost& host, const std::optional<std::string>& account = std::nullopt);
// The sidebar's counts in one pass: the unread inbox's, the starred group's
// and each of `groups`' (in their order), each as count_unread_inbox,
// count_starred_messages and count_group_messages give it. Kept until the
// next commit to the archive (a group bound to the clock is counted afresh).
struct MailGroupCounts {
  std::int64_t unread_inbox = 0;
  GroupCount starred;
  std::vector<GroupCount> groups;
};
MailGroupCounts count_mail_groups(const MailQueryHost& host, const std::vector<MailGroup>& groups,
                                  const std::optional<std::string>& account = std::nullopt);
// Unread, not hidden messages with an active inbox location (of the account
// when given); user-group claims are not excluded.
std::int64_t count_unread_inbox(const MailQueryHost& host, const std::optional<std::string>& account = std::nullopt);
// Over the same messages: 1 per message for each distinct sender address
// (trimmed, lower-cased) of its From list.
std::map<std::string, std::int64_t> unread_inbox_by_sender(const MailQueryHost& host,
                                                           const std::optional<std::string>& account = std::nullopt);

// The IMAP folders the archive holds mail of, for the sidebar: each mailbox
// with an active generation, as (account address, server name, role), by
// account and name.
struct AccountMailbox {
  std::string account;
  std::string name;
  std::string role;
};
std::vector<AccountMailbox> list_account_mailboxes(Session& session);

// Every account the archive has a row for, by address.
std::vector<std::string> list_archive_account_emails(Session& session);

// The messages an account's scope holds: its active locations in any
// mailbox, and the mail sent from it.
std::int64_t count_account_scope(Session& session, const std::string& email);

}  // namespace brevant::storage
