// Item conversion: a descriptor's data from one character set into another, in memory or
// through files.
#include <cstring>

#include "conversion/cvsstream.h"

namespace {

// Converts one descriptor's data and hands back a new descriptor whose data is a memory handle: to
// the bytes themselves, or to the file's name if the result is a file. cvsConvertItem checks the
// input and chooses the way: CopySameSet streams the bytes unchanged when both tables are of one
// set, otherwise TranslateItem has the whole item translated in one call. Its input descriptor
// carries an address instead of a handle, so cvsConvertItemInPlace locks the old handle first. An
// empty item gives success and an empty descriptor.
constexpr u32 kItemFlags = 0x4060;

// Different handles may still stand for one set, so the set numbers decide. If either number can't
// be had, the tables count as different and the item is translated.
bool SameTables(CVSTABLE a, CVSTABLE b) {
  if (a == b) return true;
  u16 sa = 0, sb = 0;
  return cvsNlsTableSet(a, &sa) == NLS_OK && cvsNlsTableSet(b, &sb) == NLS_OK && sa == sb;
}

// Copies through an input and an output stream in steps of CVS_COPY_STEP bytes.
u32 CopySameSet(CVSHANDLE session, const CVSTextDescriptor* input, u32 mode,
                CVSTextDescriptor* result) {
  CVSHANDLE in = CVSHANDLE_NONE, out = CVSHANDLE_NONE;
  if (u32 code = cvsInStreamCreate(session, input, FALSE, &in); code != 0) return code;
  // No early return from here on: the input stream exists and has to reach the cleanup below.
  u32 code = cvsOutStreamCreate(session, mode, 2, FALSE, &out);
  CVSInStream* stream = nullptr;
  if (code == 0) code = cvsInStreamLock(in, &stream);
  while (code == 0) {
    const u32 remaining = cvsInStreamRemaining(stream);
    if (remaining == 0) break;
    const u32 step = remaining < CVS_COPY_STEP ? remaining : CVS_COPY_STEP;
    const u8* data = nullptr;
    // Each file step reads into the start of the buffer; without this the positions would add up
    // until cvsInStreamTake found no room.
    if (stream->sourceKind == CVS_DATA_FILE) stream->bufferPosition = 0;
    if (stream->sourceKind == CVS_DATA_FILE && stream->bufferLength < step) {
      code = cvsInStreamResize(stream, step);
    }
    if (code == 0) code = cvsInStreamTake(stream, step, &data);
    if (code == 0) code = cvsOutStreamWrite(out, data, step);
  }
  if (stream != nullptr) cvsInStreamUnlock(in, stream);
  if (out != CVSHANDLE_NONE) cvsKeepFirst(&code, cvsOutStreamDestroy(out, result));
  cvsKeepFirst(&code, cvsInStreamDestroy(in));
  // Destroying the output stream may have filled result although the copy failed. For a file the
  // handle holds its name, so the file is deleted by that name before the block is freed.
  if (code != 0 && result->data != 0) {
    CVSTextDescriptor failed = *result;
    *result = CVSTextDescriptor{0, 0, 0};
    if (failed.kind == CVS_DATA_FILE) {
      void* name = nullptr;
      if (cvsMemLock(static_cast<CMHANDLE>(failed.data), &name) == 0) {
        cvsFileDelete(session, static_cast<const char*>(name));
        cvsMemUnlock(static_cast<CMHANDLE>(failed.data));
      }
    }
    cvsMemFree(static_cast<CMHANDLE>(failed.data));
  }
  return code;
}

// A read or write error bit counts only if flags say that side is a file. The bits come before
// status because they tell which side failed; a result cut off in memory is reported as a memory
// shortage.
u32 MapTranslation(u16 status, u8 state, u32 flags) {
  if ((state & CVS_NLS_STATE_READ_ERROR) != 0 && (flags & CVS_NLS_SOURCE_FILE) != 0) {
    return gnkCVSErrFileReadFailure;
  }
  if ((state & CVS_NLS_STATE_WRITE_ERROR) != 0 && (flags & CVS_NLS_TARGET_FILE) != 0) {
    return gnkCVSErrFileWriteFailure;
  }
  if ((flags & CVS_NLS_TARGET_FILE) == 0 &&
      ((state & CVS_NLS_STATE_TRUNCATED) != 0 || status == NLS_NO_ROOM)) {
    return gnkCVSErrInsufficientMemory;
  }
  return cvsMapNlsStatus(status);
}

// The input's bytes: the file's size for a file.
u32 InputSize(CVSHANDLE session, const CVSTextDescriptor* input, u32* retsize) {
  *retsize = input->length;
  // For a file, length does not give the size of the contents, so the file itself is asked.
  if (input->kind != CVS_DATA_FILE || input->length == 0) return 0;
  CSFILHANDLE fd = CSFIL_NO_HANDLE;
  if (u32 code = cvsFileOpen(session, reinterpret_cast<const char*>(input->data), &fd); code != 0) {
    return code;
  }
  u32 code = cvsFileGetSize(fd, retsize);
  cvsFileClose(fd);
  return code;
}

// One translation by the character services into a temporary file or a memory block.
u32 TranslateItem(CVSHANDLE session, const CVSTextDescriptor* input, u32 size, CVSTABLE from,
                  CVSTABLE to, bool to_file, CVSTextDescriptor* result) {
  char source_path[4 * CVS_PATH_BYTES];
  u32 flags = kItemFlags;
  const void* source = reinterpret_cast<const void*>(input->data);
  if (input->kind == CVS_DATA_FILE) {
    if (u32 code = cvsFileNameForSystem(session, static_cast<const char*>(source), source_path,
                                        sizeof source_path);
        code != 0) {
      return code;
    }
    source = source_path;
    flags |= CVS_NLS_SOURCE_FILE;
  }
  CMHANDLE block = CMHANDLE_NONE;
  void* target = nullptr;
  char temp[CVS_PATH_BYTES] = {};
  char target_path[4 * CVS_PATH_BYTES];
  u32 capacity = 0;
  u32 code = 0;
  if (to_file) {
    flags |= CVS_NLS_TARGET_FILE;
    code = cvsTempFileCreate(session, 3, temp, nullptr);
    if (code == 0) code = cvsFileNameForSystem(session, temp, target_path, sizeof target_path);
    target = target_path;
  } else {
    // Room for five bytes per input byte and 10 more: 100 bytes get 510. The largest size let
    // through is 858993457, which gives exactly 0xFFFFFFFF; beyond it the sum would wrap, so 0
    // marks the failure.
    capacity = size > (0xFFFFFFFFu - 10) / 5 ? 0 : 5 * size + 10;
    code = capacity == 0 ? gnkCVSErrInsufficientMemory : cvsMemAllocUnfilled(capacity, &block);
    if (code == 0) code = cvsMemLock(block, &target);
  }
  // Goes in as the source's size and comes back as the length produced.
  u32 produced = size;
  if (code == 0) {
    u8 state = 0;
    const u16 status = cvsNlsTranslate(from, to, target, capacity, source, &produced, flags, &state);
    code = MapTranslation(status, state, flags);
  }
  if (block != CMHANDLE_NONE && target != nullptr) cvsMemUnlock(block);
  if (code == 0 && to_file) {
    // The descriptor's length counts the name with its NUL, not the file's contents: "a.tmp" gives
    // 6.
    const u32 bytes = static_cast<u32>(std::strlen(temp)) + 1;
    code = cvsMemAlloc(bytes, &block);
    if (code == 0 && (code = cvsMemLock(block, &target)) == 0) {
      std::memcpy(target, temp, bytes);
      cvsMemUnlock(block);
      *result = CVSTextDescriptor{CVS_DATA_FILE, bytes, block};
    }
  } else if (code == 0 && produced == 0) {
    cvsMemFree(block);
    *result = CVSTextDescriptor{0, 0, 0};
  } else if (code == 0) {
    code = cvsMemRealloc(&block, produced);
    if (code == 0) *result = CVSTextDescriptor{CVS_DATA_MEMORY, produced, block};
  }
  if (code != 0) {
    if (block != CMHANDLE_NONE) cvsMemFree(block);
    // temp starts as zeros, so this is skipped for a memory target, which never gets a name.
    if (temp[0] != '\0') cvsFileDelete(session, temp);
  }
  return code;
}

}  // namespace

u32 cvsConvertItem(CVSHANDLE session, const CVSTextDescriptor* input, CVSTABLE from, CVSTABLE to,
                   u32 flags, CVSTextDescriptor* retdescriptor) {
  if (input == nullptr || retdescriptor == nullptr) return gnkCVSErrFailure;
  *retdescriptor = CVSTextDescriptor{0, 0, 0};
  if ((flags & CVS_ITEM_UNSUPPORTED) != 0) return gnkCVSErrNotImplemented;
  if (input->kind != CVS_DATA_MEMORY && input->kind != CVS_DATA_FILE) return gnkCVSErrInvalidType;
  if (input->length == 0 || input->data == 0) return 0;
  u32 size = 0;
  if (u32 code = InputSize(session, input, &size); code != 0) return code;
  if (size == 0) return 0;
  // File input gives file output even without CVS_ITEM_TO_FILE.
  const bool to_file = input->kind == CVS_DATA_FILE || (flags & CVS_ITEM_TO_FILE) != 0;
  const u32 mode = to_file ? CVS_OUT_FILE
                           : (flags & CVS_ITEM_MAY_SPILL) != 0 ? CVS_OUT_MEMORY_THEN_FILE
                                                               : CVS_OUT_MEMORY;
  if (SameTables(from, to)) return CopySameSet(session, input, mode, retdescriptor);
  return TranslateItem(session, input, size, from, to, to_file, retdescriptor);
}

u32 cvsConvertItemInPlace(CVSHANDLE session, CVSTABLE from, CVSTABLE to, u32 flags,
                          CVSTextDescriptor* descriptor) {
  if (descriptor == nullptr) return gnkCVSErrFailure;
  if (SameTables(from, to) || descriptor->data == 0) return 0;
  const CMHANDLE old = static_cast<CMHANDLE>(descriptor->data);
  void* address = nullptr;
  if (u32 code = cvsMemLock(old, &address); code != 0) return code;
  const CVSTextDescriptor input{descriptor->kind, descriptor->length,
                                reinterpret_cast<std::uintptr_t>(address)};
  CVSTextDescriptor result{0, 0, 0};
  u32 code = cvsConvertItem(session, &input, from, to, flags, &result);
  // The old file goes only after the conversion succeeded, and while the block with its name is
  // still locked.
  if (code == 0 && descriptor->kind == CVS_DATA_FILE) {
    code = cvsFileDelete(session, static_cast<const char*>(address));
  }
  cvsMemUnlock(old);
  // On failure the caller's descriptor and its old block stay in place; they are replaced only
  // below.
  if (code != 0) {
    if (result.data != 0) cvsMemFree(static_cast<CMHANDLE>(result.data));
    return code;
  }
  cvsMemFree(old);
  *descriptor = result;
  return 0;
}
