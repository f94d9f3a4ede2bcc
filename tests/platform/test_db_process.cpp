// Several processes on one database: concurrent writers, the modified time, a writer killed
// in the middle of a transaction, and handles across fork().
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <cstring>

#include "platform/db/sql.h"
#include "platform/db/store_combine.h"
#include "platform/db/writer_gate.h"
#include "tests/platform/test_db_fixture.h"

namespace {

using DbProcessTest = DbTest;

struct StoredNote {
  QDBNoteId id;
  std::string tag;
  double seq;
  std::int64_t modified;
  std::size_t blob;
  bool blob_whole;
};

QSTATUS collect(void* ctx, const QDBSummary* s) {
  auto* notes = static_cast<std::vector<StoredNote>*>(ctx);
  StoredNote n{
      s->id, "",
      -1,    (static_cast<std::int64_t>(s->modified.date) << 32) | s->modified.time,
      0,     true};
  if (const QDBSummaryItem* tag = QDBSummaryFind(s, "Tag")) {
    n.tag.assign(reinterpret_cast<const char*>(tag->data), tag->length);
  }
  if (const QDBSummaryItem* seq = QDBSummaryFind(s, "Seq")) {
    std::memcpy(&n.seq, seq->data, sizeof n.seq);
  }
  notes->push_back(n);
  return NOERROR;
}

std::vector<StoredNote> all_notes(QDBDatabase db) {
  std::vector<StoredNote> notes;
  EXPECT_EQ(QDBDbScanSummary(db, QDB_CLASS_ALL, collect, &notes), NOERROR);
  return notes;
}

// A churned note's Blob: `size` bytes, every one the letter of its sequence number.
void expect_whole_blob(QDBDatabase db, const StoredNote& n, std::size_t size) {
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteOpen(db, n.id, 0, &note), NOERROR);
  QDBItemBlock value;
  u32 len = 0;
  ASSERT_EQ(QDBItemInfo(note, "Blob", nullptr, nullptr, &value, &len), NOERROR);
  ASSERT_EQ(len, 2 + size);
  const char* p = static_cast<const char*>(OSLockBlock(value)) + 2;
  const char expect = static_cast<char>('a' + static_cast<int>(n.seq) % 26);
  EXPECT_EQ(std::string(p, size), std::string(size, expect)) << n.seq;
  QDBNoteClose(note);
}

TEST_F(DbProcessTest, TwoProcessesAppendingAtOnceLoseNothing) {
  Peer a = StartPeer("db_peer", {"append", Path("main.qdb"), "1000", "A"});
  Peer b = StartPeer("db_peer", {"append", Path("main.qdb"), "1000", "B"});
  EXPECT_EQ(ReadLine(a, 120000), "status 0");
  EXPECT_EQ(ReadLine(b, 120000), "status 0");
  EXPECT_EQ(WaitPeer(a), 0);
  EXPECT_EQ(WaitPeer(b), 0);
  std::vector<StoredNote> notes = all_notes(db_);
  ASSERT_EQ(notes.size(), 2000u);
  std::map<std::string, std::vector<StoredNote>> by_tag;
  std::set<std::int64_t> times;
  for (const auto& n : notes) {
    by_tag[n.tag].push_back(n);
    times.insert(n.modified);
  }
  EXPECT_EQ(times.size(), 2000u);  // every store got its own modified time
  for (const char* tag : {"A", "B"}) {
    const auto& mine = by_tag[tag];
    ASSERT_EQ(mine.size(), 1000u) << tag;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      // In id order each writer's notes come in the order it stored them.
      EXPECT_EQ(mine[i].seq, static_cast<double>(i)) << tag;
      if (i > 0) {
        EXPECT_GT(mine[i].id, mine[i - 1].id);
      }
    }
  }
}

// Writers that never pause would keep a passive checkpoint from catching up, and the WAL,
// started again only once all of it is copied, would grow by every commit (hundreds of MB).
TEST_F(DbProcessTest, TheWalStaysShortUnderWritersThatNeverPause) {
  std::vector<Peer> writers;
  for (const char* tag : {"A", "B", "C", "D"}) {
    // 64 KB each: 384 MB in all, about five times the WAL's bound.
    writers.push_back(StartPeer("db_peer", {"append", Path("main.qdb"), "1500", tag, "65536"}));
  }
  for (Peer& w : writers) {
    EXPECT_EQ(ReadLine(w, 120000), "status 0");
    EXPECT_EQ(WaitPeer(w), 0);
  }
  EXPECT_EQ(all_notes(db_).size(), 6000u);
  struct stat wal{};
  ASSERT_EQ(stat((Path("main.qdb") + "-wal").c_str(), &wal), 0);
  EXPECT_LT(wal.st_size, static_cast<off_t>(3 * qdb::kRestartBytes));
}

TEST_F(DbProcessTest, TheModifiedTimeAdvancesWithWritesOfOtherProcesses) {
  TIMEDATE before, after, design;
  ASSERT_EQ(QDBDbModifiedTime(db_, &before, &design), NOERROR);
  for (int round = 0; round < 3; ++round) {
    std::string out;
    ASSERT_EQ(RunPeer("db_peer", {"append", Path("main.qdb"), "1", "peer"}, &out), 0);
    ASSERT_EQ(QDBDbModifiedTime(db_, &after, nullptr), NOERROR);
    EXPECT_GT(TimeCompare(&after, &before), 0) << round;
    before = after;
    StoreDocument("mine");
    ASSERT_EQ(QDBDbModifiedTime(db_, &after, nullptr), NOERROR);
    EXPECT_GT(TimeCompare(&after, &before), 0) << round;
    before = after;
  }
}

TEST_F(DbProcessTest, AWriterKilledMidStoreLosesOnlyThatStore) {
  constexpr std::size_t kBlob = 3 << 20;  // long enough writes that the kill lands inside one
  Peer peer = StartPeer("db_peer", {"churn", Path("main.qdb"), std::to_string(kBlob)});
  std::map<int, QDBNoteId> reported;
  while (reported.size() < 8) {
    std::string line = ReadLine(peer, 60000);
    ASSERT_EQ(line.rfind("stored ", 0), 0u) << line;
    int seq = 0;
    unsigned id = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "stored %d %u", &seq, &id), 2);
    reported[seq] = id;
  }
  KillPeer(peer, SIGKILL);
  for (std::string line = ReadLine(peer, 2000); !line.empty(); line = ReadLine(peer, 2000)) {
    int seq = 0;
    unsigned id = 0;
    if (std::sscanf(line.c_str(), "stored %d %u", &seq, &id) == 2) reported[seq] = id;
  }
  EXPECT_EQ(WaitPeer(peer), 128 + SIGKILL);

  EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
  std::vector<StoredNote> notes = all_notes(db_);
  // Every reported store is there; at most one more committed before its report was written.
  ASSERT_GE(notes.size(), reported.size());
  ASSERT_LE(notes.size(), reported.size() + 1);
  for (const auto& n : notes) {
    expect_whole_blob(db_, n, kBlob);
    if (reported.count(static_cast<int>(n.seq)) != 0) {
      EXPECT_EQ(reported[static_cast<int>(n.seq)], n.id);
    }
  }
  // The database takes writes again at once.
  EXPECT_NE(StoreDocument("after"), 0u);
}

// A commit's WAL frames reach the file in one write at its end: a reader in another process
// sees each note whole or not at all, whether it fits in one write or spans several.
TEST_F(DbProcessTest, AReaderInAnotherProcessSeesEveryNoteWhole) {
  for (std::size_t blob : {std::size_t{200} << 10, std::size_t{1536} << 10}) {
    SCOPED_TRACE(blob);
    const std::vector<StoredNote> before = all_notes(db_);
    const QDBNoteId floor = before.empty() ? 0 : before.back().id;
    Peer peer = StartPeer("db_peer", {"churn", Path("main.qdb"), std::to_string(blob)});
    std::set<QDBNoteId> seen;
    int reads = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.size() < 30) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer stopped storing";
      std::vector<StoredNote> notes = all_notes(db_);
      if (notes.empty() || notes.back().id <= floor) continue;
      const StoredNote& last = notes.back();
      expect_whole_blob(db_, last, blob);
      if (HasFailure()) break;
      seen.insert(last.id);
      ++reads;
    }
    KillPeer(peer, SIGKILL);
    EXPECT_EQ(WaitPeer(peer), 128 + SIGKILL);
    EXPECT_GE(reads, 30);
    EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
  }
}

// A writer killed in SQLite's write transaction, or while it holds the writers' gate: what it
// held goes with it and the next writer goes on at once.
TEST_F(DbProcessTest, AHalfWrittenTransactionVanishesWithItsProcess) {
  StoreDocument("before");
  for (const char* mode : {"hold", "gate"}) {
    SCOPED_TRACE(mode);
    Peer peer = StartPeer("db_peer", {mode, Path("main.qdb")});
    ASSERT_EQ(ReadLine(peer, 10000), "holding");
    KillPeer(peer, SIGKILL);
    EXPECT_EQ(WaitPeer(peer), 128 + SIGKILL);
    EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
    // A gate that stayed locked would only be passed by its time-out (the store still works).
    int fd = open((Path("main.qdb") + "-lck").c_str(), O_RDWR | O_CLOEXEC);
    qdb::WriterGate* gate = qdb::GateAttach(fd);
    ASSERT_NE(gate, nullptr);
    EXPECT_TRUE(qdb::GateEnter(gate, qdb::GateLock::Write));
    qdb::GateLeave(gate, qdb::GateLock::Write);
    qdb::GateDetach(gate);
    close(fd);
    QDBNoteId next = StoreDocument(mode);
    std::vector<StoredNote> notes = all_notes(db_);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().id, next);
  }
  EXPECT_EQ(all_notes(db_).size(), 3u);
}

// A writer that finds the gate taken leaves its store in a slot for the writer in the gate.
// Whoever dies on the way, each store happens once or, when its own writer died before
// anyone took it, not at all.
qdb::GateSlot* wait_for_ready_slot(qdb::WriterGate* gate) {
  for (int tries = 0; tries < 10000; ++tries) {
    for (int i = 0; i < qdb::kGateSlots; ++i) {
      if (qdb::GateSlots(gate)[i].state.load() == qdb::kSlotReady) return &qdb::GateSlots(gate)[i];
    }
    usleep(1000);
  }
  return nullptr;
}

void kill_and_reap(Peer& peer) {
  KillPeer(peer, SIGKILL);
  EXPECT_EQ(WaitPeer(peer), 128 + SIGKILL);
}

TEST_F(DbProcessTest, SharedStoresSurviveTheDeathOfEitherWriter) {
  int fd = open((Path("main.qdb") + "-lck").c_str(), O_RDWR | O_CLOEXEC);
  qdb::WriterGate* gate = qdb::GateAttach(fd);
  ASSERT_NE(gate, nullptr);
  // A writer whose stores find the gate held by another process (holder).
  const auto blocked_writer = [&](const char* count, const char* tag, Peer* holder) {
    Peer writer = StartPeer("db_peer", {"armed-append", Path("main.qdb"), count, tag});
    EXPECT_EQ(ReadLine(writer, 10000), "armed");
    *holder = StartPeer("db_peer", {"gate", Path("main.qdb")});
    EXPECT_EQ(ReadLine(*holder, 10000), "holding");
    KillPeer(writer, SIGUSR1);
    return writer;
  };
  {
    SCOPED_TRACE("the writer that took the request dies");
    Peer holder;
    Peer writer = blocked_writer("20", "A", &holder);
    Peer taker = StartPeer("db_peer", {"take", Path("main.qdb")});
    ASSERT_EQ(ReadLine(taker, 10000), "taken");
    kill_and_reap(taker);
    kill_and_reap(holder);
    EXPECT_EQ(ReadLine(writer, 60000), "status 0");
    EXPECT_EQ(WaitPeer(writer), 0);
    std::vector<double> seqs;
    for (const auto& n : all_notes(db_)) seqs.push_back(n.seq);
    ASSERT_EQ(seqs.size(), 20u);
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<double>(i));
  }
  {
    SCOPED_TRACE("the writer that asked dies before anyone took its request");
    Peer holder;
    Peer writer = blocked_writer("1", "gone", &holder);
    qdb::GateSlot* slot = wait_for_ready_slot(gate);
    ASSERT_NE(slot, nullptr);
    kill_and_reap(writer);
    kill_and_reap(holder);
    StoreDocument("after");
    EXPECT_EQ(slot->state.load(), qdb::kSlotFree);
    for (const auto& n : all_notes(db_)) EXPECT_NE(n.tag, "gone");
    EXPECT_EQ(all_notes(db_).size(), 21u);
  }
  qdb::GateDetach(gate);
  close(fd);
}

// The writer that took a request is killed at each step from taking it to handing its result
// back, before or after its commit: the request's own writer learns its note's id, and the
// note is stored exactly once.
TEST_F(DbProcessTest, ATakerKilledAtAnyStepLeavesTheRequestStoredOnce) {
  struct Case {
    qdb::CombineStep step;
    bool committed;  // the taker's own note is stored
  };
  const Case cases[] = {{qdb::CombineStep::Taken, false},
                        {qdb::CombineStep::Stored, false},
                        {qdb::CombineStep::Committed, true},
                        {qdb::CombineStep::ResultWritten, true},
                        {qdb::CombineStep::HandedOut, true}};
  int leads = 0;
  for (const Case& c : cases) {
    const std::string tag = "W" + std::to_string(static_cast<int>(c.step));
    SCOPED_TRACE(tag);
    Peer writer = StartPeer("db_peer", {"armed-store", Path("main.qdb"), tag});
    ASSERT_EQ(ReadLine(writer, 10000), "armed");
    Peer taker = StartPeer("db_peer", {"lead", Path("main.qdb"),
                                       std::to_string(static_cast<int>(c.step))});
    ASSERT_EQ(ReadLine(taker, 10000), "in gate");
    KillPeer(writer, SIGUSR1);
    EXPECT_EQ(WaitPeer(taker), 128 + SIGKILL);
    unsigned id = 0;
    unsigned status = 1;
    const std::string line = ReadLine(writer, 30000);
    ASSERT_EQ(std::sscanf(line.c_str(), "stored %u status %u", &id, &status), 2) << line;
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(WaitPeer(writer), 0);
    std::vector<QDBNoteId> mine;
    int lead_notes = 0;
    for (const auto& n : all_notes(db_)) {
      if (n.tag == tag) mine.push_back(n.id);
      if (n.tag == "lead") ++lead_notes;
    }
    ASSERT_EQ(mine.size(), 1u) << "stored " << mine.size() << " times";
    EXPECT_EQ(mine[0], id);
    if (c.committed) ++leads;
    EXPECT_EQ(lead_notes, leads);
  }
  EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
}

// Many writers at once, most of their stores made by another one's transaction: each is
// told the id of its own note.
TEST_F(DbProcessTest, EveryWriterLearnsTheIdOfItsOwnNote) {
  std::vector<Peer> writers;
  for (int i = 0; i < 8; ++i) {
    writers.push_back(StartPeer("db_peer", {"churn", Path("main.qdb"), "2000"}));
  }
  std::map<QDBNoteId, int> reported;  // id -> the sequence number its writer stored under it
  for (Peer& w : writers) {
    for (int k = 0; k < 150; ++k) {
      int seq = 0;
      unsigned id = 0;
      std::string line = ReadLine(w, 60000);
      ASSERT_EQ(std::sscanf(line.c_str(), "stored %d %u", &seq, &id), 2) << line;
      EXPECT_TRUE(reported.emplace(id, seq).second) << "id " << id << " reported twice";
    }
  }
  for (Peer& w : writers) {
    KillPeer(w, SIGKILL);
    WaitPeer(w);
  }
  std::map<QDBNoteId, double> stored;
  for (const auto& n : all_notes(db_)) stored[n.id] = n.seq;
  for (const auto& [id, seq] : reported) {
    ASSERT_EQ(stored.count(id), 1u) << id;
    EXPECT_EQ(stored[id], static_cast<double>(seq)) << id;
  }
}

TEST_F(DbProcessTest, AGateLeftFromAnotherBootIsSetUpAgainAndTheSyncCountsStay) {
  StoreDocument("before");
  const std::string lock = Path("main.qdb") + "-lck";
  int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::uint64_t counts[2] = {};
  ASSERT_EQ(pread(fd, counts, sizeof counts, 0), static_cast<ssize_t>(sizeof counts));
  EXPECT_GT(counts[1], 0u) << "the store synced through the gate";
  // Another boot's id and a write mutex that looks held by a thread long gone.
  char junk[64];
  std::memset(junk, 0x5A, sizeof junk);
  ASSERT_EQ(pwrite(fd, junk, 40, 64 + 8), 40);
  ASSERT_EQ(pwrite(fd, junk, sizeof junk, 64 + 48), static_cast<ssize_t>(sizeof junk));
  qdb::WriterGate* gate = qdb::GateAttach(fd);
  ASSERT_NE(gate, nullptr);
  EXPECT_TRUE(qdb::GateEnter(gate, qdb::GateLock::Write));
  qdb::GateLeave(gate, qdb::GateLock::Write);
  EXPECT_EQ(qdb::GateSyncsDone(gate).load(), counts[1]);
  qdb::GateDetach(gate);
  close(fd);
  EXPECT_NE(StoreDocument("after"), 0u);
}

TEST_F(DbProcessTest, AForkedChildOpensItsOwnHandle) {
  QDBNoteId parent_note = StoreDocument("parent");
  pid_t child = fork();
  if (child == 0) {
    // The parent's handle must not be used here; a fresh one works.
    QDBNote note = 0;
    int code = QDBNoteCreate(db_, &note) == ERR_DB_FORKED ? 0 : 1;
    code |= QDBNoteOpen(db_, parent_note, 0, &note) == ERR_DB_FORKED ? 0 : 2;
    QDBDatabase own = 0;
    if (QDBDbOpen(Path("main.qdb").c_str(), &own) != NOERROR ||
        QDBNoteCreate(own, &note) != NOERROR ||
        QDBItemSetText(note, "Subject", "child", 5) != NOERROR ||
        QDBNoteUpdate(note, 0) != NOERROR) {
      code |= 4;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(all_notes(db_).size(), 2u);  // the parent's handle still works
}

}  // namespace

namespace {

std::uint64_t lock_counter(const std::string& db_path, off_t at) {
  std::uint64_t v = 0;
  int fd = open((db_path + "-lck").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (pread(fd, &v, sizeof v, at) != static_cast<ssize_t>(sizeof v)) v = 0;
    close(fd);
  }
  return v;
}

}  // namespace

// Writers take turns to sync the WAL: on the writers' gate's sync mutex, or on a lock of the
// lock file where the gate cannot be mapped. A process that dies in its turn must not hold the
// others up (those waiting for the gate's turn sleep on the sync count and look again), and
// every sync begun is completed.
TEST_F(DbProcessTest, AWriterKilledInItsTurnToSyncHoldsNobodyUp) {
  enum class Turn { GateMutex, LockFileByte };
  for (Turn turn : {Turn::GateMutex, Turn::LockFileByte}) {
    SCOPED_TRACE(turn == Turn::GateMutex ? "the gate's sync mutex" : "byte 16 of the lock file");
    StoreDocument("first");
    const std::uint64_t begun = lock_counter(Path("main.qdb"), 0);
    EXPECT_GE(begun, 1u);
    EXPECT_EQ(lock_counter(Path("main.qdb"), 8), begun);
    const std::size_t before = all_notes(db_).size();

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = open((Path("main.qdb") + "-lck").c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) _exit(1);
      if (turn == Turn::GateMutex) {
        qdb::WriterGate* gate = qdb::GateAttach(fd);
        if (gate == nullptr || !qdb::GateEnter(gate, qdb::GateLock::Sync)) _exit(1);
      } else {
        struct flock byte{};
        byte.l_type = F_WRLCK;
        byte.l_whence = SEEK_SET;
        byte.l_start = 16;
        byte.l_len = 1;
        if (fcntl(fd, F_OFD_SETLKW, &byte) != 0) _exit(1);
      }
      (void)!write(ready[1], "x", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // The store waits for its turn while the child holds it, and goes on once the child dies.
    std::thread store([this] { StoreDocument("after"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    store.join();
    EXPECT_GT(lock_counter(Path("main.qdb"), 8), begun);
    EXPECT_EQ(lock_counter(Path("main.qdb"), 8), lock_counter(Path("main.qdb"), 0));
    EXPECT_EQ(all_notes(db_).size(), before + 1);
  }
}
