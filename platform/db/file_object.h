// The file-object record of $FILE items, with its one encoder and decoder: every writer and
// reader of $FILE values goes through these.
//
// A $FILE value is: u16 QDB_TYPE_OBJECT, QDBFileRecord, the file name (FileNameLength bytes), then
// a NUL for ordinary files, or for Macintosh files (HostType QDB_FILE_HOST_MACINTOSH) the
// QDBMacFileRecord record. The object FileObjectId holds the bytes: the data fork, then the
// resource fork for Macintosh files.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

inline constexpr u16 QDB_FILE_RECORD_FILE = 0;
inline constexpr u16 QDB_FILE_HOST_DEFAULT = 0;
inline constexpr u16 QDB_FILE_HOST_MACINTOSH = 0x0200;

#pragma pack(push, 1)
struct QDBFileRecord {
  u16 object_type;      // QDB_FILE_RECORD_FILE
  u32 object_id;       // database object holding the bytes
  u16 file_name_length;  // bytes of the name after the record, without terminator
  u16 host_type;
  u16 compression_type;
  u16 file_attributes;
  u16 flags;
  u32 file_size;
  TIMEDATE file_created;
  TIMEDATE file_modified;
};
struct QDBMacFileRecord {
  u8 creator[4];
  u8 file_type[4];
  u32 data_fork_length;
  u32 resource_fork_length;
  u16 reserved1;
  u32 reserved2;
};
#pragma pack(pop)
static_assert(sizeof(QDBFileRecord) == 36);
static_assert(offsetof(QDBFileRecord, object_id) == 2);
static_assert(offsetof(QDBFileRecord, file_name_length) == 6);
static_assert(offsetof(QDBFileRecord, host_type) == 8);
static_assert(offsetof(QDBFileRecord, file_size) == 16);
static_assert(offsetof(QDBFileRecord, file_created) == 20);
static_assert(offsetof(QDBFileRecord, file_modified) == 28);
static_assert(sizeof(QDBMacFileRecord) == 22);
static_assert(offsetof(QDBMacFileRecord, data_fork_length) == 8);
static_assert(offsetof(QDBMacFileRecord, resource_fork_length) == 12);

// Bytes of a $FILE value for a name: type word, record, name, NUL (or Macintosh record).
inline constexpr u32 FileObjectValueSize(u16 namelen, bool macintosh) {
  return 2 + sizeof(QDBFileRecord) + namelen + (macintosh ? sizeof(QDBMacFileRecord) : 1);
}

// Writes a $FILE value into out (bufsize bytes). rec.file_name_length is set from namelen; mac
// is written when rec.host_type is QDB_FILE_HOST_MACINTOSH (it must then be given).
QSTATUS QDBFileObjectEncode(const QDBFileRecord* rec, const char* name, u16 namelen,
                           const QDBMacFileRecord* mac, void* out, u32 bufsize,
                           u32* retlength);
// Reads a $FILE value (type word first). name points into the value (not NUL-terminated);
// mac (may be null) is filled for Macintosh files. ERR_ITEM_TYPE when the type word is not
// QDB_TYPE_OBJECT, ERR_ITEM_VALUE when the value is too short for its record and name.
QSTATUS QDBFileObjectDecode(const void* value, u32 length, QDBFileRecord* retrec,
                           const char** retname, QDBMacFileRecord* retmac);
// True when the value is a $FILE value whose file name is exactly (bytes and length) name.
bool QDBFileObjectNameIs(const void* value, u32 length, const char* name, u16 namelen);
