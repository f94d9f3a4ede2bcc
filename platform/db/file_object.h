// The file-object record of $FILE items, with its one encoder and decoder: every writer and
// reader of $FILE values goes through these.
//
// A $FILE value is: WORD TYPE_OBJECT, FILEOBJECT, the file name (FileNameLength bytes), then
// a NUL for ordinary files, or for Macintosh files (HostType FILEOBJECT_HOST_MACINTOSH) the
// FILEOBJECT_MACEXT record. The object FileObjectId holds the bytes: the data fork, then the
// resource fork for Macintosh files.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

inline constexpr WORD FILEOBJECT_TYPE_FILE = 0;
inline constexpr WORD FILEOBJECT_HOST_DEFAULT = 0;
inline constexpr WORD FILEOBJECT_HOST_MACINTOSH = 0x0200;

#pragma pack(push, 1)
struct FILEOBJECT {
  WORD ObjectType;      // FILEOBJECT_TYPE_FILE
  DWORD ObjectId;       // database object holding the bytes
  WORD FileNameLength;  // bytes of the name after the record, without terminator
  WORD HostType;
  WORD CompressionType;
  WORD FileAttributes;
  WORD Flags;
  DWORD FileSize;
  TIMEDATE FileCreated;
  TIMEDATE FileModified;
};
struct FILEOBJECT_MACEXT {
  BYTE Creator[4];
  BYTE FileType[4];
  DWORD DataForkLength;
  DWORD ResourceForkLength;
  WORD Reserved1;
  DWORD Reserved2;
};
#pragma pack(pop)
static_assert(sizeof(FILEOBJECT) == 36);
static_assert(offsetof(FILEOBJECT, ObjectId) == 2);
static_assert(offsetof(FILEOBJECT, FileNameLength) == 6);
static_assert(offsetof(FILEOBJECT, HostType) == 8);
static_assert(offsetof(FILEOBJECT, FileSize) == 16);
static_assert(offsetof(FILEOBJECT, FileCreated) == 20);
static_assert(offsetof(FILEOBJECT, FileModified) == 28);
static_assert(sizeof(FILEOBJECT_MACEXT) == 22);
static_assert(offsetof(FILEOBJECT_MACEXT, DataForkLength) == 8);
static_assert(offsetof(FILEOBJECT_MACEXT, ResourceForkLength) == 12);

// Bytes of a $FILE value for a name: type word, record, name, NUL (or Macintosh record).
inline constexpr DWORD FileObjectValueSize(WORD namelen, bool macintosh) {
  return 2 + sizeof(FILEOBJECT) + namelen + (macintosh ? sizeof(FILEOBJECT_MACEXT) : 1);
}

// Writes a $FILE value into out (bufsize bytes). rec.FileNameLength is set from namelen; mac
// is written when rec.HostType is FILEOBJECT_HOST_MACINTOSH (it must then be given).
STATUS QDBFileObjectEncode(const FILEOBJECT* rec, const char* name, WORD namelen,
                           const FILEOBJECT_MACEXT* mac, void* out, DWORD bufsize,
                           DWORD* retlength);
// Reads a $FILE value (type word first). name points into the value (not NUL-terminated);
// mac (may be null) is filled for Macintosh files. ERR_ITEM_TYPE when the type word is not
// TYPE_OBJECT, ERR_ITEM_VALUE when the value is too short for its record and name.
STATUS QDBFileObjectDecode(const void* value, DWORD length, FILEOBJECT* retrec,
                           const char** retname, FILEOBJECT_MACEXT* retmac);
// True when the value is a $FILE value whose file name is exactly (bytes and length) name.
bool QDBFileObjectNameIs(const void* value, DWORD length, const char* name, WORD namelen);
