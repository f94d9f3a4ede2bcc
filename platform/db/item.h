// Items of an open note: name (at most 255 bytes, compared without ASCII case), flags, type
// word and value. Several items may share a name; they keep the order they were appended in.
// Values are not capped at 64 KB. A value as stored in memory is its type word followed by
// the data; lengths reported for values include the type word.
//
// item blocks of items stay valid until the item is deleted or the note closed.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

// QDBItemAppendTextList length meaning "NUL-terminated".
inline constexpr u16 QDB_TEXT_NUL = 0xFFFF;

// Appends an item; value is the data without the type word.
QSTATUS QDBItemAppend(QDBNote note, u16 flags, const char* name, u16 type, const void* value,
                     u32 length);
// Appends an item whose value (type word first) is in a shared-memory block; on success the
// note takes the block over and frees it, on failure the caller still owns it.
QSTATUS QDBItemAppendObject(QDBNote note, u16 flags, const char* name, MEMID value_block,
                           u32 length);
// Appends an item whose value (type word first) is at a QDBItemBlock: another note's item is
// copied; a shared-memory block is taken over on success like QDBItemAppendObject.
QSTATUS QDBItemAppendByBLOCKID(QDBNote note, u16 flags, const char* name, QDBItemBlock value,
                              u32 length);
// Appends a copy of another note's item (name, flags, type and value).
QSTATUS QDBItemCopy(QDBNote note, QDBItemBlock item);

// Replace-or-create: every item of the name goes, one summary item takes their place.
QSTATUS QDBItemSetText(QDBNote note, const char* name, const char* text, u32 length);
QSTATUS QDBItemSetNumber(QDBNote note, const char* name, const double* number);
QSTATUS QDBItemSetTime(QDBNote note, const char* name, const TIMEDATE* time);
// Replace in place: the first item of the name takes the flags, type and value where it stands
// (its item block stays valid), the other items of the name go; appended when there is none.
// A note stored again writes only the rows that changed, and an item that keeps its place
// does not shift every item after it.
QSTATUS QDBItemReplace(QDBNote note, u16 flags, const char* name, u16 type, const void* value,
                      u32 length);
// A summary text list item with one entry (any items of the name go first).
QSTATUS QDBItemCreateTextList(QDBNote note, const char* name, const char* text, u16 length);
// Adds an entry to the first text list item of the name (made when absent). length may be
// QDB_TEXT_NUL. Without allow_duplicates an entry already in the list is not added again.
QSTATUS QDBItemAppendTextList(QDBNote note, const char* name, const char* text, u16 length,
                             QBOOL allow_duplicates);

// Deletes every item of the name; ERR_NO_SUCH_ITEM when there is none.
QSTATUS QDBItemDelete(QDBNote note, const char* name);
// Deletes one item found by QDBItemInfo/InfoNext/First/Next.
QSTATUS QDBItemDeleteByBlock(QDBNote note, QDBItemBlock item);

// The first item of the name; ERR_NO_SUCH_ITEM when none. Every output may be null.
QSTATUS QDBItemInfo(QDBNote note, const char* name, QDBItemBlock* retitem, u16* rettype,
                   QDBItemBlock* retvalue, u32* retlength);
// The next item of the same name after prev (prev may have been deleted meanwhile).
QSTATUS QDBItemInfoNext(QDBNote note, QDBItemBlock prev, const char* name, QDBItemBlock* retitem,
                       u16* rettype, QDBItemBlock* retvalue, u32* retlength);
// Walk over all items in order: ERR_NO_SUCH_ITEM after the last.
QSTATUS QDBItemFirst(QDBNote note, QDBItemBlock* retitem);
QSTATUS QDBItemNext(QDBNote note, QDBItemBlock prev, QDBItemBlock* retitem);
// Name (bounded, NUL-terminated), flags, type and value of an item. Outputs may be null.
QSTATUS QDBItemQuery(QDBNote note, QDBItemBlock item, char* retname, u16 namesize, u16* retflags,
                    u16* rettype, QDBItemBlock* retvalue, u32* retlength);
QBOOL QDBItemIsPresent(QDBNote note, const char* name);

// Address of the bytes at a QDBItemBlock (an item value: its type word), or nullptr when stale.
// The address of an item value holds until the note's items change.
void* OSLockBlock(QDBItemBlock block);
void OSUnlockBlock(QDBItemBlock block);

// Typed reads of the first item of a name: ERR_NO_SUCH_ITEM when absent, ERR_ITEM_TYPE when
// of another type, ERR_ITEM_VALUE when malformed.
// Text of a text item or the first entry of a text list, cut to bufsize - 1 and always
// NUL-terminated; retlength (may be null) gets the bytes copied.
QSTATUS QDBItemGetText(QDBNote note, const char* name, char* buf, u32 bufsize,
                      u32* retlength);
QSTATUS QDBItemGetNumber(QDBNote note, const char* name, double* retnumber);
// The number truncated toward zero and clamped to the i32 range (NaN: ERR_ITEM_VALUE).
QSTATUS QDBItemGetLong(QDBNote note, const char* name, i32* retnumber);
QSTATUS QDBItemGetTime(QDBNote note, const char* name, TIMEDATE* rettime);
// Entries of a text list item (a text item counts as a list of one).
QSTATUS QDBItemGetTextListEntries(QDBNote note, const char* name, u16* retcount);
QSTATUS QDBItemGetTextListEntry(QDBNote note, const char* name, u16 index, char* buf,
                               u32 bufsize, u32* retlength);
// A user-data item: its format name (NUL-terminated, bounded) and its data, copied into buf
// up to bufsize bytes; retlength gets the full data length (buf may be null to ask for it).
QSTATUS QDBItemGetUserData(QDBNote note, const char* name, char* retformat, u16 formatsize,
                          void* buf, u32 bufsize, u32* retlength);
