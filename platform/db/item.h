// Items of an open note: name (at most 255 bytes, compared without ASCII case), flags, type
// word and value. Several items may share a name; they keep the order they were appended in.
// Values are not capped at 64 KB. A value as stored in memory is its type word followed by
// the data; lengths reported for values include the type word.
//
// BLOCKIDs of items stay valid until the item is deleted or the note closed.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

// QDBItemAppendTextList length meaning "NUL-terminated".
inline constexpr WORD QDB_TEXT_NUL = 0xFFFF;

// Appends an item; value is the data without the type word.
STATUS QDBItemAppend(NOTEHANDLE note, WORD flags, const char* name, WORD type, const void* value,
                     DWORD length);
// Appends an item whose value (type word first) is in a shared-memory block; on success the
// note takes the block over and frees it, on failure the caller still owns it.
STATUS QDBItemAppendObject(NOTEHANDLE note, WORD flags, const char* name, DHANDLE value_block,
                           DWORD length);
// Appends an item whose value (type word first) is at a BLOCKID: another note's item is
// copied; a shared-memory block is taken over on success like QDBItemAppendObject.
STATUS QDBItemAppendByBLOCKID(NOTEHANDLE note, WORD flags, const char* name, BLOCKID value,
                              DWORD length);
// Appends a copy of another note's item (name, flags, type and value).
STATUS QDBItemCopy(NOTEHANDLE note, BLOCKID item);

// Replace-or-create: every item of the name goes, one summary item takes their place.
STATUS QDBItemSetText(NOTEHANDLE note, const char* name, const char* text, DWORD length);
STATUS QDBItemSetNumber(NOTEHANDLE note, const char* name, const double* number);
STATUS QDBItemSetTime(NOTEHANDLE note, const char* name, const TIMEDATE* time);
// A summary text list item with one entry (any items of the name go first).
STATUS QDBItemCreateTextList(NOTEHANDLE note, const char* name, const char* text, WORD length);
// Adds an entry to the first text list item of the name (made when absent). length may be
// QDB_TEXT_NUL. Without allow_duplicates an entry already in the list is not added again.
STATUS QDBItemAppendTextList(NOTEHANDLE note, const char* name, const char* text, WORD length,
                             BOOL allow_duplicates);

// Deletes every item of the name; ERR_ITEM_NOT_FOUND when there is none.
STATUS QDBItemDelete(NOTEHANDLE note, const char* name);
// Deletes one item found by QDBItemInfo/InfoNext/First/Next.
STATUS QDBItemDeleteByBLOCKID(NOTEHANDLE note, BLOCKID item);

// The first item of the name; ERR_ITEM_NOT_FOUND when none. Every output may be null.
STATUS QDBItemInfo(NOTEHANDLE note, const char* name, BLOCKID* retitem, WORD* rettype,
                   BLOCKID* retvalue, DWORD* retlength);
// The next item of the same name after prev (prev may have been deleted meanwhile).
STATUS QDBItemInfoNext(NOTEHANDLE note, BLOCKID prev, const char* name, BLOCKID* retitem,
                       WORD* rettype, BLOCKID* retvalue, DWORD* retlength);
// Walk over all items in order: ERR_ITEM_NOT_FOUND after the last.
STATUS QDBItemFirst(NOTEHANDLE note, BLOCKID* retitem);
STATUS QDBItemNext(NOTEHANDLE note, BLOCKID prev, BLOCKID* retitem);
// Name (bounded, NUL-terminated), flags, type and value of an item. Outputs may be null.
STATUS QDBItemQuery(NOTEHANDLE note, BLOCKID item, char* retname, WORD namesize, WORD* retflags,
                    WORD* rettype, BLOCKID* retvalue, DWORD* retlength);
BOOL QDBItemIsPresent(NOTEHANDLE note, const char* name);

// Address of the bytes at a BLOCKID (an item value: its type word), or nullptr when stale.
// The address of an item value holds until the note's items change.
void* OSLockBlock(BLOCKID block);
void OSUnlockBlock(BLOCKID block);

// Typed reads of the first item of a name: ERR_ITEM_NOT_FOUND when absent, ERR_ITEM_TYPE when
// of another type, ERR_ITEM_VALUE when malformed.
// Text of a text item or the first entry of a text list, cut to bufsize - 1 and always
// NUL-terminated; retlength (may be null) gets the bytes copied.
STATUS QDBItemGetText(NOTEHANDLE note, const char* name, char* buf, DWORD bufsize,
                      DWORD* retlength);
STATUS QDBItemGetNumber(NOTEHANDLE note, const char* name, double* retnumber);
// The number truncated toward zero and clamped to the LONG range (NaN: ERR_ITEM_VALUE).
STATUS QDBItemGetLong(NOTEHANDLE note, const char* name, LONG* retnumber);
STATUS QDBItemGetTime(NOTEHANDLE note, const char* name, TIMEDATE* rettime);
// Entries of a text list item (a text item counts as a list of one).
STATUS QDBItemGetTextListEntries(NOTEHANDLE note, const char* name, WORD* retcount);
STATUS QDBItemGetTextListEntry(NOTEHANDLE note, const char* name, WORD index, char* buf,
                               DWORD bufsize, DWORD* retlength);
// A user-data item: its format name (NUL-terminated, bounded) and its data, copied into buf
// up to bufsize bytes; retlength gets the full data length (buf may be null to ask for it).
STATUS QDBItemGetUserData(NOTEHANDLE note, const char* name, char* retformat, WORD formatsize,
                          void* buf, DWORD bufsize, DWORD* retlength);
