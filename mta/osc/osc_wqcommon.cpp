// Blocks, names and message saves shared by the units of the domain index.
#include <cctype>

#include "mta/osc/osc_wq_internal.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtagsm.h"
#include "platform/arena/arena.h"

namespace oscwq {

// Without a task context no type is set, but the allocation is still attempted.
void* Alloc(u32 size, u16 type) {
  const i32 ctx = pp_state().context;
  // The block takes its type from the task context, as every block of the transport layer.
  if (ctx != NULLTASKCONTEXT) MTASetCTXTaskType(ctx, type);
  return MTAMallocGSM(size, ctx, GSM_FLAGS_SHARED);
}

void Free(void* block) {
  if (block != nullptr) MTAFreeGSM(block, pp_state().context);
}

WQDREC* DRec(MEMID handle) { return WQIndexBlock<WQDREC>(handle); }
WQMREC* MRec(MEMID handle) { return WQIndexBlock<WQMREC>(handle); }
DARRAY* Recips(MEMID handle) { return WQRecipArray(handle); }

// The name has no terminator: its block is exactly NameLength bytes long, so callers must pass
// that length along.
const char* Name(const WQDREC* d) { return WQIndexBlock<const char>(d->DomainName); }

bool SameName(const char* a, u16 alen, const char* b, u16 blen) {
  if (alen != blen) return false;
  for (u16 i = 0; i < alen; ++i) {
    // The casts keep bytes above 0x7F from reaching toupper as negative values, which is
    // undefined.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

WQMSGLIST ListOf(const WQQUEUE& queue) {
  WQMSGLIST list{};
  list.Queue = queue;
  return list;
}

// Does not unlink the record: the caller must read hNext and repair the chain first.
void FreeMRec(WQMREC* m) {
  if (m == nullptr) return;
  DARRAY* recips = Recips(m->hRecipArray);
  if (recips != nullptr) DADestroy(recips);
  Free(m);
}

// Frees neither the message records below it nor its place in the bucket chain; callers deal with
// both first.
void FreeDRec(WQDREC* d) {
  if (d == nullptr) return;
  void* name = WQIndexAddr(d->hDomainName);
  if (name != nullptr) Free(name);
  Free(d);
}

QSTATUS SetStatusAndSave(WQMSG* msg, u32 status) {
  QSTATUS st = WQSSetDWORD(msg, 1, WQMsgStatus, status);
  if (st == NOERROR) st = WQSSaveAndCloseMsgRelaxed(msg);
  // Covers a failed set as well as a failed save; the caller gets that first error.
  if (st != NOERROR) WQSCloseMsg(msg);
  return st;
}

}  // namespace oscwq
