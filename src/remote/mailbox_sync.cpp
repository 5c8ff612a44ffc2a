#include "remote/mailbox_sync.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "archive/internal/mime_address.h"
#include "archive/mime_parser.h"
#include "archive/mime_tree.h"
#include "remote/mailbox_names.h"
#include "storage/errors.h"
#include "storage/sqlite.h"
#include "storage/write_lock.h"
#include "storage/writers.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/tasks.h"
#include "utils/unicode.h"

namespace brevant::remote {

using storage::Id;

namespace {

std::string normalized_account(const std::string& email) { return unicode::to_lower(unicode::trim(email)); }

std::string describe_any(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->describe();
  return std::string("RuntimeError: ") + e.what();
}

// What archiving one message takes in the database at most, worked out
// from its bytes before it is parsed. Its text (the header and every text
// part, as written: decoding makes no more of it) lies in the message row
// and again in the search index's own copy; the index takes up to five
// bytes a character (text of words that never repeat; prose takes about
// two, Chinese less than one); the log keeps a copy of every page written
// until a checkpoint, so all that twice; and each commit rewrites a few
// pages of its own. Attachments other than text take only their file.
std::int64_t rows_room(const Bytes& raw) {
  constexpr std::int64_t kIndexPerCharacter = 5, kPagesPerCommit = 16384;
  const std::string_view bytes = raw.view();
  std::int64_t text = 0, characters = 0;
  const auto count = [&](std::size_t begin, std::size_t end) {
    text += static_cast<std::int64_t>(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const auto byte = static_cast<unsigned char>(bytes[i]);
      if (byte < 0x80 || byte > 0xBF) ++characters;  // not a UTF-8 continuation byte
    }
  };
  const archive::MimeTree tree = archive::MimeTree::parse(raw);
  for (const archive::MimeNode& node : tree.nodes()) {
    count(node.begin, node.body_begin);
    if (!node.is_container() && node.content_type.starts_with("text/")) count(node.body_begin, node.end);
  }
  return 2 * (2 * text + kIndexPerCharacter * characters) + kPagesPerCommit;
}

// The room the sync's writing under way takes, looked at before it writes:
// a batch's mail files in whole blocks and their rows (rows_room), and a
// log's room (all a run's own rows take before its first batch). A full
// disk met meanwhile, whatever failed to write, is said with these figures.
// With the database on another disk than the files, the one with less to
// spare is the one said.
files::DiskRoom sync_room(const std::filesystem::path& store, const std::filesystem::path& database,
                          std::span<const archive::IngestItem> items) {
  constexpr std::int64_t kLogRoom = 1048576;
  constexpr const char* kWhat = "同步邮件";
  const std::int64_t block = files::block_size(store);
  std::int64_t file_room = 0, row_room = kLogRoom;
  for (const auto& item : items) {
    const auto size = static_cast<std::int64_t>(item.raw->size());
    file_room += (size + block - 1) / block * block;
    row_room += rows_room(*item.raw);
  }
  if (files::same_file_system(store, database)) return files::DiskRoom(store, file_room + row_room, kWhat);
  files::DiskRoom files_disk(store, file_room, kWhat), rows_disk(database, row_room, kWhat);
  const auto spare = [](const files::DiskRoom& room, std::int64_t needed) {
    return room.free().value_or(std::numeric_limits<std::int64_t>::max()) - needed;
  };
  return spare(files_disk, file_room) <= spare(rows_disk, row_room) ? files_disk : rows_disk;
}

// The header section: everything before the first empty line, with the line
// break that ends the last field.
Bytes header_section(const Bytes& raw) {
  const std::string_view text = raw.view();
  std::size_t end = text.size();
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    const std::size_t next = nl + 1;
    if (next < text.size() && text[next] == '\n') {
      end = next;
      break;
    }
    if (next + 1 < text.size() && text[next] == '\r' && text[next + 1] == '\n') {
      end = next;
      break;
    }
    pos = next;
  }
  Bytes out(text.substr(0, end));
  out.append("\r\n");
  return out;
}

// The note of a run that held its cursor: the unreadable UIDs of the batch.
std::string unreadable_held_text(const std::vector<std::int64_t>& uids) {
  std::string list;
  for (std::int64_t uid : uids) list += (list.empty() ? "" : ",") + std::to_string(uid);
  return fmt::format(fmt::runtime(kUnreadableHeldMessage), list);
}

// The UIDs a held run's note names; empty for any other text.
std::set<std::int64_t> held_uids(const std::string& note) {
  const std::string_view format(kUnreadableHeldMessage);
  const std::size_t slot = format.find("{}");
  const std::string_view head = format.substr(0, slot), tail = format.substr(slot + 2);
  std::string_view text(note);
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return {};
  text = text.substr(head.size(), text.size() - head.size() - tail.size());
  std::set<std::int64_t> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::int64_t uid = 0;
    const std::string_view part = text.substr(0, comma);
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), uid);
    if (ec != std::errc() || end != part.data() + part.size()) return {};
    out.insert(uid);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// How many runs of the epoch just before `run_id`, in a row, held their
// cursor with `uid` unreadable.
int runs_held_with(storage::ArchiveDatabase& database, Id epoch_id, Id run_id, std::int64_t uid) {
  storage::Session session = database.session();
  auto stmt = session.prepare(
      "SELECT status, error_message FROM sync_runs WHERE epoch_id = ? AND id < ? ORDER BY id DESC LIMIT ?");
  stmt.bind_all(epoch_id, run_id, kUnreadableRunsBeforePass);
  int count = 0;
  while (stmt.step()) {
    const auto note = stmt.row().get<storage::OptText>(1);
    if (stmt.row().get<std::string>(0) != "succeeded" || !note || !held_uids(*note).contains(uid)) break;
    ++count;
  }
  return count;
}

// A fetched batch with what this run makes of it: the messages to archive,
// already being stored and parsed, and the counts of the ones it passes.
struct TakenBatch {
  std::int64_t after = 0;  // where the fetch started
  // Owned apart, so the items' pointers into its messages survive moves.
  std::unique_ptr<FetchResult> fetch;
  std::vector<std::int64_t> listed;  // UIDs listed above `after`, ascending
  // Set only when the batch passed the epoch and UID-order checks.
  bool selected = false;
  std::vector<archive::IngestItem> items;
  archive::PreparingBatch preparing;
  std::int64_t processed = 0;
  std::int64_t skipped_oversized = 0, skipped_blocked = 0, skipped_expired = 0;
  // A UID listed but not returned that holds the cursor, and the unreadable
  // UIDs from it on; the ones before it unreadable in enough runs in a row.
  std::optional<std::int64_t> hold;
  std::vector<std::int64_t> held;
  std::set<std::int64_t> passable;
  // The room its archiving takes, as the disk was before its first file.
  std::optional<files::DiskRoom> room;
};

// Active entries of the epoch with a UID at or below `uid`. Both counts are
// read from an index (all active ones, less the few above the cursor), not
// from every entry row.
std::int64_t active_entries_upto(storage::ArchiveDatabase& database, Id epoch_id, std::int64_t uid) {
  storage::Session session = database.session();
  const std::int64_t all =
      session.scalar<std::int64_t>("SELECT COUNT(*) FROM mailbox_entries WHERE epoch_id = ? AND remote_state = 'active'",
                                   epoch_id)
          .value_or(0);
  const std::int64_t above = session
                                 .scalar<std::int64_t>(
                                     "SELECT COUNT(*) FROM mailbox_entries WHERE epoch_id = ? AND imap_uid > ? "
                                     "AND +remote_state = 'active'",
                                     epoch_id, uid)
                                 .value_or(0);
  return all - above;
}

// One fetch running ahead of the batch being archived, on the service's
// fetch thread. Its destructor waits for a fetch still running, so the remote
// client is never used by two threads and never after the run has ended.
class FetchAhead {
 public:
  using Fetch = std::function<TakenBatch(std::int64_t after_uid)>;
  FetchAhead(tasks::SerialExecutor& executor, Fetch fetch) : executor_(executor), fetch_(std::move(fetch)) {}
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;
  ~FetchAhead() {
    if (pending_.valid()) pending_.wait();
  }

  // Starts fetching the batch after `after_uid` (at most one at a time).
  void start(std::int64_t after_uid) {
    if (pending_.valid()) throw RuntimeError("a fetch is already running ahead");
    pending_ = executor_.submit([this, after_uid] { return fetch_(after_uid); });
  }
  // The started batch; its error if the fetch failed.
  TakenBatch take() {
    if (!pending_.valid()) throw RuntimeError("no fetch was started");
    return pending_.get();
  }

 private:
  tasks::SerialExecutor& executor_;
  Fetch fetch_;
  std::future<TakenBatch> pending_;
};

// Every active epoch of the mailbox but `keep` ends: its active entries
// become gone, each with a "vanished" event of source "sync". Their
// locations can no longer be verified (another UIDVALIDITY, or the mailbox
// is no longer listed).
void supersede_epochs(storage::Session& session, Id mailbox_id, Id keep, const std::string& now) {
  std::vector<Id> epochs;
  {
    auto stmt = session.prepare("SELECT id FROM mailbox_epochs WHERE mailbox_id = ? AND status = 'active' AND id != ?");
    stmt.bind_all(mailbox_id, keep);
    for (const auto& row : stmt.rows()) epochs.push_back(row.get<Id>(0));
  }
  for (Id epoch : epochs) {
    session.execute(
        "INSERT INTO location_events (artifact_id, mailbox_id, epoch_id, imap_uid, kind, source, created_at)\n"
        "SELECT artifact_id, ?, epoch_id, imap_uid, 'vanished', 'sync', ? FROM mailbox_entries\n"
        "WHERE epoch_id = ? AND remote_state = 'active' ORDER BY imap_uid",
        mailbox_id, now, epoch);
    session.execute("UPDATE mailbox_entries SET remote_state = 'gone' WHERE epoch_id = ? AND remote_state = 'active'",
                    epoch);
    session.execute("UPDATE mailbox_epochs SET status = 'superseded', ended_at = ? WHERE id = ?", now, epoch);
  }
}

// A mailbox no longer listed (or whose folder is another now) gives up its
// locations: should the folder come back under the same UIDVALIDITY, its
// first run binds what is still there from the first UID, whichever pass
// that is.
void give_up_mailbox(storage::Session& session, Id mailbox_id, const std::string& now) {
  session.execute("UPDATE mailbox_epochs SET last_fetched_uid = 0 WHERE mailbox_id = ? AND status = 'active'",
                  mailbox_id);
  supersede_epochs(session, mailbox_id, 0, now);
}

// How many messages of one mailbox the server has delivered in a run, told
// as each arrives (on the fetch thread) and after each batch (on the run's),
// never less than told before.
class DeliveredCount {
 public:
  explicit DeliveredCount(const std::function<void(std::int64_t)>& report) : report_(report) {}
  void arrived() { tell(received_.fetch_add(1) + 1); }
  // After a batch: the run's count of the messages it took.
  void batch_done(std::int64_t fetched) { tell(std::max(fetched, received_.load())); }

 private:
  void tell(std::int64_t count) {
    if (!report_) return;
    std::lock_guard lock(mutex_);
    if (count <= told_) return;
    told_ = count;
    report_(count);
  }

  const std::function<void(std::int64_t)>& report_;
  std::atomic<std::int64_t> received_{0};
  std::mutex mutex_;
  std::int64_t told_ = 0;
};

}  // namespace

tasks::SerialExecutor& MailboxSyncService::fetcher() {
  std::call_once(fetcher_once_, [this] { fetcher_ = std::make_unique<tasks::SerialExecutor>("sync-fetch"); });
  return *fetcher_;
}

MailboxSyncService::~MailboxSyncService() = default;

struct MailboxSyncService::RunStart {
  Id mailbox_id = 0;
  std::string mailbox_name;  // the archive's name of the mailbox
  Id epoch_id = 0;
  Id run_id = 0;
  std::int64_t cursor = 0;
  bool baseline_done = false;
};

MailboxSyncService::MailboxSyncService(storage::ArchiveDatabase& database, archive::ArchiveService& archive,
                                       RemoteArchiveClient& remote, std::mutex& write_lock, std::mutex& activity_lock,
                                       MailboxSyncOptions options, const Clock& clock)
    : database_(database),
      archive_(archive),
      remote_(remote),
      write_lock_(write_lock),
      activity_lock_(activity_lock),
      options_(std::move(options)),
      clock_(clock),
      account_(normalized_account(remote.account_email())) {
  if (options_.batch_size <= 0) throw ValueError("batch_size 必须为正整数");
  if (options_.max_message_bytes && *options_.max_message_bytes <= 0) throw ValueError("max_message_bytes 必须为正整数");
  if (options_.retention_days < 0) throw ValueError("retention_days 不能为负数");
}

std::vector<std::string> MailboxSyncService::sender_addresses(const Bytes& raw) {
  std::vector<std::string> out;
  try {
    const Bytes headers = header_section(raw);
    const archive::MimeTree tree = archive::MimeTree::parse(headers);
    for (std::string_view value : tree.header_values(tree.root(), "From")) {
      const std::string decoded = archive::decode_header_strict(archive::unfold_raw(value));
      for (const auto& mailbox : archive::internal::split_address_list(decoded)) {
        std::string address = unicode::to_lower(unicode::trim(mailbox.address));
        if (!address.empty()) out.push_back(std::move(address));
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

MailboxSyncError::MailboxSyncError(std::vector<SyncSummary> summaries, std::vector<MailboxFailure> failures,
                                   std::int64_t not_synced, bool disk_full)
    : RuntimeError([&] {
        std::string text;
        for (const auto& f : failures) {
          if (!text.empty()) text += "；";
          text += "邮箱目录 " + f.mailbox_name + " 同步失败: " + f.error;
        }
        if (not_synced > 0) text += "；其后 " + std::to_string(not_synced) + " 个邮箱目录未同步";
        return text;
      }()),
      summaries_(std::move(summaries)),
      failures_(std::move(failures)),
      disk_full_(disk_full) {}

std::vector<SyncSummary> MailboxSyncService::sync_all(std::stop_token stop, const SyncProgressCallback& progress) {
  std::lock_guard activity(activity_lock_);
  auto binding = database_.bind_operation();
  std::vector<RemoteMailboxInfo> listed = discover(stop);
  settle_listing(listed);
  std::vector<RemoteMailboxInfo> selectable;
  for (auto& mb : listed) {
    if (mb.selectable) selectable.push_back(std::move(mb));
  }
  std::vector<SyncSummary> summaries;
  std::vector<MailboxFailure> failures;
  std::exception_ptr first_error;
  bool disk_full = false;
  std::int64_t not_synced = 0;
  bool ended = false;
  SyncProgress state;
  state.total_mailboxes = static_cast<std::int64_t>(selectable.size());
  // While a mailbox is fetched: what the server delivered of it so far.
  const std::function<void(std::int64_t)> delivered = [&](std::int64_t count) {
    SyncProgress now = state;
    now.fetched_total += count;
    progress(now);
  };
  for (std::size_t i = 0; i < selectable.size(); ++i) {
    const RemoteMailboxInfo& mb = selectable[i];
    state.current_mailbox = mb.name;
    if (progress) progress(state);
    SyncSummary summary;
    auto take = [&] {
      state.fetched_total += summary.fetched_count;
      state.skipped_blocked_total += summary.skipped_blocked;
      state.skipped_oversized_total += summary.skipped_oversized;
      state.skipped_expired_total += summary.skipped_expired;
      state.skipped_unreadable_total += summary.skipped_unreadable;
      summaries.push_back(std::move(summary));
    };
    try {
      sync_mailbox_locked(mb, stop, progress ? delivered : std::function<void(std::int64_t)>(), summary);
      take();
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      if (gone_meanwhile(mb, e, stop)) {
        // Deleted or renamed since the listing: that ends this folder, not
        // the pass; what its run archived counts (its new name, if any, is
        // read by the next pass).
        log::get("remote")->warn("邮箱目录 {} 在同步期间已从服务器上消失: {}", mb.name, describe_any(e));
        if (summary.run_id != 0) take();
        state.completed_mailboxes += 1;
        continue;
      }
      // One mailbox's fault (a name the server refuses, a broken answer)
      // must not keep the mailboxes after it from ever being archived.
      const auto* full = dynamic_cast<const DiskFullError*>(&e);
      disk_full = disk_full || full;
      failures.push_back({mb.name, full ? full->message() : describe_any(e)});
      log::get("remote")->warn("邮箱目录 {} 同步失败: {}", mb.name, failures.back().error);
      if (!first_error) first_error = std::current_exception();
      if (is_account_unreachable(e) || dynamic_cast<const storage::ArchiveReplacedError*>(&e)) {
        not_synced = static_cast<std::int64_t>(selectable.size() - i - 1);
        ended = true;
        break;
      }
    }
    state.completed_mailboxes += 1;
  }
  // Unreachable from the first mailbox on: nothing was synced, and the
  // error is the account's, not a mailbox's.
  if (ended && failures.size() == 1 && summaries.empty()) std::rethrow_exception(first_error);
  // Every listed folder was read: a mailbox whose folder another took and
  // that none turned out to be is gone.
  if (failures.empty()) give_up_detached();
  state.current_mailbox.reset();
  if (progress) progress(state);
  if (!failures.empty()) {
    throw MailboxSyncError(std::move(summaries), std::move(failures), not_synced, disk_full);
  }
  return summaries;
}

SyncSummary MailboxSyncService::sync_mailbox(const RemoteMailboxInfo& mailbox, std::stop_token stop) {
  std::lock_guard activity(activity_lock_);
  auto binding = database_.bind_operation();
  return sync_mailbox_locked(mailbox, stop);
}

std::optional<SyncSummary> MailboxSyncService::sync_named_mailbox(const std::string& name, std::stop_token stop) {
  std::lock_guard activity(activity_lock_);
  auto binding = database_.bind_operation();
  std::vector<RemoteMailboxInfo> listed = discover(stop);
  settle_listing(listed);
  for (const auto& mb : listed) {
    if (mb.selectable && mb.name == name) return sync_mailbox_locked(mb, stop);
  }
  return std::nullopt;
}

SyncSummary MailboxSyncService::sync_mailbox_locked(const RemoteMailboxInfo& mailbox, std::stop_token stop,
                                                    const std::function<void(std::int64_t)>& delivered) {
  SyncSummary summary;
  sync_mailbox_locked(mailbox, stop, delivered, summary);
  return summary;
}

void MailboxSyncService::sync_mailbox_locked(const RemoteMailboxInfo& mailbox, std::stop_token stop,
                                             const std::function<void(std::int64_t)>& delivered,
                                             SyncSummary& summary) {
  auto logger = log::get("remote");
  tasks::check_cancelled(stop);
  // An error here leaves no run row.
  const std::string& address = mailbox_address(mailbox);
  const RemoteMailboxState state = remote_.mailbox_state(address, stop);
  const std::string& uid_validity = state.uid_validity;

  // What a full disk is said with: the room of the writing under way.
  const std::filesystem::path store = archive_.blob_store().root();
  const std::filesystem::path database_dir = database_.db_path().parent_path();
  files::DiskRoom room = sync_room(store, database_dir, {});
  RunStart run;
  try {
    std::unique_lock lock(write_lock_);
    storage::WriteLockHeld held(lock);
    run = start_run(mailbox, state, held);
  } catch (const std::exception& e) {
    room.rethrow_if_full(e);
    throw;
  }

  summary.mailbox_name = run.mailbox_name;
  summary.uid_validity = uid_validity;
  summary.start_uid = run.cursor;
  summary.end_uid = run.cursor;
  summary.run_id = run.run_id;

  try {
    // Fixed at run start: a run that began as the baseline binds everything as
    // baseline, and the retention cut-off does not move at midnight.
    const std::string event_source = run.baseline_done ? "sync" : "sync_baseline";
    std::optional<std::chrono::year_month_day> cutoff;
    if (options_.retention_days > 0) {
      const auto today = std::chrono::floor<std::chrono::days>(clock_.now());
      cutoff = std::chrono::year_month_day(today - std::chrono::days(options_.retention_days));
    }
    const std::set<std::string> blocked = options_.blocked_senders ? options_.blocked_senders() : std::set<std::string>{};

    std::int64_t cursor = run.cursor;
    std::int64_t fetched = 0;
    DeliveredCount count(delivered);
    const MessageDelivered arrived = [&count] { count.arrived(); };
    // What the run makes of the batch after `after` (where the fetch starts:
    // the cursor, or past UIDs still waiting to be passed): the checks and
    // skip rules below, and the messages to archive handed to the archive's
    // workers at once, so the next batch is stored and parsed while this one
    // is published.
    auto select = [&](std::int64_t after) {
      TakenBatch taken;
      taken.after = after;
      taken.fetch = std::make_unique<FetchResult>(
          remote_.fetch_after(address, after, options_.batch_size, cutoff, stop, arrived));
      const FetchResult& batch = *taken.fetch;
      // UIDs the server listed for this batch (and any it answered for).
      {
        std::set<std::int64_t> listed;
        for (std::int64_t uid : batch.requested_uids)
          if (uid > after) listed.insert(uid);
        for (const auto& m : batch.messages)
          if (m.uid > after) listed.insert(m.uid);
        taken.listed.assign(listed.begin(), listed.end());
      }
      // The run fails on these when it takes the batch: nothing is stored.
      if (batch.state.uid_validity != uid_validity) return taken;
      std::int64_t previous = after;
      for (const auto& m : batch.messages) {
        if (m.uid <= previous) return taken;
        previous = m.uid;
      }
      taken.selected = true;

      // A UID listed but not returned may be a passing server fault: the
      // cursor stays before it until it was unreadable in
      // kUnreadableRunsBeforePass runs in a row (it is then `passable`).
      {
        std::size_t i = 0;
        for (std::int64_t uid : taken.listed) {
          while (i < batch.messages.size() && batch.messages[i].uid < uid) ++i;
          if (i < batch.messages.size() && batch.messages[i].uid == uid) continue;
          if (!taken.hold && runs_held_with(database_, run.epoch_id, run.run_id, uid) + 1 >= kUnreadableRunsBeforePass) {
            taken.passable.insert(uid);
            continue;
          }
          if (!taken.hold) taken.hold = uid;
          taken.held.push_back(uid);
        }
      }

      taken.items.reserve(batch.messages.size());
      // A fetched batch is archived and its cursor committed as a whole: a stop
      // takes effect at the next batch (it may arrive while the fetch ahead runs).
      for (const auto& m : batch.messages) {
        if (taken.hold && m.uid > *taken.hold) break;
        ++taken.processed;
        const auto& limit = options_.max_message_bytes;
        // The declared size may be missing or understated: the fetched length
        // counts too, so a large message is skipped instead of failing every run.
        if (limit && ((m.size && *m.size > *limit) || static_cast<std::int64_t>(m.raw.size()) > *limit)) {
          ++taken.skipped_oversized;
          continue;
        }
        if (!blocked.empty()) {
          bool is_blocked = false;
          for (const auto& address : sender_addresses(m.raw)) {
            if (blocked.contains(address)) {
              is_blocked = true;
              break;
            }
          }
          if (is_blocked) {
            ++taken.skipped_blocked;
            continue;
          }
        }
        if (cutoff && m.internal_date && m.internal_date->local_date() < *cutoff) {
          ++taken.skipped_expired;
          continue;
        }
        archive::RemoteMessageLocation location;
        location.account_email = account_;
        location.mailbox_name = run.mailbox_name;
        location.uid_validity = uid_validity;
        location.imap_uid = m.uid;
        location.mailbox_role = mailbox.role;
        location.flags = m.flags;
        if (m.internal_date) location.internal_date = m.internal_date->utc;
        location.event_source = event_source;
        taken.items.push_back({&m.raw, std::move(location)});
      }
      taken.room = sync_room(store, database_dir, taken.items);
      taken.preparing = archive_.prepare_batch(taken.items, write_lock_, {.max_bytes = options_.max_message_bytes});
      return taken;
    };

    // UIDs at or below a fetch position that the archive knows to be in the
    // mailbox: its active entries there when first needed, then every UID
    // the server delivered in this run.
    std::optional<std::int64_t> known;
    // Passable UIDs above the cursor with no UID delivered above them yet: a
    // UID the server listed but never delivered may not exist at all, and
    // passing it would put the cursor above every message still to come. The
    // cursor passes them once a later UID is delivered.
    std::vector<std::int64_t> waiting;
    std::vector<std::int64_t> held_in_batch;
    // The next batch is fetched, stored and parsed while this one is
    // published: at most one fetch runs ahead, and it ends before this call
    // does, whatever way it leaves.
    FetchAhead ahead(fetcher(), select);
    ahead.start(cursor);
    for (;;) {
      tasks::check_cancelled(stop);
      TakenBatch taken = ahead.take();
      if (taken.room) room = *taken.room;
      const FetchResult& batch = *taken.fetch;
      if (batch.state.uid_validity != uid_validity) {
        throw MailboxEpochChangedError(mailbox.name + " UIDVALIDITY 从 " + uid_validity + " 变为 " +
                                       batch.state.uid_validity);
      }
      const std::vector<std::int64_t>& listed = taken.listed;
      if (batch.messages.empty() && listed.empty()) break;
      if (!taken.selected) throw RuntimeError(kBadUidBatchMessage);

      // A mailbox of n messages holds n UIDs: with the ones known below the
      // batch, listed UIDs beyond the count cannot all exist, and none of
      // them moves the cursor (their messages are archived all the same).
      std::int64_t ceiling = std::numeric_limits<std::int64_t>::max();
      if (batch.exists && *batch.exists - taken.after < static_cast<std::int64_t>(listed.size())) {
        if (!known) known = active_entries_upto(database_, run.epoch_id, taken.after);
        const std::int64_t room = *batch.exists - *known;
        if (room < static_cast<std::int64_t>(listed.size())) ceiling = room <= 0 ? taken.after : listed[room - 1];
      }

      // The cursor passes each listed UID in order: delivered ones (stored or
      // skipped), and the passable ones waiting below a delivered one. It
      // stops at a UID held for a later run, and at the ceiling.
      std::int64_t next = cursor;
      std::int64_t passed = 0, delivered = 0;
      bool stopped = false, capped = false;
      for (std::int64_t uid : listed) {
        if (uid > ceiling) capped = true;
        if (capped || (taken.hold && uid >= *taken.hold)) {
          stopped = true;
          break;
        }
        if (taken.passable.contains(uid)) {
          waiting.push_back(uid);
          continue;
        }
        ++delivered;
        passed += static_cast<std::int64_t>(waiting.size());
        waiting.clear();
        next = uid;
      }
      if (known) *known += delivered;
      summary.skipped_oversized += taken.skipped_oversized;
      summary.skipped_blocked += taken.skipped_blocked;
      summary.skipped_expired += taken.skipped_expired;

      const std::int64_t batch_len =
          std::max<std::int64_t>(static_cast<std::int64_t>(batch.messages.size()), static_cast<std::int64_t>(listed.size()));
      // A batch that stops the cursor is the run's last: nothing is fetched after it.
      const bool more = !stopped && batch_len >= options_.batch_size;
      if (more) ahead.start(listed.back());

      for (const archive::IngestResult& result : archive_.ingest_batch(taken.items, taken.preparing, write_lock_,
                                                                       {.max_bytes = options_.max_message_bytes})) {
        if (result.artifact_created) summary.new_messages.push_back({result.artifact_id, mailbox.role, account_});
        if (result.entry_activated) {
          summary.appeared.push_back({result.artifact_id, mailbox.role, event_source, account_});
        }
      }

      if (passed > 0) {
        logger->warn("{}: {} UID(s) listed but not returned by the server in {} runs in a row, below UID {}; passing them",
                     mailbox.name, passed, kUnreadableRunsBeforePass, next);
        summary.skipped_unreadable += passed;
      }
      if (capped) {
        logger->warn("{}: the server lists more UIDs than its {} messages can hold; the cursor stays at or below UID {}",
                     mailbox.name, *batch.exists, ceiling);
      }
      held_in_batch = taken.held;
      fetched += taken.processed;
      cursor = next;
      {
        std::unique_lock lock(write_lock_);
        storage::WriteLockHeld held(lock);
        advance_cursor(run.epoch_id, run.run_id, cursor, fetched, held);
      }
      summary.end_uid = cursor;
      summary.fetched_count = fetched;
      count.batch_done(fetched);
      if (!more) break;
    }
    // What the cursor stopped before: passable UIDs with nothing delivered
    // above them, and the UIDs held in the last batch.
    waiting.insert(waiting.end(), held_in_batch.begin(), held_in_batch.end());
    if (!waiting.empty()) {
      logger->warn("{}: UID {} listed but not returned by the server; the cursor stays at {} for the next run",
                   mailbox.name, waiting.front(), cursor);
      summary.held_before_uid = waiting.front();
      summary.held_uids = std::move(waiting);
    }

    tasks::check_cancelled(stop);
    const std::set<std::int64_t> server_uids = remote_.list_uids(address, stop);
    const std::vector<std::int64_t> uids(server_uids.begin(), server_uids.end());
    {
      std::unique_lock lock(write_lock_);
      storage::WriteLockHeld held(lock);
      summary.gone_count = archive_.reconcile_epoch(run.epoch_id, uids, held);
      const std::optional<std::string> note =
          summary.held_before_uid ? std::optional(unreadable_held_text(summary.held_uids)) : std::nullopt;
      finish_run(run.run_id, "succeeded", note, false, held);
    }
    return;
  } catch (const CancelledError&) {
    try {
      std::unique_lock lock(write_lock_);
      storage::WriteLockHeld held(lock);
      finish_run(run.run_id, "cancelled", std::string("CancelledError: ") + kSyncCancelledMessage, true, held);
    } catch (const std::exception& e) {
      logger->error("{}: recording the cancelled sync run {} failed: {}", mailbox.name, run.run_id, e.what());
    }
    throw;
  } catch (const std::exception& e) {
    // A full disk, whatever failed to write, is said with the room.
    const bool full = files::is_disk_full(e, store);
    try {
      std::unique_lock lock(write_lock_);
      storage::WriteLockHeld held(lock);
      finish_run(run.run_id, "failed", full ? DiskFullError(room.text()).describe() : describe_any(e), true, held);
    } catch (const std::exception& inner) {
      logger->error("{}: recording the failed sync run {} failed: {}", mailbox.name, run.run_id, inner.what());
    }
    if (full) room.full();
    throw;
  }
}

bool MailboxSyncService::gone_meanwhile(const RemoteMailboxInfo& mailbox, const std::exception& error,
                                        std::stop_token stop) {
  // Only the server's answer (a NO to the selection) says so; a broken
  // connection says nothing of the folder.
  if (!dynamic_cast<const ImapError*>(&error) || is_account_unreachable(error)) return false;
  try {
    const std::string& address = mailbox_address(mailbox);
    for (const auto& mb : remote_.discover_mailboxes(stop))
      if (mailbox_address(mb) == address && mb.selectable) return false;
    return true;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<RemoteMailboxInfo> MailboxSyncService::discover(std::stop_token stop) {
  database_.initialize();
  std::map<std::string, KnownMailboxId> known;
  {
    // Only mailboxes with a current epoch: one given up has nothing to follow.
    storage::Session session = database_.session();
    auto stmt = session.prepare(
        "SELECT mb.remote_wire, mb.object_id, ep.uid_validity FROM accounts a\n"
        "JOIN mailboxes mb ON mb.account_id = a.id JOIN mailbox_epochs ep ON ep.mailbox_id = mb.id\n"
        "WHERE a.email_address = ? AND mb.object_id IS NOT NULL AND mb.remote_wire <> '' AND ep.status = 'active'");
    stmt.bind_all(account_);
    for (const auto& row : stmt.rows())
      known[row.get<std::string>(0)] = {row.get<std::string>(1), row.get<std::string>(2)};
  }
  if (!known.empty()) remote_.recall_mailbox_ids(known);
  return remote_.discover_mailboxes(stop);
}

void MailboxSyncService::settle_listing(std::vector<RemoteMailboxInfo>& listed) {
  const files::DiskRoom room = sync_room(archive_.blob_store().root(), database_.db_path().parent_path(), {});
  try {
    settle_listing_rows(listed);
  } catch (const std::exception& e) {
    room.rethrow_if_full(e);
    throw;
  }
}

void MailboxSyncService::settle_listing_rows(std::vector<RemoteMailboxInfo>& listed) {
  auto logger = log::get("remote");
  database_.initialize();
  std::unique_lock lock(write_lock_);
  storage::WriteLockHeld held(lock);
  storage::Session session = database_.session();
  auto tx = session.begin_write();
  const std::optional<Id> account_id = session.scalar<Id>("SELECT id FROM accounts WHERE email_address = ?", account_);
  if (!account_id) return;  // nothing of the account stored yet
  struct Stored {
    Id id = 0;
    std::string name;
    storage::OptText wire;
    std::string role;
    std::optional<std::string> delimiter;
    bool selectable = true;
    bool active = false;  // has an active epoch
    storage::OptText object_id;
    const RemoteMailboxInfo* listed = nullptr;
    bool parked = false;  // its bytes are another folder's now
  };
  std::vector<Stored> stored;
  {
    auto stmt = session.prepare(
        "SELECT mb.id, mb.remote_name, mb.remote_wire, mb.role, mb.delimiter, mb.selectable, EXISTS (SELECT 1 FROM "
        "mailbox_epochs ep WHERE ep.mailbox_id = mb.id AND ep.status = 'active'), mb.object_id FROM mailboxes mb "
        "WHERE mb.account_id = ?");
    stmt.bind_all(*account_id);
    for (const auto& row : stmt.rows()) {
      stored.push_back({row.get<Id>(0), row.get<std::string>(1), row.get<storage::OptText>(2), row.get<std::string>(3),
                        row.get<storage::OptText>(4), row.get<bool>(5), row.get<bool>(6),
                        row.get<storage::OptText>(7)});
    }
  }
  std::map<std::string, Stored*> by_wire;
  std::set<std::string> taken;
  for (auto& row : stored) {
    if (row.wire && !row.wire->empty()) by_wire.emplace(*row.wire, &row);
    taken.insert(row.name);
  }
  std::set<std::string> listed_wires;
  for (const auto& mb : listed) listed_wires.insert(mailbox_address(mb));
  // Bytes the listing found another MAILBOXID under than the archive knows
  // are another folder (one deleted, another renamed to its name): the
  // mailbox leaves them before any row is bound, so it can still be
  // followed to its folder's new name, and the folder now under them is
  // followed from its old one.
  for (const auto& mb : listed) {
    auto it = by_wire.find(mailbox_address(mb));
    if (!mb.mailbox_id || it == by_wire.end() || !it->second->object_id || *it->second->object_id == *mb.mailbox_id)
      continue;
    Stored& row = *it->second;
    row.parked = true;
    taken.erase(row.name);
    const std::string parked = distinct_mailbox_name(row.name, *row.object_id, taken);
    logger->warn("邮箱目录 {} 的 MAILBOXID 从 {} 变为 {}，已是另一个邮箱目录", row.name, *row.object_id, *mb.mailbox_id);
    session.execute("UPDATE mailboxes SET remote_wire = '', remote_name = ? WHERE id = ?", parked, row.id);
    taken.insert(parked);
    row.name = parked;
  }
  // Each listed folder is the stored mailbox first read from its bytes, and
  // keeps that mailbox's name; a stored row from before the bytes were kept
  // is bound by its name; a folder renamed on the server (same MAILBOXID and
  // UIDVALIDITY, stored in mailboxes.object_id and its active epoch) takes
  // the mailbox of its old bytes, epochs and all (the first run there finds
  // its UIDVALIDITY and cursor as they were).
  std::vector<std::pair<RemoteMailboxInfo*, Stored*>> renamed;
  for (auto& mb : listed) {
    const std::string& wire = mailbox_address(mb);
    Stored* row = nullptr;
    if (auto it = by_wire.find(wire); it != by_wire.end() && !it->second->listed && !it->second->parked)
      row = it->second;
    if (!row && mb.selectable) {
      for (const auto& old : mb.renamed_from) {
        auto it = by_wire.find(old);
        if (it == by_wire.end() || it->second->listed || !it->second->active ||
            (listed_wires.contains(old) && !it->second->parked))
          continue;
        // Named below, after the new name the listing gave it.
        it->second->listed = &mb;
        renamed.emplace_back(&mb, it->second);
        break;
      }
      if (!renamed.empty() && renamed.back().first == &mb) continue;
    }
    if (!row) {
      for (auto& candidate : stored)
        if (!candidate.wire && !candidate.listed && candidate.name == mb.name) row = &candidate;
      if (row) session.execute("UPDATE mailboxes SET remote_wire = ? WHERE id = ?", wire, row->id);
    }
    if (!row) continue;
    row->listed = &mb;
    mb.name = row->name;
  }
  for (auto& [mb, row] : renamed) {
    taken.erase(row->name);
    const std::string name =
        taken.contains(mb->name) ? distinct_mailbox_name(mailbox_text(mb->wire), mb->wire, taken) : mb->name;
    session.execute("UPDATE mailboxes SET remote_name = ?, remote_wire = ? WHERE id = ?", name, mb->wire, row->id);
    logger->info("邮箱目录 {} 在服务器上改名为 {}（MAILBOXID 相同），沿用其同步位置", row->name, name);
    taken.insert(name);
    row->name = mb->name = name;
  }
  // A new folder's name is one no stored mailbox holds: a folder whose
  // text another's holds is named by its bytes as well.
  for (auto& mb : listed) {
    const std::string& wire = mailbox_address(mb);
    const bool bound = std::any_of(stored.begin(), stored.end(), [&](const Stored& row) { return row.listed == &mb; });
    if (bound) continue;
    if (taken.contains(mb.name)) mb.name = distinct_mailbox_name(mailbox_text(wire), wire, taken);
    taken.insert(mb.name);
  }
  // Every server has an INBOX: a listing without it is not all there is.
  const bool complete = std::any_of(listed.begin(), listed.end(),
                                    [](const RemoteMailboxInfo& mb) { return unicode::ascii_iequals(mb.name, "INBOX"); });
  if (!complete) logger->warn("IMAP LIST 未列出 INBOX，不据此停用未列出的邮箱目录");
  const std::string now = format_db_time(clock_.now());
  for (const auto& row : stored) {
    // One no folder turned out to be gives up its locations after a pass
    // without failures, as one a selection found another id under.
    if (row.parked && !row.listed) continue;
    const RemoteMailboxInfo* mb = row.listed;
    if (mb && (mb->role != row.role || mb->delimiter != row.delimiter || mb->selectable != row.selectable)) {
      const storage::SqlValue delimiter = mb->delimiter ? storage::SqlValue(*mb->delimiter) : storage::SqlValue(nullptr);
      session.execute("UPDATE mailboxes SET role = ?, delimiter = ?, selectable = ? WHERE id = ?", mb->role, delimiter,
                      mb->selectable, row.id);
    }
    if (!complete || (mb && mb->selectable)) continue;
    if (!mb && row.selectable) session.execute("UPDATE mailboxes SET selectable = 0 WHERE id = ?", row.id);
    if (row.active) {
      logger->warn("邮箱目录 {} 已不在服务器的列表中{}，其邮件位置不再有效", row.name, mb ? "（不可选）" : "");
      give_up_mailbox(session, row.id, now);
    }
  }
  tx.commit();
}

void MailboxSyncService::give_up_detached() {
  std::unique_lock lock(write_lock_);
  storage::WriteLockHeld held(lock);
  storage::Session session = database_.session();
  auto tx = session.begin_write();
  std::vector<Id> rows;
  {
    auto stmt = session.prepare(
        "SELECT mb.id FROM accounts a JOIN mailboxes mb ON mb.account_id = a.id WHERE a.email_address = ? AND "
        "mb.remote_wire = '' AND EXISTS (SELECT 1 FROM mailbox_epochs ep WHERE ep.mailbox_id = mb.id AND "
        "ep.status = 'active')");
    stmt.bind_all(account_);
    for (const auto& row : stmt.rows()) rows.push_back(row.get<Id>(0));
  }
  if (rows.empty()) return;
  const std::string now = format_db_time(clock_.now());
  for (Id id : rows) give_up_mailbox(session, id, now);
  tx.commit();
}

MailboxSyncService::RunStart MailboxSyncService::start_run(const RemoteMailboxInfo& mailbox,
                                                           const RemoteMailboxState& state,
                                                           const storage::WriteLockHeld&) {
  const std::string& uid_validity = state.uid_validity;
  database_.initialize();
  const std::string now = format_db_time(clock_.now());
  storage::Session session = database_.session();
  auto tx = session.begin_write();

  Id account_id = session.scalar<Id>("SELECT id FROM accounts WHERE email_address = ?", account_).value_or(0);
  if (account_id == 0) {
    storage::Account row;
    row.email_address = account_;
    account_id = storage::insert_account(session, row);
  }

  // The mailbox is the folder first read from these bytes; a MAILBOXID
  // other than the one it knows makes this another folder, whatever its
  // name and UIDVALIDITY.
  const std::string& wire = mailbox_address(mailbox);
  struct Row {
    Id id = 0;
    std::string name;
    storage::OptText object_id;
  };
  auto find_row = [&](storage::SqlText sql, const auto&... args) -> std::optional<Row> {
    auto stmt = session.prepare(sql);
    stmt.bind_all(args...);
    if (!stmt.step()) return std::nullopt;
    return Row{stmt.row().get<Id>(0), stmt.row().get<std::string>(1), stmt.row().get<storage::OptText>(2)};
  };
  // The names the account's mailboxes but `self` hold.
  auto taken_names = [&](Id self) {
    std::set<std::string> taken;
    auto stmt = session.prepare("SELECT remote_name FROM mailboxes WHERE account_id = ? AND id != ?");
    stmt.bind_all(account_id, self);
    for (const auto& r : stmt.rows()) taken.insert(r.get<std::string>(0));
    return taken;
  };
  // `wanted`, or where another mailbox holds it, a name made of the text
  // and the bytes that no mailbox holds.
  auto free_name = [&](const std::string& wanted, const std::string& text, const std::string& bytes, Id self) {
    const std::set<std::string> taken = taken_names(self);
    return taken.contains(wanted) ? distinct_mailbox_name(text, bytes, taken) : wanted;
  };
  std::optional<Row> row = find_row(
      "SELECT id, remote_name, object_id FROM mailboxes WHERE account_id = ? AND remote_wire = ?", account_id, wire);
  if (!row) {
    // Stored before the listed bytes were kept: bound by its name, once.
    row = find_row(
        "SELECT id, remote_name, object_id FROM mailboxes WHERE account_id = ? AND remote_name = ? AND remote_wire IS "
        "NULL",
        account_id, mailbox.name);
    if (row) session.execute("UPDATE mailboxes SET remote_wire = ? WHERE id = ?", wire, row->id);
  }
  std::string name = row ? row->name : mailbox.name;
  if (const std::optional<std::string>& id = state.mailbox_id) {
    if (row && row->object_id && *row->object_id != *id) {
      // Another folder under these bytes (deleted and made anew, or another
      // one renamed here): the mailbox leaves them, its epochs untouched
      // until the pass has looked for its folder under the other names.
      log::get("remote")->warn("邮箱目录 {} 的 MAILBOXID 从 {} 变为 {}，已是另一个邮箱目录", row->name, *row->object_id,
                               *id);
      session.execute("UPDATE mailboxes SET remote_wire = '', remote_name = ? WHERE id = ?",
                      distinct_mailbox_name(row->name, *row->object_id, taken_names(0)), row->id);
      row.reset();
    }
    if (!row) {
      // The mailbox known by this MAILBOXID under this UIDVALIDITY: the
      // folder was renamed to these bytes.
      row = find_row(
          "SELECT mb.id, mb.remote_name, mb.object_id FROM mailboxes mb WHERE mb.account_id = ? AND mb.object_id = ? "
          "AND EXISTS (SELECT 1 FROM mailbox_epochs ep WHERE ep.mailbox_id = mb.id AND ep.uid_validity = ?) "
          "ORDER BY EXISTS (SELECT 1 FROM mailbox_epochs ep WHERE ep.mailbox_id = mb.id AND ep.status = 'active') "
          "DESC, mb.id DESC LIMIT 1",
          account_id, *id, uid_validity);
      if (row) {
        name = free_name(name, mailbox_text(wire), wire, row->id);
        session.execute("UPDATE mailboxes SET remote_wire = ?, remote_name = ? WHERE id = ?", wire, name, row->id);
        log::get("remote")->info("邮箱目录 {} 在服务器上改名为 {}（MAILBOXID 相同），沿用其同步位置", row->name, name);
      }
    }
  }
  Id mailbox_id = row ? row->id : 0;
  const storage::SqlValue delimiter = mailbox.delimiter ? storage::SqlValue(*mailbox.delimiter) : storage::SqlValue(nullptr);
  if (mailbox_id == 0) {
    storage::Mailbox fresh;
    fresh.account_id = account_id;
    fresh.remote_name = name = free_name(name, mailbox_text(wire), wire, 0);
    fresh.role = mailbox.role;
    fresh.delimiter = mailbox.delimiter;
    fresh.selectable = mailbox.selectable;
    fresh.object_id = state.mailbox_id;
    fresh.remote_wire = wire;
    mailbox_id = storage::insert_mailbox(session, fresh);
  } else {
    // The id is kept where the server gave none this time.
    session.execute(
        "UPDATE mailboxes SET role = ?, delimiter = ?, selectable = ?, object_id = COALESCE(?, object_id) WHERE id = ?",
        mailbox.role, delimiter, mailbox.selectable, state.mailbox_id, mailbox_id);
  }

  RunStart run;
  run.mailbox_id = mailbox_id;
  run.mailbox_name = name;
  std::optional<std::string> status;
  {
    auto stmt = session.prepare(
        "SELECT id, status, last_fetched_uid, baseline_done FROM mailbox_epochs WHERE mailbox_id = ? AND uid_validity = ?");
    stmt.bind_all(mailbox_id, uid_validity);
    if (stmt.step()) {
      run.epoch_id = stmt.row().get<Id>(0);
      status = stmt.row().get<std::string>(1);
      run.cursor = stmt.row().get<std::int64_t>(2);
      run.baseline_done = stmt.row().get<bool>(3);
    }
  }

  // Locations under another UIDVALIDITY can no longer be verified: their
  // epochs end and their active entries vanish.
  auto supersede_others = [&] { supersede_epochs(session, mailbox_id, run.epoch_id, now); };

  if (!status) {
    supersede_others();
    storage::MailboxEpoch row;
    row.mailbox_id = mailbox_id;
    row.uid_validity = uid_validity;
    row.last_fetched_uid = 0;
    row.status = "active";
    row.baseline_done = false;
    run.epoch_id = storage::insert_epoch(session, row);
    run.cursor = 0;
    run.baseline_done = false;
  } else if (*status != "active") {
    supersede_others();
    session.execute("UPDATE mailbox_epochs SET status = 'active', ended_at = NULL WHERE id = ?", run.epoch_id);
  }

  session.execute(
      "INSERT INTO sync_runs (mailbox_id, epoch_id, status, start_uid, end_uid, fetched_count, started_at)\n"
      "VALUES (?, ?, 'running', ?, ?, 0, ?)",
      mailbox_id, run.epoch_id, run.cursor, run.cursor, now);
  run.run_id = session.last_insert_rowid();
  tx.commit();
  return run;
}

void MailboxSyncService::advance_cursor(Id epoch_id, Id run_id, std::int64_t cursor, std::int64_t fetched_count,
                                        const storage::WriteLockHeld&) {
  storage::Session session = database_.session();
  auto tx = session.begin_write();
  const auto current = session.scalar<std::int64_t>("SELECT last_fetched_uid FROM mailbox_epochs WHERE id = ?", epoch_id);
  const auto run_exists = session.scalar<Id>("SELECT id FROM sync_runs WHERE id = ?", run_id);
  if (!current || !run_exists) throw RuntimeError(kSyncStateMissingMessage);
  if (cursor < *current) throw RuntimeError(kCursorBackwardsMessage);
  session.execute("UPDATE mailbox_epochs SET last_fetched_uid = ? WHERE id = ?", cursor, epoch_id);
  session.execute("UPDATE sync_runs SET end_uid = ?, fetched_count = ? WHERE id = ?", cursor, fetched_count, run_id);
  tx.commit();
}

void MailboxSyncService::finish_run(Id run_id, const std::string& status, const std::optional<std::string>& error,
                                    bool only_if_running, const storage::WriteLockHeld&) {
  storage::Session session = database_.session();
  auto tx = session.begin_write();
  std::string current;
  Id epoch_id = 0;
  {
    auto stmt = session.prepare("SELECT status, epoch_id FROM sync_runs WHERE id = ?");
    stmt.bind_all(run_id);
    if (!stmt.step()) throw RuntimeError(kSyncRunMissingMessage);
    current = stmt.row().get<std::string>(0);
    epoch_id = stmt.row().get<Id>(1);
  }
  if (only_if_running && current != "running") return;
  const storage::SqlValue message = error ? storage::SqlValue(*error) : storage::SqlValue(nullptr);
  session.execute("UPDATE sync_runs SET status = ?, error_message = ?, completed_at = ? WHERE id = ?", status, message,
                  format_db_time(clock_.now()), run_id);
  if (status == "succeeded") {
    session.execute("UPDATE mailbox_epochs SET baseline_done = 1 WHERE id = ? AND baseline_done = 0", epoch_id);
  }
  tx.commit();
}

std::int64_t MailboxSyncService::recover_interrupted_database(storage::ArchiveDatabase& database, const Clock& clock) {
  database.initialize();
  storage::Session session = database.session();
  auto tx = session.begin_write();
  session.execute("UPDATE sync_runs SET status = 'failed', error_message = ?, completed_at = ? WHERE status = 'running'",
                  kSyncInterruptedMessage, format_db_time(clock.now()));
  const std::int64_t changed = session.changes();
  tx.commit();
  return changed;
}

}  // namespace brevant::remote
