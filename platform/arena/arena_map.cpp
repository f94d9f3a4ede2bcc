// Creating, attaching and reclaiming the arena of a data directory.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/arena/arena_heap.h"

namespace arena {

// Gives a process its one mapping of the shared arena and takes it down again. ArenaCreate makes a
// new object under a random name, records that name in the data directory, lays out the tables and
// the heap and then sets the magic number; ArenaAttach finds the object through the recorded name
// and checks it before use. The mapping is kept in self(), and header() hands it out.
// ArenaReclaimDead takes dead processes out of the process table, then drops their queues, status
// lines and blocks.
void blocks_init_locked(Header* h);
int blocks_reclaim_owner(pid_t pid);

namespace {

// Lives in the process's own memory, not in the arena. ArenaDetach clears the mapping but keeps
// the names, which ArenaDestroy still needs.
struct ProcessArena {
  Header* header = nullptr;
  std::size_t map_size = 0;
  std::string name;
  std::string datadir;  // set by ArenaCreate: its name file goes with the object
};

ProcessArena& self() {
  static ProcessArena state;
  return state;
}

std::uint64_t align64(std::uint64_t v) { return (v + 63) & ~std::uint64_t{63}; }

std::string canonical_dir(const char* datadir) {
  char real[PATH_MAX];
  if (datadir == nullptr) return {};
  if (realpath(datadir, real) == nullptr) return datadir;
  return real;
}

void register_process(Header* h) {
  pid_t pid = getpid();
  std::uint64_t start = self_start_time();
  lock(&h->process_lock);
  ProcessEntry* slot = nullptr;
  // The search goes on past a free slot, because an entry with this pid may follow; reusing it
  // keeps a process to one entry and replaces a stale start time.
  for (auto& p : h->processes) {
    if (p.pid == pid) {
      slot = &p;
      break;
    }
    if (p.pid == 0 && slot == nullptr) slot = &p;
  }
  if (slot != nullptr) {
    slot->pid = pid;
    slot->start_time = start;
  }
  unlock(&h->process_lock);
}

void unregister_process(Header* h) {
  pid_t pid = getpid();
  lock(&h->process_lock);
  for (auto& p : h->processes) {
    if (p.pid == pid) p.pid = 0;
  }
  unlock(&h->process_lock);
}

// Callers close the descriptor afterwards, as the mapping keeps the object alive by itself. The
// contents are not checked here.
QSTATUS map_object(int fd, std::size_t size) {
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return ERR_ARENA_ATTACH;
  self().header = static_cast<Header*>(addr);
  self().map_size = size;
  return NOERROR;
}

// Places the tables one after another at 64-byte boundaries and gives what remains to the heap.
void layout(Header* h, std::uint64_t size) {
  std::uint64_t off = align64(sizeof(Header));
  h->queue_table_offset = off;
  off = align64(off + sizeof(QueueEntry) * kMaxQueues);
  h->env_table_offset = off;
  off = align64(off + sizeof(EnvEntry) * kEnvEntries);
  h->stat_table_offset = off;
  off = align64(off + sizeof(StatEntry) * kStatEntries);
  h->status_table_offset = off;
  off = align64(off + sizeof(StatusLineEntry) * kStatusLines);
  // One block entry per 1024 bytes of arena: 64 MB gives 65536. From 1024 MB on the cap of 1048575
  // applies, since an index must fit the 20 bits a handle has for it.
  std::uint64_t cap = size / 1024;
  if (cap < 4096) cap = 4096;
  if (cap > kHandleIndexMask) cap = kHandleIndexMask;
  h->block_capacity = static_cast<std::uint32_t>(cap);
  h->block_table_offset = off;
  off = align64(off + sizeof(BlockEntry) * cap);
  h->heap_offset = off;
  // A multiple of 16, because the low four bits of a chunk's size field are masked off when it is
  // read.
  h->heap_size = (size - off) & ~std::uint64_t{15};
}

}  // namespace

Header* header() { return self().header; }

}  // namespace arena

using namespace arena;

namespace {

// The object's name is random and recorded in the data directory, which only this uid may
// write: another user can neither take the name first (and so keep the server from starting)
// nor hand a process an object of its own making.
constexpr const char* kNameFile = "qserver.arena";
constexpr const char* kNamePrefix = "/quillon-";

std::string name_file(const char* datadir) { return canonical_dir(datadir) + "/" + kNameFile; }

bool valid_name(const std::string& name) {
  if (name.size() <= std::strlen(kNamePrefix) || name.size() > 63 ||
      name.compare(0, std::strlen(kNamePrefix), kNamePrefix) != 0) {
    return false;
  }
  for (std::size_t i = std::strlen(kNamePrefix); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The name recorded for the directory, or "" when there is none or the file is not ours.
std::string recorded_name(const char* datadir) {
  int fd = open(name_file(datadir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st{};
  char buf[72] = {};
  ssize_t n = -1;
  // The checks are made on the open descriptor, so they hold for the very file that is read: a
  // regular file of this user that neither group nor others may write.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 022) == 0) {
    n = read(fd, buf, sizeof buf - 1);
  }
  close(fd);
  if (n <= 0) return {};
  std::string name(buf, static_cast<std::size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return valid_name(name) ? name : std::string();
}

// Writes a temporary file and renames it over the old one, so a reader finds either the former
// name or the whole new one.
bool record_name(const char* datadir, const std::string& name) {
  const std::string path = name_file(datadir);
  const std::string temp = path + ".new";
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string line = name + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

std::string random_name() {
  std::uint64_t r[2] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!read(fd, r, sizeof r);
    close(fd);
  }
  char name[48];
  std::snprintf(name, sizeof name, "%s%016llx%016llx", kNamePrefix,
                static_cast<unsigned long long>(r[0]), static_cast<unsigned long long>(r[1]));
  return name;
}

// An object is used only when this uid made it and nobody else may open it.
bool owned_privately(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string ArenaObjectName(const char* datadir) { return recorded_name(datadir); }

// Tells only that the object can be opened; one left by a dead server counts too.
bool ArenaExists(const char* datadir) {
  std::string name = ArenaObjectName(datadir);
  if (name.empty()) return false;
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool ArenaAttached() { return header() != nullptr; }

QSTATUS ArenaCreate(const char* datadir, u32 size_mb) {
  if (datadir == nullptr || *datadir == 0) return ERR_BAD_ARGUMENT;
  if (size_mb < ARENA_MIN_MB || size_mb > ARENA_MAX_MB) return ERR_BAD_ARGUMENT;
  if (header() != nullptr) ArenaDetach();
  std::string name = ArenaObjectName(datadir);

  // An object left by a server that died is replaced; one of a live server is not.
  int old = name.empty() ? -1 : shm_open(name.c_str(), O_RDWR, 0);
  if (old >= 0 && !owned_privately(old)) {
    close(old);
    old = -1;  // not ours: never read, never removed; a new name is taken below
  } else if (old >= 0) {
    struct stat st{};
    bool live = false;
    if (fstat(old, &st) == 0 && static_cast<std::size_t>(st.st_size) >= sizeof(Header)) {
      void* addr = mmap(nullptr, sizeof(Header), PROT_READ, MAP_SHARED, old, 0);
      if (addr != MAP_FAILED) {
        auto* h = static_cast<Header*>(addr);
        // Our own pid does not count as a live server: this process holds no arena at this point,
        // so such an object is a leftover. The header keeps no start time for the server, hence
        // the 0.
        live = h->magic == kMagic && h->server_pid != getpid() &&
               process_alive(h->server_pid, 0);
        munmap(addr, sizeof(Header));
      }
    }
    close(old);
    if (live) return ERR_ARENA_CREATE;
    shm_unlink(name.c_str());
  }

  // A fresh random name each time; one another user holds already is passed over.
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    name = random_name();
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  }
  if (fd < 0) return ERR_ARENA_CREATE;
  std::uint64_t size = static_cast<std::uint64_t>(size_mb) << 20;
  // The name is recorded only after sizing and mapping succeeded. The bytes ftruncate adds read as
  // zero, so tables that get no initialisation below start out with their entries free.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || map_object(fd, size) != NOERROR ||
      !record_name(datadir, name)) {
    if (header() != nullptr) munmap(header(), self().map_size);
    self().header = nullptr;
    close(fd);
    shm_unlink(name.c_str());
    return ERR_ARENA_CREATE;
  }
  close(fd);
  self().name = name;
  self().datadir = datadir;

  Header* h = header();
  h->size = size;
  h->server_pid = getpid();
  init_robust_mutex(&h->alloc_lock);
  init_robust_mutex(&h->process_lock);
  init_robust_mutex(&h->queue_table_lock);
  init_robust_mutex(&h->env_lock);
  init_robust_mutex(&h->stat_lock);
  init_robust_mutex(&h->status_lock);
  layout(h, size);
  for (std::uint32_t i = 0; i < kMaxQueues; ++i) {
    init_robust_mutex(&at<QueueEntry>(h->queue_table_offset)[i].lock);
  }
  blocks_init_locked(h);
  heap_init_locked(h);
  // Started from the clock, so that a count remembered from an earlier arena of this process
  // is not taken for this one's.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  h->queues_created.store(static_cast<std::uint32_t>(now.tv_sec * 1000000000LL + now.tv_nsec));
  h->version = kVersion;
  // Stored after the whole layout with release order, paired with the acquire load in ArenaAttach:
  // a process that sees the magic number also sees the finished layout, and one that comes earlier
  // gets ERR_ARENA_CORRUPT.
  __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
  register_process(h);
  return NOERROR;
}

QSTATUS ArenaAttach(const char* datadir) {
  if (datadir == nullptr || *datadir == 0) return ERR_BAD_ARGUMENT;
  if (header() != nullptr) ArenaDetach();
  std::string name = ArenaObjectName(datadir);
  int fd = name.empty() ? -1 : shm_open(name.c_str(), O_RDWR, 0);
  if (fd < 0) return ERR_ARENA_ATTACH;
  if (!owned_privately(fd)) {
    close(fd);
    return ERR_ARENA_FOREIGN;
  }
  struct stat st{};
  // Checked before mapping, since touching a mapped page beyond the object's end raises SIGBUS.
  if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < sizeof(Header)) {
    close(fd);
    return ERR_ARENA_ATTACH;
  }
  QSTATUS s = map_object(fd, static_cast<std::size_t>(st.st_size));
  close(fd);
  if (s != NOERROR) return s;
  Header* h = header();
  if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != kMagic || h->version != kVersion ||
      h->size != static_cast<std::uint64_t>(st.st_size)) {
    munmap(h, self().map_size);
    self().header = nullptr;
    return ERR_ARENA_CORRUPT;
  }
  // The data directory is not noted, as the name file is left to the process that created the
  // arena.
  self().name = name;
  register_process(h);
  return NOERROR;
}

void ArenaDetach() {
  Header* h = header();
  if (h == nullptr) return;
  unregister_process(h);
  munmap(h, self().map_size);
  self().header = nullptr;
  self().map_size = 0;
}

// Also works after ArenaDetach, because the names outlast it. Other processes keep their mappings,
// but the object can no longer be opened by this name.
void ArenaDestroy() {
  std::string name = self().name;
  ArenaDetach();
  if (!name.empty()) shm_unlink(name.c_str());
  // A newer arena may have been recorded for the directory meanwhile; its name file stays.
  if (!self().datadir.empty() && recorded_name(self().datadir.c_str()) == name) {
    unlink(name_file(self().datadir.c_str()).c_str());
  }
  self().name.clear();
  self().datadir.clear();
}

namespace arena {

void queue_wake(QueueEntry* q) {
  // Bumped before the wake, so a reader about to sleep on the old value returns from futex_wait at
  // once.
  q->wake_seq.fetch_add(1, std::memory_order_release);
  if (q->waiters > 0) futex_wake_all(&q->wake_seq);
}

// Locks are taken in the order table, queue, allocator: heap_free takes alloc_lock while the
// queue's lock is held.
void queue_delete_locked(QueueEntry* q) {
  queue_lock(q);
  for (std::uint32_t i = 0; i < q->count; ++i) {
    // The ring wraps: with head 6, quota 8 and count 4 the slots are 6, 7, 0 and 1.
    QueueSlot& s = queue_ring(q)[(q->head + i) % q->quota];
    if (s.on_heap) heap_free(s.data.heap_offset);
  }
  heap_free(q->ring_offset);
  q->ring_offset = 0;
  q->in_use = 0;
  q->count = 0;
  q->open_count = 0;
  q->generation = static_cast<std::uint16_t>(q->generation + 1);
  if (q->generation == 0) q->generation = 1;
  queue_wake(q);
  unlock(&q->lock);
}

namespace {

// Drops the queues a dead process created.
void queues_reclaim_owner(pid_t pid, std::uint64_t start_time) {
  Header* h = header();
  if (h == nullptr) return;
  lock(&h->queue_table_lock);
  QueueEntry* queues = at<QueueEntry>(h->queue_table_offset);
  for (std::uint32_t i = 0; i < kMaxQueues; ++i) {
    QueueEntry* q = &queues[i];
    // The start time must match too, so that queues of a later process with the same pid are left
    // alone.
    if (q->in_use && q->owner_pid == pid && q->owner_start == start_time) queue_delete_locked(q);
  }
  unlock(&h->queue_table_lock);
}

// Drops the status lines of a dead process.
void status_lines_reclaim_owner(pid_t pid) {
  Header* h = header();
  if (h == nullptr) return;
  lock(&h->status_lock);
  StatusLineEntry* t = at<StatusLineEntry>(h->status_table_offset);
  for (std::uint32_t i = 0; i < kStatusLines; ++i) {
    if (t[i].used && t[i].owner_pid == pid) t[i].used = 0;
  }
  unlock(&h->status_lock);
}

}  // namespace

}  // namespace arena

// Collects the dead under the process lock and cleans up after releasing it, so that lock is not
// held while the queue, status and allocator locks are taken. Returns the number of dead
// processes, not of freed objects.
int ArenaReclaimDead() {
  Header* h = header();
  if (h == nullptr) return 0;
  std::vector<ProcessEntry> dead;
  lock(&h->process_lock);
  for (auto& p : h->processes) {
    if (p.pid != 0 && !process_alive(p.pid, p.start_time)) {
      dead.push_back(p);
      p.pid = 0;
    }
  }
  unlock(&h->process_lock);
  for (const auto& p : dead) {
    queues_reclaim_owner(p.pid, p.start_time);
    status_lines_reclaim_owner(p.pid);
    // A reused pid that attached again owns its blocks now: leave them.
    bool reused = false;
    // Unlike a queue, a block entry records no start time, so the process table has to tell
    // whether the pid has a new owner.
    lock(&h->process_lock);
    for (const auto& q : h->processes) reused = reused || q.pid == p.pid;
    unlock(&h->process_lock);
    if (!reused) blocks_reclaim_owner(p.pid);
  }
  return static_cast<int>(dead.size());
}

// Leaves out the caller and entries whose process is gone, but does not remove them. The list is
// emptied even when no arena is attached.
QSTATUS ArenaListProcesses(std::vector<int>* pids) {
  if (pids == nullptr) return ERR_BAD_ARGUMENT;
  pids->clear();
  Header* h = header();
  if (h == nullptr) return ERR_NOT_ATTACHED;
  lock(&h->process_lock);
  for (const auto& p : h->processes) {
    if (p.pid != 0 && p.pid != getpid() && process_alive(p.pid, p.start_time)) {
      pids->push_back(p.pid);
    }
  }
  unlock(&h->process_lock);
  return NOERROR;
}
