// Views and directory lookups: the named views the system opens (the directory views of
// names.qdb and the views of the MTA tables database), computed by this layer from the
// documents' summary items, with their keys and sort order (view_table.cpp).
//
// View notes: the standard views are not stored in the database. QIFFindDesignNoteByName
// first looks for a stored design note of that title; when there is none and the name is a
// standard view, it answers the view's fixed id (QIF_VIEW_NOTEID_BASE + n, the same in every
// database and every process). So finding a view writes nothing and never moves the
// database's modified time, which the configuration-change test watches. A stored view note
// whose title names a standard view opens as that view; any other stored view gives
// ERR_VIEW_NOT_SUPPORTED.
//
// A collection is the view's entries sorted by key (without case), ties in note-id order.
// A document lacking every key item is an entry with an empty key, sorted first. A view with
// several key items (or a key item holding a list) has one entry per distinct key of a
// document: a person found by full name and by short name is two entries of one note id.
// Keys that are hierarchical names ("CN=Ann Lee/O=Acme") compare by their abbreviated form
// ("Ann Lee/Acme"), so either spelling finds the document.
//
// Freshness: a collection is rebuilt when the database changed (its data-modified time) at
// QIFFindByKey and at a read from position 0; a read further on keeps the entries the reading
// started with, so positions stay meaningful. Built entries are kept per database file in
// this process and shared by collections and lookups until the file changes.
//
// Statuses without a log line (answers a caller tests for): ERR_NOT_FOUND (no design note,
// no entry of that key), ERR_ITEM_NOT_FOUND and ERR_ITEM_TYPE from the value reads. Every
// other failure is logged once where it arises.
#pragma once

#include <string>
#include <vector>

#include "platform/db/db.h"

using QIFCollection = u32;
inline constexpr QIFCollection QIF_NO_COLLECTION = 0;

// Ids answered for the standard views (not note ids of the database).
inline constexpr QDBNoteId QIF_VIEW_NOTEID_BASE = 0xFFFE0000;
// Entries one read gives at most.
inline constexpr u16 QIF_MAX_READ = 4095;
// QIFReadEntries signal: entries follow the ones just read.
inline constexpr u16 QIF_MORE = 0x0001;
// Item a design note's title is read from: a text or text list, each entry "name|alias|...".
inline constexpr const char* QIF_TITLE_ITEM = "$TITLE";

// The design note (any class in class_mask but documents) whose title or one of its aliases
// is `name`, without case and with enclosing parentheses ignored ("($Users)" = "$Users"); else
// the id of the standard view of that name when class_mask has QDB_CLASS_VIEW; else
// ERR_NOT_FOUND. The lowest note id wins when several stored notes share a title. Titles are
// read from the summary ($TITLE written by QDBItemSetText or as a summary list).
QSTATUS QIFFindDesignNoteByName(QDBDatabase db, const char* name, u16 class_mask, QDBNoteId* retid);

// Opens the collection of a view note id; the database handle must stay open while the
// collection is used. ERR_VIEW_NOT_SUPPORTED for a view the layer does not compute.
QSTATUS QIFOpenCollection(QDBDatabase db, QDBNoteId view_id, QIFCollection* retcoll);
QSTATUS QIFCloseCollection(QIFCollection coll);
// Entries of the collection as last built (at open, a key find or a read from position 0).
QSTATUS QIFGetEntryCount(QIFCollection coll, u32* retcount);

// Reads up to `count` (at most QIF_MAX_READ; more is cut to it) note ids in view order from
// *position (0 = from the start), which is advanced past the entries read. retids has room
// for count ids. *retsignal gets QIF_MORE when entries remain after these.
QSTATUS QIFReadEntries(QIFCollection coll, u32* position, u16 count, QDBNoteId* retids, u16* retcount,
                      u16* retsignal);

// The value of one summary item, as the document holds it: its type word and the data after
// it. QDB_TYPE_ERROR with no data: the document has no such summary item.
struct QIFValue {
  u16 type = QDB_TYPE_ERROR;
  std::vector<u8> data;
};
// An entry with all summary items of its document, in item order.
struct QIFEntry {
  QDBNoteId id = QDB_NO_NOTE;
  std::vector<std::string> names;
  std::vector<QIFValue> values;
};
// Like QIFReadEntries, with the summary values; *entries is replaced by the entries read.
QSTATUS QIFReadSummaryEntries(QIFCollection coll, u32* position, u16 count,
                             std::vector<QIFEntry>* entries, u16* retsignal);
// The summary value of an item (first of that name, without case), or nullptr.
const QIFValue* QIFEntryFind(const QIFEntry* entry, const char* item);

// The entries whose key equals `key` (without case; a hierarchical name in either form; a
// number for a view with a number key) are consecutive: *retposition is the first,
// *retcount how many. Read them with QIFReadEntries from that position. ERR_NOT_FOUND when
// none (also for an empty key).
QSTATUS QIFFindByKey(QIFCollection coll, const char* key, u32* retposition, u32* retcount);

// Reads of a value. Text: a text item, or the first entry of a text list; cut to bufsize - 1
// bytes and NUL-terminated; retlength (may be null) gets the bytes copied. Lists: a text
// counts as a list of one. ERR_ITEM_NOT_FOUND for an absent value, ERR_ITEM_TYPE for another
// type, ERR_ITEM_VALUE for a malformed one, ERR_LIST_INDEX past the last entry.
QSTATUS QIFValueGetText(const QIFValue* value, char* buf, u32 bufsize, u32* retlength);
QSTATUS QIFValueGetTextListCount(const QIFValue* value, u16* retcount);
QSTATUS QIFValueGetTextListEntry(const QIFValue* value, u16 index, char* buf, u32 bufsize,
                                u32* retlength);
QSTATUS QIFValueGetNumber(const QIFValue* value, double* retnumber);
QSTATUS QIFValueGetTime(const QIFValue* value, TIMEDATE* rettime);

// --- Directory lookups --------------------------------------------------------------------
// One document found by QIFLookupNames: its note id and the asked items, in the order asked.
struct NAMEMatch {
  QDBNoteId id = QDB_NO_NOTE;
  std::vector<QIFValue> items;
};
// Every document of the view whose key equals `key` (as QIFFindByKey), each once, in view
// order, with the summary values of the items named (QDB_TYPE_ERROR where a document lacks one).
// The key is compared as a value, never put into any query or formula text. No match is
// NOERROR with an empty result.
QSTATUS QIFLookupNames(QDBDatabase db, const char* view, const char* key, const char* const* items,
                  u16 item_count, std::vector<NAMEMatch>* matches);

// Closes every collection of this process and forgets the built entries.
void QIFTerm();
