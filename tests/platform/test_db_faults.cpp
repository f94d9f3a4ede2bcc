// Faults at the seam between the note databases and the disk (the WAL file layer): the Nth
// write, sync or allocation fails, for N = 1, 2, ... over one whole store of a queue-like note,
// until a store runs without reaching N. Every run ends in a clean answer and a database that
// opens, passes its integrity check and holds the earlier notes as they were, and the new
// note whole exactly when the store said so.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "platform/db/object_file.h"
#include "platform/db/sql.h"
#include "platform/db/wal_vfs.h"
#include "tests/platform/test_db_fixture.h"

namespace {

using qdb::WalFault;

std::string bytes_of(char c, std::size_t n) { return std::string(n, c); }

QSTATUS append_file_item(QDBNote note, const char* name, u32 id, u32 size) {
  QDBFileRecord rec{};
  rec.object_type = QDB_FILE_RECORD_FILE;
  rec.object_id = id;
  rec.host_type = QDB_FILE_HOST_DEFAULT;
  rec.file_size = size;
  u8 value[FileObjectValueSize(32, false)];
  u32 length = 0;
  QSTATUS st = QDBFileObjectEncode(&rec, name, static_cast<u16>(std::strlen(name)), nullptr,
                                   value, sizeof value, &length);
  return st != NOERROR
             ? st
             : QDBItemAppend(note, 0, "$FILE", QDB_TYPE_OBJECT, value + 2, length - 2);
}

// What a safe-store of a queue message does: a note with summary items and a body, an earlier
// stream block written on its own and the last one written with the note, then the store.
constexpr u32 kLastBlock = 300 << 10;

struct QueueStore {
  QSTATUS status = NOERROR;
  bool reached_update = false;  // every step before the store went through
  QDBNoteId id = 0;
  u32 block = 0;
  u32 last_block = 0;
};

QueueStore store_queue_message(QDBDatabase db) {
  QueueStore r;
  QDBNote note = 0;
  r.status = QDBNoteCreate(db, &note);
  if (r.status != NOERROR) return r;
  const double status = 6;
  const std::string body = bytes_of('m', 6000);
  QSTATUS& st = r.status;
  st = QDBItemSetNumber(note, "WQMsgStatus", &status);
  if (st == NOERROR) st = QDBItemSetText(note, "WQFrom", "sender@example.org", 18);
  if (st == NOERROR) {
    st = QDBItemAppend(note, 0, "WQBodyText", QDB_TYPE_TEXT, body.data(),
                       static_cast<u32>(body.size()));
  }
  const std::string a = bytes_of('a', 3000);
  const std::string b = bytes_of('b', 1000);
  if (st == NOERROR) st = QDBDbCreateObject(db, a.data(), 3000, b.data(), 1000, 0, 0, &r.block);
  if (st == NOERROR) st = append_file_item(note, "WQSBody0", r.block, 4000);
  // Long enough that its commit goes out in several writes.
  const std::string c = bytes_of('c', kLastBlock);
  if (st == NOERROR) {
    st = QDBNoteCreateObject(note, c.data(), kLastBlock, nullptr, 0, 0, 0, &r.last_block);
  }
  if (st == NOERROR) st = append_file_item(note, "WQSBody1", r.last_block, kLastBlock);
  if (st == NOERROR) {
    r.reached_update = true;
    st = QDBNoteUpdate(note, 0);
  }
  QDBNoteGetInfo(note, QDB_NOTE_ID, &r.id);
  QDBNoteClose(note);
  return r;
}

std::string read_object(QDBDatabase db, u32 id, u32 size) {
  std::string out(size, 0);
  return QDBDbReadObjectInto(db, id, 0, out.data(), size) == NOERROR ? out : "<unreadable>";
}

class DbFaultTest : public DbTest {
 protected:
  void TearDown() override {
    qdb::WalFaultReset();
    qdb::ConnSetRestartBytes(0);
    qdb::ObjectFileThresholdSet(0);
    qdb::ConnSetCheckpointBytes(0);
    DbTest::TearDown();
  }

  // A new database with three notes, open as db_.
  void Fresh() {
    QDBTerm();
    ASSERT_EQ(QDBDbCreate(Path("queue.qdb").c_str(), QDB_DBCLASS_ORDINARY, TRUE), NOERROR);
    ASSERT_EQ(QDBDbOpen(Path("queue.qdb").c_str(), &db_), NOERROR);
    earlier_.clear();
    for (const char* subject : {"first", "second", "third"}) {
      earlier_.push_back({StoreDocument(subject), subject});
    }
  }

  // After the run: the file opens, is whole, and holds the earlier notes and, when stored,
  // the new one with its blocks.
  void ExpectSound(const QueueStore& r, bool stored) {
    QDBTerm();
    EXPECT_EQ(DbIntegrity(Path("queue.qdb")), "ok");
    ASSERT_EQ(QDBDbOpen(Path("queue.qdb").c_str(), &db_), NOERROR);
    std::vector<QDBNoteId> ids;
    ASSERT_EQ(QDBDbScanSummary(
                  db_, QDB_CLASS_ALL,
                  [](void* ctx, const QDBSummary* s) {
                    static_cast<std::vector<QDBNoteId>*>(ctx)->push_back(s->id);
                    return NOERROR;
                  },
                  &ids),
              NOERROR);
    std::vector<QDBNoteId> expect;
    for (const auto& [id, subject] : earlier_) expect.push_back(id);
    if (stored) expect.push_back(r.id);
    std::sort(expect.begin(), expect.end());
    ASSERT_EQ(ids, expect);
    for (const auto& [id, subject] : earlier_) {
      QDBNote note = 0;
      ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
      EXPECT_EQ(GetText(note, "Subject"), subject);
      QDBNoteClose(note);
    }
    if (!stored) return;
    QDBNote note = 0;
    ASSERT_EQ(QDBNoteOpen(db_, r.id, 0, &note), NOERROR);
    EXPECT_EQ(GetText(note, "WQFrom"), "sender@example.org");
    QDBNoteClose(note);
    EXPECT_EQ(read_object(db_, r.block, 4000), bytes_of('a', 3000) + bytes_of('b', 1000));
    EXPECT_EQ(read_object(db_, r.last_block, kLastBlock), bytes_of('c', kLastBlock));
  }

  std::vector<std::pair<QDBNoteId, std::string>> earlier_;  // notes that must stay
};

TEST_F(DbFaultTest, EveryFailedWriteSyncOrAllocationOfAStoreEndsCleanly) {
  struct Case {
    const char* name;
    WalFault kind;
    bool persistent;
  };
  const Case cases[] = {{"write once", WalFault::Write, false},
                        {"every write from N", WalFault::Write, true},
                        {"sync once", WalFault::Sync, false},
                        {"every sync from N", WalFault::Sync, true},
                        {"allocation once", WalFault::Alloc, false},
                        {"every allocation from N", WalFault::Alloc, true}};
  // The message's blocks in the database (a commit in several writes), or in files of their
  // own (the rows alone in the commit).
  for (const u32 threshold : {0xFFFFFFFFu, 0u}) {
    qdb::ObjectFileThresholdSet(threshold);
    for (const Case& c : cases) {
      std::uint64_t n = 1;
      for (;; ++n) {
        SCOPED_TRACE(std::string(c.name) + ", N = " + std::to_string(n) +
                     (threshold == 0 ? ", blocks in files" : ", blocks in the database"));
        Fresh();
        if (HasFatalFailure()) return;
        qdb::WalFaultArm(c.kind, n, c.persistent);
        const QueueStore r = store_queue_message(db_);
        const bool fired = qdb::WalFaultFired(c.kind) > 0;
        // The cause gone, the same handle stores again (unless it was marked failed).
        qdb::WalFaultReset();
        const bool committed = r.status == NOERROR || r.status == ERR_DB_NOT_DURABLE;
        if (!fired) {
          EXPECT_EQ(r.status, NOERROR);
          ExpectSound(r, true);
          break;
        }
        if (c.kind == WalFault::Sync && !c.persistent) {
          // A failed sync is tried again another way: nothing to see for the caller.
          EXPECT_EQ(r.status, NOERROR);
        }
        if (r.status == ERR_DB_NOT_DURABLE) {
          // Committed, not known durable: the caller learns the note's id, and the database
          // takes no more writes until it is opened again.
          if (r.reached_update) {
            EXPECT_NE(r.id, 0u);
          }
          QDBNote refused = NewNote();
          EXPECT_EQ(QDBNoteUpdate(refused, 0), ERR_DB_IO);
          QDBNoteClose(refused);
        } else if (!c.persistent) {
          const QDBNoteId again = StoreDocument("again");
          EXPECT_NE(again, 0u) << "the failure stuck to the handle";
          if (again != 0) earlier_.push_back({again, "again"});
        }
        ExpectSound(r, committed && r.reached_update);
        if (HasFatalFailure()) return;
        ASSERT_LT(n, 500u) << "the store never got past the fault";
      }
      EXPECT_GT(n, 1u) << c.name << ": the store made no such operation";
    }
  }
}

// A transaction too long to be held whole goes out in pieces, some of them written for
// another call (a wal-index region or lock): a failure of one of those is reported to the
// transaction and then forgotten, so the next store on the same handle goes through.
TEST_F(DbFaultTest, AFailedWriteOutDoesNotStickToTheHandle) {
  Fresh();
  const std::string blob(6 << 20, 'x');  // more frames than one wal-index region holds
  std::uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("N = " + std::to_string(n));
    ASSERT_LT(n, 500u);
    QDBNote note = NewNote();
    SetText(note, "Subject", "big");
    ASSERT_EQ(QDBItemAppend(note, 0, "Blob", QDB_TYPE_TEXT, blob.data(),
                            static_cast<u32>(blob.size())),
              NOERROR);
    qdb::WalFaultArm(WalFault::Write, n, false);
    const QSTATUS st = QDBNoteUpdate(note, 0);
    const bool fired = qdb::WalFaultFired(WalFault::Write) > 0;
    qdb::WalFaultReset();
    QDBNoteId id = 0;
    QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
    QDBNoteClose(note);
    // Past the last write of the transaction (a write of the checkpoint after the commit may
    // fail: the store is done, the next checkpoint copies the pages).
    if (!fired || st == NOERROR) {
      EXPECT_EQ(st, NOERROR);
      earlier_.push_back({id, "big"});
      break;
    }
    const QDBNoteId again = StoreDocument("again");
    EXPECT_NE(again, 0u) << "the failed write-out stuck to the handle";
    if (again != 0) earlier_.push_back({again, "again"});
    if (HasFailure()) break;
  }
  EXPECT_GT(n, 10u);
  QueueStore none;
  ExpectSound(none, false);
}

// With a WAL due to start again after every checkpoint, a store's syncs include the sync of
// the database file made before the writers' gate is entered. When that one fails, the error
// is gone from the file's next sync, which would let the WAL start again over pages not on
// the disk: the handle then takes no more writes, and the database opened again is whole.
TEST_F(DbFaultTest, AFailedSyncOfTheFileBeforeTheWalStartsAgainStopsTheHandlesWrites) {
  qdb::ConnSetRestartBytes(64 << 10);
  qdb::ObjectFileThresholdSet(0xFFFFFFFFu);  // the message's blocks fill the WAL
  qdb::ConnSetCheckpointBytes(400 << 10);
  int refused = 0;
  std::uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("N = " + std::to_string(n));
    ASSERT_LT(n, 100u);
    // A lock file left from the last run would still count its WAL's frames.
    QDBTerm();
    unlink((Path("queue.qdb") + "-lck").c_str());
    Fresh();
    if (HasFatalFailure()) return;
    // With it in the WAL, the queue message's commit makes a checkpoint due.
    QDBNote filler = NewNote();
    SetText(filler, "Subject", "filler");
    const std::string blob(150 << 10, 'f');
    ASSERT_EQ(QDBItemAppend(filler, 0, "Blob", QDB_TYPE_TEXT, blob.data(),
                            static_cast<u32>(blob.size())),
              NOERROR);
    ASSERT_EQ(QDBNoteUpdate(filler, 0), NOERROR);
    QDBNoteId filler_id = 0;
    QDBNoteGetInfo(filler, QDB_NOTE_ID, &filler_id);
    QDBNoteClose(filler);
    earlier_.push_back({filler_id, "filler"});
    qdb::WalFaultArm(WalFault::Sync, n, false);
    const QueueStore r = store_queue_message(db_);
    const bool fired = qdb::WalFaultFired(WalFault::Sync) > 0;
    qdb::WalFaultReset();
    // A failed sync of the WAL is made good by a checkpoint: the store itself succeeds.
    EXPECT_EQ(r.status, NOERROR);
    if (!fired) {
      ExpectSound(r, true);
      break;
    }
    QDBNote again = NewNote();
    SetText(again, "Subject", "again");
    const QSTATUS st = QDBNoteUpdate(again, 0);
    QDBNoteId id = 0;
    QDBNoteGetInfo(again, QDB_NOTE_ID, &id);
    QDBNoteClose(again);
    if (st == NOERROR) {
      earlier_.push_back({id, "again"});
    } else {
      EXPECT_EQ(st, ERR_DB_IO);
      ++refused;
    }
    ExpectSound(r, true);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(refused, 1) << "exactly one of the store's syncs is that of the database file";
}

}  // namespace
