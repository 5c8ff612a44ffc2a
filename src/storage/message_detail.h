#pragma once
// Every database read behind showing one message: the detail view, its raw
// export, its HTML body, its conversation members, one MIME part, and the
// lookups over the accounts mirror. Account isolation lives here: with an
// account given, a message outside that account's view (an active location
// in any of its mailboxes, transient ones included, or sent by it) is
// answered exactly like a message that does not exist. Nothing here raises
// for an absent or out-of-scope message; results are none or false.
//
// All operations only read, on a unit of work the caller opened, except the
// two account lookups, which open their own. Accounts are passed normalised
// (trimmed, lower-cased); the lookups normalise again.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/records.h"
#include "storage/sqlite.h"

namespace brevant::storage {

class ArchiveDatabase;

using OptAccount = std::optional<std::string>;

struct MessageDetail {
  MessageArtifact artifact;
  std::vector<MimePart> parts;              // by part_path as text
  std::optional<SendAttempt> outbound;      // newest attempt that produced it (of the account, when given)
  std::optional<LocalMessageState> local_state;
  std::vector<std::string> mailbox_roles;   // distinct roles of active locations (the account's, when given)
  std::vector<std::string> account_candidates;  // [account], or the accounts it really belongs to
};

std::optional<MessageArtifact> get_artifact(Session& session, Id artifact_id, const OptAccount& account = {});
bool artifact_in_scope(Session& session, Id artifact_id, const std::string& account);
// The part exists and its message is in the account's view.
bool part_in_scope(Session& session, Id part_id, const std::string& account);
// Rows in the order of `artifact_ids`; ids without a row are skipped.
std::vector<MessageArtifact> thread_member_artifacts(Session& session, std::span<const Id> artifact_ids);
std::vector<MimePart> artifact_parts(Session& session, Id artifact_id);
std::optional<SendAttempt> latest_send_attempt(Session& session, Id artifact_id, const OptAccount& account = {});
std::vector<std::string> active_mailbox_roles(Session& session, Id artifact_id, const OptAccount& account = {});
// Accounts holding an active location of it (any role) and accounts that
// sent it (any attempt status), distinct, ascending.
std::vector<std::string> artifact_account_candidates(Session& session, Id artifact_id);

std::optional<MessageDetail> load_message_detail(Session& session, Id artifact_id, const OptAccount& account = {});
std::optional<std::pair<MessageArtifact, std::vector<MimePart>>> load_artifact_with_parts(
    Session& session, Id artifact_id, const OptAccount& account = {});
// The message and its raw blob row; the caller verifies the blob before serving it.
std::optional<std::pair<MessageArtifact, Blob>> raw_message_row(Session& session, Id artifact_id,
                                                                const OptAccount& account = {});

// An id that a cold-archive deletion retired (storage/writers.h), with the
// message that holds the same bytes now, when one does.
struct RetiredArtifact {
  std::optional<Id> holder;
};
// Nothing for an id that was never retired.
std::optional<RetiredArtifact> retired_artifact(Session& session, Id artifact_id);

// One MIME part with its message and that message's raw blob (no scope rule:
// the part routes check part_in_scope first).
struct PartSource {
  MimePart part;
  MessageArtifact artifact;
  Blob raw_blob;
};
std::optional<PartSource> part_source(Session& session, Id part_id);

// Whether an accounts row has exactly this address. Rows outlive the
// registry entry, so a removed account's mail stays a valid read-only scope.
bool account_email_exists(ArchiveDatabase& database, const std::string& address);
// Repeated ids count once; an empty list costs no query.
std::map<Id, std::string> account_emails_by_ids(ArchiveDatabase& database, std::span<const Id> account_ids);

}  // namespace brevant::storage
