// Selections per second with a status formula over a queue of notes (QDBSearch: the summary
// scan and the formula evaluated per note), beside plain SQLite doing an indexed SELECT of
// the same statuses from a table holding the same data. Figures only.
//   bench_db_select [COUNT] [DIR]      (COUNT 10000; DIR a fresh one under /dev/shm or /tmp)
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/db/db.h"
#include "platform/search/search.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kFormula = "((WQMsgStatus = 6) | (WQMsgStatus = 7))";
constexpr double kSeconds = 1.5;  // each figure is measured over at least this long

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int status_of(long i) { return static_cast<int>(1 + i % 14); }

// A queue message: its status and a few more summary items, and a body that is not summary.
bool fill_queue(const std::string& path, long count) {
  QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, TRUE);
  QDBDatabase db = 0;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return false;
  std::string body(2048, 'b');
  for (long i = 0; i < count; ++i) {
    QDBNote note = 0;
    if (QDBNoteCreate(db, &note) != NOERROR) return false;
    double status = status_of(i);
    TIMEDATE now;
    TimeNow(&now);
    QDBItemSetNumber(note, "WQMsgStatus", &status);
    QDBItemSetTime(note, "WQMsgNextEventTime", &now);
    QDBItemSetText(note, "WQFrom", "sender@example.org", 18);
    QDBItemSetText(note, "WQMsgIDStr", "0A1B2C3D.4E5F6071", 17);
    QDBItemAppend(note, 0, "WQBodyText", QDB_TYPE_TEXT, body.data(), static_cast<u32>(body.size()));
    if (QDBNoteUpdate(note, 0) != NOERROR) return false;
    QDBNoteClose(note);
  }
  return QDBDbClose(db) == NOERROR;
}

QSTATUS count_match(void* ctx, QDBNoteId, u16) {
  ++*static_cast<long*>(ctx);
  return NOERROR;
}

// Selections per second; *matches gets the notes one selection finds.
double search_rate(const std::string& path, long* matches) {
  QDBDatabase db = 0;
  FormulaId f = FORMULA_NONE;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return 0;
  if (FormulaCompile(kFormula, &f, nullptr) != NOERROR) return 0;
  long runs = 0;
  auto start = Clock::now();
  while (runs < 3 || seconds_since(start) < kSeconds) {
    *matches = 0;
    if (QDBSearch(db, f, QDB_CLASS_DOCUMENT, count_match, matches) != NOERROR) return 0;
    ++runs;
  }
  double secs = seconds_since(start);
  FormulaFree(f);
  QDBDbClose(db);
  return runs / secs;
}

double sqlite_rate(const std::string& path, long count, long* matches) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE q(id INTEGER PRIMARY KEY, status INTEGER, next_event INTEGER,"
               " sender TEXT, msgid TEXT, body BLOB);"
               "CREATE INDEX q_status ON q(status); BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO q(status, next_event, sender, msgid, body)"
                     " VALUES(?1, 0, 'sender@example.org', '0A1B2C3D.4E5F6071', ?2)",
                     -1, &ins, nullptr);
  std::string body(2048, 'b');
  for (long i = 0; i < count; ++i) {
    sqlite3_bind_int(ins, 1, status_of(i));
    sqlite3_bind_blob(ins, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM q WHERE status IN (6, 7) ORDER BY id", -1, &sel, nullptr);
  long runs = 0;
  auto start = Clock::now();
  while (runs < 3 || seconds_since(start) < kSeconds) {
    *matches = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) ++*matches;
    sqlite3_reset(sel);
    ++runs;
  }
  double secs = seconds_since(start);
  sqlite3_finalize(sel);
  sqlite3_close(db);
  return runs / secs;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 10000;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    char tmpl[] = "/dev/shm/bench-select-XXXXXX";
    char fallback[] = "/tmp/bench-select-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) made = mkdtemp(fallback);
    if (made == nullptr) return 1;
    dir = made;
  }
  const std::string queue = dir + "/queue.qdb";
  auto start = Clock::now();
  if (!fill_queue(queue, count)) {
    std::fprintf(stderr, "bench_db_select: cannot build the queue in %s\n", dir.c_str());
    return 1;
  }
  std::printf("queue of %ld notes built in %.1f s (%s)\n", count, seconds_since(start),
              dir.c_str());
  long found = 0, plain_found = 0;
  double search = search_rate(queue, &found);
  double plain = sqlite_rate(dir + "/plain.sqlite", count, &plain_found);
  std::printf("formula %s\n", kFormula);
  std::printf("QDBSearch selections:                 %10.1f /s  (%ld matches, %.0f notes/s)\n",
              search, found, search * count);
  std::printf("plain SQLite indexed SELECT:          %10.1f /s  (%ld matches)\n", plain,
              plain_found);
  std::printf("ratio search / plain:                 %10.4f\n", plain > 0 ? search / plain : 0.0);
  QDBTerm();
  FormulaResetAll();
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}
