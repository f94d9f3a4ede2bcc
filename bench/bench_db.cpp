// Notes stored per second, each in its own synced commit, beside plain SQLite doing one
// INSERT per commit in WAL mode with synchronous=FULL, which syncs every commit as our own
// WAL sync does. Figures only.
//   bench_db [COUNT] [DIR]
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/db/db.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A queue-message-like note: a few summary items and a 2 KB text.
double note_rate(const std::string& path, long count) {
  QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, TRUE);
  QDBDatabase db = 0;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return 0;
  std::string text(2048, 't');
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    QDBNote note = 0;
    double status = 6;
    TIMEDATE now;
    TimeNow(&now);
    if (QDBNoteCreate(db, &note) != NOERROR) return 0;
    QDBItemSetNumber(note, "WQMsgStatus", &status);
    QDBItemSetTime(note, "WQMsgNextEventTime", &now);
    QDBItemSetText(note, "WQFrom", "sender@example.org", 18);
    QDBItemAppend(note, 0, "WQBodyText", QDB_TYPE_TEXT, text.data(), static_cast<u32>(text.size()));
    if (QDBNoteUpdate(note, 0) != NOERROR) return 0;
    QDBNoteClose(note);
  }
  double secs = seconds_since(start);
  QDBDbClose(db);
  return count / secs;
}

double sqlite_rate(const std::string& path, long count) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(id INTEGER "
               "PRIMARY KEY, v BLOB)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?1)", -1, &s, nullptr);
  std::string text(2048, 't');
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_blob(s, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  double secs = seconds_since(start);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return count / secs;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 2000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    char tmpl[] = "/tmp/bench-db-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  }
  double notes = note_rate(dir + "/bench.qdb", count);
  double plain = sqlite_rate(dir + "/plain.sqlite", count);
  std::printf("notes stored, one synced commit each:   %10.0f /s\n", notes);
  std::printf("plain SQLite, one INSERT per commit:    %10.0f /s\n", plain);
  std::printf("ratio notes / plain:                    %10.2f\n", plain > 0 ? notes / plain : 0.0);
  QDBTerm();
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}
