// The readable form of a record stream: one line a record in the fixture language of
// tools/rtc. A record is shown by its fields only when writing those fields gives back its
// very bytes; otherwise it is shown as its signature and body bytes.
#include <algorithm>
#include <cstdio>

#include "platform/richtext/rt_internal.h"

using namespace richtext;

namespace {

std::string Hex(const u8* p, u32 n) {
  std::string s;
  char b[4];
  for (u32 i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", p[i]);
    s += b;
  }
  return "\"" + s + "\"";
}

std::string Num(const char* key, u32 v) { return std::string(" ") + key + "=" + std::to_string(v); }
std::string HexNum(const char* key, u32 v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return std::string(" ") + key + "=" + b;
}
// A field shown only when it is not 0.
std::string Opt(const char* key, u32 v) { return v == 0 ? "" : Num(key, v); }

// A quoted text: bytes outside printable ASCII as escapes, or (show given) UTF-8 as it is.
std::string Quote(const u8* p, u32 n, RTTextShow show) {
  // The text is shown piece by piece between its NUL bytes (line breaks in a run), which a
  // charset service would take for the end of the text.
  std::string shown;
  if (show == nullptr) {
    shown.assign(p, p + n);
  } else {
    for (u32 at = 0; at <= n;) {
      const u8* nul = static_cast<const u8*>(std::memchr(p + at, 0, n - at));
      const u32 end = nul == nullptr ? n : static_cast<u32>(nul - p);
      if (end > at) shown += show(p + at, end - at);
      if (end == n) break;
      shown += '\0';
      at = end + 1;
    }
  }
  std::string s = "\"";
  char b[8];
  for (unsigned char c : shown) {
    switch (c) {
      case 0: s += "\\0"; break;
      case '\t': s += "\\t"; break;
      case '\r': s += "\\r"; break;
      case '\n': s += "\\n"; break;
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      default:
        if (c >= 0x20 && (c < 0x7F || (show != nullptr && c >= 0x80))) {
          s += static_cast<char>(c);
        } else {
          std::snprintf(b, sizeof b, "\\x%02X", c);
          s += b;
        }
    }
  }
  return s + "\"";
}

std::string Texts(const RTREGION& g, RTTextShow show) {
  std::string s;
  const u8* t = nullptr;
  u32 n = 0;
  for (u32 i = 0; RTRegionText(g, i, &t, &n); ++i) s += " " + Quote(t, n, show);
  return s;
}

std::string Font(u32 font) { return font == RT_FONT_PLAIN ? "" : HexNum("font", font); }

std::string ParaDefLine(const RTPARADEF& d) {
  std::string s = "def" + Num("id", d.id) + Opt("align", d.alignment) + Opt("left", d.left_margin) +
                  Opt("first", d.first_line_margin) + Opt("spacing", d.line_spacing) +
                  Opt("carried", d.spacing_carried) + Opt("before", d.spacing_before);
  if (d.flags != 0) s += HexNum("flags", d.flags);
  if (d.tab_count > 0) {
    s += " tabs=";
    for (u16 i = 0; i < d.tab_count; ++i) s += (i ? "," : "") + std::to_string(d.tabs[i]);
  }
  return s;
}

// Each typed line comes with the bytes it compiles to, written into w, so that the caller
// can tell whether the line stands for the record exactly.

std::string ParaDefLineOf(const RTRECORD& r, RTWRITER* w) {
  RTPARADEF d;
  RTGetParaDef(r, &d);
  // Tab slots past the count are not shown: they must be 0 to be written back.
  for (u16 i = d.tab_count; i < RT_TABS_MAX; ++i) d.tabs[i] = 0;
  RTWriteParaDef(w, d);
  return ParaDefLine(d);
}

std::string TextLine(const RTRECORD& r, RTTextShow show, RTWRITER* w) {
  RTTEXT t;
  RTGetText(r, &t);
  RTWriteText(w, t.font, t.text, t.length);
  return "text" + Font(t.font) + " " + Quote(t.text, t.length, show);
}

std::string ChoiceLine(const RTRECORD& r, RTTextShow show, RTWRITER* w) {
  RTCHOICELIST c;
  RTGetChoiceList(r, &c);
  std::vector<RTPIECE> labels(c.count);
  std::string s = "choice" + Font(c.font) + Opt("flags", c.flags) +
                  " states=" + Quote(c.states, c.count, nullptr);
  for (u16 i = 0; i < c.count; ++i) {
    const u8* t = nullptr;
    RTChoiceLabel(c, i, &t, &labels[i].length);
    labels[i].data = t;
    s += " " + Quote(t, labels[i].length, show);
  }
  RTWriteChoiceList(w, c.font, c.flags, reinterpret_cast<const char*>(c.states), c.count,
                    labels.data());
  return s;
}

std::string LinkLine(const RTRECORD& r, RTTextShow show, RTWRITER* w) {
  RTLINKTEXT l;
  RTGetLinkText(r, &l);
  RTWriteLinkText(w, l.kind, l.text, l.length);
  return "link" + Opt("kind", l.kind) + " " + Quote(l.text, l.length, show);
}

std::string RegionLine(const RTRECORD& r, RTTextShow show, RTWRITER* w) {
  RTREGION g;
  RTGetRegion(r, &g);
  RTWriteRegion(w, r.signature, g.subtype, g.options, g.data, g.data_length);
  if (r.signature == RT_REGION) {
    return "region" + Num("kind", g.subtype) + Opt("options", g.options) + Texts(g, show);
  }
  std::string s = "attach" + Opt("kind", g.subtype) + Opt("options", g.options);
  const u8 *file = nullptr, *name = nullptr;
  u32 nf = 0, nn = 0;
  if (RTRegionText(g, 0, &file, &nf) && RTRegionText(g, 1, &name, &nn) &&
      !RTRegionText(g, 2, nullptr, nullptr)) {
    return s + " file=" + Quote(file, nf, show) + " name=" + Quote(name, nn, show);
  }
  return s + Texts(g, show);
}

std::string TableLine(const RTRECORD& r, RTWRITER* w) {
  RTTABLE t;
  RTGetTableBegin(r, &t);
  RTWriteTableBegin(w, t);
  return "table" + Opt("left", t.left) + Opt("hspace", t.h_spacing) + Opt("vspace", t.v_spacing) +
         Opt("althspace", t.alt_h_spacing) + Opt("altvspace", t.alt_v_spacing) +
         Opt("flags", t.flags);
}

std::string CellLine(const RTRECORD& r, RTWRITER* w) {
  RTCELL c;
  RTGetCell(r, &c);
  RTWriteCell(w, c);
  return "cell" + Num("row", c.row) + Num("col", c.column) + Num("left", c.left) +
         Num("right", c.right) + Opt("width", c.fixed_width) +
         (c.borders != 0 ? HexNum("borders", c.borders) : "");
}

std::string ItemLine(const RTRECORD& r, RTTextShow show, RTWRITER* w) {
  RTITEM it;
  RTGetItem(r, &it);
  RTWriteItem(w, it.paradef_id, it.text, it.text_length, it.flags, it.extra);
  std::string s = "item" + Num("id", it.paradef_id);
  if ((it.flags & ~RT_ITEM_HAS_EXTRA) != 0) s += HexNum("flags", it.flags);
  if ((it.flags & RT_ITEM_HAS_EXTRA) != 0) s += HexNum("extra", it.extra);
  return s + " " + Quote(it.text, it.text_length, show);
}

std::string PictureLine(const RTRECORD& r, RTWRITER* w) {
  RTPICTUREDATA p;
  RTGetPicture(r, &p);
  RTWritePicture(w, r.signature, p.data, p.length);
  return std::string("picture") + (r.signature == RT_PICTURE_SMALL ? " small" : "") +
         " hex=" + Hex(p.data, p.length);
}

std::string BitmapLine(const RTRECORD& r, RTWRITER* w) {
  RTBITMAP b;
  RTGetBitmap(r, &b);
  RTWriteBitmap(w, b);
  return "bitmap-header" + Num("width", b.width) + Num("height", b.height) +
         Num("bpp", b.bits_per_pixel) + Num("samples", b.samples_per_pixel) +
         Num("bits", b.bits_per_sample) + Num("segments", b.segments) + Num("colours", b.colours) +
         Num("patterns", b.patterns);
}

std::string SegmentLine(const RTRECORD& r, RTWRITER* w) {
  RTSEGMENT s;
  RTGetSegment(r, &s);
  RTWriteSegment(w, s.lines, s.data, s.data_size);
  return "segment" + Num("lines", s.lines) + " hex=" + Hex(s.data, s.data_size);
}

// Records without fields, and the word each is written with.
struct PlainRecord {
  u16 signature;
  const char* line;
};
constexpr PlainRecord kPlain[] = {
    {RT_PARAGRAPH, "para"},           {RT_TABLE_END, "end-table"},
    {RT_REGION_END, "end-region"},    {RT_ATTACHMENT_END, "end-attach"},
    {RT_NO_PICTURES, "pictures-off"}, {RT_PICTURES, "pictures-on"},
    {RT_OBJECT_MARK, "mark object"},  {RT_ACTION_MARK, "mark action"},
    {RT_LINK_MARK, "mark link"},
};

// The typed line of a record; "" when the language has none for its signature.
std::string TypedLine(const RTRECORD& r, RTTextShow show, RTWRITER* w) {
  for (const PlainRecord& p : kPlain) {
    if (p.signature == r.signature) {
      RTWriteRecord(w, r.signature, nullptr, 0);
      return p.line;
    }
  }
  switch (r.signature) {
    case RT_PARADEF_REF:
      RTWriteParaDefRef(w, Get16(r.bytes + 2));
      return "ref" + Num("id", Get16(r.bytes + 2));
    case RT_PARADEF: return ParaDefLineOf(r, w);
    case RT_TEXT: return TextLine(r, show, w);
    case RT_CHOICE_LIST: return ChoiceLine(r, show, w);
    case RT_LINK_TEXT: return LinkLine(r, show, w);
    case RT_REGION:
    case RT_ATTACHMENT: return RegionLine(r, show, w);
    case RT_TABLE_BEGIN: return TableLine(r, w);
    case RT_TABLE_CELL: return CellLine(r, w);
    case RT_ITEM: return ItemLine(r, show, w);
    case RT_PICTURE:
    case RT_PICTURE_SMALL: return PictureLine(r, w);
    case RT_BITMAP: return BitmapLine(r, w);
    case RT_BITMAP_SEGMENT: return SegmentLine(r, w);
    case RT_BITMAP_COLOURS:
    case RT_BITMAP_PATTERNS:
      RTWriteRecord(w, r.signature, RTBody(r), RTBodyLength(r));
      return std::string(r.signature == RT_BITMAP_COLOURS ? "colours" : "patterns") +
             " hex=" + Hex(RTBody(r), RTBodyLength(r));
    default: return "";
  }
}

std::string Line(const RTRECORD& r, RTTextShow show) {
  RTWRITER w;
  const std::string typed = TypedLine(r, show, &w);
  const bool same = w.status == RT_OK && w.bytes.size() >= r.length &&
                    w.bytes.size() == r.length + (r.length & 1) &&
                    std::memcmp(w.bytes.data(), r.bytes, r.length) == 0;
  if (!typed.empty() && same) return typed;
  char sig[16];
  std::snprintf(sig, sizeof sig, "0x%04X", r.signature);
  std::string s = std::string("record sig=") + sig;
  if (r.header_size != RTFormFor(r.signature, r.length)) {
    s += r.header_size == RT_FORM_BYTE   ? " form=byte"
         : r.header_size == RT_FORM_WORD ? " form=word"
                                         : " form=long";
  }
  return s + " hex=" + Hex(RTBody(r), RTBodyLength(r));
}

}  // namespace

RTSTATUS RTDump(const u8* data, u32 size, u32 flags, RTTextShow show, std::string* out) {
  if (out == nullptr) return RT_FAILURE;
  RTREADER reader;
  RTSTATUS st = RTReaderInit(&reader, data, size, flags);
  if ((flags & RT_READ_ITEM_VALUE) != 0 && st == RT_OK) *out += "type-word\n";
  RTRECORD r{};
  bool end = false;
  while (st == RT_OK && (st = RTReadRecord(&reader, &r, &end)) == RT_OK && !end) {
    *out += Line(r, show) + "\n";
  }
  if (st != RT_OK) {
    // The refused bytes, so that the record can be looked at (at most 32 of them).
    const u32 at = reader.error_offset;
    const u32 shown = at < size ? std::min<u32>(size - at, 32) : 0;
    *out += "# refused (" + std::to_string(st) + "): " + RTReaderError(reader);
    *out += shown > 0 ? ": " + Hex(data + at, shown) + "\n" : "\n";
  }
  return st;
}
