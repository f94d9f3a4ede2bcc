// Building the entries of a view from the documents' summary items, and keeping the builds
// of this process per database file until the file changes.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/view/view_internal.h"

namespace qview {

namespace {

// Builds the sorted rows of a view and shares the result within the process. ViewIndexGet takes
// the database's modified time and path, held or freshly read, and looks for a cached build with
// the same view, path and time. Failing that, build scans the documents, collect_note turns each
// selected one into a stored document and its key rows, and the rows are sorted. The finished
// index is handed out as const, so readers need no lock on it. ViewIndexFindKey searches those
// rows and relies on their sort order.
constexpr u16 kPathMax = 4096;

VIEWValue copy_value(const QDBSummaryItem& item) {
  VIEWValue v;
  v.type = item.type;
  if (item.data != nullptr) v.data.assign(item.data, item.data + item.length);
  return v;
}

bool parse_number(std::string_view text, double* out) {
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string s(text);
  const char* start = s.c_str();
  while (*start == ' ' || *start == '\t') ++start;
  if (*start == 0) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success.
  errno = 0;
  double d = std::strtod(start, &end);
  while (*end == ' ' || *end == '\t') ++end;
  // The whole text must be one finite number: "12 " passes, while "12a", "1e999" and "inf" are
  // refused.
  if (*end != 0 || errno == ERANGE || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

bool form_selected(const ViewDef& def, const QDBSummary* note) {
  // The first slot alone decides whether there is a Form test, so a single form must stand in
  // forms[0].
  if (def.forms[0] == nullptr) return true;
  const QDBSummaryItem* form = QDBSummaryFind(note, "Form");
  if (form == nullptr) return false;
  const VIEWValue value = copy_value(*form);
  std::vector<std::string_view> texts;
  if (!ValueTexts(value, &texts) || texts.empty()) return false;
  // Only the first entry of the document's Form is compared, trimmed and without case.
  for (const char* wanted : def.forms) {
    if (wanted != nullptr &&
        NormalizeKey(texts.front(), KeyKind::Text) == NormalizeKey(wanted, KeyKind::Text)) {
      return true;
    }
  }
  return false;
}

struct DocKeys {
  std::vector<std::string> texts;
  std::vector<double> numbers;
};

void add_keys(const ViewKey& key, const VIEWValue& value, DocKeys* keys) {
  if (key.kind == KeyKind::Number) {
    double d = 0;
    std::vector<std::string_view> texts;
    // A stored number is used directly; otherwise the first text is parsed. A value that gives no
    // number adds no key.
    if (value.type == QDB_TYPE_NUMBER && value.data.size() == sizeof d) {
      std::memcpy(&d, value.data.data(), sizeof d);
    } else if (!ValueTexts(value, &texts) || texts.empty() || !parse_number(texts[0], &d)) {
      return;
    }
    // Equal numbers from several items give the document one row, not two.
    if (std::find(keys->numbers.begin(), keys->numbers.end(), d) == keys->numbers.end()) {
      keys->numbers.push_back(d);
    }
    return;
  }
  std::vector<std::string_view> texts;
  if (!ValueTexts(value, &texts)) return;
  if (key.first_entry_only && texts.size() > 1) texts.resize(1);
  for (std::string_view text : texts) {
    std::string k = NormalizeKey(text, key.kind);
    // Compared after normalising, so "Ann Lee" and " ann lee" make one key. Texts that normalise
    // to nothing are dropped, or they would count as keys and keep the document from getting its
    // keyless row.
    if (!k.empty() && std::find(keys->texts.begin(), keys->texts.end(), k) == keys->texts.end()) {
      keys->texts.push_back(std::move(k));
    }
  }
}

struct BuildCtx {
  const ViewDef* def;
  ViewIndex* index;
};

QSTATUS collect_note(BuildCtx* b, const QDBSummary* note) {
  if (!form_selected(*b->def, note)) return NOERROR;
  // Only the presence of the item is tested, not its value.
  if (b->def->required != nullptr && QDBSummaryFind(note, b->def->required) == nullptr) {
    return NOERROR;
  }
  VIEWEntry doc;
  doc.id = note->id;
  // All summary items are copied, not just the keys, because VIEWReadSummaries answers from the
  // index without going back to the database.
  for (u32 i = 0; i < note->count; ++i) {
    doc.names.emplace_back(note->items[i].name);
    doc.values.push_back(copy_value(note->items[i]));
  }
  DocKeys keys;
  for (const ViewKey& key : b->def->keys) {
    if (key.item == nullptr) break;
    if (const VIEWValue* v = VIEWEntryFind(&doc, key.item)) add_keys(key, *v, &keys);
  }
  // The index this document will have once it is appended at the end of the function; nothing may
  // be added to docs in between.
  const auto docno = static_cast<std::uint32_t>(b->index->docs.size());
  // A document with two text keys gets two rows with the same docno.
  for (std::string& k : keys.texts) b->index->rows.push_back(ViewRow{true, std::move(k), 0, docno});
  for (double d : keys.numbers) b->index->rows.push_back(ViewRow{true, {}, d, docno});
  // A document without a key still gets one row, so it is listed when the view is read.
  if (keys.texts.empty() && keys.numbers.empty()) {
    b->index->rows.push_back(ViewRow{false, {}, 0, docno});
  }
  b->index->docs.push_back(std::move(doc));
  return NOERROR;
}

QSTATUS collect(void* ctx, const QDBSummary* note) {
  return ViewGuard("build view", [&] { return collect_note(static_cast<BuildCtx*>(ctx), note); });
}

// Entries without a key first, then by key, then in note-id order (docs are in id order).
bool row_before(const ViewRow& a, const ViewRow& b) {
  if (a.has_key != b.has_key) return !a.has_key;
  // One comparison serves both kinds of view: text rows all have number 0, and number rows all
  // have an empty key.
  if (a.number != b.number) return a.number < b.number;
  if (a.key != b.key) return a.key < b.key;
  return a.doc < b.doc;
}

QSTATUS build(QDBDatabase db, std::size_t view, const TIMEDATE& modified, ViewIndexRef* ref) {
  auto index = std::make_shared<ViewIndex>();
  index->view = view;
  index->modified = modified;
  BuildCtx ctx{&ViewAt(view), index.get()};
  // Rows are added in scan order and sorted once at the end; if the scan fails, the partial index
  // is dropped and *ref is left alone.
  QSTATUS st = QDBDbScanSummary(db, QDB_CLASS_DOCUMENT, collect, &ctx);
  if (st != NOERROR) return st;
  std::stable_sort(index->rows.begin(), index->rows.end(), row_before);
  *ref = std::move(index);
  return NOERROR;
}

struct CacheEntry {
  // Builds are found by path rather than by handle, so two handles on one file share them.
  std::string path;
  std::size_t view;
  ViewIndexRef index;
};
struct Cache {
  std::mutex mu;
  std::vector<CacheEntry> entries;
};
Cache& cache() {
  static Cache c;
  return c;
}

bool same_time(const TIMEDATE& a, const TIMEDATE& b) {
  return a.time == b.time && a.date == b.date;
}

// A database whose modified time is held (VIEWHoldModifiedTime), with the file's path.
struct Hold {
  QDBDatabase db = 0;
  // Number of holds not yet released; the record goes away when it reaches 0.
  u32 depth = 0;
  TIMEDATE modified{};
  std::string path;
};
struct Holds {
  std::mutex mu;
  std::vector<Hold> held;
};
Holds& holds() {
  static Holds h;
  return h;
}

QSTATUS path_of(QDBDatabase db, std::string* path) {
  path->assign(kPathMax, '\0');
  QSTATUS st = QDBDbPathName(db, path->data(), static_cast<u16>(kPathMax));
  if (st != NOERROR) return st;
  // Cuts the NUL padding of the buffer, leaving just the path.
  path->resize(std::strlen(path->c_str()));
  return NOERROR;
}

// The hold of db, or nullptr; under h.mu.
Hold* find_hold(Holds& h, QDBDatabase db) {
  // The pointer leads into the vector and may dangle once another thread adds or erases a hold,
  // hence the need for the lock.
  for (Hold& held : h.held)
    if (held.db == db) return &held;
  return nullptr;
}

// The modified time and path of db: the held ones, else read now.
QSTATUS time_and_path(QDBDatabase db, TIMEDATE* modified, std::string* path) {
  {
    Holds& h = holds();
    // The held values are copied out under the lock, which is released before the database is read
    // below.
    std::lock_guard lock(h.mu);
    if (const Hold* held = find_hold(h, db)) {
      *modified = held->modified;
      *path = held->path;
      return NOERROR;
    }
  }
  QSTATUS st = QDBDbModifiedTime(db, modified, nullptr);
  return st != NOERROR ? st : path_of(db, path);
}

}  // namespace

bool ViewHeldModifiedTime(QDBDatabase db, TIMEDATE* modified) {
  Holds& h = holds();
  std::lock_guard lock(h.mu);
  const Hold* held = find_hold(h, db);
  if (held == nullptr) return false;
  *modified = held->modified;
  return true;
}

QSTATUS ViewHold(QDBDatabase db) {
  Holds& h = holds();
  {
    std::lock_guard lock(h.mu);
    if (Hold* held = find_hold(h, db)) {
      // A nested hold keeps the time read by the first one, even if the database has changed
      // since.
      ++held->depth;
      return NOERROR;
    }
  }
  Hold fresh;
  fresh.db = db;
  fresh.depth = 1;
  // Read before anything is recorded, so a failure leaves no hold that would need a release.
  QSTATUS st = QDBDbModifiedTime(db, &fresh.modified, nullptr);
  if (st == NOERROR) st = path_of(db, &fresh.path);
  if (st != NOERROR) return st;
  std::lock_guard lock(h.mu);
  h.held.push_back(std::move(fresh));
  return NOERROR;
}

void ViewRelease(QDBDatabase db) {
  Holds& h = holds();
  std::lock_guard lock(h.mu);
  for (auto it = h.held.begin(); it != h.held.end(); ++it) {
    if (it->db != db) continue;
    // Erasing invalidates the iterator, so the function returns right after. A release without a
    // hold finds no record and does nothing.
    if (--it->depth == 0) h.held.erase(it);
    return;
  }
}

QSTATUS ViewIndexGet(QDBDatabase db, std::size_t view, ViewIndexRef* ref) {
  // The time is read before the documents: a store in between only makes the next call
  // rebuild, never keeps a stale build.
  TIMEDATE modified{};
  std::string path;
  QSTATUS st = time_and_path(db, &modified, &path);
  if (st != NOERROR) return st;
  Cache& c = cache();
  {
    std::lock_guard lock(c.mu);
    for (const CacheEntry& e : c.entries) {
      if (e.view == view && e.path == path && same_time(e.index->modified, modified)) {
        *ref = e.index;
        return NOERROR;
      }
    }
  }
  ViewIndexRef built;
  // Built without the cache lock, so a long scan does not block lookups in other views. Two
  // threads may build the same view at once; each returns its own build and the later one stays in
  // the cache.
  st = build(db, view, modified, &built);
  if (st != NOERROR) return st;
  std::lock_guard lock(c.mu);
  // There is one entry per view and file, and a newer build replaces the older. Collections still
  // using the old index keep it alive through their own reference.
  auto it = std::find_if(c.entries.begin(), c.entries.end(),
                         [&](const CacheEntry& e) { return e.view == view && e.path == path; });
  if (it == c.entries.end()) {
    c.entries.push_back(CacheEntry{path, view, built});
  } else {
    it->index = built;
  }
  *ref = std::move(built);
  return NOERROR;
}

bool ViewIndexFindKey(const ViewIndex& index, const char* key, std::size_t* first,
                      std::size_t* last) {
  ViewRow probe;
  probe.has_key = true;
  const ViewDef& def = ViewAt(index.view);
  // The kind of the first key item decides how the search key is read for the whole view.
  if (def.keys[0].kind == KeyKind::Number) {
    if (!parse_number(key, &probe.number)) return false;
  } else {
    probe.key = NormalizeKey(key, def.keys[0].kind);
    if (probe.key.empty()) return false;
  }
  // Must order rows as row_before does, but without the document number: the probe has to compare
  // equal to all rows of its key.
  auto key_before = [](const ViewRow& a, const ViewRow& b) {
    if (a.has_key != b.has_key) return !a.has_key;
    if (a.number != b.number) return a.number < b.number;
    return a.key < b.key;
  };
  // With the keys "ann", "lee", "lee" and "moe", searching for "Lee" gives first 1 and last 3.
  auto [lo, hi] = std::equal_range(index.rows.begin(), index.rows.end(), probe, key_before);
  if (lo == hi) return false;
  *first = static_cast<std::size_t>(lo - index.rows.begin());
  *last = static_cast<std::size_t>(hi - index.rows.begin());
  return true;
}

void ViewIndexReset() {
  {
    // The two locks are taken one after the other, not together. Indexes that open collections
    // still refer to outlive the clearing of the cache.
    Cache& c = cache();
    std::lock_guard lock(c.mu);
    c.entries.clear();
  }
  Holds& h = holds();
  std::lock_guard lock(h.mu);
  h.held.clear();
}

}  // namespace qview
