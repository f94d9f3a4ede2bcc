// Helpers shared by the units of outdispatch's domain index.
#pragma once

#include "mta/osc/osc.h"
#include "mta/runtime/mtactx.h"
#include "mta/wq/wq.h"

namespace oscwq {

// A zero-filled shared block of an index block type (handle in front, MTALockGSM resolves it),
// charged to the transport layer's task context; null when the platform has none.
void* Alloc(u32 size, u16 type);
void Free(void* block);

WQDREC* DRec(MEMID handle);
WQMREC* MRec(MEMID handle);
DARRAY* Recips(MEMID handle);
// The name block of a domain record in this process.
const char* Name(const WQDREC* d);

// Both names upper-cased have the same length and bytes.
bool SameName(const char* a, u16 alen, const char* b, u16 blen);

// A list through which notes of the queue are opened by id.
WQMSGLIST ListOf(const WQQUEUE& queue);

// The link to a message record: the domain record's first-message fields, or the previous
// message record's next fields (each kept with its mirror field).
struct MsgLink {
  WQDREC* d;
  WQMREC* prev = nullptr;
  MEMID Get() const { return prev != nullptr ? prev->hNext : d->hFirstMsg; }
  void Set(MEMID h) const {
    if (prev != nullptr) {
      prev->hNext = h;
      prev->Next = h;
    } else {
      d->hFirstMsg = h;
      d->FirstMsg = h;
    }
  }
};

// The link to a domain record: a chain head of the bucket block, or the previous record's
// next field.
struct DomLink {
  MEMID* bucket;
  WQDREC* prev = nullptr;
  MEMID Get() const { return prev != nullptr ? prev->Next : *bucket; }
  void Set(MEMID h) const {
    if (prev != nullptr) {
      prev->Next = h;
    } else {
      *bucket = h;
    }
  }
};

// Frees a message record with its recipient array; a domain record with its name block.
void FreeMRec(WQMREC* m);
void FreeDRec(WQDREC* d);

// WQMsgStatus replaced and the message stored without using up an attempt; the message is
// closed (also on a failure, unsaved). The store does not wait for the disk: every status set
// this way is found again from the queue when it is lost in a power cut (held messages go back
// to 1 at start-up anyway; a load that ends a message ends it the same way the next time).
// The results of a merge are what must not be lost, and the merge syncs them.
QSTATUS SetStatusAndSave(WQMSG* msg, u32 status);

// An assertion of the index: names the violated condition and stops the task.
#define OSC_ASSERT(cond) MTA_ASSERT(cond)

}  // namespace oscwq
