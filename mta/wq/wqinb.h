// Inbound queue access of the inbound converter (and the readers of both queues that the
// other tasks share): list the waiting messages, open one with its pending recipients and
// streams, read its envelope and body, record per-recipient results, finish it with its new
// status, or move it to the outbound queue for relaying.
#pragma once

#include "mta/wq/wqtypes.h"

// The messages of status 6 or 7, at most 100; none found is success with a count of 0.
QSTATUS WQInbCreateMessageList(const WQQUEUE* queue, WQMSGLIST* retlist, u16* retcount);
// The same over the messages after note id `after` only: the next list of one pass.
QSTATUS WQInbCreateMessageListAfter(const WQQUEUE* queue, QDBNoteId after, WQMSGLIST* retlist,
                                    u16* retcount);
QSTATUS WQInbFreeMessageList(WQMSGLIST* list);
// Opens message index of the list with the recipients still in state 6 as its pending
// recipients, and its three streams open for reading. A failure leaves nothing open.
QSTATUS WQInbOpenMessage(const WQMSGLIST* list, u16 index, WQMSG* msg);

// WQMsgID (empty when absent) in the message's id text; *rettext (may be null) and the
// result are its address.
const char* WQInbGetMsgIDStr(WQMSG* msg, const char** rettext);
const char* WQGetMsgIDStr(WQMSG* msg, const char** rettext);
// The number of pending recipients (also the result, never a status).
u16 WQGetRecipientCount(const WQMSG* msg, u16* retcount);
QSTATUS WQInbGetMessageRecipient(WQMSG* msg, u16 pending, const char** rettext, u16* retlength);
// Code 0: state 8; else state 9 and one failed recipient more; the record takes the code.
QSTATUS WQInbSetRecipientStatus(WQMSG* msg, u16 pending, QSTATUS code);
QSTATUS WQInbGetFromItem(WQMSG* msg, char* buf, u32 bufsize, u32* retlength);
u32 WQInbGetBodyReadPos(const WQMSG* msg);
void WQInbBodySeek(WQMSG* msg, u32 value, u16 mode);
QSTATUS WQInbGetSMTPBody(WQMSG* msg, u16* retstate, void* buf, u32 wanted, u32* retgot);
QSTATUS WQInbSetNHEItem(WQMSG* msg, const char* text, u32 length);

// Finishes an inbound message: mode 0 tries it again (6 while retries are left, else 10);
// otherwise 10 with a failed recipient, 9 with a code or a text, else 8. Stored in one
// transaction; the message is closed afterwards.
QSTATUS WQInbPurgeMessage(WQMSG* msg, u16 mode, QSTATUS code, const char* errtext);
// The same in two steps, for a converter that books several messages at once: the message
// gets its new status, counted as an attempt, and stays open; WQInbStoreMessages then stores
// count such messages of one queue in one synced transaction (each on its own when that
// fails; one that cannot be stored is closed unsaved) and closes them all.
QSTATUS WQInbFinishMessage(WQMSG* msg, u16 mode, QSTATUS code, const char* errtext);
QSTATUS WQInbStoreMessages(WQMSG* msgs, u32 count);

// A copy of the inbound message in the outbound queue (store type 2, no recipients) with a
// fresh WQPreHeader, no WQFrom and WQMsgStatus 1, to be completed by the caller and saved
// with WQCloseClonedMessage. With fDelete the inbound message is closed here and its note is
// deleted only once the new message is saved (so that a crash never loses both).
QSTATUS WQMoveInbMsgToOutbQueueExt(const WQQUEUE* inQueue, const WQQUEUE* outQueue, WQMSG* inMsg,
                                  u16 fDelete, u16 fCopyRecips, WQMSG* newMsg);
// WQMoveInbMsgToOutbQueueExt without deleting the source, the copy kept in memory (no note id,
// no placeholder) until the caller saves it with WQCloseClonedMessageRelaxed, which stores it
// whole in one transaction without waiting for the disk; the caller keeps the source open and
// unchanged until then, and syncs the outbound queue (QDBDbSync) before anything relies on the
// copy.
QSTATUS WQMoveInbMsgToOutbQueueRelaxed(const WQQUEUE* inQueue, const WQQUEUE* outQueue,
                                      WQMSG* inMsg, u16 fCopyRecips, WQMSG* newMsg);

// State-block fields (offsets 28, 10, 12, 0, 14, 32) into the outputs that are not null.
void WQGetMsgInfo(const WQMSG* msg, QDBNoteId* retsource, u16* retvalue1, u16* retvalue2,
                  u32* retsize, u16* retretries, u32* retflags);
