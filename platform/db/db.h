// Note databases: files of notes (sets of named, typed items) with database objects, an
// access list and database information. Each database is an SQLite file in WAL mode with
// synchronous=NORMAL and our own sync of the WAL after every commit (FORMAT.md); every store
// is one committed, synced transaction, and several processes read and write one database
// at once.
//
// Paths: an absolute path, or a name relative to the data directory (QuillonDataDirectory(),
// else the current directory); '\' counts as '/', and when the exact name is absent a file
// whose name differs only in case is taken ("NAMES.QDB" finds names.qdb).
//
// Statuses: answers a caller tests for are returned without a log line: ERR_FILE_MISSING,
// ERR_DB_EXISTS, ERR_NO_SUCH_ITEM, ERR_INVALID_NOTE, ERR_DELETED_NOTE, ERR_ACL_DUPLICATE,
// ERR_NO_SPECIAL_NOTE, the typed item reads' ERR_ITEM_TYPE / ERR_ITEM_VALUE / ERR_LIST_INDEX, and
// ERR_DB_BUSY from QDBDbCompact (the caller retries). Every other failure is logged once, on
// the console, where it arises; callers pass it on without logging it again.
//
// Durability: a call that changes the database returns once its commit is on the disk. When
// the sync of the WAL fails after the COMMIT, the change has still been made (every reader sees
// it), so it is never reported as not made: the layer copies the whole WAL into the database
// file by a checkpoint that syncs both files, and the call answers NOERROR when that
// succeeds. When it fails too, the call answers ERR_DB_NOT_DURABLE (logged): the change is made
// (a stored note has its id) but the disk may not keep it, and the handle is marked failed:
// every later write on it answers ERR_DB_IO until the database is opened again. So a failed
// sync never reports a stored message as not stored (its sender would send it again), and a
// disk that keeps failing takes no more messages into that database.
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
inline constexpr u16 QDB_DBCLASS_ORDINARY = 0xFF01;

// QDBDbOpenExtended options.
inline constexpr u16 QDB_OPEN_PURGE = 0x0001;  // remove deletion stubs older than the interval
// Purge interval when the replication settings give no cut-off interval.
inline constexpr u32 QDB_DEFAULT_PURGE_DAYS = 30;

// Database information: parts separated by '\n', each at most QDB_INFO_PART_MAX bytes.
inline constexpr u16 QDB_INFO_TITLE = 0;
inline constexpr u16 QDB_INFO_CATEGORIES = 1;
inline constexpr u16 QDB_INFO_TEMPLATE = 2;         // template name
inline constexpr u16 QDB_INFO_INHERITS = 3;  // inherits design from
inline constexpr u16 QDB_INFO_PARTS = 4;
inline constexpr u16 QDB_INFO_PART_MAX = 127;
inline constexpr u16 QDB_INFO_SIZE = 4 * (QDB_INFO_PART_MAX + 1);  // buffer incl. NUL

QSTATUS QDBDbOpen(const char* path, QDBDatabase* retdb);
QSTATUS QDBDbOpenExtended(const char* path, u16 options, QDBDatabase* retdb);
// Notes and ACLs taken from the database stay usable after it is closed.
QSTATUS QDBDbClose(QDBDatabase db);
// With defer, the checkpoints that this handle's commits owe wait for QDBDbRunOwedCheckpoint
// instead of running inside the store call: a server answers its client first.
QSTATUS QDBDbDeferCheckpoints(QDBDatabase db, QBOOL defer);
QSTATUS QDBDbRunOwedCheckpoint(QDBDatabase db);
// Makes every commit so far durable (relaxed stores included): returns once the WAL has been
// synced after the call; ERR_DB_NOT_DURABLE as for a store (see FORMAT.md, Durability).
QSTATUS QDBDbSync(QDBDatabase db);
// Gives the page cache of the handle's connections back, for a process that goes idle.
QSTATUS QDBDbReleaseMemory(QDBDatabase db);
// Makes a new empty database file. Without overwrite an existing file gives ERR_DB_EXISTS;
// with overwrite an existing database is replaced unless it is open (ERR_DB_BUSY). The file
// appears complete or not at all.
QSTATUS QDBDbCreate(const char* path, u16 dbclass, QBOOL overwrite);
// Removes a database file with its companions; ERR_DB_BUSY while any handle has it open.
QSTATUS QDBDbDelete(const char* path);
// The absolute path of an open database.
QSTATUS QDBDbPathName(QDBDatabase db, char* retpath, u16 bufsize);

// Copies the notes of src whose class is in class_mask and that were stored at or after since
// (null: no limit) into dst as new notes, with their objects, in one transaction. A note that
// is the special note of its class in src becomes it in dst. options are stored nowhere.
QSTATUS QDBDbCopyExtended(QDBDatabase src, QDBDatabase dst, const TIMEDATE* since, u16 class_mask,
                         u32 options, u32* retcopied);
// Creates path from a template: every non-document note, the template's information with
// its template name moved to "inherits from" and the title set, $TITLE of the icon note, and
// the template's access list. Nothing is left behind on failure.
QSTATUS QDBDbCreateFromTemplate(const char* template_path, const char* path, const char* title,
                               u16 dbclass);

// Database information text (up to QDB_INFO_SIZE - 1 bytes) and its parts.
QSTATUS QDBDbInfoGet(QDBDatabase db, char* retinfo /* QDB_INFO_SIZE */);
QSTATUS QDBDbInfoSet(QDBDatabase db, const char* info);
// Keeps every object of this open database in its file, none in files beside it: for a
// database that is carried whole as one file (an encapsulated note sent as a MIME part).
QSTATUS QDBDbKeepObjectsInside(QDBDatabase db);
// Part `what` of an information text, bounded and NUL-terminated; empty when absent.
void QDBDbInfoParse(const char* info, u16 what, char* retpart, u16 bufsize);
// Replaces part `what` (newlines in text are dropped, cut to QDB_INFO_PART_MAX).
void QDBDbInfoModify(char* info /* QDB_INFO_SIZE */, u16 what, const char* text);

// Special notes: index is QDB_SPECIAL_INDEX | class. ERR_NO_SPECIAL_NOTE when there is none. The first
// icon-class note stored becomes the special icon note by itself.
QSTATUS QDBDbGetSpecialNoteID(QDBDatabase db, u16 index, QDBNoteId* retid);
QSTATUS QDBDbSetSpecialNoteID(QDBDatabase db, u16 index, QDBNoteId id);

QSTATUS QDBDbGetBuildVersion(QDBDatabase db, u16* retbuild);
QSTATUS QDBDbGetClass(QDBDatabase db, u16* retclass);
// Times of the last change of any note (data) and of any non-document note (design). They
// advance with every store or delete by any process and never repeat.
QSTATUS QDBDbModifiedTime(QDBDatabase db, TIMEDATE* retdata, TIMEDATE* retdesign);
QSTATUS QDBDbReplicationGet(QDBDatabase db, QDBReplication* retinfo);
QSTATUS QDBDbReplicationSet(QDBDatabase db, const QDBReplication* info);
// A new originator id for a note of this database (unique in it, never given again).
QSTATUS QDBDbNewIdentity(QDBDatabase db, QDBNoteIdentity* retoid);

// Removes deletion stubs stored before `before`; retpurged (may be null) gets their number.
QSTATUS QDBDbPurgeStubs(QDBDatabase db, const TIMEDATE* before, u32* retpurged);
// Compacts a database file in place (no handle may have it open: ERR_DB_BUSY). Sizes in bytes.
QSTATUS QDBDbCompact(const char* path, u16 options, std::uint64_t* retbefore,
                    std::uint64_t* retafter);

// Closes every handle of this process (databases, notes, ID tables, ACLs).
void QDBTerm();

// --- Summary access for searches and views -------------------------------------------------
// One item of a document's summary: name, flags, type word and the data after the type word.
struct QDBSummaryItem {
  const char* name;
  u16 flags;
  u16 type;
  const u8* data;
  u32 length;
};
struct QDBSummary {
  QDBNoteId id;
  u16 note_class;
  TIMEDATE modified;
  const QDBSummaryItem* items;  // in item order; valid during the callback only
  u32 count;
};
// A nonzero status ends the scan and is returned by QDBDbScanSummary.
using QDBSummaryCallback = QSTATUS (*)(void* ctx, const QDBSummary* note);
// Calls back for every live note whose class is in class_mask, in ascending note-id order,
// with its summary items (flag QDB_ITEM_SUMMARY), from one consistent snapshot of the database.
// The notes are read as the scan goes, one at a time: a callback that stops the scan early has
// read no further, and the scan holds one note's items, whatever the size of the database.
// Callbacks may use the database, this handle included (the scan reads on a connection of its
// own); changes they make are not in the scan's snapshot.
QSTATUS QDBDbScanSummary(QDBDatabase db, u16 class_mask, QDBSummaryCallback callback, void* ctx);
// The same with only the summary items of the names given (without case): a search that reads
// a few items fetches just those.
QSTATUS QDBDbScanSummaryItems(QDBDatabase db, u16 class_mask, const char* const* names, u16 count,
                             QDBSummaryCallback callback, void* ctx);
// The same two, starting after note id `after` (0: from the first note): a caller that takes a
// database in lists goes on after the last id of its previous list without reading the notes
// before it again. Note ids only grow, so a note stored since that list is still found.
QSTATUS QDBDbScanSummaryAfter(QDBDatabase db, u16 class_mask, QDBNoteId after,
                              QDBSummaryCallback callback, void* ctx);
QSTATUS QDBDbScanSummaryItemsAfter(QDBDatabase db, u16 class_mask, QDBNoteId after,
                                   const char* const* names, u16 count,
                                   QDBSummaryCallback callback, void* ctx);
// The first item of that name (without case) in a summary, or nullptr.
const QDBSummaryItem* QDBSummaryFind(const QDBSummary* note, const char* name);
