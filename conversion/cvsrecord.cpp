// Paragraph definitions of the rich text the engine writes, and the writer that feeds an
// output stream.
#include "conversion/cvsrecord.h"

#include <cstring>

#include "conversion/cvscfg.h"

namespace {

// Added to the zero-based place of a table entry, so the first definition stored in a stream is
// written as number 4 and the second as 5.
inline constexpr u32 kFirstDefinitionNumber = 4;  // 1 is the engine's own default

// Passes FALSE because the record writer emits its own pad bytes; only cvsRecordWriterInit asks
// for the alignment of an odd stream.
RTSTATUS AppendRecordBytes(void* context, const u8* bytes, u32 length) {
  return cvsOutStreamAppend(static_cast<CVSOutStream*>(context), bytes, length, FALSE);
}

// Index + 1 of the table entry equal to image, 0 when there is none.
u32 FindDefinition(const u8* table, u32 count, const u8* image) {
  for (u32 i = 0; i < count; ++i) {
    if (std::memcmp(table + i * CVS_PARA_DEF_BYTES, image, CVS_PARA_DEF_BYTES) == 0) return i + 1;
  }
  return 0;
}

u32 AddDefinition(CVSOutStream* s, const u8* image) {
  // The next number is the count plus 4 and must fit a u16: with 65531 entries it is 65535 and
  // still passes, with 65532 the definition is refused.
  if (s->paraDefCount + kFirstDefinitionNumber > 0xFFFF) return gnkCVSErrFailure;
  if (s->paraDefCount == s->paraDefCapacity) {
    const u32 entries = s->paraDefCapacity + CVS_PARA_DEF_SLOTS;
    if (u32 code = cvsMemRealloc(&s->paraDefs, entries * CVS_PARA_DEF_BYTES); code != 0) {
      return code;
    }
    s->paraDefCapacity = entries;
  }
  // Locked only after any growth, because reallocating may move the block.
  void* address = nullptr;
  if (u32 code = cvsMemLock(s->paraDefs, &address); code != 0) return code;
  std::memcpy(static_cast<u8*>(address) + s->paraDefCount * CVS_PARA_DEF_BYTES, image,
              CVS_PARA_DEF_BYTES);
  cvsMemUnlock(s->paraDefs);
  // paraDefLast is a place plus 1, as FindDefinition returns it, so the new count is the new
  // entry's value and 0 means that none was used yet.
  s->paraDefLast = ++s->paraDefCount;
  return 0;
}

u32 WriteDefinition(CVSOutStream* s, const u8* image) {
  if (s->failed != 0) return s->failed;
  // The image is parsed before the table or the output is touched, so a refused one changes
  // neither.
  RTRECORD record{};
  RTPARADEF definition{};
  if (RTRecordAt(image, CVS_PARA_DEF_BYTES, &record) != RT_OK ||
      RTGetParaDef(record, &definition) != RT_OK) {
    return gnkCVSErrInvalidData;
  }
  void* address = nullptr;
  if (u32 code = cvsMemLock(s->paraDefs, &address); code != 0) return code;
  const u8* table = static_cast<const u8*>(address);
  // The test for 0 must come first, since paraDefLast - 1 would wrap. The comparison covers the
  // caller's bytes before renumbering, so images that differ only in their id count as distinct.
  const bool same_as_last =
      s->paraDefLast != 0 &&
      std::memcmp(table + (s->paraDefLast - 1) * CVS_PARA_DEF_BYTES, image, CVS_PARA_DEF_BYTES) == 0;
  const u32 found = same_as_last ? s->paraDefLast : FindDefinition(table, s->paraDefCount, image);
  cvsMemUnlock(s->paraDefs);
  if (same_as_last) return 0;
  RTWRITER writer;
  // Set up only once something will be written, because this may already append a pad byte.
  if (u32 code = cvsRecordWriterInit(s, &writer); code != 0) return code;
  if (found != 0) {
    s->paraDefLast = found;
    ++s->paragraphRecords;
    return RTWriteParaDefRef(&writer, static_cast<u16>(found - 1 + kFirstDefinitionNumber));
  }
  // The entry is stored before its record is written. If the write then fails the entry stays, but
  // cvsWriteParaDef releases the stream on any error.
  if (u32 code = AddDefinition(s, image); code != 0) return code;
  definition.id = static_cast<u16>(s->paraDefCount - 1 + kFirstDefinitionNumber);
  if (u32 code = RTWriteParaDef(&writer, definition); code != 0) return code;
  s->paragraphRecords += 2;  // the definition and its reference
  return RTWriteParaDefRef(&writer, definition.id);
}

}  // namespace

u32 cvsRecordWriterInit(CVSOutStream* stream, RTWRITER* retwriter) {
  if (stream == nullptr || retwriter == nullptr) return gnkCVSErrFailure;
  *retwriter = RTWRITER{};
  retwriter->sink = AppendRecordBytes;
  retwriter->context = stream;
  return cvsOutStreamAppend(stream, nullptr, 0, TRUE);
}

u32 cvsBuildParaDefRecord(CVSHANDLE session, u8 retrecord[RT_PARADEF_LENGTH]) {
  if (retrecord == nullptr) return gnkCVSErrFailure;
  u16 margins[6] = {};
  if (u32 code = cvsConfigGet(session, gnkCVSSELPghDefMargins, margins, sizeof margins);
      code != 0) {
    return code;
  }
  u32 code = 0;
  // The value comes back directly and the error through code, so code is checked before the value
  // is used.
  const u32 alignment = cvsConfigGetU32(session, gnkCVSSELAlignment, &code);
  if (code != 0) return code;
  RTPARADEF definition{};
  definition.id = 1;
  definition.alignment = static_cast<u16>(alignment);
  definition.left_margin = margins[4];
  definition.first_line_margin = margins[5];
  RTBuildParaDef(definition, retrecord);
  return 0;
}

u32 cvsWriteParaDef(CVSHANDLE handle, const u8* image) {
  CVSOutStream* s = nullptr;
  if (u32 code = cvsOutStreamLock(handle, &s); code != 0) return code;
  // A null image is tested under the lock, so it releases the stream like any other failure.
  const u32 code = image == nullptr ? gnkCVSErrFailure : WriteDefinition(s, image);
  if (code != 0) cvsOutStreamRelease(s, code);
  cvsOutStreamUnlock(handle);
  return code;
}
