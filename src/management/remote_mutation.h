#pragma once
// Moves of an archived message's server copy into the account's archive,
// trash, junk or inbox mailbox. Every move is one durable remote_mutations row,
// claimed once, executed once outside write_lock and ended in an explicit
// state: "succeeded", "failed" (certainly nothing happened on the server) or
// "unknown" (the command may have taken effect). Nothing is ever retried by
// guesswork.
//
// Locks: activity_lock makes whole moves run one at a time; write_lock is held
// only for the short database steps (choosing the account, the second check
// with enqueue and claim, each finish). Listing mailboxes and MOVE run outside
// write_lock. activity_lock is always taken before write_lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "remote/ports.h"
#include "storage/database.h"
#include "utils/error.h"
#include "utils/time.h"

namespace brevant::management {

struct RemoteMutation {
  std::int64_t id = 0;
  std::int64_t source_entry_id = 0;
  std::int64_t artifact_id = 0;
  std::string operation;  // "move"
  std::string destination_mailbox;
  std::string idempotency_key;
  std::string status;  // "queued", "running", "succeeded", "failed", "unknown"
  std::optional<std::string> error_message;
  UtcTime created_at{};
  std::optional<UtcTime> started_at;
  std::optional<UtcTime> completed_at;
};

// What a claimed operation is executed from, and nothing else.
struct MoveSnapshot {
  std::int64_t operation_id = 0;
  std::int64_t source_entry_id = 0;
  std::string account_email;
  std::string source_mailbox;
  std::string uid_validity;
  std::int64_t uid = 0;
  std::string destination_mailbox;
};

// Copies in several accounts and none chosen.
class RemoteMoveAccountRequiredError : public ValueError {
 public:
  explicit RemoteMoveAccountRequiredError(std::vector<std::string> accounts);
  const char* type_name() const noexcept override { return "RemoteMoveAccountRequiredError"; }
  const std::vector<std::string>& accounts() const noexcept { return accounts_; }

 private:
  std::vector<std::string> accounts_;
};

// Lower-case hex SHA-256 of "move:{account}:{source_entry_id}:{destination}".
std::string remote_move_idempotency_key(const std::string& account_email, std::int64_t source_entry_id,
                                        const std::string& destination_mailbox);

// From an account address to its client; throws when it cannot be built.
using RemoteMutationClientResolver =
    std::function<std::shared_ptr<remote::RemoteMutationClient>(const std::string& account_email)>;

class RemoteMutationService {
 public:
  // Without a lock given, the service uses one of its own.
  RemoteMutationService(storage::ArchiveDatabase& database, RemoteMutationClientResolver client_for,
                        std::mutex* write_lock = nullptr, std::mutex* activity_lock = nullptr,
                        const Clock& clock = SystemClock::instance());

  // `target_role` one of "archive", "trash", "junk", "inbox". Answers the
  // operation row in whatever status it ended; "failed" and "unknown" are
  // results, not errors.
  RemoteMutation move_artifact(std::int64_t artifact_id, const std::string& target_role,
                               std::optional<std::string> account_email = std::nullopt, std::stop_token stop = {});
  // Accounts holding an active copy (inbox copies first, then by entry id);
  // when none, the accounts of the artifact's earlier moves, newest first.
  std::vector<std::string> account_candidates(std::int64_t artifact_id);
  // Claims and runs a queued operation; any other is returned unchanged.
  RemoteMutation execute(std::int64_t operation_id, std::stop_token stop = {});
  // ValueError "远程操作不存在: {id}" when missing.
  RemoteMutation get(std::int64_t operation_id);

  // Start-up: every "running" operation becomes "unknown". Answers how many.
  static std::int64_t recover_interrupted(storage::ArchiveDatabase& database,
                                          const Clock& clock = SystemClock::instance());

 private:
  std::vector<std::string> active_accounts(storage::Session& conn, std::int64_t artifact_id);
  std::vector<std::string> historical_accounts(storage::Session& conn, std::int64_t artifact_id);
  std::optional<RemoteMutation> find_move(storage::Session& conn, std::int64_t artifact_id,
                                          const std::string& account, const std::string& destination);
  RemoteMutation enqueue(storage::Session& conn, std::int64_t artifact_id, const std::string& account,
                         const std::string& destination);
  std::optional<MoveSnapshot> claim(storage::Session& conn, std::int64_t operation_id);
  RemoteMutation run_snapshot(const MoveSnapshot& snapshot, std::stop_token stop);
  RemoteMutation finish(std::int64_t operation_id, const std::string& status,
                        const std::optional<std::string>& error_message);

  storage::ArchiveDatabase& database_;
  RemoteMutationClientResolver client_for_;
  std::mutex own_write_lock_;
  std::mutex own_activity_lock_;
  std::mutex& write_lock_;
  std::mutex& activity_lock_;
  const Clock& clock_;
};

}  // namespace brevant::management
