// Compound text: a rich-text record stream (platform/richtext/FORMAT.md, no type word) built
// in memory from the items of notes, and the rendering of a note with its form: the form's
// layout with the note's fields filled in, as a reader of the note sees it.
//
// A form is a design note (QDB_CLASS_FORM) named by its "$TITLE" text, whose "$Body" items
// hold its layout: records copied as they are, field regions (0xFFA9 subtype 6, the item name
// as its text, closed by 0xAA) replaced by the note's item, and hide-when regions (0xFFA9
// subtype 5, a selection formula as its text, closed by 0xAA) whose records are left out when
// the formula is true for the note (FORMAT.md, 2.6). A field becomes:
//   rich text       its records, item after item of the name
//   text, list      text runs in the current paragraph (list entries joined by ", "; each
//                   further line of a text a paragraph of its own)
//   number, time    its text
//   $FILE object    an attachment reference (0xFFAD) with the file name as both names
// An absent item renders as nothing. Texts are taken as platform text (QMCS).
//
// One thread per context; contexts are independent. Statuses: 0, ERR_BAD_ARGUMENT, ERR_NO_MEMORY,
// ERR_NO_SUCH_ITEM (546: the form has no layout), ERR_ITEM_VALUE (a layout or rich-text item
// the record reader refuses), or the status of a platform call.
#pragma once

#include <vector>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

struct CompoundText;
using CTHANDLE = CompoundText*;

// Region subtypes of form layouts.
inline constexpr u16 CT_REGION_HIDE_WHEN = 5;
inline constexpr u16 CT_REGION_FIELD = 6;

// A standalone context (no note and no item is given: the text is kept in memory).
QSTATUS CompoundTextCreate(QDBNote note, const char* item, CTHANDLE* retcontext);
// Appends the records of every item of the name (rich text as stored; a text item as
// paragraphs of text runs). ERR_NO_SUCH_ITEM when the note has none.
QSTATUS CompoundTextAssimilateItem(CTHANDLE context, QDBNote note, const char* item, u32 flags);
// Appends the note rendered with the form (0: with the layout the note carries in its own
// "$Body" items; ERR_NO_SUCH_ITEM when it carries none).
QSTATUS CompoundTextAddRenderedNote(CTHANDLE context, QDBNote note, QDBNote form, u32 flags);
// Hands the records over and frees the context. The text is always returned in memory here:
// *retname (when given) is set empty.
QSTATUS CompoundTextClose(CTHANDLE context, std::vector<u8>* retrecords, char* retname,
                          u16 namesize);
void CompoundTextDiscard(CTHANDLE context);
// Frees the hide-when formulas compiled for rendering (kept per process, per formula text).
void CompoundResetFormulaCache();

// The design note of the classes in class_mask whose "$TITLE" is name (case counts): 0 and
// its id, or ERR_NO_SUCH_ENTRY (1028) when there is none.
QSTATUS QIFFindDesignNoteByName(QDBDatabase db, const char* name, u16 class_mask,
                                QDBNoteId* retid);
