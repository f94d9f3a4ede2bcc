// Database objects: byte blobs of a fixed size, known by a 32-bit id in their database,
// written and read by offset ($FILE contents, stream blocks). An object belongs to the note
// that first stores an item referring to it and goes when that note drops the item or is
// deleted; until then it is unattached.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

// A zero-filled object of `size` bytes (committed at once, so its id is unique among processes).
QSTATUS QDBDbAllocObject(QDBDatabase db, u32 size, u16 object_class, u16 privileges, u32* retid);
// A new object holding the bytes of a followed by those of b, in one transaction: the bytes are
// written once, not zeros first and then the data.
QSTATUS QDBDbCreateObject(QDBDatabase db, const void* a, u32 alen, const void* b, u32 blen,
                         u16 object_class, u16 privileges, u32* retid);
// A new object of the note's database holding the bytes of a followed by those of b, whose
// bytes are written in the note's next store, in its transaction: the object is in the file
// exactly when an item of the stored note can name it. Its id is known at once. Closing the
// note unstored drops it. For a note whose objects come from another database it is created
// at once (as QDBDbCreateObject).
QSTATUS QDBNoteCreateObject(QDBNote note, const void* a, u32 alen, const void* b, u32 blen,
                           u16 object_class, u16 privileges, u32* retid);
// Drops an object made by QDBNoteCreateObject that is not stored yet; else frees it as
// QDBDbFreeObject does.
QSTATUS QDBNoteDropObject(QDBNote note, u32 id);
// Writes bytes at an offset; the range must lie inside the object (ERR_OBJECT_RANGE).
QSTATUS QDBDbWriteObject(QDBDatabase db, u32 id, u32 offset, const void* data, u32 length);
// Reads length bytes at an offset into a new shared-memory block (the caller frees it).
QSTATUS QDBDbReadObject(QDBDatabase db, u32 id, u32 offset, u32 length, MEMID* retblock);
// Reads length bytes at an offset into the caller's buffer.
QSTATUS QDBDbReadObjectInto(QDBDatabase db, u32 id, u32 offset, void* buf, u32 length);
// Reads an object from its start into the caller's buffer, up to `capacity` bytes, and gives
// its whole size in *retsize, in one read transaction: a caller that knows the size to expect
// compares it, and reads a whole object without asking for its size first.
QSTATUS QDBDbReadObjectUpTo(QDBDatabase db, u32 id, void* buf, u32 capacity, u32* retsize);
// Opens a note (an ordinary id) and, in the same read transaction, reads from its start up
// to `capacity` bytes of the object of its first $FILE item stored under `file_name`: a reader
// that opens a note to read one attachment of it pays for one transaction, not two. *retsize
// is the object's whole size and *retfilesize the size its $FILE record gives; both are 0
// when the note has no such item or its object is kept in a file of its own (then nothing
// was read and the caller reads it as usual). Statuses as QDBNoteOpen and QDBDbReadObjectUpTo.
QSTATUS QDBNoteOpenWithFile(QDBDatabase db, QDBNoteId id, const char* file_name, void* buf,
                           u32 capacity, u32* retsize, u32* retfilesize, QDBNote* retnote);
// Frees an unattached object. An object that belongs to a stored note stays until the note
// lets go of it (stores without it or is deleted), so a stored note never loses its data.
QSTATUS QDBDbFreeObject(QDBDatabase db, u32 id);
QSTATUS QDBDbGetObjectSize(QDBDatabase db, u32 id, u32* retsize, u16* retclass,
                          u16* retprivileges);

// Copies a file into a new object of the note's database and appends a $FILE item for it
// under `name` (null: the file's own name).
QSTATUS QDBNoteAttachFile(QDBNote note, const char* path, const char* name);
// Writes the file of a $FILE item to path (mode 0600, replaced when present).
QSTATUS QDBNoteExtractFile(QDBNote note, QDBItemBlock item, const char* path);
// As QDBNoteExtractFile, one fork: 0 the data fork, 1 the resource fork. Only Macintosh
// files (host type QDB_FILE_HOST_MACINTOSH) have a resource fork; others give it empty.
inline constexpr u16 FILE_FORK_DATA = 0;
inline constexpr u16 FILE_FORK_RESOURCE = 1;
QSTATUS QDBNoteExtractFileExt(QDBNote note, QDBItemBlock item, const char* path, u16 flags,
                             u16 fork);
