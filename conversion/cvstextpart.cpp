// Text parts: the main flow's lines with their line ends, split into a new part before the
// maximum text length would be passed, and closed into the body-part list in the output set.
#include <cstring>
#include <string>

#include "conversion/cvsrender.h"
#include "platform/charset/charset.h"

namespace {

// The part's text in the output set.
u32 ToOutputSet(CVSRenderContext* ctx, const std::u16string& text, std::string* out) {
  QSTATUS status = NOERROR;
  if (ctx->outputSet == CS_QMCS) {
    char locale[5] = "";
    CSGetTableInfo(ctx->tableOutput, nullptr, locale);
    // A single-byte character ends the encoder's run of others, so the text is encoded a
    // stretch of others at a time with the same bytes as in one piece.
    const QMCSScript script = QMCSScriptForLocale(locale);
    auto single = [](char16_t c) {
      return (c >= 0x20 && c < 0x80) || c == u'\t' || c == u'\r' || c == u'\n';
    };
    out->clear();
    out->reserve(text.size() + 16);
    std::string piece;
    const size_t n = text.size();
    constexpr size_t kShortGap = 32;  // ASCII this short is left inside the encoder's call
    for (size_t i = 0; i < n && status == NOERROR;) {
      size_t j = i;
      while (j < n && single(text[j]))
        ++j;
      if (j > i) {
        const size_t old = out->size();
        out->resize(old + (j - i));
        char* to = out->data() + old;
        for (size_t k = i; k < j; ++k)
          *to++ = static_cast<char>(text[k]);
      }
      i = j;
      if (i >= n) break;
      // The stretch of others, taking in short ASCII gaps and the others after them.
      size_t end = i;
      for (;;) {
        while (end < n && !single(text[end]))
          ++end;
        size_t gap = end;
        while (gap < n && single(text[gap]) && gap - end < kShortGap)
          ++gap;
        if (gap >= n || single(text[gap]) || gap == end) break;
        end = gap;
      }
      status = QMCSFromUTF16(text.data() + i, static_cast<u32>(end - i), script, &piece, nullptr);
      out->append(piece);
      i = end;
    }
  } else {
    CSTRANSLATION info{};
    const u32 bytes = static_cast<u32>(text.size() * 2);
    out->assign(static_cast<size_t>(bytes) * 2 + 16, '\0');
    status = CSTranslateTables(ctx->table160, ctx->tableOutput, text.data(), bytes, out->data(),
                               static_cast<u32>(out->size()), &info);
    if (status == NOERROR && (info.flags & CS_TRANSLATE_INCOMPLETE) != 0) {
      out->assign(info.needed, '\0');
      status = CSTranslateTables(ctx->table160, ctx->tableOutput, text.data(), bytes, out->data(),
                                 info.needed, &info);
    }
    if (status == NOERROR) out->resize(info.written);
  }
  if (status == ERR_NO_MEMORY) return gnkCVSErrInsufficientMemory;
  if (status != NOERROR) return gnkCVSErrUnsupportedCharSet;
  return 0;
}

u32 PartData(CVSRenderContext* ctx, const std::string& bytes, CVSTextDescriptor* retdata) {
  if ((ctx->flags & CVS_CTX_FILES) == 0) {
    // In memory: the block the list takes over, exactly the text's size.
    CMHANDLE block = CMHANDLE_NONE;
    if (u32 code = cvsMemAlloc(static_cast<u32>(bytes.size()), &block); code != 0) return code;
    void* address = nullptr;
    if (u32 code = cvsMemLock(block, &address); code != 0) {
      cvsMemFree(block);
      return code;
    }
    std::memcpy(address, bytes.data(), bytes.size());
    cvsMemUnlock(block);
    *retdata = CVSTextDescriptor{CVS_DATA_MEMORY, static_cast<u32>(bytes.size()), block};
    return 0;
  }
  const u32 mode = CVS_OUT_FILE;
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

// The markup stream of a text part (type 11) and its block {style byte, line count} (type 12),
// under the text part's number.
u32 MarkupParts(CVSRenderContext* ctx, u32 lines) {
  struct Piece {
    u32 type;
    std::string bytes;
  } pieces[2] = {{11, ctx->markup}, {12, std::string(5, '\0')}};
  pieces[1].bytes[0] = static_cast<char>(ctx->openingByte);
  for (int i = 0; i < 4; ++i)
    pieces[1].bytes[1 + i] = static_cast<char>(lines >> (8 * i));
  ctx->markup.clear();
  for (const Piece& p : pieces) {
    CVSTextDescriptor data{0, 0, 0};
    CVSStyleRecord record{};
    u32 code = PartData(ctx, p.bytes, &data);
    if (code == 0) code = cvsStyleCopy(ctx->session, &ctx->current, &record);
    if (code != 0) {
      if (data.data != 0) cvsMemFree(static_cast<CMHANDLE>(data.data));
      return code;
    }
    record.partType = p.type;
    if (u32 appended = cvsPartListAppend(ctx->mainList, &record, &data, FALSE); appended != 0) {
      return appended;
    }
  }
  return 0;
}

// Characters of a line as the maximum length counts them: style codes not counted, "^^" once.
u32 CountedChars(const CVSRenderContext* ctx, const std::u16string& line) {
  if (!ctx->styleCodes) return cvsCharCount(line.data(), static_cast<u32>(line.size()));
  u32 count = 0;
  for (size_t pos = 0; pos < line.size();) {
    if (line[pos] == u'^' && pos + 1 < line.size() && line[pos + 1] == u'^') {
      pos += 2;
    } else if (line[pos] == u'^' && pos + 3 < line.size() &&
               (line[pos + 1] == u'C' || line[pos + 1] == u'B')) {
      pos += 4;
      continue;
    } else {
      pos += line[pos] >= 0xD800 && line[pos] <= 0xDBFF && pos + 1 < line.size() ? 2 : 1;
    }
    ++count;
  }
  return count;
}

}  // namespace

u32 cvsPartLineSink(CVSRenderContext* ctx, CVSLineState*, const std::u16string& coded) {
  std::u16string stripped;
  std::string line_markup;
  if (ctx->separateMarkup) cvsStripCodes(ctx, coded, &stripped, &line_markup);
  const std::u16string& line = ctx->separateMarkup ? stripped : coded;
  // Characters count only against a maximum; otherwise any measure of "written" will do.
  const u32 length = ctx->textLenMax != 0 ? CountedChars(ctx, line) : static_cast<u32>(line.size());
  if (ctx->textLenMax != 0 &&
      static_cast<u64>(ctx->partChars) + ctx->lineEndChars + length > ctx->textLenMax) {
    if (static_cast<u64>(ctx->lineEndChars) + length > ctx->textLenMax) {
      return gnkCVSErrInvalidBufferSize;
    }
    if (u32 code = cvsTextPartClose(ctx, false); code != 0) return code;
  }
  if (ctx->separateMarkup) ctx->markup += line_markup;
  if (ctx->partChars == 0 && ctx->styleCodes && !ctx->separateMarkup) {
    // A part with codes opens with its style code on a line of its own.
    ctx->partText += ctx->openingCode;
    ctx->partText += ctx->lineEnd;
    ++ctx->partLines;
    ctx->partChars += ctx->lineEndChars;
  }
  ctx->partText += line;
  ctx->partText += ctx->lineEnd;
  ++ctx->partLines;
  ctx->partChars += ctx->lineEndChars + length;
  return 0;
}

u32 cvsTextPartFlush(CVSRenderContext* ctx, bool end_line) {
  if (end_line && ctx->alignTag != 0) {
    // Enriched markup: the part closes the alignment its paragraphs opened.
    std::u16string closing;
    if (u32 code = cvsTagText(ctx, ctx->alignTag | CVS_TAG_CLOSE, 170, &closing); code != 0) {
      return code;
    }
    ctx->main.line += closing;
    ctx->main.lineEmpty = false;
    ctx->alignTag = 0;
  }
  if (end_line && !ctx->main.lineEmpty) {
    if (u32 code = cvsLineEnd(ctx, &ctx->main, true); code != 0) return code;
    ctx->main.breakPending = true;
  }
  if (ctx->partChars == 0) return 0;
  std::string bytes;
  u32 code = ToOutputSet(ctx, ctx->partText, &bytes);
  ctx->partText.clear();
  ctx->partChars = 0;
  const u32 lines = ctx->partLines;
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
  if (u32 appended = cvsPartListAppend(ctx->mainList, &record, &data, TRUE); appended != 0) {
    return appended;
  }
  return ctx->separateMarkup ? MarkupParts(ctx, lines) : 0;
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
  if ((ctx->flags & CVS_CTX_ENRICHED) != 0) ctx->current.partType = 14;
  ctx->flags |= CVS_CTX_PART_START;
  return 0;
}
