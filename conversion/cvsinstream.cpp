// Input streams over memory or a file.
#include <cstring>

#include "conversion/cvscfg.h"
#include "conversion/cvsstream.h"

namespace {

// Gives readers one view of input bytes that lie either in the caller's memory or in a file.
// Creating a stream runs InitIn, which fetches settings and character tables, attaches the source
// and rewinds it; Release undoes this after a failed start and on destruction. Callers lock the
// handle to reach the structure, then take bytes, which moves bufferPosition and, for a file,
// readPosition too. File bytes pass through the stream's own buffer, so a reader must set
// bufferPosition back before its room runs out.
struct InInit {
  CVSHANDLE session;
  const CVSTextDescriptor* descriptor;
  QBOOL skip;
};

// Also works on a half-built stream: flags and handles tell which file and blocks were acquired,
// and are cleared once these are given back. The data of a memory source is not freed, as only
// OpenFile fills bufferHandle.
void Release(CVSInStream* s) {
  u32 ignored = 0;
  if (s->fileOpen) {
    cvsFileClose(s->file);
    s->fileOpen = 0;
  }
  if (s->bufferHandle != CMHANDLE_NONE) {
    if (s->bufferLocked) cvsMemUnlock(s->bufferHandle);
    cvsMemFree(s->bufferHandle);
    s->bufferHandle = CMHANDLE_NONE;
    s->bufferLocked = 0;
  }
  if (s->convHandle != CMHANDLE_NONE) {
    if (s->convLocked) cvsMemUnlock(s->convHandle);
    cvsMemFree(s->convHandle);
    s->convHandle = CMHANDLE_NONE;
    s->convLocked = 0;
  }
  s->buffer = s->convBuffer = nullptr;
  cvsCharTableDrop(s->session, &s->table160, &ignored);
  cvsCharTableDrop(s->session, &s->tableInput, &ignored);
  cvsCharTableDrop(s->session, &s->tableApp, &ignored);
}

// Stores the handle before locking, so if the lock fails the caller still has the block with
// locked at 0, and Release frees it without unlocking.
u32 LockedBlock(u32 size, CMHANDLE* handle, u8** address, u16* locked) {
  if (u32 code = cvsMemAlloc(size, handle); code != 0) return code;
  void* p = nullptr;
  if (u32 code = cvsMemLock(*handle, &p); code != 0) return code;
  *address = static_cast<u8*>(p);
  *locked = 1;
  return 0;
}

u32 OpenFile(CVSInStream* s, const CVSTextDescriptor* d) {
  const char* name = reinterpret_cast<const char*>(d->data);
  if (name == nullptr) return gnkCVSErrFileInvalid;
  const std::size_t length = ::strnlen(name, sizeof s->fileName);
  // An empty name is refused, and so is one with no NUL within the size of fileName: with room for
  // 8 bytes, 7 characters pass and 8 do not.
  if (length == 0 || length >= sizeof s->fileName) return gnkCVSErrFileInvalid;
  std::memcpy(s->fileName, name, length + 1);
  if (u32 code = LockedBlock(CVS_IN_BUFFER_SIZE, &s->bufferHandle, &s->buffer, &s->bufferLocked);
      code != 0) {
    return code;
  }
  s->bufferLength = CVS_IN_BUFFER_SIZE;
  if (u32 code = cvsFileOpen(s->session, s->fileName, &s->file); code != 0) return code;
  // Marked open before the size is asked, so that Release closes the file if that call fails.
  s->fileOpen = 1;
  return cvsFileGetSize(s->file, &s->fileSize);
}

u32 InitIn(void* object, std::uintptr_t argument) {
  auto* s = static_cast<CVSInStream*>(object);
  const auto* init = reinterpret_cast<const InInit*>(argument);
  s->session = init->session;
  s->file = CSFIL_NO_HANDLE;
  s->skipTypeWord = init->skip ? 1 : 0;
  u32 code = 0;
  const u16 input_set = cvsConfigGetU16(s->session, gnkCVSSELCharSetInput, &code);
  const u16 app_set = code == 0 ? cvsConfigGetU16(s->session, gnkCVSSELCharSetApp, &code) : 0;
  if (code == 0) s->bitmapExport = cvsConfigGetU32(s->session, gnkCVSSELBitmapExport, &code);
  if (code == 0) code = cvsCharTableGet(s->session, CVS_SET_UNICODE, &s->table160);
  if (code == 0) code = cvsCharTableGet(s->session, input_set, &s->tableInput);
  if (code == 0) code = cvsCharTableGet(s->session, app_set, &s->tableApp);
  if (code == 0) {
    s->sourceKind = init->descriptor->kind;
    if (s->sourceKind == CVS_DATA_FILE) {
      code = OpenFile(s, init->descriptor);
    } else {
      s->buffer = reinterpret_cast<u8*>(init->descriptor->data);
      s->bufferLength = s->buffer == nullptr ? 0 : init->descriptor->length;
    }
  }
  if (code == 0) code = cvsInStreamRewind(s);
  if (code == 0 && s->tableInput != s->table160) {
    code = LockedBlock(CVS_IN_BUFFER_SIZE, &s->convHandle, &s->convBuffer, &s->convLocked);
    s->convSize = CVS_IN_BUFFER_SIZE;
  }
  if (code != 0) Release(s);
  return code;
}

u32 FreeIn(void* object, std::uintptr_t) {
  Release(static_cast<CVSInStream*>(object));
  return 0;
}

}  // namespace

u32 cvsInStreamCreate(CVSHANDLE session, const CVSTextDescriptor* descriptor,
                      QBOOL skip_type_word, CVSHANDLE* rethandle) {
  if (descriptor == nullptr || rethandle == nullptr) return gnkCVSErrFailure;
  if (descriptor->kind != CVS_DATA_MEMORY && descriptor->kind != CVS_DATA_FILE) {
    return gnkCVSErrInvalidType;
  }
  // For memory data InitIn keeps the caller's pointer, not a copy, so that memory must stay valid
  // as long as the stream is read.
  const InInit init{session, descriptor, skip_type_word};
  return cvsObjCreate(CVS_TAG_INSTREAM, sizeof(CVSInStream), InitIn,
                      reinterpret_cast<std::uintptr_t>(&init), rethandle);
}

u32 cvsInStreamDestroy(CVSHANDLE stream) {
  if (stream == CVSHANDLE_NONE) return gnkCVSErrInvalidHandle;
  return cvsObjDestroy(CVS_TAG_INSTREAM, stream, FreeIn, 0);
}

u32 cvsInStreamLock(CVSHANDLE stream, CVSInStream** retaddress) {
  if (retaddress == nullptr) return gnkCVSErrFailure;
  *retaddress = nullptr;
  if (stream == CVSHANDLE_NONE) return gnkCVSErrInvalidHandle;
  void* address = nullptr;
  if (u32 code = cvsMemLock(stream, &address); code != 0) return gnkCVSErrInvalidHandle;
  // The handle may lock and still belong to another kind of object; on a mismatch the lock just
  // taken is given back.
  if (static_cast<CVSObjectHeader*>(address)->tag != CVS_TAG_INSTREAM) {
    cvsMemUnlock(stream);
    return gnkCVSErrInvalidHandle;
  }
  *retaddress = static_cast<CVSInStream*>(address);
  return 0;
}

u32 cvsInStreamUnlock(CVSHANDLE stream, CVSInStream* address) {
  if (address == nullptr) return gnkCVSErrInvalidHandle;
  return cvsMemUnlock(stream);
}

// For a file this counts the bytes not yet read from it, whatever room the buffer has.
u32 cvsInStreamRemaining(const CVSInStream* s) {
  if (s->sourceKind == CVS_DATA_FILE) return s->fileSize - s->readPosition;
  return s->bufferLength - s->bufferPosition;
}

u32 cvsInStreamTake(CVSInStream* s, u32 n, const u8** retaddress) {
  if (s == nullptr || retaddress == nullptr) return gnkCVSErrFailure;
  *retaddress = nullptr;
  if (n == 0) {
    *retaddress = s->buffer == nullptr ? nullptr : s->buffer + s->bufferPosition;
    return 0;
  }
  if (n > cvsInStreamRemaining(s)) return gnkCVSErrFileReadFailure;
  if (s->sourceKind == CVS_DATA_FILE) {
    // The file may hold more than the buffer has room for: with a 100-byte buffer at position 60,
    // at most 40 bytes can be taken.
    if (n > s->bufferLength - s->bufferPosition) return gnkCVSErrFileReadFailure;
    if (u32 code = cvsFileRead(s->file, s->buffer + s->bufferPosition, n); code != 0) return code;
    s->readPosition += n;
  }
  *retaddress = s->buffer + s->bufferPosition;
  s->bufferPosition += n;
  return 0;
}

u32 cvsInStreamResize(CVSInStream* s, u32 n) {
  if (s == nullptr) return gnkCVSErrFailure;
  if (s->sourceKind != CVS_DATA_FILE || n == s->bufferLength) return 0;
  if (n == 0 || n > s->fileSize) return gnkCVSErrFileReadFailure;
  cvsMemUnlock(s->bufferHandle);
  s->bufferLocked = 0;
  const u32 code = cvsMemRealloc(&s->bufferHandle, n);
  void* address = nullptr;
  // Locks again even after a failed reallocation, because the stream needs a current buffer
  // address; that failure is returned afterwards, with bufferLength unchanged.
  if (u32 locked = cvsMemLock(s->bufferHandle, &address); locked != 0) return locked;
  s->buffer = static_cast<u8*>(address);
  s->bufferLocked = 1;
  if (code != 0) return code;
  s->bufferLength = n;
  // Keeps bufferPosition within bufferLength, which the unsigned subtractions in cvsInStreamTake
  // and cvsInStreamRemaining rely on.
  if (s->bufferPosition > n) s->bufferPosition = n;
  return 0;
}

u32 cvsInStreamRewind(CVSInStream* s) {
  if (s == nullptr) return gnkCVSErrFailure;
  s->bufferPosition = 0;
  s->readPosition = 0;
  s->pushedBack = 0;
  s->lastRecordLength = 0;
  if (s->sourceKind == CVS_DATA_FILE) {
    if (u32 code = cvsFileSeek(s->file, 0); code != 0) return code;
  }
  if (!s->skipTypeWord || cvsInStreamRemaining(s) < 2) return 0;
  const u8* word = nullptr;
  if (u32 code = cvsInStreamTake(s, 2, &word); code != 0) return code;
  const u16 value = static_cast<u16>(word[0] | word[1] << 8);
  if (value == CVS_TYPE_WORD_ONE || value == CVS_TYPE_WORD_1280) {
    // The type word stays skipped for both kinds of source. In memory bufferPosition remains 2;
    // for a file readPosition remains 2 and only the buffer starts over. Of 10 bytes, 8 are left
    // to read.
    if (s->sourceKind == CVS_DATA_FILE) s->bufferPosition = 0;
    return 0;
  }
  // The two bytes were no type word but data, so they have to be delivered again from the start.
  s->bufferPosition = 0;
  s->readPosition = 0;
  return s->sourceKind == CVS_DATA_FILE ? cvsFileSeek(s->file, 0) : 0;
}
