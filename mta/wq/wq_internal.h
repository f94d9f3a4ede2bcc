// Helpers shared by the files of the work-queue library.
#pragma once

#include <cstddef>

#include "mta/runtime/smls.h"
#include "mta/wq/wq.h"
#include "platform/db/db.h"

namespace wq {

// Server log type of the lines this library writes (failures).
inline constexpr u32 kLogFailure = SMLS_FAILURE;
// Room for an item name and its terminator.
inline constexpr std::size_t kItemNameSize = QDB_MAX_ITEM_NAME + 1;

// Logs a failure found by this library once (server log, through the task's logging package)
// and returns it marked as reported; a status reported before is returned as it is.
QSTATUS Fail(QSTATUS status, const char* where, const char* what);

inline bool IsOpen(const WQMSG* msg) { return msg != nullptr && msg->hNote != 0; }

// Deletes every item of the name; an absent item is no error.
QSTATUS DeleteItem(QDBNote note, const char* name);

// Item names built from a base and a number or a stream name.
void RecipItemName(char* buf, std::size_t size, u32 n);             // WQSRecip<n>
void BlockListName(char* buf, std::size_t size, const char* stream);  // WQSDSBArray<stream>
void BlockName(char* buf, std::size_t size, const char* stream, u32 block);  // <stream><k>

// Appends a user-data item: type word, length byte 32, the format name in 31 bytes, data.
QSTATUS AppendUserData(QDBNote note, const char* name, const char* format, u16 formatlen,
                      const void* data, u32 length);
// Sets the one item of the name to a value (data: after the type word): in place when there
// is exactly one with that type, those flags and as many bytes, else every item of the name
// goes and the new one is appended. In place, a store rewrites that item alone; a delete and
// an append move it behind the note's later items, and the store rewrites each of them.
QSTATUS PutItem(QDBNote note, const char* name, u16 flags, u16 type, const void* data, u32 length);
// PutItem of a user-data value as AppendUserData builds it.
QSTATUS PutUserData(QDBNote note, const char* name, const char* format, u16 formatlen,
                    const void* data, u32 length);
// The stored array of a user-data item as a dynamic array of its own (a new block of
// blocktype whose handle word names it). ERR_NO_SUCH_ITEM when absent (not logged);
// WQ_ERR_CORRUPT when the image does not fit the value or has another entry size (0: any).
QSTATUS LoadArray(QDBNote note, const char* name, u16 blocktype, u32 entrySize,
                 DARRAY** retarray, const char* where);
// The text list of an item, without its type word, in a new block of blocktype; checked to
// be a whole list. ERR_NO_SUCH_ITEM when absent (not logged).
QSTATUS LoadList(QDBNote note, const char* name, u16 blocktype, MEMID* retlist, u32* retsize,
                u16* retcount, const char* where);
// Entries of a list block without type word (0 for MEMID_NONE); WQ_ERR_CORRUPT when damaged.
QSTATUS ListCount(MEMID list, u32 size, u16* retcount, const char* where);
// A new memory block of blocktype holding a copy of length bytes (one byte for none).
QSTATUS NewBlock(u16 blocktype, const void* data, u32 length, MEMID* rethandle,
                const char* where);
// An empty recipient list (no type word) in a new block.
QSTATUS NewList(MEMID* retlist, u32* retsize, const char* where);
// A copy of a memory block in a new block of blocktype.
QSTATUS CopyBlock(MEMID from, u16 blocktype, MEMID* retcopy, const char* where);
// Frees a block or an array and clears the caller's handle; FALSE when the platform refuses.
bool FreeBlock(MEMID* handle);
bool DestroyArray(DARRAY** array);

// Total bytes of a stream by its stored block list; 0 when the note has none.
QSTATUS StoredStreamTotal(QDBNote note, const char* stream, u32* rettotal);
// The head of WQSMsgInfo: its length byte and the format name "i".
void SetInfoHead(WQSMSGINFO* info);
// The $FILE item of block k of a stream (found by its stored file name) and its record;
// ERR_NO_SUCH_ITEM when there is none.
QSTATUS FindStreamBlock(QDBNote note, const char* stream, u32 k, QDBItemBlock* retitem,
                       QDBFileRecord* retrec);
// Removes the stream's $FILE blocks (every <stream><digits>) and its block list from the
// note; with fFreeObjects their objects are freed too (only for blocks this message wrote).
QSTATUS RemoveStreamBlocks(WQMSG* msg, const char* stream, bool fFreeObjects);

// Releases the streams' memory (writing buffers, read copies, cached blocks).
void ReleaseStream(WQSDATASTREAM* stream);
// Releases everything a message holds in memory; WQ_ERR_STORE when an array is refused.
QSTATUS ReleaseMessage(WQMSG* msg);
// Writes the store items of a message being written (WQSMsgInfo, WQSMsgSize, the recipient
// lists and records) after checking that they agree; the note is not stored.
QSTATUS WriteStoreItems(WQMSG* msg, const char* where);

// Frees a copy that could not be completed and deletes its hidden placeholder note.
void DropCopy(WQMSG* msg);

}  // namespace wq
