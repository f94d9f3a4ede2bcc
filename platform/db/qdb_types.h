// Types and constants of the note databases: handles, ids, note classes, item type words and
// flags. Records stored in files or item values are packed little-endian, checked below.
#pragma once

#include <bit>

#include "platform/common/qtypes.h"
#include "platform/time/qtime.h"

static_assert(std::endian::native == std::endian::little, "stored records are little-endian");

// Handles of this process (never valid in another process, nor after fork()).
using DBHANDLE = DWORD;
using NOTEHANDLE = DWORD;
using IDHANDLE = DWORD;   // ID table
using ACLHANDLE = DWORD;  // access-control list in memory
inline constexpr DWORD NULLQDBHANDLE = 0;

// Note ids are given once per database and never again, even after deletion and compaction.
using NOTEID = DWORD;
inline constexpr NOTEID NOTEID_NONE = 0;
// A note id with these bits set names the special note of a class (low word).
inline constexpr NOTEID NOTEID_SPECIAL = 0xFFFF0000;
inline constexpr NOTEID NOTEID_ICON = 0xFFFF0010;
// QDBDbGetSpecialNoteID takes 0x8000 | class.
inline constexpr WORD SPECIAL_ID_NOTE = 0x8000;

// Note classes (a note has one; masks combine them).
inline constexpr WORD NOTE_CLASS_DOCUMENT = 0x0001;
inline constexpr WORD NOTE_CLASS_INFO = 0x0002;
inline constexpr WORD NOTE_CLASS_FORM = 0x0004;
inline constexpr WORD NOTE_CLASS_VIEW = 0x0008;
inline constexpr WORD NOTE_CLASS_ICON = 0x0010;
inline constexpr WORD NOTE_CLASS_DESIGN = 0x0020;
inline constexpr WORD NOTE_CLASS_ACL = 0x0040;
inline constexpr WORD NOTE_CLASS_HELP = 0x0100;
inline constexpr WORD NOTE_CLASS_FILTER = 0x0200;
inline constexpr WORD NOTE_CLASS_FIELD = 0x0400;
inline constexpr WORD NOTE_CLASS_ALL = 0x7FFF;
inline constexpr WORD NOTE_CLASS_ALLNONDATA = 0x7FFE;  // every class but documents

// Item type words: the first WORD of every item value.
inline constexpr WORD TYPE_ERROR = 0x0000;
inline constexpr WORD TYPE_COMPOSITE = 0x0001;  // rich text records
inline constexpr WORD TYPE_OBJECT = 0x0003;     // file-object record ($FILE), see file_object.h
inline constexpr WORD TYPE_NOTEREF_LIST = 0x0004;
inline constexpr WORD TYPE_USERDATA = 0x000E;  // BYTE n, format name in n-1 bytes, data
inline constexpr WORD TYPE_NUMBER = 0x0300;    // IEEE double, 8 bytes
inline constexpr WORD TYPE_NUMBER_RANGE = 0x0301;
inline constexpr WORD TYPE_TIME = 0x0400;        // TIMEDATE, 8 bytes
inline constexpr WORD TYPE_TIME_RANGE = 0x0401;  // WORD singles, WORD ranges, TIMEDATEs
inline constexpr WORD TYPE_TEXT = 0x0500;        // bytes, no terminator
inline constexpr WORD TYPE_TEXT_LIST = 0x0501;   // see textlist.h
inline constexpr WORD TYPE_FORMULA = 0x0600;

// Item flags. Only summary has a meaning here; all bits are stored and handed back.
inline constexpr WORD ITEM_SIGN = 0x0001;
inline constexpr WORD ITEM_SEAL = 0x0002;
inline constexpr WORD ITEM_SUMMARY = 0x0004;  // read by searches and views
inline constexpr WORD ITEM_NAMES = 0x0040;
// Longest item name in bytes.
inline constexpr WORD QDB_MAX_ITEM_NAME = 255;

// Location of an item or of its value. For note items pool is the NOTEHANDLE and block has
// ITEM_BLOCK_BIT set; otherwise pool is a shared-memory handle (OSMemAlloc) and block a byte
// offset into it. An item's id and its value's id are the same here.
#pragma pack(push, 1)
struct BLOCKID {
  DWORD pool;
  DWORD block;
};
#pragma pack(pop)
static_assert(sizeof(BLOCKID) == 8);
inline constexpr DWORD ITEM_BLOCK_BIT = 0x80000000;
inline constexpr BLOCKID NULLBLOCKID{0, 0};
inline bool BlockIdIsNull(const BLOCKID& b) { return b.pool == 0 && b.block == 0; }

// The originator id of a note (28 bytes). File: the database's replica id; Note: unique per
// note in its database (words 2 and 3 of the record); Sequence: times stored; SequenceTime:
// when last stored.
#pragma pack(push, 1)
struct ORIGINATORID {
  DWORD File[2];
  DWORD Note[2];
  DWORD Sequence;
  TIMEDATE SequenceTime;
};
#pragma pack(pop)
static_assert(sizeof(ORIGINATORID) == 28);
static_assert(offsetof(ORIGINATORID, Note) == 8);
static_assert(offsetof(ORIGINATORID, Sequence) == 16);
static_assert(offsetof(ORIGINATORID, SequenceTime) == 20);

// Replication settings: stored and handed back, not acted on (no replication here).
#pragma pack(push, 1)
struct REPLINFO {
  DWORD ID[2];
  WORD Flags;
  WORD CutoffInterval;  // days; also the purge interval of deletion stubs when nonzero
  TIMEDATE Cutoff;
};
#pragma pack(pop)
static_assert(sizeof(REPLINFO) == 20);
static_assert(offsetof(REPLINFO, Flags) == 8);
static_assert(offsetof(REPLINFO, CutoffInterval) == 10);

// The build number every database of this platform reports (callers need at least 136).
inline constexpr WORD QDB_BUILD_NUMBER = 200;
