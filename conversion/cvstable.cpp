// Tables: collected cell by cell while their records arrive, laid out at their end. Columns
// take the widest of their cells, borders are shared between neighbours and drawn with '|',
// '-' and '+', each cell's records are laid out into lines of its own width, and the rows are
// written line by line across their cells. A table wider than the line first moves left,
// then wraps into continuation rows whose rule lines are marked with '>'.
#include <algorithm>
#include <map>

#include "conversion/cvsrender.h"

namespace {

// Collects a table's cells and records in ctx->table and turns them into text lines only when the
// table ends. cvsTableBegin resets that state, cvsCellBegin opens a cell, cvsCellAddRecord
// measures and stores records in the newest cell, and cvsTableEnd runs the layout and releases the
// state. The layout steps build on each other: column widths and positions, then borders, then
// each cell's own lines, then the rows. Finished lines go through Emit into the main text part.
// Rows and display rows hold pointers into the cell list, so no cell may be added or removed while
// the layout runs.
inline constexpr i32 kFixedWidthWhole = 28800;

// The columns of the table: their numbers in order, position and width each.
struct Column {
  u8 number = 0;
  i32 width = 0;
  i32 widestWord = 0;
  i32 widestChar = 1;
  // Taken from the cells' left and right edges; 0 as long as no cell gave a width.
  i32 edgeWidth = 0;
  // Share of the available line width, in parts of kFixedWidthWhole.
  u16 fixedWidth = 0;
  // The column just right of the left border, where the cell's padding starts.
  i32 position = 0;
  u32 segment = 0;  // display row the column lands in (wrapped tables)
};

// One displayed row: cells of one table row that share a line, in column order.
struct DisplayRow {
  std::vector<CVSTableCell*> cells;
  bool continuation = false;  // not the row's first segment
  bool lastSegment = true;
};

CVSTableCell* CurrentCell(CVSRenderContext* ctx) {
  return ctx->table.cells.empty() ? nullptr : &ctx->table.cells.back();
}

// Nulls, tabs and blanks do not count as text, so a cell holding only these stays empty.
bool HasText(const std::u16string& text) {
  for (char16_t c : text) {
    if (c != 0 && c != u'\t' && !cvsIsBlank(c)) return true;
  }
  return false;
}

// Widens the cell's measures by one record and clears its empty flag when the record shows
// something. The flag is never set back here, so one visible record is enough.
void MeasureRecord(CVSRenderContext* ctx, CVSTableCell* cell, const CVSRecord& r) {
  if (r.signature == RT_TEXT) {
    cvsMeasureWords(ctx, r.text.data(), static_cast<u32>(r.text.size()), &cell->widestWord,
                    &cell->widestChar);
    if (HasText(r.text)) cell->empty = false;
  } else if (r.signature == RT_CHOICE_LIST) {
    i32 box = 0, marker = 0;
    cvsChoiceMeasure(ctx, r, &box, &marker);
    cell->widestWord = std::max(cell->widestWord, box);
    cell->widestChar = std::max(cell->widestChar, marker + 4 + 1);
    if (!r.texts.empty()) cell->empty = false;
  } else if (r.signature == RT_PARADEF_REF) {
    const RTPARADEF* def = cvsFindParaDef(ctx, r.word);
    const u16 flags = def != nullptr ? def->flags : ctx->defaultDef.flags;
    // A visible paragraph definition makes the cell count as filled even without text; a hidden
    // one leaves the flag alone. An unknown number is judged by the default definition.
    if ((flags & (RT_PARA_HIDDEN | RT_PARA_HIDDEN_RENDER)) == 0) cell->empty = false;
  }
}

// Merges the cells into one entry per column number; the map's ordering returns the columns from
// left to right, whatever order the cells came in.
std::vector<Column> TableColumns(CVSRenderContext* ctx) {
  CVSTableState& t = ctx->table;
  std::map<u8, Column> by_number;
  for (CVSTableCell& cell : t.cells) {
    Column& c = by_number[cell.cell.column];
    c.number = cell.cell.column;
    c.widestWord = std::max(c.widestWord, cell.widestWord);
    c.widestChar = std::max(c.widestChar, cell.widestChar);
    // The first row decides the width. Later rows count only while the column still has none, for
    // example when the first row has no cell in this column.
    if (cell.cell.row == 0 || c.edgeWidth == 0) c.edgeWidth = std::max(c.edgeWidth, cell.width);
    if (cell.cell.row == 0 || c.fixedWidth == 0) c.fixedWidth = cell.cell.fixed_width;
  }
  std::vector<Column> columns;
  for (auto& [number, c] : by_number)
    columns.push_back(c);
  return columns;
}

// Positions and widths of the columns; moves the table left and wraps it when it is wider
// than the line.
void PlaceColumns(CVSRenderContext* ctx, std::vector<Column>* columns) {
  CVSTableState& t = ctx->table;
  const i32 w0 = ctx->margins[0], w2 = ctx->margins[2], w3 = ctx->margins[3];
  const i32 pad = t.padding;
  // The columns left for content once the borders are taken off, estimated from the last column's
  // number; never below 0.
  const i32 available =
      std::max(0, w2 - t.leftColumn - (columns->empty() ? 0 : columns->back().number) - 1);
  i32 position = t.leftColumn + 1;
  for (Column& c : *columns) {
    if (t.fixedWidth) {
      // With a share of 14400, 72 columns available and a padding of 1, this gives 14400 * 72 /
      // 28800 - 2 = 34. The widest character is the lower limit.
      c.width = std::max(c.widestChar,
                         static_cast<i32>(c.fixedWidth) * available / kFixedWidthWhole - 2 * pad);
    } else {
      c.width = std::max(c.edgeWidth, c.widestWord);
    }
    c.width = std::max(c.width, 1);
    c.position = position;
    // One step covers the content, the padding on both sides and the right border. With leftColumn
    // 0, padding 1 and widths 10 and 5, the positions are 1 and 14 and the end is 22, one past the
    // last border.
    position += c.width + 2 * pad + 1;
  }
  if (position > w3 && !columns->empty()) {
    const i32 excess = position - w3;
    // The left border stands at position - 1 and may not pass the left margin, so the shift can be
    // smaller than the excess. What is still too wide after it gets wrapped.
    const i32 shift = std::min(excess, std::max(0, columns->front().position - 1 - w0));
    for (Column& c : *columns)
      c.position -= shift;
    position -= shift;
  }
  if (position <= w3 || columns->empty()) return;
  t.wrapped = true;
  u32 segment = 0;
  position = columns->front().position;
  bool first_in_segment = true;
  for (Column& c : *columns) {
    // The widest content that fits a line alone. With w0 = 0, w3 = 40 and padding 1 the first
    // column may take 36, ending at 1 + 36 + 3 = 40, and later ones 34, as continuation rows start
    // two columns further in.
    const i32 room = (segment == 0 && first_in_segment ? w3 - w0 : w3 - w0 - 2) - 2 * pad - 2;
    c.width = std::max(1, std::min(c.width, room));
    // The first column is never moved to a new segment, as that would leave segment 0 without
    // columns.
    if (!first_in_segment && position + c.width + 2 * pad + 1 > w3) {
      ++segment;
      position = w0 + 3;
    }
    c.position = position;
    c.segment = segment;
    position += c.width + 2 * pad + 1;
    first_in_segment = false;
  }
}

void ApplyBorders(CVSRenderContext* ctx, std::vector<std::vector<CVSTableCell*>>* rows) {
  // A wrapped table gets every border, whatever its cells asked for, because its segments are
  // drawn as separate boxes.
  if (ctx->table.wrapped) {
    for (CVSTableCell& cell : ctx->table.cells) {
      cell.left = cell.right = u'|';
      cell.top = cell.bottom = u'-';
    }
    return;
  }
  for (auto& row : *rows) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      // A border wanted by either neighbour is drawn. Both cells must agree afterwards, since the
      // line writers print only the right border of the cell on the left.
      const char16_t shared = row[i]->right == u'|' || row[i + 1]->left == u'|' ? u'|' : u' ';
      row[i]->right = row[i + 1]->left = shared;
    }
  }
  for (size_t r = 0; r + 1 < rows->size(); ++r) {
    for (CVSTableCell* upper : (*rows)[r]) {
      for (CVSTableCell* lower : (*rows)[r + 1]) {
        // Cells are matched by column number, not by index, because rows may lack cells.
        if (lower->cell.column != upper->cell.column) continue;
        const char16_t shared = upper->bottom == u'-' || lower->top == u'-' ? u'-' : u' ';
        upper->bottom = lower->top = shared;
      }
    }
  }
}

// Trailing blanks go first and markup is escaped last, so the padding worked out by the callers
// refers to the text before escaping.
u32 Emit(CVSRenderContext* ctx, const std::u16string& line) {
  std::u16string trimmed = line;
  while (!trimmed.empty() && trimmed.back() == u' ')
    trimmed.pop_back();
  ctx->flags &= ~CVS_CTX_PART_START;  // the part has begun
  if ((ctx->flags & CVS_CTX_ENRICHED) != 0) cvsEscapeMarkup(&trimmed);
  return cvsPartLineSink(ctx, &ctx->main, trimmed);
}

void Indent(std::u16string* line, i32 column) {
  if (column > 0) line->append(static_cast<size_t>(column), u' ');
}

u32 RuleLine(CVSRenderContext* ctx, const DisplayRow& row, bool top) {
  const CVSTableCell* first = row.cells.front();
  std::u16string line;
  char16_t code[5];
  // With style codes the table opens in its first cell's font: the font current at its end.
  if (ctx->styleCodes && !ctx->table.ruled && cvsStyleCodeFor(ctx, ctx->main.font, code)) {
    line += code;
  }
  // Set by the first rule line, so the opening style code is written once per table.
  ctx->table.ruled = true;
  Indent(&line, first->position - 1);
  line.push_back(first->cell.column != 0 ? u'>' : first->left);
  for (size_t i = 0; i < row.cells.size(); ++i) {
    const CVSTableCell* cell = row.cells[i];
    const char16_t c = top ? cell->top : cell->bottom;
    line.append(static_cast<size_t>(cell->width + 2 * ctx->table.padding), c);
    const bool last = i + 1 == row.cells.size();
    // Chooses what stands after each cell: the table's last column shows its own border, a
    // continuation row that stops earlier shows '>', and other joints are blank in a blank rule or
    // '+' in a drawn one. Widths 3 and 2 with padding 1 and all borders give "|-----+----|".
    if (cell->cell.column == ctx->table.highestColumn) {
      line.push_back(cell->right);
    } else if (last && row.continuation) {
      line.push_back(u'>');
    } else if (c == u' ') {
      line.push_back(u' ');
    } else {
      line.push_back(u'+');
    }
  }
  return Emit(ctx, line);
}

u32 SpacerLines(CVSRenderContext* ctx, const DisplayRow& row) {
  std::u16string line;
  const CVSTableCell* first = row.cells.front();
  Indent(&line, first->position - 1);
  line.push_back(first->left);
  for (const CVSTableCell* cell : row.cells) {
    line.append(static_cast<size_t>(cell->width + 2 * ctx->table.padding), u' ');
    line.push_back(cell->right);
  }
  // The same line is repeated; with alternate spacing the count can be 0 and nothing is written.
  for (i32 i = 0; i < ctx->table.spacers; ++i) {
    if (u32 code = Emit(ctx, line); code != 0) return code;
  }
  return 0;
}

// Stores the line with the font current at its end. Both lists grow together, so ContentLines can
// use one index for both.
u32 CellSink(CVSRenderContext*, CVSLineState* st, const std::u16string& line) {
  st->cellLines->push_back(line);
  st->cellLineFonts->push_back(st->font);
  return 0;
}

// Lays a cell's records out into its lines.
u32 RenderCell(CVSRenderContext* ctx, CVSTableCell* cell) {
  // The text margins lie inside the padding while the line origin is the cell's position, so the
  // left padding comes as part of each line. ContentLines relies on this and fills only on the
  // right.
  const i32 inner = cell->position + ctx->table.padding;
  const u16 margins[6] = {static_cast<u16>(inner),
                          static_cast<u16>(inner),
                          static_cast<u16>(inner + cell->width),
                          static_cast<u16>(inner + cell->width),
                          cell->cell.left,
                          cell->cell.left};
  CVSLineState st;
  cvsLineStateInit(ctx, &st, margins, ctx->defaultDef, true);
  // Each cell starts in the main flow's font, independent of where the previous cell ended.
  st.font = ctx->main.font;
  st.lineOrigin = cell->position;
  st.sink = CellSink;
  st.cellLines = &cell->lines;
  st.cellLineFonts = &cell->lineFonts;
  u32 code = 0;
  for (const CVSRecord& r : cell->records) {
    switch (r.signature) {
      case RT_PARAGRAPH:
        if (!st.hidden) code = cvsParagraphStart(ctx, &st);
        break;
      // Handled even while hidden, because the other cases do nothing then and only a new
      // definition can bring the text back.
      case RT_PARADEF_REF: code = cvsParaDefSelect(ctx, &st, r.word); break;
      case RT_TEXT:
        if (!st.hidden) {
          // A length of 0 marks text inserted by cvsCellAddText and is passed on as the last
          // argument.
          code = cvsRenderTextRun(ctx, &st, r.text.data(), static_cast<u32>(r.text.size()), r.font,
                                  r.length == 0);
        }
        break;
      case RT_CHOICE_LIST:
        if (!st.hidden) code = cvsChoiceRecord(ctx, &st, r);
        break;
      default: break;
    }
    if (code != 0) return code;
  }
  // Text still waiting in an unfinished line would otherwise be missing from the cell.
  if (!st.lineEmpty) code = cvsLineEnd(ctx, &st, true);
  return code;
}

u32 ContentLines(CVSRenderContext* ctx, const DisplayRow& row) {
  // The tallest filled cell sets the row's height; shorter and empty cells are filled up with
  // blanks.
  size_t height = 0;
  for (CVSTableCell* cell : row.cells) {
    if (!cell->empty) height = std::max(height, cell->lines.size());
  }
  const i32 pad = ctx->table.padding;
  for (size_t i = 0; i < height; ++i) {
    std::u16string line;
    const CVSTableCell* first = row.cells.front();
    Indent(&line, first->position - 1);
    line.push_back(first->left);
    for (const CVSTableCell* cell : row.cells) {
      const bool has_line = !cell->empty && i < cell->lines.size();
      static const std::u16string kNone;
      const std::u16string& text = has_line ? cell->lines[i] : kNone;
      const i32 room = cell->width + 2 * pad;
      // Measured before the code for the borders is added, so that code does not reduce the fill.
      const i32 used =
          static_cast<i32>(cvsCodedWidth(ctx, text.data(), static_cast<u32>(text.size())));
      line += text;
      char16_t back[5];  // with style codes the borders stand in the part's own font
      if (ctx->styleCodes && has_line && cvsFontChanged(ctx, cell->lineFonts[i], ctx->codeFont) &&
          cvsStyleCodeFor(ctx, ctx->codeFont, back)) {
        line += back;
      }
      // The test keeps a line wider than its room from turning into a negative count, which the
      // cast would make huge.
      if (used < room) line.append(static_cast<size_t>(room - used), u' ');
      line.push_back(cell->right);
    }
    if (u32 code = Emit(ctx, line); code != 0) return code;
    // cvsTableEnd uses this to decide whether the main font has to be set to the part's font.
    ctx->table.contentWritten = true;
  }
  return 0;
}

// Judged on the whole table row, so one filled cell keeps all segments of a wrapped row.
bool RowEmpty(const std::vector<CVSTableCell*>& row) {
  for (const CVSTableCell* cell : row) {
    if (!cell->empty) return false;
  }
  return true;
}

std::vector<DisplayRow> Segments(const std::vector<CVSTableCell*>& row,
                                 const std::vector<Column>& columns) {
  std::vector<DisplayRow> out;
  // Stands for "no segment yet"; real segments cannot reach it, as column numbers fit in a byte.
  u32 current = ~0u;
  for (CVSTableCell* cell : row) {
    u32 segment = 0;
    for (const Column& c : columns) {
      if (c.number == cell->cell.column) segment = c.segment;
    }
    // The cells come in column order and segments only rise along it, so a change starts a new
    // displayed row. Columns 0 and 1 in segment 0 and column 2 in segment 1 give two rows, the
    // second a continuation.
    if (segment != current) {
      out.emplace_back();
      out.back().continuation = current != ~0u;
      current = segment;
    }
    out.back().cells.push_back(cell);
  }
  for (size_t i = 0; i + 1 < out.size(); ++i)
    out[i].lastSegment = false;
  return out;
}

// Rows in order, each segment of a wrapped row a row of its own: the rule above, spacer lines,
// the content lines; the rule below closes a row when the next one (or the table) begins.
u32 LayOutRows(CVSRenderContext* ctx, const std::vector<std::vector<CVSTableCell*>>& rows,
               const std::vector<Column>& columns) {
  const bool wrapped = ctx->table.wrapped;
  std::vector<DisplayRow> shown;
  std::vector<bool> empty;
  for (const auto& row : rows) {
    for (DisplayRow& d : Segments(row, columns)) {
      shown.push_back(std::move(d));
      empty.push_back(RowEmpty(row));
    }
  }
  // Points to the written row whose lower rule is still due. It may point into shown because that
  // list no longer grows.
  const DisplayRow* previous = nullptr;
  for (size_t i = 0; i < shown.size(); ++i) {
    const DisplayRow& d = shown[i];
    // Unwrapped rows share one rule, the lower one of the row above, so only the first row draws
    // its top. This happens even if that first row is empty.
    if (i == 0 && !wrapped) {
      if (u32 code = RuleLine(ctx, d, true); code != 0) return code;
    } else if (previous != nullptr) {
      if (u32 code = SpacerLines(ctx, *previous); code != 0) return code;
      if (u32 code = RuleLine(ctx, *previous, false); code != 0) return code;
    }
    previous = nullptr;
    // An empty row writes nothing of its own; the row before it has just been closed, so the next
    // filled row follows directly under that rule.
    if (empty[i]) continue;
    if (wrapped) {
      if (u32 code = RuleLine(ctx, d, true); code != 0) return code;
    }
    if (u32 code = SpacerLines(ctx, d); code != 0) return code;
    if (u32 code = ContentLines(ctx, d); code != 0) return code;
    previous = &d;
  }
  if (previous == nullptr) return 0;
  if (u32 code = SpacerLines(ctx, *previous); code != 0) return code;
  return RuleLine(ctx, *previous, false);
}

}  // namespace

u32 cvsTableBegin(CVSRenderContext* ctx, const CVSRecord& record) {
  RTRECORD raw{};
  RTTABLE table{};
  if (RTRecordAt(record.bytes, record.length, &raw) != RT_OK ||
      RTGetTableBegin(raw, &table) != RT_OK) {
    return gnkCVSErrInvalidData;
  }
  // Done only after the record was read successfully, so a bad record leaves the collected table
  // as it was.
  cvsTableRelease(ctx);  // a table inside a table restarts it; what was collected is dropped
  ctx->flags |= CVS_CTX_TABLE;
  CVSTableState& t = ctx->table;
  t.table = table;
  t.fixedWidth = (table.flags & RT_TABLE_FIXED_WIDTH) != 0;
  t.leftColumn =
      std::max(0, cvsColumns(table.left - ctx->defaultDef.left_margin) + ctx->margins[0]);
  if ((table.flags & RT_TABLE_ALT_SPACING) != 0) {
    // Alternate spacing may be 0, while the normal spacing below is at least 1.
    t.padding = std::max(0, cvsColumns(table.alt_h_spacing));
    t.spacers = std::max(0, cvsColumns(table.alt_v_spacing));
  } else {
    t.padding = std::max(1, cvsColumns(table.h_spacing));
    t.spacers = std::max(1, cvsColumns(table.v_spacing));
  }
  return 0;
}

u32 cvsCellBegin(CVSRenderContext* ctx, const CVSRecord& record) {
  RTRECORD raw{};
  RTCELL cell{};
  if (RTRecordAt(record.bytes, record.length, &raw) != RT_OK || RTGetCell(raw, &cell) != RT_OK) {
    return gnkCVSErrInvalidData;
  }
  CVSTableState& t = ctx->table;
  CVSTableCell c;
  c.cell = cell;
  // Stays 0 with fixed widths or edges that give no width; TableColumns then looks to later rows.
  if (!t.fixedWidth && cell.right > cell.left) c.width = cvsColumns(cell.right - cell.left);
  c.left = (cell.borders & RT_BORDER_LEFT) != 0 ? u'|' : u' ';
  c.right = (cell.borders & RT_BORDER_RIGHT) != 0 ? u'|' : u' ';
  c.top = (cell.borders & RT_BORDER_TOP) != 0 ? u'-' : u' ';
  c.bottom = cell.borders >= 0x40 ? u'-' : u' ';
  t.highestColumn = std::max(t.highestColumn, cell.column);
  t.cells.push_back(std::move(c));
  return 0;
}

u32 cvsCellAddRecord(CVSRenderContext* ctx, const CVSRecord& record) {
  CVSTableCell* cell = CurrentCell(ctx);
  if (cell == nullptr) return 0;  // text before the first cell belongs to none
  CVSRecord copy = record;
  // Cleared before measuring and storing, so both work from the copied fields alone.
  copy.bytes = nullptr;
  MeasureRecord(ctx, cell, copy);
  cell->records.push_back(std::move(copy));
  return 0;
}

u32 cvsCellAddText(CVSRenderContext* ctx, const std::u16string& text) {
  CVSRecord r;
  r.signature = RT_TEXT;
  r.length = 0;  // an inserted text: shown without attribute texts
  r.font = ctx->main.font;
  r.text = text;
  return cvsCellAddRecord(ctx, r);
}

u32 cvsTableEnd(CVSRenderContext* ctx) {
  u32 code = 0;
  CVSTableState& t = ctx->table;
  bool all_empty = true;
  for (const CVSTableCell& cell : t.cells)
    all_empty = all_empty && cell.empty;
  // A table in which nothing is visible writes no lines at all, not even borders.
  if (!all_empty) {
    std::vector<Column> columns = TableColumns(ctx);
    PlaceColumns(ctx, &columns);
    std::vector<std::vector<CVSTableCell*>> rows;
    for (CVSTableCell& cell : t.cells) {
      for (const Column& c : columns) {
        if (c.number != cell.cell.column) continue;
        cell.position = c.position;
        cell.width = c.width;
      }
      // A row ends where the row number changes, so cells of one row must arrive next to each
      // other; their order within the row is settled by the sort below.
      if (rows.empty() || rows.back().front()->cell.row != cell.cell.row) rows.emplace_back();
      rows.back().push_back(&cell);
    }
    for (auto& row : rows) {
      std::stable_sort(row.begin(), row.end(), [](const CVSTableCell* a, const CVSTableCell* b) {
        return a->cell.column < b->cell.column;
      });
    }
    ApplyBorders(ctx, &rows);
    for (CVSTableCell& cell : t.cells) {
      // Needs the final position and width of the cell. After the first error the remaining steps
      // are skipped, but the table is still released.
      if (code == 0 && !cell.empty) code = RenderCell(ctx, &cell);
    }
    // Enriched markup: the box keeps its lines only inside "nofill".
    const bool enriched = (ctx->flags & CVS_CTX_ENRICHED) != 0;
    if (code == 0 && enriched) code = cvsNofillLine(ctx, false);
    if (code == 0) code = LayOutRows(ctx, rows, columns);
    if (code == 0 && enriched) code = cvsNofillLine(ctx, true);
    // A row's line ends in the part's font: the text after the table goes on from there.
    if (ctx->styleCodes && t.contentWritten) ctx->main.font = ctx->codeFont;
  }
  cvsTableRelease(ctx);
  return code;
}

// Drops all cells and leaves table mode. It can be called with no table open, as cvsTableBegin
// does.
void cvsTableRelease(CVSRenderContext* ctx) {
  ctx->table = CVSTableState{};
  ctx->flags &= ~CVS_CTX_TABLE;
}
