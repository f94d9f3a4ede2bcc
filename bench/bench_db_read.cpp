// Database objects read whole (a queue message's stream blocks), CPU time per read: through
// the note store with its read map, the same without a map, and plain SQLite's blob read on
// the same file (default file layer, no map), each object in a read transaction of its own
// as inxlat reads them. The objects are still in the WAL (a reader's snapshot keeps the
// checkpoints from copying them), or in the database file; and the large ones kept in files of
// their own, as the note store keeps them by default ("in files"). Figures only.
//   bench_db_read [COUNT] [DIR]   (COUNT objects of each size, default 400)
#include <sqlite3.h>
#include <stdlib.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "platform/db/object_file.h"
#include "platform/db/sql.h"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<u32> make_objects(QDBDatabase db, long count, u32 size) {
  std::vector<u32> ids;
  std::string bytes(size, 'x');
  for (long i = 0; i < count; ++i) {
    bytes[i % size] = static_cast<char>(i);
    u32 id = 0;
    if (QDBDbCreateObject(db, bytes.data(), size, nullptr, 0, 1, 0, &id) == NOERROR) {
      ids.push_back(id);
    }
  }
  return ids;
}

void checkpoint(const std::string& path) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) == SQLITE_OK) {
    sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  sqlite3_close(raw);
}

// Microseconds of CPU per object read whole through a new handle with a map of `map` bytes.
double store_read(const std::string& path, const std::vector<u32>& ids, u32 size,
                  std::int64_t map) {
  qdb::ReadMapLimitSet(map);
  QDBDatabase db = 0;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return -1;
  std::vector<char> buf(size);
  const double t0 = cpu_seconds();
  for (int round = 0; round < 3; ++round) {
    for (u32 id : ids) {
      u32 got = 0;
      QDBDbReadObjectUpTo(db, id, buf.data(), size, &got);
    }
  }
  const double t = cpu_seconds() - t0;
  QDBDbClose(db);
  qdb::ReadMapLimitSet(qdb::kReadMapBytes);
  return t * 1e6 / (3.0 * static_cast<double>(ids.size()));
}

double sqlite_read(const std::string& path, const std::vector<u32>& ids, u32 size) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) return -1;
  std::vector<char> buf(size);
  const double t0 = cpu_seconds();
  for (int round = 0; round < 3; ++round) {
    for (u32 id : ids) {
      sqlite3_blob* blob = nullptr;
      if (sqlite3_blob_open(raw, "main", "objects", "data", id, 0, &blob) == SQLITE_OK) {
        sqlite3_blob_read(blob, buf.data(), static_cast<int>(size), 0);
      }
      sqlite3_blob_close(blob);
    }
  }
  const double t = cpu_seconds() - t0;
  sqlite3_close(raw);
  return t * 1e6 / (3.0 * static_cast<double>(ids.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 400;
  std::string dir = argc > 2 ? argv[2] : "";
  if (dir.empty()) {
    char t[] = "/tmp/bench_db_read.XXXXXX";
    if (mkdtemp(t) == nullptr) return 1;
    dir = t;
  }
  std::printf("bench_db_read: %s, %ld objects of each size, CPU us per object read whole\n",
              dir.c_str(), count);
  std::printf("%-8s %-10s %12s %12s %12s\n", "size", "where", "mapped", "no map", "sqlite");
  qdb::ObjectFileThresholdSet(0xFFFFFFFFu);  // every object in the database file first
  for (u32 size : {4096u, 131072u}) {
    const std::string path = dir + "/read" + std::to_string(size) + ".qdb";
    QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, TRUE);
    QDBDatabase db = 0;
    if (QDBDbOpen(path.c_str(), &db) != NOERROR) return 1;
    // A reader of the empty file holds its snapshot: no checkpoint can copy the objects.
    sqlite3* holder = nullptr;
    sqlite3_open(path.c_str(), &holder);
    sqlite3_exec(holder, "BEGIN; SELECT count(*) FROM objects", nullptr, nullptr, nullptr);
    const std::vector<u32> ids = make_objects(db, count, size);
    // In the WAL, then with every page in the database file.
    for (const char* where : {"in wal", "in file"}) {
      if (std::string(where) == "in file") {
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
        QDBDbClose(db);
        db = 0;
        checkpoint(path);
      }
      std::printf("%-8u %-10s %12.1f %12.1f %12.1f\n", size, where,
                  store_read(path, ids, size, qdb::kReadMapBytes), store_read(path, ids, size, 0),
                  sqlite_read(path, ids, size));
    }
  }
  qdb::ObjectFileThresholdSet(0);
  {
    const u32 size = 131072;
    const std::string path = dir + "/files.qdb";
    QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, TRUE);
    QDBDatabase db = 0;
    if (QDBDbOpen(path.c_str(), &db) != NOERROR) return 1;
    const std::vector<u32> ids = make_objects(db, count, size);
    QDBDbClose(db);
    std::printf("%-8u %-10s %12.1f %12.1f %12s\n", size, "in files",
                store_read(path, ids, size, qdb::kReadMapBytes), store_read(path, ids, size, 0),
                "-");
  }
  QDBTerm();
  std::filesystem::remove_all(dir);
  return 0;
}
