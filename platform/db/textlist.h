// Text lists, the value of QDB_TYPE_TEXT_LIST items:
//   u16 count, u16 length[count], then the entries' bytes one after the other.
// A list "with prefix" starts with the u16 QDB_TYPE_TEXT_LIST (as an item value does).
// Lists in shared memory (ListAllocate, ListAddEntry) are platform blocks freed by OSMemFree.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

inline constexpr u16 LIST_MAX_ENTRIES = 0xFFFF;

// An empty list in a new shared-memory block of `type`; retsize gets its byte size.
QSTATUS ListAllocate(u16 type, QBOOL prefix, MEMID* retlist, u32* retsize);
// Inserts an entry at index (0 .. count; count appends); *size is updated.
QSTATUS ListAddEntry(MEMID list, QBOOL prefix, u32* size, u16 index, const char* text,
                    u16 length);

// Reads of a list in memory of `size` bytes (the bounds are checked against size).
// ERR_ITEM_VALUE when the list does not fit its size.
QSTATUS ListEntryCount(const void* list, QBOOL prefix, u32 size, u16* retcount);
// Entry index: *rettext points into the list (not NUL-terminated). ERR_LIST_INDEX past the end.
QSTATUS ListGetText(const void* list, QBOOL prefix, u32 size, u16 index, const char** rettext,
                   u16* retlength);
// Bytes the list takes by its own counts (with the prefix when it has one).
QSTATUS ListSize(const void* list, QBOOL prefix, u32 size, u32* retsize);
