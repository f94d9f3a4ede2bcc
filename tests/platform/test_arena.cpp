/*
 * Exercises the shared-memory arena through its public calls: block contents and handles,
 * exhaustion, a random workload, use from several processes, and creating and attaching. Each
 * fixture test gets its own directory and arena, so no blocks carry over from one test to the
 * next. The block calls take only a handle and act on the arena the process is attached to, so the
 * tests without the fixture depend on nothing being attached when they start. Cross-process cases
 * either run a helper program, giving it the directory and a handle as text, or fork and attach
 * again in the child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "platform/arena/arena.h"
#include "tests/helpers/peer.h"

namespace {

class ArenaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("arena");
    // A fatal failure here makes the framework skip the test body, so the tests can take an
    // attached arena for granted.
    ASSERT_EQ(ArenaCreate(dir_.c_str(), 16), NOERROR);
  }
  void TearDown() override {
    // Destroy comes before the directory goes: the directory holds the record of the shared
    // object's name, and ArenaDestroy removes both.
    ArenaDestroy();
    RemoveTree(dir_);
  }
  std::string dir_;
};

TEST_F(ArenaTest, BlockIsZeroedTypedAndKeepsItsHandleThroughResize) {
  MEMID h = MEMID_NONE;
  ASSERT_EQ(OSMemAlloc(0x4001, 10, &h), NOERROR);
  ASSERT_NE(h, MEMID_NONE);
  u32 size = 0;
  u16 type = 0;
  ASSERT_EQ(OSMemGetSize(h, &size), NOERROR);
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(OSMemTypeOf(h, &type), NOERROR);
  EXPECT_EQ(type, 0x4001);
  auto* p = static_cast<unsigned char*>(OSLockObject(h));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
  std::memcpy(p, "0123456789", 10);
  OSUnlockObject(h);

  // Grow past any neighbour so the block has to move; the handle stays.
  MEMID neighbour = MEMID_NONE;
  ASSERT_EQ(OSMemAlloc(0x4001, 64, &neighbour), NOERROR);
  ASSERT_EQ(OSMemResize(h, 100000), NOERROR);
  ASSERT_EQ(OSMemGetSize(h, &size), NOERROR);
  EXPECT_EQ(size, 100000u);
  p = static_cast<unsigned char*>(OSLockObject(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
  // Index 99999 is the last byte of the grown block, so a zero here shows that growing clears the
  // added tail as well as keeping the old ten bytes.
  EXPECT_EQ(p[99999], 0);
  OSUnlockObject(h);
  ASSERT_EQ(OSMemResize(h, 3), NOERROR);
  ASSERT_EQ(OSMemGetSize(h, &size), NOERROR);
  // The size reported is the size asked for, 3, not one rounded up to some allocation unit.
  EXPECT_EQ(size, 3u);

  ASSERT_EQ(OSMemFree(h), NOERROR);
  EXPECT_EQ(OSMemGetSize(h, &size), ERR_BAD_HANDLE);
  // OSLockObject returns a pointer and no status, so a null pointer is how it refuses a handle.
  EXPECT_EQ(OSLockObject(h), nullptr);
  EXPECT_EQ(OSMemFree(h), ERR_BAD_HANDLE);
  EXPECT_EQ(OSMemFree(neighbour), NOERROR);
}

TEST_F(ArenaTest, UnknownFreedAndForeignHandlesAreRefused) {
  MEMID live = MEMID_NONE;
  ASSERT_EQ(OSMemAlloc(1, 8, &live), NOERROR);
  MEMID freed = MEMID_NONE;
  ASSERT_EQ(OSMemAlloc(1, 8, &freed), NOERROR);
  ASSERT_EQ(OSMemFree(freed), NOERROR);
  // The freed entry is reused: the old handle must not reach the new block.
  MEMID reused = MEMID_NONE;
  ASSERT_EQ(OSMemAlloc(1, 8, &reused), NOERROR);
  EXPECT_NE(reused, freed);

  // Flipping bit 20 of a live handle leaves its low 20 bits as they were, so matching those bits
  // alone must not be enough to reach the block. The last value has just the low 20 bits set.
  const MEMID bad[] = {MEMID_NONE, 0xFFFFFFFFu, freed, live ^ 0x00100000u, 0x000FFFFFu};
  for (MEMID h : bad) {
    u32 size = 0;
    EXPECT_EQ(OSMemGetSize(h, &size), ERR_BAD_HANDLE) << std::hex << h;
    EXPECT_EQ(OSMemResize(h, 4), ERR_BAD_HANDLE) << std::hex << h;
    // The stale handle is in the list too, so this also shows that a second free is refused while
    // the reused entry is live.
    EXPECT_EQ(OSMemFree(h), ERR_BAD_HANDLE) << std::hex << h;
    EXPECT_EQ(OSLockObject(h), nullptr) << std::hex << h;
  }
  EXPECT_EQ(OSMemAlloc(1, 8, nullptr), ERR_BAD_ARGUMENT);
}

TEST_F(ArenaTest, FullArenaAndFullTableGiveTheirStatuses) {
  MEMID h = MEMID_NONE;
  // One request of 64 MiB gets a different status from the one given when smaller requests have
  // used up the space.
  EXPECT_EQ(OSMemAlloc(1, 64u << 20, &h), ERR_MEMORY_LIMIT);

  std::vector<MEMID> big;
  QSTATUS s = NOERROR;
  // Takes 1 MiB blocks until the first refusal. A handle is stored only after a success, so the
  // failed call adds nothing to the list to be freed.
  while (s == NOERROR) {
    s = OSMemAlloc(1, 1u << 20, &h);
    if (s == NOERROR) big.push_back(h);
  }
  EXPECT_EQ(s, ERR_ARENA_FULL);
  EXPECT_GT(big.size(), 5u);
  // The heap has to be empty again before the next loop, so that 8-byte blocks run out of table
  // entries before they run out of bytes.
  for (MEMID b : big) ASSERT_EQ(OSMemFree(b), NOERROR);

  std::vector<MEMID> small;
  s = NOERROR;
  while (s == NOERROR) {
    s = OSMemAlloc(1, 8, &h);
    if (s == NOERROR) small.push_back(h);
  }
  EXPECT_EQ(s, ERR_SEGMENTS_FULL);
  for (MEMID b : small) ASSERT_EQ(OSMemFree(b), NOERROR);

  // Everything freed coalesces again: one block of most of the heap fits.
  ArenaUsage usage{};
  ASSERT_EQ(ArenaGetUsage(&usage), NOERROR);
  EXPECT_EQ(usage.blocks_used, 0u);
  // The 64 bytes held back leave room for bookkeeping. A heap still split into pieces could report
  // the same free total and yet fail this single request.
  ASSERT_EQ(OSMemAlloc(1, static_cast<u32>(usage.heap_free - 64), &h), NOERROR);
  EXPECT_EQ(OSMemFree(h), NOERROR);
}

TEST_F(ArenaTest, RandomWorkloadKeepsEveryBlockIntact) {
  // The fixed seed gives the same sequence of operations on each run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  std::map<MEMID, std::pair<u32, unsigned char>> live;
  // The map holds the size and fill byte each block should have, and this compares every byte with
  // them. ASSERT macros need a function returning void, and a failure leaves only the lambda, not
  // the test.
  auto check = [](MEMID h, u32 size, unsigned char fill) {
    auto* p = static_cast<unsigned char*>(OSLockObject(h));
    ASSERT_NE(p, nullptr);
    for (u32 i = 0; i < size; ++i) ASSERT_EQ(p[i], fill) << "handle " << std::hex << h;
    OSUnlockObject(h);
  };
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 3);
    // An empty map forces an allocation, because the other branch computes rng() % live.size() and
    // would divide by zero.
    if (op == 0 || live.empty()) {
      u32 size = 1 + rng() % 3000;
      MEMID h = MEMID_NONE;
      // Running out of room is a normal outcome of this workload, so the step is skipped and not
      // counted as a failure.
      if (OSMemAlloc(2, size, &h) != NOERROR) continue;
      auto fill = static_cast<unsigned char>(rng());
      std::memset(OSLockObject(h), fill, size);
      OSUnlockObject(h);
      live[h] = {size, fill};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      check(it->first, it->second.first, it->second.second);
      if (op == 1) {
        ASSERT_EQ(OSMemFree(it->first), NOERROR);
        live.erase(it);
      } else {
        u32 size = 1 + rng() % 6000;
        // After a refused resize the map keeps the old size and fill, so later checks show whether
        // the block came through the refusal unchanged.
        if (OSMemResize(it->first, size) != NOERROR) continue;
        auto* p = static_cast<unsigned char*>(OSLockObject(it->first));
        // The whole block is filled again because bytes added by growth would not match the
        // recorded fill.
        std::memset(p, it->second.second, size);
        OSUnlockObject(it->first);
        it->second.first = size;
      }
    }
  }
  for (auto& [h, v] : live) {
    check(h, v.first, v.second);
    ASSERT_EQ(OSMemFree(h), NOERROR);
  }
}

TEST_F(ArenaTest, AnotherProcessReadsAndFreesABlockByHandle) {
  MEMID h = MEMID_NONE;
  ASSERT_EQ(OSMemAlloc(0xC000, 5, &h), NOERROR);
  std::memcpy(OSLockObject(h), "hello", 5);
  OSUnlockObject(h);
  char hex[16];
  // The handle crosses to the other process as plain hex text, since the same number names the
  // block there.
  std::snprintf(hex, sizeof hex, "%x", h);

  std::string out;
  ASSERT_EQ(RunPeer("arena_peer", {dir_, "read", hex}, &out), 0);
  // The peer prints the bytes in hex: 68 65 6c 6c 6f spells hello.
  EXPECT_EQ(out, "68656c6c6f\n");
  ASSERT_EQ(RunPeer("arena_peer", {dir_, "free", hex}, &out), 0);
  u32 size = 0;
  EXPECT_EQ(OSMemGetSize(h, &size), ERR_BAD_HANDLE);
  ASSERT_EQ(RunPeer("arena_peer", {dir_, "read", hex}, &out), 1);
}

TEST_F(ArenaTest, AllocatorSurvivesAProcessKilledHoldingItsLock) {
  Peer peer = StartPeer("arena_peer", {dir_, "hold-lock"});
  // Waiting for this line ensures that the peer has the lock before it is killed. Without the wait
  // the signal could arrive too early and the test would prove nothing.
  ASSERT_EQ(ReadLine(peer), "locked");
  KillPeer(peer, SIGKILL);
  // SIGKILL cannot be caught, so the peer has no chance to release the lock. With signal number 9
  // the expected status is 128 + 9 = 137.
  EXPECT_EQ(WaitPeer(peer), 128 + SIGKILL);
  MEMID h = MEMID_NONE;
  ASSERT_EQ(OSMemAlloc(1, 100, &h), NOERROR);
  EXPECT_EQ(OSMemFree(h), NOERROR);
}

TEST_F(ArenaTest, ReclaimFreesPrivateBlocksOfDeadProcessesOnly) {
  std::string out;
  ASSERT_EQ(RunPeer("arena_peer", {dir_, "alloc-exit", "1000"}, &out), 0);
  unsigned priv = 0;
  unsigned shared = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%x %x", &priv, &shared), 2);
  MEMID mine = MEMID_NONE;
  ASSERT_EQ(OSMemAlloc(0x4001, 10, &mine), NOERROR);

  // The peer has exited and left two blocks, but only the private one is counted. The block of
  // this live process is not touched either.
  EXPECT_EQ(ArenaReclaimDead(), 1);
  u32 size = 0;
  EXPECT_EQ(OSMemGetSize(priv, &size), ERR_BAD_HANDLE);
  EXPECT_EQ(OSMemGetSize(shared, &size), NOERROR);  // handed over: its receiver frees it
  EXPECT_EQ(OSMemGetSize(mine, &size), NOERROR);
  EXPECT_EQ(ArenaReclaimDead(), 0);
}

// A forked child that attaches owns the blocks it takes, not the parent it was copied from:
// they go when it dies, the parent's stay.
TEST_F(ArenaTest, AForkedChildsBlocksAreReclaimedAsItsOwn) {
  MEMID mine = MEMID_NONE;
  ASSERT_EQ(OSMemAlloc(0x4001, 10, &mine), NOERROR);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MEMID left = MEMID_NONE;
    const int ok =
        ArenaAttach(dir_.c_str()) == NOERROR && OSMemAlloc(0x4001, 10, &left) == NOERROR ? 1 : 0;
    const ssize_t n = write(pipe_fds[1], &left, sizeof left);
    // _exit skips the exit handlers and stdio buffers copied from the parent, so the child does
    // not run the test framework's shutdown or print its output twice.
    _exit(ok == 1 && n == static_cast<ssize_t>(sizeof left) ? 0 : 1);
  }
  MEMID left = MEMID_NONE;
  ASSERT_EQ(read(pipe_fds[0], &left, sizeof left), static_cast<ssize_t>(sizeof left));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  int status = 0;
  // An exited child keeps its process entry until it is waited for, so a reclaim before this point
  // could still take it for alive.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ArenaReclaimDead(), 1);
  u32 size = 0;
  EXPECT_EQ(OSMemGetSize(left, &size), ERR_BAD_HANDLE);
  EXPECT_EQ(OSMemGetSize(mine, &size), NOERROR);
  EXPECT_EQ(OSMemFree(mine), NOERROR);
}

TEST(ArenaAttachTest, BadDirectoriesAndSizesAreRefused) {
  EXPECT_EQ(ArenaAttach("/nonexistent/kestrel-dir"), ERR_ARENA_ATTACH);
  EXPECT_EQ(ArenaCreate("", 16), ERR_BAD_ARGUMENT);
  EXPECT_EQ(ArenaCreate("/tmp", 1), ERR_BAD_ARGUMENT);
  MEMID h = MEMID_NONE;
  // Without an arena the allocation reports that nothing is attached, and the refused calls above
  // must not have left the process half attached.
  EXPECT_EQ(OSMemAlloc(1, 8, &h), ERR_NOT_ATTACHED);
  EXPECT_FALSE(ArenaAttached());
}

// The object's name cannot be guessed and taken first, it is recorded where only this uid
// writes, and an object that is not ours alone is named as foreign and never used.
TEST(ArenaAttachTest, TheObjectNameIsRandomRecordedAndForeignObjectsAreRefused) {
  std::string dir = MakeTempDir("arena-name");
  ASSERT_EQ(ArenaCreate(dir.c_str(), 16), NOERROR);
  const std::string first = ArenaObjectName(dir.c_str());
  struct stat st{};
  ASSERT_EQ(stat((dir + "/qserver.arena").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ArenaDestroy();
  EXPECT_EQ(ArenaObjectName(dir.c_str()), "");  // the record goes with the object
  ASSERT_EQ(ArenaCreate(dir.c_str(), 16), NOERROR);
  const std::string second = ArenaObjectName(dir.c_str());
  EXPECT_NE(first, second);
  // Detach, unlike destroy, leaves the object and its record in place, so both are still there to
  // be altered below.
  ArenaDetach();

  // Someone makes the recorded object readable by others (or puts their own in its place).
  int fd = shm_open(second.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0644), 0);
  // Only root may give the object to another owner. For other users the wider mode alone has to be
  // enough for the refusal.
  if (geteuid() == 0) {
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  }
  close(fd);
  EXPECT_EQ(ArenaAttach(dir.c_str()), ERR_ARENA_FOREIGN);
  EXPECT_FALSE(ArenaAttached());
  // A new server of the directory starts anyway, on a name of its own, and leaves the
  // foreign object alone.
  ASSERT_EQ(ArenaCreate(dir.c_str(), 16), NOERROR);
  EXPECT_NE(ArenaObjectName(dir.c_str()), second);
  ArenaDestroy();
  // Opening the old name again shows that neither creating nor destroying the newer arena unlinked
  // it.
  fd = shm_open(second.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // The arena code leaves this object alone, so the test has to remove it or it would outlive the
  // run.
  shm_unlink(second.c_str());

  // A record that is not a name of ours is not followed.
  std::ofstream(dir + "/qserver.arena") << "/../../etc/passwd\n";
  // The temporary stream closes at the end of its statement, so the record is on disk before it is
  // read here.
  EXPECT_EQ(ArenaObjectName(dir.c_str()), "");
  // An unusable record counts as having no arena to attach to, which is a different status from
  // finding a foreign object.
  EXPECT_EQ(ArenaAttach(dir.c_str()), ERR_ARENA_ATTACH);
  RemoveTree(dir);
}

}  // namespace
