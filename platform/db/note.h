// Notes: an open note is a copy in this process's memory; QDBNoteUpdate stores it as one
// committed, synced transaction. A new note gets its id when first stored.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

// QDBNoteUpdate flags.
inline constexpr u16 QDB_STORE_FORCE = 0x0001;  // store even when stored by someone else since
// Commit without waiting for the disk, for records whose loss in a power cut is acceptable
// (the server's log lines); the next synced commit makes them durable with it.
inline constexpr u16 QDB_STORE_RELAXED = 0x0002;
// QDBNoteDelete flags.
inline constexpr u16 QDB_DELETE_NO_STUB = 0x0200;  // leave no deletion stub

// QDBNoteGetInfo / QDBNoteSetInfo selectors and what they point to.
inline constexpr u16 QDB_NOTE_DATABASE = 0;        // QDBDatabase
inline constexpr u16 QDB_NOTE_ID = 1;        // QDBNoteId
inline constexpr u16 QDB_NOTE_IDENTITY = 2;       // QDBNoteIdentity
inline constexpr u16 QDB_NOTE_CLASS = 3;     // u16
inline constexpr u16 QDB_NOTE_MODIFIED = 4;  // TIMEDATE, when last stored (get only)
inline constexpr u16 QDB_NOTE_FLAGS = 7;     // u16, stored and handed back
inline constexpr u16 QDB_NOTE_ADDED = 13;    // TIMEDATE, when first stored (get only)

// A new document in memory with a fresh originator id.
QSTATUS QDBNoteCreate(QDBDatabase db, QDBNote* retnote);
// Opens a stored note; id may name a special note (QDB_NOTE_SPECIAL | class). ERR_INVALID_NOTE
// when there is no such note, ERR_DELETED_NOTE for a deletion stub. flags are ignored.
QSTATUS QDBNoteOpen(QDBDatabase db, QDBNoteId id, u16 flags, QDBNote* retnote);
// Forgets the note without storing it.
QSTATUS QDBNoteClose(QDBNote note);
// Stores the note. Without QDB_STORE_FORCE, ERR_NOTE_CONFLICT when it was stored by another
// handle since it was opened. A note deleted meanwhile is not brought back (ERR_DELETED_NOTE).
// Objects its items refer to become the note's own: an object of another note (the note is a
// copy) or of another database is copied, so that deleting one never breaks the other.
// On failure nothing is stored and the note in memory is as before, except ERR_DB_NOT_DURABLE:
// stored, its id and times set, but not known to be on the disk (see db.h, Durability).
QSTATUS QDBNoteUpdate(QDBNote note, u16 flags);
// Stores count notes of one database handle in one transaction (one sync): all of them or,
// on any failure, none (each note in memory as before; the failure is the first note's that
// failed). flags as for QDBNoteUpdate; ERR_BAD_ARGUMENT when the notes belong to different
// databases. A caller that wants the others stored when one fails stores them one by one.
QSTATUS QDBNoteUpdateSeveral(const QDBNote* notes, u32 count, u16 flags);
// Deletes a stored note and its objects, leaving a stub with the time (unless QDB_DELETE_NO_STUB).
QSTATUS QDBNoteDelete(QDBDatabase db, QDBNoteId id, u16 flags);
// An in-memory copy of a note (same database, id and originator id). To make it a new note of
// a database: QDBDbNewIdentity there, then set QDB_NOTE_IDENTITY, QDB_NOTE_ID 0 and QDB_NOTE_DATABASE.
QSTATUS QDBNoteCopy(QDBNote note, QDBNote* retcopy);
QSTATUS QDBNoteGetInfo(QDBNote note, u16 what, void* retvalue);
QSTATUS QDBNoteSetInfo(QDBNote note, u16 what, const void* value);
// Bytes the note's items take in memory (names and values).
QSTATUS QDBNoteGetSize(QDBNote note, u32* retsize);
// Replaces the item `name` by one summary item of the given type and value in every note of
// the table, as one transaction (all or none).
QSTATUS QDBDbStampNotes(QDBDatabase db, QDBIdTable table, const char* name, u16 type, const void* value,
                       u32 length);
// The same committed without waiting for the disk (as QDB_STORE_RELAXED): the next synced
// commit, or QDBDbSync, makes it durable.
QSTATUS QDBDbStampNotesRelaxed(QDBDatabase db, QDBIdTable table, const char* name, u16 type,
                               const void* value, u32 length);
