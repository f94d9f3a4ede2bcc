// Types and constants of the note databases: handles, ids, note classes, item type words and
// flags. Records stored in files or item values are packed little-endian, checked below.
#pragma once

#include <bit>

#include "platform/common/qtypes.h"
#include "platform/time/qtime.h"

static_assert(std::endian::native == std::endian::little, "stored records are little-endian");

// Handles of this process (never valid in another process, nor after fork()).
using QDBDatabase = u32;
using QDBNote = u32;
using QDBIdTable = u32;   // ID table
using QDBAcl = u32;  // access-control list in memory
inline constexpr u32 QDB_NONE = 0;

// Note ids are given once per database and never again, even after deletion and compaction.
using QDBNoteId = u32;
inline constexpr QDBNoteId QDB_NO_NOTE = 0;
// A note id with these bits set names the special note of a class (low word).
inline constexpr QDBNoteId QDB_NOTE_SPECIAL = 0xFFFF0000;
inline constexpr QDBNoteId QDB_NOTE_ICON = 0xFFFF0010;
// QDBDbGetSpecialNoteID takes 0x8000 | class.
inline constexpr u16 QDB_SPECIAL_INDEX = 0x8000;

// Note classes (a note has one; masks combine them).
inline constexpr u16 QDB_CLASS_DOCUMENT = 0x0001;
inline constexpr u16 QDB_CLASS_INFO = 0x0002;
inline constexpr u16 QDB_CLASS_FORM = 0x0004;
inline constexpr u16 QDB_CLASS_VIEW = 0x0008;
inline constexpr u16 QDB_CLASS_ICON = 0x0010;
inline constexpr u16 QDB_CLASS_DESIGN = 0x0020;
inline constexpr u16 QDB_CLASS_ACL = 0x0040;
inline constexpr u16 QDB_CLASS_HELP = 0x0100;
inline constexpr u16 QDB_CLASS_FILTER = 0x0200;
inline constexpr u16 QDB_CLASS_FIELD = 0x0400;
inline constexpr u16 QDB_CLASS_ALL = 0x7FFF;
inline constexpr u16 QDB_CLASS_ALL_DESIGN = 0x7FFE;  // every class but documents

// Item type words: the first u16 of every item value.
inline constexpr u16 QDB_TYPE_ERROR = 0x0000;
inline constexpr u16 QDB_TYPE_RICHTEXT = 0x0001;  // rich text records
inline constexpr u16 QDB_TYPE_OBJECT = 0x0003;     // file-object record ($FILE), see file_object.h
inline constexpr u16 QDB_TYPE_NOTE_LINKS = 0x0004;
inline constexpr u16 QDB_TYPE_USER_DATA = 0x000E;  // u8 n, format name in n-1 bytes, data
inline constexpr u16 QDB_TYPE_NUMBER = 0x0300;    // IEEE double, 8 bytes
inline constexpr u16 QDB_TYPE_NUMBER_RANGE = 0x0301;
inline constexpr u16 QDB_TYPE_TIME = 0x0400;        // TIMEDATE, 8 bytes
inline constexpr u16 QDB_TYPE_TIME_RANGE = 0x0401;  // u16 singles, u16 ranges, TIMEDATEs
inline constexpr u16 QDB_TYPE_TEXT = 0x0500;        // bytes, no terminator
inline constexpr u16 QDB_TYPE_TEXT_LIST = 0x0501;   // see textlist.h
inline constexpr u16 QDB_TYPE_FORMULA = 0x0600;

// Item flags. Only summary has a meaning here; all bits are stored and handed back.
inline constexpr u16 QDB_ITEM_SIGNED = 0x0001;
inline constexpr u16 QDB_ITEM_SEALED = 0x0002;
inline constexpr u16 QDB_ITEM_SUMMARY = 0x0004;  // read by searches and views
inline constexpr u16 QDB_ITEM_NAMES = 0x0040;
// Longest item name in bytes.
inline constexpr u16 QDB_MAX_ITEM_NAME = 255;

// Location of an item or of its value. For note items pool is the QDBNote and block has
// QDB_ITEM_BLOCK_BIT set; otherwise pool is a shared-memory handle (OSMemAlloc) and block a byte
// offset into it. An item's id and its value's id are the same here.
#pragma pack(push, 1)
struct QDBItemBlock {
  u32 pool;
  u32 block;
};
#pragma pack(pop)
static_assert(sizeof(QDBItemBlock) == 8);
inline constexpr u32 QDB_ITEM_BLOCK_BIT = 0x80000000;
inline constexpr QDBItemBlock QDB_NO_ITEM_BLOCK{0, 0};
inline bool QDBItemBlockIsNone(const QDBItemBlock& b) { return b.pool == 0 && b.block == 0; }

// The originator id of a note (28 bytes). File: the database's replica id; Note: unique per
// note in its database (words 2 and 3 of the record); Sequence: times stored; SequenceTime:
// when last stored.
#pragma pack(push, 1)
struct QDBNoteIdentity {
  u32 file[2];
  u32 note[2];
  u32 sequence;
  TIMEDATE sequence_time;
};
#pragma pack(pop)
static_assert(sizeof(QDBNoteIdentity) == 28);
static_assert(offsetof(QDBNoteIdentity, note) == 8);
static_assert(offsetof(QDBNoteIdentity, sequence) == 16);
static_assert(offsetof(QDBNoteIdentity, sequence_time) == 20);

// Replication settings: stored and handed back, not acted on (no replication here).
#pragma pack(push, 1)
struct QDBReplication {
  u32 id[2];
  u16 flags;
  u16 cutoff_days;  // days; also the purge interval of deletion stubs when nonzero
  TIMEDATE cutoff;
};
#pragma pack(pop)
static_assert(sizeof(QDBReplication) == 20);
static_assert(offsetof(QDBReplication, flags) == 8);
static_assert(offsetof(QDBReplication, cutoff_days) == 10);

// The build number every database of this platform reports (callers need at least 136).
inline constexpr u16 QDB_BUILD_NUMBER = 200;
