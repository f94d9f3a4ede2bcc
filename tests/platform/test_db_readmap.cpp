// Reading through the memory map of a database file: objects larger than the map, a file
// that grew after it was mapped, and a file cut short under an open handle.
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/db/sql.h"
#include "tests/platform/test_db_fixture.h"

namespace {

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return s;
}

// The map size of the handles a test opens, put back afterwards.
class DbReadMapTest : public DbTest {
 protected:
  void TearDown() override {
    qdb::ReadMapLimitSet(qdb::kReadMapBytes);
    DbTest::TearDown();
  }

  // Opens main.qdb again, with a map of `bytes`.
  QDBDatabase Reopen(std::int64_t bytes) {
    qdb::ReadMapLimitSet(bytes);
    QDBDatabase db = 0;
    EXPECT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db), NOERROR);
    return db;
  }

  u32 MakeObject(QDBDatabase db, const std::string& bytes) {
    u32 id = 0;
    EXPECT_EQ(QDBDbCreateObject(db, bytes.data(), static_cast<u32>(bytes.size()), nullptr, 0, 1,
                                0, &id),
              NOERROR);
    return id;
  }

  static std::string ReadWhole(QDBDatabase db, u32 id, std::size_t capacity, u32* size,
                               QSTATUS* st) {
    std::string buf(capacity, 0);
    *st = QDBDbReadObjectUpTo(db, id, buf.data(), static_cast<u32>(capacity), size);
    buf.resize(std::min<std::size_t>(*size, capacity));
    return buf;
  }

  // Every frame of the WAL copied into the database file, as the passive checkpoints do.
  void CheckpointFully() {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(Path("main.qdb").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(FULL)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
};

TEST_F(DbReadMapTest, ObjectsReadWholeInsideAndPastTheMap) {
  const std::size_t sizes[] = {1, 1000, 1024, 65536, 131072, 300000};
  std::vector<u32> ids;
  for (std::size_t n : sizes) ids.push_back(MakeObject(db_, pattern(n, static_cast<unsigned>(n))));
  CheckpointFully();
  // No map, a map smaller than the file, and the default.
  for (std::int64_t map : {std::int64_t{0}, std::int64_t{64 << 10}, qdb::kReadMapBytes}) {
    SCOPED_TRACE(map);
    QDBDatabase db = Reopen(map);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      SCOPED_TRACE(sizes[k]);
      const std::string want = pattern(sizes[k], static_cast<unsigned>(sizes[k]));
      u32 size = 0;
      QSTATUS st = NOERROR;
      EXPECT_EQ(ReadWhole(db, ids[k], sizes[k], &size, &st), want);
      EXPECT_EQ(st, NOERROR);
      EXPECT_EQ(size, sizes[k]);
      // A buffer shorter than the object: its start, and the whole size.
      EXPECT_EQ(ReadWhole(db, ids[k], sizes[k] / 2, &size, &st), want.substr(0, sizes[k] / 2));
      EXPECT_EQ(size, sizes[k]);
      // Reads by offset, through the end.
      std::string tail(sizes[k] - sizes[k] / 3, 0);
      EXPECT_EQ(QDBDbReadObjectInto(db, ids[k], static_cast<u32>(sizes[k] / 3), tail.data(),
                                    static_cast<u32>(tail.size())),
                NOERROR);
      EXPECT_EQ(tail, want.substr(sizes[k] / 3));
    }
    u32 size = 7;
    QSTATUS st = NOERROR;
    ReadWhole(db, 999999, 16, &size, &st);
    EXPECT_EQ(st, ERR_OBJECT_NOT_FOUND);
    EXPECT_EQ(size, 0u);
    QDBDbClose(db);
  }
}

TEST_F(DbReadMapTest, AFileThatGrewAfterItWasMappedReadsWhole) {
  const u32 first = MakeObject(db_, pattern(100000, 1));
  CheckpointFully();
  QDBDatabase reader = Reopen(qdb::kReadMapBytes);
  u32 size = 0;
  QSTATUS st = NOERROR;
  ASSERT_EQ(ReadWhole(reader, first, 100000, &size, &st), pattern(100000, 1));
  // Another process grows the file by about 6 MB, past several checkpoints.
  std::string out;
  ASSERT_EQ(RunPeer("db_peer", {"append", Path("main.qdb"), "60", "grown", "100000"}, &out), 0)
      << out;
  // This process too, through the other handle.
  std::vector<u32> ids;
  for (unsigned k = 0; k < 20; ++k) ids.push_back(MakeObject(db_, pattern(150000, 10 + k)));
  for (unsigned k = 0; k < ids.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ReadWhole(reader, ids[k], 150000, &size, &st), pattern(150000, 10 + k));
    EXPECT_EQ(st, NOERROR);
  }
  EXPECT_EQ(ReadWhole(reader, first, 100000, &size, &st), pattern(100000, 1));
  // The peer's notes, whole.
  struct Seen {
    int notes = 0;
    int whole = 0;
  } seen;
  ASSERT_EQ(QDBDbScanSummary(reader, QDB_CLASS_DOCUMENT, [](void* ctx, const QDBSummary*) -> QSTATUS {
    auto* counts = static_cast<Seen*>(ctx);
    ++counts->notes;
    return NOERROR;
  }, &seen), NOERROR);
  EXPECT_EQ(seen.notes, 60);
  for (QDBNoteId id = 1; id < 200; ++id) {
    QDBNote note = 0;
    if (QDBNoteOpen(reader, id, 0, &note) != NOERROR) continue;
    QDBItemBlock value;
    u32 len = 0;
    if (QDBItemInfo(note, "Blob", nullptr, nullptr, &value, &len) == NOERROR && len == 100002 &&
        std::string(static_cast<const char*>(OSLockBlock(value)) + 2, 100000) ==
            std::string(100000, 'b')) {
      ++seen.whole;
    }
    QDBNoteClose(note);
  }
  EXPECT_EQ(seen.whole, 60);
  QDBDbClose(reader);
}

TEST_F(DbReadMapTest, AFileCutShortUnderAnOpenHandleFailsItsReadsCleanly) {
  const u32 early = MakeObject(db_, pattern(50000, 1));
  const u32 late = MakeObject(db_, pattern(400000, 2));
  CheckpointFully();
  QDBDatabase reader = Reopen(qdb::kReadMapBytes);
  u32 size = 0;
  QSTATUS st = NOERROR;
  // Mapped whole now; then a commit of its own, so that its next read finds the WAL as it left
  // it and SQLite itself sees no reason to map the file again.
  ASSERT_EQ(ReadWhole(reader, early, 50000, &size, &st), pattern(50000, 1));
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteCreate(reader, &note), NOERROR);
  SetText(note, "Subject", "after the map");
  StoreAndClose(note);
  ASSERT_EQ(truncate(Path("main.qdb").c_str(), 64 << 10), 0);
  // The late object lay past the cut: its read fails, it does not fault on the map.
  ReadWhole(reader, late, 400000, &size, &st);
  EXPECT_NE(st, NOERROR);
  std::string buf(400000, 0);
  EXPECT_NE(QDBDbReadObjectInto(reader, late, 0, buf.data(), 400000), NOERROR);
  QDBDbClose(reader);
}

}  // namespace
