// The converters' input: the working text in memory or in a file, read in pieces.
#include <cstring>

#include "conversion/cvsinbound.h"

// Lets the converters read text the same way whether it lies in memory or in a file. Opening sets
// either a pointer and length or a file handle and its size; each read then gives the smaller of
// what is wanted and what remains. The file handle also tells the two kinds apart: CSFIL_NO_HANDLE
// means memory, and closing such a source does nothing.
u32 cvsTextSourceOpen(CVSHANDLE session, const CVSTextDescriptor* text, CVSTextSource* source) {
  if (text == nullptr || source == nullptr) return gnkCVSErrFailure;
  *source = CVSTextSource{nullptr, 0, 0, CSFIL_NO_HANDLE};
  if (text->kind == CVS_DATA_MEMORY) {
    source->memory = reinterpret_cast<const u8*>(text->data);
    // A null address counts as empty text, whatever length the descriptor gives.
    source->length = source->memory == nullptr ? 0 : text->length;
    return 0;
  }
  if (text->kind != CVS_DATA_FILE || text->data == 0) return gnkCVSErrInvalidType;
  if (u32 code = cvsFileOpen(session, reinterpret_cast<const char*>(text->data), &source->file);
      code != 0) {
    return code;
  }
  u32 code = cvsFileGetSize(source->file, &source->length);
  if (code == 0) code = cvsFileSeek(source->file, 0);  // measuring moved to the end
  if (code != 0) {
    cvsTextSourceClose(source);
    return code;
  }
  return 0;
}

u32 cvsTextSourceRead(CVSTextSource* source, void* buffer, u32 wanted, u32* retgot) {
  if (source == nullptr || retgot == nullptr || (buffer == nullptr && wanted > 0)) {
    return gnkCVSErrFailure;
  }
  const u32 left = cvsTextSourceRemaining(source);
  const u32 n = wanted < left ? wanted : left;
  *retgot = 0;
  if (n == 0) return 0;
  if (source->file == CSFIL_NO_HANDLE) {
    std::memcpy(buffer, source->memory + source->position, n);
  } else if (u32 code = cvsFileRead(source->file, buffer, n); code != 0) {
    return code;
  }
  // Moves on only after success, so a failed read reports zero bytes and keeps the position.
  source->position += n;
  *retgot = n;
  return 0;
}

u32 cvsTextSourceClose(CVSTextSource* source) {
  if (source == nullptr || source->file == CSFIL_NO_HANDLE) return 0;
  const u32 code = cvsFileClose(source->file);
  source->file = CSFIL_NO_HANDLE;
  return code;
}
