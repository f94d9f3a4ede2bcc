// Plain lines that fit: the rendering gnCVSRenderRichTextBody makes of a body of plain
// paragraphs whose every line fits the right margin, made without the renderer's record
// reader, line layout and part list. A converter takes this road only when the session's
// settings make such a rendering the simple one (cvsPlainLayoutOf), and otherwise renders
// as ever; both give the same bytes.
#pragma once

#include <string>

#include "conversion/cvscfg.h"
#include "conversion/gncvs.h"

struct CVSPlainLayout {
  u32 width = 0;       // columns a line may fill (the right margin)
  u32 textLenMax = 0;  // characters a text part may hold, 0: no limit
  char lineEnd[CVS_LINE_END_BYTES] = {};  // in the output set
  u32 lineEndLength = 0;
};

// Whether a rendering with these flags into output_set lays plain lines that fit out as they
// stand: text in and out in the platform set, no per-line conversion, no style codes or
// markup, left alignment from column 0, no texts around plain runs, a line end of single
// bytes, and the parts in memory. 0 with *retsimple and *retlayout, or the engine code of the
// settings' lock (then *retsimple is false).
u32 cvsPlainLayoutOf(CVSHANDLE session, u32 render_flags, u16 output_set, bool* retsimple,
                     CVSPlainLayout* retlayout);

// The text part of a body given as CompoundText writes a text item: a paragraph at every LF
// (a CR just before it dropped), each non-empty line one plain run, and, with
// leading_paragraph, a paragraph before the first line. True with the part's bytes in
// *retpart (empty: the rendering has no part), when every byte is printable ASCII (CR only
// before LF), every line fits the layout's width and the whole fits one part; false when the
// text needs the renderer.
bool cvsLayOutPlainLines(const CVSPlainLayout& layout, const char* text, u32 length,
                         bool leading_paragraph, std::string* retpart);
