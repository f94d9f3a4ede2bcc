// The outbound domain index as it lies in shared memory: one domain record (`WQDREC`) per
// destination, a chain of message records (`WQMREC`) per domain record, and per message record
// a dynamic array of the recipients (`WQMRECRECIP`) of that message that go to the destination.
// outdispatch owns and allocates every block (mta/osc/osc_wq*.cpp); the outworker that holds a
// domain only locks the handles, writes the result fields and unlocks (mta/osc/osh_mlist.cpp).
//
// Only handles cross processes. Where a record has a field that would hold "this process's
// address" of another block, the field holds that block's handle and each process resolves it
// with MTALockGSM; the sizes and offsets stay as checked below.
//
// The two processes keep apart by the domain record's OSHLock word alone. outdispatch sets it
// when it chooses the domain; from then on it neither extends, merges nor frees that record's
// chain. The handler writes its results (entry states, reasons, times, ErrorCode, Done) and
// clears OSHLock last, with a release store (WQDRecSetLock); outdispatch reads OSHLock with an
// acquire load (WQDRecGetLock) before it looks at any result.
//
// Recipient entry states (the `state` word of a WQMRECRECIP's record copy) and their moves:
//   (index) -> 1 not tried      WQOutbIndexMessage: the recipient was handed out with its domain
//   1 -> 3 transmitted          WQOutbSetRecipSent: the peer took the message for it
//   1 -> 2 retry booked         WQOutbSetRecipRetry / WQOutbSetListRetry (reason, next try)
//   1 or 2 -> 4 failed          WQOutbSetRecipFailed, or a counted retry with no retry left
// The merge stores 3 as transmitted, 2 as a retry (while the message has attempts left, else
// failed), 4 as failed, and books an entry still in state 1 (never tried: the session ended
// or the handler died first) for a retry at once, never as transmitted. The handler keeps
// every recipient the peer took the moment the final "." was answered, in its journal
// (mta/osc/oscsent.h) or in the queue message itself (WQOutbRecordSent), and outdispatch
// stores the entries in state 3 of
// a message record the handler is done with while the domain is still held
// (WQOutbMergeHandlerResults): a new index after outdispatch died does not send them again. A
// recipient stored as transmitted stays so: no merge writes another state over it.
//
// Queue message statuses (WQMsgStatus) as outdispatch moves them:
//   12 -> 1     WQOutbRequeueHeldMessages: the index is built or destroyed
//   1, 2 -> 12  WQOutbLoadNewMessages: indexed and held
//   1, 2 -> 5   WQOutbLoadNewMessages: invalid (every reason 13301), or nothing left to send
//               and some recipient failed
//   1, 2 -> 3   WQOutbLoadNewMessages: nothing left to send, every recipient transmitted
//   12 -> 3, 5  WQOutbMergeHandlerResults: its last message record finished (3 when every
//               recipient was transmitted)
#pragma once

#include <cstddef>
#include <cstring>

#include "mta/runtime/darray.h"
#include "mta/runtime/mtagsm.h"
#include "platform/arena/arena.h"
#include "platform/common/qtypes.h"
#include "platform/common/status.h"
#include "platform/time/qtime.h"

// Statuses of the index (string table).
inline constexpr QSTATUS WQ_ERR_LOCK_SEGMENT = 13296;   // "WorkQueue: Unable to lock memory segment"
inline constexpr QSTATUS WQ_ERR_INTERNAL_MEM = 13297;   // "WorkQueue: Internal memory error"
inline constexpr QSTATUS WQ_NO_NEW_MESSAGES = 13298;    // "... No new messages found in work queue"
inline constexpr QSTATUS WQ_NEW_MESSAGES = 13299;       // "... New messages found in work queue"
inline constexpr QSTATUS WQ_NO_MORE_HANDLES = 13300;    // "... No more message handles found ..."
inline constexpr QSTATUS WQ_MSG_INVALID = 13301;        // "WorkQueue: Message is invalid/corrupted"

// Platform memory block types of the index.
inline constexpr u16 WQ_MEM_BUCKETS = 13322;
inline constexpr u16 WQ_MEM_LOCKED_TABLE = 13326;
inline constexpr u16 WQ_MEM_MREC_RECIPS = 13327;
inline constexpr u16 WQ_MEM_DREC = 46091;
inline constexpr u16 WQ_MEM_DREC_NAME = 46092;
inline constexpr u16 WQ_MEM_MREC = 46093;

inline constexpr u32 WQ_DOMAIN_BUCKETS = 2039;

// Entry states inside a WQMRECRECIP (numbered like the stored recipient record's states).
inline constexpr u32 WQ_RECIP_NOT_TRIED = 1;
inline constexpr u32 WQ_RECIP_RETRY = 2;
inline constexpr u32 WQ_RECIP_SENT = 3;
inline constexpr u32 WQ_RECIP_FAILED = 4;

#pragma pack(push, 1)

struct WQDREC {
  MEMID Handle;       // own handle: the message-list handle handed to a handler
  u32 OSHLock;        // 1 while a handler holds the domain (WQDRecGetLock / WQDRecSetLock)
  MEMID hDomainName;  // block of the upper-cased name, NameLength bytes, no terminator
  MEMID DomainName;   // the same handle (resolved per process)
  u16 NameLength;
  u32 Flags;          // routing flags of the recipient that created the record
  u32 HashValue;      // chain index 0..2038
  u32 Prepended;      // 1 when put in front of an existing chain (not read)
  MEMID Next;         // next domain record of the chain, 0 at its end
  MEMID hFirstMsg;    // first WQMREC, 0 when none
  MEMID FirstMsg;     // the same handle (outdispatch's walk)
  MEMID OSHFirstMsg;  // written by the handler when it opens the list
};

struct WQMREC {
  MEMID Handle;
  u32 TryXmit;         // 1: the next handler of the domain sends the message
  u32 OSHLock;         // cleared by the handler when it closes the list
  u32 Done;            // set by the handler when it has finished the message
  u32 MsgID;           // note id of the queue message
  u32 RetryTimeSet;    // 0 until a retry is booked ("First Time"), then 1
  u16 Retries;          // attempts left for this record
  TIMEDATE NextRetry;
  u32 ErrorCode;       // nonzero: the handler failed the whole message with this reason
  MEMID hRecipArray;   // DARRAY of WQMRECRECIP
  MEMID RecipArray;    // the same handle (outdispatch's walk)
  MEMID hNext;         // next WQMREC of the domain, 0 at the end
  MEMID Next;          // the same handle (outdispatch's walk)
  MEMID OSHNext;       // written by the handler while it walks the chain
};

// The first 20 bytes of the queue message's stored recipient record (WQSRECIPDATA).
struct WQMRECRECIPDATA {
  u32 dwValue;   // routing flags
  u32 dwReason;  // string-table id
  TIMEDATE tdNextTry;
  u32 dwStatus;  // WQ_RECIP_*
};

struct WQMRECRECIP {
  u16 RecipIndex;  // index of the recipient in the queue message
  WQMRECRECIPDATA Data;
  u16 wRetriesLeft;
};

// One queue message held in the index (outdispatch's LockedMsgTable; not shared).
struct WQLOCKEDMSG {
  u32 MsgID;
  u16 Outstanding;        // recipients whose message record has not finished
  u32 AllTransmitted;    // cleared when a finished record had a recipient not transmitted
};

#pragma pack(pop)

static_assert(sizeof(WQDREC) == 46);
static_assert(offsetof(WQDREC, OSHLock) == 4);
static_assert(offsetof(WQDREC, hDomainName) == 8);
static_assert(offsetof(WQDREC, DomainName) == 12);
static_assert(offsetof(WQDREC, NameLength) == 16);
static_assert(offsetof(WQDREC, Flags) == 18);
static_assert(offsetof(WQDREC, HashValue) == 22);
static_assert(offsetof(WQDREC, Prepended) == 26);
static_assert(offsetof(WQDREC, Next) == 30);
static_assert(offsetof(WQDREC, hFirstMsg) == 34);
static_assert(offsetof(WQDREC, FirstMsg) == 38);
static_assert(offsetof(WQDREC, OSHFirstMsg) == 42);

static_assert(sizeof(WQMREC) == 58);
static_assert(offsetof(WQMREC, TryXmit) == 4);
static_assert(offsetof(WQMREC, OSHLock) == 8);
static_assert(offsetof(WQMREC, Done) == 12);
static_assert(offsetof(WQMREC, MsgID) == 16);
static_assert(offsetof(WQMREC, RetryTimeSet) == 20);
static_assert(offsetof(WQMREC, Retries) == 24);
static_assert(offsetof(WQMREC, NextRetry) == 26);
static_assert(offsetof(WQMREC, ErrorCode) == 34);
static_assert(offsetof(WQMREC, hRecipArray) == 38);
static_assert(offsetof(WQMREC, RecipArray) == 42);
static_assert(offsetof(WQMREC, hNext) == 46);
static_assert(offsetof(WQMREC, Next) == 50);
static_assert(offsetof(WQMREC, OSHNext) == 54);

static_assert(sizeof(WQMRECRECIPDATA) == 20);
static_assert(sizeof(WQMRECRECIP) == 24);
static_assert(offsetof(WQMRECRECIP, Data) == 2);
static_assert(offsetof(WQMRECRECIP, wRetriesLeft) == 22);
static_assert(sizeof(WQLOCKEDMSG) == 10);

// The words the two processes hand each other, read with acquire and written with release.
inline u32 WQLoadWord(const void* record, std::size_t offset) {
  return __atomic_load_n(
      reinterpret_cast<const u32*>(static_cast<const u8*>(record) + offset), __ATOMIC_ACQUIRE);
}
inline void WQStoreWord(void* record, std::size_t offset, u32 value) {
  __atomic_store_n(reinterpret_cast<u32*>(static_cast<u8*>(record) + offset), value,
                   __ATOMIC_RELEASE);
}
inline u32 WQDRecGetLock(const WQDREC* d) { return WQLoadWord(d, offsetof(WQDREC, OSHLock)); }
inline void WQDRecSetLock(WQDREC* d, u32 v) { WQStoreWord(d, offsetof(WQDREC, OSHLock), v); }
inline u32 WQMRecGetLock(const WQMREC* m) { return WQLoadWord(m, offsetof(WQMREC, OSHLock)); }
inline void WQMRecSetLock(WQMREC* m, u32 v) { WQStoreWord(m, offsetof(WQMREC, OSHLock), v); }
inline u32 WQMRecGetDone(const WQMREC* m) { return WQLoadWord(m, offsetof(WQMREC, Done)); }
inline void WQMRecSetDone(WQMREC* m, u32 v) { WQStoreWord(m, offsetof(WQMREC, Done), v); }

// A handle field that links one record to the next (a field of a packed record, or a chain
// head of the bucket block), read and written through its bytes.
struct WQLINK {
  void* at = nullptr;
  MEMID Get() const {
    MEMID h = MEMID_NONE;
    std::memcpy(&h, at, sizeof h);
    return h;
  }
  void Set(MEMID h) const { std::memcpy(at, &h, sizeof h); }
};
inline WQLINK WQLinkAt(void* record, std::size_t offset) {
  return WQLINK{static_cast<u8*>(record) + offset};
}

// This process's address of an index block, null for handle 0 or a handle of no live block.
// The arena maps every block for the process's whole life, so the address stays good until
// the block is freed (or, for a recipient array, grown by outdispatch).
inline void* WQIndexAddr(MEMID handle) {
  if (handle == MEMID_NONE) return nullptr;
  void* address = MTALockGSM(handle);
  if (address != nullptr) OSUnlockObject(handle);  // the lock count is not kept per user
  return address;
}
template <typename T>
inline T* WQIndexBlock(MEMID handle) {
  return static_cast<T*>(WQIndexAddr(handle));
}
// A message record's recipient array (a DARRAY block, which carries no handle prefix).
inline DARRAY* WQRecipArray(MEMID handle) {
  if (handle == MEMID_NONE) return nullptr;
  auto* array = static_cast<DARRAY*>(OSLockObject(handle));
  if (array != nullptr) OSUnlockObject(handle);
  return array;
}
