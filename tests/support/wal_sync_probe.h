#pragma once
// Watches, for its lifetime, whether every byte written to a SQLite
// write-ahead log has been synced: it registers itself as the default VFS,
// passing every call to the real one. A commit is safe from a power loss only
// once the log holding it was synced (or its content checkpointed into the
// synced database file and the log deleted).
//
// Only connections opened while the probe lives are watched. One probe at a
// time; not for use across processes.
#include <functional>
#include <string>

namespace brevant::test {

class WalSyncProbe {
 public:
  WalSyncProbe();
  ~WalSyncProbe();
  WalSyncProbe(const WalSyncProbe&) = delete;
  WalSyncProbe& operator=(const WalSyncProbe&) = delete;

  // True when some log file holds bytes written after its last sync.
  bool unsynced() const;
  // Syncs of any log file so far.
  int log_syncs() const;

  // Called before every write, truncate and sync of any file and every file
  // deletion, on the calling thread (a test stops a process at the n-th).
  // Set before the connections it is meant for do anything.
  void before_each_change(std::function<void()> hook);
};

}  // namespace brevant::test
