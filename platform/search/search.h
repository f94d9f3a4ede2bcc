// Database search: the notes of a database whose summary items satisfy a compiled selection
// formula (platform/formula), in ascending note-id order, from one consistent snapshot.
// The formula is evaluated by this process over the summary items, never turned into SQL,
// note by note as the scan reads them: a caller that stops early has read no further, and
// memory goes with the notes a callback keeps, not with the size of the database.
#pragma once

#include "platform/db/db.h"
#include "platform/formula/formula.h"

// Match flags handed to the callback.
inline constexpr u16 QDB_SEARCH_MATCH = 0x0001;  // the note satisfies the formula

// Called for every matching note with QDB_SEARCH_MATCH; a nonzero status ends the search and is
// what QDBSearch returns (so a caller may stop a full list with its own status).
using QDBSearchCallback = QSTATUS (*)(void* ctx, QDBNoteId id, u16 match_flags);

// Searches the live notes whose class is in class_mask (QDB_CLASS_DOCUMENT for documents
// only). FORMULA_NONE selects every note. An item a formula names is read from the note's
// summary items: numbers, texts and text lists compare; an item of another type is present
// (@IsAvailable) but equals nothing. ERR_BAD_HANDLE (logged) for an unknown formula handle.
QSTATUS QDBSearch(QDBDatabase db, FormulaId formula, u16 class_mask, QDBSearchCallback callback,
                 void* ctx);
// The same, over the notes after note id `after` only (0: all): the notes before it are not read.
QSTATUS QDBSearchAfter(QDBDatabase db, FormulaId formula, u16 class_mask, QDBNoteId after,
                       QDBSearchCallback callback, void* ctx);
