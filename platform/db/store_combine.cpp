#include "platform/db/store_combine.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qdb {

namespace {

constexpr int kMaxBatch = 32;       // notes of other writers in one transaction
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

bool alive(std::uint32_t pid) {
  return pid != 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// The request in a slot's data area: the note's fields, its items and its new objects.
struct RequestHead {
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
    b->assign(in_ + used_, in_ + used_ + n);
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

bool encode(const Note& note, unsigned char* out, std::size_t room, std::uint32_t* length) {
  Packer p(out, room);
  p.put(RequestHead{note.note_class, note.flags, note.oid, static_cast<u32>(note.items.size()),
                    static_cast<u32>(note.pending.size())});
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
    p.put(static_cast<u32>(o.bytes.size()));
    p.put(o.bytes.data(), o.bytes.size());
  }
  *length = static_cast<std::uint32_t>(p.used());
  return p.ok();
}

bool decode(const unsigned char* in, std::size_t length, Note* note) {
  Unpacker u(in, length);
  RequestHead head{};
  if (!u.get(&head)) return false;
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
    if (!u.get(&o.id) || !u.get(&o.object_class) || !u.get(&o.privileges) || !u.get(&size) ||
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

// A note taken from a slot to be stored in this writer's transaction.
struct Taken {
  int slot;
  Note note;
  StoredNote stored;
  QSTATUS status = NOERROR;
  bool readable = true;
};

// One note of the shared transaction: what fails of it is undone, the others stay.
QSTATUS store_one(Database& db, const Note& note, StoredNote* stored, QSTATUS* status) {
  QSTATUS st = Exec(db.conn, "SAVEPOINT one_note", kWhere);
  if (st != NOERROR) return st;
  *stored = StoredNote{};
  *status = WriteNote(db, db, note, false, stored);
  if (*status != NOERROR) {
    st = Exec(db.conn, "ROLLBACK TO one_note", kWhere);
    if (st != NOERROR) return st;
  }
  return Exec(db.conn, "RELEASE one_note", kWhere);
}

// Frees a slot whose writer died before it took its result. (One that died while filling
// its slot, a matter of microseconds, leaves it taken until the gate is set up again: its
// writer's fields cannot be told from those of the slot's last user.)
void free_stale(GateSlot& slot, std::uint32_t state, std::int64_t now) {
  if (now - slot.since_ms < kStaleMs || alive(slot.pid)) return;
  slot.state.compare_exchange_strong(state, kSlotFree);
}

// In the gate: stores note and the waiting requests in one transaction, then hands out the
// results. Leaves the gate.
QSTATUS store_as_leader(Database& db, const Note& note, StoredNote* stored) {
  WriterGate* gate = db.conn.gate;
  GateSlot* slots = GateSlots(gate);
  const auto self = static_cast<std::uint32_t>(getpid());
  const std::int64_t now = now_ms();
  std::vector<Taken> taken;
  for (int i = 0; i < kGateSlots && static_cast<int>(taken.size()) < kMaxBatch; ++i) {
    GateSlot& slot = slots[i];
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    if (state == kSlotDone) free_stale(slot, state, now);
    if (state != kSlotReady) continue;
    if (!alive(slot.pid)) {  // nobody would hear of its store
      slot.state.compare_exchange_strong(state, kSlotFree);
      continue;
    }
    slot.taker = self;
    if (!slot.state.compare_exchange_strong(state, kSlotTaken, std::memory_order_acq_rel)) {
      continue;
    }
    const unsigned char* data = GateSlotData(gate, i);
    Taken t{i, Note{}, StoredNote{}, NOERROR, true};
    if (data == nullptr || !decode(data, slot.length, &t.note)) {
      t.readable = false;
      t.status = Fail(ERR_DB_SQL, kWhere, db.path + ": a shared store request is damaged");
    }
    taken.push_back(std::move(t));
  }

  QSTATUS own = NOERROR;
  const auto body = [&]() -> QSTATUS {
    QSTATUS st = store_one(db, note, stored, &own);
    for (Taken& t : taken) {
      if (st != NOERROR) break;
      if (!t.readable) continue;
      st = store_one(db, t.note, &t.stored, &t.status);
    }
    return st;
  };
  const auto hand_out = [&](QSTATUS txn) {
    // Any WAL sync begun from now on covers the commit.
    const std::uint64_t needed = GateSyncsBegun(gate).load() + 1;
    for (Taken& t : taken) {
      GateSlot& slot = slots[t.slot];
      const QSTATUS result = txn != NOERROR ? txn : t.status;
      slot.status = result;
      slot.id = t.stored.id;
      slot.sequence = t.stored.sequence;
      put_time(slot.modified, t.stored.modified);
      put_time(slot.added, t.stored.added);
      slot.sync_needed = needed;
      slot.since_ms = now_ms();
      slot.state.store(kSlotDone, std::memory_order_release);
      GateSlotWake(&slot);
    }
  };
  QSTATUS st = HeldWriteTxn(db.conn, kWhere, body, hand_out);
  return st != NOERROR ? st : own;
}

QSTATUS store_alone(Database& db, const Note& note, StoredNote* stored) {
  return WriteTxn(db.conn, kWhere, [&] {
    *stored = StoredNote{};
    return WriteNote(db, db, note, false, stored);
  });
}

}  // namespace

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
  if (slots == nullptr) return store_alone(db, note, stored);
  if (GateTryEnter(gate)) return store_as_leader(db, note, stored);

  int mine = -1;
  for (int i = 0; i < kGateSlots && mine < 0; ++i) {
    std::uint32_t state = kSlotFree;
    if (slots[i].state.compare_exchange_strong(state, kSlotFilling)) mine = i;
  }
  if (mine < 0) return store_alone(db, note, stored);
  GateSlot& slot = slots[mine];
  slot.pid = static_cast<std::uint32_t>(getpid());
  slot.since_ms = now_ms();
  unsigned char* data = GateSlotData(gate, mine);
  std::uint32_t length = 0;
  if (data == nullptr || !encode(note, data, kGateSlotBytes, &length)) {
    slot.state.store(kSlotFree, std::memory_order_release);
    return store_alone(db, note, stored);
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
      return status != NOERROR ? status : SyncWal(db.conn, kWhere, needed);
    }
    if (state == kSlotTaken) {
      // A writer killed while storing it took its transaction along: the request stands again.
      if (!alive(slot.taker)) {
        slot.state.compare_exchange_strong(state, kSlotReady);
        continue;
      }
      GateSlotWait(&slot, state, kTakenWaitMs);
      continue;
    }
    // Ready: the gate may have been left without anyone taking the request.
    if (GateTryEnter(gate)) {
      std::uint32_t ready = kSlotReady;
      if (slot.state.compare_exchange_strong(ready, kSlotFree)) {
        return store_as_leader(db, note, stored);
      }
      GateLeave(gate, GateLock::Write);  // taken or done meanwhile
      continue;
    }
    if (now_ms() - since > kReadyGiveUpMs) {
      std::uint32_t ready = kSlotReady;
      if (slot.state.compare_exchange_strong(ready, kSlotFree)) {
        return store_alone(db, note, stored);
      }
      continue;
    }
    GateSlotWait(&slot, state, kReadyWaitMs);
  }
}

}  // namespace qdb
