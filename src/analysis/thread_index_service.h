#pragma once
// The whole archive's conversations, kept in memory and rebuilt lazily when
// the archive stamp changes. Readers get an immutable snapshot. How much a
// rebuild redoes follows what changed: when only new messages arrived, just
// the conversations they can touch are threaded again (the partition links
// of internal/thread_rows.h say which);
// when the stamps pin the change to some accounts, those accounts; else
// everything. While no commit at all has reached the archive since the
// snapshot was last confirmed (the list cache's data-version token), not even
// the stamp is read again: counting the artifacts costs a scan of an index
// per call.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/archive_stamp.h"
#include "analysis/message_scope.h"
#include "analysis/threading.h"
#include "storage/database.h"
#include "storage/list_cache.h"

namespace brevant::analysis {

namespace internal {
struct ThreadRows;
}  // namespace internal

class ThreadIndexService {
 public:
  // `span_days` gives subject_merge_max_span_days at each rebuild (90 without one).
  ThreadIndexService(storage::ArchiveDatabase& database, std::shared_ptr<const MessageScope> scope,
                     std::function<int()> span_days = {});
  ~ThreadIndexService();

  // The current index: the cached one while the stamp is unchanged, else
  // rebuilt. Never older than what the caller could read before the call: a
  // caller that finds a rebuild running waits for it, and takes its result
  // when that rebuild began reading after the caller read the stamp.
  std::shared_ptr<const ThreadIndex> get();
  // Drops the cached index, for changes the stamp cannot see (restore,
  // re-derivation, account purge, send attribution). A rebuild running
  // meanwhile hands its result to its caller but does not keep it.
  void reset();
  // The rows the latest rebuild read: all of them, or those of the accounts
  // it re-threaded (figures and tests).
  std::size_t last_rows_read() const { return last_rows_read_.load(); }
  // What the latest rebuild redid (figures and tests).
  enum class Refresh { full, accounts, added };
  Refresh last_refresh() const;
  // How many calls found another rebuild running and waited for it.
  std::uint64_t waits() const { return waits_.load(); }

  // What a built index was built from. A rebuild after a change the stamps
  // pin to some accounts re-threads only those (and the messages of no
  // account) and keeps the other partitions' conversations.
  struct Snapshot {
    ArchiveStamp stamp;
    std::shared_ptr<const ThreadIndex> index;
    // Read before the stamp it was confirmed with; none: always check.
    std::optional<storage::list_cache::Token> token;
    int span_days = kDefaultSubjectMergeMaxSpanDays;
    std::int64_t max_entry_id = 0;  // of mailbox_entries
    // Which rebuild read it (counted as each starts reading).
    std::uint64_t read_serial = 0;
  };

 private:
  ArchiveStamp current_stamp();
  // Publishes `snap` again as confirmed under `token` (a newer state the
  // index holds for).
  void confirm(const std::shared_ptr<const Snapshot>& snap, const storage::list_cache::Token& token);
  std::optional<storage::list_cache::Token> current_token();
  // Expects rebuild_mutex_ held.
  std::shared_ptr<const ThreadIndex> rebuild(const std::unique_lock<std::mutex>& held);
  // When only messages were added since `before` and the links know every
  // partition they went to: the rows to thread again, the partitions they
  // patch and the conversations of `before` they replace. Once it has
  // advanced the links, any way out but success clears them.
  bool add_messages(storage::Connection& conn, const Snapshot& before, const ArchiveStamp& now,
                    std::int64_t max_entry_id, internal::ThreadRows& rows, std::vector<std::string>& patched,
                    std::vector<const ThreadInfo*>& given_up);
  // The same for messages `added` and messages `placed` (existing ones whose
  // locations, sends or row changed: they may have left or joined
  // partitions), when the links know every partition they were or are in.
  bool follow(storage::Connection& conn, const Snapshot& before, const std::vector<std::int64_t>& added,
              const std::vector<std::int64_t>& placed, internal::ThreadRows& rows,
              std::vector<std::string>& patched, std::vector<const ThreadInfo*>& given_up);

  storage::ArchiveDatabase& database_;
  std::shared_ptr<const MessageScope> scope_;
  std::function<int()> span_days_;
  std::mutex rebuild_mutex_;
  // Orders a rebuild's publication against reset(); held only briefly.
  std::mutex publish_mutex_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::atomic<std::uint64_t> resets_{0};
  std::atomic<std::uint64_t> reads_started_{0};
  std::atomic<std::uint64_t> waits_{0};
  std::atomic<std::size_t> last_rows_read_{0};
  std::atomic<Refresh> last_refresh_{Refresh::full};
  // Under rebuild_mutex_: the links of the partitions a rebuild re-threaded
  // or patched since the last full build, with the serial of the index they
  // describe.
  struct Links;
  std::unique_ptr<Links> links_;
};

// The threading rows of the messages in the default views, one record per
// account holding each message (one with no account when none does), by
// artifact id. Exposed for the benchmark.
std::vector<ThreadRecord> read_thread_records(storage::Connection& conn, const MessageScope& scope);

}  // namespace brevant::analysis
