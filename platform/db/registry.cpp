// Handles of this process: one table for databases, notes, ID tables and ACLs.
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/db/db_internal.h"

namespace qdb {

namespace {

// Hands out 32-bit handles for shared objects and turns them back into references, under one lock.
// The kind sits in the top four bits and a counter in the low 28, so a handle of another kind is
// refused before the map is searched. A caller's reference keeps the object alive even after its
// handle is removed.
inline constexpr u32 kKindShift = 28;
inline constexpr u32 kCounterMask = (1u << kKindShift) - 1;

struct Registry {
  std::mutex mu;
  std::map<u32, std::shared_ptr<void>> objects;
  u32 counter = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// The counter moves on past removed handles, so a number comes back only after 28 bits wrap.
// Counter 0 and handles still in the map are skipped. Kind 2 with counter 5 would give 0x20000005.
u32 RegistryAdd(Kind kind, std::shared_ptr<void> object) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  u32 handle = 0;
  do {
    r.counter = (r.counter + 1) & kCounterMask;
    if (r.counter == 0) continue;
    handle = (static_cast<u32>(kind) << kKindShift) | r.counter;
  } while (handle == 0 || r.objects.count(handle) != 0);
  r.objects.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<void> RegistryFind(Kind kind, u32 handle) {
  if (handle >> kKindShift != static_cast<u32>(kind)) return nullptr;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.objects.find(handle);
  return it == r.objects.end() ? nullptr : it->second;
}

std::shared_ptr<void> RegistryRemove(Kind kind, u32 handle) {
  if (handle >> kKindShift != static_cast<u32>(kind)) return nullptr;
  Registry& r = registry();
  std::shared_ptr<void> object;
  std::lock_guard lock(r.mu);
  auto it = r.objects.find(handle);
  if (it == r.objects.end()) return nullptr;
  // Moved out so that the last reference is not dropped under the lock.
  object = std::move(it->second);
  r.objects.erase(it);
  return object;
}

void RegistryClear() {
  Registry& r = registry();
  std::map<u32, std::shared_ptr<void>> gone;
  {
    std::lock_guard lock(r.mu);
    gone.swap(r.objects);
  }
  // Notes go before databases so that connections close last; both outside the lock.
  for (auto it = gone.begin(); it != gone.end();) {
    if (it->first >> kKindShift == static_cast<u32>(Kind::Note)) {
      it = gone.erase(it);
    } else {
      ++it;
    }
  }
}

DbRef FindDb(QDBDatabase h, const char* where) {
  // The cast checks nothing itself; it relies on RegistryFind having matched the kind.
  auto db = std::static_pointer_cast<Database>(RegistryFind(Kind::Database, h));
  if (db == nullptr) Fail(ERR_BAD_HANDLE, where, "unknown database handle");
  return db;
}

NoteRef FindNote(QDBNote h, const char* where) {
  auto note = std::static_pointer_cast<Note>(RegistryFind(Kind::Note, h));
  if (note == nullptr) Fail(ERR_BAD_HANDLE, where, "unknown note handle");
  return note;
}

bool SameFile(const Database& a, const Database& b) {
  // Device and inode also match when two handles opened one file by different paths.
  return &a == &b || (a.dev == b.dev && a.ino == b.ino);
}

QSTATUS CheckOwner(const Database& db, const char* where) {
  if (db.pid == OwnPid()) return NOERROR;
  return Fail(ERR_DB_FORKED, where, db.path + ": handle of the parent process used after fork()");
}

}  // namespace qdb

void QDBTerm() { qdb::RegistryClear(); }
