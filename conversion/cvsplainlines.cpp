// Plain text: lines found and analysed (indentation, words, sentence end, whether they may be
// reflowed) and grouped into paragraphs by the rules of selectors 32 and 33.
#include <cstring>

#include "conversion/cvsplain.h"
#include "platform/charset/charset.h"

namespace {

// A blank unit, looked up in the Latin classes without a call for the units below 0x100.
bool IsBlankIn(const u16* latin, const CVSTextState* st, u32 pos, u32 end) {
  if (pos >= end) return false;
  const char16_t unit = st->text[pos];
  // A NUL unit is kept out whatever its class bits say, so it stops a run of blanks.
  if (unit < 0x100) return unit != 0 && (latin[unit] & CS_CLASS_SPACE) != 0;
  return cvsNlsIsBlankUnit(st->text, end, pos);
}

bool IsBlank(const CVSTextState* st, u32 pos, u32 end) {
  return IsBlankIn(cvsNlsLatinClasses(), st, pos, end);
}

bool IsCaretPair(const CVSTextState* st, u32 pos, u32 end) {
  return pos + 1 < end && st->text[pos] == u'^' && st->text[pos + 1] == u'^';
}

// Characters of [from, to), style codes not counted and "^^" counted once.
u16 CountChars(CVSTextState* st, u32 from, u32 to) {
  u32 chars = 0;
  u32 ignored = 0;
  for (u32 p = from; p < to;) {
    const char16_t unit = st->text[p];
    // Style codes and "^^" begin with a caret; only a high surrogate may take two units.
    if (unit == u'^') {
      // The font goes to a throwaway variable, so counting never changes the state's current font.
      // With style codes off nothing is skipped here, and "a^^b" counts as 3.
      if (u32 n = cvsPlainCodeAt(st, p, to, &ignored); n != 0) {
        p += n;
        continue;
      }
      p += IsCaretPair(st, p, to) ? 2 : 1;
    } else {
      p += unit >= 0xD800 && unit <= 0xDBFF ? cvsNlsUnits(st->text, to, p) : 1;
    }
    ++chars;
  }
  return static_cast<u16>(chars > 0xFFFF ? 0xFFFF : chars);
}

// Leading blanks; *retafter is where the text after them starts.
u16 Indentation(CVSTextState* st, const CVSLineRecord& line, u32* retafter) {
  u32 p = line.start;
  u32 count = 0;
  u32 ignored = 0;
  // Style codes among the leading blanks are stepped over without counting, so a code between two
  // blanks still gives an indentation of 2.
  while (p < line.end) {
    if (u32 n = cvsPlainCodeAt(st, p, line.end, &ignored); n != 0) {
      p += n;
    } else if (IsBlank(st, p, line.end)) {
      ++count;
      ++p;
    } else {
      break;
    }
  }
  // Indentation-free: the blanks stay in the text (with style codes on, a line of blanks
  // keeps its count).
  if (st->indentFree && !(st->styleCodes && p == line.end)) {
    count = 0;
    p = line.start;
  }
  *retafter = p;
  return static_cast<u16>(count > 0xFFFF ? 0xFFFF : count);
}

// One word step, to the end when no boundary follows.
u32 WordStep(const CVSTextState* st, u32 pos, u32 end) {
  u32 at = pos;
  if (cvsNlsNextBreak(st->text, end, &at) != NLS_OK) at = end;
  return at;
}

// Copies the text with " N" added, so that the sentence breaker sees a new capitalised word
// following. A boundary at n or n + 1 then means the sentence closed with the line; for the 5
// units of "Done." that is 5 or 6. A boundary at 7 is merely the end of the copy and doesn't
// count.
bool EndsSentence(const CVSTextState* st, u32 from, u32 to) {
  const u32 n = to - from;
  char16_t local[256];
  char16_t* copy = local;
  CMHANDLE block = CMHANDLE_NONE;
  // Up to 254 units fit the local array together with the two added ones. A longer text goes to a
  // block, and if that can't be had the line counts as not ending a sentence.
  if (n + 2 > sizeof local / sizeof local[0]) {
    void* address = nullptr;
    if (cvsMemAlloc((n + 2) * 2, &block) != 0) return false;
    if (cvsMemLock(block, &address) != 0) {
      cvsMemFree(block);
      return false;
    }
    copy = static_cast<char16_t*>(address);
  }
  if (n > 0) std::memcpy(copy, st->text + from, n * 2);
  copy[n] = u' ';
  copy[n + 1] = u'N';
  bool ends = false;
  u32 pos = 0;
  while (pos < n) {
    cvsNlsNextSentence(copy, n + 2, &pos);
    if (pos >= n && pos < n + 2) ends = true;
  }
  if (block != CMHANDLE_NONE) {
    cvsMemUnlock(block);
    cvsMemFree(block);
  }
  return ends;
}

// A run of 7 equal units, or too many blanks inside the line, keeps it as it stands.
bool LooksLaidOut(const CVSTextState* st, u32 from, u32 to) {
  u32 same = 0;
  for (u32 p = from; p < to; ++p) {
    same = (p > from && st->text[p] == st->text[p - 1]) ? same + 1 : 1;
    if (same >= 7) return true;
  }
  const u16* latin = cvsNlsLatinClasses();
  for (u32 p = from; p < to;) {
    if (!IsBlankIn(latin, st, p, to)) {
      ++p;
      continue;
    }
    u32 run_end = p;
    while (run_end < to && IsBlankIn(latin, st, run_end, to)) ++run_end;
    // Blanks at either edge of the range are ignored. Between characters 2 are allowed, or 3 after
    // punctuation: three blanks after a full stop pass, three after a letter mark the line as laid
    // out.
    if (p > from && run_end < to) {
      const bool after_punct = cvsNlsIsPunct(st->text, to, p - 1);
      if (run_end - p > (after_punct ? 3u : 2u)) return true;
    }
    p = run_end;
  }
  return false;
}

// Whether the last character of prev and the first of this line would run into one word.
bool NeedsBlankBetween(const CVSTextState* st, const CVSLineRecord& prev, u32 first) {
  if (prev.end == prev.start) return false;
  u32 last = prev.end - 1;
  if (last > prev.start && st->text[last] >= 0xDC00 && st->text[last] <= 0xDFFF) --last;
  // Punctuation on either side of the join asks for a blank without consulting the word breaker.
  if (cvsNlsIsPunct(st->text, prev.end, last) || cvsNlsIsPunct(st->text, st->textEnd, first)) {
    return true;
  }
  // Holds one character from each side, up to two units each because of surrogate pairs.
  char16_t pair[4] = {};
  u32 n = 0;
  for (u32 p = last; p < prev.end && n < 2; ++p) pair[n++] = st->text[p];
  const u32 split = n;
  for (u32 p = first; p < st->textEnd && p < first + cvsNlsUnits(st->text, st->textEnd, first);
       ++p) {
    pair[n++] = st->text[p];
  }
  u32 pos = 0;
  // A first boundary exactly at split means the two characters stand apart without help, so no
  // blank is needed. A boundary elsewhere, or none, means they would merge.
  return cvsNlsNextBreak(pair, n, &pos) != NLS_OK || pos != split;
}

// Counts word steps after the first and stops at 3, which is enough for the caller's test for
// exactly one word. If the first step holds no characters, firstWord is 0 and the line is later
// marked blank.
void CountWords(CVSTextState* st, CVSLineRecord* line, u32 after, bool first_only) {
  const u32 first_end = WordStep(st, after, line->end);
  line->firstWord = CountChars(st, after, first_end);
  line->words = line->firstWord > 0 ? 1 : 0;
  if (first_only) return;
  for (u32 p = first_end; p < line->end && line->words < 3;) {
    const u32 next = WordStep(st, p, line->end);
    if (next == p) break;
    p = next;
    ++line->words;
  }
}

// Fills one record and may also change the previous one, so lines must be analysed in order. With
// a line mode set only the indentation is worked out; with hard lines and shortcuts on, the first
// word and blank flag are added.
void AnalyseLine(CVSTextState* st, CVSLineRecord* line, CVSLineRecord* prev, bool first_of_array) {
  u32 after = line->start;
  line->indentation = Indentation(st, *line, &after);
  if (st->lineMode != 0) {
    line->reflowable = 1;
    return;
  }
  // Hard lines are never joined: of the analysis, only the first word (blank lines, the
  // relative indentation) matters to them.
  const bool hard_only = st->hardLines && cvsShortcuts();
  CountWords(st, line, after, hard_only);
  if (st->relativeIndent) {
    u32 ignored = 0;
    // A first line that opens with a style code takes the current margin as its indentation, so it
    // can't lower the margin below.
    if (first_of_array && st->styleCodes && cvsPlainCodeAt(st, line->start, line->end, &ignored)) {
      line->indentation = st->margins[0];
    }
    // The margins sink to the smallest indentation of the lines that have text: from 8, a line at
    // 4 makes both 4, and a later line at 6 leaves them there.
    if (line->firstWord > 0 && line->indentation < st->margins[0]) {
      st->margins[0] = st->margins[1] = line->indentation;
    }
  }
  if (hard_only) {
    line->blank = line->firstWord == 0 ? 1 : 0;
    line->reflowable = 1;
    return;
  }
  const u32 chars = line->indentation + CountChars(st, after, line->end);
  line->length = static_cast<u16>(chars > 0xFFFF ? 0xFFFF : chars);
  line->endsSentence = EndsSentence(st, after, line->end) ? 1 : 0;
  line->blank = line->firstWord == 0 ? 1 : 0;
  // A single word that ends no sentence is kept on its own line, as a blank line is.
  if (line->blank || (line->words == 1 && !line->endsSentence)) {
    line->reflowable = 0;
  } else {
    line->reflowable = LooksLaidOut(st, after, line->end) ? 0 : 1;
  }
  if (st->hardLines) {
    line->reflowable = 1;  // never joined: hard lines break after every line
    return;
  }
  line->joinWithBlank = line->endsSentence;
  // Whether a line needs a blank after it is known only once its successor is read, so the flag is
  // set on the previous record here.
  if (prev != nullptr && prev->joinWithBlank == 0 && line->end > line->start &&
      NeedsBlankBetween(st, *prev, line->start)) {
    prev->joinWithBlank = 1;
  }
}

// Works on neighbouring lines, so every line of the block must be analysed first. A line stays
// unjoined if the next line's first word would still have fitted: with margins[2] at 80, length 60
// and a first word of 5 give 65, so the break was not forced; length 76 gives 81 and leaves the
// line as it is.
void AdjustReflow(CVSTextState* st) {
  CVSLineRecord* l = st->lines;
  const u32 n = st->lineCount;
  for (u32 i = 0; i + 1 < n; ++i) {
    if (!l[i].endsSentence && !l[i + 1].blank &&
        u32{l[i + 1].firstWord} + l[i].length < st->margins[2]) {
      l[i].reflowable = 0;
    }
  }
  // A reflowable line alone between two fixed ones becomes fixed too. The pass runs forward in
  // place, so it sees changes already made to the line before.
  for (u32 i = 1; i + 1 < n; ++i) {
    if (l[i].reflowable && !l[i - 1].reflowable && !l[i + 1].reflowable) l[i].reflowable = 0;
  }
  // The last line has no successor to judge by and takes the state of the line before it, unless
  // that one is blank.
  if (n >= 2 && !l[n - 2].blank) l[n - 1].reflowable = l[n - 2].reflowable;
}

bool LineEndAt(const CVSTextState* st, u32 pos) {
  if (pos + st->lineEndUnits > st->textEnd) return false;
  return std::memcmp(st->text + pos, st->lineEnd, st->lineEndUnits * 2) == 0;
}

// Calculated in int so that an indentation left of the reference column can go negative before it
// is clamped to 0.
u16 Margin(int base, int indentation, int from) {
  const int twips = base + (indentation - from) * static_cast<int>(CVS_TWIPS_PER_COLUMN);
  return static_cast<u16>(twips < 0 ? 0 : twips > 0xFFFF ? 0xFFFF : twips);
}

void PutWord(u8* image, u32 offset, u16 value) {
  image[offset] = static_cast<u8>(value);
  image[offset + 1] = static_cast<u8>(value >> 8);
}
u16 GetWord(const u8* image, u32 offset) {
  return static_cast<u16>(image[offset] | image[offset + 1] << 8);
}

// Whether the paragraph that has come to line l ends there (n the next line).
bool EndsAt(const CVSTextState* st, u32 l, u32 n) {
  const CVSLineRecord* lines = st->lines;
  if (n >= st->lineCount) return true;
  if (st->blankSplit && lines[l].blank) return true;
  // The first line may be indented differently from the second without ending the paragraph.
  // Indentations 4, 0, 0, 4 give one paragraph of three lines, and the fourth line starts the
  // next.
  if (st->indentSplit && l != st->paraFirst && lines[l].indentation != lines[n].indentation) {
    return true;
  }
  if (st->reflowRules) {
    const CVSLineRecord& a = lines[l];
    const CVSLineRecord& b = lines[n];
    if (b.blank || a.reflowable != b.reflowable) return true;
    if (a.reflowable && b.reflowable && u32{b.firstWord} + a.length < st->margins[2] &&
        a.endsSentence) {
      return true;
    }
  }
  return false;
}

// The first line's indentation sets the first-line margin and the second line's sets the left
// margin; without a usable second line both are equal. An all-blank paragraph, or indentation-free
// text, keeps the margins already in the definition.
void SetMargins(CVSTextState* st) {
  const CVSLineRecord* lines = st->lines;
  bool all_blank = true;
  for (u32 i = st->paraFirst; i <= st->paraLast; ++i) all_blank = all_blank && lines[i].blank;
  if (!all_blank && !st->indentFree) {
    const u16 first = Margin(st->margins[5], lines[st->paraFirst].indentation, st->margins[1]);
    u16 left = first;
    if (st->paraLast > st->paraFirst && !lines[st->paraFirst + 1].blank) {
      left = Margin(st->margins[4], lines[st->paraFirst + 1].indentation, st->margins[0]);
    }
    PutWord(st->definition, 14, left);
    PutWord(st->definition, 18, first);
  }
  st->reflow = lines[st->paraFirst].reflowable || all_blank;
  // The alignment must be chosen before hard lines clear reflow, or every such paragraph would get
  // the wide alignment.
  if (st->grouping == 3) PutWord(st->definition, 6, st->reflow ? RT_ALIGN_LEFT : RT_ALIGN_WIDE);
  if (st->hardLines) st->reflow = false;
  // Relies on the caller having copied the old definition into previous before any word was
  // changed.
  st->definitionChanged = st->firstParagraph ||
                          GetWord(st->definition, 14) != GetWord(st->previous, 14) ||
                          GetWord(st->definition, 18) != GetWord(st->previous, 18) ||
                          GetWord(st->definition, 6) != GetWord(st->previous, 6);
}

}  // namespace

u32 cvsPlainCodeAt(CVSTextState* st, u32 pos, u32 end, u32* font) {
  if (!st->styleCodes || pos >= end || st->text[pos] != u'^') return 0;
  return cvsStyleCodeParse(&st->style, st->text, end, pos, font, false);
}

// Finds and analyses up to one block of lines from scan, then resets current for
// cvsPlainSelectParagraph to walk them.
u32 cvsPlainSplitLines(CVSTextState* st, u32 scan, bool* retfull, u32* retresume) {
  *retfull = false;
  *retresume = st->textEnd;
  st->lineCount = 0;
  while (scan < st->textEnd && st->lineCount < CVS_LINES_PER_BLOCK) {
    CVSLineRecord* line = &st->lines[st->lineCount];
    *line = CVSLineRecord{};
    line->start = scan;
    u32 p = cvsNlsFindUnit(st->text, scan, st->textEnd, st->lineEnd[0], st->lineEnd[0]);
    // Only the first unit of the line end is searched for, so each hit is compared in full. With
    // CR LF as line end, a lone CR stays in the line.
    while (p < st->textEnd && !LineEndAt(st, p)) {
      p = cvsNlsFindUnit(st->text, p + 1, st->textEnd, st->lineEnd[0], st->lineEnd[0]);
    }
    line->end = p;
    scan = p;
    // Trailing blanks are cut only from a line closed by a line end; a last line without one keeps
    // them.
    if (p < st->textEnd) {
      scan = p + st->lineEndUnits;
      while (line->end > line->start && IsBlank(st, line->end - 1, line->end)) --line->end;
    }
    AnalyseLine(st, line, st->lineCount > 0 ? line - 1 : nullptr, st->lineCount == 0);
    ++st->lineCount;
  }
  if (st->lineCount == CVS_LINES_PER_BLOCK && scan < st->textEnd) {
    *retfull = true;
    *retresume = scan;
  }
  // The array needs room for one record more than CVS_LINES_PER_BLOCK, since a full block writes
  // here too.
  st->lines[st->lineCount].start = scan;  // the resume position behind the last record
  st->current = 0;
  if (st->lineCount == 0) return 0;
  if (st->styleCodes) {
    const CVSLineRecord& first = st->lines[0];
    u32 font = st->font;
    const u32 n = cvsStyleCodeParse(&st->style, st->text, first.end, first.start, &font, true);
    // Only a first line made up entirely of style codes is consumed: its font is kept and the line
    // skipped. Otherwise the font found is dropped and the line stays as text.
    if (n != 0 && n == first.end - first.start) {
      st->font = font;
      st->current = 1;
    }
  }
  if (st->reflowRules) AdjustReflow(st);
  return 0;
}

void cvsPlainSelectParagraph(CVSTextState* st, bool more_to_come, bool* retfound,
                             bool* retcomplete) {
  *retfound = false;
  *retcomplete = false;
  const u32 left = st->lineCount - st->current;
  // The last line of a block is held back while more input follows, unless it is the block's only
  // line; then it must be taken or nothing would move on.
  if (left == 0 || (left == 1 && more_to_come && st->current != 0)) return;
  *retfound = true;
  st->paraFirst = st->current;
  if (st->lineMode == 1) {
    st->paraLast = st->current++;
    PutWord(st->definition, 18,
            Margin(st->margins[5], st->lines[st->paraFirst].indentation, st->margins[1]));
    PutWord(st->definition, 14, st->margins[4]);
    st->reflow = false;
    st->definitionChanged = true;
    st->firstParagraph = false;
    *retcomplete = !(more_to_come && st->current == st->lineCount);
    return;
  }
  // Must come before SetMargins, which compares the new definition with this copy.
  std::memcpy(st->previous, st->definition, RT_PARADEF_LENGTH);
  u32 l = st->current;
  while (!EndsAt(st, l, l + 1)) ++l;
  st->paraLast = l;
  st->current = l + 1;
  SetMargins(st);
  // Cleared only after SetMargins, which reports the first paragraph's definition as changed
  // whatever its values.
  st->firstParagraph = false;
  // A paragraph that reaches the end of the block goes on when more input follows.
  *retcomplete = !(more_to_come && st->current == st->lineCount);
}
