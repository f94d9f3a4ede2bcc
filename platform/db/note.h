// Notes: an open note is a copy in this process's memory; QDBNoteUpdate stores it as one
// committed, synced transaction. A new note gets its id when first stored.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

// QDBNoteUpdate flags.
inline constexpr WORD UPDATE_FORCE = 0x0001;  // store even when stored by someone else since
// Commit without waiting for the disk, for records whose loss in a power cut is acceptable
// (the server's log lines); the next synced commit makes them durable with it.
inline constexpr WORD UPDATE_RELAXED = 0x0002;
// QDBNoteDelete flags.
inline constexpr WORD UPDATE_NOSTUB = 0x0200;  // leave no deletion stub

// QDBNoteGetInfo / QDBNoteSetInfo selectors and what they point to.
inline constexpr WORD NOTE_INFO_DB = 0;        // DBHANDLE
inline constexpr WORD NOTE_INFO_ID = 1;        // NOTEID
inline constexpr WORD NOTE_INFO_OID = 2;       // ORIGINATORID
inline constexpr WORD NOTE_INFO_CLASS = 3;     // WORD
inline constexpr WORD NOTE_INFO_MODIFIED = 4;  // TIMEDATE, when last stored (get only)
inline constexpr WORD NOTE_INFO_FLAGS = 7;     // WORD, stored and handed back
inline constexpr WORD NOTE_INFO_ADDED = 13;    // TIMEDATE, when first stored (get only)

// A new document in memory with a fresh originator id.
STATUS QDBNoteCreate(DBHANDLE db, NOTEHANDLE* retnote);
// Opens a stored note; id may name a special note (NOTEID_SPECIAL | class). ERR_INVALID_NOTE
// when there is no such note, ERR_NOTE_DELETED for a deletion stub. flags are ignored.
STATUS QDBNoteOpen(DBHANDLE db, NOTEID id, WORD flags, NOTEHANDLE* retnote);
// Forgets the note without storing it.
STATUS QDBNoteClose(NOTEHANDLE note);
// Stores the note. Without UPDATE_FORCE, ERR_NOTE_CONFLICT when it was stored by another
// handle since it was opened. A note deleted meanwhile is not brought back (ERR_NOTE_DELETED).
// Objects its items refer to become the note's own: an object of another note (the note is a
// copy) or of another database is copied, so that deleting one never breaks the other.
// On failure nothing is stored and the note in memory is as before.
STATUS QDBNoteUpdate(NOTEHANDLE note, WORD flags);
// Deletes a stored note and its objects, leaving a stub with the time (unless UPDATE_NOSTUB).
STATUS QDBNoteDelete(DBHANDLE db, NOTEID id, WORD flags);
// An in-memory copy of a note (same database, id and originator id). To make it a new note of
// a database: QDBDbGenerateOID there, then set NOTE_INFO_OID, NOTE_INFO_ID 0 and NOTE_INFO_DB.
STATUS QDBNoteCopy(NOTEHANDLE note, NOTEHANDLE* retcopy);
STATUS QDBNoteGetInfo(NOTEHANDLE note, WORD what, void* retvalue);
STATUS QDBNoteSetInfo(NOTEHANDLE note, WORD what, const void* value);
// Bytes the note's items take in memory (names and values).
STATUS QDBNoteGetSize(NOTEHANDLE note, DWORD* retsize);
// Replaces the item `name` by one summary item of the given type and value in every note of
// the table, as one transaction (all or none).
STATUS QDBDbStampNotes(DBHANDLE db, IDHANDLE table, const char* name, WORD type, const void* value,
                       DWORD length);
