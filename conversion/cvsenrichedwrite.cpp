// Enriched text: the paragraph definitions of a pass's boundaries (alignment and the margins
// of the indentation level), and the runs written as paragraphs, definitions and text runs in
// the font the character-level tags make.
#include <cstring>

#include "conversion/cvsenriched.h"

namespace {

constexpr u32 kClosing = CVS_TAG_CLOSING;

void PutWord(u8* image, u32 offset, int value) {
  const int v = value < 0 ? 0 : value > 0xFFFF ? 0xFFFF : value;
  image[offset] = static_cast<u8>(v);
  image[offset + 1] = static_cast<u8>(v >> 8);
}
int GetWord(const u8* image, u32 offset) { return image[offset] | image[offset + 1] << 8; }

int AlignmentOf(u32 code, int current) {
  switch (code) {
    case 1: return RT_ALIGN_LEFT;
    case 2: return RT_ALIGN_RIGHT;
    case 3: return RT_ALIGN_JUSTIFY;
    case 4: return RT_ALIGN_WIDE;
    case 5: return RT_ALIGN_CENTRE;
    default:
      return code >= 1 + kClosing && code <= 5 + kClosing ? RT_ALIGN_LEFT : current;
  }
}

bool IsIndentTag(const CVSEnrichedRun& run) {
  return run.kind == CVS_RUN_TAG &&
         (run.code == CVS_TAG_INDENT || run.code == CVS_TAG_INDENT + kClosing);
}

// The paragraph of boundary b: its definition, and the level its indentation tags leave.
void WorkOutParagraph(CVSEnrichedState* st, u32 b) {
  CVSEnrichedRun& boundary = st->runs[b];
  if (boundary.code == CVS_TAG_QUOTE) ++st->level;
  if (boundary.code == CVS_TAG_QUOTE + kClosing && st->level > 0) --st->level;
  int left = st->level * static_cast<int>(CVS_LEVEL_TWIPS) + st->baseLeft;
  int first = st->level * static_cast<int>(CVS_LEVEL_TWIPS) + st->baseFirst;
  PutWord(st->definition, 6, AlignmentOf(boundary.code, GetWord(st->definition, 6)));
  u32 i = b + 1;
  // Indentation before the paragraph's text moves both margins.
  for (; i < st->runCount && st->runs[i].kind == CVS_RUN_TAG; ++i) {
    if (!IsIndentTag(st->runs[i])) continue;
    const int step = st->runs[i].code == CVS_TAG_INDENT ? 1 : -1;
    st->level = st->level + step < 0 ? 0 : st->level + step;
    left += step * static_cast<int>(CVS_LEVEL_TWIPS);
    first += step * static_cast<int>(CVS_LEVEL_TWIPS);
  }
  // Indentation inside the text moves the left margin alone.
  bool opened = false, closed = false;
  for (; i < st->runCount && st->runs[i].kind != CVS_RUN_BOUNDARY; ++i) {
    if (!IsIndentTag(st->runs[i])) continue;
    if (st->runs[i].code == CVS_TAG_INDENT) {
      ++st->level;
      if (!closed) left += CVS_LEVEL_TWIPS;
      opened = true;
    } else {
      if (st->level > 0) --st->level;
      const bool text_follows = i + 1 < st->runCount && st->runs[i + 1].kind == CVS_RUN_TEXT;
      if (!opened && text_follows) left -= CVS_LEVEL_TWIPS;
      closed = true;
    }
  }
  PutWord(st->definition, 14, left);
  PutWord(st->definition, 18, first);
  std::memcpy(boundary.definition, st->definition, RT_PARADEF_LENGTH);
}

void SetSize(u32* font, int size) {
  *font = (*font & 0x00FFFFFFu) | (static_cast<u32>(size) & 0xFF) << 24;
}

void ChangeFont(CVSEnrichedState* st, u32 code) {
  u32& f = st->font;
  const int size = static_cast<int>(f >> 24);
  const u32 attr = (f >> 8) & 0xFF;
  auto set_attr = [&](u32 on, u32 off) { f = (f & ~0xFF00u) | ((attr | on) & ~off) << 8; };
  switch (code) {
    case CVS_TAG_SMALLER: case CVS_TAG_BIGGER + kClosing:
      if (size >= 2) SetSize(&f, size - 2);
      break;
    case CVS_TAG_BIGGER: case CVS_TAG_SMALLER + kClosing: SetSize(&f, size + 2); break;
    case CVS_TAG_FIXED: f = (f & ~0xFFu) | RT_FACE_FIXED; break;
    case CVS_TAG_FIXED + kClosing: f = (f & ~0xFFu) | RT_FACE_DEFAULT; break;
    case CVS_TAG_COLOUR + kClosing: f &= ~0xFF0000u; break;
    case 12: set_attr(RT_ATTR_BOLD, 0); break;
    case 12 + kClosing: set_attr(0, RT_ATTR_BOLD); break;
    case 13: set_attr(RT_ATTR_ITALIC, 0); break;
    case 13 + kClosing: set_attr(0, RT_ATTR_ITALIC); break;
    case 14: set_attr(RT_ATTR_UNDERLINE, 0); break;
    case 14 + kClosing: set_attr(0, RT_ATTR_UNDERLINE); break;
    case 15: set_attr(RT_ATTR_STRIKE, 0); break;
    case 15 + kClosing: set_attr(0, RT_ATTR_STRIKE); break;
    case 16: set_attr(RT_ATTR_SUBSCRIPT, RT_ATTR_SUPERSCRIPT); break;
    case 16 + kClosing: set_attr(0, RT_ATTR_SUBSCRIPT); break;
    case 17: set_attr(RT_ATTR_SUPERSCRIPT, RT_ATTR_SUBSCRIPT); break;
    case 17 + kClosing: set_attr(0, RT_ATTR_SUPERSCRIPT); break;
    default: break;
  }
}

// The runs from j on up to the closing tag of a parameter; the index of that tag (or the end
// run). A parameter that the pass does not close goes on in the next one, so that where a block
// ends does not decide which of its text is shown.
u32 SkipParameterFrom(CVSEnrichedState* st, u32 j) {
  while (j < st->runCount &&
         !(st->runs[j].kind == CVS_RUN_TAG && st->runs[j].code == CVS_TAG_PARAM + kClosing)) {
    ++j;
  }
  st->inParameter = j >= st->runCount;
  return j;
}

// A character-level tag at i; returns the index of the last run it consumed.
u32 ApplyTag(CVSEnrichedState* st, u32 i) {
  u32 code = st->runs[i].code;
  if (code == CVS_TAG_PARAM) return SkipParameterFrom(st, i + 1);
  if (code == CVS_TAG_COLOUR) {
    const CVSEnrichedRun* r = st->runs;
    if (i + 3 < st->runCount && r[i + 1].kind == CVS_RUN_TAG && r[i + 1].code == CVS_TAG_PARAM &&
        r[i + 2].kind == CVS_RUN_TEXT && r[i + 3].kind == CVS_RUN_TAG &&
        r[i + 3].code == CVS_TAG_PARAM + kClosing) {
      u32 colour = 0;
      if (cvsEnrichedColourCode(st->names, st->block + r[i + 2].text, r[i + 3].text - r[i + 2].text,
                                &colour)) {
        st->font = (st->font & ~0xFF0000u) | (colour & 0xFF) << 16;
        return i + 3;
      }
    }
    return i;  // no known colour: no effect, its parameter is skipped as any other
  }
  if (st->inQuotation && code == CVS_TAG_ITALIC) {
    code += kClosing;
  } else if (st->inQuotation && code == CVS_TAG_ITALIC + kClosing) {
    code = CVS_TAG_ITALIC;
  }
  ChangeFont(st, code);
  return i;
}

u32 WriteBoundary(CVSEnrichedState* st, const CVSEnrichedRun& run) {
  if (run.code == CVS_TAG_QUOTE || run.code == CVS_TAG_QUOTE + kClosing) {
    st->inQuotation = run.code == CVS_TAG_QUOTE;
    st->font ^= u32{RT_ATTR_ITALIC} << 8;
  }
  if (u32 code = cvsWriteParagraph(st->stream); code != 0) return code;
  return cvsWriteParaDef(st->stream, run.definition);
}

}  // namespace

u32 cvsEnrichedWrite(CVSEnrichedState* st) {
  for (u32 b = 0; b < st->runCount; ++b) {
    if (st->runs[b].kind == CVS_RUN_BOUNDARY) WorkOutParagraph(st, b);
  }
  for (u32 i = st->inParameter ? SkipParameterFrom(st, 0) + 1 : 0; i < st->runCount; ++i) {
    const CVSEnrichedRun& run = st->runs[i];
    if (run.kind == CVS_RUN_BOUNDARY) {
      if (u32 code = WriteBoundary(st, run); code != 0) return code;
    } else if (run.kind == CVS_RUN_TEXT) {
      u32 j = i + 1;
      while (j < st->runCount && (st->runs[j].kind == CVS_RUN_TEXT || IsIndentTag(st->runs[j]))) {
        ++j;
      }
      const u32 end = st->runs[j].text;  // the end run's position closes the last one
      if (u32 code = cvsWriteTextRun(st->stream, st->font, st->block + run.text,
                                     (end - run.text) * 2, st->table160);
          code != 0) {
        return code;
      }
      i = j - 1;
    } else if (run.kind == CVS_RUN_TAG) {
      i = ApplyTag(st, i);
    }
  }
  return 0;
}
