// Rich text: the platform's record stream (bodies of mail, compound text, the engine's input
// and output). The bytes are defined in platform/richtext/FORMAT.md; this is the one reader
// and writer every producer and consumer uses.
//
// Reader: walks a stream held in memory and hands over one record at a time (signature,
// header size, own length, the step to the next record, its bytes). Every record is checked
// before it is handed over: its header against the input (RT_TRUNCATED when it runs past the
// end), and for the signatures FORMAT.md defines, its form, its length against the fields
// readers take from it, and every count and NUL-terminated text inside it against the record
// (RT_INVALID_DATA). A refused stream stays refused: later reads give the same status. A
// consumer that reads from a file in pieces uses RTDecodeHeader and RTCheckRecord itself.
//
// Writer: appends whole records with the right header form and the pad byte after an odd
// length, into its own byte buffer or through a sink the caller gives (an output stream).
// The first failure sticks: later writes do nothing and return it.
//
// Statuses are the conversion engine's codes, so that the engine passes them up unchanged:
// RT_OK 0, RT_FAILURE 1 (a bad argument: null pointer, a field a record cannot hold),
// RT_INVALID_DATA 8, RT_TRUNCATED 17, RT_NO_MEMORY 24. Nothing here logs: the caller reports
// the status once, with RTReaderError's text where it helps.
// No global state; all calls may be made from any thread on distinct readers and writers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/common/qtypes.h"

using RTSTATUS = u32;
inline constexpr RTSTATUS RT_OK = 0;
inline constexpr RTSTATUS RT_FAILURE = 1;
inline constexpr RTSTATUS RT_INVALID_DATA = 8;
inline constexpr RTSTATUS RT_TRUNCATED = 17;
inline constexpr RTSTATUS RT_NO_MEMORY = 24;

// --- Signatures (FORMAT.md, "Records"). The form each is written in is fixed. -----------
// byte form
inline constexpr u16 RT_PARAGRAPH = 0x0081;    // paragraph start
inline constexpr u16 RT_PARADEF_REF = 0x0083;  // u16 definition id
inline constexpr u16 RT_OBJECT_MARK = 0x008C;  // an embedded object: shown as a marker
inline constexpr u16 RT_ACTION_MARK = 0x008D;  // an action button: shown as a marker
inline constexpr u16 RT_TABLE_BEGIN = 0x00A3;
inline constexpr u16 RT_TABLE_CELL = 0x00A4;
inline constexpr u16 RT_TABLE_END = 0x00A5;
inline constexpr u16 RT_ITEM = 0x00A6;            // item record (attached-item marker)
inline constexpr u16 RT_REGION_END = 0x00AA;      // closes an RT_REGION
inline constexpr u16 RT_ATTACHMENT_END = 0x00AE;  // closes an RT_ATTACHMENT of subtype 4
inline constexpr u16 RT_NO_PICTURES = 0x00B7;     // pictures up to RT_PICTURES are not exported
inline constexpr u16 RT_PICTURES = 0x00B9;
// long form
inline constexpr u16 RT_PICTURE = 0x0094;  // an image file, data from +10
inline constexpr u16 RT_BITMAP = 0x0095;   // bitmap header, 38 bytes
inline constexpr u16 RT_BITMAP_SEGMENT = 0x0096;
inline constexpr u16 RT_BITMAP_COLOURS = 0x0097;
inline constexpr u16 RT_BITMAP_PATTERNS = 0x0098;
// word form
inline constexpr u16 RT_PARADEF = 0xFF82;  // paragraph definition, 70 bytes
inline constexpr u16 RT_TEXT = 0xFF85;     // text run
inline constexpr u16 RT_CHOICE_LIST = 0xFF8F;
inline constexpr u16 RT_LINK_TEXT = 0xFF91;      // a link shown by its text
inline constexpr u16 RT_LINK_MARK = 0xFF92;      // a link shown as a marker
inline constexpr u16 RT_PICTURE_SMALL = 0xFF93;  // an image file, data from +18
inline constexpr u16 RT_REGION = 0xFFA9;         // body-part region, closed by RT_REGION_END
inline constexpr u16 RT_ATTACHMENT = 0xFFAD;     // attachment reference

// Header forms; the value is the header size.
inline constexpr u8 RT_FORM_BYTE = 2;  // u8 signature, u8 length (2..254)
inline constexpr u8 RT_FORM_WORD = 4;  // u16 signature 0xFF00-0xFFFF, u16 length
inline constexpr u8 RT_FORM_LONG = 6;  // u16 signature 0x0000-0x00FF, u32 length
inline constexpr u32 RT_BYTE_FORM_MAX = 254;
inline constexpr u32 RT_WORD_FORM_MAX = 0xFFFF;
// The type word an item value starts with (QDB_TYPE_RICHTEXT); record streams have none.
inline constexpr u16 RT_ITEM_TYPE_WORD = 0x0001;

// --- Framing ------------------------------------------------------------------------------
struct RTHEADER {
  u16 signature;
  u8 header_size;  // RT_FORM_*
  u32 length;      // the record's own length, header included, pad not counted
};

// Decodes the header at p. avail: bytes readable at p; remaining: bytes left in the whole
// input from p on (>= avail). RT_TRUNCATED when the header or the record runs past remaining
// (or the header past avail), RT_INVALID_DATA when the length is below the header size,
// RT_FAILURE for a null pointer.
RTSTATUS RTDecodeHeader(const u8* p, u32 avail, std::uint64_t remaining, RTHEADER* out);
// The form a record of this signature and own length is written in (FORMAT.md): 0 when none
// can hold it (a signature 0x0100-0xFEFF, a word-form record over 0xFFFF bytes, a byte-form
// signature's record over 254 bytes).
u8 RTFormFor(u16 signature, u32 length);
// The form FORMAT.md fixes for a signature, or 0 for a signature it leaves to the writer.
u8 RTFixedForm(u16 signature);
// Writes the header of a record into out (6 bytes of room); returns its size, 0 as above.
u32 RTEncodeHeader(u16 signature, u32 length, u8* out);

// --- Reading ------------------------------------------------------------------------------
struct RTRECORD {
  u16 signature;
  u8 header_size;
  u32 length;       // own length: field extents end here
  u32 step;         // length plus the pad byte after it: the next record's offset - offset
  u32 offset;       // of the first byte in the input (the type word counted)
  const u8* bytes;  // the first byte (header included); valid while the input is
};
inline const u8* RTBody(const RTRECORD& r) { return r.bytes + r.header_size; }
inline u32 RTBodyLength(const RTRECORD& r) { return r.length - r.header_size; }

// RTReaderInit flags
inline constexpr u32 RT_READ_ITEM_VALUE = 0x1;  // the input starts with RT_ITEM_TYPE_WORD

struct RTREADER {
  const u8* data = nullptr;
  u32 size = 0;
  u32 pos = 0;        // offset of the next record
  u32 last = 0;       // offset of the record handed over last (for RTUnreadRecord)
  bool held = false;  // a record was handed over and may be given back
  RTSTATUS status = RT_OK;
  u32 error_offset = 0;
  const char* error_reason = nullptr;
};

// RT_FAILURE for a null reader or null data with a size; RT_INVALID_DATA when
// RT_READ_ITEM_VALUE is given and the input does not start with the type word.
RTSTATUS RTReaderInit(RTREADER* reader, const void* data, u32 size, u32 flags);
// The next record, checked (RTCheckRecord). *end is set (and *out left alone) when the input
// is used up. A missing pad byte at the very end of the input is accepted.
RTSTATUS RTReadRecord(RTREADER* reader, RTRECORD* out, bool* end);
// Gives the record handed over last back, so the next read returns it again. RT_FAILURE
// when none is held (at most one record can be given back).
RTSTATUS RTUnreadRecord(RTREADER* reader);
// "offset 12: text run shorter than its header" after a refusal, "" before.
std::string RTReaderError(const RTREADER& reader);

// Checks one framed record: the form FORMAT.md fixes for its signature, and the fields and
// counts of a signature it defines. RT_OK or RT_INVALID_DATA; *reason (may be null) gets a
// static text.
RTSTATUS RTCheckRecord(const RTRECORD& record, const char** reason);
// A record view over bytes already framed (for RTCheckRecord and the RTGet* calls on a
// record a caller holds itself). RT_TRUNCATED / RT_INVALID_DATA as RTDecodeHeader.
RTSTATUS RTRecordAt(const u8* bytes, u32 avail, RTRECORD* out);

// --- Fields of the records (offsets from the record's first byte; FORMAT.md) -------------
// Each RTGet* checks the record as RTCheckRecord does (RT_INVALID_DATA for another
// signature or a record that lies); pointers point into the record.

// Font word: byte 0 face, byte 1 attributes, byte 2 colour, byte 3 size in points.
inline constexpr u8 RT_FACE_DEFAULT = 1;
inline constexpr u8 RT_FACE_FIXED = 4;
inline constexpr u8 RT_ATTR_BOLD = 0x01;
inline constexpr u8 RT_ATTR_ITALIC = 0x02;
inline constexpr u8 RT_ATTR_UNDERLINE = 0x04;
inline constexpr u8 RT_ATTR_STRIKE = 0x08;
inline constexpr u8 RT_ATTR_SUPERSCRIPT = 0x10;
inline constexpr u8 RT_ATTR_SUBSCRIPT = 0x20;
inline constexpr u8 RT_ATTR_SHADOW = 0x80;
inline constexpr u32 RTFontWord(u8 face, u8 attributes, u8 colour, u8 points) {
  return u32{face} | u32{attributes} << 8 | u32{colour} << 16 | u32{points} << 24;
}
inline constexpr u32 RT_FONT_PLAIN = RTFontWord(RT_FACE_DEFAULT, 0, 0, 10);  // 0x0A000001

// RTPARADEF.alignment
inline constexpr u16 RT_ALIGN_LEFT = 0;
inline constexpr u16 RT_ALIGN_RIGHT = 1;
inline constexpr u16 RT_ALIGN_JUSTIFY = 2;
inline constexpr u16 RT_ALIGN_CENTRE = 3;
inline constexpr u16 RT_ALIGN_WIDE = 4;
// RTPARADEF.flags
inline constexpr u16 RT_PARA_HIDDEN = 0x0010;         // hidden from every reader
inline constexpr u16 RT_PARA_HIDDEN_RENDER = 0x0020;  // hidden from rendered text
inline constexpr u32 RT_PARADEF_LENGTH = 70;
inline constexpr u16 RT_TABS_MAX = 20;

struct RTPARADEF {
  u16 id = 0;                  // +4
  u16 alignment = 0;           // +6
  u16 line_spacing = 0;        // +8  blank lines after every line
  u16 spacing_carried = 0;     // +10 blank lines at a paragraph start, carried across definitions
  u16 spacing_before = 0;      // +12 blank lines at a paragraph start
  u16 left_margin = 0;         // +14 twips
  u16 first_line_margin = 0;   // +18 twips
  u16 tab_count = 0;           // +20 (at most RT_TABS_MAX)
  i16 tabs[RT_TABS_MAX] = {};  // +22 twips
  u16 flags = 0;               // +62
};
RTSTATUS RTGetParaDef(const RTRECORD& r, RTPARADEF* out);
// The 70 bytes of a definition record (what RTWriteParaDef writes).
void RTBuildParaDef(const RTPARADEF& def, u8 out[RT_PARADEF_LENGTH]);

struct RTTEXT {
  u32 font;
  const u8* text;  // QMCS, no terminator; a NUL byte is a line break
  u32 length;      // the record's own length - 8 (never the pad)
};
RTSTATUS RTGetText(const RTRECORD& r, RTTEXT* out);

inline constexpr u16 RT_CHOICE_SECOND_MARKERS = 0x0001;
struct RTCHOICELIST {
  u32 font;
  u16 count;  // entries
  u16 flags;
  const u8* states;         // count bytes, one ASCII character each ('0': not chosen)
  u16 label_count;          // >= count
  const u8* label_lengths;  // label_count u16 byte lengths (unaligned)
  const u8* labels;         // the labels, one after the other
};
RTSTATUS RTGetChoiceList(const RTRECORD& r, RTCHOICELIST* out);
// Label i (< label_count) of a list RTGetChoiceList accepted.
void RTChoiceLabel(const RTCHOICELIST& list, u16 i, const u8** text, u32* length);

struct RTLINKTEXT {
  u16 kind;        // +4, 0 from our writers
  const u8* text;  // +6, without its NUL
  u32 length;
};
RTSTATUS RTGetLinkText(const RTRECORD& r, RTLINKTEXT* out);

// RT_REGION subtypes
inline constexpr u16 RT_REGION_DESCRIPTION = 1;  // body-part description ("|BPDesc|")
inline constexpr u16 RT_REGION_HIDDEN = 2;       // 2, 3, 5-17: contents not shown
inline constexpr u16 RT_REGION_FILE = 4;         // an attached file: file name, display name
inline constexpr u16 RT_REGION_SINGLE = 18;      // one record, no region follows
// RT_ATTACHMENT subtype that opens a region closed by RT_ATTACHMENT_END
inline constexpr u16 RT_ATTACHMENT_HIDING = 4;
// Option bits of regions and attachments
inline constexpr u32 RT_OPT_HIDDEN = 0x0001;     // the contents are not for display
inline constexpr u32 RT_OPT_DESCRIBED = 0x0004;  // the data holds a body-part description
inline constexpr u32 RT_OPT_BODY_PART = 0x0008;  // written by the engine for a body part
inline constexpr u32 RT_REGION_OPTIONS_DESCRIPTION = 13;
inline constexpr u32 RT_REGION_OPTIONS_FILE = 9;

struct RTREGION {   // RT_REGION and RT_ATTACHMENT
  u16 subtype;      // +4
  u32 options;      // +6
  const u8* data;   // +12: NUL-terminated texts, the last NUL ends the data
  u16 data_length;  // +10
};
RTSTATUS RTGetRegion(const RTRECORD& r, RTREGION* out);
// Text i of the data (without its NUL); false when there are fewer texts.
bool RTRegionText(const RTREGION& region, u32 i, const u8** text, u32* length);

inline constexpr u16 RT_TABLE_FIXED_WIDTH = 0x0001;
inline constexpr u16 RT_TABLE_ALT_SPACING = 0x0002;
inline constexpr u32 RT_TABLE_BEGIN_LENGTH = 14;
struct RTTABLE {
  u16 left = 0;           // +2 twips
  u16 h_spacing = 0;      // +4 twips
  u16 v_spacing = 0;      // +6 twips
  u16 alt_h_spacing = 0;  // +8 twips
  u16 alt_v_spacing = 0;  // +10 twips
  u16 flags = 0;          // +12
};
RTSTATUS RTGetTableBegin(const RTRECORD& r, RTTABLE* out);

inline constexpr u16 RT_BORDER_LEFT = 0x0003;
inline constexpr u16 RT_BORDER_RIGHT = 0x000C;
inline constexpr u16 RT_BORDER_TOP = 0x0030;
inline constexpr u16 RT_BORDER_BOTTOM = 0x00C0;
inline constexpr u32 RT_TABLE_CELL_LENGTH = 18;
struct RTCELL {
  u8 row = 0;           // +2
  u8 column = 0;        // +3
  u16 left = 0;         // +4 twips
  u16 right = 0;        // +6 twips
  u16 fixed_width = 0;  // +8 share of the width, in 28800ths
  u16 borders = 0;      // +10
};
RTSTATUS RTGetCell(const RTRECORD& r, RTCELL* out);

inline constexpr u8 RT_ITEM_HAS_EXTRA = 0x01;
inline constexpr u32 RT_ITEM_LENGTH = 44;     // 48 with RT_ITEM_HAS_EXTRA
inline constexpr u32 RT_ITEM_TEXT_SIZE = 36;  // text and its NUL
struct RTITEM {
  u8 flags = 0;              // +2
  u16 paradef_id = 0;        // +6
  const u8* text = nullptr;  // +8, without its NUL
  u32 text_length = 0;
  u32 extra = 0;  // +44 with RT_ITEM_HAS_EXTRA
};
RTSTATUS RTGetItem(const RTRECORD& r, RTITEM* out);

struct RTPICTUREDATA {  // RT_PICTURE and RT_PICTURE_SMALL: an image file as it is
  const u8* data;
  u32 length;
};
RTSTATUS RTGetPicture(const RTRECORD& r, RTPICTUREDATA* out);

inline constexpr u32 RT_BITMAP_LENGTH = 38;
inline constexpr u32 RT_BITMAP_COLOURS_MAX = 256;
inline constexpr u32 RT_PATTERN_SIZE = 24;
struct RTBITMAP {
  u16 width = 0;              // +22 pixels
  u16 height = 0;             // +24
  u16 bits_per_pixel = 0;     // +26: 1, 8 or 16
  u16 samples_per_pixel = 1;  // +28
  u16 bits_per_sample = 1;    // +30
  u16 segments = 0;           // +32
  u16 colours = 0;            // +34 (at most 256)
  u16 patterns = 0;           // +36
};
RTSTATUS RTGetBitmap(const RTRECORD& r, RTBITMAP* out);

struct RTSEGMENT {
  u16 lines;       // +14
  u16 data_size;   // +16
  const u8* data;  // +18 compressed rows
};
RTSTATUS RTGetSegment(const RTRECORD& r, RTSEGMENT* out);

struct RTTABLEDATA {  // RT_BITMAP_COLOURS (3-byte RGB entries), RT_BITMAP_PATTERNS (24 bytes)
  const u8* data;     // +6
  u32 count;
};
RTSTATUS RTGetColours(const RTRECORD& r, RTTABLEDATA* out);
RTSTATUS RTGetPatterns(const RTRECORD& r, RTTABLEDATA* out);

// Bytes of one uncompressed row: (width + 7) / 8 at 1 bit per pixel, else width * bpp / 8.
u32 RTRowBytes(u16 width, u16 bits_per_pixel);
// Appends one row compressed with the repeat and literal codes (FORMAT.md, "Rows"). unit:
// 2 when bits per pixel exceed 8, else 1; row_bytes a multiple of unit.
RTSTATUS RTCompressRow(const u8* row, u32 row_bytes, u32 unit, std::vector<u8>* out);
// Decodes one row from data (size bytes) into row (row_bytes), every code bounded by size,
// by the row and by the patterns (count patterns of RT_PATTERN_SIZE bytes; may be none).
// *used: bytes consumed. RT_INVALID_DATA for a code running past data, an unknown pattern,
// or a row that consumes nothing.
RTSTATUS RTDecompressRow(const u8* data, u32 size, u32 unit, const u8* patterns, u32 pattern_count,
                         u8* row, u32 row_bytes, u32* used);

// --- Writing ------------------------------------------------------------------------------
// A sink takes every byte the writer produces, records and pads, in order.
using RTSink = RTSTATUS (*)(void* context, const u8* bytes, u32 length);

struct RTWRITER {
  std::vector<u8> bytes;  // the stream, when there is no sink
  RTSink sink = nullptr;
  void* context = nullptr;
  std::uint64_t written = 0;  // bytes produced, pads included
  RTSTATUS status = RT_OK;
};

// Any record: header by RTFormFor, the body as given, a 0 pad byte after an odd length.
RTSTATUS RTWriteRecord(RTWRITER* w, u16 signature, const void* body, u32 body_length);
// The same with the body given in pieces (joined in order).
struct RTPIECE {
  const void* data;
  u32 length;
};
RTSTATUS RTWriteRecordPieces(RTWRITER* w, u16 signature, const RTPIECE* pieces, u32 count);

RTSTATUS RTWriteParagraph(RTWRITER* w);
RTSTATUS RTWriteParaDefRef(RTWRITER* w, u16 id);
RTSTATUS RTWriteParaDef(RTWRITER* w, const RTPARADEF& def);  // tab_count <= RT_TABS_MAX
RTSTATUS RTWriteText(RTWRITER* w, u32 font, const void* text, u32 length);  // <= 65527
// states: count ASCII characters; labels: count texts (byte lengths).
RTSTATUS RTWriteChoiceList(RTWRITER* w, u32 font, u16 flags, const char* states, u16 count,
                           const RTPIECE* labels);
RTSTATUS RTWriteLinkText(RTWRITER* w, u16 kind, const void* text, u32 length);
// RT_REGION or RT_ATTACHMENT; data as stored (its texts with their NULs).
RTSTATUS RTWriteRegion(RTWRITER* w, u16 signature, u16 subtype, u32 options, const void* data,
                       u32 data_length);
RTSTATUS RTWriteTableBegin(RTWRITER* w, const RTTABLE& table);
RTSTATUS RTWriteCell(RTWRITER* w, const RTCELL& cell);
// text: at most 35 bytes (the 36-byte field keeps a NUL); extra written when flags say so.
RTSTATUS RTWriteItem(RTWRITER* w, u16 paradef_id, const void* text, u32 length, u8 flags,
                     u32 extra);
// RT_PICTURE or RT_PICTURE_SMALL around an image file's bytes.
RTSTATUS RTWritePicture(RTWRITER* w, u16 signature, const void* data, u32 length);
RTSTATUS RTWriteBitmap(RTWRITER* w, const RTBITMAP& bitmap);
RTSTATUS RTWriteSegment(RTWRITER* w, u16 lines, const void* data, u32 data_size);
RTSTATUS RTWriteColours(RTWRITER* w, const u8* rgb, u32 count);
RTSTATUS RTWritePatterns(RTWRITER* w, const u8* patterns, u32 count);

// --- Numbers of descriptions (FORMAT.md, "Body-part regions") ---------------------------
// Decimal text with an optional '-', taken modulo 2^32 ("-2147483647" gives 0x80000001).
// RT_INVALID_DATA for an empty text, another character, or a value beyond 64 bits.
RTSTATUS RTParseNumber(const char* text, u32 length, u32* out);

// --- Readable form ------------------------------------------------------------------------
// Turns a text's QMCS bytes into UTF-8 for display (the caller's charset service).
using RTTextShow = std::string (*)(const u8* text, u32 length);
// The records of a stream, one a line, in the fixture language of tools/rtc; with show null
// every byte outside printable ASCII is written as \xHH, so the lines compile back to the
// same bytes. Stops at a refused record with a line naming it and returns its status.
RTSTATUS RTDump(const u8* data, u32 size, u32 flags, RTTextShow show, std::string* out);
