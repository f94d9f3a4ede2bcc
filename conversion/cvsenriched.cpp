// Enriched text (text/enriched, text/richtext) to rich text: the text is read in blocks of
// 0x4000 bytes; each pass cuts a block into runs of text, paragraph-level tags and
// character-level tags, and ends behind the last paragraph that lies whole in the block, so
// that a paragraph is never split across passes. The runs are written by cvsenrichedwrite.cpp.
#include <cstring>

#include "conversion/cvscfg.h"
#include "conversion/cvsenriched.h"

namespace {

constexpr char16_t kCR = 13;
constexpr char16_t kLF = 10;
constexpr u32 kLastRun = CVS_ENRICHED_RUNS - 1;  // the one that ends a pass

char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool SameName(const char16_t* a, u32 length, const char16_t* name) {
  if (name == nullptr) return false;
  u32 i = 0;
  for (; i < length; ++i) {
    if (name[i] == 0 || Fold(a[i]) != Fold(name[i])) return false;
  }
  return name[i] == 0;
}

bool IsParagraphCode(u32 code) {
  return (code >= 1 && code <= 6) || (code >= 1 + CVS_TAG_CLOSING && code <= 6 + CVS_TAG_CLOSING);
}

struct Tag {
  enum Kind { kText, kTag, kUnterminated } kind;
  u32 code;
  u32 end;  // behind the '>'
};

// The tag at a '<' at pos.
Tag ReadTag(const CVSEnrichedState* st, u32 pos) {
  const char16_t* b = st->block;
  if (pos + 1 < st->blockEnd && b[pos + 1] == u'<') return {Tag::kTag, CVS_TAG_LT, pos + 2};
  const bool closing = pos + 1 < st->blockEnd && b[pos + 1] == u'/';
  const u32 name = pos + (closing ? 2 : 1);
  for (u32 p = name; p < st->blockEnd; ++p) {
    if (b[p] == u'>') {
      return {Tag::kTag, cvsEnrichedTagCode(st->names, b + name, p - name, closing), p + 1};
    }
    if (b[p] != u'-' && !cvsNlsIsAlnum(b, st->blockEnd, p)) return {Tag::kText, 0, pos};
  }
  return {Tag::kUnterminated, 0, pos};
}

CVSEnrichedMark Here(const CVSEnrichedState* st) { return {st->read, st->runCount, st->write}; }

u32 AddRun(CVSEnrichedState* st, u32 kind, u32 code) {
  if (st->runCount >= kLastRun) return gnkCVSErrFailure;  // the pass ends before this
  CVSEnrichedRun& run = st->runs[st->runCount];
  run.kind = kind;
  run.index = static_cast<u16>(st->runCount);
  run.text = st->write;
  run.code = code;
  run.flag = 0;
  ++st->runCount;
  st->currentKind = kind;
  // The last run a pass holds ends it; the rest is read in the next pass.
  if (st->runCount == kLastRun) st->full = true;
  return 0;
}

u32 PutText(CVSEnrichedState* st, char16_t unit) {
  if (st->currentKind != CVS_RUN_TEXT) {
    if (u32 code = AddRun(st, CVS_RUN_TEXT, 0); code != 0) return code;
  }
  st->block[st->write++] = unit;
  return 0;
}

// Whether the paragraph from pos on ends inside the block within the runs left: n >= 2 line
// ends in a row or an opening paragraph-level tag come before the block's end, an unfinished
// tag, or the last run.
bool ParagraphEndsInBlock(const CVSEnrichedState* st, u32 pos) {
  u32 newlines = 0;
  u32 needed = 0;
  bool in_text = false;
  for (u32 p = pos; p < st->blockEnd;) {
    const char16_t u = st->block[p];
    if (u == kLF || u == kCR) {
      newlines += u == kCR ? 1 : 0;
      ++p;
      continue;
    }
    if (newlines >= 2) return true;
    if (newlines == 1 && !in_text) {
      in_text = true;
      ++needed;
    }
    newlines = 0;
    if (u == u'<') {
      const Tag tag = ReadTag(st, p);
      if (tag.kind == Tag::kUnterminated) return false;
      if (tag.kind == Tag::kTag && tag.code >= 1 && tag.code <= 6) return true;
      if (tag.kind == Tag::kTag && tag.code != CVS_TAG_LT) {
        ++needed;
        in_text = false;
        p = tag.end;
        continue;
      }
      p = tag.kind == Tag::kTag ? tag.end : p + 1;
    } else {
      ++p;
    }
    if (!in_text) {
      in_text = true;
      ++needed;
    }
    if (st->runCount + needed + 1 >= kLastRun - 1) return false;
  }
  return false;
}

// Part of a longer row of line ends: each taken one is a break (the row's last break is
// one fewer than its line ends, and that comes with the rest). The pass ends behind them.
u32 TakeBreaks(CVSEnrichedState* st, u32 newline_start, u32 count) {
  u32 crs = 0;
  for (st->read = newline_start; crs < count; ++st->read) {
    crs += st->block[st->read] == kCR ? 1 : 0;
  }
  for (u32 i = 0; i < count; ++i) {
    if (u32 code = AddRun(st, CVS_RUN_BOUNDARY, 0); code != 0) return code;
  }
  st->safe = Here(st);
  st->more = false;
  return 0;
}

u32 SettleNewlines(CVSEnrichedState* st, u32 newlines, u32 newline_start) {
  if (newlines == 1) return PutText(st, u' ');
  if (st->runCount + newlines - 1 > kLastRun) {
    // No room for all the breaks: they are read again in the next pass, or (at a pass's
    // start) as many as fit are taken now and the rest then.
    if (st->runCount > 0) {
      st->safe = CVSEnrichedMark{newline_start, st->runCount, st->write};
      st->more = false;
      return 0;
    }
    return TakeBreaks(st, newline_start, kLastRun);
  }
  for (u32 i = 1; i < newlines; ++i) {
    if (u32 code = AddRun(st, CVS_RUN_BOUNDARY, 0); code != 0) return code;
  }
  st->safe = Here(st);
  if (st->full || (!st->lastBlock && !ParagraphEndsInBlock(st, st->read))) st->more = false;
  return 0;
}

u32 ParagraphTag(CVSEnrichedState* st, u32 code, u32 tag_start) {
  const CVSEnrichedMark before = Here(st);
  if (st->runCount > 0 && st->runs[st->runCount - 1].kind == CVS_RUN_BOUNDARY &&
      st->runs[st->runCount - 1].text == st->write) {
    st->runs[st->runCount - 1].code = code;  // one boundary for breaks and a tag together
  } else if (u32 failed = AddRun(st, CVS_RUN_BOUNDARY, code); failed != 0) {
    return failed;
  }
  st->safe = Here(st);
  if (st->lastBlock || ParagraphEndsInBlock(st, st->read)) return 0;
  // The paragraph does not end in this block: it is read again, whole, in the next pass;
  // a tag at the very start of the block keeps its boundary, or no pass would get further.
  if (tag_start != 0) {
    st->safe = CVSEnrichedMark{tag_start, before.runs, before.write};
    st->more = false;
    return 0;
  }
  // The pass goes on behind it, and the block counts as one without a paragraph end: a mark
  // left here would have the next pass read the block from a place that the compacted text
  // written since has overwritten.
  st->safe = CVSEnrichedMark{0, 0, 0};
  return 0;
}

u32 TagAt(CVSEnrichedState* st) {
  const u32 start = st->read;
  Tag tag = ReadTag(st, start);
  if (tag.kind == Tag::kUnterminated) {
    // A tag cut by the block's end is read again with the next block; one that the input
    // leaves open (or that fills a whole block) is text.
    if (!st->lastBlock && start != 0) {
      st->safe = CVSEnrichedMark{start, st->runCount, st->write};
      st->more = false;
      return 0;
    }
    tag.kind = Tag::kText;
  }
  if (tag.kind == Tag::kText) {
    ++st->read;
    return PutText(st, u'<');
  }
  st->read = tag.end;
  if (tag.code == CVS_TAG_LT) {
    if (u32 code = AddRun(st, CVS_RUN_TEXT, 0); code != 0) return code;
    st->block[st->write++] = u'<';
    return 0;
  }
  if (IsParagraphCode(tag.code)) return ParagraphTag(st, tag.code, start);
  return AddRun(st, CVS_RUN_TAG, tag.code);
}

u32 CopyBlockAndRefill(CVSEnrichedState* st, CVSTextSource* source, u32 from) {
  const u32 kept = st->blockEnd - from;
  std::memmove(st->block, st->block + from, kept * 2);
  u32 got = 0;
  if (!st->lastBlock) {
    if (u32 code = cvsTextSourceRead(source, st->block + kept,
                                     CVS_ENRICHED_BLOCK_BYTES - kept * 2, &got);
        code != 0) {
      return code;
    }
    st->lastBlock = cvsTextSourceRemaining(source) == 0;
  }
  st->blockEnd = kept + got / 2;
  return 0;
}

u32 BlockLoop(CVSEnrichedState* st, CVSTextSource* source) {
  st->blockEnd = 0;
  if (u32 code = CopyBlockAndRefill(st, source, 0); code != 0) return code;
  while (st->blockEnd > 0) {
    if (u32 code = cvsEnrichedCut(st); code != 0) return code;
    if (u32 code = cvsEnrichedWrite(st); code != 0) return code;
    if (st->lastBlock && st->safe.read >= st->blockEnd) return 0;
    if (u32 code = CopyBlockAndRefill(st, source, st->safe.read); code != 0) return code;
  }
  return 0;
}

u32 InitState(CVSEnrichedState* st) {
  u16 margins[6] = {};
  if (u32 code = cvsConfigGet(st->session, gnkCVSSELPghDefMargins, margins, sizeof margins);
      code != 0) {
    return code;
  }
  st->baseLeft = margins[4];
  st->baseFirst = margins[5];
  st->font = RT_FONT_PLAIN;
  if (u32 code = cvsBuildParaDefRecord(st->session, st->definition); code != 0) return code;
  st->definition[6] = st->definition[7] = 0;  // left-aligned
  if (u32 code = cvsNameTableCreate(st->session, &st->nameBlock); code != 0) return code;
  void* names = nullptr;
  if (u32 code = cvsMemLock(st->nameBlock, &names); code != 0) return code;
  st->names = static_cast<const CVSNameTable*>(names);
  return cvsCharTableGet(st->session, CVS_SET_UNICODE, &st->table160);
}

u32 FreeState(CVSEnrichedState* st) {
  u32 first = 0;
  cvsCharTableDrop(st->session, &st->table160, &first);
  if (st->names != nullptr) cvsMemUnlock(st->nameBlock);
  if (st->nameBlock != CMHANDLE_NONE) cvsKeepFirst(&first, cvsNameTableDestroy(st->nameBlock));
  return first;
}

// Allocates a block of bytes and locks it.
u32 LockedBlock(u32 bytes, CMHANDLE* handle, void** address) {
  if (u32 code = cvsMemAlloc(bytes, handle); code != 0) return code;
  return cvsMemLock(*handle, address);
}

void FreeBlock(CMHANDLE handle, void* address) {
  if (handle == CMHANDLE_NONE) return;
  if (address != nullptr) cvsMemUnlock(handle);
  cvsMemFree(handle);
}

}  // namespace

u32 cvsEnrichedTagCode(const CVSNameTable* names, const char16_t* name, u32 length,
                       bool closing) {
  for (u32 i = 0; i < 19; ++i) {
    if (SameName(name, length, names->tags[i].name)) {
      u32 code = names->tags[i].code;
      // Colour and attribute 15 take effect only with style-code mode 3.
      if ((code == CVS_TAG_COLOUR || code == CVS_TAG_ATTR15) && !names->styleCodeMode3) {
        return CVS_TAG_UNKNOWN;
      }
      // The closing form of "<<" has no meaning: it is an unknown tag.
      if (closing && code == CVS_TAG_LT) return CVS_TAG_UNKNOWN;
      return closing ? code + CVS_TAG_CLOSING : code;
    }
  }
  return CVS_TAG_UNKNOWN;
}

bool cvsEnrichedColourCode(const CVSNameTable* names, const char16_t* text, u32 length,
                           u32* retcode) {
  u32 at = 0;
  while (at < length && cvsNlsIsBlankUnit(text, length, at)) ++at;
  u32 end = length;
  while (end > at && cvsNlsIsBlankUnit(text, length, end - 1)) --end;
  for (const CVSNameEntry& colour : names->colours) {
    if (SameName(text + at, end - at, colour.name)) {
      *retcode = colour.code;
      return true;
    }
  }
  return false;
}

u32 cvsEnrichedCut(CVSEnrichedState* st) {
  st->read = st->write = 0;
  st->runCount = 0;
  st->more = true;
  st->currentKind = CVS_RUN_END;
  st->safe = CVSEnrichedMark{0, 0, 0};
  u32 newlines = 0;
  u32 newline_start = 0;
  st->full = false;
  while (st->read < st->blockEnd && st->more && !st->full) {
    const char16_t u = st->block[st->read];
    if (u == kLF || u == kCR) {
      if (newlines == 0 && u == kCR) newline_start = st->read;
      newlines += u == kCR ? 1 : 0;
      ++st->read;
      continue;
    }
    if (newlines > 0) {
      const u32 n = newlines;
      newlines = 0;
      if (u32 code = SettleNewlines(st, n, newline_start); code != 0) return code;
      if (!st->more || st->full) continue;
    }
    u32 code = 0;
    if (u == u'<') {
      code = TagAt(st);
    } else {
      code = PutText(st, u);
      ++st->read;
    }
    if (code != 0) return code;
  }
  if (st->more && st->full) {
    st->safe = Here(st);  // the run array is full: the rest comes in the next pass
  } else if (st->more && st->lastBlock) {
    st->safe = Here(st);  // line ends still pending at the input's end are dropped
  } else if (st->more && newlines > 0 && newline_start == 0) {
    // A block of line ends only: breaks of a row that goes on in the next block.
    if (u32 code = TakeBreaks(st, 0, newlines < kLastRun ? newlines : kLastRun); code != 0) {
      return code;
    }
  } else if (st->more && st->safe.read == 0) {
    // A block without a paragraph end is taken whole; line ends pending at its end wait
    // for the next block (two of them may be a paragraph break).
    st->safe = Here(st);
    if (newlines > 0) st->safe.read = newline_start;
  }
  // The runs behind the safe mark are read again in the next pass.
  st->runCount = st->safe.runs;
  CVSEnrichedRun& end = st->runs[st->runCount];
  end = CVSEnrichedRun{};
  end.kind = CVS_RUN_END;
  end.index = static_cast<u16>(st->runCount);
  end.text = st->safe.write;
  return 0;
}

u32 cvsEnrichedToRichText(CVSHANDLE session, const CVSTextDescriptor* text,
                          const CVSStyleRecord* style, u32 flags, u32 mode,
                          CVSTextDescriptor* retdescriptor) {
  if (text == nullptr || retdescriptor == nullptr) return gnkCVSErrFailure;
  *retdescriptor = CVSTextDescriptor{CVS_DATA_MEMORY, 0, 0};
  CVSEnrichedState state{};
  CVSEnrichedState* st = &state;
  st->session = session;
  CMHANDLE run_block = CMHANDLE_NONE, text_block = CMHANDLE_NONE;
  void* runs = nullptr;
  void* block = nullptr;
  CVSTextSource source{};
  u32 code = LockedBlock(CVS_ENRICHED_RUNS * sizeof(CVSEnrichedRun), &run_block, &runs);
  if (code == 0) code = LockedBlock(CVS_ENRICHED_BLOCK_BYTES, &text_block, &block);
  st->runs = static_cast<CVSEnrichedRun*>(runs);
  st->block = static_cast<char16_t*>(block);
  if (code == 0) code = cvsTextSourceOpen(session, text, &source);
  if (code == 0) code = cvsOutStreamCreate(session, mode, 4, FALSE, &st->stream);
  if (code == 0) code = cvsWriteTextOpening(st->stream, style, flags);
  if (code == 0) code = InitState(st);
  if (code == 0) code = BlockLoop(st, &source);
  cvsKeepFirst(&code, FreeState(st));
  cvsKeepFirst(&code, cvsTextSourceClose(&source));
  FreeBlock(text_block, block);
  FreeBlock(run_block, runs);
  if (st->stream == CVSHANDLE_NONE) return code;
  return cvsFinishStream(st->stream, code, retdescriptor);
}
