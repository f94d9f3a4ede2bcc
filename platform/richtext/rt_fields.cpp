// Field views of the records FORMAT.md defines, each checked against its record.
#include "platform/richtext/rt_internal.h"

using namespace richtext;

namespace {

// The form and least length of a record of a defined signature; "" when they hold.
const char* FrameProblem(const RTRECORD& r) {
  const u8 form = RTFixedForm(r.signature);
  if (form != 0 && r.header_size != form) return "record in the wrong header form";
  if (r.length < MinimumLength(r.signature)) return "record shorter than its fields";
  return "";
}

RTSTATUS Expect(const RTRECORD& r, u16 signature, const char** reason) {
  if (r.signature != signature || r.bytes == nullptr) {
    *reason = "record of another signature";
    return RT_INVALID_DATA;
  }
  *reason = FrameProblem(r);
  return **reason == 0 ? RT_OK : RT_INVALID_DATA;
}

RTSTATUS Refuse(const char** reason, const char* what) {
  *reason = what;
  return RT_INVALID_DATA;
}

// Offset of the first NUL in [from, to) of the record, or to.
u32 FindNul(const u8* bytes, u32 from, u32 to) {
  const void* nul = std::memchr(bytes + from, 0, to - from);
  return nul == nullptr ? to : static_cast<u32>(static_cast<const u8*>(nul) - bytes);
}

RTSTATUS ParaDef(const RTRECORD& r, RTPARADEF* out, const char** reason) {
  if (RTSTATUS st = Expect(r, RT_PARADEF, reason)) return st;
  const u8* p = r.bytes;
  RTPARADEF d;
  d.id = Get16(p + 4);
  d.alignment = Get16(p + 6);
  d.line_spacing = Get16(p + 8);
  d.spacing_carried = Get16(p + 10);
  d.spacing_before = Get16(p + 12);
  d.left_margin = Get16(p + 14);
  d.first_line_margin = Get16(p + 18);
  d.tab_count = Get16(p + 20);
  if (d.tab_count > RT_TABS_MAX) return Refuse(reason, "more tab stops than the definition holds");
  for (u16 i = 0; i < RT_TABS_MAX; ++i) d.tabs[i] = static_cast<i16>(Get16(p + 22 + 2 * i));
  d.flags = Get16(p + 62);
  if (out != nullptr) *out = d;
  return RT_OK;
}

RTSTATUS Text(const RTRECORD& r, RTTEXT* out, const char** reason) {
  if (RTSTATUS st = Expect(r, RT_TEXT, reason)) return st;
  if (out != nullptr) *out = {Get32(r.bytes + 4), r.bytes + 8, r.length - 8};
  return RT_OK;
}

RTSTATUS Choice(const RTRECORD& r, RTCHOICELIST* out, const char** reason) {
  if (RTSTATUS st = Expect(r, RT_CHOICE_LIST, reason)) return st;
  const u8* p = r.bytes;
  RTCHOICELIST c{};
  c.font = Get32(p + 4);
  c.count = Get16(p + 8);
  c.flags = Get16(p + 10);
  u64 at = 12;
  c.states = p + at;
  at += c.count;
  if (at + 2 > r.length) return Refuse(reason, "choice states run past the record");
  c.label_count = Get16(p + at);
  at += 2;
  if (c.label_count < c.count) return Refuse(reason, "choice list with fewer labels than entries");
  if (at + 2u * c.label_count > r.length)
    return Refuse(reason, "label lengths run past the record");
  c.label_lengths = p + at;
  u64 labels = 0;
  for (u16 i = 0; i < c.label_count; ++i) labels += Get16(c.label_lengths + 2 * i);
  at += 2u * c.label_count;
  c.labels = p + at;
  if (at + labels > r.length) return Refuse(reason, "choice labels run past the record");
  if (out != nullptr) *out = c;
  return RT_OK;
}

RTSTATUS LinkText(const RTRECORD& r, RTLINKTEXT* out, const char** reason) {
  if (RTSTATUS st = Expect(r, RT_LINK_TEXT, reason)) return st;
  const u32 nul = FindNul(r.bytes, 6, r.length);
  if (r.length > 6 && nul == r.length) return Refuse(reason, "link text without its NUL");
  if (out != nullptr) *out = {Get16(r.bytes + 4), r.bytes + 6, r.length > 6 ? nul - 6 : 0};
  return RT_OK;
}

RTSTATUS Region(const RTRECORD& r, RTREGION* out, const char** reason) {
  if (r.signature != RT_REGION && r.signature != RT_ATTACHMENT) {
    return Refuse(reason, "record of another signature");
  }
  if (RTSTATUS st = Expect(r, r.signature, reason)) return st;
  const u8* p = r.bytes;
  RTREGION g{Get16(p + 4), Get32(p + 6), p + 12, Get16(p + 10)};
  if (12u + g.data_length > r.length) return Refuse(reason, "region texts run past the record");
  if (g.data_length > 0 && g.data[g.data_length - 1] != 0) {
    return Refuse(reason, "region text without its NUL");
  }
  // Both attachment headings read a file name and a display name.
  const bool names = r.signature == RT_ATTACHMENT || g.subtype == RT_REGION_FILE;
  if (names && !RTRegionText(g, 1, nullptr, nullptr)) {
    return Refuse(reason, "attachment without its two names");
  }
  if (out != nullptr) *out = g;
  return RT_OK;
}

RTSTATUS TableBegin(const RTRECORD& r, RTTABLE* out, const char** reason) {
  if (RTSTATUS st = Expect(r, RT_TABLE_BEGIN, reason)) return st;
  const u8* p = r.bytes;
  if (out != nullptr) {
    *out = {Get16(p + 2), Get16(p + 4), Get16(p + 6), Get16(p + 8), Get16(p + 10), Get16(p + 12)};
  }
  return RT_OK;
}

RTSTATUS Cell(const RTRECORD& r, RTCELL* out, const char** reason) {
  if (RTSTATUS st = Expect(r, RT_TABLE_CELL, reason)) return st;
  const u8* p = r.bytes;
  if (out != nullptr) *out = {p[2], p[3], Get16(p + 4), Get16(p + 6), Get16(p + 8), Get16(p + 10)};
  return RT_OK;
}

RTSTATUS Item(const RTRECORD& r, RTITEM* out, const char** reason) {
  if (RTSTATUS st = Expect(r, RT_ITEM, reason)) return st;
  const u8* p = r.bytes;
  RTITEM it;
  it.flags = p[2];
  it.paradef_id = Get16(p + 6);
  it.text = p + 8;
  const u32 nul = FindNul(p, 8, 8 + RT_ITEM_TEXT_SIZE);
  if (nul == 8 + RT_ITEM_TEXT_SIZE) return Refuse(reason, "item text without its NUL");
  it.text_length = nul - 8;
  if ((it.flags & RT_ITEM_HAS_EXTRA) != 0) {
    if (r.length < RT_ITEM_LENGTH + 4) return Refuse(reason, "item record without its extra word");
    it.extra = Get32(p + RT_ITEM_LENGTH);
  }
  if (out != nullptr) *out = it;
  return RT_OK;
}

RTSTATUS Picture(const RTRECORD& r, RTPICTUREDATA* out, const char** reason) {
  if (r.signature != RT_PICTURE && r.signature != RT_PICTURE_SMALL) {
    return Refuse(reason, "record of another signature");
  }
  if (RTSTATUS st = Expect(r, r.signature, reason)) return st;
  const u32 from = r.signature == RT_PICTURE ? 10 : 18;
  if (out != nullptr) *out = {r.bytes + from, r.length - from};
  return RT_OK;
}

RTSTATUS Bitmap(const RTRECORD& r, RTBITMAP* out, const char** reason) {
  if (RTSTATUS st = Expect(r, RT_BITMAP, reason)) return st;
  const u8* p = r.bytes;
  RTBITMAP b;
  b.width = Get16(p + 22);
  b.height = Get16(p + 24);
  b.bits_per_pixel = Get16(p + 26);
  b.samples_per_pixel = Get16(p + 28);
  b.bits_per_sample = Get16(p + 30);
  b.segments = Get16(p + 32);
  b.colours = Get16(p + 34);
  b.patterns = Get16(p + 36);
  if (b.width == 0 || b.height == 0) return Refuse(reason, "bitmap without pixels");
  if (b.bits_per_pixel != 1 && b.bits_per_pixel != 8 && b.bits_per_pixel != 16) {
    return Refuse(reason, "bitmap depth other than 1, 8 or 16 bits");
  }
  if (b.colours > RT_BITMAP_COLOURS_MAX) return Refuse(reason, "bitmap with over 256 colours");
  if (out != nullptr) *out = b;
  return RT_OK;
}

RTSTATUS Segment(const RTRECORD& r, RTSEGMENT* out, const char** reason) {
  if (RTSTATUS st = Expect(r, RT_BITMAP_SEGMENT, reason)) return st;
  RTSEGMENT s{Get16(r.bytes + 14), Get16(r.bytes + 16), r.bytes + 18};
  if (18u + s.data_size > r.length) return Refuse(reason, "segment data runs past the record");
  if (out != nullptr) *out = s;
  return RT_OK;
}

RTSTATUS Table(const RTRECORD& r, u16 signature, u32 entry, u32 max, RTTABLEDATA* out,
               const char** reason) {
  if (RTSTATUS st = Expect(r, signature, reason)) return st;
  const u32 bytes = r.length - 6;
  if (bytes % entry != 0) return Refuse(reason, "table record not a whole number of entries");
  if (bytes / entry > max) return Refuse(reason, "colour table with over 256 entries");
  if (out != nullptr) *out = {r.bytes + 6, bytes / entry};
  return RT_OK;
}

}  // namespace

RTSTATUS RTGetParaDef(const RTRECORD& r, RTPARADEF* out) {
  const char* why = nullptr;
  return ParaDef(r, out, &why);
}
RTSTATUS RTGetText(const RTRECORD& r, RTTEXT* out) {
  const char* why = nullptr;
  return Text(r, out, &why);
}
RTSTATUS RTGetChoiceList(const RTRECORD& r, RTCHOICELIST* out) {
  const char* why = nullptr;
  return Choice(r, out, &why);
}
RTSTATUS RTGetLinkText(const RTRECORD& r, RTLINKTEXT* out) {
  const char* why = nullptr;
  return LinkText(r, out, &why);
}
RTSTATUS RTGetRegion(const RTRECORD& r, RTREGION* out) {
  const char* why = nullptr;
  return Region(r, out, &why);
}
RTSTATUS RTGetTableBegin(const RTRECORD& r, RTTABLE* out) {
  const char* why = nullptr;
  return TableBegin(r, out, &why);
}
RTSTATUS RTGetCell(const RTRECORD& r, RTCELL* out) {
  const char* why = nullptr;
  return Cell(r, out, &why);
}
RTSTATUS RTGetItem(const RTRECORD& r, RTITEM* out) {
  const char* why = nullptr;
  return Item(r, out, &why);
}
RTSTATUS RTGetPicture(const RTRECORD& r, RTPICTUREDATA* out) {
  const char* why = nullptr;
  return Picture(r, out, &why);
}
RTSTATUS RTGetBitmap(const RTRECORD& r, RTBITMAP* out) {
  const char* why = nullptr;
  return Bitmap(r, out, &why);
}
RTSTATUS RTGetSegment(const RTRECORD& r, RTSEGMENT* out) {
  const char* why = nullptr;
  return Segment(r, out, &why);
}
RTSTATUS RTGetColours(const RTRECORD& r, RTTABLEDATA* out) {
  const char* why = nullptr;
  return Table(r, RT_BITMAP_COLOURS, 3, RT_BITMAP_COLOURS_MAX, out, &why);
}
RTSTATUS RTGetPatterns(const RTRECORD& r, RTTABLEDATA* out) {
  const char* why = nullptr;
  return Table(r, RT_BITMAP_PATTERNS, RT_PATTERN_SIZE, 0xFFFFFFFF, out, &why);
}

void RTChoiceLabel(const RTCHOICELIST& list, u16 i, const u8** text, u32* length) {
  u32 at = 0;
  for (u16 k = 0; k < i; ++k) at += Get16(list.label_lengths + 2 * k);
  if (text != nullptr) *text = list.labels + at;
  if (length != nullptr) *length = Get16(list.label_lengths + 2 * i);
}

bool RTRegionText(const RTREGION& region, u32 i, const u8** text, u32* length) {
  u32 at = 0;
  for (u32 k = 0;; ++k) {
    if (at >= region.data_length) return false;
    const u32 nul = FindNul(region.data, at, region.data_length);
    if (nul == region.data_length) return false;  // unterminated tail: no text
    if (k == i) {
      if (text != nullptr) *text = region.data + at;
      if (length != nullptr) *length = nul - at;
      return true;
    }
    at = nul + 1;
  }
}

RTSTATUS RTCheckRecord(const RTRECORD& r, const char** reason) {
  const char* ignored = nullptr;
  const char** why = reason != nullptr ? reason : &ignored;
  *why = "";
  if (r.bytes == nullptr) return Refuse(why, "no record");
  switch (r.signature) {
    case RT_PARADEF:
      return ParaDef(r, nullptr, why);
    case RT_TEXT:
      return Text(r, nullptr, why);
    case RT_CHOICE_LIST:
      return Choice(r, nullptr, why);
    case RT_LINK_TEXT:
      return LinkText(r, nullptr, why);
    case RT_REGION:
    case RT_ATTACHMENT:
      return Region(r, nullptr, why);
    case RT_TABLE_BEGIN:
      return TableBegin(r, nullptr, why);
    case RT_TABLE_CELL:
      return Cell(r, nullptr, why);
    case RT_ITEM:
      return Item(r, nullptr, why);
    case RT_PICTURE:
    case RT_PICTURE_SMALL:
      return Picture(r, nullptr, why);
    case RT_BITMAP:
      return Bitmap(r, nullptr, why);
    case RT_BITMAP_SEGMENT:
      return Segment(r, nullptr, why);
    case RT_BITMAP_COLOURS:
      return Table(r, RT_BITMAP_COLOURS, 3, RT_BITMAP_COLOURS_MAX, nullptr, why);
    case RT_BITMAP_PATTERNS:
      return Table(r, RT_BITMAP_PATTERNS, RT_PATTERN_SIZE, 0xFFFFFFFF, nullptr, why);
    default:
      *why = FrameProblem(r);
      return **why == 0 ? RT_OK : RT_INVALID_DATA;
  }
}
