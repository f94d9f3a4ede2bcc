// Bitmap export: pictures of rich text written as image files. 0x94 and 0xFF93 pictures are
// written as they are; a 0x95 bitmap (header, segments, colour table, pattern table) is
// decoded row by row and written as PCX or JPEG. Every code of a row is bounded by its
// segment and by the pattern table (RTDecompressRow), at most the header's height rows are
// written, and a picture ends at the first record that is not one of its own, a second
// picture's first record included.
#include <cstring>
#include <vector>

#include "conversion/cvsjpeg.h"
#include "conversion/cvsrender.h"

namespace {

inline constexpr u32 kPcxHeaderSize = 128;
inline constexpr u32 kPaletteSize = 769;  // 0x0C and 256 RGB triplets
inline constexpr u8 kPaletteMark = 0x0C;
// A run count shares its byte with the two top bits 0xC0, which leaves six bits: 63 at most,
// giving 0xFF.
inline constexpr u32 kPcxMaxRun = 63;

struct Segment {
  u32 lines;
  std::vector<u8> data;
};

// State of one export. Segments are kept undecoded because the colour and pattern tables that
// decoding needs come in later records; Convert then uses them up. The export owns the jpeg state,
// which cvsBitmapExport ends and deletes on success and failure alike.
struct Export {
  CVSHANDLE session = CVSHANDLE_NONE;
  CVSHANDLE stream = CVSHANDLE_NONE;
  u32 exportKind = 0;
  RTBITMAP bitmap{};
  bool isBitmap = false;
  bool converted = false;
  u32 linesReceived = 0;
  std::vector<Segment> segments;
  u8 palette[kPaletteSize] = {};
  bool hasColours = false;
  std::vector<u8> patterns;
  u32 patternCount = 0;
  u32 pcxBits = 1;
  CVSJpegState* jpeg = nullptr;
};

void Put16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

// The size fields hold the last column and row, so width and height must be at least 1, which
// StartBitmap checks first. The row length is rounded up to whole bytes: 100 pixels at 1 bit give
// (100 + 7) / 8 = 13.
u32 WritePcxHeader(Export* ex) {
  u8 h[kPcxHeaderSize] = {};
  const RTBITMAP& b = ex->bitmap;
  h[0] = 10;
  h[1] = ex->pcxBits == 8 ? 5 : 3;
  h[2] = 1;
  h[3] = static_cast<u8>(ex->pcxBits);
  Put16(h + 8, b.width - 1u);
  Put16(h + 10, b.height - 1u);
  h[65] = 1;
  Put16(h + 66, (ex->pcxBits * b.width + 7) / 8);
  Put16(h + 68, 1);
  return cvsOutStreamWrite(ex->stream, h, sizeof h);
}

// PCX run-length coding of one row.
void PcxEncode(const u8* row, u32 n, std::vector<u8>* out) {
  out->clear();
  // A byte of 0xC0 or more would be read back as a run count, so it is coded as a run even when it
  // stands alone: 05 05 05 becomes C3 05, a single C5 becomes C1 C5, and a single 05 stays 05.
  // Runs stop at the row's end and at 63 bytes.
  for (u32 i = 0; i < n;) {
    u32 run = 1;
    while (i + run < n && run < kPcxMaxRun && row[i + run] == row[i])
      ++run;
    if (run > 1 || row[i] >= 0xC0) out->push_back(static_cast<u8>(0xC0 | run));
    out->push_back(row[i]);
    i += run;
  }
}

// One decoded row as RGB.
void ExpandRgb(const Export& ex, const u8* row, u8* rgb) {
  const RTBITMAP& b = ex.bitmap;
  for (u32 x = 0; x < b.width; ++x) {
    u8* px = rgb + 3 * x;
    if (b.bits_per_pixel == 1) {
      // The leftmost pixel is the top bit: x = 10 reads bit 5 of byte 1, and a set bit is white.
      const u8 v = (row[x / 8] >> (7 - x % 8) & 1) != 0 ? 255 : 0;
      px[0] = px[1] = px[2] = v;
    } else if (b.bits_per_pixel == 8) {
      // Entry n starts at 1 + 3n, past the mark byte; index 2 reads bytes 7 to 9.
      std::memcpy(px, ex.palette + 1 + 3 * row[x], 3);
    } else {
      const u32 v = static_cast<u32>(row[2 * x] | row[2 * x + 1] << 8);  // RGB 5-6-5
      // Each field is scaled so that its largest value reaches 255: red 31 gives 255, red 16 gives
      // 16 * 255 / 31 = 131.
      px[0] = static_cast<u8>((v >> 11 & 31) * 255 / 31);
      px[1] = static_cast<u8>((v >> 5 & 63) * 255 / 63);
      px[2] = static_cast<u8>((v & 31) * 255 / 31);
    }
  }
}

// Decodes every row and writes it; rows beyond the segments' data are refused.
u32 Convert(Export* ex) {
  // Set before decoding, so that WalkBitmap reads no further records; a failure shows in the
  // returned code, not here.
  ex->converted = true;
  const RTBITMAP& b = ex->bitmap;
  const u32 row_bytes = RTRowBytes(b.width, b.bits_per_pixel);
  const u32 unit = b.bits_per_pixel > 8 ? 2 : 1;
  std::vector<u8> row(row_bytes), encoded, rgb(3u * b.width);
  size_t segment = 0;
  u32 used_lines = 0, offset = 0;
  for (u32 y = 0; y < b.height; ++y) {
    // A loop, not a single test, so that segments announcing zero lines are passed over. With
    // segments of 3 and 5 lines, row 3 finds used_lines at 3 and starts the second segment at
    // offset 0.
    while (segment < ex->segments.size() && used_lines >= ex->segments[segment].lines) {
      ex->segments[segment].data = std::vector<u8>();  // its rows are written
      ++segment;
      used_lines = 0;
      offset = 0;
    }
    if (segment >= ex->segments.size()) return gnkCVSErrInvalidData;
    const std::vector<u8>& data = ex->segments[segment].data;
    u32 used = 0;
    // A segment can announce more lines than its data holds. This test also keeps the remaining
    // size passed below above zero.
    if (offset >= data.size()) return gnkCVSErrInvalidData;
    if (RTDecompressRow(data.data() + offset, static_cast<u32>(data.size()) - offset, unit,
                        ex->patterns.data(), ex->patternCount, row.data(), row_bytes,
                        &used) != RT_OK) {
      return gnkCVSErrInvalidData;
    }
    offset += used;
    ++used_lines;
    u32 code = 0;
    if (ex->exportKind == CVS_EXPORT_PCX) {
      PcxEncode(row.data(), row_bytes, &encoded);
      code = cvsOutStreamWrite(ex->stream, encoded.data(), static_cast<u32>(encoded.size()));
    } else {
      ExpandRgb(*ex, row.data(), rgb.data());
      JSAMPROW rows[1] = {rgb.data()};
      code = cvsJpegWriteRows(ex->jpeg, rows, 1);
    }
    if (code != 0) return code;
  }
  // The colour table of an 8-bit PCX is its last 769 bytes, so it has to follow the final row.
  if (ex->exportKind == CVS_EXPORT_PCX && ex->pcxBits == 8) {
    return cvsOutStreamWrite(ex->stream, ex->palette, kPaletteSize);
  }
  return 0;
}

u32 StartBitmap(Export* ex, const CVSRecord& record) {
  RTRECORD raw{};
  if (RTRecordAt(record.bytes, record.length, &raw) != RT_OK ||
      RTGetBitmap(raw, &ex->bitmap) != RT_OK) {
    return gnkCVSErrInvalidData;
  }
  const RTBITMAP& b = ex->bitmap;
  if (b.width == 0 || b.height == 0) return gnkCVSErrInvalidData;
  if (b.bits_per_pixel != 1 && b.bits_per_pixel != 8 && b.bits_per_pixel != 16) {
    return gnkCVSErrInvalidData;
  }
  if (b.colours > RT_BITMAP_COLOURS_MAX) return gnkCVSErrFailure;
  ex->isBitmap = true;
  ex->palette[0] = kPaletteMark;
  if (b.bits_per_pixel == 8) {
    // Until a colour table comes, the indexes are grey levels.
    for (u32 i = 0; i < 256; ++i)
      std::memset(ex->palette + 1 + 3 * i, static_cast<int>(i), 3);
  }
  if (ex->exportKind == CVS_EXPORT_PCX) {
    if (b.bits_per_pixel == 16) return gnkCVSErrInvalidData;  // PCX is written at 1 or 8 bits
    ex->pcxBits = b.bits_per_pixel;
    return WritePcxHeader(ex);
  }
  // Stored in the export before it is started, so that cvsBitmapExport aborts and deletes it even
  // when the start fails.
  ex->jpeg = new CVSJpegState;
  return cvsJpegStart(ex->jpeg, ex->stream, b.width, b.height);
}

u32 AddSegment(Export* ex, const CVSRecord& record) {
  RTRECORD raw{};
  RTSEGMENT s{};
  if (RTRecordAt(record.bytes, record.length, &raw) != RT_OK || RTGetSegment(raw, &s) != RT_OK) {
    return gnkCVSErrInvalidData;
  }
  ex->linesReceived += s.lines;
  // The bytes are copied because decoding may wait for tables that come in later records.
  ex->segments.push_back(Segment{s.lines, std::vector<u8>(s.data, s.data + s.data_size)});
  const RTBITMAP& b = ex->bitmap;
  // The header's counts decide which record starts the conversion: the final segment when no
  // tables are announced, the colour table when no patterns are, otherwise the pattern table. At a
  // height of 100, segments of 60 and 40 lines convert on the second.
  if (b.colours == 0 && b.patterns == 0 && ex->linesReceived >= b.height) return Convert(ex);
  return 0;
}

u32 AddColours(Export* ex, const CVSRecord& record) {
  RTRECORD raw{};
  RTTABLEDATA t{};
  if (RTRecordAt(record.bytes, record.length, &raw) != RT_OK || RTGetColours(raw, &t) != RT_OK) {
    return gnkCVSErrInvalidData;
  }
  const u32 count = t.count > RT_BITMAP_COLOURS_MAX ? RT_BITMAP_COLOURS_MAX : t.count;
  // Entries beyond the table's count become black, replacing the grey levels set by StartBitmap.
  std::memset(ex->palette + 1, 0, kPaletteSize - 1);
  std::memcpy(ex->palette + 1, t.data, 3u * count);
  ex->hasColours = true;
  if (ex->bitmap.patterns == 0) return Convert(ex);
  return 0;
}

u32 AddPatterns(Export* ex, const CVSRecord& record) {
  RTRECORD raw{};
  RTTABLEDATA t{};
  if (RTRecordAt(record.bytes, record.length, &raw) != RT_OK || RTGetPatterns(raw, &t) != RT_OK) {
    return gnkCVSErrInvalidData;
  }
  ex->patterns.assign(t.data, t.data + static_cast<size_t>(t.count) * RT_PATTERN_SIZE);
  ex->patternCount = t.count;
  return Convert(ex);
}

// Reads the bitmap's further records until the picture is complete or another record comes.
u32 WalkBitmap(Export* ex, CVSRecordReader* reader) {
  while (!ex->converted) {
    const CVSRecord* r = nullptr;
    bool end = false;
    if (u32 code = cvsReadRecord(reader, &r, &end); code != 0) return code;
    // Input that ends before the last expected record leaves the picture incomplete, which is
    // reported as invalid data below.
    if (end) break;
    u32 code = 0;
    switch (r->signature) {
      case RT_BITMAP_SEGMENT: code = AddSegment(ex, *r); break;
      case RT_BITMAP_COLOURS: code = AddColours(ex, *r); break;
      case RT_BITMAP_PATTERNS: code = AddPatterns(ex, *r); break;
      default:
        // Not this picture's: the renderer reads it next (a second picture starts anew).
        cvsInStreamUnread(reader);
        return ex->converted ? 0 : gnkCVSErrInvalidData;
    }
    if (code != 0) return code;
  }
  return ex->converted ? 0 : gnkCVSErrInvalidData;
}

u32 WriteStored(Export* ex, const CVSRecord& record) {
  RTRECORD raw{};
  RTPICTUREDATA p{};
  if (RTRecordAt(record.bytes, record.length, &raw) != RT_OK || RTGetPicture(raw, &p) != RT_OK) {
    return gnkCVSErrInvalidData;
  }
  if (p.length == 0) return gnkCVSErrInvalidData;
  return cvsOutStreamWrite(ex->stream, p.data, p.length);
}

// Drops a failed export's stream and its temporary file.
void Abandon(Export* ex, u32 code) {
  CVSOutStream* s = nullptr;
  if (cvsOutStreamLock(ex->stream, &s) == 0) {
    cvsOutStreamRelease(s, code);
    cvsOutStreamUnlock(ex->stream);
  }
  CVSTextDescriptor ignored{};
  cvsOutStreamDestroy(ex->stream, &ignored);
  ex->stream = CVSHANDLE_NONE;
}

}  // namespace

u32 cvsBitmapExport(CVSHANDLE session, CVSRecordReader* reader, const CVSRecord& record,
                    bool to_file, u32 export_kind, u32* retfiletype,
                    CVSTextDescriptor* retdescriptor) {
  *retdescriptor = CVSTextDescriptor{0, 0, 0};
  *retfiletype = 0;
  u32 type = 0, kind = 0;
  // Unsupported signatures and export kinds are refused before the stream exists, so these returns
  // have nothing to undo.
  switch (record.signature) {
    case RT_PICTURE:
      type = CVS_PART_PICTURE;
      kind = 6;
      break;
    case RT_PICTURE_SMALL:
      type = CVS_PART_SMALL_PICTURE;
      kind = 9;
      break;
    case RT_BITMAP:
      if (export_kind == CVS_EXPORT_PCX) {
        type = CVS_PART_PCX;
        kind = 5;
      } else if (export_kind == CVS_EXPORT_JPEG) {
        type = CVS_PART_JPEG;
        kind = 7;
      } else {
        return gnkCVSErrFailure;
      }
      break;
    default: return gnkCVSErrFailure;
  }
  Export ex;
  ex.session = session;
  ex.exportKind = export_kind;
  if (u32 code = cvsOutStreamCreate(session, to_file ? CVS_OUT_FILE : CVS_OUT_MEMORY, kind, FALSE,
                                    &ex.stream);
      code != 0) {
    return code;
  }
  *retfiletype = type;
  u32 code = 0;
  // The vectors can throw. Catching here turns that into an error code and lets the clean-up below
  // run.
  try {
    if (record.signature == RT_BITMAP) {
      code = StartBitmap(&ex, record);
      if (code == 0) code = WalkBitmap(&ex, reader);
    } else {
      code = WriteStored(&ex, record);
    }
  } catch (const std::bad_alloc&) {
    code = gnkCVSErrInsufficientMemory;
  }
  if (ex.jpeg != nullptr) {
    // The JPEG is ended while its stream still exists. Finishing can fail too, and that code
    // counts when the conversion itself succeeded; after an earlier error the state is aborted and
    // the first code is kept.
    const u32 finished = code == 0 ? cvsJpegFinish(ex.jpeg) : (cvsJpegAbort(ex.jpeg), 0u);
    if (code == 0) code = finished;
    delete ex.jpeg;
  }
  if (code != 0) {
    Abandon(&ex, code);
    *retfiletype = 0;
    return code;
  }
  return cvsOutStreamDestroy(ex.stream, retdescriptor);
}
