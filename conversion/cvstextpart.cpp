// Text parts: the main flow's lines with their line ends, split into a new part before the
// maximum text length would be passed, and closed into the body-part list in the output set.
#include <cstring>
#include <string>
#include <vector>

#include "conversion/cvsrender.h"
#include "platform/charset/charset.h"

u32 cvsToOutputSet(CVSRenderContext* ctx, const char16_t* text, size_t n, std::string* out) {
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
    out->reserve(n + 16);
    std::string piece;
    constexpr size_t kShortGap = 32;  // ASCII this short is left inside the encoder's call
    for (size_t i = 0; i < n && status == NOERROR;) {
      // Single bytes go through a small buffer: the string is never filled only to be
      // overwritten.
      char chunk[512];
      size_t k = 0;
      // Whole blocks of single bytes are checked and narrowed without a branch per unit.
      constexpr size_t kBlock = 32;
      while (n - i >= kBlock && k + kBlock <= sizeof chunk) {
        const char16_t* block = text + i;
        unsigned other = 0;
        for (size_t b = 0; b < kBlock; ++b) {
          const char16_t c = block[b];
          other |= static_cast<unsigned>(static_cast<char16_t>(c - 0x20) >= 0x60) &
                   static_cast<unsigned>(c != u'\t') & static_cast<unsigned>(c != u'\r') &
                   static_cast<unsigned>(c != u'\n');
        }
        if (other != 0) break;
        for (size_t b = 0; b < kBlock; ++b) chunk[k + b] = static_cast<char>(block[b]);
        k += kBlock;
        i += kBlock;
        if (k == sizeof chunk) {
          out->append(chunk, k);
          k = 0;
        }
      }
      while (i < n && single(text[i])) {
        chunk[k++] = static_cast<char>(text[i++]);
        if (k == sizeof chunk) {
          out->append(chunk, k);
          k = 0;
        }
      }
      out->append(chunk, k);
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
      status = QMCSFromUTF16(text + i, static_cast<u32>(end - i), script, &piece, nullptr);
      out->append(piece);
      i = end;
    }
  } else {
    CSTRANSLATION info{};
    const u32 bytes = static_cast<u32>(n * 2);
    out->assign(static_cast<size_t>(bytes) * 2 + 16, '\0');
    status = CSTranslateTables(ctx->table160, ctx->tableOutput, text, bytes, out->data(),
                               static_cast<u32>(out->size()), &info);
    if (status == NOERROR && (info.flags & CS_TRANSLATE_INCOMPLETE) != 0) {
      out->assign(info.needed, '\0');
      status = CSTranslateTables(ctx->table160, ctx->tableOutput, text, bytes, out->data(),
                                 info.needed, &info);
    }
    if (status == NOERROR) out->resize(info.written);
  }
  if (status == ERR_NO_MEMORY) return gnkCVSErrInsufficientMemory;
  if (status != NOERROR) return gnkCVSErrUnsupportedCharSet;
  return 0;
}

namespace {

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

// The line as the reader sees it: without its style codes, "^^" as one '^'.
std::u16string WithoutCodes(const std::u16string& line) {
  std::u16string out;
  out.reserve(line.size());
  for (size_t pos = 0; pos < line.size();) {
    if (line[pos] == u'^' && pos + 1 < line.size() && line[pos + 1] == u'^') {
      out.push_back(u'^');
      pos += 2;
    } else if (line[pos] == u'^' && pos + 3 < line.size() &&
               (line[pos + 1] == u'C' || line[pos + 1] == u'B')) {
      pos += 4;
    } else {
      out.push_back(line[pos++]);
    }
  }
  return out;
}

// The line's length against the maximum and, with per-line conversion, the bytes to write.
u32 LineLength(CVSRenderContext* ctx, const std::u16string& line, std::string* retconverted,
               u32* retlength) {
  if (!ctx->lineConvert) {
    // Characters count only against a maximum; otherwise any measure of "written" will do.
    *retlength = ctx->textLenMax != 0 ? CountedChars(ctx, line) : static_cast<u32>(line.size());
    return 0;
  }
  if (u32 code = cvsToOutputSet(ctx, line.data(), line.size(), retconverted); code != 0) {
    return code;
  }
  *retlength = static_cast<u32>(retconverted->size());
  if (ctx->codesKeptInLine && ctx->textLenMax != 0) {
    const std::u16string uncoded = WithoutCodes(line);
    std::string measured;
    if (u32 code = cvsToOutputSet(ctx, uncoded.data(), uncoded.size(), &measured); code != 0) {
      return code;
    }
    *retlength = static_cast<u32>(measured.size());
  }
  return 0;
}

// The last style code of a line with codes in it, if it has one: the code in force after it.
void FollowCodes(const std::u16string& line, std::u16string* in_force) {
  for (size_t pos = 0; pos < line.size();) {
    if (line[pos] == u'^' && pos + 1 < line.size() && line[pos + 1] == u'^') {
      pos += 2;
    } else if (line[pos] == u'^' && pos + 3 < line.size() &&
               (line[pos + 1] == u'C' || line[pos + 1] == u'B')) {
      in_force->assign(line, pos, 4);
      pos += 4;
    } else {
      ++pos;
    }
  }
}

// Follows the tags of a line of enriched markup: an opening tag is pushed, a closing tag takes
// its name (and whatever was left open inside it) off the stack; a doubled '<' is text.
void FollowTags(const CVSRenderContext* ctx, const std::u16string& line,
                std::vector<std::u16string>* open) {
  const std::u16string& lt = ctx->tagOpen;
  const std::u16string& gt = ctx->tagClose;
  const std::u16string& end = ctx->tagEnd;
  if (lt.empty() || gt.empty()) return;
  for (size_t pos = line.find(lt); pos != std::u16string::npos; pos = line.find(lt, pos)) {
    const size_t name_at = pos + lt.size();
    if (line.compare(name_at, lt.size(), lt) == 0) {
      pos = name_at + lt.size();
      continue;
    }
    const size_t close_at = line.find(gt, name_at);
    if (close_at == std::u16string::npos) return;
    const bool closing = !end.empty() && line.compare(name_at, end.size(), end) == 0;
    const size_t from = closing ? name_at + end.size() : name_at;
    std::u16string name = line.substr(from, close_at - from);
    if (!closing) {
      open->push_back(std::move(name));
    } else {
      for (size_t i = open->size(); i-- > 0;) {
        if ((*open)[i] == name) {
          open->resize(i);
          break;
        }
      }
    }
    pos = close_at + gt.size();
  }
}

// The opening tags of the names in order, or their closing tags innermost first.
std::u16string TagTexts(const CVSRenderContext* ctx, const std::vector<std::u16string>& names,
                        bool closing) {
  std::u16string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += ctx->tagOpen;
    if (closing) out += ctx->tagEnd;
    out += names[closing ? names.size() - 1 - i : i];
    out += ctx->tagClose;
  }
  return out;
}

// Ends the part's last line with the closing tags of what is open in it.
u32 CloseOpenTags(CVSRenderContext* ctx) {
  const std::u16string closings = TagTexts(ctx, ctx->openTags, true);
  std::string converted;
  u32 length = 0;
  if (u32 code = LineLength(ctx, closings, &converted, &length); code != 0) return code;
  if (ctx->lineConvert) {
    const size_t at = ctx->partBytes.size() >= ctx->lineEndOut.size()
                          ? ctx->partBytes.size() - ctx->lineEndOut.size()
                          : 0;
    ctx->partBytes.insert(at, converted);
  } else {
    const size_t at = ctx->partText.size() >= ctx->lineEnd.size()
                          ? ctx->partText.size() - ctx->lineEnd.size()
                          : 0;
    ctx->partText.insert(at, closings);
  }
  ctx->partChars += length;
  ctx->openTags.clear();
  return 0;
}

}  // namespace

u32 cvsPartLineSink(CVSRenderContext* ctx, CVSLineState*, const std::u16string& coded) {
  std::u16string stripped;
  std::string line_markup;
  if (ctx->separateMarkup) cvsStripCodes(ctx, coded, &stripped, &line_markup);
  const std::u16string* line = ctx->separateMarkup ? &stripped : &coded;
  // Style codes in a text split into parts: a part opens in its default style, so a line that
  // begins the next part takes the code in force where the last part ended.
  const bool carry = ctx->textLenMax != 0 && ctx->styleCodes && !ctx->separateMarkup;
  // Enriched markup split into parts: each part closes the tags it leaves open, so the line
  // is taken only when those closings still fit after it.
  const bool follow = ctx->textLenMax != 0 && (ctx->flags & CVS_CTX_ENRICHED) != 0;
  std::vector<std::u16string> open_after;
  u32 reserve = 0;
  std::string converted;
  if (follow) {
    open_after = ctx->openTags;
    FollowTags(ctx, *line, &open_after);
    if (!open_after.empty()) {
      if (u32 code = LineLength(ctx, TagTexts(ctx, open_after, true), &converted, &reserve);
          code != 0) {
        return code;
      }
    }
  }
  u32 length = 0;
  if (u32 code = LineLength(ctx, *line, &converted, &length); code != 0) return code;
  std::u16string reopened;
  if (ctx->textLenMax != 0 &&
      static_cast<u64>(ctx->partChars) + ctx->lineEndChars + length + reserve > ctx->textLenMax) {
    u32 reopen = 0;
    if (follow && !ctx->openTags.empty()) {
      std::string ignored;
      if (u32 code = LineLength(ctx, TagTexts(ctx, ctx->openTags, false), &ignored, &reopen);
          code != 0) {
        return code;
      }
    }
    if (ctx->partChars == 0 ||
        static_cast<u64>(ctx->lineEndChars) + length + reserve + reopen > ctx->textLenMax) {
      return gnkCVSErrInvalidBufferSize;
    }
    if (reopen != 0) {
      reopened = TagTexts(ctx, ctx->openTags, false) + *line;
      if (u32 code = CloseOpenTags(ctx); code != 0) return code;
    }
    if (carry && !ctx->codeInForce.empty()) reopened = ctx->codeInForce + *line;
    if (u32 code = cvsTextPartClose(ctx, false); code != 0) return code;
    if (!reopened.empty()) {
      line = &reopened;
      if (u32 code = LineLength(ctx, *line, &converted, &length); code != 0) return code;
    }
  }
  if (follow) ctx->openTags = std::move(open_after);
  if (carry) FollowCodes(*line, &ctx->codeInForce);
  if (ctx->separateMarkup) ctx->markup += line_markup;
  if (ctx->partChars == 0 && ctx->styleCodes && !ctx->separateMarkup) {
    // A part with codes opens with its style code on a line of its own.
    if (ctx->lineConvert) {
      ctx->partBytes += ctx->openingCodeOut;
      ctx->partBytes += ctx->lineEndOut;
    } else {
      ctx->partText += ctx->openingCode;
      ctx->partText += ctx->lineEnd;
    }
    ++ctx->partLines;
    ctx->partChars += ctx->lineEndChars;
  }
  if (ctx->lineConvert) {
    ctx->partBytes += converted;
    ctx->partBytes += ctx->lineEndOut;
  } else {
    ctx->partText += *line;
    ctx->partText += ctx->lineEnd;
  }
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
  u32 code = 0;
  if (ctx->lineConvert) {
    bytes.swap(ctx->partBytes);  // its lines went into the output set as they were written
  } else {
    code = cvsToOutputSet(ctx, ctx->partText.data(), ctx->partText.size(), &bytes);
  }
  ctx->partText.clear();
  ctx->partBytes.clear();
  ctx->codeInForce.clear();  // the next part opens in its default style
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
  // With style codes the next part opens in its default style: a run in the font of the last
  // one needs its code again.
  if (end_line && ctx->styleCodes) ctx->main.font = ctx->codeFont;
  ctx->flags |= CVS_CTX_PART_START;
  return 0;
}
