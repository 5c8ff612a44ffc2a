#pragma once
// The whole archive's conversations, kept in memory and rebuilt lazily when
// the archive stamp changes (only the accounts whose mail changed, where the
// stamps tell which). Readers get an immutable snapshot. While no
// commit at all has reached the archive since the snapshot was last
// confirmed (the list cache's data-version token), not even the stamp is
// read again: counting the artifacts costs a scan of an index per call.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "analysis/archive_stamp.h"
#include "analysis/message_scope.h"
#include "analysis/threading.h"
#include "storage/database.h"
#include "storage/list_cache.h"

namespace brevant::analysis {

class ThreadIndexService {
 public:
  // `span_days` gives subject_merge_max_span_days at each rebuild (90 without one).
  ThreadIndexService(storage::ArchiveDatabase& database, std::shared_ptr<const MessageScope> scope,
                     std::function<int()> span_days = {});

  // The current index: the cached one while the stamp is unchanged, else rebuilt.
  std::shared_ptr<const ThreadIndex> get();
  // Drops the cached index, for changes the stamp cannot see (restore,
  // re-derivation, account purge, send attribution). A rebuild running
  // meanwhile hands its result to its caller but does not keep it.
  void reset();
  // The rows the latest rebuild read: all of them, or those of the accounts
  // it re-threaded (figures and tests).
  std::size_t last_rows_read() const { return last_rows_read_.load(); }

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
  };

 private:
  ArchiveStamp current_stamp();
  std::optional<storage::list_cache::Token> current_token();

  storage::ArchiveDatabase& database_;
  std::shared_ptr<const MessageScope> scope_;
  std::function<int()> span_days_;
  std::mutex rebuild_mutex_;
  // Orders a rebuild's publication against reset(); held only briefly.
  std::mutex publish_mutex_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
  std::atomic<std::uint64_t> resets_{0};
  std::atomic<std::size_t> last_rows_read_{0};
};

// The threading rows of the messages in the default views, one record per
// account holding each message (one with no account when none does), by
// artifact id. Exposed for the benchmark.
std::vector<ThreadRecord> read_thread_records(storage::Connection& conn, const MessageScope& scope);

}  // namespace brevant::analysis
