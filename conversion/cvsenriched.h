// The enriched-text converter's own state, shared by its cutter (cvsenriched.cpp) and its
// paragraph work and writer (cvsenrichedwrite.cpp).
#pragma once

#include "conversion/cvsinbound.h"

// Run kinds.
inline constexpr u32 CVS_RUN_BOUNDARY = 0;  // a paragraph-level tag or a paragraph break
inline constexpr u32 CVS_RUN_TEXT = 1;
inline constexpr u32 CVS_RUN_TAG = 3;       // a character-level tag
inline constexpr u32 CVS_RUN_END = 4;

// Tag codes: 1-19 as the name table has them, closing forms + 2048.
inline constexpr u32 CVS_TAG_CLOSING = 2048;
inline constexpr u32 CVS_TAG_QUOTE = 6;
inline constexpr u32 CVS_TAG_INDENT = 7;
inline constexpr u32 CVS_TAG_SMALLER = 8;
inline constexpr u32 CVS_TAG_BIGGER = 9;
inline constexpr u32 CVS_TAG_FIXED = 10;
inline constexpr u32 CVS_TAG_COLOUR = 11;
inline constexpr u32 CVS_TAG_ITALIC = 13;
inline constexpr u32 CVS_TAG_ATTR15 = 15;
inline constexpr u32 CVS_TAG_PARAM = 18;
inline constexpr u32 CVS_TAG_LT = 19;
inline constexpr u32 CVS_TAG_UNKNOWN = 4095;

inline constexpr u32 CVS_ENRICHED_BLOCK_BYTES = 0x4000;
inline constexpr u32 CVS_ENRICHED_RUNS = 2000;
inline constexpr u32 CVS_LEVEL_TWIPS = 360;

struct CVSEnrichedRun {
  u32 kind;
  u16 index;
  u32 text;  // unit offset into the compacted block (for text runs their start)
  u32 code;
  u16 flag;
  u8 definition[RT_PARADEF_LENGTH];  // for boundaries
};

// Where a pass may end: whole paragraphs read up to `read`, with `runs` runs made for them
// and their text compacted up to `write`.
struct CVSEnrichedMark {
  u32 read;
  u32 runs;
  u32 write;
};

struct CVSEnrichedState {
  CVSHANDLE session;
  CVSHANDLE stream;
  CVSTABLE table160;
  CMHANDLE nameBlock;
  const CVSNameTable* names;
  char16_t* block;  // CVS_ENRICHED_BLOCK_BYTES / 2 units
  u32 blockEnd;     // units
  bool lastBlock;
  u32 read;
  u32 write;
  bool more;  // the continue flag: the pass goes on
  bool full;  // the pass holds its last run
  CVSEnrichedMark safe;
  CVSEnrichedRun* runs;
  u32 runCount;
  u32 currentKind;
  int level;
  bool inQuotation;
  bool inParameter;  // a parameter runs on from the pass before
  u8 definition[RT_PARADEF_LENGTH];
  u16 baseLeft;   // w4
  u16 baseFirst;  // w5
  u32 font;
};

// Cuts the block into runs from its start; afterwards st->safe says what the pass consumed.
u32 cvsEnrichedCut(CVSEnrichedState* st);
// Works out the boundaries' paragraph definitions and writes the runs of the pass.
u32 cvsEnrichedWrite(CVSEnrichedState* st);
// The code of a tag name (units after '<', without the '/' of a closing tag).
u32 cvsEnrichedTagCode(const CVSNameTable* names, const char16_t* name, u32 length, bool closing);
// The colour code of a colour name (leading blanks skipped); false when none matches.
bool cvsEnrichedColourCode(const CVSNameTable* names, const char16_t* text, u32 length,
                           u32* retcode);
