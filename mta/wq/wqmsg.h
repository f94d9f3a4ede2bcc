// Queue-message operations on the store layer: creating, closing and discarding messages,
// clones per recipient set, non-delivery information, message ids, recipients, the RFC 822
// header and body, and lists of messages by a selection formula or a view.
#pragma once

#include "mta/wq/wqtypes.h"

// A new message: the store, WQVerWQ, WQMsgStatus and WQMsgNextEventTime (now), and the three
// streams started. WQOutbCreateMessage is (queue, outbound, WQ_ORIGINATOR_OUTXLAT, 1).
QSTATUS WQCreateMessage(const WQQUEUE* queue, u16 storeType, u32 originator, u32 status,
                       WQMSG* msg);
QSTATUS WQOutbCreateMessage(const WQQUEUE* queue, WQMSG* msg);
// Closes the three streams and saves the message.
QSTATUS WQCloseMessage(WQMSG* msg);
QSTATUS WQOutbCloseMessage(WQMSG* msg);
// The same committed without waiting for the disk (WQSCloseAndSaveMsgRelaxed): for a writer
// that saves several messages and then syncs the queue's database once (QDBDbSync).
QSTATUS WQOutbCloseMessageRelaxed(WQMSG* msg);
// Closes the three streams and writes the store items without saving: the finished message
// waits in memory, nothing of it visible in the queue, until WQOutbSaveFinishedMessagesRelaxed
// saves it with others in one transaction (or WQOutbDiscardMessage drops it).
QSTATUS WQOutbFinishMessage(WQMSG* msg);
// Saves count finished messages of one queue in one transaction committed without waiting for
// the disk (QDBDbSync makes them durable): all of them, or on a failure none, each then still
// open for the caller to discard.
QSTATUS WQOutbSaveFinishedMessagesRelaxed(WQMSG* const* msgs, u32 count);
// Drops the three streams and the unsaved message; not twice on one message.
QSTATUS WQDiscardMessage(WQMSG* msg);
QSTATUS WQOutbDiscardMessage(WQMSG* msg);

// A new outbound message with the source's items, streams and state but no recipients, a
// fresh empty WQPreHeader open for appending, WQMsgStatus 1 and no WQFrom.
QSTATUS WQCloneOutbMessage(const WQQUEUE* queue, const WQMSG* src, WQMSG* dst);
// Closes the pre-header stream and saves the clone (or a moved message).
QSTATUS WQCloseClonedMessage(WQMSG* msg);
// The clone and its save committed without waiting for the disk, as WQOutbCloseMessageRelaxed.
QSTATUS WQCloneOutbMessageRelaxed(const WQQUEUE* queue, const WQMSG* src, WQMSG* dst);
QSTATUS WQCloseClonedMessageRelaxed(WQMSG* msg);
// The clone kept in memory only (WQSCloneMsgUnstored): nothing of it is in the queue until it
// is saved, and the source, stored, stays unchanged until then. WQFinishClonedMessage closes
// its pre-header and writes its store items for WQOutbSaveFinishedMessagesRelaxed.
QSTATUS WQCloneOutbMessageUnstored(const WQQUEUE* queue, const WQMSG* src, WQMSG* dst);
QSTATUS WQFinishClonedMessage(WQMSG* msg);
// Drops the clone unsaved. Its hidden placeholder note (WQ_STATUS_BUILDING, note id in the
// state block) is left for the caller to delete or for the leftover scan.
QSTATUS WQDiscardClonedMessage(WQMSG* msg);

// Records a non-delivery: source note id, no report flags, the reason id, originator 1, the
// text as WQErrStr when given, WQMsgStatus 9 when fReason is 1, else 10.
QSTATUS WQOutbSetNDRInfo(WQMSG* msg, QDBNoteId source, u16 reason, const char* text, u16 fReason);
// Fills the state block (offsets 28, 10, 12, 0, 14 and 32). The message size is always the
// sum of the streams when the message is saved.
void WQSetMsgStateInfo(WQMSG* msg, QDBNoteId source, u16 value1, u16 value2, u32 size,
                       u16 retriesLeft, u32 reportFlags);

// The message id "%08lX.%08lX" from words 3 and 2 of the note's originator id, written as
// the summary text WQMsgID; *retid points to the message's copy of it.
QSTATUS WQOutbSetMsgIDStr(WQMSG* msg, const char** retid);
QSTATUS WQSetMsgIDFromOID(WQMSG* msg, const char** retid);
QSTATUS WQFormatMsgID(WQMSG* msg, char* buf, u16 bufsize);

QSTATUS WQOutbAddFromItem(WQMSG* msg, const char* text, u32 length);
// One outbound recipient: the three texts and a record {value, reason, status 1, or 9 with a
// reason, retries left from the state block}.
QSTATUS WQOutbAppendRecipientsList(WQMSG* msg, const char* address, u16 addressLength,
                                  const char* nextHop, u16 nextHopLength, const char* po,
                                  u16 poLength, u32 value, u32 reason);
QSTATUS WQAppendSMTPHeader(WQMSG* msg, const void* text, u32 length);
QSTATUS WQAppendSMTPBody(WQMSG* msg, const void* text, u32 length);

// Up to capacity note ids of the queue's documents: WQ_LIST_BY_VIEW reads a view from its
// first entry; any other mode selects by the formula, in note-id order. Nothing found:
// WQ_ERR_NO_MESSAGES with a count of 0 and no id array.
QSTATUS WQCreateMessageList(const WQQUEUE* queue, u16 capacity, u16 mode, const char* text,
                           WQMSGLIST* retlist, u16* retcount);
// The same by formula over the notes after note id `after` only (0: all), for a pass that takes
// the queue list by list: the next list goes on after the last id of the one before.
QSTATUS WQCreateMessageListAfter(const WQQUEUE* queue, u16 capacity, const char* formula,
                                QDBNoteId after, WQMSGLIST* retlist, u16* retcount);
QSTATUS WQFreeMessageList(WQMSGLIST* list);
// Note id at an index of a list; QDB_NO_NOTE past its end.
QDBNoteId WQGetMessageListEntry(const WQMSGLIST* list, u16 index);

// Writes every item of a note to the server log (a store failed and KESTREL_DUMP_BADNOTES
// is set).
void MTADumpNoteItems(QDBNote note);
