#include "platform/db/writer_gate.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace qdb {

namespace {

constexpr std::uint32_t kReady = 0x47415445;  // "GATE"
constexpr std::size_t kMapSize = 4096;
constexpr off_t kGateOffset = 64;  // after the sync counters and the sync turn byte
constexpr off_t kSetupByte = 24;   // an open-file lock held while the gate is set up
constexpr int kEnterTimeoutSec = 10;

struct Layout {
  std::atomic<std::uint64_t> syncs_begun;  // offset 0
  std::atomic<std::uint64_t> syncs_done;   // offset 8
  std::uint64_t turn_bytes[2];             // 16: the sync turn without a gate; 24: set-up
  std::atomic<std::uint64_t> checkpointed_frames;  // offset 32
  // Writers asleep in GateSyncsWait (offset 40): a sync that finds none wakes nobody, without
  // the two system calls. One killed asleep leaves the count high: every sync wakes then.
  std::atomic<std::uint32_t> sync_sleepers;
};

struct Gate {
  std::uint32_t ready;
  std::uint32_t reserved;
  char boot_id[40];  // the boot that set the mutexes up: older ones are set up again
  pthread_mutex_t write;
  pthread_mutex_t sync;
  GateSlot slots[kGateSlots];
};

// The slots' data areas follow the gate's page, after room for it to grow.
constexpr off_t kSlotDataOffset = 64 << 10;
constexpr std::size_t kSlotDataSize = kGateSlots * kGateSlotBytes;

static_assert(kGateOffset + sizeof(Gate) <= kMapSize);
static_assert(sizeof(GateSlot) == 64);  // as FORMAT.md gives it
static_assert(sizeof(Layout) <= static_cast<std::size_t>(kGateOffset));
static_assert(sizeof(Layout) <= kGateOffset);

// The kernel's id of this boot: robust mutexes left locked by the processes of an earlier
// boot would never be freed, so the gate is set up anew after a restart.
void boot_id(char out[40]) {
  std::memset(out, 0, 40);
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, out, 39);
  close(fd);
  if (n > 0 && out[n - 1] == '\n') out[n - 1] = 0;
}

bool init_mutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// Whether a lock call took the mutex. A holder that died passes it on: SQLite rolled its
// transaction back, nothing here needs repair.
bool held(pthread_mutex_t* m, int rc) {
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    return true;
  }
  return rc == 0;
}

bool setup_lock(int fd, short type) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = kSetupByte;
  l.l_len = 1;
  while (fcntl(fd, F_OFD_SETLKW, &l) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

struct WriterGate {
  void* map = nullptr;
  Gate* gate = nullptr;
  Layout* counters = nullptr;
  int fd = -1;                          // the lock file (not owned)
  unsigned char* slot_data = nullptr;   // mapped on first use
  bool slot_data_failed = false;
};

WriterGate* GateAttach(int lock_fd) {
  if (lock_fd < 0) return nullptr;
  if (!setup_lock(lock_fd, F_WRLCK)) return nullptr;
  WriterGate* result = nullptr;
  struct stat st{};
  if (fstat(lock_fd, &st) == 0 &&
      (st.st_size >= static_cast<off_t>(kMapSize) || ftruncate(lock_fd, kMapSize) == 0)) {
    void* map = mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, lock_fd, 0);
    if (map != MAP_FAILED) {
      auto* g = reinterpret_cast<Gate*>(static_cast<char*>(map) + kGateOffset);
      char boot[40];
      boot_id(boot);
      bool ok = true;
      if (g->ready != kReady || std::memcmp(g->boot_id, boot, sizeof boot) != 0) {
        g->ready = 0;
        ok = init_mutex(&g->write) && init_mutex(&g->sync);
        std::memset(static_cast<void*>(g->slots), 0, sizeof g->slots);
        if (ok) {
          std::memcpy(g->boot_id, boot, sizeof boot);
          std::atomic_thread_fence(std::memory_order_release);
          g->ready = kReady;
        }
      }
      if (ok) {
        result = new WriterGate{map, g, static_cast<Layout*>(map), lock_fd};
      } else {
        munmap(map, kMapSize);
      }
    }
  }
  setup_lock(lock_fd, F_UNLCK);
  return result;
}

void GateDetach(WriterGate* gate) {
  if (gate == nullptr) return;
  munmap(gate->map, kMapSize);
  if (gate->slot_data != nullptr) munmap(gate->slot_data, kSlotDataSize);
  delete gate;
}

bool GateEnter(WriterGate* gate, GateLock which) {
  if (gate == nullptr) return false;
  pthread_mutex_t* m = which == GateLock::Write ? &gate->gate->write : &gate->gate->sync;
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kEnterTimeoutSec;
  return held(m, pthread_mutex_timedlock(m, &until));
}

bool GateTryEnter(WriterGate* gate, GateLock which) {
  if (gate == nullptr) return false;
  pthread_mutex_t* m = which == GateLock::Write ? &gate->gate->write : &gate->gate->sync;
  return held(m, pthread_mutex_trylock(m));
}

GateSlot* GateSlots(WriterGate* gate) { return gate == nullptr ? nullptr : gate->gate->slots; }

unsigned char* GateSlotData(WriterGate* gate, int i) {
  if (gate == nullptr || i < 0 || i >= kGateSlots) return nullptr;
  if (gate->slot_data == nullptr && !gate->slot_data_failed) {
    // The file only grows (sparse): a shorter file would cut the areas other writers use.
    struct stat st{};
    const off_t end = kSlotDataOffset + static_cast<off_t>(kSlotDataSize);
    void* map = MAP_FAILED;
    if (fstat(gate->fd, &st) == 0 && (st.st_size >= end || ftruncate(gate->fd, end) == 0)) {
      map = mmap(nullptr, kSlotDataSize, PROT_READ | PROT_WRITE, MAP_SHARED, gate->fd,
                 kSlotDataOffset);
    }
    if (map == MAP_FAILED) {
      gate->slot_data_failed = true;
    } else {
      gate->slot_data = static_cast<unsigned char*>(map);
    }
  }
  return gate->slot_data == nullptr ? nullptr
                                    : gate->slot_data + static_cast<std::size_t>(i) * kGateSlotBytes;
}

void GateLeave(WriterGate* gate, GateLock which) {
  if (gate == nullptr) return;
  pthread_mutex_unlock(which == GateLock::Write ? &gate->gate->write : &gate->gate->sync);
  if (which != GateLock::Write) return;
  // A writer whose request waits in a slot sleeps on the slot, not on the mutex: the first
  // one is told that the gate is free, to store what is waiting.
  for (GateSlot& slot : gate->gate->slots) {
    if (slot.state.load(std::memory_order_acquire) == kSlotReady) {
      GateSlotWake(&slot);
      break;
    }
  }
}

// The slot records lie in a shared mapping: shared (not process-private) futex calls.
void GateSlotWait(GateSlot* slot, std::uint32_t expected, long ms) {
  timespec rel{ms / 1000, (ms % 1000) * 1000000L};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&slot->state), FUTEX_WAIT, expected, &rel,
          nullptr, 0);
}

void GateSlotWake(GateSlot* slot) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&slot->state), FUTEX_WAKE, 1, nullptr,
          nullptr, 0);
}

std::atomic<std::uint64_t>& GateSyncsBegun(WriterGate* gate) { return gate->counters->syncs_begun; }
std::atomic<std::uint64_t>& GateSyncsDone(WriterGate* gate) { return gate->counters->syncs_done; }
// The futex word is the low half of the completed count (the file is little-endian, as the
// machine); a waiter's bit says which sync it waits for (numbers kSyncBits apart share one,
// and a waiter woken too early sleeps again).
namespace {

constexpr std::uint64_t kSyncBits = 31;

std::uint32_t sync_bit(std::uint64_t number) { return 1u << (number % kSyncBits); }

void wake_bits(WriterGate* gate, std::uint32_t bits, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&gate->counters->syncs_done),
          FUTEX_WAKE_BITSET, count, nullptr, nullptr, bits);
}

}  // namespace

void GateSyncsWait(WriterGate* gate, std::uint64_t seen, std::uint64_t needed, long ms) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += (ms % 1000) * 1000000L;
  until.tv_sec += ms / 1000 + until.tv_nsec / 1000000000L;
  until.tv_nsec %= 1000000000L;
  // Counted before the futex looks at the count of syncs again: a waker that finds no sleeper
  // has stored its count before, and the futex then does not sleep.
  gate->counters->sync_sleepers.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&gate->counters->syncs_done),
          FUTEX_WAIT_BITSET, static_cast<std::uint32_t>(seen), &until, nullptr, sync_bit(needed));
  gate->counters->sync_sleepers.fetch_sub(1);
}

void GateSyncsWake(WriterGate* gate, std::uint64_t from, std::uint64_t to) {
  if (gate->counters->sync_sleepers.load() == 0) return;
  std::uint32_t covered = 0;
  for (std::uint64_t n = from + 1; n <= to && n - from <= kSyncBits; ++n) covered |= sync_bit(n);
  if (covered != 0) wake_bits(gate, covered, INT_MAX);
  wake_bits(gate, sync_bit(to + 1), 1);
}

std::atomic<std::uint64_t>& GateCheckpointedFrames(WriterGate* gate) {
  return gate->counters->checkpointed_frames;
}

}  // namespace qdb
