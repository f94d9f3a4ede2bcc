// Queue-message operations on the store layer: creating, closing and discarding messages,
// clones per recipient set, non-delivery information, message ids, recipients, the RFC 822
// header and body, and lists of messages by a selection formula or a view.
#pragma once

#include "mta/wq/wqtypes.h"

// A new message: the store, WQVerWQ, WQMsgStatus and WQMsgNextEventTime (now), and the three
// streams started. WQOutbCreateMessage is (queue, outbound, WQ_ORIGINATOR_OUTXLAT, 1).
STATUS WQCreateMessage(const WQQUEUE* queue, WORD storeType, DWORD originator, DWORD status,
                       WQMSG* msg);
STATUS WQOutbCreateMessage(const WQQUEUE* queue, WQMSG* msg);
// Closes the three streams and saves the message.
STATUS WQCloseMessage(WQMSG* msg);
STATUS WQOutbCloseMessage(WQMSG* msg);
// Drops the three streams and the unsaved message; not twice on one message.
STATUS WQDiscardMessage(WQMSG* msg);
STATUS WQOutbDiscardMessage(WQMSG* msg);

// A new outbound message with the source's items, streams and state but no recipients, a
// fresh empty WQPreHeader open for appending, WQMsgStatus 1 and no WQFrom.
STATUS WQCloneOutbMessage(const WQQUEUE* queue, const WQMSG* src, WQMSG* dst);
// Closes the pre-header stream and saves the clone (or a moved message).
STATUS WQCloseClonedMessage(WQMSG* msg);
// Drops the clone unsaved. Its hidden placeholder note (WQ_STATUS_BUILDING, note id in the
// state block) is left for the caller to delete or for the leftover scan.
STATUS WQDiscardClonedMessage(WQMSG* msg);

// Records a non-delivery: source note id, no report flags, the reason id, originator 1, the
// text as WQErrStr when given, WQMsgStatus 9 when fReason is 1, else 10.
STATUS WQOutbSetNDRInfo(WQMSG* msg, NOTEID source, WORD reason, const char* text, WORD fReason);
// Fills the state block (offsets 28, 10, 12, 0, 14 and 32). The message size is always the
// sum of the streams when the message is saved.
void WQSetMsgStateInfo(WQMSG* msg, NOTEID source, WORD value1, WORD value2, DWORD size,
                       WORD retriesLeft, DWORD reportFlags);

// The message id "%08lX.%08lX" from words 3 and 2 of the note's originator id, written as
// the summary text WQMsgID; *retid points to the message's copy of it.
STATUS WQOutbSetMsgIDStr(WQMSG* msg, const char** retid);
STATUS WQSetMsgIDFromOID(WQMSG* msg, const char** retid);
STATUS WQFormatMsgID(WQMSG* msg, char* buf, WORD bufsize);

STATUS WQOutbAddFromItem(WQMSG* msg, const char* text, DWORD length);
// One outbound recipient: the three texts and a record {value, reason, status 1, or 9 with a
// reason, retries left from the state block}.
STATUS WQOutbAppendRecipientsList(WQMSG* msg, const char* address, WORD addressLength,
                                  const char* nextHop, WORD nextHopLength, const char* po,
                                  WORD poLength, DWORD value, DWORD reason);
STATUS WQAppendSMTPHeader(WQMSG* msg, const void* text, DWORD length);
STATUS WQAppendSMTPBody(WQMSG* msg, const void* text, DWORD length);

// Up to capacity note ids of the queue's documents: WQ_LIST_BY_VIEW reads a view from its
// first entry; any other mode selects by the formula, in note-id order. Nothing found:
// WQ_ERR_NO_MESSAGES with a count of 0 and no id array.
STATUS WQCreateMessageList(const WQQUEUE* queue, WORD capacity, WORD mode, const char* text,
                           WQMSGLIST* retlist, WORD* retcount);
STATUS WQFreeMessageList(WQMSGLIST* list);
// Note id at an index of a list; NOTEID_NONE past its end.
NOTEID WQGetMessageListEntry(const WQMSGLIST* list, WORD index);

// Writes every item of a note to the server log (a store failed and KESTREL_DUMP_BADNOTES
// is set).
void MTADumpNoteItems(NOTEHANDLE note);
