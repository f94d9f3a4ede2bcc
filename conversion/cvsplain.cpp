// Plain text to rich text: the text is read in blocks of lines, grouped into paragraphs (the
// line work is in cvsplainlines.cpp) and written as paragraphs, their definitions and text
// runs of at most 512 units cut at word boundaries; a 0 unit is a line break.
#include <cstring>

#include "conversion/cvscfg.h"
#include "conversion/cvsplain.h"

namespace {

// Writes the first units of the run buffer as a text run and moves the rest to its front.
u32 Flush(CVSTextState* st, u32 units) {
  const u32 code = cvsWriteTextRun(st->stream, st->font, st->buffer, units * 2, st->table160);
  std::memmove(st->buffer, st->buffer + units, (st->buffered - units) * 2);
  st->buffered -= units;
  return code;
}

// Where a full buffer is cut: its last word boundary, else (one long word) its end, never
// inside a surrogate pair.
u32 CutPoint(const CVSTextState* st) {
  if (u32 last = cvsNlsLastBreak(st->buffer, st->buffered); last != 0) return last;
  const char16_t end = st->buffer[st->buffered - 1];
  return end >= 0xD800 && end <= 0xDBFF && st->buffered > 1 ? st->buffered - 1 : st->buffered;
}

u32 Put(CVSTextState* st, char16_t unit) {
  if (st->buffered == CVS_RUN_UNITS) {
    if (u32 code = Flush(st, CutPoint(st)); code != 0) return code;
  }
  st->buffer[st->buffered++] = unit;
  return 0;
}

// A font change: what is buffered goes out in the old font (an empty run when nothing is).
u32 ChangeFont(CVSTextState* st, u32 font) {
  if (font == st->font) return 0;
  const u32 code = Flush(st, st->buffered);
  st->font = font;
  return code;
}

u32 CopyLine(CVSTextState* st, const CVSLineRecord& line) {
  u32 p = line.start;
  u32 font = st->font;
  for (u32 skipped = 0; p < line.end && skipped < line.indentation;) {
    if (u32 n = cvsPlainCodeAt(st, p, line.end, &font); n != 0) {
      p += n;
      continue;
    }
    p += cvsNlsUnits(st->text, line.end, p);
    ++skipped;
  }
  if (u32 code = ChangeFont(st, font); code != 0) return code;
  while (p < line.end && st->text[p] != 0) {
    if (st->styleCodes && st->text[p] == u'^') {
      if (p + 1 < line.end && st->text[p + 1] == u'^') {
        if (u32 code = Put(st, u'^'); code != 0) return code;
        p += 2;
        continue;
      }
      if (u32 n = cvsPlainCodeAt(st, p, line.end, &font); n != 0) {
        if (u32 code = ChangeFont(st, font); code != 0) return code;
        p += n;
        continue;
      }
    }
    // The units up to the next NUL or caret go in at once, as far as the buffer has room (a
    // full buffer is cut and written first, as Put does for each unit).
    if (st->buffered == CVS_RUN_UNITS) {
      if (u32 code = Flush(st, CutPoint(st)); code != 0) return code;
    }
    const u32 room = CVS_RUN_UNITS - st->buffered;
    const u32 limit = line.end - p < room ? line.end : p + room;
    const char16_t* text = st->text;
    const u32 run_end = cvsNlsFindUnit(text, p + 1, limit, 0, st->styleCodes ? u'^' : 0);
    std::memcpy(st->buffer + st->buffered, st->text + p, (run_end - p) * 2);
    st->buffered += run_end - p;
    p = run_end;
  }
  return 0;
}

u32 EmitParagraph(CVSTextState* st, bool previous_complete, bool complete) {
  st->buffered = 0;
  if (previous_complete && st->definitionChanged) {
    if (u32 code = cvsWriteParaDef(st->stream, st->definition); code != 0) return code;
  }
  for (u32 i = st->paraFirst; i <= st->paraLast; ++i) {
    const CVSLineRecord& line = st->lines[i];
    if (u32 code = CopyLine(st, line); code != 0) return code;
    // A line cut by the end of the block goes on in the next one: no break after it.
    const bool open = line.end == st->textEnd && i + 1 == st->lineCount;
    if ((i != st->paraLast || !complete) && !open && (line.joinWithBlank || !st->reflow)) {
      if (u32 code = Put(st, st->reflow ? u' ' : u'\0'); code != 0) return code;
    }
  }
  if (st->buffered > 0) {
    if (u32 code = Flush(st, st->buffered); code != 0) return code;
  }
  if (complete && st->lines[st->paraLast].end < st->textEnd) {
    if (u32 code = cvsWriteParagraph(st->stream); code != 0) return code;
  }
  if (st->paraLast + 1 >= st->lineCount) {
    return cvsWriteTextRun(st->stream, st->font, nullptr, 0, st->table160);
  }
  return 0;
}

u32 EmitBlock(CVSTextState* st, bool more_to_come, bool* previous_complete) {
  while (true) {
    bool found = false, complete = false;
    cvsPlainSelectParagraph(st, more_to_come, &found, &complete);
    if (!found) return 0;
    if (u32 code = EmitParagraph(st, *previous_complete, complete); code != 0) return code;
    *previous_complete = complete;
  }
}

u32 ReadSettings(CVSTextState* st, u32 flags) {
  const CVSHANDLE session = st->session;
  if (u32 code = cvsInStyleInit(session, &st->style); code != 0) return code;
  st->styleCodes = st->style.mode == 1 || st->style.mode == 2;
  st->font = st->style.font;
  if (u32 code = cvsConfigGet(session, gnkCVSSELPghDefMargins, st->margins, sizeof st->margins);
      code != 0) {
    return code;
  }
  u8 line_end[CVS_LINE_END_BYTES] = {};
  if (u32 code = cvsConfigGet(session, gnkCVSSELLineEnd, line_end, sizeof line_end); code != 0) {
    return code;
  }
  for (u32 i = 0; i + 1 < sizeof line_end && st->lineEndUnits < 4; i += 2) {
    const char16_t unit = static_cast<char16_t>(line_end[i] | line_end[i + 1] << 8);
    if (unit == 0) break;
    st->lineEnd[st->lineEndUnits++] = unit;
  }
  if (st->lineEndUnits == 0) st->lineEnd[st->lineEndUnits++] = u'\n';
  u32 code = 0;
  st->lineMode = cvsConfigGetU32(session, gnkCVSSELInbound32, &code);
  if (code == 0) st->grouping = cvsConfigGetU32(session, gnkCVSSELInbound33, &code);
  if (code != 0) return code;
  const u32 l = st->lineMode, g = st->grouping;
  st->indentFree = l == 0 && g == 0;
  st->blankSplit = l == 0;
  st->indentSplit = l == 0 && g >= 1 && g <= 3;
  st->reflowRules = l == 0 && g == 3;
  st->hardLines = l == 0 && g <= 1;
  st->relativeIndent = (flags & gnkCVSConvRelativeIndent) == gnkCVSConvRelativeIndent;
  st->firstParagraph = true;
  if (u32 c = cvsBuildParaDefRecord(session, st->definition); c != 0) return c;
  std::memcpy(st->previous, st->definition, RT_PARADEF_LENGTH);
  return 0;
}

// The text's units: the caller's memory when it can be read as units, else a buffer of one
// file chunk (or a copy).
struct TextBuffer {
  CMHANDLE block = CMHANDLE_NONE;
  u32 capacityUnits = 0;
};

u32 AllocUnits(TextBuffer* buffer, u32 units, char16_t** retaddress) {
  if (u32 code = cvsMemAlloc(units * 2 + 2, &buffer->block); code != 0) return code;
  void* address = nullptr;
  if (u32 code = cvsMemLock(buffer->block, &address); code != 0) return code;
  buffer->capacityUnits = units;
  *retaddress = static_cast<char16_t*>(address);
  return 0;
}

void FreeUnits(TextBuffer* buffer) {
  if (buffer->block == CMHANDLE_NONE) return;
  cvsMemUnlock(buffer->block);
  cvsMemFree(buffer->block);
  buffer->block = CMHANDLE_NONE;
}

u32 RefillFromFile(CVSTextState* st, CVSTextSource* source, const TextBuffer& buffer,
                   u32 carry_from) {
  const u32 carried = st->textEnd - carry_from;
  std::memmove(st->text, st->text + carry_from, carried * 2);
  const u32 room = (buffer.capacityUnits - carried) * 2;
  u32 got = 0;
  if (u32 code = cvsTextSourceRead(source, st->text + carried, room, &got); code != 0) {
    return code;
  }
  st->textEnd = carried + got / 2;
  return 0;
}

u32 ConvertBlocks(CVSTextState* st, CVSTextSource* source, const TextBuffer& buffer) {
  const bool from_file = source->file != CSFIL_NO_HANDLE;
  bool previous_complete = true;
  u32 scan = 0;
  while (true) {
    const bool more_to_come = cvsTextSourceRemaining(source) > 0;
    bool full = false;
    u32 resume = 0;
    if (u32 code = cvsPlainSplitLines(st, scan, &full, &resume); code != 0) return code;
    // A last line the chunk's end cut off is read again, whole, with the next chunk.
    u32 open_start = st->textEnd;
    if (from_file && more_to_come && st->lineCount > 1 &&
        st->lines[st->lineCount - 1].end == st->textEnd) {
      open_start = st->lines[--st->lineCount].start;
    }
    if (st->lineCount > 0) {
      if (u32 code = EmitBlock(st, more_to_come, &previous_complete); code != 0) return code;
    }
    if (from_file && more_to_come) {
      const u32 carry_from = st->current < st->lineCount ? st->lines[st->current].start
                             : open_start < st->textEnd  ? open_start
                             : full                      ? resume
                                                         : st->textEnd;
      if (u32 code = RefillFromFile(st, source, buffer, carry_from); code != 0) return code;
      scan = 0;
      continue;
    }
    if (!full) return 0;
    scan = resume;
  }
}

u32 Convert(CVSTextState* st, CVSTextSource* source, const CVSStyleRecord* style, u32 flags) {
  TextBuffer buffer;
  u32 code = ReadSettings(st, flags);
  // Each record is set before it is read (cvsPlainSplitLines).
  if (code == 0) code = cvsMemAllocUnfilled((CVS_LINES_PER_BLOCK + 1) * sizeof(CVSLineRecord),
                                            &st->linesBlock);
  void* lines = nullptr;
  if (code == 0) code = cvsMemLock(st->linesBlock, &lines);
  st->lines = static_cast<CVSLineRecord*>(lines);
  const bool aligned = (reinterpret_cast<std::uintptr_t>(source->memory) & 1) == 0;
  if (code == 0 && source->file == CSFIL_NO_HANDLE && aligned) {
    st->text = const_cast<char16_t*>(reinterpret_cast<const char16_t*>(source->memory));
    st->textEnd = source->length / 2;
    source->position = source->length;
  } else if (code == 0) {
    const u32 units = source->file == CSFIL_NO_HANDLE ? source->length / 2
                                                      : CVS_FILE_CHUNK_BYTES / 2;
    code = AllocUnits(&buffer, units, &st->text);
    if (code == 0) code = RefillFromFile(st, source, buffer, 0);
  }
  if (code == 0) code = cvsWriteTextOpening(st->stream, style, flags);
  if (code == 0) code = ConvertBlocks(st, source, buffer);
  FreeUnits(&buffer);
  if (st->lines != nullptr) cvsMemUnlock(st->linesBlock);
  if (st->linesBlock != CMHANDLE_NONE) cvsMemFree(st->linesBlock);
  return code;
}

}  // namespace

u32 cvsTextToRichText(CVSHANDLE session, const CVSTextDescriptor* text,
                      const CVSStyleRecord* style, u32 flags, u32 mode,
                      CVSTextDescriptor* retdescriptor) {
  if (text == nullptr || retdescriptor == nullptr) return gnkCVSErrFailure;
  *retdescriptor = CVSTextDescriptor{CVS_DATA_MEMORY, 0, 0};
  CVSTextSource source{};
  if (u32 code = cvsTextSourceOpen(session, text, &source); code != 0) return code;
  CVSHANDLE stream = CVSHANDLE_NONE;
  u32 code = cvsOutStreamCreate(session, mode, 3, FALSE, &stream);
  CVSTextState* st = nullptr;
  CMHANDLE state_block = CMHANDLE_NONE;
  if (code == 0 && source.length < 2) {
    code = cvsWriteTextOpening(stream, style, flags);
  } else if (code == 0) {
    void* address = nullptr;
    code = cvsMemAlloc(sizeof(CVSTextState), &state_block);
    if (code == 0) code = cvsMemLock(state_block, &address);
    st = static_cast<CVSTextState*>(address);
    if (code == 0) {
      st->session = session;
      st->stream = stream;
      code = cvsCharTableGet(session, CVS_SET_UNICODE, &st->table160);
    }
    if (code == 0) code = Convert(st, &source, style, flags);
  }
  if (st != nullptr) {
    cvsCharTableDrop(session, &st->table160, &code);
    cvsMemUnlock(state_block);
  }
  if (state_block != CMHANDLE_NONE) cvsMemFree(state_block);
  cvsKeepFirst(&code, cvsTextSourceClose(&source));
  if (stream == CVSHANDLE_NONE) return code;
  return cvsFinishStream(stream, code, retdescriptor);
}
