/*
 * Puts a wrapper VFS in front of SQLite's default one and records, per write-ahead log path,
 * whether the log was written after its last sync. The constructor registers the wrapper as the
 * default, so later connections reach x_open, which pairs each wrapper file with a real one. Calls
 * are forwarded to the real side; writes, syncs and deletions also update the shared State that
 * unsynced() and log_syncs() read. Connections opened through the wrapper must be closed before
 * the probe is destroyed, because the callbacks need the real VFS pointer that the destructor
 * clears.
 */
#include "support/wal_sync_probe.h"

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

namespace brevant::test {
namespace {

// Shared by the callbacks, which SQLite calls without a WalSyncProbe. real is non-null just while
// a probe lives, which is how a second probe is detected. mutex guards dirty and syncs.
struct State {
  std::mutex mutex;
  std::map<std::string, bool> dirty;  // log path -> written since its last sync
  int syncs = 0;
  std::function<void()> before_change;
  sqlite3_vfs* real = nullptr;
  sqlite3_vfs vfs{};
  sqlite3_io_methods methods{};
};

State& state() {
  static State s;
  return s;
}

// SQLite allocates szOsFile bytes for this struct and passes them around as a sqlite3_file*, so
// the casts work only with base at offset 0. It runs no constructor or destructor, hence path is a
// raw pointer that x_open creates and x_close deletes.
struct ProbeFile {
  sqlite3_file base;  // must come first
  sqlite3_file* real;
  bool is_log;
  std::string* path;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ProbeFile*>(f)->real; }

// Runs before the callers take the mutex, so a hook may call unsynced() or log_syncs() without
// deadlock. The hook itself is read without the lock, so it must not be replaced while connections
// are working.
void changing() {
  if (state().before_change) state().before_change();
}

// Releases the path and the real file whatever the real close returns. The ProbeFile itself is
// SQLite's memory and is not freed here.
int x_close(sqlite3_file* f) {
  auto* p = reinterpret_cast<ProbeFile*>(f);
  int rc = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
  delete p->path;
  sqlite3_free(p->real);
  return rc;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  changing();
  auto* p = reinterpret_cast<ProbeFile*>(f);
  int rc = p->real->pMethods->xWrite(p->real, buf, n, off);
  // The mark is set whatever rc is, since a failed write may still have changed part of the log.
  if (p->is_log) {
    std::lock_guard lock(state().mutex);
    state().dirty[*p->path] = true;
  }
  return rc;
}
// Runs the hook but leaves the log's mark as it was; only writes set it.
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  changing();
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  changing();
  auto* p = reinterpret_cast<ProbeFile*>(f);
  int rc = p->real->pMethods->xSync(p->real, flags);
  // A failed sync promises nothing about the disk, so the log stays marked and the sync is not
  // counted.
  if (p->is_log && rc == SQLITE_OK) {
    std::lock_guard lock(state().mutex);
    state().dirty[*p->path] = false;
    ++state().syncs;
  }
  return rc;
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) { return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag); }
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* page) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, page);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  State& s = state();
  auto* p = reinterpret_cast<ProbeFile*>(f);
  // SQLite calls xClose after a failed xOpen if pMethods is set. It stays null until the ProbeFile
  // is complete, so the failure paths below release the real file themselves.
  p->base.pMethods = nullptr;
  p->real = static_cast<sqlite3_file*>(sqlite3_malloc(s.real->szOsFile));
  if (!p->real) return SQLITE_NOMEM;
  // Zeroed so that pMethods reads as null if the real xOpen fails before setting it; the cleanup
  // below tests for that.
  std::memset(p->real, 0, static_cast<std::size_t>(s.real->szOsFile));
  // The name is passed on as the same pointer, not a copy, because SQLite stores URI parameters
  // behind it that a VFS may look up.
  int rc = s.real->xOpen(s.real, name, p->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (p->real->pMethods) p->real->pMethods->xClose(p->real);
    sqlite3_free(p->real);
    return rc;
  }
  // SQLite passes this flag when it opens a write-ahead log, so writes to database files and
  // rollback journals are not tracked.
  p->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  // The name is null for temporary files, which get an empty path.
  p->path = new std::string(name ? name : "");
  p->base.pMethods = &s.methods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  changing();
  State& s = state();
  int rc = s.real->xDelete(s.real, name, sync_dir);
  // A deleted log has no bytes left to sync, so its entry goes. Erasing a path that was never
  // tracked does nothing, so other files need no check; after a failed deletion the mark stays.
  if (rc == SQLITE_OK) {
    std::lock_guard lock(s.mutex);
    s.dirty.erase(name);
  }
  return rc;
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return state().real->xAccess(state().real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return state().real->xFullPathname(state().real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return state().real->xDlOpen(state().real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { state().real->xDlError(state().real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) { return state().real->xDlSym(state().real, h, sym); }
void x_dl_close(sqlite3_vfs*, void* h) { state().real->xDlClose(state().real, h); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return state().real->xRandomness(state().real, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return state().real->xSleep(state().real, us); }
int x_current_time(sqlite3_vfs*, double* out) { return state().real->xCurrentTime(state().real, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) {
  return state().real->xGetLastError ? state().real->xGetLastError(state().real, n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return state().real->xCurrentTimeInt64(state().real, out);
}

}  // namespace

WalSyncProbe::WalSyncProbe() {
  sqlite3_initialize();
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.real) throw std::logic_error("one WalSyncProbe at a time");
  s.dirty.clear();
  s.syncs = 0;
  s.before_change = nullptr;
  // Must be looked up before the registration below: afterwards the default is this wrapper, and
  // the forwards would call themselves.
  s.real = sqlite3_vfs_find(nullptr);
  s.methods = sqlite3_io_methods{};
  // Version 3 announces the shared-memory methods, which WAL mode uses between connections, and
  // xFetch/xUnfetch for memory-mapped reads. They are forwarded without a version check, so the
  // real files must offer them too.
  s.methods.iVersion = 3;
  s.methods.xClose = x_close;
  s.methods.xRead = x_read;
  s.methods.xWrite = x_write;
  s.methods.xTruncate = x_truncate;
  s.methods.xSync = x_sync;
  s.methods.xFileSize = x_file_size;
  s.methods.xLock = x_lock;
  s.methods.xUnlock = x_unlock;
  s.methods.xCheckReservedLock = x_check_reserved;
  s.methods.xFileControl = x_file_control;
  s.methods.xSectorSize = x_sector_size;
  s.methods.xDeviceCharacteristics = x_device_characteristics;
  s.methods.xShmMap = x_shm_map;
  s.methods.xShmLock = x_shm_lock;
  s.methods.xShmBarrier = x_shm_barrier;
  s.methods.xShmUnmap = x_shm_unmap;
  s.methods.xFetch = x_fetch;
  s.methods.xUnfetch = x_unfetch;
  s.vfs = sqlite3_vfs{};
  // Version 2 covers the members up to xCurrentTimeInt64; the system-call members of version 3 are
  // not filled in.
  s.vfs.iVersion = 2;
  s.vfs.szOsFile = static_cast<int>(sizeof(ProbeFile));
  s.vfs.mxPathname = s.real->mxPathname;
  s.vfs.zName = "brevant-wal-sync-probe";
  s.vfs.xOpen = x_open;
  s.vfs.xDelete = x_delete;
  s.vfs.xAccess = x_access;
  s.vfs.xFullPathname = x_full_pathname;
  s.vfs.xDlOpen = x_dl_open;
  s.vfs.xDlError = x_dl_error;
  s.vfs.xDlSym = x_dl_sym;
  s.vfs.xDlClose = x_dl_close;
  s.vfs.xRandomness = x_randomness;
  s.vfs.xSleep = x_sleep;
  s.vfs.xCurrentTime = x_current_time;
  s.vfs.xGetLastError = x_last_error;
  s.vfs.xCurrentTimeInt64 = x_current_time_int64;
  // The 1 makes this the default VFS for connections that name none. SQLite keeps the pointer, so
  // s.vfs has to stay at a fixed address, which the static State provides.
  sqlite3_vfs_register(&s.vfs, 1);
}

WalSyncProbe::~WalSyncProbe() {
  State& s = state();
  // Comes before real is cleared, so no new connection can pick the wrapper and reach x_open with
  // a null real.
  sqlite3_vfs_unregister(&s.vfs);
  std::lock_guard lock(s.mutex);
  s.real = nullptr;
  s.before_change = nullptr;
}

// For one log: a write marks it and gives true, a sync gives false, another write gives true
// again, and deleting the log then gives false. One marked log among several is enough for true.
bool WalSyncProbe::unsynced() const {
  std::lock_guard lock(state().mutex);
  for (const auto& [path, dirty] : state().dirty) {
    if (dirty) return true;
  }
  return false;
}

void WalSyncProbe::before_each_change(std::function<void()> hook) { state().before_change = std::move(hook); }

int WalSyncProbe::log_syncs() const {
  std::lock_guard lock(state().mutex);
  return state().syncs;
}

}  // namespace brevant::test
