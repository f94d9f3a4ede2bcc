// The inbound side of the engine: the rich-text writers that plain text, enriched text and
// attached files are turned into, the two text converters, the style codes they read back,
// and picture import through the picture filters.
//
// Writers take an output stream's handle and return an engine code; a writer that fails
// releases the stream (cvsOutStreamRelease), so the caller only destroys it for the code.
// Texts given to them are in the table named (set 160 for the converters' working text, the
// application set for the style record's texts) and are written in the stream's output set
// (selector 17).
#pragma once

#include <new>

#include "conversion/cvsrecord.h"
#include "conversion/cvsres.h"
#include "conversion/cvsstream.h"

// --- Record writers ---------------------------------------------------------------------
// The split rule's limits: a paragraph record comes first when more records than this or
// more bytes than this were written since the last one.
inline constexpr u32 CVS_SPLIT_RECORDS = 900;
inline constexpr u32 CVS_SPLIT_BYTES = 0x8000;
// A region's data is cut to what its 16-bit length can hold with the 12-byte header.
inline constexpr u32 CVS_REGION_DATA_MAX = 0xFFFF - 12;
// Data resources by role.
inline constexpr u32 CVS_RES_DATA_FILE_PICTURE = 1;  // behind a 2-byte type word
inline constexpr u32 CVS_RES_DATA_TEXT_PART = 2;
inline constexpr u32 CVS_RES_DATA_OTHER_PART = 3;
// Resource string 12: the heading before an attached file's display name.
inline constexpr u32 CVS_RES_FILE_HEADING = 12;

// Runs one writer step on the locked stream (not when it failed before); a failure releases
// the stream. Texts are joined in strings: running out of memory there is the engine's code,
// not an exception.
template <typename Step>
u32 cvsWithLockedStream(CVSHANDLE handle, Step step) {
  CVSOutStream* s = nullptr;
  if (u32 code = cvsOutStreamLock(handle, &s); code != 0) return code;
  u32 code = s->failed;
  if (code == 0) {
    try {
      code = step(s);
    } catch (const std::bad_alloc&) {
      code = gnkCVSErrInsufficientMemory;
    }
  }
  if (code != 0) cvsOutStreamRelease(s, code);
  cvsOutStreamUnlock(handle);
  return code;
}

u32 cvsWriteParagraph(CVSHANDLE stream);
// A text run in font, its text (bytes in table's set) converted into the output set; a null
// or empty text gives an empty run. The split rule runs first. A text too long for one run
// is written as several runs.
u32 cvsWriteTextRun(CVSHANDLE stream, u32 font, const void* text, u32 length, CVSTABLE table);
// The same two on a locked stream, the text already in the output set.
u32 cvsStreamTextRun(CVSOutStream* stream, u32 font, const u8* text, u32 length);
u32 cvsStreamParagraph(CVSOutStream* stream);
// A paragraph, then the session's default paragraph definition (number 4 in a new stream).
u32 cvsWriteOpeningParagraph(CVSHANDLE stream);
// The body-part description region of a style record (null: nothing).
u32 cvsWriteBodyPartHeader(CVSHANDLE stream, const CVSStyleRecord* style);
// The file item region: names in the application set, then the picture records.
u32 cvsWriteFileItem(CVSHANDLE stream, const char* display_name, const char* file_name,
                     const u8* picture, u32 picture_length);
// Decimal text of a signed value, NUL-terminated; 1 when buffer is null or too small.
u32 cvsDecimalText(i32 value, char* buffer, u32 size);
// Paragraph record unless fewer than the split limits were written since the last one.
u32 cvsApplySplitRule(CVSOutStream* stream);
// Ends a converter's stream: with code 0 destroys it into *retdescriptor; otherwise drops what
// it holds (its temporary file too) and returns code.
u32 cvsFinishStream(CVSHANDLE stream, u32 code, CVSTextDescriptor* retdescriptor);
// The opening paragraph (when the style record's flags ask for it) and the body-part header
// (unless the conversion flags say none) that begin a converted text.
u32 cvsWriteTextOpening(CVSHANDLE stream, const CVSStyleRecord* style, u32 flags);
// The same, with the opening paragraph's definition (cvsBuildParaDefRecord) built already.
u32 cvsWriteTextOpeningDefined(CVSHANDLE stream, const CVSStyleRecord* style, u32 flags,
                               const u8* definition);

// --- Set-160 text services of the converters ---------------------------------------------
// Class tests of the character at text[pos] (count units).
bool cvsNlsIsPunct(const char16_t* text, u32 count, u32 pos);
bool cvsNlsIsAlnum(const char16_t* text, u32 count, u32 pos);
bool cvsNlsIsBlankUnit(const char16_t* text, u32 count, u32 pos);
// The classes (CS_CLASS_*) of the units below 0x100, for loops that test every unit.
const u16* cvsNlsLatinClasses();
// Units of the character at text[pos] (2 for a surrogate pair, 0 at the end).
u32 cvsNlsUnits(const char16_t* text, u32 count, u32 pos);
// The next word boundary after *pos within the first limit units: a word (a run of letters
// and digits, or one punctuation or wide character) and the blanks after it. 0 with *pos
// moved; NLS_FIXED_UNITS (no boundary before limit) with *pos left alone.
u16 cvsNlsNextBreak(const char16_t* text, u32 limit, u32* pos);
// The first position in [from, limit) whose unit is a or b; limit when there is none. Looked
// for a block of units at a time, in vector code.
u32 cvsNlsFindUnit(const char16_t* text, u32 from, u32 limit, char16_t a, char16_t b);
// The last boundary cvsNlsNextBreak stops at, stepping from the first unit that is no blank,
// within limit units; 0 when there is none.
u32 cvsNlsLastBreak(const char16_t* text, u32 limit);
// The same for a text of units below 0x100 given one byte each.
u32 cvsNlsLastBreakBytes(const u8* text, u32 limit);
// The next sentence start after *pos within limit units; with none *pos moves to limit.
u16 cvsNlsNextSentence(const char16_t* text, u32 limit, u32* pos);

// --- Style codes ("^Cxy", "^Bxy") ----------------------------------------------------------
// What the inbound converters take from selectors 64-67: the font word, the 8-entry table of
// first digits (selector 67, the default attribute class exchanged to the default digit) and
// the default digit pair (65).
struct CVSInStyle {
  u32 mode;             // selector 64
  u32 font;             // the default font word (selector 66)
  u8 colourTable[8];    // attribute byte by first digit (255: none)
  u8 defaultFirst;      // selector 65
  u8 defaultSecond;
  u8 defaultAttributes;
  u8 defaultColour;
};
u32 cvsInStyleInit(CVSHANDLE session, CVSInStyle* retstyle);
// Recognises a code at text[pos] ('^'); B codes only when b_only, C codes otherwise. Updates
// *font and returns the code's units (4), or 0 when the '^' starts no code.
u32 cvsStyleCodeParse(CVSInStyle* style, const char16_t* text, u32 count, u32 pos, u32* font,
                      bool b_only);
// The colour of a code's digits: the inverse of the renderer's second-digit table.
u8 cvsStyleCodeColour(u32 second_digit, u32 first_digit);
// Merges a text (set 160) with its style runs (pairs {count, style}) into a text with C codes,
// opened by a B code of the default pair. The result is a new memory block (set 160).
u32 cvsStyleCodeMerge(CVSHANDLE session, const CVSInStyle* style, const char16_t* text,
                      u32 units, const u8* runs, u32 run_bytes, CVSTextDescriptor* retmerged);

// --- The converters ------------------------------------------------------------------------
// The working text read in pieces: from memory or from a file of the work path.
struct CVSTextSource {
  const u8* memory;
  u32 length;  // bytes in all
  u32 position;
  CSFILHANDLE file;
};
u32 cvsTextSourceOpen(CVSHANDLE session, const CVSTextDescriptor* text, CVSTextSource* retsource);
// Up to wanted bytes into buffer; *retgot less than wanted only at the end.
u32 cvsTextSourceRead(CVSTextSource* source, void* buffer, u32 wanted, u32* retgot);
inline u32 cvsTextSourceRemaining(const CVSTextSource* s) { return s->length - s->position; }
u32 cvsTextSourceClose(CVSTextSource* source);

// The working text: set 160, in memory (data the address, length in bytes) or a file (data
// the path's address).
u32 cvsTextToRichText(CVSHANDLE session, const CVSTextDescriptor* text,
                      const CVSStyleRecord* style, u32 flags, u32 mode,
                      CVSTextDescriptor* retdescriptor);
u32 cvsEnrichedToRichText(CVSHANDLE session, const CVSTextDescriptor* text,
                          const CVSStyleRecord* style, u32 flags, u32 mode,
                          CVSTextDescriptor* retdescriptor);

// --- Picture import ------------------------------------------------------------------------
// Picture types.
inline constexpr u32 CVS_PICTURE_DEFAULT = 1;
inline constexpr u32 CVS_PICTURE_PCX_OLD = 20;
inline constexpr u32 CVS_PICTURE_PCX = 30;
inline constexpr u32 CVS_PICTURE_TIFF = 31;
inline constexpr u32 CVS_PICTURE_JPEG = 32;
inline constexpr u32 CVS_PICTURE_GIF = 33;
// Result kinds.
inline constexpr u32 CVS_PICTURE_BYTES = 0;
inline constexpr u32 CVS_PICTURE_NAME = 1;
// The filter entry: (output file, 3, 0, 0, input file) -> 0 on success. Names are in the set
// of selector 17 (UTF-8 paths for our filters). The output is a record stream behind a 2-byte
// type word.
using CVSPictureFilterEntry = u16 (*)(const char* output, u16 mode, u32 reserved1,
                                      u32 reserved2, const char* input);
inline constexpr const char* CVS_FILTER_ENTRY = "QIFilterEntry";
inline constexpr u16 CVS_FILTER_MODE = 3;
// The directory the filters are loaded from (absolute); empty: "<program directory>/filters".
void cvsPictureSetFilterDirectory(const char* directory);
// The picture (kind 1: data names its file; kind 0: data is its bytes) through its filter;
// the result's data is a memory-block handle holding the output's bytes (kind 0) or the
// output file's name (kind 1, the file kept).
u32 cvsPictureImport(CVSHANDLE session, const CVSTextDescriptor* picture, u32 type,
                     u32 result_kind, CVSTextDescriptor* retresult);
