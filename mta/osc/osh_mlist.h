// outworker's side of the outbound domain index: open the domain record handed over in the
// slot, walk its message records, open each queue note for reading, hand out its recipients and
// text, write each recipient's outcome into the record's entries, and close the message and the
// list so that outdispatch can merge the results. Nothing here allocates or frees index
// memory: it locks handles, writes result fields, unlocks. The one write to the work-queue
// database is WQOutbRecordSent, for a handler without its journal (mta/osc/oscsent.h): what
// the peer took is kept at once, so that it is not lost with outdispatch's index should
// outdispatch die before its merge.
//
// The domain stays held (its OSHLock set by outdispatch) from the hand-over until
// WQOutbCloseMessageList or WQOutbReleaseMessageList, which clear OSHLock last. Every way out
// of a job must end in one of the two once the slot carried a message list (count 0, a failed
// open, a failed dial, a quit). A handler that dies instead is noticed by outdispatch, which
// releases the domain itself (mta/osc/osc.h, OSCReclaimHandlers).
//
// An entry that the handler never marks stays "not tried" and is booked for a retry by the
// merge: mark every recipient the peer took with WQOutbSetRecipSent once the message's final
// "." was answered 250, and nothing sooner.
//
// One thread; the records are shared with outdispatch only through the OSHLock protocol
// described in mta/osc/oscdomain.h.
#pragma once

#include "mta/osc/oscdomain.h"
#include "mta/osc/oscslot.h"
#include "mta/wq/wqtypes.h"

// Settings (quillon.ini):
//   KESTREL_DEBUG_WQ  number, default 0: 1 writes "<DEBUG> WQ:OpenMsgList ..." and
//                     "<DEBUG> WQ:OpenMsg: ..." lines to the server log.

// The message list of one job: the slot it came in (whose msglist_handle names the domain
// record and whose handler_drec the open writes) and this process's address of the domain
// record while the list is open.
struct WQOUTBLIST {
  OSCSLOT* slot = nullptr;
  WQDREC* drec = nullptr;  // null when not open
  // Where the search for the next message record starts: every record before it is done or
  // not to be sent in this job.
  MEMID next = MEMID_NONE;
};

// Read states of WQOutbGetSMTPBody: pass WQOUTB_BODY_FIRST for the first call of a message;
// WQS_STREAM_MORE (2) while text follows; WQS_STREAM_END (3) once the whole text was read.
inline constexpr u16 WQOUTB_BODY_FIRST = 1;

// An open message of the list: the queue message opened for reading, plus the current
// message record and its recipient array.
struct WQOUTBMSG {
  WQMSG Msg = {};
  MEMID hRecipArray = MEMID_NONE;
  DARRAY* pRecipArray = nullptr;  // locked while the message is open
  WQMREC* pMRec = nullptr;        // null when no message is open
  u16 wStream = 0;               // the stream the text reader is in: 0 pre-header, 1 header,
                                  // 2 body (WQ_PREHEADER ...)
};

// Opens the list of list->slot: locks the domain record and its message records, writes the
// handler address fields and slot->handler_drec. 0 with the number of records still to send
// (TryXmit 1, Done 0), the upper-cased domain name (not terminated; valid while the list is
// open), its length and the domain record's routing flags. Statuses:
//   WQ_ERR_LOCK_SEGMENT  a block could not be locked: the domain is released, the list closed
//   WQ_ERR_INTERNAL_MEM  the domain record has no message record: the domain is released
//   ERR_BAD_ARGUMENT     no slot or no message-list handle in it
// On any failure slot->handler_drec is 0 and nothing is left to close.
QSTATUS WQOutbOpenMessageList(WQOUTBLIST* list, u16* retcount, const char** retname,
                             u16* retlength, u32* retflags);
// Marks every message record Done (attempted or not) and clears its OSHLock, then clears the
// domain record's OSHLock (last) and unlocks everything. 0; a list not open is left alone.
QSTATUS WQOutbCloseMessageList(WQOUTBLIST* list);
// For a job that never opened its list (a failed dial, an ETRN-only slot, a quit before the
// session): clears the domain record's OSHLock without marking any message, so that every
// message is due again as it was. 0; a slot without a message list is left alone. Not for an
// open list: close that.
QSTATUS WQOutbReleaseMessageList(const OSCSLOT* slot);

// Opens the first message record of the open list still to send (TryXmit 1, Done 0): its
// recipient array, its queue note (read only) and the three streams. `index` is only traced.
// WQ_ERR_NO_MESSAGES when none is left; statuses of the store readers as they come (the open
// message is then closed and the record left as it was).
QSTATUS WQOutbOpenIndexedMessage(const WQQUEUE* queue, WQOUTBLIST* list, u16 index,
                                WQOUTBMSG* msg);
// Closes the streams and the note without saving and marks the record Done. The first
// failing status, after everything was closed.
QSTATUS WQOutbCloseIndexedMessage(WQOUTBMSG* msg);

// The number of recipients of the open message that go to this destination (also the result).
u16 WQGetRecipientCount(const WQOUTBMSG* msg, u16* retcount);
// Recipient i of the open message (i < WQGetRecipientCount): its address (not terminated;
// valid while the message is open), length and the stored 22-byte record as the note holds it.
QSTATUS WQOutbGetMessageRecipient(WQOUTBMSG* msg, u16 i, const char** retaddress,
                                 u16* retlength, WQSRECIPDATA* retrecord);
// Reads the message text: pre-header, header and body back to back. *state WQOUTB_BODY_FIRST
// on the first call; returns up to `wanted` bytes (at least one unless the end was reached);
// *state WQS_STREAM_END after the last bytes.
QSTATUS WQOutbGetSMTPBody(WQOUTBMSG* msg, u16* state, void* buf, u32 wanted, u32* retgot);

// Outcome writers for entry i of the open message (i < WQGetRecipientCount; others ignored).
// Transmitted: the peer took the message for this recipient.
void WQOutbSetRecipSent(WQOUTBMSG* msg, u16 i);
// Failed for good: state 4, the reason, retries left 0.
void WQOutbSetRecipFailed(WQOUTBMSG* msg, u16 i, u32 reason);
// A retry: when `counted` and the entry's retries left are above 0 they decrease by one; state
// 2 while they are then above 0, else 4; the reason; next try at `time`.
void WQOutbSetRecipRetry(WQOUTBMSG* msg, u16 i, const TIMEDATE* time, u32 reason,
                         QBOOL counted);
// WQOutbSetRecipRetry for every entry not yet transmitted; returns the entry count.
u16 WQOutbSetListRetry(WQOUTBMSG* msg, const TIMEDATE* time, u32 reason, QBOOL counted);
// Fails the whole message: outdispatch fails every recipient of the record with the reason.
void WQOutbSetMsgReason(WQOUTBMSG* msg, u32 reason);

// Stores every entry of the open message marked transmitted as transmitted (state 3, reason
// 0) in the recipient records of its queue note, committed without waiting for the disk (a
// process killed after the return loses nothing; QDBDbSync of the queue's database makes it
// survive a power cut). Only the record of those recipients changes: when another writer
// (outdispatch's merge, the handler of another destination of the message) stored the note
// after it was read, it is read again and the change made again. Call it only once the peer
// answered the final "." with 2xx. 0 also when nothing was to be stored; statuses of the store
// layer as they come (the entries keep their marks and outdispatch's merge stores them).
QSTATUS WQOutbRecordSent(const WQQUEUE* queue, WQOUTBMSG* msg);

// The message's WQMsgID into text (size bytes, always terminated; empty when it has none).
void OSHWQGetMsgIdStr(i32 ctx, WQOUTBMSG* msg, char* text, u16 size);
