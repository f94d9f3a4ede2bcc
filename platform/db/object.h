// Database objects: byte blobs of a fixed size, known by a 32-bit id in their database,
// written and read by offset ($FILE contents, stream blocks). An object belongs to the note
// that first stores an item referring to it and goes when that note drops the item or is
// deleted; until then it is unattached.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

// A zero-filled object of `size` bytes (committed at once, so its id is unique among processes).
STATUS QDBDbAllocObject(DBHANDLE db, DWORD size, WORD object_class, WORD privileges, DWORD* retid);
// A new object holding the bytes of a followed by those of b, in one transaction: the bytes are
// written once, not zeros first and then the data.
STATUS QDBDbCreateObject(DBHANDLE db, const void* a, DWORD alen, const void* b, DWORD blen,
                         WORD object_class, WORD privileges, DWORD* retid);
// A new object of the note's database holding the bytes of a followed by those of b, whose
// bytes are written in the note's next store, in its transaction: the object is in the file
// exactly when an item of the stored note can name it. Its id is known at once. Closing the
// note unstored drops it. For a note whose objects come from another database it is created
// at once (as QDBDbCreateObject).
STATUS QDBNoteCreateObject(NOTEHANDLE note, const void* a, DWORD alen, const void* b, DWORD blen,
                           WORD object_class, WORD privileges, DWORD* retid);
// Drops an object made by QDBNoteCreateObject that is not stored yet; else frees it as
// QDBDbFreeObject does.
STATUS QDBNoteDropObject(NOTEHANDLE note, DWORD id);
// Writes bytes at an offset; the range must lie inside the object (ERR_OBJECT_RANGE).
STATUS QDBDbWriteObject(DBHANDLE db, DWORD id, DWORD offset, const void* data, DWORD length);
// Reads length bytes at an offset into a new shared-memory block (the caller frees it).
STATUS QDBDbReadObject(DBHANDLE db, DWORD id, DWORD offset, DWORD length, DHANDLE* retblock);
// Reads length bytes at an offset into the caller's buffer.
STATUS QDBDbReadObjectInto(DBHANDLE db, DWORD id, DWORD offset, void* buf, DWORD length);
// Frees an unattached object. An object that belongs to a stored note stays until the note
// lets go of it (stores without it or is deleted), so a stored note never loses its data.
STATUS QDBDbFreeObject(DBHANDLE db, DWORD id);
STATUS QDBDbGetObjectSize(DBHANDLE db, DWORD id, DWORD* retsize, WORD* retclass,
                          WORD* retprivileges);

// Copies a file into a new object of the note's database and appends a $FILE item for it
// under `name` (null: the file's own name).
STATUS QDBNoteAttachFile(NOTEHANDLE note, const char* path, const char* name);
// Writes the file of a $FILE item to path (mode 0600, replaced when present).
STATUS QDBNoteExtractFile(NOTEHANDLE note, BLOCKID item, const char* path);
// As QDBNoteExtractFile, one fork: 0 the data fork, 1 the resource fork. Only Macintosh
// files (host type FILEOBJECT_HOST_MACINTOSH) have a resource fork; others give it empty.
inline constexpr WORD FILE_FORK_DATA = 0;
inline constexpr WORD FILE_FORK_RESOURCE = 1;
STATUS QDBNoteExtractFileExt(NOTEHANDLE note, BLOCKID item, const char* path, WORD flags,
                             WORD fork);
