// Notes stored per second, each in its own synced commit, beside plain SQLite doing one
// INSERT per commit in WAL mode with synchronous=FULL, which syncs every commit as our own
// WAL sync does; then the store's CPU time per note for each step a queue message goes
// through (store a new note, open it, store it again with one item changed, stamp it, list
// the queue by two item names and by one), the best of three rounds. Figures only.
// CHECKPOINT_KB measures the store with another checkpoint interval than the system's.
//   bench_db [COUNT] [DIR] [CHECKPOINT_KB]
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "platform/db/idtable.h"
#include "platform/db/sql.h"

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

// Bytes this process has handed to write calls so far (the WAL's and the checkpoints').
double written_bytes() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  double bytes = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "wchar:", 6) == 0) bytes = std::atof(line + 6);
  }
  std::fclose(f);
  return bytes;
}

double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A queue message as the converters store one: twenty summary items, a recipient list and a
// 4 KB body.
QDBNoteId store_message(QDBDatabase db, const std::string& body) {
  QDBNote note = 0;
  if (QDBNoteCreate(db, &note) != NOERROR) return 0;
  double status = 1;
  TIMEDATE now;
  TimeNow(&now);
  QDBItemSetNumber(note, "WQMsgStatus", &status);
  QDBItemSetTime(note, "WQMsgNextEventTime", &now);
  QDBItemSetText(note, "WQFrom", "sender@example.org", 18);
  for (int k = 0; k < 17; ++k) {
    const std::string name = "WQItem" + std::to_string(k);
    QDBItemSetText(note, name.c_str(), "some value of a header", 22);
  }
  QDBItemCreateTextList(note, "WQRecipients", "a@x.test", 8);
  QDBItemAppend(note, 0, "WQBody", QDB_TYPE_TEXT, body.data(), static_cast<u32>(body.size()));
  QDBNoteId id = 0;
  if (QDBNoteUpdate(note, 0) == NOERROR) QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
  QDBNoteClose(note);
  return id;
}

QSTATUS count_note(void* ctx, const QDBSummary*) {
  ++*static_cast<long*>(ctx);
  return NOERROR;
}

struct StepCosts {
  double store = 1e18, open = 1e18, update = 1e18, stamp = 1e18, list = 1e18, list_one = 1e18;
  double store_kb = 1e18;  // bytes written per new note, in KB
};

// One round on a fresh file: CPU us per note of each step.
bool step_round(const std::string& path, long count, StepCosts* best) {
  QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, TRUE);
  QDBDatabase db = 0;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return false;
  const std::string body(4096, 'b');
  std::vector<QDBNoteId> ids;
  double t = cpu_us();
  const double w = written_bytes();
  for (long i = 0; i < count; ++i) ids.push_back(store_message(db, body));
  best->store = std::min(best->store, (cpu_us() - t) / count);
  best->store_kb = std::min(best->store_kb, (written_bytes() - w) / 1024 / count);
  t = cpu_us();
  for (QDBNoteId id : ids) {
    QDBNote note = 0;
    if (QDBNoteOpen(db, id, 0, &note) == NOERROR) QDBNoteClose(note);
  }
  best->open = std::min(best->open, (cpu_us() - t) / count);
  t = cpu_us();
  for (QDBNoteId id : ids) {
    QDBNote note = 0;
    if (QDBNoteOpen(db, id, 0, &note) != NOERROR) continue;
    double status = 6;
    QDBItemSetNumber(note, "WQMsgStatus", &status);
    QDBNoteUpdate(note, 0);
    QDBNoteClose(note);
  }
  // Less the open, measured above.
  best->update = std::min(best->update, (cpu_us() - t) / count - best->open);
  t = cpu_us();
  for (QDBNoteId id : ids) {
    QDBIdTable table = 0;
    QDBIdTableCreate(&table);
    QDBIdTableInsert(table, id, nullptr);
    double status = 8;
    QDBDbStampNotes(db, table, "WQMsgStatus", QDB_TYPE_NUMBER, &status, sizeof status);
    QDBIdTableDestroy(table);
  }
  best->stamp = std::min(best->stamp, (cpu_us() - t) / count);
  const char* names[] = {"WQMsgStatus", "WQMsgNextEventTime"};
  constexpr int kLists = 20;
  t = cpu_us();
  long seen = 0;
  for (int k = 0; k < kLists; ++k) {
    QDBDbScanSummaryItems(db, QDB_CLASS_DOCUMENT, names, 2, count_note, &seen);
  }
  best->list = std::min(best->list, (cpu_us() - t) / kLists / count);
  // By one name: a scan the planner could take for an equality on the name.
  t = cpu_us();
  for (int k = 0; k < kLists; ++k) {
    QDBDbScanSummaryItems(db, QDB_CLASS_DOCUMENT, names, 1, count_note, &seen);
  }
  best->list_one = std::min(best->list_one, (cpu_us() - t) / kLists / count);
  QDBDbClose(db);
  return seen == 2 * kLists * count;
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 2000;
  if (argc > 3) qdb::ConnSetCheckpointBytes(std::strtoull(argv[3], nullptr, 10) * 1024);
  std::string dir;
  if (argc > 2 && std::string(argv[2]) != "-") {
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
  StepCosts best;
  for (int round = 0; round < 3; ++round) {
    if (!step_round(dir + "/steps.qdb", count, &best)) {
      std::fprintf(stderr, "bench_db: a step failed\n");
      break;
    }
  }
  std::printf("CPU us per note of a queue message (20 summary items, 4 KB body), best of 3:\n");
  std::printf("  store new %.1f, open %.1f, store one item changed %.1f, stamp %.1f, list %.2f,"
              " list by one name %.2f\n",
              best.store, best.open, best.update, best.stamp, best.list, best.list_one);
  std::printf("  written per new note: %.1f KB\n", best.store_kb);
  QDBTerm();
  if (argc <= 2 || std::string(argv[2]) == "-") std::filesystem::remove_all(dir);
  return 0;
}
