/*
 * Carries a server-side move from request to recorded outcome, with the status column of
 * remote_mutations as the state the steps share. move_artifact picks the account and asks its
 * client for the mailbox of the wanted role; enqueue then finds or writes the row, and claim turns
 * it from queued to running and copies out what the command needs. run_snapshot sends the command
 * from that copy and maps each exception to a final status, which finish stores. execute enters at
 * the claim, for a row that exists already.
 */
#include "management/remote_mutation.h"

#include "management/remote_move_recovery.h"
#include "remote/types.h"
#include "utils/crypto.h"
#include "utils/log.h"
#include "utils/unicode.h"

namespace brevant::management {
namespace {

constexpr const char* kNoActiveLocation = "该邮件没有可操作的活动远程位置";
constexpr const char* kCancelledMessage = "远程 IMAP 移动被取消，结果未知";

// Used for the account a caller names and for the idempotency key, so differences in case or outer
// white space select the same account and give the same key.
std::string normalized_account(const std::string& email) { return unicode::to_lower(unicode::trim(email)); }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Keeps the first occurrence and drops later ones, so the order of the query survives: b, a, b
// gives b, a. The callers rely on this for their ranking.
void add_unique(std::vector<std::string>& out, std::string value) {
  for (const auto& v : out)
    if (v == value) return;
  out.push_back(std::move(value));
}

// Spliced as literals: every statement text is our own constant.
#define BREVANT_MUTATION_COLUMNS                                                                              \
  "id, source_entry_id, artifact_id, operation, destination_mailbox, idempotency_key, status, error_message, " \
  "created_at, started_at, completed_at"

// Reads by position, so the indexes must follow the column list above; a column added or moved
// there has to be changed here too.
RemoteMutation read_row(const storage::Row& r) {
  RemoteMutation m;
  m.id = r.get<std::int64_t>(0);
  m.source_entry_id = r.get<std::int64_t>(1);
  m.artifact_id = r.get<std::int64_t>(2);
  m.operation = r.get<std::string>(3);
  m.destination_mailbox = r.get<std::string>(4);
  m.idempotency_key = r.get<std::string>(5);
  m.status = r.get<std::string>(6);
  m.error_message = r.get<std::optional<std::string>>(7);
  m.created_at = r.get<UtcTime>(8);
  m.started_at = r.get<std::optional<UtcTime>>(9);
  m.completed_at = r.get<std::optional<UtcTime>>(10);
  return m;
}

std::optional<RemoteMutation> load(storage::Session& conn, std::int64_t id) {
  auto st = conn.prepare("SELECT " BREVANT_MUTATION_COLUMNS " FROM remote_mutations WHERE id = ?");
  st.bind_all(id);
  if (!st.step()) return std::nullopt;
  return read_row(st.row());
}

// The mutations joined to the account of their source entry.
#define BREVANT_MOVES_OF_ACCOUNT                        \
  " FROM remote_mutations m"                             \
  " JOIN mailbox_entries e ON e.id = m.source_entry_id" \
  " JOIN mailbox_epochs p ON p.id = e.epoch_id"         \
  " JOIN mailboxes b ON b.id = p.mailbox_id"            \
  " JOIN accounts a ON a.id = b.account_id"

}  // namespace

// The base class is initialised first, so the message is joined from the list before the list is
// moved into the member.
RemoteMoveAccountRequiredError::RemoteMoveAccountRequiredError(std::vector<std::string> accounts)
    : ValueError("该邮件在多个账户都有可操作的远程位置，请指定 account: " + join(accounts)),
      accounts_(std::move(accounts)) {}

// The account is normalised but the destination goes in unchanged, so two spellings of a mailbox
// name give two keys. Entry 12 moved to Archive hashes "move:<account>:12:Archive".
std::string remote_move_idempotency_key(const std::string& account_email, std::int64_t source_entry_id,
                                        const std::string& destination_mailbox) {
  return crypto::sha256_hex("move:" + normalized_account(account_email) + ":" + std::to_string(source_entry_id) + ":" +
                    destination_mailbox);
}

// Mutexes passed in are kept by reference and must outlive the service. Other code that writes to
// the database or moves mail is kept apart from this service only if it uses the same mutexes.
RemoteMutationService::RemoteMutationService(storage::ArchiveDatabase& database,
                                             RemoteMutationClientResolver client_for, std::mutex* write_lock,
                                             std::mutex* activity_lock, const Clock& clock)
    : database_(database),
      client_for_(std::move(client_for)),
      write_lock_(write_lock ? *write_lock : own_write_lock_),
      activity_lock_(activity_lock ? *activity_lock : own_activity_lock_),
      clock_(clock) {}

// An account with several active copies is listed once, at the place of its best one. If account A
// has entry 5 in a plain folder and account B has entry 9 in its inbox, the answer is B, A.
std::vector<std::string> RemoteMutationService::active_accounts(storage::Session& conn, std::int64_t artifact_id) {
  auto st = conn.prepare(
      "SELECT a.email_address FROM mailbox_entries e"
      " JOIN mailbox_epochs p ON p.id = e.epoch_id"
      " JOIN mailboxes b ON b.id = p.mailbox_id"
      " JOIN accounts a ON a.id = b.account_id"
      " WHERE e.artifact_id = ? AND e.remote_state = 'active' AND p.status = 'active'"
      " ORDER BY CASE WHEN b.role = 'inbox' THEN 0 ELSE 1 END, e.id");
  st.bind_all(artifact_id);
  std::vector<std::string> out;
  for (const auto& row : st.rows()) add_unique(out, row.template get<std::string>(0));
  return out;
}

// Looks at past moves whatever their status and ignores whether the source entry is still active.
// That lets a repeated request find its account after the message has left its old place.
std::vector<std::string> RemoteMutationService::historical_accounts(storage::Session& conn,
                                                                    std::int64_t artifact_id) {
  auto st = conn.prepare("SELECT a.email_address" BREVANT_MOVES_OF_ACCOUNT
                         " WHERE m.artifact_id = ? AND m.operation = 'move' ORDER BY m.id DESC");
  st.bind_all(artifact_id);
  std::vector<std::string> out;
  for (const auto& row : st.rows()) add_unique(out, row.template get<std::string>(0));
  return out;
}

// Takes the newest move to this destination by id, in any status; the caller decides what the
// status means.
std::optional<RemoteMutation> RemoteMutationService::find_move(storage::Session& conn, std::int64_t artifact_id,
                                                               const std::string& account,
                                                               const std::string& destination) {
  auto st = conn.prepare("SELECT m.id" BREVANT_MOVES_OF_ACCOUNT
                         " WHERE m.artifact_id = ? AND a.email_address = ? AND m.destination_mailbox = ?"
                         " AND m.operation = 'move' ORDER BY m.id DESC LIMIT 1");
  st.bind_all(artifact_id, account, destination);
  auto id = st.first<std::int64_t>();
  if (!id) return std::nullopt;
  return load(conn, *id);
}

// Finds the row for this move or creates it, in one write transaction, and returns it in its
// current status. Only a row that comes back "queued" may go on to claim. The caller holds
// write_lock.
RemoteMutation RemoteMutationService::enqueue(storage::Session& conn, std::int64_t artifact_id,
                                              const std::string& account, const std::string& destination) {
  auto tx = conn.begin_write();
  // The source: an active copy outside the destination, inbox copies first.
  auto st = conn.prepare(
      "SELECT e.id FROM mailbox_entries e"
      " JOIN mailbox_epochs p ON p.id = e.epoch_id"
      " JOIN mailboxes b ON b.id = p.mailbox_id"
      " JOIN accounts a ON a.id = b.account_id"
      " WHERE e.artifact_id = ? AND a.email_address = ? AND e.remote_state = 'active' AND p.status = 'active'"
      " AND b.remote_name <> ? AND b.remote_wire IS NOT ''"
      " ORDER BY CASE WHEN b.role = 'inbox' THEN 0 ELSE 1 END, e.id LIMIT 1");
  // The test IS NOT '' lets a null remote_wire through, for which claim falls back to the mailbox
  // name; <> '' would drop those rows. An empty remote_wire marks a folder that cannot be
  // addressed, so its entries are no source.
  st.bind_all(artifact_id, account, destination);
  auto entry_id = st.first<std::int64_t>();
  if (!entry_id) {
    // Every active copy is already in the destination: an earlier move there
    // is the answer.
    if (auto previous = find_move(conn, artifact_id, account, destination)) return *previous;
    throw ValueError(kNoActiveLocation);
  }
  // A move is reused only from the same source entry (the key names it): a
  // copy that came back to another mailbox since is a new location and gets
  // its own move.
  const std::string key = remote_move_idempotency_key(account, *entry_id, destination);
  // A row that is running, succeeded or unknown is returned as it stands, so asking again never
  // sends a second MOVE for the same source entry and destination.
  auto existing = conn.scalar<std::int64_t>("SELECT id FROM remote_mutations WHERE idempotency_key = ?", key);
  if (existing) {
    RemoteMutation row = *load(conn, *existing);
    if (row.status == "failed") {
      // "failed" means the server certainly changed nothing: asking again
      // may run it again.
      conn.execute(
          "UPDATE remote_mutations SET status = 'queued', error_message = NULL, started_at = NULL,"
          " completed_at = NULL WHERE id = ? AND status = 'failed'",
          row.id);
      // Read again so that the caller sees "queued" and goes on to claim it; the copy in hand
      // still says "failed".
      row = *load(conn, row.id);
    }
    tx.commit();
    return row;
  }
  conn.execute(
      "INSERT INTO remote_mutations (source_entry_id, artifact_id, operation, destination_mailbox,"
      " idempotency_key, status) VALUES (?, ?, 'move', ?, ?, 'queued')",
      *entry_id, artifact_id, destination, key);
  // The id must be taken before any other insert on this connection. The row is then loaded to
  // pick up the columns the INSERT does not name, such as created_at.
  const std::int64_t id = conn.last_insert_rowid();
  RemoteMutation row = *load(conn, id);
  tx.commit();
  return row;
}

// Takes a queued operation for execution and returns the data for the command, or nothing if the
// row is missing or not queued. The caller holds write_lock.
std::optional<MoveSnapshot> RemoteMutationService::claim(storage::Session& conn, std::int64_t operation_id) {
  auto tx = conn.begin_write(storage::CommitSync::full);
  conn.execute(
      "UPDATE remote_mutations SET status = 'running', started_at = ?, error_message = NULL"
      " WHERE id = ? AND status = 'queued'",
      format_db_time(clock_.now()), operation_id);
  // The status test in the UPDATE makes the claim exclusive: of two attempts on one row the first
  // changes 1 row and the second 0. Leaving without a commit loses nothing here.
  if (conn.changes() != 1) return std::nullopt;
  // The commands name each folder by the bytes its mailbox was listed as (a
  // row stored before they were kept, by its name): the source is the
  // folder the entry was read from, whatever another spelling reads as.
  auto st = conn.prepare(
      "SELECT m.id, m.source_entry_id, a.email_address, COALESCE(b.remote_wire, b.remote_name),"
      " p.uid_validity, e.imap_uid,"
      " COALESCE((SELECT NULLIF(d.remote_wire, '') FROM mailboxes d WHERE d.account_id = b.account_id"
      " AND d.remote_name = m.destination_mailbox), m.destination_mailbox) FROM remote_mutations m"
      " LEFT JOIN mailbox_entries e ON e.id = m.source_entry_id"
      " LEFT JOIN mailbox_epochs p ON p.id = e.epoch_id"
      " LEFT JOIN mailboxes b ON b.id = p.mailbox_id"
      " LEFT JOIN accounts a ON a.id = b.account_id"
      " WHERE m.id = ?");
  st.bind_all(operation_id);
  if (!st.step()) throw RuntimeError("远程操作快照不完整");
  const auto row = st.row();
  // The left joins give null where a link of the chain is absent, and columns 2 to 5 depend on
  // those links. The throw comes before the commit, so the claim is not kept. Column 6 falls back
  // to the stored destination name and needs no check. An empty source name is not null and
  // passes; run_snapshot deals with it.
  for (int c = 2; c <= 5; ++c)
    if (row.is_null(c)) throw RuntimeError("远程操作快照不完整");
  MoveSnapshot s{.operation_id = row.get<std::int64_t>(0),
                 .source_entry_id = row.get<std::int64_t>(1),
                 .account_email = row.get<std::string>(2),
                 .source_mailbox = row.get<std::string>(3),
                 .uid_validity = row.get<std::string>(4),
                 .uid = row.get<std::int64_t>(5),
                 .destination_mailbox = row.get<std::string>(6)};
  // The claim is on disk before MOVE can be sent: a crash from here on is
  // found "running" at the next start and settled as "unknown".
  tx.commit();
  return s;
}

// Stores the outcome of a claimed operation and, on success, retires the source location in the
// same transaction. It locks write_lock itself, and a std::mutex cannot be locked twice by one
// thread, so no caller may hold it.
RemoteMutation RemoteMutationService::finish(std::int64_t operation_id, const std::string& status,
                                             const std::optional<std::string>& error_message) {
  std::lock_guard write(write_lock_);
  auto conn = database_.session();
  auto tx = conn.begin_write();
  auto row = load(conn, operation_id);
  if (!row) throw RuntimeError("远程操作记录不存在");
  // Only a running row can be settled. A row that already has an outcome is returned as stored, so
  // the first outcome recorded stands.
  if (row->status != "running") return *row;
  const std::string now = format_db_time(clock_.now());
  conn.execute("UPDATE remote_mutations SET status = ?, error_message = ?, completed_at = ? WHERE id = ?", status,
               error_message, now, operation_id);
  // Only a confirmed move changes the location. After "failed" or "unknown" the source entry keeps
  // its state, because the server copy may still be there.
  if (status == "succeeded") {
    auto st = conn.prepare("SELECT epoch_id, imap_uid FROM mailbox_entries WHERE id = ?");
    st.bind_all(row->source_entry_id);
    if (!st.step()) throw RuntimeError("远程操作源位置不存在");
    const std::int64_t epoch_id = st.row().get<std::int64_t>(0);
    const std::int64_t uid = st.row().get<std::int64_t>(1);
    // The event needs the mailbox as well as the epoch. A throw here leaves before the commit, so
    // the new status is not stored without its event.
    auto mailbox_id = conn.scalar<std::int64_t>("SELECT mailbox_id FROM mailbox_epochs WHERE id = ?", epoch_id);
    if (!mailbox_id) throw RuntimeError("远程操作源位置的 epoch 记录不存在");
    conn.execute("UPDATE mailbox_entries SET remote_state = 'gone' WHERE id = ?", row->source_entry_id);
    conn.execute(
        "INSERT INTO location_events (artifact_id, mailbox_id, epoch_id, imap_uid, kind, source, created_at)"
        " VALUES (?, ?, ?, ?, 'vanished', 'mutation', ?)",
        row->artifact_id, *mailbox_id, epoch_id, uid, now);
  }
  RemoteMutation out = *load(conn, operation_id);
  tx.commit();
  return out;
}

// Runs one claimed move and records how it ended. C++ takes the first handler that matches, so the
// specific errors must stay ahead of Error: the two remote ones prove that nothing was moved and
// give "failed", while everything else leaves the result open and gives "unknown".
RemoteMutation RemoteMutationService::run_snapshot(const MoveSnapshot& s, std::stop_token stop) {
  try {
    if (stop.stop_requested()) throw CancelledError(kCancelledMessage);
    auto client = client_for_(s.account_email);
    if (!client) throw RuntimeError("账户 " + s.account_email + " 没有可用的 IMAP 客户端");
    // Its mailbox's folder turned out to be another (a new MAILBOXID): the
    // message has no place on the server to move it from.
    if (s.source_mailbox.empty()) return finish(s.operation_id, "failed", kNoActiveLocation);
    // The UID has a meaning only under its UIDVALIDITY, so both go to the client together.
    client->move_message(s.source_mailbox, s.uid_validity, s.uid, s.destination_mailbox, stop);
  } catch (const remote::RemotePreconditionError& e) {
    return finish(s.operation_id, "failed", e.message());
  } catch (const remote::RemoteNotSentError& e) {
    // Refused before MOVE went out (connect, login, SELECT): nothing moved.
    return finish(s.operation_id, "failed", e.message());
  } catch (const CancelledError&) {
    // The outcome is stored before the exception goes on, so a cancelled caller gets no row back
    // but can still read it with get.
    finish(s.operation_id, "unknown", std::string("CancelledError: ") + kCancelledMessage);
    throw;
  } catch (const Error& e) {
    return finish(s.operation_id, "unknown", e.describe());
  } catch (const std::exception& e) {
    return finish(s.operation_id, "unknown", std::string("Error: ") + e.what());
  }
  // Stands outside the try block, so a database error while storing the success is not caught and
  // recorded as "unknown". It reaches the caller, and the row stays running until the start-up
  // recovery.
  return finish(s.operation_id, "succeeded", std::nullopt);
}

// Works in two database steps with the mailbox listing between them, because write_lock must not
// be held during network calls. The first step only picks an account; the second checks the facts
// again, then queues and claims in one hold of the lock. The command follows once the lock is
// free.
RemoteMutation RemoteMutationService::move_artifact(std::int64_t artifact_id, const std::string& target_role,
                                                    std::optional<std::string> account_email,
                                                    std::stop_token stop) {
  if (target_role != "archive" && target_role != "trash" && target_role != "junk" && target_role != "inbox")
    throw ValueError("远程目标只允许 archive/trash/junk/inbox");
  // An absent account means "choose for me"; one that is present but blank after trimming is an
  // error, not a request to choose.
  std::optional<std::string> given;
  if (account_email) {
    given = normalized_account(*account_email);
    if (given->empty()) throw ValueError("account 不能为空");
  }
  database_.initialize();
  // Held until the function returns, so it also covers the mailbox listing and the command itself.
  std::lock_guard activity(activity_lock_);

  std::string account;
  {
    std::lock_guard write(write_lock_);
    auto conn = database_.session();
    auto active = active_accounts(conn, artifact_id);
    // Two active accounts without a choice is an error, as either copy could be meant. One active
    // account is used directly, and with none the past moves decide by the same rule.
    if (!given && active.size() > 1) throw RemoteMoveAccountRequiredError(active);
    // A named account is taken without checking that it holds a copy; the second step does that.
    if (given) {
      account = *given;
    } else if (!active.empty()) {
      account = active.front();
    } else {
      auto historical = historical_accounts(conn, artifact_id);
      if (historical.size() > 1) throw RemoteMoveAccountRequiredError(historical);
      if (historical.empty()) throw ValueError(kNoActiveLocation);
      account = historical.front();
    }
  }

  auto client = client_for_(account);
  if (!client) throw RuntimeError("账户 " + account + " 没有可用的 IMAP 客户端");
  std::string destination;
  bool found = false;
  // The first selectable mailbox with the role wins, in the order the client lists them.
  for (const auto& box : client->discover_mailboxes(stop)) {
    if (box.selectable && box.role == target_role) {
      destination = box.name;
      found = true;
      break;
    }
  }
  if (!found) throw ValueError("邮箱服务商未公布 " + target_role + " 目录");

  std::optional<MoveSnapshot> snapshot;
  std::int64_t operation_id = 0;
  {
    std::lock_guard write(write_lock_);
    auto conn = database_.session();
    // write_lock was free during the listing, so copies may have appeared or vanished since. The
    // ambiguity test is repeated for the same reason.
    auto active = active_accounts(conn, artifact_id);
    if (!given && active.size() > 1) throw RemoteMoveAccountRequiredError(active);
    bool holds = false;
    for (const auto& a : active) holds = holds || a == account;
    RemoteMutation op;
    // The account has no active copy any more, so only an earlier move to this destination can
    // answer. After a successful move to trash, a repeat of the request returns that succeeded
    // row. A failed row is returned too, since there is no source left to run it from.
    if (!holds) {
      auto previous = find_move(conn, artifact_id, account, destination);
      if (!previous) throw ValueError(kNoActiveLocation);
      if (previous->status != "queued") return *previous;
      op = *previous;
    } else {
      op = enqueue(conn, artifact_id, account, destination);
      // enqueue has already put a failed row back to "queued", so what returns here is running,
      // succeeded or unknown and must not be sent again.
      if (op.status != "queued") return op;
    }
    operation_id = op.id;
    snapshot = claim(conn, operation_id);
  }
  // No snapshot means the row was not queued at the claim, so its present state is the answer.
  if (!snapshot) return get(operation_id);
  return run_snapshot(*snapshot, stop);
}

std::vector<std::string> RemoteMutationService::account_candidates(std::int64_t artifact_id) {
  database_.initialize();
  auto conn = database_.session();
  // The read transaction makes both queries see the same state of the database, so a move
  // finishing between them cannot make the account drop out of both lists.
  auto tx = conn.begin_read();
  auto active = active_accounts(conn, artifact_id);
  if (!active.empty()) return active;
  return historical_accounts(conn, artifact_id);
}

// Shares the claim and run steps with move_artifact but does no choosing. The inner scope frees
// write_lock before run_snapshot, whose finish locks it again.
RemoteMutation RemoteMutationService::execute(std::int64_t operation_id, std::stop_token stop) {
  database_.initialize();
  std::lock_guard activity(activity_lock_);
  std::optional<MoveSnapshot> snapshot;
  {
    std::lock_guard write(write_lock_);
    auto conn = database_.session();
    snapshot = claim(conn, operation_id);
  }
  if (!snapshot) return get(operation_id);
  return run_snapshot(*snapshot, stop);
}

// Takes neither lock, so a status can be read while a move is waiting on the server; it then shows
// "running".
RemoteMutation RemoteMutationService::get(std::int64_t operation_id) {
  database_.initialize();
  auto conn = database_.session();
  auto row = load(conn, operation_id);
  if (!row) throw ValueError("远程操作不存在: " + std::to_string(operation_id));
  return *row;
}

std::int64_t RemoteMutationService::recover_interrupted(storage::ArchiveDatabase& database, const Clock& clock) {
  return recover_interrupted_remote_moves(database, clock);
}

}  // namespace brevant::management
