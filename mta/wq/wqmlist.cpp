// Lists of queue messages: the note ids a selection formula or a view yields.
#include <cstring>

#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"
#include "platform/formula/formula.h"
#include "platform/search/search.h"
#include "platform/view/view.h"

using namespace wq;

namespace {

constexpr const char* kWhere = "WQCreateMessageList()";

struct Collect {
  NOTEID* ids;
  WORD count;
  WORD free;
};

// Appends a matching note id while there is room; a full list ends the search.
STATUS WQMsgListSearchCB(void* ctx, NOTEID id, WORD match_flags) {
  auto* c = static_cast<Collect*>(ctx);
  if ((match_flags & SE_FMATCH) == 0) return NOERROR;
  if (c->free == 0) return WQ_SEARCH_FULL;
  c->ids[c->count++] = id;
  --c->free;
  return c->free == 0 ? WQ_SEARCH_FULL : NOERROR;
}

// The one place the queue is searched: the documents the formula selects, in note-id order.
STATUS search_queue(DBHANDLE db, FORMULAHANDLE formula, Collect* collect) {
  STATUS st = QDBSearch(db, formula, NOTE_CLASS_DOCUMENT, WQMsgListSearchCB, collect);
  return st == WQ_SEARCH_FULL ? NOERROR : st;
}

STATUS by_formula(DBHANDLE db, const char* text, Collect* collect) {
  FORMULAHANDLE formula = NULLFORMULA;
  WORD offset = 0;
  STATUS st = FormulaCompile(text, &formula, &offset);
  if (st != NOERROR) return Fail(st, kWhere, "the selection formula does not compile");
  st = search_queue(db, formula, collect);
  FormulaFree(formula);
  return st;
}

STATUS by_view(DBHANDLE db, const char* name, Collect* collect) {
  NOTEID view = NOTEID_NONE;
  STATUS st = QIFFindDesignNoteByName(db, name, NOTE_CLASS_VIEW, &view);
  if (st == ERR_NOT_FOUND) return Fail(st, kWhere, "the queue has no view of that name");
  HCOLLECTION coll = NULLCOLLECTION;
  if (st == NOERROR) st = QIFOpenCollection(db, view, &coll);
  if (st != NOERROR) return st;
  DWORD position = 0;
  WORD signal = SIGNAL_MORE_TO_DO;
  while (st == NOERROR && collect->free > 0 && (signal & SIGNAL_MORE_TO_DO) != 0) {
    WORD read = 0;
    signal = 0;
    st = QIFReadEntries(coll, &position, collect->free, collect->ids + collect->count, &read,
                        &signal);
    collect->count = static_cast<WORD>(collect->count + read);
    collect->free = static_cast<WORD>(collect->free - read);
    if (read == 0) break;
  }
  QIFCloseCollection(coll);
  return st;
}

}  // namespace

STATUS WQCreateMessageList(const WQQUEUE* queue, WORD capacity, WORD mode, const char* text,
                           WQMSGLIST* retlist, WORD* retcount) {
  if (retcount != nullptr) *retcount = 0;
  if (queue == nullptr || retlist == nullptr || text == nullptr) {
    return Fail(ERR_BAD_ARGUMENT, kWhere, "no queue, list or selection");
  }
  std::memset(retlist, 0, sizeof *retlist);
  retlist->Queue = *queue;
  if (capacity == 0) return WQ_ERR_NO_MESSAGES;
  if (OSMemAlloc(WQ_MEM_MSGLIST, capacity * sizeof(NOTEID), &retlist->hIds) != NOERROR) {
    retlist->hIds = NULLHANDLE;
    return Fail(WQ_ERR_STORE, kWhere, "no memory for the note ids");
  }
  Collect collect{static_cast<NOTEID*>(OSLockObject(retlist->hIds)), 0, capacity};
  STATUS st = mode == WQ_LIST_BY_VIEW ? by_view(queue->hDB, text, &collect)
                                      : by_formula(queue->hDB, text, &collect);
  if (st == NOERROR && collect.count == 0) st = WQ_ERR_NO_MESSAGES;
  if (st != NOERROR) {
    FreeBlock(&retlist->hIds);
    return st;
  }
  retlist->wCount = collect.count;
  retlist->wFree = collect.free;
  if (retcount != nullptr) *retcount = collect.count;
  return NOERROR;
}

STATUS WQFreeMessageList(WQMSGLIST* list) {
  if (list == nullptr) return NOERROR;
  list->wCount = list->wFree = 0;
  return FreeBlock(&list->hIds) ? NOERROR
                                : Fail(WQ_ERR_STORE, "WQFreeMessageList()", "the ids were refused");
}

NOTEID WQGetMessageListEntry(const WQMSGLIST* list, WORD index) {
  if (list == nullptr || index >= list->wCount || list->hIds == NULLHANDLE) return NOTEID_NONE;
  const auto* ids = static_cast<const NOTEID*>(OSLockObject(list->hIds));
  return ids == nullptr ? NOTEID_NONE : ids[index];
}
