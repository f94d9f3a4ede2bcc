// Output streams: memory, memory then a temporary file, or a file from the start.
#include <cstring>

#include "conversion/cvscfg.h"
#include "conversion/cvsstream.h"

namespace {

// Collects a result in a growing memory block, the store, and hands it over as one descriptor at
// the end. In file mode the store is a fixed-size write buffer in front of a temporary file; mode
// 2 begins as memory and changes to a file when the store cannot grow. Appends call MakeRoom
// before they lock the store, and cvsOutStreamDestroy detaches the store and the file name for the
// caller. Abandon releases whatever is still attached and records the first error, which later
// appends return.
struct OutInit {
  CVSHANDLE session;
  u32 mode;
  u32 kind;
  QBOOL typeWord;
};

// Errors go into a throwaway code, so that cleanup reaches all four tables and cannot replace the
// error that led to it.
void ReleaseTables(CVSOutStream* s) {
  u32 ignored = 0;
  cvsCharTableDrop(s->session, &s->table160, &ignored);
  cvsCharTableDrop(s->session, &s->tableInput, &ignored);
  cvsCharTableDrop(s->session, &s->tableApp, &ignored);
  cvsCharTableDrop(s->session, &s->table31, &ignored);
}

void DropFile(CVSOutStream* s) {
  // Handle and name are tested separately: cvsOutStreamDestroy may have closed the file already
  // when a later step fails, and then only the name is left to delete.
  if (s->file != CSFIL_NO_HANDLE) {
    cvsFileClose(s->file);
    s->file = CSFIL_NO_HANDLE;
  }
  if (s->tempName[0] != '\0') {
    cvsFileDelete(s->session, s->tempName);
    s->tempName[0] = '\0';
  }
}

// Everything the stream holds goes: it gives no result afterwards.
void Abandon(CVSOutStream* s, u32 code) {
  if (s->store != CMHANDLE_NONE) {
    cvsMemFree(s->store);
    s->store = CMHANDLE_NONE;
  }
  if (s->paraDefs != CMHANDLE_NONE) {
    cvsMemFree(s->paraDefs);
    s->paraDefs = CMHANDLE_NONE;
  }
  s->paraDefCount = s->paraDefCapacity = s->paraDefLast = 0;
  DropFile(s);
  ReleaseTables(s);
  s->used = s->capacity = 0;
  if (s->failed == 0) s->failed = code;
}

u32 StartFile(CVSOutStream* s) {
  return cvsTempFileCreate(s->session, s->tempKind, s->tempName, &s->file);
}

// The counters change only after a successful write, so fileBytes + used stays the stream's
// length, whose parity Pad needs.
u32 WriteStore(CVSOutStream* s, const u8* store) {
  if (s->used == 0) return 0;
  if (u32 code = cvsFileWrite(s->file, store, s->used); code != 0) return code;
  s->fileBytes += s->used;
  s->used = 0;
  return 0;
}

u32 InitOut(void* object, std::uintptr_t argument) {
  auto* s = static_cast<CVSOutStream*>(object);
  const auto* init = reinterpret_cast<const OutInit*>(argument);
  s->session = init->session;
  s->tempKind = init->kind;
  s->typeWord = init->typeWord ? 1 : 0;
  // Set before anything can fail, since DropFile closes whatever differs from CSFIL_NO_HANDLE.
  s->file = CSFIL_NO_HANDLE;
  if (init->mode < CVS_OUT_MEMORY || init->mode > CVS_OUT_FILE) return gnkCVSErrFailure;
  s->mode = init->mode;
  // From here each step runs only while code is 0; the first failure skips the rest and ends in
  // Abandon, which gives back what was acquired.
  u32 code = 0;
  const u16 input_set = cvsConfigGetU16(s->session, gnkCVSSELCharSetInput, &code);
  const u16 app_set = code == 0 ? cvsConfigGetU16(s->session, gnkCVSSELCharSetApp, &code) : 0;
  if (code == 0) code = cvsMemAlloc(CVS_PARA_DEF_SLOTS * CVS_PARA_DEF_BYTES, &s->paraDefs);
  if (code == 0) s->paraDefCapacity = CVS_PARA_DEF_SLOTS;
  if (code == 0) code = cvsCharTableGet(s->session, CVS_SET_UNICODE, &s->table160);
  if (code == 0) code = cvsCharTableGet(s->session, input_set, &s->tableInput);
  if (code == 0) code = cvsCharTableGet(s->session, app_set, &s->tableApp);
  if (code == 0) code = cvsCharTableGet(s->session, CVS_SET_ASCII, &s->table31);
  s->capacity = CVS_OUT_FIRST_CAPACITY;
  if (code == 0 && s->mode == CVS_OUT_FILE) code = StartFile(s);
  // Read only as far as it was written (used).
  if (code == 0) code = cvsMemAllocUnfilled(s->capacity, &s->store);
  if (code == 0 && s->typeWord) {
    const u16 wanted = cvsConfigGetU16(s->session, gnkCVSSELTypeWord, &code);
    const u8 word[2] = {CVS_TYPE_WORD_ONE & 0xFF, CVS_TYPE_WORD_ONE >> 8};  // little-endian
    if (code == 0 && wanted == 1) code = cvsOutStreamAppend(s, word, sizeof word, FALSE);
  }
  if (code != 0) Abandon(s, code);
  return code;
}

u32 FreeOut(void* object, std::uintptr_t) {
  Abandon(static_cast<CVSOutStream*>(object), 0);
  return 0;
}

// Grows the store of a memory stream, or moves a mode-2 stream to its file when memory is out.
u32 MakeRoom(CVSOutStream* s, u32 length) {
  // used stays at or below capacity, so this subtraction cannot wrap, where used + length could.
  // File streams need no room, as AppendToFile empties the store.
  if (s->mode == CVS_OUT_FILE || length <= s->capacity - s->used) return 0;
  // The exact need rounded up to even: used 10 with length 5 gives 16, with length 4 gives 14. In
  // 64 bits a sum too large for u32 is still seen and counts as out of memory.
  const u64 wanted = (static_cast<u64>(s->used) + length + 1) & ~u64{1};
  const u32 code = wanted > 0xFFFFFFFEu ? gnkCVSErrInsufficientMemory
                                        : cvsMemRealloc(&s->store, static_cast<u32>(wanted));
  if (code == 0) {
    s->capacity = static_cast<u32>(wanted);
    return 0;
  }
  if (code != gnkCVSErrInsufficientMemory || s->mode == CVS_OUT_MEMORY) return code;
  // The mode changes only once the file exists. The bytes already in the store stay there and are
  // the first to be written to the file.
  if (u32 started = StartFile(s); started != 0) return started;
  s->mode = CVS_OUT_FILE;
  return 0;
}

// Needs length to exceed the free room, or the first copy would read past data. With capacity 100,
// used 90 and length 250, 10 bytes fill the store, which is written; two blocks of 100 go straight
// from data to the file, and 40 bytes stay in the store.
u32 AppendToFile(CVSOutStream* s, u8* store, const u8* data, u32 length) {
  const u32 room = s->capacity - s->used;
  std::memcpy(store + s->used, data, room);
  s->used += room;
  data += room;
  length -= room;
  if (u32 code = WriteStore(s, store); code != 0) return code;
  while (length >= s->capacity) {
    if (u32 code = cvsFileWrite(s->file, data, s->capacity); code != 0) return code;
    s->fileBytes += s->capacity;
    data += s->capacity;
    length -= s->capacity;
  }
  std::memcpy(store, data, length);
  s->used = length;
  return 0;
}

u32 Pad(CVSOutStream* s, u8* store) {
  // Parity is that of the whole stream: 100 bytes in the file and 5 in the store make 105, so a
  // zero byte follows. It is not counted in total.
  if (((s->fileBytes + s->used) & 1) == 0) return 0;
  if (s->used == s->capacity) {
    if (s->mode == CVS_OUT_FILE) {
      if (u32 code = WriteStore(s, store); code != 0) return code;
    } else {
      return 0;  // no room: the caller's store is resized on the next append
    }
  }
  store[s->used++] = 0;
  return 0;
}

}  // namespace

// On success the stream stays locked until cvsOutStreamUnlock; on failure no lock is held.
u32 cvsOutStreamLock(CVSHANDLE handle, CVSOutStream** stream) {
  if (stream == nullptr) return gnkCVSErrFailure;
  *stream = nullptr;
  if (handle == CVSHANDLE_NONE) return gnkCVSErrInvalidHandle;
  void* address = nullptr;
  if (cvsMemLock(handle, &address) != 0) return gnkCVSErrInvalidHandle;
  if (static_cast<CVSObjectHeader*>(address)->tag != CVS_TAG_OUTSTREAM) {
    cvsMemUnlock(handle);
    return gnkCVSErrInvalidHandle;
  }
  *stream = static_cast<CVSOutStream*>(address);
  return 0;
}

u32 cvsOutStreamUnlock(CVSHANDLE handle) { return cvsMemUnlock(handle); }

void cvsOutStreamRelease(CVSOutStream* stream, u32 code) {
  if (stream != nullptr) Abandon(stream, code);
}

u32 cvsOutStreamCreate(CVSHANDLE session, u32 mode, u32 temp_kind, QBOOL type_word,
                       CVSHANDLE* rethandle) {
  const OutInit init{session, mode, temp_kind, type_word};
  return cvsObjCreate(CVS_TAG_OUTSTREAM, sizeof(CVSOutStream), InitOut,
                      reinterpret_cast<std::uintptr_t>(&init), rethandle);
}

// Works on a locked stream and does not abandon it on an error; that is left to the caller,
// through cvsOutStreamRelease. Null data with length 0 is accepted, so a call can ask for padding
// alone.
u32 cvsOutStreamAppend(CVSOutStream* s, const void* data, u32 length, QBOOL pad) {
  if (s == nullptr || (data == nullptr && length > 0)) return gnkCVSErrFailure;
  if (s->failed != 0) return s->failed;
  s->total += length;
  if (u32 code = MakeRoom(s, length); code != 0) return code;
  void* address = nullptr;
  if (u32 code = cvsMemLock(s->store, &address); code != 0) return code;
  u8* store = static_cast<u8*>(address);
  u32 code = 0;
  if (length <= s->capacity - s->used) {
    if (length > 0) std::memcpy(store + s->used, data, length);
    s->used += length;
  } else {
    // Only a file stream gets here, since MakeRoom has made any other store large enough.
    code = AppendToFile(s, store, static_cast<const u8*>(data), length);
  }
  if (code == 0 && pad) {
    // A full memory store is unlocked, resized and locked again, as its address may change.
    // MakeRoom may also turn the stream into a file stream here; Pad then writes the store out
    // first.
    if (s->used == s->capacity && s->mode != CVS_OUT_FILE) {
      cvsMemUnlock(s->store);
      if ((code = MakeRoom(s, 1)) != 0) return code;
      if ((code = cvsMemLock(s->store, &address)) != 0) return code;
      store = static_cast<u8*>(address);
    }
    code = Pad(s, store);
  }
  cvsKeepFirst(&code, cvsMemUnlock(s->store));
  return code;
}

u32 cvsOutStreamWrite(CVSHANDLE handle, const void* data, u32 length) {
  if (data == nullptr) return gnkCVSErrFailure;
  CVSOutStream* s = nullptr;
  if (u32 code = cvsOutStreamLock(handle, &s); code != 0) return code;
  const u32 code = cvsOutStreamAppend(s, data, length, FALSE);
  if (code != 0) Abandon(s, code);
  cvsMemUnlock(handle);
  return code;
}

u32 cvsOutStreamDestroy(CVSHANDLE handle, CVSTextDescriptor* retdescriptor) {
  if (retdescriptor == nullptr) return gnkCVSErrFailure;
  *retdescriptor = CVSTextDescriptor{0, 0, 0};
  CVSOutStream* s = nullptr;
  if (u32 code = cvsOutStreamLock(handle, &s); code != 0) return code;
  u32 code = s->failed;
  const u16 kind = s->mode == CVS_OUT_FILE ? CVS_DATA_FILE : CVS_DATA_MEMORY;
  // A file result is handed over as its name: the store is flushed, the file closed, and the store
  // reused for the name with its NUL, so a 12-character name gives length 13.
  if (code == 0 && kind == CVS_DATA_FILE) {
    void* address = nullptr;
    code = cvsMemLock(s->store, &address);
    if (code == 0) {
      code = WriteStore(s, static_cast<u8*>(address));
      cvsKeepFirst(&code, cvsFileClose(s->file));
      // Without this FreeOut would close the file a second time.
      s->file = CSFIL_NO_HANDLE;
      const u32 bytes = static_cast<u32>(std::strlen(s->tempName)) + 1;
      if (code == 0 && bytes > s->capacity) code = gnkCVSErrInsufficientMemory;
      if (code == 0) {
        std::memcpy(address, s->tempName, bytes);
        s->used = bytes;
      }
      cvsMemUnlock(s->store);
    }
  }
  if (code == 0 && s->used != s->capacity) {
    // An empty memory stream gives length 0 and no block.
    if (s->used == 0) {
      cvsMemFree(s->store);
      s->store = CMHANDLE_NONE;
    } else {
      code = cvsMemRealloc(&s->store, s->used);
    }
  }
  // Clearing these fields keeps FreeOut from freeing the block or deleting the file. After a
  // failure they stay set, so that it does both.
  if (code == 0) {
    *retdescriptor = CVSTextDescriptor{kind, s->used, s->store};
    s->store = CMHANDLE_NONE;  // the caller's now
    s->tempName[0] = '\0';     // the file belongs to the result
  }
  cvsMemUnlock(handle);
  const u32 destroyed = cvsObjDestroy(CVS_TAG_OUTSTREAM, handle, FreeOut, 0);
  return code != 0 ? code : destroyed;
}
