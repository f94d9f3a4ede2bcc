// The plain-text converter's own state, shared by its line work (cvsplainlines.cpp) and its
// emission and main loop (cvsplain.cpp).
#pragma once

#include "conversion/cvsinbound.h"

// One analysed line; positions are unit offsets into the block's buffer.
struct CVSLineRecord {
  u32 start;
  u32 end;  // past the last kept unit (trailing blanks before a line end not kept)
  u16 blank;
  u16 reflowable;
  u16 endsSentence;
  u16 joinWithBlank;
  u16 words;  // up to 3
  u16 length;  // indentation + characters (style codes not counted)
  u16 indentation;
  u16 firstWord;  // characters of the first word
};
static_assert(sizeof(CVSLineRecord) == 24);

inline constexpr u32 CVS_LINES_PER_BLOCK = 2000;
inline constexpr u32 CVS_RUN_UNITS = 512;
inline constexpr u32 CVS_FILE_CHUNK_BYTES = 0x8000;
inline constexpr u32 CVS_TWIPS_PER_COLUMN = 142;

struct CVSTextState {
  CVSHANDLE session;
  CVSHANDLE stream;
  CVSTABLE table160;
  CVSInStyle style;
  bool styleCodes;  // selector 64 is 1 or 2
  char16_t* text;   // the block's units
  u32 textEnd;
  CVSLineRecord* lines;  // CVS_LINES_PER_BLOCK + 1 (the last holds the resume position)
  CMHANDLE linesBlock;
  u32 lineCount;   // analysed lines
  u32 current;     // the next line to select
  u32 paraFirst;
  u32 paraLast;
  bool firstParagraph;
  bool definitionChanged;
  bool reflow;
  u32 font;
  char16_t buffer[CVS_RUN_UNITS];
  u32 buffered;
  u16 margins[6];  // w0..w5 of selector 49
  bool relativeIndent;
  char16_t lineEnd[4];
  u32 lineEndUnits;
  u32 lineMode;  // selector 32
  u32 grouping;  // selector 33
  bool indentFree, blankSplit, indentSplit, reflowRules, hardLines;
  u8 definition[RT_PARADEF_LENGTH];
  u8 previous[RT_PARADEF_LENGTH];
};

// Splits text[scan, textEnd) into lines; *retfull when the array filled up before the end
// (*retresume: where the next block starts).
u32 cvsPlainSplitLines(CVSTextState* st, u32 scan, bool* retfull, u32* retresume);
// Selects the paragraph at the current line; *retfound false when none is to be emitted now.
void cvsPlainSelectParagraph(CVSTextState* st, bool more_to_come, bool* retfound,
                             bool* retcomplete);
// Style codes in the text (when on): the code's units at pos, updating *font; 0 for none.
u32 cvsPlainCodeAt(CVSTextState* st, u32 pos, u32 end, u32* font);
