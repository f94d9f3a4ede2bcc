// The search: the summary scan of the database, each note tested by the formula.
#include "platform/search/search.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console/console.h"

namespace {

// Logs the failure and hands the same status back, so a caller can report and return in one
// statement. A detail too long for the console line is cut by snprintf.
QSTATUS search_fail(QSTATUS status, const char* detail) {
  char line[CONSOLE_MAX_TEXT];
  std::snprintf(line, sizeof line, "SEARCH: status 0x%04X: %s", static_cast<unsigned>(status),
                detail);
  ConsoleWrite(line);
  return status;
}

// A present item the formula language cannot compare: an empty list is available but
// matches nothing.
void present_only(FormulaValue* out) {
  out->kind = FormulaKind::TextList;
  // A list that fails halfway has already stored entries; they are dropped so that half a list
  // never takes part in a comparison.
  out->texts.clear();
}

void decode(const QDBSummaryItem& item, FormulaValue* out) {
  const auto* data = reinterpret_cast<const char*>(item.data);
  switch (item.type) {
    case QDB_TYPE_NUMBER: {
      double d = 0;
      if (item.length != sizeof d) return present_only(out);
      // Copied bytewise because item data need not be aligned for a double; the length check above
      // keeps the read within the item.
      std::memcpy(&d, data, sizeof d);
      out->kind = FormulaKind::Number;
      out->numbers.push_back(d);
      return;
    }
    case QDB_TYPE_TEXT:
      out->kind = FormulaKind::Text;
      // The item length bounds the text, not a terminator. A zero-length item becomes one empty
      // text, which is different from the empty list of present_only.
      out->texts.emplace_back(data, item.length);
      return;
    case QDB_TYPE_TEXT_LIST: {
      u16 count = 0;
      if (ListEntryCount(data, FALSE, item.length, &count) != NOERROR) return present_only(out);
      out->kind = FormulaKind::TextList;
      for (u16 i = 0; i < count; ++i) {
        const char* text = nullptr;
        u16 length = 0;
        if (ListGetText(data, FALSE, item.length, i, &text, &length) != NOERROR) {
          return present_only(out);
        }
        out->texts.emplace_back(text, length);
      }
      return;
    }
    default: return present_only(out);
  }
}

// The formula calls this by item name, with the note as ctx. False means the item is absent; an
// item that is there but unreadable still gives true.
bool lookup(void* ctx, const char* name, FormulaValue* out) {
  const QDBSummaryItem* item = QDBSummaryFind(static_cast<const QDBSummary*>(ctx), name);
  if (item == nullptr) return false;
  decode(*item, out);
  return true;
}

struct Search {
  FormulaId formula;
  QDBSearchCallback callback;
  void* ctx;
  QSTATUS formula_status = NOERROR;  // a failed evaluation (logged here), not the caller's stop
};

QSTATUS on_note(void* ctx, const QDBSummary* note) {
  auto* s = static_cast<Search*>(ctx);
  if (s->formula != FORMULA_NONE) {
    QBOOL result = FALSE;
    QSTATUS st = FormulaEvaluate(s->formula, lookup, const_cast<QDBSummary*>(note), &result);
    if (st != NOERROR) {
      // The scan hands back one status for either kind of stop, so this copy lets QDBSearchAfter
      // tell a failed evaluation from a callback that ended the search.
      s->formula_status = st;
      return st;
    }
    // NOERROR keeps the scan going; a note that does not match is no reason to stop.
    if (!result) return NOERROR;
  }
  return s->callback(s->ctx, note->id, QDB_SEARCH_MATCH);
}

}  // namespace

QSTATUS QDBSearch(QDBDatabase db, FormulaId formula, u16 class_mask, QDBSearchCallback callback,
                 void* ctx) {
  return QDBSearchAfter(db, formula, class_mask, 0, callback, ctx);
}

QSTATUS QDBSearchAfter(QDBDatabase db, FormulaId formula, u16 class_mask, QDBNoteId after,
                       QDBSearchCallback callback, void* ctx) {
  if (callback == nullptr) return search_fail(ERR_BAD_ARGUMENT, "no callback");
  std::vector<std::string> names;
  if (formula != FORMULA_NONE) {
    // Besides collecting the names, this rejects an unknown handle before any note is read.
    QSTATUS st = FormulaItemNames(formula, &names);
    if (st != NOERROR) return search_fail(st, "unknown formula handle");
  }
  Search search{formula, callback, ctx};
  QSTATUS st;
  if (formula == FORMULA_NONE) {
    st = QDBDbScanSummaryAfter(db, class_mask, after, on_note, &search);
  } else {
    // The formula reads only its own items: fetch just those, note by note as the scan goes.
    std::vector<const char*> ptrs;
    // These pointers borrow from names, which must stay unchanged until the scan has returned.
    for (const auto& n : names) ptrs.push_back(n.c_str());
    st = QDBDbScanSummaryItemsAfter(db, class_mask, after, ptrs.data(),
                                    static_cast<u16>(ptrs.size()), on_note, &search);
  }
  if (search.formula_status != NOERROR) return search_fail(st, "formula evaluation failed");
  return st;
}
