// The store layer: one queue message is one note with its store items (WQSMsgInfo, the
// recipient lists and records) and three data streams kept in 131,072-byte blocks, each a
// database object attached as a $FILE item.
//
// Writing buffers recipients in memory and writes them when the message is saved; a saved
// message is stored with one QDBNoteUpdate, one committed and synced transaction, so a
// process killed while it builds or changes a message leaves the note as it was stored last.
//
// Reading copies the stored lists and records into private blocks when the message is
// opened and checks every stored count and length against what is stored; a message whose
// items disagree is refused with WQ_ERR_CORRUPT (or WQ_ERR_STORE) and left as it is.
#pragma once

#include "mta/wq/wqtypes.h"

struct WQMSGLIST;

// --- Writing -------------------------------------------------------------------------------
// A new note in the queue's database with an empty store of storeType.
QSTATUS WQSInitMsgStore(const WQQUEUE* queue, u16 storeType, WQMSG* msg);
// Appends one recipient: its address (and, outbound, its WQSNHE and WQSPO texts) and its
// record; counts it in the state block.
QSTATUS WQSAppendRecipient(WQMSG* msg, const WQSRECIPIENT* recip);
QSTATUS WQSAppendInbRecipient(WQMSG* msg, const WQSRECIPIENT* recip);
QSTATUS WQSAppendOutbRecipient(WQMSG* msg, const WQSRECIPIENT* recip);

// Items: a number (the 32-bit value as the platform's number), a time or a text, as a
// summary item when fSummary is 1. WQSDeleteMsgObject: an absent item is no error.
QSTATUS WQSAddDWORD(WQMSG* msg, u16 fSummary, const char* name, u32 value);
QSTATUS WQSAddTimeDate(WQMSG* msg, u16 fSummary, const char* name, const TIMEDATE* time);
QSTATUS WQSAddText(WQMSG* msg, u16 fSummary, const char* name, const char* text, u32 length);
QSTATUS WQSDeleteMsgObject(WQMSG* msg, const char* name);
// Replaces a number item: the old items of the name go first (status changes).
QSTATUS WQSSetDWORD(WQMSG* msg, u16 fSummary, const char* name, u32 value);

// Streams. Starting a stream removes every block and the block list of that name from the
// note. An append either takes all of its bytes or, on a failure, none of them and leaves no
// block behind, so it may simply be tried again. Discarding removes the blocks written.
QSTATUS WQSInitDataStream(WQMSG* msg, const char* name, WQSDATASTREAM* stream);
QSTATUS WQSAppendDataStreamBlock(WQMSG* msg, WQSDATASTREAM* stream, u16 mode, const void* data,
                                u32 length);
// Removes the stream's block list and all of its blocks from the note.
QSTATUS WQSDeleteDataStream(WQMSG* msg, const char* name);
// A new object of size bytes in the queue database and its $FILE item, named for the
// stream's next block.
QSTATUS WQSWriteStreamObject(WQMSG* msg, WQSDATASTREAM* stream, u32 size, u32* retid);
// When the $FILE value names that file, *retid is its object id; else it is left 0.
QSTATUS WQSFindFileObject(const void* value, u32 length, const char* name, u32* retid);

// The state block inside the message's information image.
void WQSSetMsgStateBlock(WQMSG* msg, const msg_state_block_t* state);
void WQSGetMsgStateBlock(WQMSG* msg, msg_state_block_t** retstate);

// WQSMsgInfo (90 bytes, 86 for store version 3) and WQSMsgSize, written again.
QSTATUS WQSWriteMsgInfo(WQMSG* msg);
// A whole dynamic array as a user-data item (type word, format-name head, array image).
QSTATUS WQSWriteArrayItem(QDBNote note, const DARRAY* array, const char* name, u16 namelen,
                         const char* format, u16 formatlen);
// The value of an item (without its type word) in a new memory block of blocktype.
QSTATUS WQSReadItemToMem(QDBNote note, const char* name, u16 blocktype, MEMID* rethandle,
                        u32* retsize);

// Writes the buffered store items and stores the note (one transaction), then closes it; the
// state block keeps the note id. On a failure the message stays open, as it was, for the
// caller to try again or to free (WQSFreeMsgStore).
QSTATUS WQSCloseAndSaveMsg(WQMSG* msg);
// The same committed without waiting for the disk (QDB_STORE_RELAXED): QDBDbSync of the
// queue's database, or its next synced commit, makes it durable. A process killed after the
// return loses nothing. A moved message's source is deleted only after that sync.
QSTATUS WQSCloseAndSaveMsgRelaxed(WQMSG* msg);
// Writes the buffered store items without storing the note: the message stays open, all its
// streams closed, for WQSSaveFinishedMsgs (or WQSFreeMsgStore). Not for a moved message.
QSTATUS WQSFinishMsgStore(WQMSG* msg);
// Stores count finished messages of one queue in one transaction (flags as for QDBNoteUpdate)
// and closes them as WQSCloseAndSaveMsg does: all of them or, on a failure, none, each then
// open as it was, for the caller to save again or to discard.
QSTATUS WQSSaveFinishedMsgs(WQMSG* const* msgs, u32 count, u16 flags);
// Frees the message without storing anything more.
QSTATUS WQSFreeMsgStore(WQMSG* msg);
// A copy of the source's note as a new message of dstQueue with the source's message
// information; without fKeepRecips (or with another store type) it has no recipients. The
// copy is stored at once with WQ_STATUS_BUILDING, hidden from every task, so that it owns its
// blocks and has a note id; saving it stores its real status. Copy a message whose blocks are
// stored (a saved message, or one stored with its streams closed).
QSTATUS WQSCloneMsgStore(const WQMSG* src, WQMSG* dst, u16 fKeepRecips, u16 storeType,
                        const WQQUEUE* dstQueue);
// The same with the hidden copy committed without waiting for the disk: for a writer that
// syncs the queue's database before it releases the copy.
QSTATUS WQSCloneMsgStoreRelaxed(const WQMSG* src, WQMSG* dst, u16 fKeepRecips, u16 storeType,
                               const WQQUEUE* dstQueue);
// The same copy kept in memory only (no note id, nothing in the database) until its save
// stores it whole, relaxed, in one transaction: for a writer that keeps the source open and
// unchanged until then. A crash before the save leaves nothing of the copy.
QSTATUS WQSCloneMsgUnstored(const WQMSG* src, WQMSG* dst, u16 fKeepRecips, u16 storeType,
                           const WQQUEUE* dstQueue);

// --- Reading -------------------------------------------------------------------------------
// The message must be zeroed or closed before. A store version other than 3 or 4 gives
// WQ_ERR_STORE; the note is not changed.
QSTATUS WQSOpenMsgByIndex(const WQMSGLIST* list, u16 index, WQMSG* msg);
QSTATUS WQSOpenMsg(const WQMSGLIST* list, QDBNoteId id, WQMSG* msg);
// As WQSOpenMsgByIndex, reading in the same database transaction the first block of stream
// `stream` when it is at most WQS_FIRST_BLOCK_READ bytes: *retblock (the caller's to free, or
// MEMID_NONE when nothing was read) holds *retsize bytes, which its $FILE record lists as
// *retfilesize. WQSUseFirstBlock hands it to the stream once that is open.
inline constexpr u32 WQS_FIRST_BLOCK_READ = 16384;
QSTATUS WQSOpenMsgByIndexWithFirstBlock(const WQMSGLIST* list, u16 index, WQMSG* msg,
                                        const char* stream, MEMID* retblock, u32* retsize,
                                        u32* retfilesize);
// Makes *block (from WQSOpenMsgByIndexWithFirstBlock) the open stream's loaded block 0 when it
// holds exactly the bytes the stream's block list gives block 0; else frees it. *block is
// MEMID_NONE afterwards.
void WQSUseFirstBlock(WQMSG* msg, WQSDATASTREAM* stream, MEMID* block, u32 size, u32 filesize);
QSTATUS WQSCloseMsg(WQMSG* msg);   // without storing
QSTATUS WQSDeleteMsg(WQMSG* msg);  // deletes the note
// Lowers the retries left, writes WQSMsgInfo, WQSMsgSize and WQSRecipData again and stores
// the note (one transaction); closes it.
QSTATUS WQSUpdateAndCloseMsg(WQMSG* msg);
// The same without lowering the retries left (status changes, merges that count attempts
// themselves).
QSTATUS WQSSaveAndCloseMsg(WQMSG* msg);
// The same committed without waiting for the disk (QDB_STORE_RELAXED): for a change whose loss
// in a power cut is harmless, or that a synced store right after makes durable with it. A
// process killed after the return loses nothing.
QSTATUS WQSSaveAndCloseMsgRelaxed(WQMSG* msg);
// WQSSaveAndCloseMsg for count open messages of one queue, stored in one transaction (synced,
// or with relaxed committed without waiting for the disk, as WQSSaveAndCloseMsgRelaxed); when
// that store fails, each is stored on its own, and one that cannot be is closed unsaved. Every
// message is closed on return; the answer is the first failure. retstatus, when given, holds
// count statuses: what became of each message (ERR_NOTE_CONFLICT for one that another writer
// stored after it was opened, which may be opened, changed and stored again).
QSTATUS WQSSaveAndCloseMsgs(WQMSG* msgs, u32 count, QBOOL relaxed, QSTATUS* retstatus = nullptr);
QSTATUS WQSFreeMsgBuffers(WQMSG* msg);
// Stores the recipients `indexes` of queue note `id` as transmitted (state 3, reason 0) in its
// WQSRecipData, changing that item's value where it lies (the store writes that one row
// again) and committed without waiting for the disk (QDBDbSync makes it durable; a process
// killed after the return loses nothing). Nothing else of the note changes, and nothing is
// stored when every one is so already. `open`, when not 0, is a handle of that note opened
// before (it may then hold the change unstored: close it without storing it); when another
// writer stored the note after it was read, the note is read again and changed again, a few
// times over. Statuses of the note store as they come; WQ_ERR_CORRUPT for a WQSRecipData that
// does not hold the recipients.
QSTATUS WQSStoreRecipientsSent(const WQQUEUE* queue, QDBNote open, QDBNoteId id,
                               const u16* indexes, u32 count);

QSTATUS WQSGetRecipient(WQMSG* msg, u16 index, WQSRECIPIENT* retrecip);
QSTATUS WQSGetInbRecipient(WQMSG* msg, u16 index, WQSRECIPIENT* retrecip);
QSTATUS WQSGetOutbRecipient(WQMSG* msg, u16 index, WQSRECIPIENT* retrecip);
// The record in the private copy; changes are stored by WQSUpdateAndCloseMsg.
QSTATUS WQSGetRecipientData(WQMSG* msg, u16 index, WQSRECIPDATA** retdata);

// A number item as 32 bits: WQ_ERR_NO_NUMBER when absent.
QSTATUS WQSGetDWORD(WQMSG* msg, const char* name, u32* retvalue);
// A text item into buf of bufsize bytes, cut and always terminated; *retlength 0 when absent.
QSTATUS WQSGetText(WQMSG* msg, const char* name, char* buf, u32 bufsize, u32* retlength);

QSTATUS WQSOpenDataStream(WQMSG* msg, const char* name, WQSDATASTREAM* stream);
QSTATUS WQSCloseDataStream(WQSDATASTREAM* stream);
u32 WQSGetDataStreamPos(const WQSDATASTREAM* stream);
// WQS_SEEK_SET sets the position, any other mode adds value (modulo 2^32); a position at or
// past the end reads as the end.
void WQSSeekDataStream(WQSDATASTREAM* stream, u32 value, u16 mode);
// Copies up to wanted bytes from the read position; *retstate is WQS_STREAM_MORE when bytes
// remain, WQS_STREAM_END at the end.
QSTATUS WQSReadDataStream(WQMSG* msg, WQSDATASTREAM* stream, u16* retstate, void* buf, u32 wanted,
                         u32* retgot);
// The object of block k of a stream (store version 4); ERR_NO_SUCH_ITEM when there is none.
QSTATUS WQSReadDataStreamBlock(WQMSG* msg, const WQSDATASTREAM* stream, u32 block, u32* retid);
