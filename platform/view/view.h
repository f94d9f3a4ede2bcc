// Views and directory lookups: the named views the system opens (the directory views of
// names.qdb and the views of the MTA tables database), computed by this layer from the
// documents' summary items, with their keys and sort order (view_table.cpp).
//
// View notes: the standard views are not stored in the database. VIEWFindDesignNote
// first looks for a stored design note of that title; when there is none and the name is a
// standard view, it answers the view's fixed id (VIEW_ID_BASE + n, the same in every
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
// Freshness: a collection is rebuilt when the database changed (its data-modified time, or
// the held one: VIEWHoldModifiedTime) at VIEWFindKey and at a read from position 0; a read
// further on keeps the entries the reading started with, so positions stay meaningful. Built
// entries are kept per database file in this process and shared by collections and lookups
// until the file changes.
//
// Statuses without a log line (answers a caller tests for): ERR_NO_SUCH_ENTRY (no design note,
// no entry of that key), ERR_NO_SUCH_ITEM and ERR_ITEM_TYPE from the value reads. Every
// other failure is logged once where it arises.
#pragma once

#include <string>
#include <vector>

#include "platform/db/db.h"

using VIEWCollection = u32;
inline constexpr VIEWCollection VIEW_NONE = 0;

// Ids answered for the standard views (not note ids of the database).
inline constexpr QDBNoteId VIEW_ID_BASE = 0xFFFE0000;
// Entries one read gives at most.
inline constexpr u16 VIEW_MAX_READ = 4095;
// VIEWRead signal: entries follow the ones just read.
inline constexpr u16 VIEW_MORE = 0x0001;
// Item a design note's title is read from: a text or text list, each entry "name|alias|...".
inline constexpr const char* VIEW_TITLE_ITEM = "$TITLE";

// The design note (any class in class_mask but documents) whose title or one of its aliases
// is `name`, without case and with enclosing parentheses ignored ("($Users)" = "$Users"); else
// the id of the standard view of that name when class_mask has QDB_CLASS_VIEW; else
// ERR_NO_SUCH_ENTRY. The lowest note id wins when several stored notes share a title. Titles are
// read from the summary ($TITLE written by QDBItemSetText or as a summary list).
QSTATUS VIEWFindDesignNote(QDBDatabase db, const char* name, u16 class_mask, QDBNoteId* retid);

// Opens the collection of a view note id; the database handle must stay open while the
// collection is used. ERR_VIEW_NOT_SUPPORTED for a view the layer does not compute.
QSTATUS VIEWOpen(QDBDatabase db, QDBNoteId view_id, VIEWCollection* retcoll);
QSTATUS VIEWClose(VIEWCollection coll);
// Entries of the collection as last built (at open, a key find or a read from position 0).
QSTATUS VIEWCount(VIEWCollection coll, u32* retcount);

// Reads up to `count` (at most VIEW_MAX_READ; more is cut to it) note ids in view order from
// *position (0 = from the start), which is advanced past the entries read. retids has room
// for count ids. *retsignal gets VIEW_MORE when entries remain after these.
QSTATUS VIEWRead(VIEWCollection coll, u32* position, u16 count, QDBNoteId* retids, u16* retcount,
                      u16* retsignal);

// The value of one summary item, as the document holds it: its type word and the data after
// it. QDB_TYPE_ERROR with no data: the document has no such summary item.
struct VIEWValue {
  u16 type = QDB_TYPE_ERROR;
  std::vector<u8> data;
};
// An entry with all summary items of its document, in item order.
struct VIEWEntry {
  QDBNoteId id = QDB_NO_NOTE;
  std::vector<std::string> names;
  std::vector<VIEWValue> values;
};
// Like VIEWRead, with the summary values; *entries is replaced by the entries read.
QSTATUS VIEWReadSummaries(VIEWCollection coll, u32* position, u16 count,
                             std::vector<VIEWEntry>* entries, u16* retsignal);
// The summary value of an item (first of that name, without case), or nullptr.
const VIEWValue* VIEWEntryFind(const VIEWEntry* entry, const char* item);

// The entries whose key equals `key` (without case; a hierarchical name in either form; a
// number for a view with a number key) are consecutive: *retposition is the first,
// *retcount how many. Read them with VIEWRead from that position. ERR_NO_SUCH_ENTRY when
// none (also for an empty key).
QSTATUS VIEWFindKey(VIEWCollection coll, const char* key, u32* retposition, u32* retcount);

// Reads of a value. Text: a text item, or the first entry of a text list; cut to bufsize - 1
// bytes and NUL-terminated; retlength (may be null) gets the bytes copied. Lists: a text
// counts as a list of one. ERR_NO_SUCH_ITEM for an absent value, ERR_ITEM_TYPE for another
// type, ERR_ITEM_VALUE for a malformed one, ERR_LIST_INDEX past the last entry.
QSTATUS VIEWValueText(const VIEWValue* value, char* buf, u32 bufsize, u32* retlength);
QSTATUS VIEWValueTextCount(const VIEWValue* value, u16* retcount);
QSTATUS VIEWValueTextAt(const VIEWValue* value, u16 index, char* buf, u32 bufsize,
                                u32* retlength);
QSTATUS VIEWValueNumber(const VIEWValue* value, double* retnumber);
QSTATUS VIEWValueTime(const VIEWValue* value, TIMEDATE* rettime);

// --- Directory lookups --------------------------------------------------------------------
// One document found by VIEWLookupNames: its note id and the asked items, in the order asked.
struct NAMEMatch {
  QDBNoteId id = QDB_NO_NOTE;
  std::vector<VIEWValue> items;
};
// Every document of the view whose key equals `key` (as VIEWFindKey), each once, in view
// order, with the summary values of the items named (QDB_TYPE_ERROR where a document lacks one).
// The key is compared as a value, never put into any query or formula text. No match is
// NOERROR with an empty result.
QSTATUS VIEWLookupNames(QDBDatabase db, const char* view, const char* key, const char* const* items,
                  u16 item_count, std::vector<NAMEMatch>* matches);

// Holding a database's modified time, for a caller that makes a run of lookups (outxlat
// routes every recipient of a pass): from VIEWHoldModifiedTime until the matching
// VIEWReleaseModifiedTime, the freshness tests of db's views (and of the router's answers
// over db) take the time read at the hold instead of reading the database at every lookup.
// A change stored meanwhile is seen at the first lookup after the release or the next hold.
// Holds of one database nest; a failure to read the time is returned (logged by the
// database layer) and holds nothing.
QSTATUS VIEWHoldModifiedTime(QDBDatabase db);
void VIEWReleaseModifiedTime(QDBDatabase db);
// The held time of db into *retmodified (may be null); false when db is not held.
bool VIEWHeldModifiedTime(QDBDatabase db, TIMEDATE* retmodified);

// Closes every collection of this process and forgets the built entries (and the holds).
void VIEWTerm();
