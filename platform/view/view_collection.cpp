// Collections: an open view of a database, read in batches or searched by key.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/view/view_internal.h"

using namespace qview;

namespace {

// Hands out numbered handles on built view indexes and answers reads, counts and key finds from
// them. Each handle records a database, a view number and a shared reference to an immutable
// index. A call copies that record under the registry lock and then works on the copy, so another
// thread may refresh or close the handle meanwhile. Opening, finding a key and reading from
// position 0 ask ViewIndexGet for the current index; reads further on use the one stored with the
// handle. A position therefore has meaning only for the index it came from.
struct Collection {
  QDBDatabase db = 0;
  std::size_t view = 0;
  ViewIndexRef index;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<VIEWCollection, Collection> open;
  // The last handle given out, not the next free one: VIEWOpen increments it before use.
  VIEWCollection next = 0;
};
Registry& registry() {
  static Registry r;
  return r;
}

// The copy in *out shares ownership of the index, so its rows stay valid after the lock is
// released, even if the handle is closed.
bool find(VIEWCollection h, Collection* out) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.open.find(h);
  if (it == r.open.end()) return false;
  *out = it->second;
  return true;
}

QSTATUS unknown(const char* where) { return ViewFail(ERR_BAD_HANDLE, where, "unknown collection"); }

// Rebuilds the entries when the database changed since they were built.
QSTATUS refresh(VIEWCollection h, Collection* c) {
  ViewIndexRef fresh;
  QSTATUS st = ViewIndexGet(c->db, c->view, &fresh);
  if (st != NOERROR) return st;
  // Comparing pointers is enough: an unchanged database gives back the same cached object, a
  // rebuild gives a new one.
  if (fresh == c->index) return NOERROR;
  c->index = fresh;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The lock was not held during the build, so the handle is looked up again; if it was closed
  // meanwhile, only the caller's copy gets the new index.
  auto it = r.open.find(h);
  if (it != r.open.end()) it->second.index = std::move(fresh);
  return NOERROR;
}

// The view a stored view note stands for, by its title.
QSTATUS view_of_note(QDBDatabase db, QDBNoteId id, std::size_t* view) {
  QDBNote note = 0;
  QSTATUS st = QDBNoteOpen(db, id, 0, &note);
  // Only these two statuses are logged here; any other goes back to the caller as it came.
  if (st == ERR_INVALID_NOTE || st == ERR_DELETED_NOTE) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "no view note 0x%08X", static_cast<unsigned>(id));
    return ViewFail(st, "open collection", detail);
  }
  if (st != NOERROR) return st;
  u16 note_class = 0;
  QDBNoteGetInfo(note, QDB_NOTE_CLASS, &note_class);
  u16 count = 0;
  bool found = false;
  if (note_class == QDB_CLASS_VIEW &&
      QDBItemGetTextListEntries(note, VIEW_TITLE_ITEM, &count) == NOERROR) {
    for (u16 i = 0; i < count && !found; ++i) {
      char title[256];
      // An entry that cannot be read is passed over, so a later one can still name the view.
      if (QDBItemGetTextListEntry(note, VIEW_TITLE_ITEM, i, title, sizeof title, nullptr) !=
          NOERROR) {
        continue;
      }
      std::string_view rest(title);
      // Tries the names between the bars in turn: "Staff|People" is tested as "Staff", then as
      // "People". The first standard view found ends both loops.
      while (!found) {
        std::size_t bar = rest.find('|');
        found = ViewFind(rest.substr(0, bar), view);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
    }
  }
  // Closed before the result is looked at, so the note is released on both outcomes.
  QDBNoteClose(note);
  if (found) return NOERROR;
  char detail[96];
  std::snprintf(detail, sizeof detail, "note 0x%08X is not a view this layer computes",
                static_cast<unsigned>(id));
  return ViewFail(ERR_VIEW_NOT_SUPPORTED, "open collection", detail);
}

QSTATUS read_range(VIEWCollection coll, u32* position, u16 count, const char* where, Collection* c,
                  std::size_t* first, std::size_t* last, u16* retsignal) {
  if (position == nullptr) return ViewFail(ERR_BAD_ARGUMENT, where, "no position");
  if (!find(coll, c)) return unknown(where);
  // Only a reading that starts over may change the index; a refresh further on would shift the
  // rows under the caller's position.
  if (*position == 0) {
    QSTATUS st = refresh(coll, c);
    if (st != NOERROR) return st;
  }
  // Both ends are clamped to the row count. With 10 rows, position 8 and count 5 give the range 8
  // to 10, position 10 and no VIEW_MORE. A position past the end gives an empty range and is set
  // back to the row count.
  const std::size_t total = c->index->rows.size();
  *first = std::min<std::size_t>(*position, total);
  *last = std::min<std::size_t>(*first + std::min(count, VIEW_MAX_READ), total);
  *position = static_cast<u32>(*last);
  if (retsignal != nullptr) *retsignal = *last < total ? VIEW_MORE : 0;
  return NOERROR;
}

}  // namespace

QSTATUS VIEWOpen(QDBDatabase db, QDBNoteId view_id, VIEWCollection* retcoll) {
  if (retcoll == nullptr) return ViewFail(ERR_BAD_ARGUMENT, "open collection", "no handle pointer");
  *retcoll = VIEW_NONE;
  return ViewGuard("open collection", [&]() -> QSTATUS {
    Collection c;
    c.db = db;
    // Standard ids start one above the base: view 0 is 0xFFFE0001. The base itself and other ids
    // are opened as stored notes.
    if (view_id > VIEW_ID_BASE && view_id <= VIEW_ID_BASE + ViewCount()) {
      c.view = view_id - VIEW_ID_BASE - 1;
    } else {
      QSTATUS st = view_of_note(db, view_id, &c.view);
      if (st != NOERROR) return st;
    }
    // The index is fetched before a handle exists, so a failed build leaves nothing to close.
    QSTATUS st = ViewIndexGet(db, c.view, &c.index);
    if (st != NOERROR) return st;
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // Passes over VIEW_NONE when the counter wraps, and over numbers still in use.
    do {
      ++r.next;
    } while (r.next == VIEW_NONE || r.open.count(r.next) != 0);
    r.open.emplace(r.next, std::move(c));
    *retcoll = r.next;
    return NOERROR;
  });
}

QSTATUS VIEWClose(VIEWCollection coll) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Drops this handle's reference only; the cache and running reads keep theirs.
  if (r.open.erase(coll) == 0) return unknown("close collection");
  return NOERROR;
}

QSTATUS VIEWCount(VIEWCollection coll, u32* retcount) {
  if (retcount == nullptr) return ViewFail(ERR_BAD_ARGUMENT, "entry count", "no result");
  Collection c;
  // No refresh here, so the count belongs to the same entries as the positions of a reading under
  // way.
  if (!find(coll, &c)) return unknown("entry count");
  *retcount = static_cast<u32>(c.index->rows.size());
  return NOERROR;
}

QSTATUS VIEWRead(VIEWCollection coll, u32* position, u16 count, QDBNoteId* retids, u16* retcount,
                      u16* retsignal) {
  if (retcount != nullptr) *retcount = 0;
  if (retsignal != nullptr) *retsignal = 0;
  // A null buffer is accepted with count 0, since nothing is then written to it.
  if (retids == nullptr && count > 0)
    return ViewFail(ERR_BAD_ARGUMENT, "read entries", "no id buffer");
  return ViewGuard("read entries", [&]() -> QSTATUS {
    Collection c;
    std::size_t first = 0;
    std::size_t last = 0;
    QSTATUS st = read_range(coll, position, count, "read entries", &c, &first, &last, retsignal);
    if (st != NOERROR) return st;
    // Rows point to documents, so a document with two keys gives its id once for each of its rows
    // in the range.
    for (std::size_t i = first; i < last; ++i) {
      retids[i - first] = c.index->docs[c.index->rows[i].doc].id;
    }
    // The cast cannot lose anything: read_range cuts the range to VIEW_MAX_READ entries.
    if (retcount != nullptr) *retcount = static_cast<u16>(last - first);
    return NOERROR;
  });
}

QSTATUS VIEWReadSummaries(VIEWCollection coll, u32* position, u16 count,
                             std::vector<VIEWEntry>* entries, u16* retsignal) {
  if (retsignal != nullptr) *retsignal = 0;
  if (entries == nullptr) return ViewFail(ERR_BAD_ARGUMENT, "read summaries", "no entry list");
  return ViewGuard("read summaries", [&]() -> QSTATUS {
    entries->clear();
    Collection c;
    std::size_t first = 0;
    std::size_t last = 0;
    QSTATUS st = read_range(coll, position, count, "read summaries", &c, &first, &last, retsignal);
    if (st != NOERROR) return st;
    // Whole documents are copied, so the caller's entries do not depend on the collection staying
    // open.
    for (std::size_t i = first; i < last; ++i)
      entries->push_back(c.index->docs[c.index->rows[i].doc]);
    return NOERROR;
  });
}

QSTATUS VIEWFindKey(VIEWCollection coll, const char* key, u32* retposition, u32* retcount) {
  if (key == nullptr || retposition == nullptr || retcount == nullptr) {
    return ViewFail(ERR_BAD_ARGUMENT, "find by key", "no key or result");
  }
  *retposition = 0;
  *retcount = 0;
  return ViewGuard("find by key", [&]() -> QSTATUS {
    Collection c;
    if (!find(coll, &c)) return unknown("find by key");
    // Refreshed before the search and stored with the handle, so the position found fits the index
    // that a following read further on uses.
    QSTATUS st = refresh(coll, &c);
    if (st != NOERROR) return st;
    std::size_t first = 0;
    std::size_t last = 0;
    if (!ViewIndexFindKey(*c.index, key, &first, &last)) return ERR_NO_SUCH_ENTRY;
    *retposition = static_cast<u32>(first);
    *retcount = static_cast<u32>(last - first);
    return NOERROR;
  });
}

QSTATUS VIEWHoldModifiedTime(QDBDatabase db) {
  // Recording a hold allocates memory, so an exception is turned into a status here.
  return ViewGuard("hold modified time", [&]() -> QSTATUS { return ViewHold(db); });
}

void VIEWReleaseModifiedTime(QDBDatabase db) { ViewRelease(db); }

bool VIEWHeldModifiedTime(QDBDatabase db, TIMEDATE* retmodified) {
  TIMEDATE modified{};
  if (!ViewHeldModifiedTime(db, &modified)) return false;
  if (retmodified != nullptr) *retmodified = modified;
  return true;
}

void VIEWTerm() {
  {
    // The registry lock ends with this block, before ViewIndexReset takes its own locks, so they
    // are not nested. The handle counter is kept, so an old handle is not given out again until
    // the counter wraps.
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.open.clear();
  }
  ViewIndexReset();
}
