// The renderer's inside: the render context of one gnCVSRenderRichTextBody call, the record
// reader that hands it records with their texts in set 160, the line layout, tables and
// choice lists, body parts, attributes and bitmap export. Everything here lives for one call
// and belongs to the caller's thread; nothing is shared between calls.
//
// Texts are set 160 (UTF-16 units) from the reader on; a column is one character cell, and a
// wide character (East Asian wide or full width) takes two.
#pragma once

#include <string>
#include <vector>

#include "conversion/cvsresult.h"
#include "conversion/cvsstream.h"

// --- Records as the renderer sees them -------------------------------------------------------
// A record with its texts converted into set 160. The raw bytes stay valid until the next read.
struct CVSRecord {
  u16 signature = 0;
  u32 length = 0;             // own length (pad not counted)
  const u8* bytes = nullptr;  // the record's first byte, header included
  u32 font = 0;               // 0xFF85, 0xFF8F
  u16 word = 0;               // 0x83 definition id, 0xFFA9/0xFFAD subtype, 0xA6 definition id
  u8 itemFlags = 0;           // 0xA6
  std::u16string text;        // 0xFF85 run, 0xFF91 link text, 0xA6 marker
  std::vector<std::u16string> texts;  // 0xFFA9/0xFFAD texts; 0xFF8F labels
  std::u16string states;              // 0xFF8F state characters
  u16 choiceFlags = 0;                // 0xFF8F
};

// The reader over an input stream: one record held at a time, one can be given back.
struct CVSRecordReader {
  CVSHANDLE stream = CVSHANDLE_NONE;
  CVSInStream* in = nullptr;  // locked for the reader's life
  CVSTABLE tableInput = CVSTABLE_NONE;
  CVSTABLE table160 = CVSTABLE_NONE;
  bool same160 = false;  // the input set is set 160: nothing to convert
  bool held = false;     // a record was read and may be given back
  bool givenBack = false;
  bool end = false;
  CVSRecord record;
  std::vector<u8> fileRecord;  // file source: the current record's bytes
};

u32 cvsRecordReaderOpen(CVSHANDLE session, const CVSTextDescriptor* input, CVSRecordReader* reader);
void cvsRecordReaderClose(CVSRecordReader* reader);
// The next record (texts converted); *retend set at the end of the input. Codes: 17 for a
// record that runs past the input, 8 for one the format refuses, 24 memory.
u32 cvsReadRecord(CVSRecordReader* reader, const CVSRecord** retrecord, bool* retend);
// Gives the last record back: the next read returns it again. 1 when none is held.
u32 cvsInStreamUnread(CVSRecordReader* reader);

// Set-160 text of QMCS (or other input-set) bytes.
u32 cvsTextTo160(CVSTABLE from, CVSTABLE to160, const u8* text, u32 length, std::u16string* out);

// --- Character measures ---------------------------------------------------------------------
// Columns of the character at text[pos]; *retunits its units (1, or 2 for a surrogate pair).
u32 cvsCharWidth(const char16_t* text, u32 length, u32 pos, u32* retunits);
u32 cvsTextWidth(const char16_t* text, u32 length);
bool cvsIsBlank(char16_t c);
// Characters (a surrogate pair is one) of a set-160 text.
u32 cvsCharCount(const char16_t* text, u32 length);
// Twips to columns: the cell is 142 twips; a remainder above 71 rounds away from zero.
i32 cvsColumns(i32 twips);
inline constexpr i32 CVS_CELL_TWIPS = 142;

// --- Line layout ------------------------------------------------------------------------------
struct CVSRenderContext;
struct CVSLineState;

// Where finished lines go: the text part (main flow) or a table cell's line list.
using CVSLINESINK = u32 (*)(CVSRenderContext* ctx, CVSLineState* st, const std::u16string& line);

// A record state: the paragraph, line and wrapping state of the main flow or of a table cell.
struct CVSLineState {
  u16 w[6] = {};  // margin words w0..w5
  i32 leftColumn = 0;
  i32 firstColumn = 0;
  i32 rightLimit = 0;
  i32 leftMargin = 0;  // twips, after the table minimum
  i32 firstMargin = 0;
  RTPARADEF def{};  // current paragraph definition
  bool inTable = false;
  bool hidden = false;
  bool paraStartPending = true;
  bool paraNoText = false;
  bool firstLine = true;
  bool breakPending = false;
  bool lastRunBreak = false;
  bool lineEmpty = true;
  bool itemLabel = false;  // context flag 0x0200 for this state
  u32 owedNow = 0;
  u32 owedParaStart = 0;
  u32 runs = 0;
  u32 font = 0;
  bool styleCodes = false;     // codes in the text: '^' doubled, codes at runs and lines
  std::u16string pendingCode;  // the colour code of the run about to be laid out
  u32 pendingFont = 0;         // its font, current once the code is written
  // Enriched markup: '<' of the characters in [escapeBegin, escapeEnd) is written twice.
  const char16_t* escapeBegin = nullptr;
  const char16_t* escapeEnd = nullptr;
  std::u16string line;         // the line being built, indentation included
  i32 lineOrigin = 0;          // column of the line's first unit (a cell's position)
  i32 column = 0;
  i32 startColumn = 0;
  u32 contentStart = 0;  // units of line before the content
  CVSLINESINK sink = nullptr;
  std::vector<std::u16string>* cellLines = nullptr;  // table cells: the lines made
  std::vector<u32>* cellLineFonts = nullptr;
};

// A table cell while its table is collected and laid out.
struct CVSTableCell {
  RTCELL cell{};
  bool empty = true;
  i32 width = 0;  // columns of text
  i32 widestWord = 0;
  i32 widestChar = 1;
  i32 position = 0;  // column of its left border
  char16_t left = u' ', right = u' ', top = u' ', bottom = u' ';
  std::vector<CVSRecord> records;  // its collected text records, texts converted
  std::vector<std::u16string> lines;  // from its position on
  std::vector<u32> lineFonts;         // the font each line ends in
};

struct CVSTableState {
  RTTABLE table{};
  i32 leftColumn = 0;
  i32 padding = 1;
  i32 spacers = 1;
  u8 highestColumn = 0;
  bool fixedWidth = false;
  bool wrapped = false;
  bool ruled = false;           // its first rule line is written
  bool contentWritten = false;  // a line of its cells' text is written
  std::vector<CVSTableCell> cells;
};

struct CVSParaDefEntry {
  RTPARADEF def;
};

// The render flags gnCVSRenderRichTextBody takes (the others are refused); the ones below
// the qualifier count only with it.
inline constexpr u32 CVS_RENDER_QUALIFIER = 0x10000000;
inline constexpr u32 CVS_RENDER_FLAGS_KNOWN = 0x10000071;
inline constexpr u32 CVS_RENDER_TO_FILES = 0x01;
inline constexpr u32 CVS_RENDER_UNSUPPORTED = 0x10;
inline constexpr u32 CVS_RENDER_KEEP_TABS = 0x20;
inline constexpr u32 CVS_RENDER_INLINE = 0x40;

// Context flags.
inline constexpr u32 CVS_CTX_TABLE = 0x0001;
inline constexpr u32 CVS_CTX_ENRICHED = 0x0002;
inline constexpr u32 CVS_CTX_LINE_CONVERT = 0x0004;
inline constexpr u32 CVS_CTX_STYLE_CODES = 0x0008;
inline constexpr u32 CVS_CTX_LINE_CODES = 0x0010;
inline constexpr u32 CVS_CTX_OMIT_STRIKE = 0x0040;
inline constexpr u32 CVS_CTX_PENDING = 0x0080;
inline constexpr u32 CVS_CTX_ITEM_MATCH = 0x0100;
inline constexpr u32 CVS_CTX_ITEM_LABEL = 0x0200;
inline constexpr u32 CVS_CTX_PART_START = 0x0400;
inline constexpr u32 CVS_CTX_INLINE_PARTS = 0x0800;
inline constexpr u32 CVS_CTX_MARKERS = 0x1000;
inline constexpr u32 CVS_CTX_FILES = 0x2000;

// Skip states.
inline constexpr u16 CVS_SKIP_NONE = 0;
inline constexpr u16 CVS_SKIP_REGION = 3;      // until 0xAA
inline constexpr u16 CVS_SKIP_ATTACHMENT = 4;  // until 0xAE
inline constexpr u16 CVS_SKIP_PICTURES = 5;    // no pictures until 0xB9

// Resource strings the renderer shows.
inline constexpr u32 CVS_RES_PICTURE_OPEN = 1;
inline constexpr u32 CVS_RES_PICTURE_CLOSE = 2;
inline constexpr u32 CVS_RES_LINK_OPEN = 3;
inline constexpr u32 CVS_RES_LINK_CLOSE = 4;
inline constexpr u32 CVS_RES_OBJECT = 5;
inline constexpr u32 CVS_RES_ATTACHMENT_OPEN = 6;
inline constexpr u32 CVS_RES_ATTACHMENT_CLOSE = 7;
inline constexpr u32 CVS_RES_CHOICE_FIRST = 64;  // 64-69

struct CVSRenderContext {
  CVSHANDLE session = CVSHANDLE_NONE;
  CVSRecordReader reader;
  CVSHANDLE mainList = CVSHANDLE_NONE;
  CVSHANDLE trailingList = CVSHANDLE_NONE;
  CVSTABLE table160 = CVSTABLE_NONE;
  CVSTABLE tableApp = CVSTABLE_NONE;
  CVSTABLE tableOutput = CVSTABLE_NONE;
  u16 outputSet = 0;
  u16 appSet = 0;
  u32 renderFlags = 0;
  bool keepTabs = false;  // a tab is written as TAB, not as the blanks up to its column
  u32 flags = 0;          // CVS_CTX_*
  u16 skip = CVS_SKIP_NONE;
  std::u16string lineEnd;  // selector 34
  u32 lineEndChars = 0;    // its characters; with per-line conversion its output-set bytes
  // Per-line conversion (selector 36 at 1, flag 0x0004): each line is converted into the
  // output set when it is written, and the maximum length counts output-set bytes. With
  // style codes in the text (flag 0x0010) a line keeps its codes, measured without them.
  bool lineConvert = false;
  bool codesKeptInLine = false;
  std::string lineEndOut;      // the line end in the output set
  std::string openingCodeOut;  // "^Bxy" in the output set
  std::string partBytes;       // the current part, already in the output set
  std::u16string codeInForce;  // style codes in a split text: the last code of the part
  u32 textLenMax = 0;           // selector 35, 0 = unlimited
  u32 bitmapExport = 1;         // selector 51
  u16 margins[6] = {};          // selector 49
  std::u16string res[70];       // resource strings 1-7 and 64-69 by id
  u32 markerWidth[2] = {};      // widths of 64 and 67
  std::u16string attrOpen[11];  // selector 68 pairs
  std::u16string attrClose[11];
  u32 defaultFont = 0;
  bool styleCodes = false;       // "^Cxy" codes in the text (context flag 0x0008)
  u32 codeFont = 0;              // the part's default font of the codes (selector 66)
  u32 firstDigit[8] = {};        // by attribute class (selector 67, 255: no code)
  u32 defaultDigit[2] = {7, 0};  // selector 65
  std::u16string openingCode;    // "^Bxy"
  bool separateMarkup = false;   // codes leave the text for the markup stream (flag 0x0020)
  u8 openingByte = 0x70;         // the part's style byte
  u8 styleByte = 0x70;           // the style byte in force while codes are taken out
  std::string markup;            // the current part's markup stream
  // Enriched markup (selector 48 at 2): the name table's texts, the colour tags of style mode
  // 3, and the alignment tag last written (0: none is open).
  u32 styleMode = 0;
  std::u16string tagName[20];  // tag ids 1-19
  std::u16string colourName[16];
  std::u16string tagOpen, tagClose, tagEnd;  // "<", ">", "/"
  u32 alignTag = 0;
  // Tag names open at the end of the current part's text, outermost first: a part split at
  // the maximum length closes them and the next part opens them again.
  std::vector<std::u16string> openTags;
  // While a run with its tags is laid out: units [0, glueOpen) and [glueClose, end) of
  // glueText are markup that no line break may separate from the run.
  const char16_t* glueText = nullptr;
  u32 glueOpen = 0;
  u32 glueClose = 0;
  RTPARADEF defaultDef{};
  std::vector<CVSParaDefEntry> paraDefs;
  CVSLineState main;  // the main flow's record state
  CVSTableState table;
  // The current text part.
  std::u16string partText;
  u32 partChars = 0;
  u32 partLines = 0;
  CVSStyleRecord current{};
  CVSStyleRecord pending{};
  u32 itemKind = 0;
  u16 itemParaDef = 0;
  // Line breaking: the token being laid out and its break opportunities.
  void* breaker = nullptr;              // ICU line-break iterator, made on first use
  const char16_t* tokenText = nullptr;  // the text of the token whose opportunities breaks holds
  u32 tokenStart = 0;
  u32 tokenEnd = 0;
  std::vector<u32> breaks;  // units of tokenText where a line may begin, in order
  size_t breakCursor = 0;
};

// Layout entry points (cvslayout.cpp).
void cvsLineStateInit(CVSRenderContext* ctx, CVSLineState* st, const u16 margins[6],
                      const RTPARADEF& def, bool in_table);
void cvsParaColumns(CVSRenderContext* ctx, CVSLineState* st);
u32 cvsParagraphStart(CVSRenderContext* ctx, CVSLineState* st);
u32 cvsParaDefSelect(CVSRenderContext* ctx, CVSLineState* st, u16 id);
// A text run (record text or an inserted text) in the given font.
u32 cvsRenderTextRun(CVSRenderContext* ctx, CVSLineState* st, const char16_t* text, u32 length,
                     u32 font, bool inserted);
// Renders texts joined as one run at the current place (in a table: into the current cell).
u32 cvsRenderJoined(CVSRenderContext* ctx, const std::u16string* const* texts, u32 count);
u32 cvsLineEnd(CVSRenderContext* ctx, CVSLineState* st, bool paragraph_end);
void cvsLineStart(CVSRenderContext* ctx, CVSLineState* st);
// Ends the current line when it holds anything, then makes the next write a new line.
u32 cvsLineFlush(CVSRenderContext* ctx, CVSLineState* st);
u32 cvsTextPartFlush(CVSRenderContext* ctx, bool end_line);
u32 cvsTextPartClose(CVSRenderContext* ctx, bool end_line);
// The main flow's sink: maximum-length split and the text part.
// A text of set 160 in the output set.
u32 cvsToOutputSet(CVSRenderContext* ctx, const char16_t* text, size_t units, std::string* out);
u32 cvsPartLineSink(CVSRenderContext* ctx, CVSLineState* st, const std::u16string& line);
// Writes owed blank lines (one per call while any are owed); true when one was written.
u32 cvsWriteOwedLine(CVSRenderContext* ctx, CVSLineState* st, bool* retwritten);
const RTPARADEF* cvsFindParaDef(CVSRenderContext* ctx, u16 id);
void cvsBreakerClose(CVSRenderContext* ctx);
// Raises *retword to the widest word (between line-break opportunities) of the text and
// *retchar to its widest character.
void cvsMeasureWords(CVSRenderContext* ctx, const char16_t* text, u32 length, i32* retword,
                     i32* retchar);

// Body parts (cvsbodypart.cpp).
void cvsStyleRecordInit(u16 set, CVSStyleRecord* record);
u32 cvsMatchItemRecord(CVSRenderContext* ctx, const CVSRecord& record, bool* retmatched,
                       u32* retkind);
// Item-label handling of a text run in label mode; *retconsumed: the run is finished.
u32 cvsItemLabelRun(CVSRenderContext* ctx, const CVSRecord& record, bool* retconsumed);
u32 cvsDescriptionRecord(CVSRenderContext* ctx, const CVSRecord& record, bool* retfound);
u32 cvsAttachmentHeading(CVSRenderContext* ctx, const CVSRecord& record);
u32 cvsPictureRecord(CVSRenderContext* ctx, const CVSRecord& record);
// Adds the pending record to the main list as a part without data; it keeps its type.
u32 cvsPendingToMainList(CVSRenderContext* ctx);
// A text of set 160 as a new application-set text block (for style records).
u32 cvsStyleText(CVSRenderContext* ctx, const char16_t* text, u32 units, std::uintptr_t* rethandle);

// Tables and choice lists (cvstable.cpp, cvschoice.cpp).
u32 cvsTableBegin(CVSRenderContext* ctx, const CVSRecord& record);
u32 cvsCellBegin(CVSRenderContext* ctx, const CVSRecord& record);
u32 cvsCellAddRecord(CVSRenderContext* ctx, const CVSRecord& record);
u32 cvsCellAddText(CVSRenderContext* ctx, const std::u16string& text);
u32 cvsTableEnd(CVSRenderContext* ctx);
void cvsTableRelease(CVSRenderContext* ctx);
u32 cvsChoiceRecord(CVSRenderContext* ctx, CVSLineState* st, const CVSRecord& record);
// Display width of a choice list's box and its marker (for cell measures).
void cvsChoiceMeasure(CVSRenderContext* ctx, const CVSRecord& record, i32* retbox, i32* retmarker);

// Attributes (cvsattr.cpp): the opening and closing texts of a run's font.
void cvsRunAttributeTexts(CVSRenderContext* ctx, u32 font, std::u16string* open,
                          std::u16string* close);
// Style codes (selector 64 at 1 or 2 without enriched markup): their settings, the code
// "^Cxy" of a font (false when its class has none), whether a change of font needs one, and
// the display width of text with codes in it ("^^" is one '^').
void cvsStyleSetup(CVSRenderContext* ctx, u32 style_mode, u32 markup, const u32 digits[2],
                   const CVSFormat66& font, const u32 first_digits[8]);
bool cvsStyleCodeFor(const CVSRenderContext* ctx, u32 font, char16_t out[5]);
bool cvsFontChanged(const CVSRenderContext* ctx, u32 old_font, u32 new_font);
u32 cvsCodedWidth(const CVSRenderContext* ctx, const char16_t* text, u32 length);
// Separate markup (selector 64 at 2): the line's text without its codes ("^^" as '^') into
// *text, and its markup record appended to *markup: pairs {column width, style byte in force}
// for its runs, then a 0 byte. The style byte carries over from line to line.
void cvsStripCodes(CVSRenderContext* ctx, const std::u16string& line, std::u16string* text,
                   std::string* markup);

// Enriched markup (cvsrenderenriched.cpp): the name table's texts, the tag text of a tag id
// (0x800 asks for the closing form; 10 when it is longer than the limit), the tags of a run's
// font into its opening and closing texts, and the alignment tag of a paragraph alignment.
inline constexpr u32 CVS_TAG_CLOSE = 0x800;
u32 cvsNameTableLoad(CVSRenderContext* ctx);
u32 cvsTagText(const CVSRenderContext* ctx, u32 tag, u32 limit, std::u16string* out);
u32 cvsEnrichedAttrTags(const CVSRenderContext* ctx, u32 font, std::u16string* open,
                        std::u16string* close);
u32 cvsAlignmentTag(u32 alignment);
// A box line (table, choice list) in enriched markup: its '<' doubled, so that none reads as
// the start of a tag.
void cvsEscapeMarkup(std::u16string* line);
// Writes "<nofill>" (or its closing) as a line of its own around a box in enriched markup.
u32 cvsNofillLine(CVSRenderContext* ctx, bool closing);

// Bitmap export (cvsbitmap.cpp).
inline constexpr u32 CVS_EXPORT_PCX = 1;
inline constexpr u32 CVS_EXPORT_JPEG = 2;
inline constexpr u32 CVS_PART_PCX = 30;
inline constexpr u32 CVS_PART_PICTURE = 31;
inline constexpr u32 CVS_PART_JPEG = 32;
inline constexpr u32 CVS_PART_SMALL_PICTURE = 34;
// Exports the picture that begins at record (0x94, 0x95 or 0xFF93), reading its further
// records from the reader; the first record that is not part of it is given back.
u32 cvsBitmapExport(CVSHANDLE session, CVSRecordReader* reader, const CVSRecord& record,
                    bool to_file, u32 export_kind, u32* retfiletype,
                    CVSTextDescriptor* retdescriptor);
