/*
 * Keeps recently read note snapshots in one process-wide list, so that a repeated request is
 * answered without a scan. Get builds a key from path, class mask and item names, then accepts an
 * entry if inode and modified time still agree. Otherwise it drops the stale entry, scans through
 * collect and puts the new snapshot in front. Reset empties the list.
 */
#include "platform/search/search_cache.h"
#include "platform/search/search.h"

#include <sys/stat.h>

#include <list>
#include <memory>

namespace search_cache {

namespace {

// Counts entries, not databases: one file searched with two different name lists takes two places.
constexpr std::size_t kEntries = 8;

struct Entry {
  std::string path;
  ino_t inode;  // a file made anew at the same path is another database
  u16 class_mask;
  std::vector<std::string> names;
  TIMEDATE modified;
  // Shared and const, so a caller may go on using a snapshot after its entry has been evicted or
  // reset.
  std::shared_ptr<const Snapshot> notes;
};

struct Cache {
  std::list<Entry> entries;  // most recently used first
};

Cache& cache() {
  static Cache c;
  return c;
}

QSTATUS collect(void* ctx, const QDBSummary* note) {
  auto* out = static_cast<Snapshot*>(ctx);
  Note n{note->id, note->note_class, note->modified, {}};
  for (u32 i = 0; i < note->count; ++i) {
    const QDBSummaryItem& it = note->items[i];
    n.items.push_back(Item{it.name, it.flags, it.type,
                           std::vector<u8>(it.data, it.data + it.length)});
  }
  out->push_back(std::move(n));
  return NOERROR;
}

}  // namespace

QSTATUS Get(QDBDatabase db, u16 class_mask, const std::vector<std::string>& names,
           std::shared_ptr<const Snapshot>* snapshot) {
  char path[1024];
  TIMEDATE modified{};
  // The time is read before the notes: a store in between makes the entry look older than
  // what it holds, never newer.
  QSTATUS st = QDBDbPathName(db, path, sizeof path);
  if (st == NOERROR) st = QDBDbModifiedTime(db, &modified, nullptr);
  if (st != NOERROR) return st;
  struct stat file {};
  ino_t inode = stat(path, &file) == 0 ? file.st_ino : 0;
  Cache& c = cache();
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    // Names compare in order, so the same names sorted differently would miss.
    if (it->path == path && it->class_mask == class_mask && it->names == names) {
      if (it->inode != inode) {
        c.entries.erase(it);
        break;
      }
      if (TimeCompare(&it->modified, &modified) == 0) {
        // Moves the list node to the front without copying the entry.
        c.entries.splice(c.entries.begin(), c.entries, it);
        *snapshot = it->notes;
        return NOERROR;
      }
      c.entries.erase(it);
      break;
    }
  }
  auto notes = std::make_shared<Snapshot>();
  std::vector<const char*> ptrs;
  for (const auto& n : names) ptrs.push_back(n.c_str());
  st = QDBDbScanSummaryItems(db, class_mask, ptrs.data(), static_cast<u16>(ptrs.size()), collect,
                             notes.get());
  // A failed scan caches nothing and leaves *snapshot as it was.
  if (st != NOERROR) return st;
  c.entries.push_front(Entry{path, inode, class_mask, names, modified, notes});
  // The ninth entry pushes out the one unused for longest.
  if (c.entries.size() > kEntries) c.entries.pop_back();
  *snapshot = notes;
  return NOERROR;
}

void Reset() { cache() = Cache{}; }

}  // namespace search_cache

void QDBSearchResetCache() { search_cache::Reset(); }
