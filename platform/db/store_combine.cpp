#include "platform/db/store_combine.h"

#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace qdb {

namespace {

constexpr int kMaxBatch = 32;       // notes of other writers in one transaction
constexpr int kLeaderRounds = 4;    // transactions of one leader in one hold of the gate
constexpr long kReadyWaitMs = 2;    // a waiting writer looks at the gate again after this
constexpr long kTakenWaitMs = 20;   // and at the writer storing its note after this
constexpr std::int64_t kReadyGiveUpMs = 10000;  // then it stores its note itself
constexpr std::int64_t kStaleMs = 2000;          // a slot of a dead writer is freed after this
constexpr const char* kWhere = "store note";

std::int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::atomic<CombineStepHook> g_step_hook{nullptr};

void step(CombineStep at) {
  if (CombineStepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(at);
}

std::uint64_t random_request_id() {
  std::uint64_t v = 0;
  while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v) || v == 0) {
  }
  return v;
}

bool alive(std::uint32_t pid) {
  return pid != 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// The request in a slot's data area: the note's fields, its items and its new objects.
struct RequestHead {
  std::uint64_t request;  // random: names the request in its record (see write_request)
  u16 note_class;
  u16 flags;
  QDBNoteIdentity oid;
  u32 items;
  u32 pending;
};

class Packer {
 public:
  Packer(unsigned char* out, std::size_t room) : out_(out), room_(room) {}
  void put(const void* p, std::size_t n) {
    if (!ok_ || n > room_ - used_) {
      ok_ = false;
      return;
    }
    std::memcpy(out_ + used_, p, n);
    used_ += n;
  }
  template <class T>
  void put(T v) {
    put(&v, sizeof v);
  }
  bool ok() const { return ok_; }
  std::size_t used() const { return used_; }

 private:
  unsigned char* out_;
  std::size_t room_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

class Unpacker {
 public:
  Unpacker(const unsigned char* in, std::size_t length) : in_(in), length_(length) {}
  bool get(void* p, std::size_t n) {
    if (!ok_ || n > length_ - used_) return ok_ = false;
    std::memcpy(p, in_ + used_, n);
    used_ += n;
    return true;
  }
  template <class T>
  bool get(T* v) {
    return get(v, sizeof *v);
  }
  template <class Bytes>
  bool get_bytes(Bytes* b, std::size_t n) {
    if (!ok_ || n > length_ - used_) return ok_ = false;
    // From pointers of the target's own element type, so that the copy is one memcpy: from
    // unsigned char into a std::string it was a loop byte by byte, and it runs in the gate.
    using Element = typename Bytes::value_type;
    const auto* from = reinterpret_cast<const Element*>(in_ + used_);
    b->assign(from, from + n);
    used_ += n;
    return true;
  }
  bool done() const { return ok_ && used_ == length_; }

 private:
  const unsigned char* in_;
  std::size_t length_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

bool encode(const Note& note, std::uint64_t request, unsigned char* out, std::size_t room,
            std::uint32_t* length) {
  Packer p(out, room);
  p.put(RequestHead{request, note.note_class, note.flags, note.oid,
                    static_cast<u32>(note.items.size()), static_cast<u32>(note.pending.size())});
  for (const Item& item : note.items) {
    p.put(static_cast<u16>(item.name.size()));
    p.put(item.name.data(), item.name.size());
    p.put(item.flags);
    p.put(static_cast<u32>(item.value.size()));
    p.put(item.value.data(), item.value.size());
  }
  for (const PendingObject& o : note.pending) {
    p.put(o.id);
    p.put(o.object_class);
    p.put(o.privileges);
    p.put(o.tag);  // a file object: its file is on the disk already, its bytes stay there
    p.put(o.size);
    p.put(static_cast<u32>(o.bytes.size()));
    p.put(o.bytes.data(), o.bytes.size());
  }
  *length = static_cast<std::uint32_t>(p.used());
  return p.ok();
}

bool decode(const unsigned char* in, std::size_t length, Note* note, std::uint64_t* request) {
  Unpacker u(in, length);
  RequestHead head{};
  if (!u.get(&head)) return false;
  *request = head.request;
  note->note_class = head.note_class;
  note->flags = head.flags;
  note->oid = head.oid;
  note->items.resize(head.items);
  for (Item& item : note->items) {
    u16 name_length = 0;
    u32 value_length = 0;
    if (!u.get(&name_length) || !u.get_bytes(&item.name, name_length) || !u.get(&item.flags) ||
        !u.get(&value_length) || !u.get_bytes(&item.value, value_length)) {
      return false;
    }
  }
  note->pending.resize(head.pending);
  for (PendingObject& o : note->pending) {
    u32 size = 0;
    if (!u.get(&o.id) || !u.get(&o.object_class) || !u.get(&o.privileges) || !u.get(&o.tag) ||
        !u.get(&o.size) || !u.get(&size) ||
        !u.get_bytes(&o.bytes, size)) {
      return false;
    }
  }
  return u.done();
}

void put_time(std::uint32_t out[2], const TIMEDATE& t) {
  out[0] = t.time;
  out[1] = t.date;
}
TIMEDATE get_time(const std::uint32_t in[2]) {
  TIMEDATE t{};
  t.time = in[0];
  t.date = in[1];
  return t;
}

// A shared request as the writer storing it sees it. Each stored request leaves a record
// ("request N" in meta, N its slot) in the same transaction: a writer killed after its commit
// and before it handed the result back has stored it, and the record says so to whoever
// stores the request next (`check`: a taker of it died), so that it is not stored twice.
struct Request {
  int slot = -1;  // -1: a writer's own note, not a request
  std::uint64_t id = 0;
  bool check = false;
};

struct RequestRecord {
  std::uint64_t request;
  std::uint32_t id;
  std::uint32_t sequence;
  std::int64_t modified;
  std::int64_t added;
};
static_assert(sizeof(RequestRecord) == 32);

std::string record_key(int slot) { return "request " + std::to_string(slot); }

QSTATUS find_record(Database& db, const Request& req, StoredNote* stored, bool* found) {
  *found = false;
  std::string blob;
  QSTATUS st = MetaGetBlob(db.conn, record_key(req.slot).c_str(), &blob);
  RequestRecord r{};
  if (st != NOERROR || blob.size() != sizeof r) return st;
  std::memcpy(&r, blob.data(), sizeof r);
  if (r.request != req.id) return NOERROR;
  stored->id = r.id;
  stored->sequence = r.sequence;
  stored->modified = UnpackTime(r.modified);
  stored->added = UnpackTime(r.added);
  *found = true;
  return NOERROR;
}

QSTATUS put_record(Database& db, const Request& req, const StoredNote& stored) {
  const RequestRecord r{req.id, stored.id, stored.sequence, PackTime(stored.modified),
                        PackTime(stored.added)};
  return MetaSetBlob(db.conn, record_key(req.slot).c_str(),
                     std::string_view(reinterpret_cast<const char*>(&r), sizeof r));
}

// Stores a note in the open transaction, or finds it stored already.
QSTATUS write_request(Database& db, const Note& note, const Request& req, StoredNote* stored) {
  *stored = StoredNote{};
  if (req.check) {
    bool found = false;
    QSTATUS st = find_record(db, req, stored, &found);
    if (st != NOERROR || found) return st;
  }
  QSTATUS st = WriteNote(db, db, note, false, stored);
  if (st == NOERROR && req.slot >= 0) st = put_record(db, req, *stored);
  return st;
}

// A note taken from a slot to be stored in this writer's transaction.
struct Taken {
  Request request;
  Note note;
  StoredNote stored;
  QSTATUS status = NOERROR;
  bool readable = true;
};

// One note of the shared transaction: what fails of it is undone, the others stay.
QSTATUS store_one(Database& db, const Note& note, const Request& req, StoredNote* stored,
                 QSTATUS* status) {
  QSTATUS st = Exec(db.conn, "SAVEPOINT one_note", kWhere);
  if (st != NOERROR) return st;
  *status = write_request(db, note, req, stored);
  // An I/O failure makes SQLite roll the whole transaction back: nothing is left to undo.
  if (*status != NOERROR && sqlite3_get_autocommit(db.conn.db) != 0) return *status;
  if (*status != NOERROR) {
    st = Exec(db.conn, "ROLLBACK TO one_note", kWhere);
    if (st != NOERROR) return st;
  }
  return Exec(db.conn, "RELEASE one_note", kWhere);
}

// Frees a slot whose writer died before it took its result. (One that died while filling
// its slot, a matter of microseconds, leaves it taken until the gate is set up again: its
// writer's fields cannot be told from those of the slot's last user.) The same for a slot
// whose writer died while storing its request itself.
void free_stale(GateSlot& slot, std::uint32_t state, std::int64_t now) {
  if (now - slot.since_ms < kStaleMs || alive(slot.pid)) return;
  slot.state.compare_exchange_strong(state, kSlotFree);
}

// Takes the requests waiting in the slots (the gate held).
std::vector<Taken> take_requests(Database& db) {
  WriterGate* gate = db.conn.gate;
  GateSlot* slots = GateSlots(gate);
  const auto self = static_cast<std::uint32_t>(OwnPid());
  const std::int64_t now = now_ms();
  std::vector<Taken> taken;
  for (int i = 0; i < kGateSlots && static_cast<int>(taken.size()) < kMaxBatch; ++i) {
    GateSlot& slot = slots[i];
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    if (state == kSlotDone || state == kSlotOwn) free_stale(slot, state, now);
    if (state != kSlotReady) continue;
    if (!alive(slot.pid)) {  // nobody would hear of its store
      slot.state.compare_exchange_strong(state, kSlotFree);
      continue;
    }
    slot.taker = self;
    if (!slot.state.compare_exchange_strong(state, kSlotTaken, std::memory_order_acq_rel)) {
      continue;
    }
    step(CombineStep::Taken);
    const unsigned char* data = GateSlotData(gate, i);
    Taken t;
    t.request.slot = i;
    t.request.check = slot.orphaned != 0;
    if (data == nullptr || !decode(data, slot.length, &t.note, &t.request.id)) {
      t.readable = false;
      t.status = Fail(ERR_DB_SQL, kWhere, db.path + ": a shared store request is damaged");
    }
    taken.push_back(std::move(t));
  }
  return taken;
}

// Hands each taken request its result and wakes its writer, who then syncs the WAL.
void hand_out(WriterGate* gate, std::vector<Taken>& taken, QSTATUS txn) {
  GateSlot* slots = GateSlots(gate);
  if (txn == NOERROR) step(CombineStep::Committed);
  // Any WAL sync begun from now on covers the commit.
  const std::uint64_t needed = GateSyncsBegun(gate).load() + 1;
  for (Taken& t : taken) {
    GateSlot& slot = slots[t.request.slot];
    const QSTATUS result = txn != NOERROR ? txn : t.status;
    slot.status = result;
    slot.id = t.stored.id;
    slot.sequence = t.stored.sequence;
    put_time(slot.modified, t.stored.modified);
    put_time(slot.added, t.stored.added);
    slot.sync_needed = needed;
    slot.since_ms = now_ms();
    step(CombineStep::ResultWritten);
    slot.state.store(kSlotDone, std::memory_order_release);
    GateSlotWake(&slot);
    step(CombineStep::HandedOut);
  }
}

// In the gate: stores note (as `own`) and the waiting requests in one transaction, hands out
// their results, and goes on with the requests that came meanwhile, each round a transaction
// of its own, before it leaves the gate and syncs: the next leader would first have to be
// woken, and under load that wake-up, not the store, was most of a request's wait.
QSTATUS store_as_leader(Database& db, const Note& note, const Request& own_request,
                        StoredNote* stored) {
  step(CombineStep::InGate);
  WriterGate* gate = db.conn.gate;
  QSTATUS own = NOERROR;
  QSTATUS first = NOERROR;
  std::uint64_t own_needed = 0;
  for (int round = 0; round < kLeaderRounds; ++round) {
    std::vector<Taken> taken = take_requests(db);
    if (round > 0 && taken.empty()) break;
    const auto body = [&]() -> QSTATUS {
      QSTATUS st = round == 0 ? store_one(db, note, own_request, stored, &own) : NOERROR;
      for (Taken& t : taken) {
        if (st != NOERROR) break;
        if (!t.readable) continue;
        st = store_one(db, t.note, t.request, &t.stored, &t.status);
      }
      if (st == NOERROR) step(CombineStep::Stored);
      return st;
    };
    const QSTATUS txn = HeldTxn(db.conn, kWhere, body);
    // The own note is in the first transaction: any sync begun after its commit covers it,
    // and one that a writer of that transaction begins meanwhile spares this one its own.
    if (round == 0) own_needed = GateSyncsBegun(gate).load() + 1;
    hand_out(gate, taken, txn);
    if (round == 0) first = txn;
    if (txn != NOERROR) break;
  }
  const QSTATUS st = LeaveHeld(db.conn, kWhere, first, own_needed);
  return st != NOERROR ? st : own;
}

QSTATUS store_alone(Database& db, const Note& note, const Request& req, StoredNote* stored) {
  return WriteTxn(db.conn, kWhere, [&] { return write_request(db, note, req, stored); });
}

// A request whose taker died is stored by its own writer: the slot stays its own until the
// store is done, so that its record is not another request's meanwhile.
QSTATUS store_orphan(Database& db, GateSlot& slot, const Request& req, const Note& note,
                     bool leader, StoredNote* stored) {
  slot.since_ms = now_ms();
  QSTATUS st = leader ? store_as_leader(db, note, req, stored)
                      : store_alone(db, note, req, stored);
  slot.state.store(kSlotFree, std::memory_order_release);
  return st;
}

}  // namespace

void CombineSetStepHook(CombineStepHook hook) { g_step_hook.store(hook); }

bool CombineEligible(const Database& db, const Note& note) {
  if (note.id != 0 || note.object_db == nullptr || !SameFile(*note.object_db, db)) return false;
  for (const Item& item : note.items) {
    if (item.type() != QDB_TYPE_OBJECT) continue;
    const u32 id = ObjectIdOfValue(item.value);
    if (id == 0) continue;
    bool own = false;
    for (const PendingObject& o : note.pending) own = own || o.id == id;
    if (!own) return false;  // claiming or copying it may change the item's value
  }
  return true;
}

QSTATUS CombinedStore(Database& db, const Note& note, StoredNote* stored) {
  WriterGate* gate = db.conn.gate;
  GateSlot* slots = GateSlots(gate);
  if (slots == nullptr) return store_alone(db, note, Request{}, stored);
  if (GateTryEnter(gate)) return store_as_leader(db, note, Request{}, stored);

  int mine = -1;
  for (int i = 0; i < kGateSlots && mine < 0; ++i) {
    std::uint32_t state = kSlotFree;
    if (slots[i].state.compare_exchange_strong(state, kSlotFilling)) mine = i;
  }
  if (mine < 0) return store_alone(db, note, Request{}, stored);
  GateSlot& slot = slots[mine];
  slot.pid = static_cast<std::uint32_t>(OwnPid());
  slot.orphaned = 0;
  slot.since_ms = now_ms();
  unsigned char* data = GateSlotData(gate, mine);
  const Request request{mine, random_request_id(), true};
  std::uint32_t length = 0;
  if (data == nullptr || !encode(note, request.id, data, kGateSlotBytes, &length)) {
    slot.state.store(kSlotFree, std::memory_order_release);
    return store_alone(db, note, Request{}, stored);
  }
  slot.length = length;
  slot.state.store(kSlotReady, std::memory_order_release);

  const std::int64_t since = now_ms();
  for (;;) {
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    if (state == kSlotDone) {
      const auto status = static_cast<QSTATUS>(slot.status);
      *stored = StoredNote{};
      stored->id = slot.id;
      stored->sequence = slot.sequence;
      stored->modified = get_time(slot.modified);
      stored->added = get_time(slot.added);
      const std::uint64_t needed = slot.sync_needed;
      slot.state.store(kSlotFree, std::memory_order_release);
      // Committed by another writer: durable once a sync begun after that commit is done.
      return status != NOERROR ? status : DurableCommit(db.conn, kWhere, needed);
    }
    if (state == kSlotTaken) {
      // A writer killed while storing it may have committed it or not: the request stands
      // again, and whoever stores it looks for its record first.
      if (!alive(slot.taker)) {
        slot.orphaned = 1;
        slot.state.compare_exchange_strong(state, kSlotReady);
        continue;
      }
      GateSlotWait(&slot, state, kTakenWaitMs);
      continue;
    }
    // Ready: the gate may have been left without anyone taking the request.
    const bool orphaned = slot.orphaned != 0;
    const std::uint32_t own_state = orphaned ? kSlotOwn : kSlotFree;
    const Request own = orphaned ? request : Request{};
    if (GateTryEnter(gate)) {
      std::uint32_t ready = kSlotReady;
      if (slot.state.compare_exchange_strong(ready, own_state)) {
        if (orphaned) return store_orphan(db, slot, own, note, true, stored);
        return store_as_leader(db, note, own, stored);
      }
      GateLeave(gate, GateLock::Write);  // taken or done meanwhile
      continue;
    }
    if (now_ms() - since > kReadyGiveUpMs) {
      std::uint32_t ready = kSlotReady;
      if (slot.state.compare_exchange_strong(ready, own_state)) {
        if (orphaned) return store_orphan(db, slot, own, note, false, stored);
        return store_alone(db, note, own, stored);
      }
      continue;
    }
    GateSlotWait(&slot, state, kReadyWaitMs);
  }
}

}  // namespace qdb
