// Note databases: files of notes (sets of named, typed items) with database objects, an
// access list and database information. Each database is an SQLite file in WAL mode with
// synchronous=FULL (FORMAT.md); every store is one committed, synced transaction, and several
// processes read and write one database at once.
//
// Paths: an absolute path, or a name relative to the data directory (QuillonDataDirectory(),
// else the current directory); '\' counts as '/', and when the exact name is absent a file
// whose name differs only in case is taken ("NAMES.QDB" finds names.qdb).
//
// Statuses: answers a caller tests for are returned without a log line: ERR_NOEXIST,
// ERR_DB_EXISTS, ERR_ITEM_NOT_FOUND, ERR_INVALID_NOTE, ERR_NOTE_DELETED, ERR_ACL_DUPLICATE,
// ERR_SPECIAL_ID, the typed item reads' ERR_ITEM_TYPE / ERR_ITEM_VALUE / ERR_LIST_INDEX, and
// ERR_DB_BUSY from QDBDbCompact (the caller retries). Every other failure is logged once, on
// the console, where it arises; callers pass it on without logging it again.
//
// Threads: calls on one database handle are serialised; a note handle is for one thread at a
// time.
//
// Handles belong to the process that made them. A child of fork() must not use its parent's
// handles (they answer ERR_DB_FORKED); it opens its own.
#pragma once

#include <cstdint>

#include "platform/common/status.h"
#include "platform/db/acl.h"
#include "platform/db/file_object.h"
#include "platform/db/idtable.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/db/object.h"
#include "platform/db/qdb_types.h"
#include "platform/db/textlist.h"

// Class word of an ordinary database (stored, not interpreted).
inline constexpr WORD DBCLASS_NOTEFILE = 0xFF01;

// QDBDbOpenExtended options.
inline constexpr WORD QDB_OPEN_PURGE = 0x0001;  // remove deletion stubs older than the interval
// Purge interval when the replication settings give no cut-off interval.
inline constexpr DWORD QDB_DEFAULT_PURGE_DAYS = 30;

// Database information: parts separated by '\n', each at most QDB_INFO_PART_MAX bytes.
inline constexpr WORD INFOPARSE_TITLE = 0;
inline constexpr WORD INFOPARSE_CATEGORIES = 1;
inline constexpr WORD INFOPARSE_CLASS = 2;         // template name
inline constexpr WORD INFOPARSE_DESIGN_CLASS = 3;  // inherits design from
inline constexpr WORD QDB_INFO_PARTS = 4;
inline constexpr WORD QDB_INFO_PART_MAX = 127;
inline constexpr WORD QDB_INFO_SIZE = 4 * (QDB_INFO_PART_MAX + 1);  // buffer incl. NUL

STATUS QDBDbOpen(const char* path, DBHANDLE* retdb);
STATUS QDBDbOpenExtended(const char* path, WORD options, DBHANDLE* retdb);
// Notes and ACLs taken from the database stay usable after it is closed.
STATUS QDBDbClose(DBHANDLE db);
// Makes a new empty database file. Without overwrite an existing file gives ERR_DB_EXISTS;
// with overwrite an existing database is replaced unless it is open (ERR_DB_BUSY). The file
// appears complete or not at all.
STATUS QDBDbCreate(const char* path, WORD dbclass, BOOL overwrite);
// Removes a database file with its companions; ERR_DB_BUSY while any handle has it open.
STATUS QDBDbDelete(const char* path);
// The absolute path of an open database.
STATUS QDBDbPathName(DBHANDLE db, char* retpath, WORD bufsize);

// Copies the notes of src whose class is in class_mask and that were stored at or after since
// (null: no limit) into dst as new notes, with their objects, in one transaction. A note that
// is the special note of its class in src becomes it in dst. options are stored nowhere.
STATUS QDBDbCopyExtended(DBHANDLE src, DBHANDLE dst, const TIMEDATE* since, WORD class_mask,
                         DWORD options, DWORD* retcopied);
// Creates path from a template: every non-document note, the template's information with
// its template name moved to "inherits from" and the title set, $TITLE of the icon note, and
// the template's access list. Nothing is left behind on failure.
STATUS QDBDbCreateFromTemplate(const char* template_path, const char* path, const char* title,
                               WORD dbclass);

// Database information text (up to QDB_INFO_SIZE - 1 bytes) and its parts.
STATUS QDBDbInfoGet(DBHANDLE db, char* retinfo /* QDB_INFO_SIZE */);
STATUS QDBDbInfoSet(DBHANDLE db, const char* info);
// Part `what` of an information text, bounded and NUL-terminated; empty when absent.
void QDBDbInfoParse(const char* info, WORD what, char* retpart, WORD bufsize);
// Replaces part `what` (newlines in text are dropped, cut to QDB_INFO_PART_MAX).
void QDBDbInfoModify(char* info /* QDB_INFO_SIZE */, WORD what, const char* text);

// Special notes: index is SPECIAL_ID_NOTE | class. ERR_SPECIAL_ID when there is none. The first
// icon-class note stored becomes the special icon note by itself.
STATUS QDBDbGetSpecialNoteID(DBHANDLE db, WORD index, NOTEID* retid);
STATUS QDBDbSetSpecialNoteID(DBHANDLE db, WORD index, NOTEID id);

STATUS QDBDbGetBuildVersion(DBHANDLE db, WORD* retbuild);
STATUS QDBDbGetClass(DBHANDLE db, WORD* retclass);
// Times of the last change of any note (data) and of any non-document note (design). They
// advance with every store or delete by any process and never repeat.
STATUS QDBDbModifiedTime(DBHANDLE db, TIMEDATE* retdata, TIMEDATE* retdesign);
STATUS QDBDbReplInfoGet(DBHANDLE db, REPLINFO* retinfo);
STATUS QDBDbReplInfoSet(DBHANDLE db, const REPLINFO* info);
// A new originator id for a note of this database (unique in it, never given again).
STATUS QDBDbGenerateOID(DBHANDLE db, ORIGINATORID* retoid);

// Removes deletion stubs stored before `before`; retpurged (may be null) gets their number.
STATUS QDBDbPurgeStubs(DBHANDLE db, const TIMEDATE* before, DWORD* retpurged);
// Compacts a database file in place (no handle may have it open: ERR_DB_BUSY). Sizes in bytes.
STATUS QDBDbCompact(const char* path, WORD options, std::uint64_t* retbefore,
                    std::uint64_t* retafter);

// Closes every handle of this process (databases, notes, ID tables, ACLs).
void QDBTerm();

// --- Summary access for searches and views -------------------------------------------------
// One item of a document's summary: name, flags, type word and the data after the type word.
struct QDBSummaryItem {
  const char* name;
  WORD flags;
  WORD type;
  const BYTE* data;
  DWORD length;
};
struct QDBSummary {
  NOTEID id;
  WORD note_class;
  TIMEDATE modified;
  const QDBSummaryItem* items;  // in item order; valid during the callback only
  DWORD count;
};
// A nonzero status ends the scan and is returned by QDBDbScanSummary.
using QDBSummaryCallback = STATUS (*)(void* ctx, const QDBSummary* note);
// Calls back for every live note whose class is in class_mask, in ascending note-id order,
// with its summary items (flag ITEM_SUMMARY), from one consistent snapshot of the database.
STATUS QDBDbScanSummary(DBHANDLE db, WORD class_mask, QDBSummaryCallback callback, void* ctx);
// The same with only the summary items of the names given (without case): a search that reads
// a few items fetches just those.
STATUS QDBDbScanSummaryItems(DBHANDLE db, WORD class_mask, const char* const* names, WORD count,
                             QDBSummaryCallback callback, void* ctx);
// The first item of that name (without case) in a summary, or nullptr.
const QDBSummaryItem* QDBSummaryFind(const QDBSummary* note, const char* name);
