#include "platform/db/sql.h"
#include "platform/db/wal_vfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console/console.h"

namespace qdb {

QSTATUS Fail(QSTATUS status, const char* where, std::string_view detail) {
  char line[CONSOLE_MAX_TEXT];
  std::snprintf(line, sizeof line, "QDB %s: status 0x%04X: %.*s", where,
                static_cast<unsigned>(status), static_cast<int>(detail.size()), detail.data());
  ConsoleWrite(line);
  return status;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_ != nullptr) sqlite3_reset(s_), sqlite3_clear_bindings(s_);
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

void Stmt::Int(int index, std::int64_t value) { sqlite3_bind_int64(s_, index, value); }
void Stmt::Blob(int index, const void* data, std::size_t length) {
  // A zero-length blob must still be a blob, not NULL.
  static const char empty = 0;
  sqlite3_bind_blob64(s_, index, length == 0 ? &empty : data, length, SQLITE_STATIC);
}
void Stmt::Text(int index, std::string_view text) {
  sqlite3_bind_text64(s_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}
int Stmt::Step() { return sqlite3_step(s_); }
std::int64_t Stmt::ColInt(int col) const { return sqlite3_column_int64(s_, col); }
const void* Stmt::ColBlob(int col) const { return sqlite3_column_blob(s_, col); }
std::size_t Stmt::ColBytes(int col) const {
  return static_cast<std::size_t>(sqlite3_column_bytes(s_, col));
}
std::string_view Stmt::ColText(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return p == nullptr ? std::string_view() : std::string_view(p, ColBytes(col));
}

bool Stmt::ColNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

namespace {

QSTATUS map_code(sqlite3* db, int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERR_DB_BUSY;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return ERR_DB_CORRUPT;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERR_DB_ACCESS;
    case SQLITE_CANTOPEN: {
      int e = db != nullptr ? sqlite3_system_errno(db) : 0;
      if (e == ENOENT) return ERR_FILE_MISSING;
      return e == EACCES || e == EROFS || e == EPERM ? ERR_DB_ACCESS : ERR_DB_IO;
    }
    case SQLITE_FULL:
      return ERR_DB_FULL;
    case SQLITE_IOERR:
      return ERR_DB_IO;
    case SQLITE_NOMEM:
      return ERR_NO_MEMORY;
    case SQLITE_TOOBIG:
      return ERR_DB_TOOBIG;
    default:
      return ERR_DB_SQL;
  }
}

// Runs a pragma (not cached: some are built); fails when `expect` is given and the answer
// differs. The answer goes to *answer when asked for.
QSTATUS pragma(Conn& conn, const char* sql, const char* expect, std::string* answer = nullptr) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(conn.db, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  std::string got;
  if (rc == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    got = t != nullptr ? t : "";
    rc = SQLITE_DONE;
  }
  QSTATUS st = rc == SQLITE_DONE ? NOERROR : SqlStatus(conn, rc, sql);
  sqlite3_finalize(s);
  if (st == NOERROR && expect != nullptr && got != expect) {
    return Fail(ERR_DB_ACCESS, "open", conn.path + ": " + sql + " gave '" + got + "'");
  }
  if (answer != nullptr) *answer = got;
  return st;
}

}  // namespace

QSTATUS SqlStatus(Conn& conn, int rc, const char* where) {
  QSTATUS st = map_code(conn.db, rc);
  if (st == ERR_DB_BUSY) return st;
  std::string detail = conn.path + ": ";
  detail += conn.db != nullptr ? sqlite3_errmsg(conn.db) : sqlite3_errstr(rc);
  return Fail(st, where, detail);
}

namespace {

// SQLite's own busy timeout sleeps 1, 2, 5, 10 ... ms between tries, far longer than another
// writer holds the lock; under several writers those sleeps become the cost of every commit.
// Short sleeps first (50 us for 2 ms, then 200 us for 40 ms, then 1 ms) until kBusyTimeoutMs.
int count_wal_frames(void* arg, sqlite3*, const char*, int frames) {
  static_cast<Conn*>(arg)->wal_frames = frames;
  return SQLITE_OK;
}

int busy_wait(void*, int count) {
  constexpr long kShortTries = 40;
  constexpr long kMediumTries = 200;
  const long n = count;
  long sleep_us = 1000;
  long slept_us = kShortTries * 50 + kMediumTries * 200 + (n - kShortTries - kMediumTries) * 1000;
  if (n < kShortTries) {
    sleep_us = 50;
    slept_us = n * 50;
  } else if (n < kShortTries + kMediumTries) {
    sleep_us = 200;
    slept_us = kShortTries * 50 + (n - kShortTries) * 200;
  }
  if (slept_us >= kBusyTimeoutMs * 1000L) return 0;
  timespec ts{0, sleep_us * 1000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
  return 1;
}

}  // namespace

QSTATUS ConnOpen(const std::string& path, Conn* conn) {
  conn->path = path;
  int rc = sqlite3_open_v2(path.c_str(), &conn->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           WalVfsName());
  if (rc != SQLITE_OK) {
    QSTATUS st = map_code(conn->db, rc);
    if (st != ERR_FILE_MISSING) SqlStatus(*conn, rc, "open");
    ConnClose(conn, true);
    return st;
  }
  sqlite3_extended_result_codes(conn->db, 1);
  sqlite3_busy_handler(conn->db, busy_wait, nullptr);
  // A file from elsewhere must not run code or rewrite its own schema.
  sqlite3_db_config(conn->db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(conn->db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(conn->db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(conn->db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  return NOERROR;
}

namespace {
std::atomic<std::uint64_t> g_restart_bytes{0};
std::atomic<std::uint64_t> g_checkpoint_bytes{0};
}  // namespace

void ConnSetRestartBytes(std::uint64_t bytes) { g_restart_bytes.store(bytes); }
void ConnSetCheckpointBytes(std::uint64_t bytes) { g_checkpoint_bytes.store(bytes); }

QSTATUS ConnMakeDurable(Conn& conn) {
  // Only a new, empty file takes the page size; the others keep theirs, so the checkpoints
  // go by bytes.
  const std::string page_size = "PRAGMA page_size=" + std::to_string(kPageSize);
  QSTATUS st = pragma(conn, page_size.c_str(), nullptr);
  if (st == NOERROR) st = pragma(conn, "PRAGMA journal_mode=WAL", "wal");
  if (st == NOERROR) st = pragma(conn, "PRAGMA synchronous=NORMAL", nullptr);
  std::string page;
  if (st == NOERROR) st = pragma(conn, "PRAGMA page_size", nullptr, &page);
  if (st == NOERROR) {
    const int got = std::atoi(page.c_str());
    const auto bytes = static_cast<std::uint64_t>(got > 0 ? got : kPageSize);
    const std::uint64_t checkpoint = g_checkpoint_bytes.load();
    conn.checkpoint_frames = (checkpoint != 0 ? checkpoint : kCheckpointBytes) / bytes;
    const std::uint64_t restart = g_restart_bytes.load();
    conn.restart_frames = (restart != 0 ? restart : kRestartBytes) / bytes;
  }
  // SQLite's automatic checkpoint runs inside the commit, holding the write lock while it
  // syncs the WAL and the file. This hook replaces it: it only counts the WAL's frames, and
  // the write calls run a passive checkpoint after the lock is released (CheckpointIfDue).
  if (st == NOERROR) sqlite3_wal_hook(conn.db, count_wal_frames, &conn);
  return st;
}

namespace {
std::atomic<std::int64_t> g_read_map_bytes{kReadMapBytes};
}  // namespace

void ReadMapLimitSet(std::int64_t bytes) { g_read_map_bytes.store(bytes < 0 ? 0 : bytes); }
std::int64_t ReadMapLimit() { return g_read_map_bytes.load(); }

QSTATUS ConnMapReads(Conn& conn) {
  const std::string sql = "PRAGMA mmap_size=" + std::to_string(ReadMapLimit());
  QSTATUS st = pragma(conn, sql.c_str(), nullptr);
  if (st == NOERROR) conn.mapped = true;
  return st;
}

void ConnMapForObjects(Conn& conn, std::size_t bytes) {
  if (!conn.mapped && bytes >= kMapObjectBytes) conn.map_wanted = true;
}

void ConnClose(Conn* conn, bool finalize) {
  if (finalize) {
    for (auto& [sql, s] : conn->cache) sqlite3_finalize(s);
    if (conn->db != nullptr) sqlite3_close_v2(conn->db);
  }
  conn->cache.clear();
  conn->db = nullptr;
  if (conn->wal_fd >= 0) close(conn->wal_fd);
  conn->wal_fd = -1;
  GateDetach(conn->gate);
  conn->gate = nullptr;
}

QSTATUS Prepare(Conn& conn, const char* sql, Stmt* stmt, const char* where) {
  auto it = conn.cache.find(sql);
  if (it == conn.cache.end()) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(conn.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) return SqlStatus(conn, rc, where);
    it = conn.cache.emplace(sql, s).first;
  }
  *stmt = Stmt(it->second);
  return NOERROR;
}

QSTATUS StepDone(Conn& conn, Stmt& stmt, const char* where) {
  int rc = stmt.Step();
  while (rc == SQLITE_ROW) rc = stmt.Step();
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(conn, rc, where);
}

QSTATUS Exec(Conn& conn, const char* sql, const char* where) {
  Stmt s;
  QSTATUS st = Prepare(conn, sql, &s, where);
  return st != NOERROR ? st : StepDone(conn, s, where);
}

namespace {

void rollback(Conn& conn) {
  if (!sqlite3_get_autocommit(conn.db)) {
    sqlite3_exec(conn.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

QSTATUS run_txn(Conn& conn, const char* begin, const char* where,
               const std::function<QSTATUS()>& body) {
  // Outside any transaction: the pager's reads change their way only between transactions.
  if (conn.map_wanted && sqlite3_get_autocommit(conn.db)) {
    conn.map_wanted = false;
    if (ConnMapReads(conn) != NOERROR) conn.mapped = true;  // logged; read on without a map
  }
  QSTATUS st = ERR_DB_BUSY;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    st = Exec(conn, begin, where);
    if (st == NOERROR) st = body();
    if (st == NOERROR) st = Exec(conn, "COMMIT", where);
    if (st == NOERROR) return NOERROR;
    rollback(conn);
    if (st != ERR_DB_BUSY) return st;
  }
  return Fail(st, where, conn.path + ": still locked by another process");
}

// What a sync after a commit goes to: the WAL as SQLite has it open (through the file layer,
// which counts the test faults and records the sync), else a descriptor of our own.
struct SyncTarget {
  sqlite3_file* file = nullptr;
  int fd = -1;
};

// Syncs of one file by several processes do not overlap in the kernel: each waits for the one
// before and then writes its own. So the writers of a database take turns to sync, and one
// sync serves every commit made before it started. The lock file counts the syncs begun and
// completed (8 bytes each at offsets 0 and 8); its byte 16 is the turn, an open-file lock
// that the kernel queues and releases when its holder dies. A commit is covered once a sync
// numbered above the count it read after committing has completed.
// fdatasync, or the failure a test asked for (WalFaultArm).
int synced(const SyncTarget& target) {
  if (target.file != nullptr) {
    errno = 0;
    if (target.file->pMethods->xSync(target.file, SQLITE_SYNC_NORMAL) == SQLITE_OK) return 0;
    if (errno == 0) errno = EIO;
    return -1;
  }
  if (WalFaultHit(WalFault::Sync)) {
    errno = EIO;
    return -1;
  }
  const int rc = fdatasync(target.fd);
  if (rc == 0) WalTraceSyncFd(target.fd);
  return rc;
}

// The same with the turn and the counters in the writers' gate. A writer that finds the turn
// taken sleeps until a sync completes; then every sleeper it covers is woken at once, and one
// of the others to take the turn for the next sync. (Queued on the turn itself, they were
// woken one after another, each handing it on to the next, and under load each hand-over
// costs a wake-up: the last of a group heard of its sync long after it was done.)
constexpr long kSyncWaitMs = 5;  // a turn holder that died is noticed after this

int GatedGroupSync(const SyncTarget& fd, WriterGate* gate, std::uint64_t needed) {
  auto& begun = GateSyncsBegun(gate);
  auto& done = GateSyncsDone(gate);
  if (needed == 0) needed = begun.load() + 1;
  for (;;) {
    const std::uint64_t seen = done.load();
    // Covered already (a writer whose commit another made may come late): no turn needed.
    if (seen >= needed) return 0;
    if (!GateTryEnter(gate, GateLock::Sync)) {
      GateSyncsWait(gate, seen, needed, kSyncWaitMs);
      continue;
    }
    int rc = 0;
    const std::uint64_t before = done.load();
    std::uint64_t number = before;
    if (before < needed) {
      number = begun.load() + 1;
      begun.store(number);
      rc = synced(fd);
      if (rc == 0) done.store(number);
    }
    GateLeave(gate, GateLock::Sync);
    // After a failure nobody is covered: one waiter tries again for itself.
    GateSyncsWake(gate, before, rc == 0 ? number : before);
    return rc;
  }
}

int GroupSync(const SyncTarget& fd, int lock_fd, WriterGate* gate, std::uint64_t needed) {
  if (gate != nullptr) return GatedGroupSync(fd, gate, needed);
  if (lock_fd < 0) return synced(fd);
  auto counter = [lock_fd](off_t at) {
    std::uint64_t v = 0;
    return pread(lock_fd, &v, sizeof v, at) == static_cast<ssize_t>(sizeof v) ? v : 0;
  };
  if (needed == 0) needed = counter(0) + 1;
  struct flock turn{};
  turn.l_type = F_WRLCK;
  turn.l_whence = SEEK_SET;
  turn.l_start = 16;
  turn.l_len = 1;
  while (fcntl(lock_fd, F_OFD_SETLKW, &turn) != 0) {
    if (errno != EINTR) return synced(fd);
  }
  int rc = 0;
  if (counter(8) < needed) {
    const std::uint64_t number = counter(0) + 1;
    pwrite(lock_fd, &number, sizeof number, 0);
    rc = synced(fd);
    if (rc == 0) pwrite(lock_fd, &number, sizeof number, 8);
  }
  turn.l_type = F_UNLCK;
  const int saved = errno;
  fcntl(lock_fd, F_OFD_SETLK, &turn);
  errno = saved;
  return rc;
}

}  // namespace

// Makes the commits so far durable: the WAL holds them in order, so syncing it once covers
// every commit of every process before the sync. A WAL file that is new to this connection
// also has its directory entry synced.
void SyncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

QSTATUS SyncWal(Conn& conn, const char* where, std::uint64_t needed) {
  // The WAL SQLite writes to, without looking its path up: it stays the same file while the
  // connection is open (its shared lock on the database keeps others from removing it).
  if (sqlite3_file* file = WalFileOf(conn.db)) {
    if (GroupSync(SyncTarget{file, -1}, conn.lock_fd, conn.gate, needed) != 0) {
      return Fail(ERR_DB_SQL, where, conn.path + "-wal: " + std::strerror(errno));
    }
    return NOERROR;
  }
  const std::string wal = conn.path + "-wal";
  struct stat st{};
  if (stat(wal.c_str(), &st) != 0) {
    // Not in WAL mode (yet): the commit went to the database file itself.
    int fd = open(conn.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ERR_DB_SQL, where, conn.path + ": " + std::strerror(errno));
    const int rc = synced(SyncTarget{nullptr, fd});
    close(fd);
    return rc == 0 ? NOERROR : Fail(ERR_DB_SQL, where, conn.path + ": " + std::strerror(errno));
  }
  if (conn.wal_fd < 0 || conn.wal_dev != st.st_dev || conn.wal_ino != st.st_ino) {
    if (conn.wal_fd >= 0) close(conn.wal_fd);
    conn.wal_fd = open(wal.c_str(), O_RDONLY | O_CLOEXEC);
    if (conn.wal_fd < 0) return Fail(ERR_DB_SQL, where, wal + ": " + std::strerror(errno));
    conn.wal_dev = st.st_dev;
    conn.wal_ino = st.st_ino;
    SyncDirectoryOf(conn.path);
  }
  if (GroupSync(SyncTarget{nullptr, conn.wal_fd}, conn.lock_fd, conn.gate, needed) != 0) {
    return Fail(ERR_DB_SQL, where, wal + ": " + std::strerror(errno));
  }
  return NOERROR;
}

namespace {

// A passive checkpoint lets the writers go on; what it cannot copy now, the next one does.
// Each one syncs the WAL and the database, so with a gate one checkpoint serves every
// kCheckpointBytes of WAL of all writers (without one, each writer checkpoints on its own).
// Under a steady stream of commits the passive copy never catches up, and SQLite starts the
// WAL again only once every frame is copied: so once the WAL is long, the copy is finished in
// the writers' queue, where nobody adds frames, and the next commit writes from its beginning.
//
// SQLite syncs the database file only after a checkpoint that reached the WAL's end, which
// under a steady stream is only the one in the writers' queue: the pages of every passive copy
// since the WAL last started waited for that one sync, and every writer with them (a quarter
// of a second for 80 MB). So the file is synced before the queue is entered, and the sync in
// the queue has only the last copy's pages left. Through SQLite's own file: closing a
// descriptor of our own would drop this process's locks on the file. A failed sync has taken
// the error from SQLite's next sync of that file, which would then let the WAL start again
// over pages that are not on the disk: the connection takes no more writes, as after a
// failed WAL sync, and false is returned.
bool sync_database_file(Conn& conn) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn.db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return false;
  }
  if (file->pMethods->xSync(file, SQLITE_SYNC_NORMAL) == SQLITE_OK) return true;
  conn.failed = true;
  conn.checkpoint_owed = false;
  // Nor may its close copy the WAL over and remove it: the next opener copies it again.
  sqlite3_db_config(conn.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  Fail(ERR_DB_IO, "checkpoint", conn.path + ": the database file could not be synced");
  return false;
}

void CheckpointIfDue(Conn& conn) {
  const auto frames = static_cast<std::uint64_t>(conn.wal_frames);
  if (frames < conn.checkpoint_frames) return;
  conn.wal_frames = 0;
  if (conn.gate == nullptr) {
    sqlite3_wal_checkpoint_v2(conn.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return;
  }
  auto& last = GateCheckpointedFrames(conn.gate);
  std::uint64_t seen = last.load();
  // A WAL shorter than at the last checkpoint has started again.
  if (frames >= seen && frames - seen < conn.checkpoint_frames) return;
  if (!last.compare_exchange_strong(seen, frames)) return;  // another writer took this one
  // The count a writer saw at its commit may be from before the WAL started again: what the
  // checkpoint finds is the WAL's real length (none while another checkpoint runs).
  int length = -1;
  sqlite3_wal_checkpoint_v2(conn.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &length, nullptr);
  if (length < 0) return;
  last.store(static_cast<std::uint64_t>(length));
  if (static_cast<std::uint64_t>(length) < conn.restart_frames) return;
  if (!sync_database_file(conn) || !GateEnter(conn.gate, GateLock::Write)) return;
  sqlite3_wal_checkpoint_v2(conn.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  GateLeave(conn.gate, GateLock::Write);
}

// After a commit: the checkpoint now, or owed to the owner that defers it.
void AfterCommit(Conn& conn) {
  if (conn.defer_checkpoints) {
    conn.checkpoint_owed = true;
    return;
  }
  CheckpointIfDue(conn);
}

// The write transaction in the writers' queue of its database.
QSTATUS gated_txn(Conn& conn, const char* where, const std::function<QSTATUS()>& body) {
  const bool held = GateEnter(conn.gate, GateLock::Write);
  QSTATUS st = run_txn(conn, "BEGIN IMMEDIATE", where, body);
  if (held) GateLeave(conn.gate, GateLock::Write);
  return st;
}

}  // namespace

namespace {

// A connection marked failed takes no more writes: after a WAL sync that failed twice, what
// the disk keeps of the WAL is not known, and a store made now could vanish with it.
QSTATUS refuse_failed(Conn& conn, const char* where) {
  return Fail(ERR_DB_IO, where,
              conn.path + ": takes no writes since a sync of it failed; open the database again");
}

}  // namespace

QSTATUS DurableCommit(Conn& conn, const char* where, std::uint64_t needed) {
  if (SyncWal(conn, where, needed) == NOERROR) return NOERROR;
  // The commit stands: readers see it, so it is not reported as not made. Its pages are
  // written once more, into the database file, by a checkpoint of the whole WAL, which syncs
  // the WAL and the file; only a checkpoint that copied every frame makes it durable.
  int log = -1;
  int copied = -1;
  const int rc =
      sqlite3_wal_checkpoint_v2(conn.db, nullptr, SQLITE_CHECKPOINT_FULL, &log, &copied);
  if (rc == SQLITE_OK && log >= 0 && copied == log) {
    char line[CONSOLE_MAX_TEXT];
    std::snprintf(line, sizeof line,
                  "QDB %s: %s: the WAL sync failed; a checkpoint made the commit durable", where,
                  conn.path.c_str());
    ConsoleWrite(line);
    return NOERROR;
  }
  conn.failed = true;
  return Fail(ERR_DB_NOT_DURABLE, where,
              conn.path + ": committed, but neither the WAL sync nor a checkpoint succeeded; the"
                          " database takes no more writes until it is opened again");
}

QSTATUS WriteTxn(Conn& conn, const char* where, const std::function<QSTATUS()>& body) {
  if (conn.failed) return refuse_failed(conn, where);
  QSTATUS st = gated_txn(conn, where, body);
  if (st == NOERROR) st = DurableCommit(conn, where);
  if (st == NOERROR) AfterCommit(conn);
  return st;
}

QSTATUS HeldTxn(Conn& conn, const char* where, const std::function<QSTATUS()>& body) {
  return conn.failed ? refuse_failed(conn, where) : run_txn(conn, "BEGIN IMMEDIATE", where, body);
}

QSTATUS LeaveHeld(Conn& conn, const char* where, QSTATUS st, std::uint64_t needed) {
  GateLeave(conn.gate, GateLock::Write);
  if (st == NOERROR) st = DurableCommit(conn, where, needed);
  if (st == NOERROR) AfterCommit(conn);
  return st;
}

QSTATUS RelaxedWriteTxn(Conn& conn, const char* where, const std::function<QSTATUS()>& body) {
  if (conn.failed) return refuse_failed(conn, where);
  QSTATUS st = gated_txn(conn, where, body);
  if (st == NOERROR) AfterCommit(conn);
  return st;
}

void RunOwedCheckpoint(Conn& conn) {
  if (!conn.checkpoint_owed) return;
  conn.checkpoint_owed = false;
  CheckpointIfDue(conn);
}

QSTATUS ReadTxn(Conn& conn, const char* where, const std::function<QSTATUS()>& body) {
  return run_txn(conn, "BEGIN", where, body);
}

}  // namespace qdb
