// Selections over a queue of notes with a status formula (QDBSearch: the summary scan with the
// formula evaluated note by note), at several queue sizes: a full selection, and a list of the
// first 100 matches as a queue list takes it (the search stopped once the list is full), each
// with its time and the peak memory it took; beside plain SQLite doing an indexed SELECT of the
// same statuses from a table holding the same data. Figures only.
//   bench_db_select [COUNT...] [--dir DIR]   (COUNTs 1000 10000 100000; DIR a fresh one under
//                                             /dev/shm or /tmp)
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "platform/search/search.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kFormula = "((WQMsgStatus = 6) | (WQMsgStatus = 7))";
constexpr double kSeconds = 1.0;  // each rate is measured over at least this long
constexpr long kListSize = 100;
constexpr QSTATUS kListFull = 0x7FFF;  // the callback's own status: the list is full

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int status_of(long i) { return static_cast<int>(1 + i % 14); }

// Heap bytes in use by this program's C++ allocations, and their peak (operator new below).
std::atomic<long> g_live{0};
std::atomic<long> g_peak{0};

void count_alloc(void* p) {
  const long now = g_live += static_cast<long>(malloc_usable_size(p));
  long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

// KB of memory taken at the peak while fn ran, above what was in use before: C++ allocations
// (the layer's own) and SQLite's (its page cache and statements).
long peak_growth_kb(const std::function<void()>& fn) {
  const long live = g_live.load();
  g_peak.store(live);
  const sqlite3_int64 sqlite_used = sqlite3_memory_used();
  sqlite3_memory_highwater(1);
  fn();
  const long ours = g_peak.load() - live;
  const sqlite3_int64 theirs = sqlite3_memory_highwater(0) - sqlite_used;
  return (ours + static_cast<long>(theirs)) / 1024;
}

// A queue message: its status and a few more summary items, and a body that is not summary.
bool fill_queue(const std::string& path, long from, long to) {
  if (from == 0) QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, TRUE);
  QDBDatabase db = 0;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return false;
  std::string body(2048, 'b');
  for (long i = from; i < to; ++i) {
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

struct Matches {
  long limit;  // 0: all
  std::vector<QDBNoteId> ids;
};

QSTATUS keep_match(void* ctx, QDBNoteId id, u16) {
  auto* m = static_cast<Matches*>(ctx);
  m->ids.push_back(id);
  return m->limit != 0 && static_cast<long>(m->ids.size()) >= m->limit ? kListFull : NOERROR;
}

// What a search did before it walked the notes as it went: every note's items copied first.
struct CopiedItem {
  std::string name;
  std::vector<u8> data;
};
QSTATUS copy_note(void* ctx, const QDBSummary* note) {
  auto* all = static_cast<std::vector<std::vector<CopiedItem>>*>(ctx);
  all->emplace_back();
  for (u32 i = 0; i < note->count; ++i) {
    const QDBSummaryItem& it = note->items[i];
    all->back().push_back(CopiedItem{it.name, std::vector<u8>(it.data, it.data + it.length)});
  }
  return NOERROR;
}

long copied_first_kb(const std::string& path) {
  QDBDatabase db = 0;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return -1;
  const char* names[] = {"wqmsgstatus"};
  const long kb = peak_growth_kb([&] {
    std::vector<std::vector<CopiedItem>> all;
    QDBDbScanSummaryItems(db, QDB_CLASS_DOCUMENT, names, 1, copy_note, &all);
  });
  QDBDbClose(db);
  return kb;
}

struct Figures {
  double per_second = 0;
  double ms_each = 0;
  long matches = 0;
  long peak_kb = 0;
};

// Searches of the queue (all matches, or the first `limit`), repeated for kSeconds.
Figures search_figures(const std::string& path, long limit) {
  Figures f;
  QDBDatabase db = 0;
  FormulaId formula = FORMULA_NONE;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return f;
  if (FormulaCompile(kFormula, &formula, nullptr) != NOERROR) return f;
  const auto once = [&] {
    Matches m{limit, {}};
    m.ids.reserve(limit != 0 ? static_cast<std::size_t>(limit) : 0);
    QSTATUS st = QDBSearch(db, formula, QDB_CLASS_DOCUMENT, keep_match, &m);
    f.matches = st == NOERROR || st == kListFull ? static_cast<long>(m.ids.size()) : -1;
  };
  f.peak_kb = peak_growth_kb(once);  // the first, with the scan's connection and its cache
  long runs = 0;
  const auto start = Clock::now();
  while (runs < 3 || seconds_since(start) < kSeconds) {
    once();
    ++runs;
  }
  const double secs = seconds_since(start);
  f.per_second = runs / secs;
  f.ms_each = 1000 * secs / runs;
  FormulaFree(formula);
  QDBDbClose(db);
  return f;
}

Figures sqlite_figures(const std::string& path, long count) {
  Figures f;
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return f;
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
  const auto start = Clock::now();
  while (runs < 3 || seconds_since(start) < kSeconds) {
    f.matches = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) ++f.matches;
    sqlite3_reset(sel);
    ++runs;
  }
  const double secs = seconds_since(start);
  f.per_second = runs / secs;
  f.ms_each = 1000 * secs / runs;
  sqlite3_finalize(sel);
  sqlite3_close(db);
  std::filesystem::remove(path);
  return f;
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  count_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

int main(int argc, char** argv) {
  // SQLite's memory figures: the store turns its counting off unless SQLite runs already.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
  sqlite3_initialize();
  std::vector<long> counts;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else {
      counts.push_back(std::atol(argv[i]));
    }
  }
  if (counts.empty()) counts = {1000, 10000, 100000};
  const bool own_dir = dir.empty();
  if (own_dir) {
    char tmpl[] = "/dev/shm/bench-select-XXXXXX";
    char fallback[] = "/tmp/bench-select-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) made = mkdtemp(fallback);
    if (made == nullptr) return 1;
    dir = made;
  }
  const std::string queue = dir + "/queue.qdb";
  std::printf("formula %s; a list is the first %ld matches\n", kFormula, kListSize);
  std::printf("peak KB: memory taken above the start, C++ and SQLite (page cache included)\n");
  std::printf("copied first: the peak when every note's items are copied before the walk\n");
  std::printf("%8s  %22s  %22s  %12s  %12s\n", "notes", "full selection", "list of 100",
              "copied first", "plain SQLite");
  std::printf("%8s  %10s %11s  %10s %11s  %12s  %12s\n", "", "ms", "peak KB", "ms", "peak KB",
              "peak KB", "ms");
  long built = 0;
  for (long count : counts) {
    if (count < built) built = 0;  // sizes in any order: start again when smaller
    if (!fill_queue(queue, built, count)) {
      std::fprintf(stderr, "bench_db_select: cannot build the queue in %s\n", dir.c_str());
      return 1;
    }
    built = count;
    const Figures full = search_figures(queue, 0);
    const Figures list = search_figures(queue, kListSize);
    const long copied = copied_first_kb(queue);
    const Figures plain = sqlite_figures(dir + "/plain.sqlite", count);
    std::printf("%8ld  %10.3f %11ld  %10.3f %11ld  %12ld  %12.3f   (%ld and %ld matches)\n",
                count, full.ms_each, full.peak_kb, list.ms_each, list.peak_kb, copied,
                plain.ms_each, full.matches, list.matches);
  }
  QDBTerm();
  FormulaResetAll();
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
