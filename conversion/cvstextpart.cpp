// Text parts: the main flow's lines with their line ends, split into a new part before the
// maximum text length would be passed, and closed into the body-part list in the output set.
#include <string>

#include "conversion/cvsrender.h"
#include "platform/charset/charset.h"

namespace {

// The part's text in the output set.
u32 ToOutputSet(CVSRenderContext* ctx, const std::u16string& text, std::string* out) {
  CSTRANSLATION info{};
  const u32 bytes = static_cast<u32>(text.size() * 2);
  QSTATUS status = CSTranslateTables(ctx->table160, ctx->tableOutput, text.data(), bytes, nullptr,
                                     0, &info);
  if (status == NOERROR) {
    out->assign(info.needed, '\0');
    status = CSTranslateTables(ctx->table160, ctx->tableOutput, text.data(), bytes, out->data(),
                               info.needed, &info);
  }
  if (status == ERR_NO_MEMORY) return gnkCVSErrInsufficientMemory;
  if (status != NOERROR) return gnkCVSErrUnsupportedCharSet;
  out->resize(info.written);
  return 0;
}

u32 PartData(CVSRenderContext* ctx, const std::string& bytes, CVSTextDescriptor* retdata) {
  const u32 mode = (ctx->flags & CVS_CTX_FILES) != 0 ? CVS_OUT_FILE : CVS_OUT_MEMORY;
  CVSHANDLE stream = CVSHANDLE_NONE;
  if (u32 code = cvsOutStreamCreate(ctx->session, mode, 3, FALSE, &stream); code != 0) return code;
  u32 code = cvsOutStreamWrite(stream, bytes.data(), static_cast<u32>(bytes.size()));
  const u32 destroyed = cvsOutStreamDestroy(stream, retdata);
  if (code == 0) code = destroyed;
  if (code != 0 && retdata->data != 0) {
    cvsMemFree(static_cast<CMHANDLE>(retdata->data));
    *retdata = CVSTextDescriptor{0, 0, 0};
  }
  return code;
}

}  // namespace

u32 cvsPartLineSink(CVSRenderContext* ctx, CVSLineState*, const std::u16string& line) {
  const u32 length = cvsCharCount(line.data(), static_cast<u32>(line.size()));
  if (ctx->textLenMax != 0 &&
      static_cast<u64>(ctx->partChars) + ctx->lineEndChars + length > ctx->textLenMax) {
    if (static_cast<u64>(ctx->lineEndChars) + length > ctx->textLenMax) {
      return gnkCVSErrInvalidBufferSize;
    }
    if (u32 code = cvsTextPartClose(ctx, false); code != 0) return code;
  }
  ctx->partText += line;
  ctx->partText += ctx->lineEnd;
  ++ctx->partLines;
  ctx->partChars += ctx->lineEndChars + length;
  return 0;
}

u32 cvsTextPartFlush(CVSRenderContext* ctx, bool end_line) {
  if (end_line && !ctx->main.lineEmpty) {
    if (u32 code = cvsLineEnd(ctx, &ctx->main, true); code != 0) return code;
    ctx->main.breakPending = true;
  }
  if (ctx->partChars == 0) return 0;
  std::string bytes;
  u32 code = ToOutputSet(ctx, ctx->partText, &bytes);
  ctx->partText.clear();
  ctx->partChars = 0;
  ctx->partLines = 0;
  CVSTextDescriptor data{0, 0, 0};
  if (code == 0) code = PartData(ctx, bytes, &data);
  CVSStyleRecord record{};
  if (code == 0) code = cvsStyleCopy(ctx->session, &ctx->current, &record);
  if (code != 0) {
    if (data.data != 0) cvsMemFree(static_cast<CMHANDLE>(data.data));
    cvsStyleFreeTexts(&ctx->current);
    return code;
  }
  return cvsPartListAppend(ctx->mainList, &record, &data, TRUE);
}

u32 cvsTextPartClose(CVSRenderContext* ctx, bool end_line) {
  if (u32 code = cvsTextPartFlush(ctx, end_line); code != 0) return code;
  if ((ctx->flags & CVS_CTX_PENDING) != 0) {
    if (ctx->pending.partType == 10 || ctx->pending.partType == 14) {
      cvsStyleFreeTexts(&ctx->current);
      ctx->current = ctx->pending;
      cvsStyleRecordInit(ctx->outputSet, &ctx->pending);
      ctx->flags &= ~CVS_CTX_PENDING;
    } else {
      cvsStyleFreeTexts(&ctx->current);
      cvsStyleRecordInit(ctx->outputSet, &ctx->current);
    }
  }
  ctx->flags |= CVS_CTX_PART_START;
  return 0;
}
