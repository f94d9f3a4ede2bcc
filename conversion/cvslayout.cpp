// Layout of paragraphs into text lines: columns from the margins, words placed with wrapping
// and splitting, tabs, blank lines owed at paragraph starts and after lines, alignment, and
// the lines written into the current text part (split into a new part at the maximum length).
#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "conversion/cvsrender.h"
#include "platform/charset/charset.h"

namespace {

// Width (bits 0-1), blank class (bit 2) and "plain word character" (bit 3) of every character
// of the basic plane, from the platform's character services; built once, read only
// afterwards. A plain word character is one column wide and never has a line-break
// opportunity next to another: letters and digits of the scripts that separate words with
// blanks (line-break classes AL, HL and NU), and . , : ; ' " between them.
inline constexpr u8 kInfoBlank = 0x04;
inline constexpr u8 kInfoWidth = 0x03;
inline constexpr u8 kInfoPlain = 0x08;

bool PlainWordChar(u32 c, u8 width) {
  if (width != 1 || (c >= 0xD800 && c <= 0xDFFF)) return false;
  if (c < 0x80) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'.' || c == u',' || c == u':' || c == u';' || c == u'\'' || c == u'"';
  }
  const auto lb = static_cast<ULineBreak>(u_getIntPropertyValue(static_cast<UChar32>(c),
                                                                UCHAR_LINE_BREAK));
  return lb == U_LB_ALPHABETIC || lb == U_LB_HEBREW_LETTER || lb == U_LB_NUMERIC;
}

struct BasicPlaneInfo {
  u8 info[0x10000];
  BasicPlaneInfo() {
    for (u32 c = 0; c < 0x10000; ++c) {
      const char16_t unit = static_cast<char16_t>(c);
      u16 classes = 0;
      if (unit < 0xD800 || unit > 0xDFFF) CSUnicodeCharClass(&unit, 1, 0, &classes, nullptr);
      u8 width = (classes & CS_CLASS_WIDE) != 0 ? 2 : 1;
      if (c < 0x20) width = 0;
      bool blank = (classes & CS_CLASS_SPACE) != 0 && c != u'\t' && c != 0;
      if (c < 0x80) blank = c == u' ' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
      if (c >= 0x80 && c < 0xA0) blank = false;
      const bool plain = !blank && PlainWordChar(c, width);
      info[c] = static_cast<u8>(width | (blank ? kInfoBlank : 0) | (plain ? kInfoPlain : 0));
    }
  }
};

// The table, built by the first caller; later calls read one pointer.
std::atomic<const u8*> g_planeInfo{nullptr};

const u8* BuildPlaneInfo() {
  static const BasicPlaneInfo table;
  g_planeInfo.store(table.info, std::memory_order_release);
  return table.info;
}

inline const u8* PlaneInfo() {
  const u8* info = g_planeInfo.load(std::memory_order_acquire);
  return info != nullptr ? info : BuildPlaneInfo();
}

// A line-break iterator costs more to open than a short body takes to lay out: each thread
// keeps the one its last call used (closed when the thread ends).
struct BreakerClose {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
thread_local std::unique_ptr<UBreakIterator, BreakerClose> t_spareBreaker;

inline constexpr i32 kTabGridTwips = 720;
inline constexpr i32 kEnrichedLimit = 80;
inline constexpr u32 kAlignTagLimit = 170;  // bytes: the closing of one and the opening of the next

bool IsSurrogatePair(const char16_t* t, u32 n, u32 pos) {
  return t[pos] >= 0xD800 && t[pos] <= 0xDBFF && pos + 1 < n && t[pos + 1] >= 0xDC00 &&
         t[pos + 1] <= 0xDFFF;
}

// A character that is neither a blank nor part of a word: what rule lines are made of.
bool IsRuleChar(char16_t c) {
  return !cvsIsBlank(c) && c != 0 && c != u'\t' &&
         !((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
           c >= 0x80);
}

void LineBreak(CVSLineState* st) {
  if (st->paraStartPending) {
    st->owedNow += st->owedParaStart;
    st->owedParaStart = 0;
    st->paraStartPending = false;
    st->firstLine = true;
  } else {
    st->owedNow += st->def.line_spacing;
  }
  st->breakPending = true;
}

// Appends text that the caller measured to fit (or that must go in regardless).
void AppendChars(CVSLineState* st, const char16_t* text, u32 n, u32 width) {
  if (st->escapeBegin != nullptr) {
    for (u32 i = 0; i < n; ++i) {  // a text '<' of enriched markup is written "<<"
      st->line.push_back(text[i]);
      if (text[i] == u'<' && text + i >= st->escapeBegin && text + i < st->escapeEnd)
        st->line.push_back(u'<');
    }
  } else if (!st->styleCodes) {
    st->line.append(text, n);
  } else {
    for (u32 i = 0; i < n; ++i) {
      st->line.push_back(text[i]);
      if (text[i] == u'^') st->line.push_back(u'^');  // a code's '^' is never doubled
    }
  }
  st->column += static_cast<i32>(width);
  st->lineEmpty = false;
}

// Blanks of the text as the line shows them: controls such as CR and LF become spaces.
void AppendBlanks(CVSLineState* st, const char16_t* text, u32 n, u32 width) {
  for (u32 i = 0; i < n; ++i)
    st->line.push_back(text[i] < 0x20 ? u' ' : text[i]);
  st->column += static_cast<i32>(width);
  st->lineEmpty = false;
}

// Width of each prefix is the sum of its characters; the longest prefix within room.
u32 FittingPrefix(const char16_t* text, u32 n, i32 room, u32* retwidth) {
  u32 pos = 0;
  u32 width = 0;
  while (pos < n) {
    u32 units = 1;
    const u32 w = cvsCharWidth(text, n, pos, &units);
    if (static_cast<i32>(width + w) > room) break;
    width += w;
    pos += units;
  }
  *retwidth = width;
  return pos;
}

bool IsRule(const CVSLineState* st, const char16_t* text, u32 n) {
  if (st->def.alignment != RT_ALIGN_WIDE || n < 5 || !IsRuleChar(text[0])) return false;
  for (u32 i = 1; i < n; ++i) {
    if (text[i] != text[0]) return false;
  }
  return true;
}

// Appends n characters, wrapping or splitting them; returns how many were taken.
u32 AppendWrapped(CVSLineState* st, const char16_t* text, u32 n, u32 known_width = ~0u) {
  const u32 width = known_width != ~0u ? known_width : cvsTextWidth(text, n);
  if (st->column + static_cast<i32>(width) <= st->rightLimit) {
    AppendChars(st, text, n, width);
    return n;
  }
  if (st->column > st->startColumn && !IsRule(st, text, n)) {
    LineBreak(st);  // the word moves to the next line whole
    return 0;
  }
  u32 taken_width = 0;
  u32 k = FittingPrefix(text, n, st->rightLimit - st->column, &taken_width);
  if (k == 0) {
    // Not even one character fits (a wide character with one column left, a deep indent):
    // it goes on this line anyway rather than failing the message.
    u32 units = 1;
    taken_width = cvsCharWidth(text, n, 0, &units);
    k = units;
  }
  AppendChars(st, text, k, taken_width);
  if (k < n) LineBreak(st);
  return k;
}

// The next tab column from the current column.
i32 NextTabColumn(const CVSLineState* st) {
  i32 found = -1;
  const u16 count = std::min<u16>(st->def.tab_count, RT_TABS_MAX);
  for (u16 i = 0; i < count; ++i) {
    if (st->def.tabs[i] <= 0) continue;
    const i32 column = std::max(0, cvsColumns(st->def.tabs[i] - st->firstMargin) + st->firstColumn);
    if (column > st->column) {
      found = column;
      break;
    }
  }
  if (st->column < st->leftColumn && (found < 0 || found > st->leftColumn)) return st->leftColumn;
  if (found >= 0) return found;
  const i32 position = st->firstMargin + CVS_CELL_TWIPS * (st->column - st->firstColumn);
  i32 next = (position / kTabGridTwips + 1) * kTabGridTwips;
  if (position < 0) next = (position / kTabGridTwips) * kTabGridTwips;
  if (next - position < CVS_CELL_TWIPS) next += kTabGridTwips;
  return std::max(0, cvsColumns(next - st->firstMargin) + st->firstColumn);
}

bool TabTo(const CVSRenderContext* ctx, CVSLineState* st, i32 target) {
  if (target > st->rightLimit || target <= st->column) return false;
  if (ctx->keepTabs && !st->inTable) {
    st->line.push_back(u'\t');
  } else {
    st->line.append(static_cast<size_t>(target - st->column), u' ');
  }
  st->column = target;
  st->lineEmpty = false;
  return true;
}

u32 WriteLine(CVSRenderContext* ctx, CVSLineState* st, const std::u16string& line) {
  if (st->sink != nullptr) return st->sink(ctx, st, line);
  return 0;
}

void AlignJustified(CVSLineState* st, i32 extra) {
  std::u16string& line = st->line;
  std::vector<u32> word_ends;
  u32 pos = st->contentStart;
  while (pos < line.size()) {
    while (pos < line.size() && cvsIsBlank(line[pos]))
      ++pos;
    if (pos >= line.size()) break;
    while (pos < line.size() && !cvsIsBlank(line[pos]))
      ++pos;
    word_ends.push_back(pos);
  }
  const u32 words = static_cast<u32>(word_ends.size());
  if (words < 2) return;
  const i32 gaps = static_cast<i32>(words) - 1;
  const i32 r = extra % gaps;
  const i32 big = (extra + gaps - 1) / gaps;
  std::u16string out(line, 0, st->contentStart);
  u32 from = st->contentStart;
  for (i32 g = 0; g < gaps; ++g) {
    const u32 end = word_ends[static_cast<size_t>(g)];
    out.append(line, from, end - from);
    const i32 add = (r == 0 || g < r) ? big : big - 1;
    out.append(static_cast<size_t>(std::max(0, add)), u' ');
    from = end;
  }
  out.append(line, from, std::u16string::npos);
  line.swap(out);
  st->column += extra;
}

void AlignLine(CVSLineState* st, bool paragraph_end) {
  const i32 extra = st->rightLimit - st->column;
  if (extra <= 0 || st->line.size() <= st->contentStart) return;
  switch (st->def.alignment) {
    case RT_ALIGN_RIGHT:
      st->line.insert(st->contentStart, static_cast<size_t>(extra), u' ');
      st->column += extra;
      break;
    case RT_ALIGN_CENTRE:
      st->line.insert(st->contentStart, static_cast<size_t>(extra / 2), u' ');
      st->column += extra / 2;
      break;
    case RT_ALIGN_JUSTIFY:
      if (!paragraph_end) AlignJustified(st, extra);
      break;
    default: break;
  }
}

bool OnlyBlanksAndBreaks(const char16_t* text, u32 n, u32* retbreaks) {
  u32 breaks = 0;
  for (u32 i = 0; i < n; ++i) {
    if (text[i] == 0) {
      ++breaks;
    } else if (!cvsIsBlank(text[i])) {
      return false;
    }
  }
  *retbreaks = breaks;
  return true;
}

// Lists the line-break opportunities inside the token text[start, end). The iterator is
// given the token alone: across the blanks around it the rules give nothing to keep apart,
// and a longer text costs it the opportunities of every word between. It keeps the token's
// address until it is given the next one, and is asked nothing about it after this call.
void ListTokenBreaks(CVSRenderContext* ctx, const char16_t* text, u32 start, u32 end) {
  ctx->tokenText = text;
  ctx->tokenStart = start;
  ctx->tokenEnd = end;
  ctx->breaks.clear();
  ctx->breakCursor = 0;
  UErrorCode error = U_ZERO_ERROR;
  if (ctx->breaker == nullptr) ctx->breaker = t_spareBreaker.release();
  if (ctx->breaker == nullptr) {
    ctx->breaker = ubrk_open(UBRK_LINE, "", nullptr, 0, &error);
    if (U_FAILURE(error)) {
      ctx->breaker = nullptr;
      return;
    }
  }
  auto* breaker = static_cast<UBreakIterator*>(ctx->breaker);
  ubrk_setText(breaker, reinterpret_cast<const UChar*>(text + start),
               static_cast<int32_t>(end - start), &error);
  if (U_FAILURE(error)) return;
  for (int32_t b = ubrk_next(breaker); b != UBRK_DONE; b = ubrk_next(breaker)) {
    if (static_cast<u32>(b) < end - start) ctx->breaks.push_back(start + static_cast<u32>(b));
  }
}

// The end of the word that starts at pos: the next line-break opportunity, or the blank, TAB
// or NUL that ends its token. *retnarrow: every unit of the word takes one column.
u32 WordEnd(CVSRenderContext* ctx, const char16_t* text, u32 n, u32 pos,
            bool* retnarrow = nullptr) {
  const u8* info = PlaneInfo();
  u32 end = pos;
  bool narrow = true;
  bool plain = true;  // no opportunity inside: the word is the whole token
  for (; end < n; ++end) {
    const char16_t c = text[end];
    const u8 i = info[c];
    if ((i & kInfoPlain) != 0) continue;
    if (c == 0 || c == u'\t' || (i & kInfoBlank) != 0) break;
    plain = false;
    if ((i & kInfoWidth) != 1 || (c >= 0xD800 && c <= 0xDFFF)) narrow = false;
  }
  if (retnarrow != nullptr) *retnarrow = narrow;
  if (end - pos <= 1) return end == pos ? pos + 1 : end;
  if (plain) return end;
  // A token is asked for word by word, front to back: its opportunities are listed once.
  if (ctx->tokenText != text || ctx->tokenEnd != end || pos < ctx->tokenStart) {
    ListTokenBreaks(ctx, text, pos, end);
  }
  const std::vector<u32>& breaks = ctx->breaks;
  size_t& at = ctx->breakCursor;
  // A line end between a tag and its text would read as a blank: no break touches a tag.
  const bool glued = ctx->glueText == text;
  while (at < breaks.size() &&
         (breaks[at] <= pos || (glued && (breaks[at] <= ctx->glueOpen || breaks[at] >= ctx->glueClose))))
    ++at;
  if (at < breaks.size() && breaks[at] < end) end = breaks[at];
  if (end < n && IsSurrogatePair(text, n, end - 1)) ++end;
  return end;
}

// A new text to lay out: no token of an earlier one is known.
void SetBreakText(CVSRenderContext* ctx, const char16_t*, u32) {
  ctx->tokenText = nullptr;
  ctx->breaks.clear();
  ctx->breakCursor = 0;
}

// Lays out the characters of one text (a run, or its attribute texts) from *pos on, until the
// text is used up. Returns an engine code.
u32 LayOutChars(CVSRenderContext* ctx, CVSLineState* st, const char16_t* text, u32 n,
                bool record_run, u32 run_end = ~0u) {
  const bool main_flow = !st->inTable;
  const bool enriched = main_flow && (ctx->flags & CVS_CTX_ENRICHED) != 0;
  const u8* info = PlaneInfo();
  if (run_end > n) run_end = n;
  u32 pos = 0;
  u32 code = 0;
  for (;;) {
    if (st->breakPending) {
      if (!st->lineEmpty) {
        if ((code = cvsLineEnd(ctx, st, false)) != 0) break;
        st->breakPending = true;
        continue;
      }
      if (st->owedNow > 0) {
        bool written = false;
        if ((code = cvsWriteOwedLine(ctx, st, &written)) != 0) break;
        continue;
      }
      cvsLineStart(ctx, st);
      if (main_flow) ctx->flags &= ~CVS_CTX_PART_START;
    }
    if (st->paraStartPending) {
      LineBreak(st);
      continue;
    }
    if (pos >= n) break;
    if (!st->pendingCode.empty()) {  // the run's colour code, where its text begins
      st->line += st->pendingCode;
      st->pendingCode.clear();
      st->font = st->pendingFont;
      st->lineEmpty = false;
    }
    st->paraNoText = false;
    st->lastRunBreak = false;
    while (pos < n && !st->breakPending) {
      const char16_t c = text[pos];
      if (c == 0) {
        const bool empty = st->lineEmpty;
        ++pos;
        LineBreak(st);
        if (empty) ++st->owedNow;
        // In enriched markup one line end reads as a blank: a break needs an empty line.
        if (enriched) st->owedNow = std::max<u32>(st->owedNow, 1);
        if (pos == run_end && record_run) st->lastRunBreak = true;
      } else if (c == u'\t') {
        const i32 target = NextTabColumn(st);
        if (TabTo(ctx, st, target)) {
          ++pos;
        } else {
          if (st->lineEmpty) ++pos;  // not even a fresh line takes it
          LineBreak(st);
        }
      } else if ((info[c] & kInfoBlank) != 0) {
        // Blanks up to the next TAB, NUL or other character; their width as they go.
        u32 end = pos;
        u32 width = 0;
        while (end < n && (info[text[end]] & kInfoBlank) != 0)
          width += info[text[end++]] & kInfoWidth;
        if (st->column + static_cast<i32>(width) <= st->rightLimit) {
          AppendBlanks(st, text + pos, end - pos, width);
          pos = end;
        } else if (st->def.alignment != RT_ALIGN_WIDE) {
          pos = end;  // blanks at a wrap are dropped
          LineBreak(st);
        } else {
          pos += AppendWrapped(st, text + pos, end - pos);
        }
      } else {
        bool narrow = false;
        const u32 end = WordEnd(ctx, text, n, pos, &narrow);
        pos += AppendWrapped(st, text + pos, end - pos, narrow ? end - pos : ~0u);
      }
    }
  }
  return code;
}

// Enriched markup: the run between its opening and closing tags (after the alignment tag when
// the paragraph's alignment is not the one open), laid out as one text in which the run's '<'
// are doubled and no line break separates a tag from the run.
u32 LayOutTagged(CVSRenderContext* ctx, CVSLineState* st, const char16_t* text, u32 length,
                 const std::u16string& open, const std::u16string& close) {
  std::u16string all;
  const u32 want = cvsAlignmentTag(st->def.alignment);
  if ((st->paraNoText || ctx->alignTag == 0) && want != ctx->alignTag) {
    std::u16string tag;
    if (ctx->alignTag != 0) {
      if (u32 code = cvsTagText(ctx, ctx->alignTag | CVS_TAG_CLOSE, kAlignTagLimit, &tag);
          code != 0) {
        return code;
      }
      all = tag;
    }
    if (u32 code = cvsTagText(ctx, want, kAlignTagLimit, &tag); code != 0) return code;
    all += tag;
    if ((all.size() + 1) * 2 > kAlignTagLimit) return gnkCVSErrInvalidBufferSize;
    ctx->alignTag = want;
  }
  all += open;
  const u32 run_start = static_cast<u32>(all.size());
  all.append(text, length);
  const u32 run_end = static_cast<u32>(all.size());
  all += close;
  SetBreakText(ctx, all.data(), static_cast<u32>(all.size()));
  st->escapeBegin = all.data() + run_start;
  st->escapeEnd = all.data() + run_end;
  ctx->glueText = all.data();
  ctx->glueOpen = run_start;
  ctx->glueClose = run_end;
  const u32 code = LayOutChars(ctx, st, all.data(), static_cast<u32>(all.size()), true, run_end);
  st->escapeBegin = st->escapeEnd = nullptr;
  ctx->glueText = nullptr;
  SetBreakText(ctx, nullptr, 0);
  return code;
}

}  // namespace

// --- Measures --------------------------------------------------------------------------------

bool cvsIsBlank(char16_t c) {
  if (c == u' ') return true;
  if (c < 0x80) return c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
  return (PlaneInfo()[c] & kInfoBlank) != 0;
}

u32 cvsCharWidth(const char16_t* text, u32 length, u32 pos, u32* retunits) {
  const char16_t c = text[pos];
  *retunits = 1;
  if (c < 0x80) return c < 0x20 ? 0 : 1;
  if (IsSurrogatePair(text, length, pos)) {
    u16 classes = 0;
    CSUnicodeCharClass(text, length, pos, &classes, nullptr);
    *retunits = 2;
    return (classes & CS_CLASS_WIDE) != 0 ? 2 : 1;
  }
  return PlaneInfo()[c] & kInfoWidth;
}

u32 cvsTextWidth(const char16_t* text, u32 length) {
  u32 width = 0;
  u32 pos = 0;
  while (pos < length && text[pos] >= 0x20 && text[pos] < 0x80)
    ++pos;  // ASCII: one each
  width = pos;
  while (pos < length) {
    u32 units = 1;
    width += cvsCharWidth(text, length, pos, &units);
    pos += units;
  }
  return width;
}

u32 cvsCharCount(const char16_t* text, u32 length) {
  // Every unit less the high halves of whole pairs. Blocks of units without a high half are
  // passed over whole, judged without a branch per unit so that the compiler widens the loop.
  constexpr std::size_t kBlock = 32;
  const std::size_t n = length;
  std::size_t pairs = 0;
  std::size_t pos = 0;
  while (pos < n) {
    if (n - pos > kBlock) {
      const char16_t* block = text + pos;
      unsigned high = 0;
      for (std::size_t k = 0; k < kBlock; ++k)
        high |= static_cast<unsigned>((block[k] & 0xFC00) == 0xD800);
      if (high == 0) {
        pos += kBlock;
        continue;
      }
    }
    const std::size_t stop = n - pos > kBlock ? pos + kBlock : n;
    for (; pos < stop; ++pos) {
      if ((text[pos] & 0xFC00) == 0xD800 && pos + 1 < n && (text[pos + 1] & 0xFC00) == 0xDC00) ++pairs;
    }
  }
  return static_cast<u32>(n - pairs);
}

i32 cvsColumns(i32 twips) {
  const i32 quotient = twips / CVS_CELL_TWIPS;
  const i32 remainder = twips % CVS_CELL_TWIPS;
  if (remainder > CVS_CELL_TWIPS / 2) return quotient + 1;
  if (remainder < -CVS_CELL_TWIPS / 2) return quotient - 1;
  return quotient;
}

void cvsBreakerClose(CVSRenderContext* ctx) {
  if (ctx->breaker != nullptr) t_spareBreaker.reset(static_cast<UBreakIterator*>(ctx->breaker));
  ctx->breaker = nullptr;
}

// --- Paragraphs ------------------------------------------------------------------------------

void cvsLineStateInit(CVSRenderContext* ctx, CVSLineState* st, const u16 margins[6],
                      const RTPARADEF& def, bool in_table) {
  *st = CVSLineState{};
  std::memcpy(st->w, margins, sizeof st->w);
  st->def = def;
  st->inTable = in_table;
  st->styleCodes = ctx->styleCodes;
  st->font = ctx->defaultFont;
  st->sink = in_table ? nullptr : cvsPartLineSink;
  cvsParaColumns(ctx, st);
}

void cvsParaColumns(CVSRenderContext* ctx, CVSLineState* st) {
  if (!st->inTable && (ctx->flags & CVS_CTX_ENRICHED) != 0) {
    // Enriched markup: the reader fills the lines; margins and alignment travel as tags.
    st->leftMargin = st->def.left_margin;
    st->firstMargin = st->def.first_line_margin;
    st->firstColumn = st->leftColumn = 0;
    st->rightLimit = kEnrichedLimit;
    return;
  }
  const i32 w0 = st->w[0], w1 = st->w[1], w4 = st->w[4], w5 = st->w[5];
  const i32 limit = st->def.alignment == RT_ALIGN_WIDE ? st->w[3] : st->w[2];
  st->rightLimit = limit;
  st->leftMargin = st->def.left_margin;
  st->firstMargin = st->def.first_line_margin;
  if (st->inTable) {
    st->leftMargin = std::max(st->leftMargin, w4);
    st->firstMargin = std::max(st->firstMargin, w5);
  }
  i32 first = std::max(0, cvsColumns(st->firstMargin - w5) + w1);
  i32 left = std::max(0, cvsColumns(st->leftMargin - w4) + w0);
  if (limit != 0) {
    const i32 step = st->inTable ? limit - w0 : limit;
    if (step > 0) {
      while (first >= limit && left >= limit) {
        first -= step;
        left -= step;
      }
    }
    first = std::max(0, first);
    left = std::max(0, left);
    if (first < limit && left >= limit && limit - w1 > 0) {
      left = w1 + (left - first) % (limit - w1);
      first = w1;
    } else if (left < limit && first >= limit && limit - w0 > 0) {
      first = w0 + (first - left) % (limit - w0);
      left = w0;
    }
  }
  st->firstColumn = first;
  st->leftColumn = left;
}

const RTPARADEF* cvsFindParaDef(CVSRenderContext* ctx, u16 id) {
  for (const CVSParaDefEntry& e : ctx->paraDefs) {
    if (e.def.id == id) return &e.def;
  }
  return nullptr;
}

u32 cvsParagraphStart(CVSRenderContext* ctx, CVSLineState* st) {
  if (!st->lineEmpty) {
    if (u32 code = cvsLineEnd(ctx, st, true); code != 0) return code;
  }
  const bool label = st->itemLabel;
  if (!label && (st->paraNoText || st->lastRunBreak)) ++st->owedNow;
  st->owedParaStart += st->def.spacing_carried;
  if (!label) {
    st->owedParaStart = st->def.line_spacing + st->def.spacing_before + st->owedParaStart;
  }
  if (!st->inTable && (ctx->flags & CVS_CTX_ENRICHED) != 0) st->owedNow = std::max<u32>(st->owedNow, 1);
  st->runs = 0;
  st->paraStartPending = true;
  st->paraNoText = true;
  st->itemLabel = false;
  if (!st->inTable) ctx->flags &= ~CVS_CTX_ITEM_LABEL;
  return 0;
}

u32 cvsParaDefSelect(CVSRenderContext* ctx, CVSLineState* st, u16 id) {
  if (st->runs > 0) return 0;
  const RTPARADEF* found = cvsFindParaDef(ctx, id);
  if (found != nullptr && !st->inTable) {
    if ((ctx->flags & CVS_CTX_ITEM_MATCH) != 0 && id == ctx->itemParaDef) {
      st->itemLabel = true;
      ctx->flags |= CVS_CTX_ITEM_LABEL;
    }
    ctx->flags &= ~CVS_CTX_ITEM_MATCH;
  }
  const RTPARADEF& def = found != nullptr ? *found : ctx->defaultDef;
  if ((def.flags & (RT_PARA_HIDDEN | RT_PARA_HIDDEN_RENDER)) != 0) {
    st->hidden = true;
    return 0;
  }
  st->hidden = false;
  st->owedParaStart = st->owedParaStart + def.spacing_carried >= st->def.spacing_carried
                          ? st->owedParaStart + def.spacing_carried - st->def.spacing_carried
                          : 0;
  st->def = def;
  cvsParaColumns(ctx, st);
  return 0;
}

// --- Runs ------------------------------------------------------------------------------------

u32 cvsRenderTextRun(CVSRenderContext* ctx, CVSLineState* st, const char16_t* text, u32 length,
                     u32 font, bool inserted) {
  if (length > 0) ++st->runs;
  if (!st->inTable && (ctx->flags & CVS_CTX_PART_START) != 0) {
    u32 breaks = 0;
    if (OnlyBlanksAndBreaks(text, length, &breaks)) {
      st->owedNow += breaks * (st->def.line_spacing + 1u);
      return 0;
    }
    st->paraStartPending = true;
  }
  const bool enriched = !st->inTable && (ctx->flags & CVS_CTX_ENRICHED) != 0;
  std::u16string open, close;
  if (!inserted) {
    const u8 attributes = static_cast<u8>(font >> 8);
    if ((ctx->flags & CVS_CTX_OMIT_STRIKE) != 0 && (attributes & RT_ATTR_STRIKE) != 0) return 0;
    if (enriched) {
      if (u32 code = cvsEnrichedAttrTags(ctx, font, &open, &close); code != 0) return code;
    } else {
      cvsRunAttributeTexts(ctx, font, &open, &close);
    }
    char16_t code[5];
    st->pendingCode.clear();
    if (st->styleCodes && cvsFontChanged(ctx, st->font, font) && cvsStyleCodeFor(ctx, font, code)) {
      st->pendingCode = code;  // the text is in the run's font once its code is written
      st->pendingFont = font;
    } else {
      st->font = font;
    }
  }
  if (enriched && length > 0) return LayOutTagged(ctx, st, text, length, open, close);
  u32 code = 0;
  if (!open.empty()) {
    SetBreakText(ctx, open.data(), static_cast<u32>(open.size()));
    code = LayOutChars(ctx, st, open.data(), static_cast<u32>(open.size()), false);
  }
  if (code == 0) {
    SetBreakText(ctx, text, length);
    code = LayOutChars(ctx, st, text, length, true);
  }
  if (code == 0 && !close.empty()) {
    SetBreakText(ctx, close.data(), static_cast<u32>(close.size()));
    code = LayOutChars(ctx, st, close.data(), static_cast<u32>(close.size()), false);
  }
  return code;
}

u32 cvsRenderJoined(CVSRenderContext* ctx, const std::u16string* const* texts, u32 count) {
  CVSLineState* st = &ctx->main;
  if (st->hidden) return 0;
  std::u16string joined;
  for (u32 i = 0; i < count; ++i)
    joined += *texts[i];
  if ((ctx->flags & CVS_CTX_TABLE) != 0) return cvsCellAddText(ctx, joined);
  return cvsRenderTextRun(ctx, st, joined.data(), static_cast<u32>(joined.size()), st->font, true);
}

// --- Lines -----------------------------------------------------------------------------------

void cvsLineStart(CVSRenderContext* ctx, CVSLineState* st) {
  st->startColumn = st->firstLine ? st->firstColumn : st->leftColumn;
  st->firstLine = false;
  st->line.clear();
  const i32 blanks = std::max(0, st->startColumn - st->lineOrigin);
  char16_t code[5];
  // With style codes the blanks of an indented line stand in the part's font and the current
  // font returns after them; a cell's line without indentation follows its neighbour's border,
  // which stands in the part's font, so it takes the current font at once.
  bool returned = false;
  if (st->styleCodes && blanks > 0 && cvsFontChanged(ctx, st->font, ctx->codeFont) &&
      cvsStyleCodeFor(ctx, ctx->codeFont, code)) {
    st->line += code;
    returned = true;
  }
  st->line.append(static_cast<size_t>(blanks), u' ');
  st->contentStart = static_cast<u32>(st->line.size());
  if (st->styleCodes && (returned || (st->inTable && blanks == 0)) &&
      cvsStyleCodeFor(ctx, st->font, code)) {
    st->line += code;
  }
  st->column = st->startColumn;
  st->breakPending = false;
  st->lineEmpty = true;
}

u32 cvsLineEnd(CVSRenderContext* ctx, CVSLineState* st, bool paragraph_end) {
  while (!st->line.empty() && cvsIsBlank(st->line.back())) {
    u32 units = 1;
    st->column -= static_cast<i32>(cvsCharWidth(&st->line.back(), 1, 0, &units));
    st->line.pop_back();
  }
  const bool empty = st->line.size() <= st->contentStart;
  if (empty) st->line.clear();
  if (!empty && (st->inTable || (ctx->flags & CVS_CTX_ENRICHED) == 0)) AlignLine(st, paragraph_end);
  const u32 code = WriteLine(ctx, st, st->line);
  st->line.clear();
  st->column = st->startColumn;
  st->contentStart = 0;
  st->lineEmpty = true;
  return code;
}

u32 cvsLineFlush(CVSRenderContext* ctx, CVSLineState* st) {
  if (st->lineEmpty) return 0;
  const u32 code = cvsLineEnd(ctx, st, true);
  st->breakPending = true;
  return code;
}

u32 cvsWriteOwedLine(CVSRenderContext* ctx, CVSLineState* st, bool* retwritten) {
  *retwritten = false;
  if (st->owedNow == 0) return 0;
  --st->owedNow;
  // Blank lines at the start of a text part produce nothing.
  if (!st->inTable && (ctx->flags & CVS_CTX_PART_START) != 0) return 0;
  *retwritten = true;
  static const std::u16string kEmpty;
  return WriteLine(ctx, st, kEmpty);
}

void cvsMeasureWords(CVSRenderContext* ctx, const char16_t* text, u32 length, i32* retword,
                     i32* retchar) {
  SetBreakText(ctx, text, length);
  for (u32 pos = 0; pos < length;) {
    const char16_t c = text[pos];
    if (c == 0 || c == u'\t' || cvsIsBlank(c)) {
      ++pos;
      continue;
    }
    const u32 end = WordEnd(ctx, text, length, pos);
    *retword = std::max(*retword, static_cast<i32>(cvsTextWidth(text + pos, end - pos)));
    for (u32 i = pos; i < end;) {
      u32 units = 1;
      *retchar = std::max(*retchar, static_cast<i32>(cvsCharWidth(text, length, i, &units)));
      i += units;
    }
    pos = end;
  }
}
