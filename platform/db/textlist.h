// Text lists, the value of TYPE_TEXT_LIST items:
//   WORD count, WORD length[count], then the entries' bytes one after the other.
// A list "with prefix" starts with the WORD TYPE_TEXT_LIST (as an item value does).
// Lists in shared memory (ListAllocate, ListAddEntry) are platform blocks freed by OSMemFree.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

inline constexpr WORD LIST_MAX_ENTRIES = 0xFFFF;

// An empty list in a new shared-memory block of `type`; retsize gets its byte size.
STATUS ListAllocate(WORD type, BOOL prefix, DHANDLE* retlist, DWORD* retsize);
// Inserts an entry at index (0 .. count; count appends); *size is updated.
STATUS ListAddEntry(DHANDLE list, BOOL prefix, DWORD* size, WORD index, const char* text,
                    WORD length);

// Reads of a list in memory of `size` bytes (the bounds are checked against size).
// ERR_ITEM_VALUE when the list does not fit its size.
STATUS ListGetNumEntries(const void* list, BOOL prefix, DWORD size, WORD* retcount);
// Entry index: *rettext points into the list (not NUL-terminated). ERR_LIST_INDEX past the end.
STATUS ListGetText(const void* list, BOOL prefix, DWORD size, WORD index, const char** rettext,
                   WORD* retlength);
// Bytes the list takes by its own counts (with the prefix when it has one).
STATUS ListGetSize(const void* list, BOOL prefix, DWORD size, DWORD* retsize);
