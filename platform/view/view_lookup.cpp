// Directory lookups: the documents of a view with a key, with the items asked for.
#include "platform/view/view_internal.h"

using namespace qview;

QSTATUS VIEWLookupNames(QDBDatabase db, const char* view, const char* key, const char* const* items,
                  u16 item_count, std::vector<NAMEMatch>* matches) {
  // A null items array is accepted when item_count is 0; the matches then carry only document ids.
  if (view == nullptr || key == nullptr || matches == nullptr ||
      (items == nullptr && item_count > 0)) {
    return ViewFail(ERR_BAD_ARGUMENT, "lookup", "no view, key, items or result");
  }
  return ViewGuard("lookup", [&]() -> QSTATUS {
    matches->clear();
    std::size_t index = 0;
    if (!ViewFind(view, &index)) {
      return ViewFail(ERR_VIEW_NOT_SUPPORTED, "lookup", std::string("no view ") + view);
    }
    // The names are checked before the index is fetched, so a null name fails even when the key
    // would match nothing.
    for (u16 i = 0; i < item_count; ++i) {
      if (items[i] == nullptr) return ViewFail(ERR_BAD_ARGUMENT, "lookup", "null item name");
    }
    ViewIndexRef built;
    QSTATUS st = ViewIndexGet(db, index, &built);
    if (st != NOERROR) return st;
    std::size_t first = 0;
    std::size_t last = 0;
    // An unknown key is not a failure: the caller gets NOERROR and an empty result.
    if (!ViewIndexFindKey(*built, key, &first, &last)) return NOERROR;
    // The range excludes last: first 2 and last 5 give the three rows 2, 3 and 4.
    for (std::size_t r = first; r < last; ++r) {
      const VIEWEntry& doc = built->docs[built->rows[r].doc];
      NAMEMatch match;
      match.id = doc.id;
      for (u16 i = 0; i < item_count; ++i) {
        const VIEWValue* v = VIEWEntryFind(&doc, items[i]);
        // An absent item still takes a place, so match.items[i] is the answer to items[i].
        match.items.push_back(v != nullptr ? *v : VIEWValue{});
      }
      matches->push_back(std::move(match));
    }
    return NOERROR;
  });
}
