#include "platform/db/wal_vfs.h"

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace qdb {

namespace {

constexpr int kFrameHeaderSize = 24;
constexpr int kWalHeaderSize = 32;
// A transaction larger than this goes out in pieces (SQLite writes its frames in order).
constexpr std::size_t kHoldLimit = 1 << 20;
// SQLite's own write takes at most 128 KB less one byte at a time.
constexpr std::size_t kWritePiece = 120 << 10;

// What a WAL file holds back: bytes that run on from `offset` without a gap.
struct WalHold {
  sqlite3_file* real = nullptr;
  const char* path = nullptr;  // SQLite's name of the file, valid until it is closed
  std::vector<unsigned char> bytes;
  sqlite3_int64 offset = 0;
  bool commit_page_next = false;  // the last write was a commit frame's header
  bool listed = false;            // on the list of holds to write out
  // A write-out made for another call (a wal-index barrier or lock) that failed: reported to
  // the next call on this WAL, which fails its transaction, and then forgotten, so that the
  // connection works again once the cause is gone.
  int failed = SQLITE_OK;
  // Read ahead: WAL bytes from `ahead_offset`, read while SQLite read frames one after another
  // (a long object, a checkpoint). Valid only while no wal-index call of the process and no
  // write to this WAL came between (ahead_turn): the frames of a snapshot do not change while
  // its read lock is held, and every lock taken or let go ends the reads it covered.
  // The buffer keeps its size once made (filling 64 KB with zeros for every read-ahead cost
  // half as much as the read); ahead_valid says how much of it holds WAL bytes.
  std::vector<unsigned char> ahead;
  std::size_t ahead_valid = 0;
  sqlite3_int64 ahead_offset = 0;
  std::uint64_t ahead_turn = 0;
  sqlite3_int64 last_read_end = -1;
};

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  WalHold* hold;     // WAL files only
  const char* path;  // SQLite's name of the file (nullptr for a temporary one)
  // The read map of a main database file (SQLite maps it when mmap_size is set): the
  // file's length when a read transaction last began, and the mapped pages SQLite holds.
  sqlite3_int64 known_size;
  int fetched;
  // SQLite has asked for a mapped page: before that the file has no map to guard, and its
  // length is not looked at when a read transaction begins (a system call each).
  bool maps;
};

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs{};
// Guards every hold and the list: SQLite may run connections of one process in threads.
std::mutex g_mu;
std::vector<WalHold*> g_listed;
// Counts the wal-index calls of the process (locks, barriers, maps): read-ahead bytes taken
// in one turn are used in that turn only.
std::atomic<std::uint64_t> g_index_turn{1};

// The test faults (WalFaultArm).
constexpr int kFaultKinds = 3;
struct Faults {
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> nth[kFaultKinds];
  std::atomic<bool> persistent[kFaultKinds];
  std::atomic<std::uint64_t> seen[kFaultKinds];
  std::atomic<std::uint64_t> fired[kFaultKinds];
};
Faults g_faults;

// The power-loss record (WalTraceSet).
std::atomic<WalTraceFn> g_trace{nullptr};
void* g_trace_arg = nullptr;

void trace(WalTraceKind kind, const char* path, std::int64_t offset, const void* data,
           int length) {
  WalTraceFn fn = g_trace.load(std::memory_order_relaxed);
  if (fn != nullptr && path != nullptr) fn(g_trace_arg, kind, path, offset, data, length);
}

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }
WalHold* hold_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->hold; }

void unlist(WalHold* h) {
  if (!h->listed) return;
  g_listed.erase(std::find(g_listed.begin(), g_listed.end(), h));
  h->listed = false;
}

// The read-ahead fields are used only by calls on their own WAL, which SQLite makes one at a
// time (a connection is used by one thread at a time): they need no lock.
void forget_ahead(WalHold* h) {
  h->ahead_valid = 0;
  h->last_read_end = -1;
}

int real_write(sqlite3_file* real, const char* path, const void* data, int amt,
               sqlite3_int64 off) {
  if (WalFaultHit(WalFault::Write)) return SQLITE_IOERR_WRITE;
  const int rc = real->pMethods->xWrite(real, data, amt, off);
  if (rc == SQLITE_OK) trace(WalTraceKind::Write, path, off, data, amt);
  return rc;
}

// Writes what the WAL holds (g_mu held). What was held is gone either way: after a failure
// SQLite fails the transaction, and the next one writes its frames again.
int write_out(WalHold* h) {
  unlist(h);
  int rc = SQLITE_OK;
  for (std::size_t at = 0; at < h->bytes.size() && rc == SQLITE_OK; at += kWritePiece) {
    const std::size_t n = std::min(kWritePiece, h->bytes.size() - at);
    rc = real_write(h->real, h->path, h->bytes.data() + at, static_cast<int>(n),
                    h->offset + static_cast<sqlite3_int64>(at));
  }
  h->bytes.clear();
  return rc;
}

// The failure a WAL call reports: its own, else one left by a write-out made for another
// call, which is reported once.
int take_failure(WalHold* h, int rc) {
  const int left = h->failed;
  h->failed = SQLITE_OK;
  return rc != SQLITE_OK ? rc : left;
}

// Before a reader can be told of new frames (a wal-index barrier or lock of any database):
// every frame held anywhere in the process goes to its file.
void write_out_all() {
  std::lock_guard lock(g_mu);
  while (!g_listed.empty()) {
    WalHold* h = g_listed.back();
    int rc = write_out(h);
    if (rc != SQLITE_OK) h->failed = rc;
  }
}

// The WAL's own calls: what it holds is written before anything else is done to it.
int settle(sqlite3_file* f) {
  WalHold* h = hold_of(f);
  if (h == nullptr) return SQLITE_OK;
  std::lock_guard lock(g_mu);
  return take_failure(h, write_out(h));
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Appends a write to the hold; false when the memory for it is not to be had.
bool hold_append(WalHold* h, const unsigned char* p, int amt) {
  const bool grows = h->bytes.size() + static_cast<std::size_t>(amt) > h->bytes.capacity();
  if (grows && WalFaultHit(WalFault::Alloc)) return false;
  try {
    h->bytes.insert(h->bytes.end(), p, p + amt);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int wal_write_held(WalHold* h, const void* data, int amt, sqlite3_int64 off) {
  int rc = take_failure(h, SQLITE_OK);
  if (rc != SQLITE_OK) return rc;
  const auto* p = static_cast<const unsigned char*>(data);
  if (!h->bytes.empty() && off != h->offset + static_cast<sqlite3_int64>(h->bytes.size())) {
    rc = write_out(h);
    if (rc != SQLITE_OK) return rc;
  }
  if (h->bytes.empty()) h->offset = off;
  if (!hold_append(h, p, amt)) return SQLITE_IOERR_NOMEM;
  const bool commit_page = h->commit_page_next;
  // A frame header's second word is the database size after a commit, zero otherwise.
  h->commit_page_next = amt == kFrameHeaderSize && off >= kWalHeaderSize && be32(p + 4) != 0;
  if (commit_page || h->bytes.size() >= kHoldLimit) return write_out(h);
  if (!h->listed) {
    g_listed.push_back(h);
    h->listed = true;
  }
  return SQLITE_OK;
}

// A failed write fails SQLite's transaction: nothing of it stays held for the next one.
int wal_write(WalHold* h, const void* data, int amt, sqlite3_int64 off) {
  forget_ahead(h);
  std::lock_guard lock(g_mu);
  const int rc = wal_write_held(h, data, amt, off);
  if (rc != SQLITE_OK) {
    unlist(h);
    h->bytes.clear();
    h->commit_page_next = false;
  }
  return rc;
}

// io methods: the WAL settles first; every file's wal-index calls write out all holds.
int m_close(sqlite3_file* f) {
  int rc = settle(f);
  int rc2 = real_of(f)->pMethods->xClose(real_of(f));
  delete hold_of(f);
  reinterpret_cast<ShimFile*>(f)->hold = nullptr;
  return rc != SQLITE_OK ? rc : rc2;
}
// SQLite reads a WAL frame's page at a time. Once it reads the frame right after the last
// one (their pages lie 24 header bytes apart), the next kReadAhead bytes are read at once.
constexpr int kReadAhead = 64 << 10;
constexpr sqlite3_int64 kAdjacentGap = 64;

int wal_read(WalHold* h, sqlite3_file* real, void* buf, int amt, sqlite3_int64 off) {
  const std::uint64_t turn = g_index_turn.load();
  const auto have = static_cast<sqlite3_int64>(h->ahead_valid);
  const bool adjacent =
      h->last_read_end >= 0 && off >= h->last_read_end && off - h->last_read_end <= kAdjacentGap;
  h->last_read_end = off + amt;
  if (h->ahead_turn == turn && off >= h->ahead_offset && off + amt <= h->ahead_offset + have) {
    std::memcpy(buf, h->ahead.data() + (off - h->ahead_offset), static_cast<std::size_t>(amt));
    return SQLITE_OK;
  }
  h->ahead_valid = 0;
  if (adjacent && amt < kReadAhead) {
    if (h->ahead.size() < static_cast<std::size_t>(kReadAhead)) {
      try {
        h->ahead.resize(kReadAhead);
      } catch (const std::bad_alloc&) {
        h->ahead.clear();
      }
    }
    // A short read (the end of the WAL) is not kept: the frame is read alone.
    if (!h->ahead.empty() &&
        real->pMethods->xRead(real, h->ahead.data(), kReadAhead, off) == SQLITE_OK) {
      h->ahead_valid = static_cast<std::size_t>(kReadAhead);
      h->ahead_offset = off;
      h->ahead_turn = turn;
      std::memcpy(buf, h->ahead.data(), static_cast<std::size_t>(amt));
      return SQLITE_OK;
    }
  }
  return real->pMethods->xRead(real, buf, amt, off);
}

int m_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  int rc = settle(f);
  if (rc != SQLITE_OK) return rc;
  WalHold* h = hold_of(f);
  if (h == nullptr) return real_of(f)->pMethods->xRead(real_of(f), buf, amt, off);
  return wal_read(h, real_of(f), buf, amt, off);
}
int m_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  WalHold* h = hold_of(f);
  if (h != nullptr) return wal_write(h, buf, amt, off);
  return real_write(real_of(f), reinterpret_cast<ShimFile*>(f)->path, buf, amt, off);
}
int m_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (WalHold* h = hold_of(f)) forget_ahead(h);
  int rc = settle(f);
  if (rc == SQLITE_OK) rc = real_of(f)->pMethods->xTruncate(real_of(f), size);
  if (rc == SQLITE_OK) trace(WalTraceKind::Truncate, reinterpret_cast<ShimFile*>(f)->path, size,
                             nullptr, 0);
  return rc;
}
int m_sync(sqlite3_file* f, int flags) {
  int rc = settle(f);
  if (rc == SQLITE_OK && WalFaultHit(WalFault::Sync)) rc = SQLITE_IOERR_FSYNC;
  if (rc == SQLITE_OK) rc = real_of(f)->pMethods->xSync(real_of(f), flags);
  if (rc == SQLITE_OK) trace(WalTraceKind::Sync, reinterpret_cast<ShimFile*>(f)->path, 0, nullptr, 0);
  return rc;
}
int m_file_size(sqlite3_file* f, sqlite3_int64* size) {
  int rc = settle(f);
  return rc != SQLITE_OK ? rc : real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int m_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int m_unlock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int m_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int m_file_control(sqlite3_file* f, int op, void* arg) {
  int rc = settle(f);
  return rc != SQLITE_OK ? rc : real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int m_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int m_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int m_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  write_out_all();
  g_index_turn.fetch_add(1);
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
// A database file found shorter than when the last read transaction began (cut by hand, or
// a file system that lost its tail) is unmapped before SQLite reads it again, so that a read
// past the new end fails as a short read instead of faulting on a mapped page. SQLite maps
// it again, to its length then, at its next fetch. Nothing is unmapped while SQLite holds a
// mapped page; it holds none between transactions.
void unmap_if_shorter(sqlite3_file* f) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  sqlite3_file* real = shim->real;
  if (!shim->maps || real->pMethods->iVersion < 3) return;
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return;
  if (size < shim->known_size && shim->fetched == 0) real->pMethods->xUnfetch(real, 0, nullptr);
  shim->known_size = size;
}

// A read transaction begins with a shared lock on one of the WAL's reader slots (3 to 7).
constexpr int kFirstReaderSlot = 3;

int m_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  write_out_all();
  g_index_turn.fetch_add(1);
  const int rc = real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
  g_index_turn.fetch_add(1);
  if (rc == SQLITE_OK && offset >= kFirstReaderSlot &&
      flags == (SQLITE_SHM_LOCK | SQLITE_SHM_SHARED)) {
    unmap_if_shorter(f);
  }
  return rc;
}
void m_shm_barrier(sqlite3_file* f) {
  write_out_all();
  g_index_turn.fetch_add(1);
  real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int m_shm_unmap(sqlite3_file* f, int del) {
  write_out_all();
  g_index_turn.fetch_add(1);
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}
int m_fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  if (!shim->maps) {
    // The length the map is made at: a file found shorter later is unmapped first.
    shim->maps = true;
    sqlite3_int64 size = 0;
    if (shim->real->pMethods->xFileSize(shim->real, &size) == SQLITE_OK) shim->known_size = size;
  }
  int rc = settle(f);
  if (rc == SQLITE_OK) rc = real_of(f)->pMethods->xFetch(real_of(f), off, amt, out);
  if (rc == SQLITE_OK && *out != nullptr) ++shim->fetched;
  return rc;
}
int m_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  if (p != nullptr) --reinterpret_cast<ShimFile*>(f)->fetched;
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

// One table per version of the real file's methods, so that SQLite sees what it would have.
sqlite3_io_methods g_methods[4];

void make_methods() {
  for (int v = 1; v <= 3; ++v) {
    sqlite3_io_methods& m = g_methods[v];
    m.iVersion = v;
    m.xClose = m_close;
    m.xRead = m_read;
    m.xWrite = m_write;
    m.xTruncate = m_truncate;
    m.xSync = m_sync;
    m.xFileSize = m_file_size;
    m.xLock = m_lock;
    m.xUnlock = m_unlock;
    m.xCheckReservedLock = m_check_reserved;
    m.xFileControl = m_file_control;
    m.xSectorSize = m_sector_size;
    m.xDeviceCharacteristics = m_device_characteristics;
    if (v >= 2) {
      m.xShmMap = m_shm_map;
      m.xShmLock = m_shm_lock;
      m.xShmBarrier = m_shm_barrier;
      m.xShmUnmap = m_shm_unmap;
    }
    if (v >= 3) {
      m.xFetch = m_fetch;
      m.xUnfetch = m_unfetch;
    }
  }
}

int v_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(f);
  shim->base.pMethods = nullptr;
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->hold = nullptr;
  shim->path = name;
  shim->known_size = 0;
  shim->fetched = 0;
  shim->maps = false;
  int rc = g_real->xOpen(g_real, name, shim->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (shim->real->pMethods != nullptr) shim->real->pMethods->xClose(shim->real);
    return rc;
  }
  if (shim->real->pMethods == nullptr) return SQLITE_CANTOPEN;
  const int version = std::clamp(shim->real->pMethods->iVersion, 1, 3);
  if ((flags & SQLITE_OPEN_WAL) != 0) {
    shim->hold = new (std::nothrow) WalHold;
    if (shim->hold != nullptr) {
      shim->hold->real = shim->real;
      shim->hold->path = name;
    }
  }
  shim->base.pMethods = &g_methods[version];
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  const int rc = g_real->xDelete(g_real, name, sync_dir);
  if (rc == SQLITE_OK) trace(WalTraceKind::Delete, name, 0, nullptr, 0);
  return rc;
}
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void v_dl_error(sqlite3_vfs*, int n, char* msg) { g_real->xDlError(g_real, n, msg); }
void (*v_dl_sym(sqlite3_vfs*, void* lib, const char* sym))(void) {
  return g_real->xDlSym(g_real, lib, sym);
}
void v_dl_close(sqlite3_vfs*, void* lib) { g_real->xDlClose(g_real, lib); }
int v_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int v_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int v_last_error(sqlite3_vfs*, int n, char* out) {
  return g_real->xGetLastError(g_real, n, out);
}
int v_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

const char* register_vfs() {
  // SQLite counts its heap under a process-wide mutex on every allocation (a store makes
  // about two hundred) unless told not to; nothing here reads the count. Only possible before
  // SQLite starts: a program that started it already keeps its setting.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  g_real = sqlite3_vfs_find(nullptr);
  if (g_real == nullptr || g_real->iVersion < 2) return nullptr;
  make_methods();
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = "kestrel-wal";
  g_vfs.xOpen = v_open;
  g_vfs.xDelete = v_delete;
  g_vfs.xAccess = v_access;
  g_vfs.xFullPathname = v_full_pathname;
  g_vfs.xDlOpen = v_dl_open;
  g_vfs.xDlError = v_dl_error;
  g_vfs.xDlSym = v_dl_sym;
  g_vfs.xDlClose = v_dl_close;
  g_vfs.xRandomness = v_randomness;
  g_vfs.xSleep = v_sleep;
  g_vfs.xCurrentTime = v_current_time;
  g_vfs.xGetLastError = v_last_error;
  g_vfs.xCurrentTimeInt64 = v_current_time64;
  return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK ? g_vfs.zName : nullptr;
}

}  // namespace

sqlite3_file* WalFileOf(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (db == nullptr ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return nullptr;
  }
  const sqlite3_io_methods* m = file->pMethods;
  const bool ours = m == &g_methods[1] || m == &g_methods[2] || m == &g_methods[3];
  return ours && hold_of(file) != nullptr ? file : nullptr;
}

const char* WalVfsName() {
  static const char* const name = register_vfs();
  return name;
}

void WalFaultArm(WalFault kind, std::uint64_t nth, bool persistent) {
  const auto k = static_cast<int>(kind);
  g_faults.nth[k].store(nth);
  g_faults.persistent[k].store(persistent);
  g_faults.seen[k].store(0);
  g_faults.fired[k].store(0);
  g_faults.armed.store(true);
}

void WalFaultReset() {
  g_faults.armed.store(false);
  for (int k = 0; k < kFaultKinds; ++k) {
    g_faults.nth[k].store(0);
    g_faults.persistent[k].store(false);
    g_faults.seen[k].store(0);
    g_faults.fired[k].store(0);
  }
}

std::uint64_t WalFaultSeen(WalFault kind) { return g_faults.seen[static_cast<int>(kind)].load(); }
std::uint64_t WalFaultFired(WalFault kind) {
  return g_faults.fired[static_cast<int>(kind)].load();
}

bool WalFaultHit(WalFault kind) {
  if (!g_faults.armed.load(std::memory_order_relaxed)) return false;
  const auto k = static_cast<int>(kind);
  const std::uint64_t n = g_faults.seen[k].fetch_add(1) + 1;
  const std::uint64_t nth = g_faults.nth[k].load();
  if (nth == 0 || n < nth || (n > nth && !g_faults.persistent[k].load())) return false;
  g_faults.fired[k].fetch_add(1);
  return true;
}

void WalTraceSet(WalTraceFn fn, void* arg) {
  g_trace_arg = arg;
  g_trace.store(fn);
}

void WalTraceSyncFd(int fd) {
  if (g_trace.load(std::memory_order_relaxed) == nullptr) return;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = 0;
  trace(WalTraceKind::Sync, path, 0, nullptr, 0);
}

}  // namespace qdb
