// Appending records: the header form by signature, the pad byte after an odd length, and
// every defined record checked as a reader will check it.
#include <new>

#include "platform/richtext/rt_internal.h"

using namespace richtext;

namespace {

// Builds records from typed fields and appends them to the writer's own bytes or hands them to its
// sink. The typed functions lay out a body in pieces or in a zeroed Body, and all of them end in
// RTWriteRecordPieces, which picks the header, joins the pieces, pads to an even size and checks
// the result before keeping it. Failures are stored in the writer's status through this helper,
// and RTWriteRecordPieces refuses further records while one is set.
RTSTATUS Fail(RTWRITER* w, RTSTATUS status) {
  w->status = status;
  return status;
}

// The sink gets a whole record with its pad byte in one call. The written count moves only after
// the sink has accepted it, and a sink's error becomes the writer's status.
RTSTATUS Emit(RTWRITER* w, const std::vector<u8>& record) {
  const u32 n = static_cast<u32>(record.size());
  if (w->sink != nullptr) {
    const RTSTATUS st = w->sink(w->context, record.data(), n);
    if (st != RT_OK) return Fail(w, st);
  } else {
    w->bytes.insert(w->bytes.end(), record.begin(), record.end());
  }
  w->written += n;
  return RT_OK;
}

// A body of fixed fields, zero where nothing is written.
struct Body {
  std::vector<u8> b;
  explicit Body(std::size_t n) : b(n, 0) {}
  // Offsets count from the start of the record, as in its layout, and the header size is taken off
  // here: offset 4 behind a two-byte header is body byte 2.
  void u16at(std::size_t record_offset, u32 v, u32 header) { Put16(&b[record_offset - header], v); }
  void u32at(std::size_t record_offset, u32 v, u32 header) { Put32(&b[record_offset - header], v); }
};

}  // namespace

// Joins the pieces in order into one body; no pieces at all gives a record of just a header.
// Without a sink the pieces must not point into the writer's own bytes, because growing those can
// move them.
RTSTATUS RTWriteRecordPieces(RTWRITER* w, u16 signature, const RTPIECE* pieces, u32 count) {
  if (w == nullptr) return RT_FAILURE;
  if (w->status != RT_OK) return w->status;
  if (pieces == nullptr && count > 0) return Fail(w, RT_FAILURE);
  // Summed in 64 bits, so that many large pieces can't wrap to a small total.
  u64 body = 0;
  for (u32 i = 0; i < count; ++i) {
    if (pieces[i].data == nullptr && pieces[i].length > 0) return Fail(w, RT_FAILURE);
    body += pieces[i].length;
  }
  // Leaves room above the body for the six-byte header and the pad byte within 32 bits.
  if (body > 0xFFFFFFF0u) return Fail(w, RT_FAILURE);
  // The header size depends on the length, which includes the header: try the small forms.
  u32 length = 0;
  u8 form = 0;
  // A size is right only when RTFormFor, given the length that includes it, answers with the same
  // size. For a long-form signature and a body of 10 bytes, totals of 12 and 14 both answer 6, and
  // the total of 16 then matches.
  for (u32 header : {u32{RT_FORM_BYTE}, u32{RT_FORM_WORD}, u32{RT_FORM_LONG}}) {
    form = RTFormFor(signature, static_cast<u32>(body) + header);
    if (form == header) {
      length = static_cast<u32>(body) + header;
      break;
    }
    form = 0;
  }
  if (form == 0) return Fail(w, RT_FAILURE);
  // The pad byte is stored and counted as written, but the length in the header leaves it out.
  const std::size_t padded = length + (length & 1);
  try {
    // Without a sink the record is built where it ends up, at the end of the bytes, and taken
    // off again when it does not check: no record of its own to allocate and copy.
    std::vector<u8> own;
    std::vector<u8>& out = w->sink != nullptr ? own : w->bytes;
    const std::size_t start = out.size();
    out.resize(start + padded);
    u8* record = out.data() + start;
    RTEncodeHeader(signature, length, record);
    std::size_t at = form;
    for (u32 i = 0; i < count; ++i) {
      // An empty piece may have a null pointer, which must not reach memcpy.
      if (pieces[i].length > 0) std::memcpy(record + at, pieces[i].data, pieces[i].length);
      at += pieces[i].length;
    }
    if (padded > length) record[length] = 0;
    RTRECORD r{};
    if (RTRecordAt(record, length, &r) != RT_OK || RTCheckRecord(r, nullptr) != RT_OK) {
      // Takes the rejected record off again, so the bytes end with the last good one.
      out.resize(start);
      return Fail(w, RT_INVALID_DATA);
    }
    if (w->sink == nullptr) {
      w->written += padded;
      return RT_OK;
    }
    return Emit(w, own);
  } catch (const std::bad_alloc&) {
    return Fail(w, RT_NO_MEMORY);
  }
}

RTSTATUS RTWriteRecord(RTWRITER* w, u16 signature, const void* body, u32 body_length) {
  const RTPIECE piece{body, body_length};
  return RTWriteRecordPieces(w, signature, &piece, 1);
}

RTSTATUS RTWriteParagraph(RTWRITER* w) { return RTWriteRecord(w, RT_PARAGRAPH, nullptr, 0); }

RTSTATUS RTWriteParaDefRef(RTWRITER* w, u16 id) {
  u8 body[2];
  Put16(body, id);
  return RTWriteRecord(w, RT_PARADEF_REF, body, sizeof body);
}

// Fills in the complete record, header included, at fixed offsets. Clearing it first leaves zero
// in the places no field is written to, such as offset 16.
void RTBuildParaDef(const RTPARADEF& d, u8 out[RT_PARADEF_LENGTH]) {
  std::memset(out, 0, RT_PARADEF_LENGTH);
  Put16(out, RT_PARADEF);
  Put16(out + 2, RT_PARADEF_LENGTH);
  Put16(out + 4, d.id);
  Put16(out + 6, d.alignment);
  Put16(out + 8, d.line_spacing);
  Put16(out + 10, d.spacing_carried);
  Put16(out + 12, d.spacing_before);
  Put16(out + 14, d.left_margin);
  Put16(out + 18, d.first_line_margin);
  Put16(out + 20, d.tab_count);
  // Writes every tab slot whatever tab_count says. The slots start at 22 and the flags sit at 62,
  // so there is room for 20 of two bytes each.
  for (u16 i = 0; i < RT_TABS_MAX; ++i) Put16(out + 22 + 2 * i, static_cast<u16>(d.tabs[i]));
  Put16(out + 62, d.flags);
}

RTSTATUS RTWriteParaDef(RTWRITER* w, const RTPARADEF& def) {
  u8 image[RT_PARADEF_LENGTH];
  RTBuildParaDef(def, image);
  // Drops the four header bytes of the image, as RTWriteRecord puts its own in front.
  return RTWriteRecord(w, RT_PARADEF, image + 4, RT_PARADEF_LENGTH - 4);
}

// Text is not split here: a run too long for the word form is refused and the failure stays in the
// writer, so callers must divide long text first.
RTSTATUS RTWriteText(RTWRITER* w, u32 font, const void* text, u32 length) {
  u8 head[4];
  Put32(head, font);
  const RTPIECE pieces[] = {{head, 4}, {text, length}};
  return RTWriteRecordPieces(w, RT_TEXT, pieces, 2);
}

// The body is font, count, flags, one state byte per choice, the count again, a 16-bit length per
// label and then the labels. Three choices make 11 bytes of fields and 8 bytes of lengths ahead of
// the label text.
RTSTATUS RTWriteChoiceList(RTWRITER* w, u32 font, u16 flags, const char* states, u16 count,
                           const RTPIECE* labels) {
  if (w == nullptr) return RT_FAILURE;
  if ((states == nullptr || labels == nullptr) && count > 0) return Fail(w, RT_FAILURE);
  std::vector<u8> fields(8);
  Put32(&fields[0], font);
  Put16(&fields[4], count);
  Put16(&fields[6], flags);
  fields.insert(fields.end(), states, states + count);
  std::vector<u8> lengths(2 + 2u * count);
  Put16(&lengths[0], count);
  // The pieces point into fields and lengths, so neither may grow from here on; the loop only
  // fills in lengths that already have their place.
  std::vector<RTPIECE> pieces{{fields.data(), static_cast<u32>(fields.size())},
                              {lengths.data(), static_cast<u32>(lengths.size())}};
  for (u16 i = 0; i < count; ++i) {
    // Each label's length is stored in 16 bits.
    if (labels[i].length > 0xFFFF) return Fail(w, RT_FAILURE);
    Put16(&lengths[2 + 2u * i], labels[i].length);
    pieces.push_back(labels[i]);
  }
  return RTWriteRecordPieces(w, RT_CHOICE_LIST, pieces.data(), static_cast<u32>(pieces.size()));
}

RTSTATUS RTWriteLinkText(RTWRITER* w, u16 kind, const void* text, u32 length) {
  if (text != nullptr && std::memchr(text, 0, length) != nullptr) {
    return w == nullptr ? RT_FAILURE : Fail(w, RT_FAILURE);  // the NUL ends the text
  }
  u8 head[2];
  Put16(head, kind);
  const u8 nul = 0;
  // The terminator is added here, so the caller's length leaves it out: three characters make 4 +
  // 2 + 3 + 1 = 10 bytes.
  const RTPIECE pieces[] = {{head, 2}, {text, length}, {&nul, 1}};
  return RTWriteRecordPieces(w, RT_LINK_TEXT, pieces, 3);
}

RTSTATUS RTWriteRegion(RTWRITER* w, u16 signature, u16 subtype, u32 options, const void* data,
                       u32 data_length) {
  if (w == nullptr) return RT_FAILURE;
  // The 12 bytes are the four-byte header and eight bytes of fields; with the data they must still
  // fit a 16-bit length.
  if ((signature != RT_REGION && signature != RT_ATTACHMENT) || data_length > 0xFFFF - 12) {
    return Fail(w, RT_FAILURE);
  }
  u8 head[8];
  Put16(head, subtype);
  Put32(head + 2, options);
  Put16(head + 6, data_length);
  const RTPIECE pieces[] = {{head, 8}, {data, data_length}};
  return RTWriteRecordPieces(w, signature, pieces, 2);
}

RTSTATUS RTWriteTableBegin(RTWRITER* w, const RTTABLE& t) {
  Body b(RT_TABLE_BEGIN_LENGTH - 2);
  const u16 fields[] = {t.left,          t.h_spacing,     t.v_spacing,
                        t.alt_h_spacing, t.alt_v_spacing, t.flags};
  // Places the six fields at record offsets 2 to 12; whatever follows them in the record stays
  // zero.
  for (std::size_t i = 0; i < std::size(fields); ++i) b.u16at(2 + 2 * i, fields[i], 2);
  return RTWriteRecord(w, RT_TABLE_BEGIN, b.b.data(), static_cast<u32>(b.b.size()));
}

RTSTATUS RTWriteCell(RTWRITER* w, const RTCELL& c) {
  Body b(RT_TABLE_CELL_LENGTH - 2);
  b.b[0] = c.row;
  b.b[1] = c.column;
  b.u16at(4, c.left, 2);
  b.u16at(6, c.right, 2);
  b.u16at(8, c.fixed_width, 2);
  b.u16at(10, c.borders, 2);
  return RTWriteRecord(w, RT_TABLE_CELL, b.b.data(), static_cast<u32>(b.b.size()));
}

RTSTATUS RTWriteItem(RTWRITER* w, u16 paradef_id, const void* text, u32 length, u8 flags,
                     u32 extra) {
  if (w == nullptr) return RT_FAILURE;
  // The text must be shorter than its field, so that a zero byte always remains to end it; a NUL
  // inside would end it early.
  if (length >= RT_ITEM_TEXT_SIZE || (text == nullptr && length > 0) ||
      (length > 0 && std::memchr(text, 0, length) != nullptr)) {
    return Fail(w, RT_FAILURE);
  }
  const bool has_extra = (flags & RT_ITEM_HAS_EXTRA) != 0;
  Body b(RT_ITEM_LENGTH - 2 + (has_extra ? 4 : 0));
  b.b[0] = flags;
  b.u16at(6, paradef_id, 2);
  if (length > 0) std::memcpy(&b.b[6], text, length);
  // The extra value goes right behind the normal item, which the Body was made four bytes longer
  // to hold.
  if (has_extra) b.u32at(RT_ITEM_LENGTH, extra, 2);
  return RTWriteRecord(w, RT_ITEM, b.b.data(), static_cast<u32>(b.b.size()));
}

RTSTATUS RTWritePicture(RTWRITER* w, u16 signature, const void* data, u32 length) {
  if (w == nullptr) return RT_FAILURE;
  if (signature != RT_PICTURE && signature != RT_PICTURE_SMALL) return Fail(w, RT_FAILURE);
  static constexpr u8 kZero[14] = {};
  // Data starts at 6 + 4 = 10 in the long form and at 4 + 14 = 18 in the word form.
  const u32 reserved = signature == RT_PICTURE ? 4 : 14;  // up to +10 or +18
  const RTPIECE pieces[] = {{kZero, reserved}, {data, length}};
  return RTWriteRecordPieces(w, signature, pieces, 2);
}

RTSTATUS RTWriteBitmap(RTWRITER* w, const RTBITMAP& m) {
  Body b(RT_BITMAP_LENGTH - 6);
  const u16 fields[] = {m.width,           m.height,   m.bits_per_pixel, m.samples_per_pixel,
                        m.bits_per_sample, m.segments, m.colours,        m.patterns};
  // The fields run from record offset 22 to 36; the bytes between the header and offset 22 stay
  // zero.
  for (std::size_t i = 0; i < std::size(fields); ++i) b.u16at(22 + 2 * i, fields[i], 6);
  return RTWriteRecord(w, RT_BITMAP, b.b.data(), static_cast<u32>(b.b.size()));
}

RTSTATUS RTWriteSegment(RTWRITER* w, u16 lines, const void* data, u32 data_size) {
  if (w == nullptr) return RT_FAILURE;
  // The size is also stored in a 16-bit field, which limits it even though the record itself is
  // long form.
  if (data_size > 0xFFFF) return Fail(w, RT_FAILURE);
  u8 head[12] = {};
  Put16(head + 8, lines);
  Put16(head + 10, data_size);
  const RTPIECE pieces[] = {{head, 12}, {data, data_size}};
  return RTWriteRecordPieces(w, RT_BITMAP_SEGMENT, pieces, 2);
}

RTSTATUS RTWriteColours(RTWRITER* w, const u8* rgb, u32 count) {
  // Checked before the count is multiplied by 3 for the byte length.
  if (count > RT_BITMAP_COLOURS_MAX) return w == nullptr ? RT_FAILURE : Fail(w, RT_FAILURE);
  return RTWriteRecord(w, RT_BITMAP_COLOURS, rgb, 3 * count);
}

RTSTATUS RTWritePatterns(RTWRITER* w, const u8* patterns, u32 count) {
  // Keeps the product below from wrapping in 32 bits.
  if (count > 0xFFFFFFF0u / RT_PATTERN_SIZE) return w == nullptr ? RT_FAILURE : Fail(w, RT_FAILURE);
  return RTWriteRecord(w, RT_BITMAP_PATTERNS, patterns, RT_PATTERN_SIZE * count);
}
