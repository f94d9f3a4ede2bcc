// Lists of queue messages: the note ids a selection formula or a view yields.
#include <cstring>

#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"
#include "platform/formula/formula.h"
#include "platform/search/search.h"
#include "platform/view/view.h"

using namespace wq;

namespace {

// Collects note ids into an allocated array, either by searching the queue with a formula or by
// reading a named view. create_list allocates room for the full capacity, lets one of the two
// sources fill it through a Collect, and then copies the counters into the list. An empty result
// is reported as an error and leaves no array behind. A successful list owns its array until
// WQFreeMessageList.
constexpr const char* kWhere = "WQCreateMessageList()";

// count + free stays equal to the capacity: with room for 100 and 3 ids found, count is 3 and free
// is 97. ids[count] is the next slot to fill.
struct Collect {
  QDBNoteId* ids;
  u16 count;
  u16 free;
};

// Appends a matching note id while there is room; a full list ends the search.
QSTATUS WQMsgListSearchCB(void* ctx, QDBNoteId id, u16 match_flags) {
  auto* c = static_cast<Collect*>(ctx);
  if ((match_flags & QDB_SEARCH_MATCH) == 0) return NOERROR;
  // Must come before the store, which would otherwise write past the array.
  if (c->free == 0) return WQ_SEARCH_FULL;
  c->ids[c->count++] = id;
  --c->free;
  // Stops on filling the last slot instead of waiting for one more match: with capacity 3 the
  // third match ends the search, and further messages may remain.
  return c->free == 0 ? WQ_SEARCH_FULL : NOERROR;
}

// The one place the queue is searched: the documents the formula selects, in note-id order.
QSTATUS search_queue(QDBDatabase db, FormulaId formula, QDBNoteId after, Collect* collect) {
  QSTATUS st = QDBSearchAfter(db, formula, QDB_CLASS_DOCUMENT, after, WQMsgListSearchCB, collect);
  // A full list is the callback's own stop signal, not a failure.
  return st == WQ_SEARCH_FULL ? NOERROR : st;
}

QSTATUS by_formula(QDBDatabase db, const char* text, QDBNoteId after, Collect* collect) {
  FormulaId formula = FORMULA_NONE;
  u16 offset = 0;
  QSTATUS st = FormulaCompile(text, &formula, &offset);
  if (st != NOERROR) return Fail(st, kWhere, "the selection formula does not compile");
  st = search_queue(db, formula, after, collect);
  // Freed before the status is looked at, so a failed search does not leak the compiled formula.
  FormulaFree(formula);
  return st;
}

QSTATUS by_view(QDBDatabase db, const char* name, Collect* collect) {
  QDBNoteId view = QDB_NO_NOTE;
  QSTATUS st = VIEWFindDesignNote(db, name, QDB_CLASS_VIEW, &view);
  if (st == ERR_NO_SUCH_ENTRY) return Fail(st, kWhere, "the queue has no view of that name");
  VIEWCollection coll = VIEW_NONE;
  if (st == NOERROR) st = VIEWOpen(db, view, &coll);
  if (st != NOERROR) return st;
  u32 position = 0;
  u16 signal = VIEW_MORE;
  // One read may return fewer ids than asked for, so reading goes on at position while the view
  // signals more and room is left.
  while (st == NOERROR && collect->free > 0 && (signal & VIEW_MORE) != 0) {
    u16 read = 0;
    signal = 0;
    st = VIEWRead(coll, &position, collect->free, collect->ids + collect->count, &read,
                        &signal);
    // Advancing count places the next batch behind this one, and the smaller free limits how much
    // it may bring.
    collect->count = static_cast<u16>(collect->count + read);
    collect->free = static_cast<u16>(collect->free - read);
    // Prevents an endless loop if the view signals more but delivers nothing.
    if (read == 0) break;
  }
  VIEWClose(coll);
  return st;
}

QSTATUS create_list(const WQQUEUE* queue, u16 capacity, u16 mode, const char* text,
                    QDBNoteId after, WQMSGLIST* retlist, u16* retcount) {
  if (retcount != nullptr) *retcount = 0;
  if (queue == nullptr || retlist == nullptr || text == nullptr) {
    return Fail(ERR_BAD_ARGUMENT, kWhere, "no queue, list or selection");
  }
  // Past this point a failing call has already overwritten *retlist, so it must not still hold an
  // earlier list's array.
  std::memset(retlist, 0, sizeof *retlist);
  retlist->Queue = *queue;
  if (capacity == 0) return WQ_ERR_NO_MESSAGES;
  if (OSMemAlloc(WQ_MEM_MSGLIST, capacity * sizeof(QDBNoteId), &retlist->hIds) != NOERROR) {
    retlist->hIds = MEMID_NONE;
    return Fail(WQ_ERR_STORE, kWhere, "no memory for the note ids");
  }
  Collect collect{static_cast<QDBNoteId*>(OSLockObject(retlist->hIds)), 0, capacity};
  QSTATUS st = mode == WQ_LIST_BY_VIEW ? by_view(queue->hDB, text, &collect)
                                      : by_formula(queue->hDB, text, after, &collect);
  if (st == NOERROR && collect.count == 0) st = WQ_ERR_NO_MESSAGES;
  if (st != NOERROR) {
    // Ids gathered before an error are dropped too; the caller never gets a partial list.
    FreeBlock(&retlist->hIds);
    return st;
  }
  retlist->wCount = collect.count;
  retlist->wFree = collect.free;
  if (retcount != nullptr) *retcount = collect.count;
  return NOERROR;
}

}  // namespace

QSTATUS WQCreateMessageList(const WQQUEUE* queue, u16 capacity, u16 mode, const char* text,
                           WQMSGLIST* retlist, u16* retcount) {
  return create_list(queue, capacity, mode, text, 0, retlist, retcount);
}

QSTATUS WQCreateMessageListAfter(const WQQUEUE* queue, u16 capacity, const char* formula,
                                QDBNoteId after, WQMSGLIST* retlist, u16* retcount) {
  return create_list(queue, capacity, WQ_LIST_BY_FORMULA, formula, after, retlist, retcount);
}

QSTATUS WQFreeMessageList(WQMSGLIST* list) {
  if (list == nullptr) return NOERROR;
  // With the count at 0, WQGetMessageListEntry answers QDB_NO_NOTE for every index of a freed
  // list.
  list->wCount = list->wFree = 0;
  return FreeBlock(&list->hIds) ? NOERROR
                                : Fail(WQ_ERR_STORE, "WQFreeMessageList()", "the ids were refused");
}

QDBNoteId WQGetMessageListEntry(const WQMSGLIST* list, u16 index) {
  // The limit is wCount, not the capacity, because the slots behind it were never filled.
  if (list == nullptr || index >= list->wCount || list->hIds == MEMID_NONE) return QDB_NO_NOTE;
  const auto* ids = static_cast<const QDBNoteId*>(OSLockObject(list->hIds));
  return ids == nullptr ? QDB_NO_NOTE : ids[index];
}
