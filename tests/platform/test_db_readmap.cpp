// Reading through the memory map of a database file: objects larger than the map, a file
// that grew after it was mapped, and a file cut short under an open handle; and reading
// ahead in the WAL: objects whose frames are still there, and a WAL written again from its
// start over frames read before.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "platform/db/object_file.h"
#include "platform/db/sql.h"
#include "platform/db/wal_vfs.h"
#include "tests/platform/test_db_fixture.h"

namespace {

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return s;
}

// The map size of the handles a test opens, put back afterwards. Objects stay in the database
// file here, whatever their size: its map is what these tests read them through.
class DbReadMapTest : public DbTest {
 protected:
  void SetUp() override {
    qdb::ObjectFileThresholdSet(0xFFFFFFFFu);
    DbTest::SetUp();
  }
  void TearDown() override {
    qdb::ReadMapLimitSet(qdb::kReadMapBytes);
    qdb::ObjectFileThresholdSet(0);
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

TEST_F(DbReadMapTest, ObjectsInTheWalReadWholeAndAWalWrittenAgainIsReadAfresh) {
  // A reader of the empty file keeps every frame after it in the WAL, uncopied.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(Path("main.qdb").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN; SELECT count(*) FROM objects", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::size_t sizes[] = {3000, 70000, 150000, 150000};
  std::vector<u32> first;
  for (unsigned k = 0; k < 4; ++k) first.push_back(MakeObject(db_, pattern(sizes[k], k)));
  QDBDatabase reader = Reopen(qdb::kReadMapBytes);
  u32 size = 0;
  QSTATUS st = NOERROR;
  for (int round = 0; round < 2; ++round) {
    for (unsigned k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(ReadWhole(reader, first[k], sizes[k], &size, &st), pattern(sizes[k], k));
    }
    // Read backwards too: the read-ahead holds frames after the one asked for only.
    for (unsigned k = 4; k-- > 0;) {
      std::string part(1000, 0);
      EXPECT_EQ(QDBDbReadObjectInto(reader, first[k], static_cast<u32>(sizes[k] - 1000),
                                    part.data(), 1000),
                NOERROR);
      EXPECT_EQ(part, pattern(sizes[k], k).substr(sizes[k] - 1000));
    }
  }
  // The last object read ahead last, to the WAL's end. Once every frame is copied, the next
  // commits write the WAL again from its start, frame for frame over those read before.
  EXPECT_EQ(ReadWhole(reader, first[3], sizes[3], &size, &st), pattern(sizes[3], 3));
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  CheckpointFully();
  std::vector<u32> second;
  for (unsigned k = 0; k < 4; ++k) second.push_back(MakeObject(db_, pattern(sizes[k], 20 + k)));
  for (unsigned k = 4; k-- > 0;) {
    SCOPED_TRACE(k);
    EXPECT_EQ(ReadWhole(reader, second[k], sizes[k], &size, &st), pattern(sizes[k], 20 + k));
    EXPECT_EQ(ReadWhole(reader, first[k], sizes[k], &size, &st), pattern(sizes[k], k));
  }
  QDBDbClose(reader);
  EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
}

// A file of the store's file layer, opened and closed by hand.
struct LayerFile {
  sqlite3_vfs* vfs = sqlite3_vfs_find(qdb::WalVfsName());
  std::string name;
  sqlite3_file* f = nullptr;
  LayerFile(std::string path, int flags) : name(std::move(path)) {
    f = static_cast<sqlite3_file*>(std::calloc(1, static_cast<std::size_t>(vfs->szOsFile)));
    int out = 0;
    if (vfs->xOpen(vfs, name.c_str(), f, flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                   &out) != SQLITE_OK) {
      std::free(f);
      f = nullptr;
    }
  }
  ~LayerFile() {
    if (f != nullptr) f->pMethods->xClose(f);
    std::free(f);
  }
  std::string Read(sqlite3_int64 off, int n) const {
    std::string out(static_cast<std::size_t>(n), 0);
    EXPECT_EQ(f->pMethods->xRead(f, out.data(), n, off), SQLITE_OK);
    return out;
  }
};

TEST_F(DbReadMapTest, TheWalReadAheadLastsUntilAWalIndexCallOrAWriteOfItsOwn) {
  // Frames of 1 KB pages: each page 24 header bytes after the one before.
  constexpr int kPage = 1024;
  auto page_at = [](int k) { return sqlite3_int64{32 + 24} + sqlite3_int64{k} * (kPage + 24); };
  const std::string path = Path("layer.qdb");
  LayerFile db(path, SQLITE_OPEN_MAIN_DB);
  ASSERT_NE(db.f, nullptr);
  LayerFile wal(path + "-wal", SQLITE_OPEN_WAL);
  ASSERT_NE(wal.f, nullptr);
  // Another process's bytes, written past the layer.
  const int fd = open((path + "-wal").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto fill = [&](char c) {
    const std::string bytes(page_at(80), c);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  };
  fill('a');
  EXPECT_EQ(wal.Read(page_at(0), kPage), std::string(kPage, 'a'));
  EXPECT_EQ(wal.Read(page_at(1), kPage), std::string(kPage, 'a'));  // the next: read ahead
  fill('b');
  // Within the turn the bytes read ahead serve (a snapshot's frames do not change under its
  // read lock) ...
  EXPECT_EQ(wal.Read(page_at(2), kPage), std::string(kPage, 'a'));
  // ... and a wal-index call of the process ends them.
  db.f->pMethods->xShmBarrier(db.f);
  EXPECT_EQ(wal.Read(page_at(3), kPage), std::string(kPage, 'b'));
  EXPECT_EQ(wal.Read(page_at(4), kPage), std::string(kPage, 'b'));
  // A write of its own ends them too, and is read back.
  const std::string mine(kPage, 'c');
  ASSERT_EQ(wal.f->pMethods->xWrite(wal.f, mine.data(), kPage, page_at(6)), SQLITE_OK);
  EXPECT_EQ(wal.Read(page_at(5), kPage), std::string(kPage, 'b'));
  EXPECT_EQ(wal.Read(page_at(6), kPage), mine);
  close(fd);
}

}  // namespace

namespace {

std::string mmap_size(qdb::Conn& conn) {
  sqlite3_stmt* s = nullptr;
  std::string got;
  if (sqlite3_prepare_v2(conn.db, "PRAGMA mmap_size", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    got = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  return got;
}

}  // namespace

// Note reads go without the map (with one SQLite looks every page fetch up in the WAL, cached
// or not); a connection maps its file once it has read a large object from its rows, from its
// next transaction on.
TEST_F(DbReadMapTest, AConnectionMapsItsFileOnlyAfterReadingALargeObject) {
  struct Case {
    std::size_t read;
    bool mapped;
  };
  const Case cases[] = {{0, false}, {4096, false}, {qdb::kMapObjectBytes - 1, false},
                        {qdb::kMapObjectBytes, true}, {128 * 1024, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    qdb::Conn conn;
    ASSERT_EQ(qdb::ConnOpen(Path("main.qdb"), &conn), NOERROR);
    ASSERT_EQ(qdb::ConnMakeDurable(conn), NOERROR);
    EXPECT_EQ(mmap_size(conn), "0");
    if (c.read > 0) qdb::ConnMapForObjects(conn, c.read);
    EXPECT_EQ(mmap_size(conn), "0");  // not inside the transaction that read it
    EXPECT_EQ(qdb::ReadTxn(conn, "test", [] { return NOERROR; }), NOERROR);
    EXPECT_EQ(conn.mapped, c.mapped);
    EXPECT_EQ(mmap_size(conn), c.mapped ? std::to_string(qdb::ReadMapLimit()) : "0");
    qdb::ConnClose(&conn, true);
  }
}
