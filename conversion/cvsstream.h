// Input and output streams of a conversion, and the item conversion between character sets.
#pragma once

#include "conversion/cvsfile.h"
#include "conversion/cvsnls.h"
#include "platform/richtext/richtext.h"

inline constexpr u32 CVS_IN_BUFFER_SIZE = 4096;
inline constexpr u32 CVS_OUT_FIRST_CAPACITY = 65406;
inline constexpr u32 CVS_COPY_STEP = 32768;
inline constexpr u32 CVS_PARA_DEF_BYTES = RT_PARADEF_LENGTH;
inline constexpr u32 CVS_PARA_DEF_SLOTS = 16;  // at creation; the table grows by as many

// Leading 16-bit type words an input stream skips when asked: the rich-text item value's, and
// 1280.
inline constexpr u16 CVS_TYPE_WORD_ONE = RT_ITEM_TYPE_WORD;
inline constexpr u16 CVS_TYPE_WORD_1280 = 1280;

struct CVSInStream {
  CVSObjectHeader header;
  CVSHANDLE session;
  CVSTABLE table160;
  CVSTABLE tableApp;
  CVSTABLE tableInput;
  u16 sourceKind;  // CVS_DATA_MEMORY or CVS_DATA_FILE
  CSFILHANDLE file;
  u32 readPosition;  // file offset of the next read
  u32 fileSize;
  u16 fileOpen;
  u8* buffer;
  u32 bufferLength;    // data length (memory) or buffer size (file)
  u32 bufferPosition;  // memory: offset in the data; file: offset in the buffer
  CMHANDLE bufferHandle;
  u16 bufferLocked;
  u8* convBuffer;
  u32 convSize;
  u32 convUsed;
  CMHANDLE convHandle;
  u16 convLocked;
  u16 skipTypeWord;
  u16 pushedBack;        // the record reader steps back over the last record
  u32 lastRecordLength;  // its pad byte included
  u32 bitmapExport;      // selector 51
  char fileName[CVS_PATH_BYTES];
};

// Output modes.
inline constexpr u32 CVS_OUT_MEMORY = 1;
inline constexpr u32 CVS_OUT_MEMORY_THEN_FILE = 2;
inline constexpr u32 CVS_OUT_FILE = 3;

struct CVSOutStream {
  CVSObjectHeader header;
  CVSHANDLE session;
  CVSTABLE table160;
  CVSTABLE tableApp;
  CVSTABLE tableInput;
  CVSTABLE table31;
  u32 mode;
  u32 tempKind;
  char tempName[CVS_PATH_BYTES];  // "" until the file exists
  CSFILHANDLE file;
  u16 typeWord;
  CMHANDLE store;
  u32 used;
  u32 capacity;
  CMHANDLE paraDefs;  // the definitions written so far, CVS_PARA_DEF_BYTES each
  u32 paraDefCount;
  u32 paraDefCapacity;  // entries
  u32 paraDefLast;      // index + 1 of the entry used last, 0 for none
  u32 total;      // bytes appended
  u32 fileBytes;  // bytes already in the file
  u32 failed;     // code of a failed write: the stream gives no result
  // The inbound writers' split rule: the stream length at the last paragraph record, and the
  // records written since (the paragraph counted).
  u32 paragraphMark;
  u32 paragraphRecords;
};

// descriptor: data is the address of the data (kind 0) or of the file's path (kind 1).
u32 cvsInStreamCreate(CVSHANDLE session, const CVSTextDescriptor* descriptor,
                      QBOOL skip_type_word, CVSHANDLE* rethandle);
u32 cvsInStreamDestroy(CVSHANDLE stream);
u32 cvsInStreamLock(CVSHANDLE stream, CVSInStream** retaddress);
u32 cvsInStreamUnlock(CVSHANDLE stream, CVSInStream* address);
// The next n bytes: 17 (position unchanged) when fewer remain, or when a file stream's buffer
// has no room for them from its position (resize it first).
u32 cvsInStreamTake(CVSInStream* stream, u32 n, const u8** retaddress);
// Resizes a file stream's buffer (the position in it is kept when it still fits); more than
// the whole file is 17.
u32 cvsInStreamResize(CVSInStream* stream, u32 n);
u32 cvsInStreamRewind(CVSInStream* stream);
// Bytes left to read.
u32 cvsInStreamRemaining(const CVSInStream* stream);

u32 cvsOutStreamCreate(CVSHANDLE session, u32 mode, u32 temp_kind, QBOOL type_word,
                       CVSHANDLE* rethandle);
u32 cvsOutStreamWrite(CVSHANDLE stream, const void* data, u32 length);
u32 cvsOutStreamAppend(CVSOutStream* stream, const void* data, u32 length, QBOOL pad);
// Locks the stream object for the writers that append to it (no engine lock).
u32 cvsOutStreamLock(CVSHANDLE stream, CVSOutStream** retaddress);
u32 cvsOutStreamUnlock(CVSHANDLE stream);
// Drops the store, the paragraph-definition table, the temporary file and the tables after a
// failed write: the stream gives no result afterwards (destroying it returns code).
void cvsOutStreamRelease(CVSOutStream* stream, u32 code);
// Finishes the stream; *retdescriptor's data is the result block's handle (0 when empty).
u32 cvsOutStreamDestroy(CVSHANDLE stream, CVSTextDescriptor* retdescriptor);

// Item conversion flags.
inline constexpr u32 CVS_ITEM_MARKER = 0x10000000;
inline constexpr u32 CVS_ITEM_TO_FILE = 0x1;
inline constexpr u32 CVS_ITEM_MAY_SPILL = 0x2;
inline constexpr u32 CVS_ITEM_UNSUPPORTED = 0x8;

u32 cvsConvertItem(CVSHANDLE session, const CVSTextDescriptor* input, CVSTABLE from, CVSTABLE to,
                   u32 flags, CVSTextDescriptor* retdescriptor);
// descriptor holds a memory handle (kind 0 data, or kind 1 path); it is replaced.
u32 cvsConvertItemInPlace(CVSHANDLE session, CVSTABLE from, CVSTABLE to, u32 flags,
                          CVSTextDescriptor* descriptor);
