// Finding a design note by its title, with the standard views as the fallback.
#include "platform/view/view_internal.h"

using namespace qview;

namespace {

// Resolves a design note name to an id, stored notes first and the standard views second. The
// database scan calls on_design_note for the selected notes, and the first title match is kept in
// a TitleSearch on the caller's stack. Only when the scan succeeds without a match is the name
// looked up among the standard views.
struct TitleSearch {
  std::string_view name;
  QDBNoteId found = QDB_NO_NOTE;
};

// Compares name with each part between bars: for "Staff|($Users)", the name "$Users" fails on the
// first part and matches the second.
bool title_matches(std::string_view title, std::string_view name) {
  while (true) {
    std::size_t bar = title.find('|');
    if (ViewNameEquals(title.substr(0, bar), name)) return true;
    if (bar == std::string_view::npos) return false;
    title.remove_prefix(bar + 1);
  }
}

QSTATUS match_title(TitleSearch* s, const QDBSummary* note) {
  if (s->found != QDB_NO_NOTE) return NOERROR;  // notes come in id order: the first one wins
  const QDBSummaryItem* title = QDBSummaryFind(note, VIEW_TITLE_ITEM);
  if (title == nullptr) return NOERROR;
  // The texts found below point into this copy, so it must outlive the loop over them.
  VIEWValue value;
  value.type = title->type;
  if (title->data != nullptr) value.data.assign(title->data, title->data + title->length);
  std::vector<std::string_view> texts;
  if (!ValueTexts(value, &texts)) return NOERROR;
  for (std::string_view t : texts) {
    if (title_matches(t, s->name)) {
      s->found = note->id;
      break;
    }
  }
  return NOERROR;
}

QSTATUS on_design_note(void* ctx, const QDBSummary* note) {
  // Keeps exceptions from passing through the database layer's scan, which calls this function.
  return ViewGuard("find design note",
                   [&] { return match_title(static_cast<TitleSearch*>(ctx), note); });
}

}  // namespace

QSTATUS VIEWFindDesignNote(QDBDatabase db, const char* name, u16 class_mask, QDBNoteId* retid) {
  if (name == nullptr || retid == nullptr) {
    return ViewFail(ERR_BAD_ARGUMENT, "find design note", "no name or result");
  }
  *retid = QDB_NO_NOTE;
  return ViewGuard("find design note", [&]() -> QSTATUS {
    // Only design classes are scanned; with none asked for, the scan is skipped.
    const u16 design_mask = class_mask & QDB_CLASS_ALL_DESIGN;
    if (design_mask != 0) {
      TitleSearch search{name};
      QSTATUS st = QDBDbScanSummary(db, design_mask, on_design_note, &search);
      if (st != NOERROR) return st;
      if (search.found != QDB_NO_NOTE) {
        *retid = search.found;
        return NOERROR;
      }
    }
    std::size_t view = 0;
    // The id is the view's index plus one above the base, which VIEWOpen undoes when it opens the
    // view.
    if ((class_mask & QDB_CLASS_VIEW) != 0 && ViewFind(name, &view)) {
      *retid = VIEW_ID_BASE + static_cast<QDBNoteId>(view) + 1;
      return NOERROR;
    }
    return ERR_NO_SUCH_ENTRY;
  });
}
