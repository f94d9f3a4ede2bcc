// Choice lists: a box of '|' and '-' with one entry a line, each entry's marker (chosen, not
// chosen, or the filler of its further lines) before its label. A label shows up to its first
// '|', without trailing blanks, and wraps inside the box.
#include <algorithm>

#include "conversion/cvsrender.h"

namespace {

inline constexpr u32 kResChosen = 64;
inline constexpr u32 kResNotChosen = 65;
inline constexpr u32 kResFiller = 66;
inline constexpr u32 kSecondSet = 3;  // 67-69

std::u16string ShownLabel(const std::u16string& label) {
  std::u16string shown = label.substr(0, label.find(u'|'));
  while (!shown.empty() && cvsIsBlank(shown.back()))
    shown.pop_back();
  for (char16_t& c : shown) {
    if (c == 0 || c == u'\t' || c < 0x20) c = u' ';
  }
  return shown;
}

// The label's lines within width columns: greedy by blanks, a word longer than the width
// split at it.
std::vector<std::u16string> WrapLabel(const std::u16string& label, i32 width) {
  std::vector<std::u16string> lines(1);
  i32 used = 0;
  size_t pos = 0;
  while (pos < label.size()) {
    size_t end = pos;
    while (end < label.size() && label[end] != u' ')
      ++end;
    const std::u16string word = label.substr(pos, end - pos);
    const i32 w = static_cast<i32>(cvsTextWidth(word.data(), static_cast<u32>(word.size())));
    const i32 gap = used > 0 ? 1 : 0;
    if (used + gap + w <= width) {
      if (gap != 0) lines.back().push_back(u' ');
      lines.back() += word;
      used += gap + w;
    } else if (w <= width || used > 0) {
      lines.emplace_back();
      used = 0;
      continue;  // the word again, on the new line
    } else {
      for (size_t i = 0; i < word.size();) {
        u32 units = 1;
        const i32 cw = static_cast<i32>(
            cvsCharWidth(word.data(), static_cast<u32>(word.size()), static_cast<u32>(i), &units));
        if (used + cw > width && used > 0) {
          lines.emplace_back();
          used = 0;
        }
        lines.back().append(word, i, units);
        used += cw;
        i += units;
      }
    }
    pos = end;
    while (pos < label.size() && label[pos] == u' ')
      ++pos;
  }
  return lines;
}

// With style codes: the code of a change of font, where the box's texts change font.
void ChangeFont(const CVSRenderContext* ctx, CVSLineState* st, u32 font, std::u16string* line) {
  if (!ctx->styleCodes) return;
  char16_t code[5];
  if (cvsFontChanged(ctx, st->font, font) && cvsStyleCodeFor(ctx, font, code)) *line += code;
  st->font = font;
}

// A box line begins as a text line does: the blanks up to the box stand in the part's font.
std::u16string BoxLineStart(const CVSRenderContext* ctx, CVSLineState* st, i32 column) {
  std::u16string line;
  const i32 blanks = std::max(0, column - st->lineOrigin);
  char16_t code[5];
  bool returned = false;
  if (ctx->styleCodes && blanks > 0 && cvsFontChanged(ctx, st->font, ctx->codeFont) &&
      cvsStyleCodeFor(ctx, ctx->codeFont, code)) {
    line += code;
    returned = true;
  }
  line.append(static_cast<size_t>(blanks), u' ');
  if (returned && cvsStyleCodeFor(ctx, st->font, code)) line += code;
  return line;
}

u32 WriteBoxLine(CVSRenderContext* ctx, CVSLineState* st, std::u16string* line) {
  if (!st->inTable) ctx->flags &= ~CVS_CTX_PART_START;
  // Its cell's lines are escaped with the table's.
  if (!st->inTable && (ctx->flags & CVS_CTX_ENRICHED) != 0) cvsEscapeMarkup(line);
  return st->sink != nullptr ? st->sink(ctx, st, *line) : 0;
}

// With style codes a label's '^' is written twice, as a run's is.
std::u16string CodedLabel(const CVSRenderContext* ctx, const std::u16string& label) {
  if (!ctx->styleCodes) return label;
  std::u16string out;
  for (char16_t c : label) {
    out.push_back(c);
    if (c == u'^') out.push_back(u'^');
  }
  return out;
}

}  // namespace

void cvsChoiceMeasure(CVSRenderContext* ctx, const CVSRecord& record, i32* retbox, i32* retmarker) {
  const bool second = (record.choiceFlags & RT_CHOICE_SECOND_MARKERS) != 0;
  const i32 marker = static_cast<i32>(ctx->markerWidth[second ? 1 : 0]);
  i32 widest = 0;
  for (const std::u16string& label : record.texts) {
    const std::u16string shown = ShownLabel(label);
    widest = std::max(widest,
                      static_cast<i32>(cvsTextWidth(shown.data(), static_cast<u32>(shown.size()))));
  }
  *retbox = marker + 4 + widest;
  *retmarker = marker;
}

u32 cvsChoiceRecord(CVSRenderContext* ctx, CVSLineState* st, const CVSRecord& record) {
  if (st->paraStartPending) {  // the list begins the paragraph: its opening lines are owed now
    st->owedNow += st->owedParaStart;
    st->owedParaStart = 0;
    st->paraStartPending = false;
    st->firstLine = true;
  }
  while (st->owedNow > 0) {
    bool written = false;
    if (u32 code = cvsWriteOwedLine(ctx, st, &written); code != 0) return code;
  }
  if (record.texts.empty()) return 0;
  i32 box = 0, marker_width = 0;
  cvsChoiceMeasure(ctx, record, &box, &marker_width);
  const bool second = (record.choiceFlags & RT_CHOICE_SECOND_MARKERS) != 0;
  const u32 base = second ? kResChosen + kSecondSet : kResChosen;
  const bool on_empty_line = st->lineEmpty;
  i32 column = on_empty_line ? (st->paraNoText || st->firstLine ? st->firstColumn : st->leftColumn)
                             : st->column;
  const i32 limit = st->rightLimit;
  if (column + box > limit) {
    const i32 excess = column + box - limit;
    if (on_empty_line && column - excess >= st->leftColumn) {
      column -= excess;
    } else if (!on_empty_line) {
      column = st->leftColumn;
    }
    if (column + box > limit) box = std::max(marker_width + 4 + 1, limit - column);
  }
  if (!on_empty_line) {
    if (u32 code = cvsLineEnd(ctx, st, false); code != 0) return code;
  }
  const i32 label_width = std::max(1, box - marker_width - 4);
  const std::u16string rule = std::u16string(static_cast<size_t>(box - 2), u'-') + u"|";
  const bool nofill = !st->inTable && (ctx->flags & CVS_CTX_ENRICHED) != 0;
  if (nofill) {
    if (u32 code = cvsNofillLine(ctx, false); code != 0) return code;
  }
  // The box stands in the part's font with the list's colour; the labels in the list's font.
  const u32 list_font = (ctx->codeFont & 0xFF00FFFFu) | (record.font & 0x00FF0000u);
  std::u16string line = BoxLineStart(ctx, st, column) + u"|" + rule;
  if (u32 code = WriteBoxLine(ctx, st, &line); code != 0) return code;
  for (size_t i = 0; i < record.texts.size(); ++i) {
    const bool unchosen = i < record.states.size() && record.states[i] == u'0';
    const std::u16string& marker = ctx->res[unchosen ? base + 1 : base];
    const std::u16string& filler = ctx->res[kResFiller + (second ? kSecondSet : 0)];
    const std::vector<std::u16string> lines = WrapLabel(ShownLabel(record.texts[i]), label_width);
    for (size_t l = 0; l < lines.size(); ++l) {
      line = BoxLineStart(ctx, st, column);
      ChangeFont(ctx, st, list_font, &line);
      const std::u16string& lead = l == 0 ? marker : filler;
      line += u"| ";
      line += lead;
      ChangeFont(ctx, st, record.font, &line);
      line += CodedLabel(ctx, lines[l]);
      const i32 used =
          2 + static_cast<i32>(cvsTextWidth(lead.data(), static_cast<u32>(lead.size())) +
                               cvsTextWidth(lines[l].data(), static_cast<u32>(lines[l].size())));
      ChangeFont(ctx, st, ctx->codeFont, &line);
      if (used < box - 1) line.append(static_cast<size_t>(box - 1 - used), u' ');
      ChangeFont(ctx, st, list_font, &line);
      line.push_back(u'|');
      if (u32 code = WriteBoxLine(ctx, st, &line); code != 0) return code;
    }
  }
  line = BoxLineStart(ctx, st, column);
  ChangeFont(ctx, st, list_font, &line);
  line += u"|" + rule;
  if (u32 code = WriteBoxLine(ctx, st, &line); code != 0) return code;
  if (nofill) {
    if (u32 code = cvsNofillLine(ctx, true); code != 0) return code;
  }
  // The text after the box goes on from the box's font: st->font is the font it ends in.
  st->paraNoText = false;
  st->lastRunBreak = false;
  st->breakPending = true;
  st->lineEmpty = true;
  return 0;
}
