// The typed writers and the field views agree, and so do the row codes both ways.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/richtext/richtext_bytes.h"

using namespace rttest;

namespace {

// Takes an explicit length, so text with a NUL inside is compared whole.
std::string Text(const u8* p, u32 n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Writes thirteen records into one buffer and reads them back by position: r[0] is the definition
// and r[12] the colour table. A write inserted in the middle shifts the indexes of all the checks
// after it.
TEST(RichTextRecords, EveryTypedRecordReadsBackWithItsFields) {
  RTWRITER w;
  RTPARADEF def;
  def.id = 5;
  def.alignment = RT_ALIGN_CENTRE;
  def.line_spacing = 1;
  def.spacing_carried = 2;
  def.spacing_before = 3;
  def.left_margin = 2160;
  def.first_line_margin = 2880;
  def.tab_count = 2;
  def.tabs[0] = 720;
  // A negative stop shows that tabs keep their sign through the round trip.
  def.tabs[1] = -4;
  def.flags = RT_PARA_HIDDEN;
  ASSERT_EQ(RTWriteParaDef(&w, def), RT_OK);
  // The length is passed because the text holds a NUL; a text run may contain one, while link text
  // may not.
  ASSERT_EQ(RTWriteText(&w, RTFontWord(RT_FACE_FIXED, RT_ATTR_BOLD, 2, 12), "a\0b", 3), RT_OK);
  // The first label contains a bar, which must stay plain text: labels are told apart by their
  // lengths, not by a separator.
  const RTPIECE labels[] = {{"Yes | 1", 7}, {"No", 2}};
  ASSERT_EQ(RTWriteChoiceList(&w, RT_FONT_PLAIN, RT_CHOICE_SECOND_MARKERS, "10", 2, labels), RT_OK);
  ASSERT_EQ(RTWriteLinkText(&w, 0, "see", 3), RT_OK);
  // The 17 bytes are "a.doc" with its NUL, 6, and "Report.doc" with the literal's own terminator,
  // 11. Both names need their NUL.
  ASSERT_EQ(RTWriteRegion(&w, RT_ATTACHMENT, 0, 0, "a.doc\0Report.doc", 17), RT_OK);
  ASSERT_EQ(RTWriteTableBegin(&w, RTTABLE{1440, 10, 20, 30, 40, RT_TABLE_ALT_SPACING}), RT_OK);
  ASSERT_EQ(RTWriteCell(&w, RTCELL{1, 2, 1440, 2880, 14400, RT_BORDER_LEFT | RT_BORDER_TOP}),
            RT_OK);
  ASSERT_EQ(RTWriteItem(&w, 7, "||FileItem", 10, RT_ITEM_HAS_EXTRA, 0xA1B2C3D4), RT_OK);
  ASSERT_EQ(RTWritePicture(&w, RT_PICTURE, "GIF89a", 6), RT_OK);
  ASSERT_EQ(RTWritePicture(&w, RT_PICTURE_SMALL, "PNG", 3), RT_OK);
  RTBITMAP bm;
  bm.width = 10;
  bm.height = 2;
  bm.bits_per_pixel = 8;
  bm.bits_per_sample = 8;
  // The segment and colour counts match the one segment and two colours written after the bitmap.
  bm.segments = 1;
  bm.colours = 2;
  ASSERT_EQ(RTWriteBitmap(&w, bm), RT_OK);
  ASSERT_EQ(RTWriteSegment(&w, 2, "\xC1\x01", 2), RT_OK);
  // Two colours of three bytes each. The literal begins with NULs, so the count must be given.
  ASSERT_EQ(RTWriteColours(&w, reinterpret_cast<const u8*>("\0\0\0\xFF\xFF\xFF"), 2), RT_OK);

  const Walk walk = ReadAll(w.bytes);
  ASSERT_EQ(walk.status, RT_OK) << walk.error;
  // Must be an assert: the code below indexes up to r[12].
  ASSERT_EQ(walk.records.size(), 13u);
  const std::vector<RTRECORD>& r = walk.records;

  RTPARADEF d;
  ASSERT_EQ(RTGetParaDef(r[0], &d), RT_OK);
  EXPECT_EQ(r[0].length, RT_PARADEF_LENGTH);
  EXPECT_EQ(d.id, 5);
  EXPECT_EQ(d.alignment, RT_ALIGN_CENTRE);
  EXPECT_EQ(d.line_spacing, 1);
  EXPECT_EQ(d.spacing_carried, 2);
  EXPECT_EQ(d.spacing_before, 3);
  EXPECT_EQ(d.left_margin, 2160);
  EXPECT_EQ(d.first_line_margin, 2880);
  EXPECT_EQ(d.tab_count, 2);
  EXPECT_EQ(d.tabs[1], -4);
  EXPECT_EQ(d.flags, RT_PARA_HIDDEN);
  u8 image[RT_PARADEF_LENGTH];
  RTBuildParaDef(def, image);
  // The comparison spans the full record length, so the stand-alone builder and the writer must
  // agree on the header as well as on the fields.
  EXPECT_EQ(std::memcmp(image, r[0].bytes, RT_PARADEF_LENGTH), 0);

  RTTEXT t;
  ASSERT_EQ(RTGetText(r[1], &t), RT_OK);
  // The last argument, 12, is the top byte 0x0C, and the 2 before it is the next byte down.
  EXPECT_EQ(t.font, 0x0C020104u);
  EXPECT_EQ(Text(t.text, t.length), std::string("a\0b", 3));  // the pad is not text
  // 4 header bytes, 4 font bytes and 3 characters make 11, and the pad makes 12.
  EXPECT_EQ(r[1].step, 12u);

  RTCHOICELIST c;
  ASSERT_EQ(RTGetChoiceList(r[2], &c), RT_OK);
  EXPECT_EQ(c.count, 2);
  EXPECT_EQ(c.flags, RT_CHOICE_SECOND_MARKERS);
  EXPECT_EQ(Text(c.states, 2), "10");
  const u8* label = nullptr;
  u32 n = 0;
  RTChoiceLabel(c, 1, &label, &n);
  EXPECT_EQ(Text(label, n), "No");

  RTLINKTEXT l;
  ASSERT_EQ(RTGetLinkText(r[3], &l), RT_OK);
  EXPECT_EQ(Text(l.text, l.length), "see");

  RTREGION g;
  ASSERT_EQ(RTGetRegion(r[4], &g), RT_OK);
  ASSERT_TRUE(RTRegionText(g, 1, &label, &n));
  EXPECT_EQ(Text(label, n), "Report.doc");
  // The data holds two names, so index 2 is refused with false.
  EXPECT_FALSE(RTRegionText(g, 2, &label, &n));

  RTTABLE tb;
  ASSERT_EQ(RTGetTableBegin(r[5], &tb), RT_OK);
  EXPECT_EQ(tb.alt_v_spacing, 40);
  EXPECT_EQ(tb.flags, RT_TABLE_ALT_SPACING);
  RTCELL cell;
  ASSERT_EQ(RTGetCell(r[6], &cell), RT_OK);
  EXPECT_EQ(cell.row, 1);
  EXPECT_EQ(cell.column, 2);
  EXPECT_EQ(cell.fixed_width, 14400);
  EXPECT_EQ(cell.borders, RT_BORDER_LEFT | RT_BORDER_TOP);
  EXPECT_EQ(r[6].length, RT_TABLE_CELL_LENGTH);

  RTITEM it;
  ASSERT_EQ(RTGetItem(r[7], &it), RT_OK);
  // The extra word adds 4 bytes to the 44 of an item without one.
  EXPECT_EQ(r[7].length, 48u);
  EXPECT_EQ(it.paradef_id, 7);
  EXPECT_EQ(Text(it.text, it.text_length), "||FileItem");
  EXPECT_EQ(it.extra, 0xA1B2C3D4u);

  RTPICTUREDATA p;
  ASSERT_EQ(RTGetPicture(r[8], &p), RT_OK);
  EXPECT_EQ(Text(p.data, p.length), "GIF89a");
  // A 6-byte long header, 4 reserved bytes and the 6 bytes of data.
  EXPECT_EQ(r[8].length, 16u);
  ASSERT_EQ(RTGetPicture(r[9], &p), RT_OK);
  EXPECT_EQ(Text(p.data, p.length), "PNG");
  EXPECT_EQ(r[9].header_size, RT_FORM_WORD);

  RTBITMAP b;
  ASSERT_EQ(RTGetBitmap(r[10], &b), RT_OK);
  EXPECT_EQ(b.width, 10);
  EXPECT_EQ(b.colours, 2);
  RTSEGMENT s;
  ASSERT_EQ(RTGetSegment(r[11], &s), RT_OK);
  EXPECT_EQ(s.lines, 2);
  EXPECT_EQ(s.data_size, 2);
  RTTABLEDATA colours;
  ASSERT_EQ(RTGetColours(r[12], &colours), RT_OK);
  EXPECT_EQ(colours.count, 2u);

  // A view of another signature is refused, not read.
  EXPECT_EQ(RTGetText(r[0], &t), RT_INVALID_DATA);
  EXPECT_EQ(RTGetBitmap(r[1], &b), RT_INVALID_DATA);
}

// Each refusal gets its own writer, because a failed writer keeps its first status and would hide
// the result of the next call.
TEST(RichTextRecords, WritersRefuseWhatTheRecordCannotHold) {
  RTWRITER w;
  RTPARADEF def;
  def.tab_count = 21;
  EXPECT_EQ(RTWriteParaDef(&w, def), RT_INVALID_DATA);
  RTWRITER w2;
  // The text field has 36 bytes including the NUL, so 36 characters are one too many.
  EXPECT_EQ(RTWriteItem(&w2, 1, "0123456789012345678901234567890123456", 36, 0, 0), RT_FAILURE);
  RTWRITER w3;
  // A NUL ends link text, so one in the middle would cut it short for a reader.
  EXPECT_EQ(RTWriteLinkText(&w3, 0, "a\0b", 3), RT_FAILURE);
  RTWRITER w4;
  // Length 6 leaves out the literal's terminator, and region text must carry its NUL.
  EXPECT_EQ(RTWriteRegion(&w4, RT_REGION, 1, 0, "no nul", 6), RT_INVALID_DATA);
  RTWRITER w5;
  const std::vector<u8> big(300 * 3, 0);
  EXPECT_EQ(RTWriteColours(&w5, big.data(), 300), RT_FAILURE);
  // A refused record leaves no partial bytes behind.
  for (const RTWRITER* x : {&w, &w2, &w3, &w4, &w5}) EXPECT_TRUE(x->bytes.empty());
}

TEST(RichTextRecords, ASinkReceivesEveryByteWithThePads) {
  struct Collected {
    Bytes bytes;
    int calls = 0;
  } got;
  RTWRITER w;
  w.context = &got;
  // The lambda captures nothing; its state comes in through the context pointer.
  w.sink = [](void* context, const u8* bytes, u32 length) -> RTSTATUS {
    auto* g = static_cast<Collected*>(context);
    g->bytes.insert(g->bytes.end(), bytes, bytes + length);
    // The bytes are collected before the status is decided, and the odd status shows that the
    // writer passes on the sink's own value.
    return ++g->calls == 3 ? RT_FAILURE + 17 : RT_OK;  // the third write fails
  };
  EXPECT_EQ(RTWriteParagraph(&w), RT_OK);
  EXPECT_EQ(RTWriteText(&w, RT_FONT_PLAIN, "Hello", 5), RT_OK);
  // 2 bytes for the paragraph, then 4 + 4 + 5 = 13 and a pad for the text.
  EXPECT_EQ(w.written, 16u);
  EXPECT_EQ(got.bytes, (Bytes{0x81, 0x02, 0x85, 0xFF, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x0A, 'H', 'e',
                              'l', 'l', 'o', 0x00}));
  EXPECT_EQ(RTWriteParagraph(&w), 18u);  // the sink's status, and it sticks
  EXPECT_EQ(RTWriteParagraph(&w), 18u);
  // The record and its pad go out in one call, so two good writes and the failing one make three.
  // The fourth write never reaches the sink.
  EXPECT_EQ(got.calls, 3);
  EXPECT_TRUE(w.bytes.empty());
}

// The top two bits of a code choose its kind and the low six can hold a count: 0x02 is two
// literals, 0xC3 three repeats. Seventy repeats exceed six bits, so 0x80 is used with the count in
// the next byte. Counts are in units, so with 2-byte units 0xC3 1 0 stands for six bytes. A lone
// 0xC5 is written behind a literal code, since bare it would read as a repeat.
TEST(RichTextRecords, RowsCompressAndDecompressToTheSameBytes) {
  struct Case {
    const char* name;
    Bytes row;
    u32 unit;
    Bytes packed;  // empty: not checked
  } cases[] = {
      {"70 equal bytes", Bytes(70, 0x55), 1, {0x80, 70, 0x55}},
      {"a single 0xC5", {0xC5}, 1, {0x01, 0xC5}},
      {"mixed", {1, 2, 3, 3, 3, 4}, 1, {0x02, 1, 2, 0xC3, 3, 0x01, 4}},
      {"63 literals then more",
       [] {
         Bytes b;
         // No two neighbours are equal, so nothing can be packed as a repeat, and 70 literals need
         // more than one code of at most 63.
         for (int i = 0; i < 70; ++i) b.push_back(static_cast<u8>(i));
         return b;
       }(),
       1,
       {}},
      {"16-bit units", {1, 0, 1, 0, 1, 0, 2, 0}, 2, {0xC3, 1, 0, 0x01, 2, 0}},
      {"long repeat", Bytes(20000, 7), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> packed;
    ASSERT_EQ(RTCompressRow(c.row.data(), static_cast<u32>(c.row.size()), c.unit, &packed), RT_OK);
    if (!c.packed.empty()) {
      EXPECT_EQ(packed, c.packed);
    }
    // The filler value occurs in none of the rows, so a byte the decoder skipped would show.
    Bytes row(c.row.size(), 0xEE);
    u32 used = 0;
    // No pattern table is given, so the packed row has to decode without pattern codes.
    ASSERT_EQ(RTDecompressRow(packed.data(), static_cast<u32>(packed.size()), c.unit, nullptr, 0,
                              row.data(), static_cast<u32>(row.size()), &used),
              RT_OK);
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(used, packed.size());
  }
}

// Codes may promise more than the row holds, and are cut: 0xFF asks for 63 repeats and 3 are
// stored. They may not need more data than there is: 0x05 with two bytes left is refused. The
// pattern code carries a count and a pattern number, so 0x40 2 0 lays the 8-byte pattern down
// twice and keeps 10 bytes.
TEST(RichTextRecords, RowDecodingStaysInsideItsData) {
  Bytes pattern(RT_PATTERN_SIZE, 0);
  for (u32 i = 0; i < 8; ++i) pattern[i] = static_cast<u8>(i + 1);
  struct Case {
    const char* name;
    Bytes data;
    u32 row_bytes;
    RTSTATUS status;
    Bytes row;
  } cases[] = {
      {"pattern code", {0x40, 0x02, 0x00}, 10, RT_OK, {1, 2, 3, 4, 5, 6, 7, 8, 1, 2}},
      {"count cut to the row", {0xFF, 9}, 3, RT_OK, {9, 9, 9}},
      {"literal past the data", {0x05, 1, 2}, 5, RT_INVALID_DATA, {}},
      {"repeat without its unit", {0xC3}, 3, RT_INVALID_DATA, {}},
      {"long count cut", {0x80}, 3, RT_INVALID_DATA, {}},
      {"unknown pattern", {0x40, 0x01, 0x01}, 3, RT_INVALID_DATA, {}},
      {"data ends before the row", {0x02, 1, 2}, 4, RT_INVALID_DATA, {}},
      {"zero counts consume but fill nothing", {0xC0, 5, 0x00, 0xC2, 6}, 2, RT_OK, {6, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes row(c.row_bytes, 0);
    u32 used = 0;
    EXPECT_EQ(RTDecompressRow(c.data.data(), static_cast<u32>(c.data.size()), 1, pattern.data(), 1,
                              row.data(), c.row_bytes, &used),
              c.status);
    // A refused row has no defined content here, so only good ones are compared.
    if (c.status == RT_OK) {
      EXPECT_EQ(row, c.row);
    }
  }
  // Ten pixels of one bit need 10 bits, rounded up to 2 bytes.
  EXPECT_EQ(RTRowBytes(10, 1), 2u);
  EXPECT_EQ(RTRowBytes(10, 8), 10u);
  EXPECT_EQ(RTRowBytes(10, 16), 20u);
}

// Negative numbers come back as their 32-bit two's complement, so "-1" and "4294967295" give the
// same value and the caller must know which was meant. The whole text has to be a number: a
// leading space, a trailing letter or a bare minus is refused.
TEST(RichTextRecords, DescriptionNumbersReadSignedOrUnsigned) {
  struct Case {
    const char* text;
    RTSTATUS status;
    u32 value;
  } cases[] = {
      {"10", RT_OK, 10},
      {"-2147483647", RT_OK, 0x80000001u},
      {"4294967295", RT_OK, 0xFFFFFFFFu},
      {"-1", RT_OK, 0xFFFFFFFFu},
      {"0", RT_OK, 0},
      {"", RT_INVALID_DATA, 0},
      {"-", RT_INVALID_DATA, 0},
      {"1a", RT_INVALID_DATA, 0},
      {" 1", RT_INVALID_DATA, 0},
      {"99999999999999999999999", RT_INVALID_DATA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Preset to a value no case expects, so a success that stores nothing is caught.
    u32 v = 12345;
    EXPECT_EQ(RTParseNumber(c.text, static_cast<u32>(std::strlen(c.text)), &v), c.status);
    if (c.status == RT_OK) {
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
