#pragma once
// The one place where the parameters of a message list become a condition
// over message_artifacts m. The list, locate, page jumps, mark-all-read, the
// attachment search and the cold-archive selection all build their message
// set here, so equal parameters select equal messages everywhere. Also the
// mailbox scope rules the whole system shares, the built-in groups, the
// contacts drill-down, the full-text readiness probe and the inbox claim.
// Everything here only reads; conditions are correlated EXISTS/IN lookups,
// never joins, so a message is never listed twice. mail_list_statement also
// gives the same condition in a whole-set form (Selection::whole_set, each
// rule an uncorrelated IN evaluated once per statement) for totals, locate,
// page jumps and id sets; the two forms select the same rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/condition.h"
#include "storage/cursor.h"
#include "storage/mail_group.h"
#include "storage/mail_query.h"
#include "storage/sqlite.h"

namespace brevant::storage {

struct MailListParams {
  std::optional<std::string> q;
  std::optional<std::string> mailbox_role;
  // One IMAP folder by its name on the server (of `account` when given), for
  // the folders that have no role of their own; combines with mailbox_role.
  std::optional<std::string> mailbox;
  std::optional<std::string> direction;  // "incoming" or "sent"
  std::string visibility = "visible";    // "visible", "hidden", anything else: all
  std::optional<std::string> group;
  std::optional<std::string> contact;
  std::string contact_side = "any";
  std::optional<std::string> domain;
  std::optional<std::string> account;  // normalised address
};

// Raises MailQueryError (unknown or unreadable group, bad drill-down).
Selection mail_list_statement(const MailQueryHost& host, const MailListParams& params);

struct ColdArchiveParams {
  std::optional<std::chrono::sys_days> before;
  std::optional<std::chrono::sys_days> after;
  std::optional<std::string> group;
  std::optional<std::string> contact;
  std::string contact_side = "any";
};
Selection cold_archive_statement(const MailQueryHost& host, const ColdArchiveParams& params);

// Scope rules.
Condition not_transient_only();
Condition account_scoped_criteria(std::string_view address, bool include_transient = false);
// The same rules in whole-set form ("+m.id IN (...)", each subquery evaluated
// once per statement): exactly the rows of not_transient_only() and of
// account_scoped_criteria(address) without transient mailboxes, far cheaper
// when a statement visits most of the archive, dearer for one page.
Condition not_transient_only_set();
Condition account_scoped_set(std::string_view address);
// The ids (ascending) of exactly the messages not_transient_only() leaves
// out (located only in transient mailboxes and not sent from here), read
// through the locations' index: what a read of nearly every message skips,
// instead of testing each row.
std::vector<std::int64_t> not_transient_only_left_out(Connection& conn);
Condition sent_artifact_criteria(const std::optional<std::string>& account = std::nullopt);
Condition unread_group_criteria(const std::optional<std::string>& account = std::nullopt);
Condition starred_group_criteria();

// nullopt when neither contact nor domain is given; raises MailQueryError 400
// message.invalidContact / message.invalidDomain.
std::optional<Condition> drilldown_filter(const std::optional<std::string>& contact, std::string_view contact_side,
                                          const std::optional<std::string>& domain);

// The search-text condition, or nullopt for blank text.
std::optional<Condition> search_text_condition(const std::optional<std::string>& q, bool fts_ready);

// Whether the full-text index answers: false at once while the database
// knows the table unable to serve (ArchiveDatabase::full_text_problem);
// successes are cached per database, its full-text generation and its
// schema's version (read on every call, so a table dropped or replaced
// meanwhile is probed again). A busy database gives false; any other SQL
// error gives false and is noted as the table's problem (nothing cached);
// ArchiveReplacedError passes through.
bool fts_ready(ArchiveDatabase& database);

MailGroupSet load_mail_group_set(const MailQueryHost& host);
MailGroup find_mail_group(const MailQueryHost& host, std::string_view group_id);

// OR of every user group's condition (nullopt when none has one, or when the
// group file is unreadable: then a warning is logged). `state_flags`, when
// given, receives the local state flags (StateFlag bits) the claim reads.
std::optional<Condition> user_group_match_any(const MailQueryHost& host, unsigned* state_flags = nullptr);
// NOT of the claim, a null result counted as not claimed.
std::optional<Condition> inbox_exclusion_filter(const MailQueryHost& host, unsigned* state_flags = nullptr);

}  // namespace brevant::storage
