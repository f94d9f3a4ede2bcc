// A second process for the note-database tests: opens a database and does one thing,
// printing what it did on stdout (one line per event, unbuffered).
//   db_peer append PATH COUNT TAG [BYTES]   stores COUNT notes (Tag = TAG, Seq = 0..COUNT-1,
//                                   with a Blob of BYTES)
//   db_peer armed-append PATH COUNT TAG   as append once it has had SIGUSR1 (after "armed")
//   db_peer churn PATH BYTES        stores notes with a BYTES-long Blob until killed,
//                                   printing "stored SEQ ID" after each commit
//   db_peer hold PATH               raw SQLite: begins a write, inserts half a note, waits
//   db_peer gate PATH               takes the writers' gate of the open database and waits
//   db_peer take PATH               takes a store request waiting in a slot and waits
//   db_peer armed-store PATH TAG    after "armed" and SIGUSR1 stores one note, printing
//                                   "stored ID status N"
//   db_peer lead PATH STEP          stores a note of its own, waiting in the gate ("in gate")
//                                   until a request waits, and kills itself at STEP
//                                   (a CombineStep) while storing it
//   db_peer nobody create|open|store PATH   as user nobody when root; prints "status N"
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "platform/db/store_combine.h"
#include "platform/db/writer_gate.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: db_peer append|armed-append|armed-store|churn|hold|gate|take|lead|nobody"
               " ...\n");
  return 2;
}

QSTATUS store_note(QDBDatabase db, const char* tag, double seq, const std::vector<char>* blob,
                  QDBNoteId* id) {
  QDBNote note = 0;
  QSTATUS st = QDBNoteCreate(db, &note);
  if (st != NOERROR) return st;
  st = QDBItemSetText(note, "Tag", tag, static_cast<u32>(std::strlen(tag)));
  if (st == NOERROR) st = QDBItemSetNumber(note, "Seq", &seq);
  if (st == NOERROR && blob != nullptr) {
    st = QDBItemAppend(note, 0, "Blob", QDB_TYPE_TEXT, blob->data(), static_cast<u32>(blob->size()));
  }
  if (st == NOERROR) st = QDBNoteUpdate(note, 0);
  if (st == NOERROR) st = QDBNoteGetInfo(note, QDB_NOTE_ID, id);
  QDBNoteClose(note);
  return st;
}

int append(const char* path, int count, const char* tag, std::size_t bytes) {
  QDBDatabase db = 0;
  QSTATUS st = QDBDbOpen(path, &db);
  const std::vector<char> blob(bytes, 'b');
  for (int i = 0; i < count && st == NOERROR; ++i) {
    QDBNoteId id = 0;
    st = store_note(db, tag, i, bytes != 0 ? &blob : nullptr, &id);
  }
  std::printf("status %u\n", st);
  QDBDbClose(db);
  return st == NOERROR ? 0 : 1;
}

// As append, once SIGUSR1 came: before, it takes its batch of originator ids (a write of its
// own), so that then only the stores go through the writers' gate.
int armed_append(const char* path, int count, const char* tag) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  QDBDatabase db = 0;
  QSTATUS st = QDBDbOpen(path, &db);
  QDBNote first = 0;
  if (st == NOERROR) st = QDBNoteCreate(db, &first);
  if (st == NOERROR) QDBNoteClose(first);
  std::printf("armed\n");
  int sig = 0;
  sigwait(&usr1, &sig);
  for (int i = 0; i < count && st == NOERROR; ++i) {
    QDBNoteId id = 0;
    st = store_note(db, tag, i, nullptr, &id);
  }
  std::printf("status %u\n", st);
  QDBDbClose(db);
  return st == NOERROR ? 0 : 1;
}

int armed_store(const char* path, const char* tag) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  QDBDatabase db = 0;
  QSTATUS st = QDBDbOpen(path, &db);
  QDBNote first = 0;
  if (st == NOERROR) st = QDBNoteCreate(db, &first);  // the originator ids taken now
  if (st == NOERROR) QDBNoteClose(first);
  std::printf("armed\n");
  int sig = 0;
  sigwait(&usr1, &sig);
  QDBNoteId id = 0;
  if (st == NOERROR) st = store_note(db, tag, 0, nullptr, &id);
  std::printf("stored %u status %u\n", id, st);
  QDBDbClose(db);
  return st == NOERROR ? 0 : 1;
}

std::string g_lock_path;
qdb::CombineStep g_die_at = qdb::CombineStep::Taken;

// In the gate: waits for a request to take; at the chosen step: dies.
void lead_step(qdb::CombineStep at) {
  if (at == qdb::CombineStep::InGate) {
    std::printf("in gate\n");
    int fd = open(g_lock_path.c_str(), O_RDWR | O_CLOEXEC);
    qdb::WriterGate* g = qdb::GateAttach(fd);
    qdb::GateSlot* slots = qdb::GateSlots(g);
    for (int tries = 0; slots != nullptr && tries < 10000; ++tries) {
      for (int i = 0; i < qdb::kGateSlots; ++i) {
        if (slots[i].state.load() == qdb::kSlotReady) tries = 10000;
      }
      usleep(1000);
    }
    qdb::GateDetach(g);
    close(fd);
    return;
  }
  if (at == g_die_at) raise(SIGKILL);
}

int lead(const char* path, int step) {
  QDBDatabase db = 0;
  QSTATUS st = QDBDbOpen(path, &db);
  QDBNote first = 0;
  if (st == NOERROR) st = QDBNoteCreate(db, &first);
  if (st == NOERROR) QDBNoteClose(first);
  g_lock_path = std::string(path) + "-lck";
  g_die_at = static_cast<qdb::CombineStep>(step);
  qdb::CombineSetStepHook(lead_step);
  QDBNoteId id = 0;
  if (st == NOERROR) st = store_note(db, "lead", 0, nullptr, &id);
  std::printf("status %u\n", st);  // the step was not reached
  return 1;
}

int churn(const char* path, std::size_t bytes) {
  QDBDatabase db = 0;
  QSTATUS st = QDBDbOpen(path, &db);
  for (int i = 0; st == NOERROR; ++i) {
    // Every byte of a note's blob tells its sequence number, so a torn note would show.
    std::vector<char> blob(bytes, static_cast<char>('a' + i % 26));
    QDBNoteId id = 0;
    st = store_note(db, "churn", i, &blob, &id);
    if (st == NOERROR) std::printf("stored %d %u\n", i, id);
  }
  std::printf("status %u\n", st);
  return 1;
}

int hold(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(db, 10000);
  const char* sql =
      "BEGIN IMMEDIATE;"
      "INSERT INTO notes(class, flags, oid_file, oid_note, oid_seq, added, modified) "
      "VALUES(1,0,0,0,1,0,0);"
      "INSERT INTO items(key, name, name_lower, type, flags, value)"
      " VALUES(last_insert_rowid() << 31, 'Half', 'half', 1280, 4, x'41');";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  std::printf("holding\n");
  for (;;) pause();
}

int as_nobody(const char* what, const char* path) {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 1;
  QSTATUS st = ERR_BAD_ARGUMENT;
  if (std::strcmp(what, "create") == 0) st = QDBDbCreate(path, QDB_DBCLASS_ORDINARY, FALSE);
  QDBDatabase db = 0;
  if (std::strcmp(what, "open") == 0 || std::strcmp(what, "store") == 0) st = QDBDbOpen(path, &db);
  if (st == NOERROR && std::strcmp(what, "store") == 0) {
    QDBNoteId id = 0;
    st = store_note(db, "nobody", 1, nullptr, &id);
  }
  if (db != 0) QDBDbClose(db);
  std::printf("status %u\n", st);
  return 0;
}

}  // namespace

int gate(const char* path) {
  int fd = open((std::string(path) + "-lck").c_str(), O_RDWR | O_CLOEXEC);
  qdb::WriterGate* g = qdb::GateAttach(fd);
  if (g == nullptr || !qdb::GateEnter(g, qdb::GateLock::Write)) return 1;
  std::printf("holding\n");
  std::fflush(stdout);
  pause();
  return 0;
}

// Takes the first store request that waits in a slot, as a writer in the gate would, and
// then stops (to be killed while it "stores" it).
int take(const char* path) {
  int fd = open((std::string(path) + "-lck").c_str(), O_RDWR | O_CLOEXEC);
  qdb::WriterGate* g = qdb::GateAttach(fd);
  qdb::GateSlot* slots = qdb::GateSlots(g);
  if (slots == nullptr) return 1;
  for (;;) {
    for (int i = 0; i < qdb::kGateSlots; ++i) {
      std::uint32_t ready = qdb::kSlotReady;
      if (slots[i].state.load() != ready) continue;
      slots[i].taker = static_cast<std::uint32_t>(getpid());
      if (slots[i].state.compare_exchange_strong(ready, qdb::kSlotTaken)) {
        std::printf("taken\n");
        pause();
      }
    }
    usleep(1000);
  }
}

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  if (cmd == "append" && (argc == 5 || argc == 6)) {
    return append(argv[2], std::atoi(argv[3]), argv[4],
                  argc == 6 ? std::strtoul(argv[5], nullptr, 10) : 0);
  }
  if (cmd == "armed-append" && argc == 5) return armed_append(argv[2], std::atoi(argv[3]), argv[4]);
  if (cmd == "churn" && argc == 4) return churn(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (cmd == "hold" && argc == 3) return hold(argv[2]);
  if (cmd == "gate" && argc == 3) return gate(argv[2]);
  if (cmd == "take" && argc == 3) return take(argv[2]);
  if (cmd == "armed-store" && argc == 4) return armed_store(argv[2], argv[3]);
  if (cmd == "lead" && argc == 4) return lead(argv[2], std::atoi(argv[3]));
  if (cmd == "nobody" && argc == 4) return as_nobody(argv[2], argv[3]);
  return usage();
}
