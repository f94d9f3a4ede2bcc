// Round trips through both sides of the engine: text converted into rich text as the inbound
// converter does it, then rendered as the outbound converter does it.
#include <string>
#include <vector>

#include "tests/conversion/cvs_inbound_fixture.h"

namespace {

// Sends text through two conversion sessions in turn and compares what comes out with what went
// in. Convert uses session_ to turn text into rich text records, and Render uses outbound_ to turn
// records into a part list and joins its text. SetUp has to configure both sessions first; some
// tests then change a setting on one or both for their own needs. The picture test calls the
// importer and the renderer directly, because Render keeps only text, and decodes the exported
// picture with ReadPcx.
class CvsRoundTripTest : public CvsSessionTest {
 protected:
  void SetUp() override {
    CvsSessionTest::SetUp();
    // The inbound converter's settings on this session.
    const u16 margins[6] = {0, 0, 75, 75, 1440, 1440};
    // The size argument counts bytes, not values: six 16-bit margins make 12.
    ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELPghDefMargins, sizeof margins, margins), 0u);
    const u32 zero = 0;
    ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELInbound32, 4, &zero), 0u);
    // The enriched text tests set this one to 3 after SetUp has run; the other tests convert with
    // the zero.
    ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELInbound33, 4, &zero), 0u);
    // The outbound converter's on a second one.
    ASSERT_EQ(gnCVSOpenSession(&outbound_), 0u);
    const u16 app_set = 256;
    const u32 export_pcx = 1;
    ASSERT_EQ(gnCVSSetConfig(outbound_, gnkCVSSELCharSetApp, sizeof app_set, &app_set), 0u);
    ASSERT_EQ(gnCVSSetConfig(outbound_, gnkCVSSELPghDefMargins, sizeof margins, margins), 0u);
    ASSERT_EQ(gnCVSSetConfig(outbound_, gnkCVSSELBitmapExport, 4, &export_pcx), 0u);
    // The size includes the path's terminating NUL, hence the + 1.
    ASSERT_EQ(gnCVSSetConfig(outbound_, gnkCVSSELWorkPath, static_cast<u32>(scratch_.size() + 1),
                             scratch_.c_str()),
              0u);
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion in SetUp failed, so the second session may never
    // have been opened.
    if (outbound_ != CVSHANDLE_NONE) {
      EXPECT_EQ(gnCVSCloseSession(outbound_), 0u);
    }
    // The base fixture goes last, the reverse of SetUp, so outbound_ is closed while what the base
    // set up still stands.
    CvsSessionTest::TearDown();
  }

  // The text parts the renderer makes of the records, joined (QMCS; ASCII reads as itself).
  std::string Render(const InBytes& records) {
    // The descriptor holds only the address of the vector's bytes, so records has to stay alive
    // until the render call returns.
    const CVSTextDescriptor in{CVS_DATA_MEMORY, static_cast<u32>(records.size()),
                               reinterpret_cast<std::uintptr_t>(records.data())};
    CVSHANDLE list = CVSHANDLE_NONE;
    // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which a function
    // that gives back a string cannot do.
    EXPECT_EQ(gnCVSRenderRichTextBody(outbound_, &in, 256, 0, &list), 0u);
    if (list == CVSHANDLE_NONE) return "";
    void* content = nullptr;
    EXPECT_EQ(gnCVSObjectLock(list, &content), 0u);
    const auto* view = static_cast<const CVSPartListView*>(content);
    std::string text;
    for (u16 i = 0; i < view->entries; ++i) {
      const CVSPartViewEntry& e = view->array[i];
      const bool text_part = e.style->partType == 10 || e.style->partType == 14;
      if (!text_part || e.data == nullptr) continue;
      const auto* p = reinterpret_cast<const char*>(e.data->data);
      // The length comes from the descriptor, so no terminating NUL is relied on. A text part kept
      // in a file is left out of the result.
      if (e.data->kind == CVS_DATA_MEMORY && p != nullptr) text.append(p, e.data->length);
    }
    // view and its entries point into the locked list, so unlocking waits until the text has been
    // copied out.
    gnCVSObjectUnlock(list);
    gnCVSObjectFree(list);
    return text;
  }

  // A failed conversion is recorded but does not end the test; whatever bytes came back are still
  // returned.
  InBytes Convert(const std::string& text, u32 format, u32 flags = 0) {
    u32 code = 0;
    InBytes bytes = InConvertText(
        session_, text, InStyle(format, 31, gnkCVSStyleOpeningParagraph, "non-mime text body"),
        flags, &code);
    EXPECT_EQ(code, 0u);
    return bytes;
  }

  CVSHANDLE outbound_ = CVSHANDLE_NONE;
};

// Splits at CR LF and keeps empty lines, but a line end at the very end adds no empty line after
// it: "a\r\n\r\nb" gives a, an empty line and b, while "a\r\n" gives just a.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
    lines.push_back(text.substr(start, at - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Words separated by single blanks, line ends counted as blanks.
std::string Words(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\r' || c == '\n';
    // Drops blanks at the start and all but the first of a run, so "a \r\nb" becomes "a b".
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST_F(CvsRoundTripTest, PlainTextLinesComeBackAsTheyWere) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a, b, an empty line, c", "a\r\nb\r\n\r\nc", {"a", "b", "", "c"}},
      {"leading blanks kept, trailing cut", "  a  \r\n   b", {"  a", "   b"}},
      {"two empty lines", "a\r\n\r\n\r\nb", {"a", "", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs twice, with and without the body-part header, and both ways must give the
    // same lines.
    EXPECT_EQ(Lines(Render(Convert(c.text, gnkCVSPartText))), c.lines);
    EXPECT_EQ(Lines(Render(Convert(c.text, gnkCVSPartText, gnkCVSConvNoPartHeader))), c.lines)
        << "without the body-part header";
  }
}

TEST_F(CvsRoundTripTest, AnEnrichedParagraphCrossingABlockIsRenderedOnceAndWhole) {
  // The second paragraph runs across the first 0x4000-byte block (8192 units).
  std::string first, second, second_shown, third;
  for (int i = 0; i < 1000; ++i) first += "first ";
  // The first paragraph has 6000 characters and each of these 200 repeats has 25, so after the two
  // line ends the second runs from 6004 to 11004, across the edge at 8192.
  for (int i = 0; i < 200; ++i) {
    second += "second <bold>bold</bold> ";
    second_shown += "second bold ";
  }
  for (int i = 0; i < 80; ++i) third += "third ";
  const u32 grouping = 3;
  ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELInbound33, 4, &grouping), 0u);
  const std::string rendered =
      Words(Render(Convert(first + "\r\n\r\n" + second + "\r\n\r\n" + third, gnkCVSPartEnriched)));
  // Words evens out blanks and line ends, so the comparison is about which words come and in what
  // order. A piece lost or repeated at the block edge still shows.
  const std::string expected = Words(first) + " " + Words(second_shown) + " " + Words(third);
  EXPECT_EQ(rendered, expected);
}

TEST_F(CvsRoundTripTest, EnrichedOutputReadsBackAsWhatItWasMadeOf) {
  // Enriched text read in, rendered as enriched markup, read in again: fonts, alignment,
  // paragraphs and '<' survive, and the plain text stays the same.
  const char* cases[] = {
      "<bold>a</bold> b\r\n\r\n<italic>c</italic> <underline>d</underline>",
      "<superscript>up</superscript> <subscript>down</subscript>",
      "a <<b <bigger>big</bigger> <smaller>small</smaller>",
      "<flushright>right</flushright>\r\n\r\nleft\r\n\r\n\r\nafter two",
  };
  const u32 grouping = 3;
  ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELInbound33, 4, &grouping), 0u);
  // Markup is switched on for a single rendering and then set back to 0, so that the plain Render
  // calls in the loop below give text without tags.
  auto render_enriched = [&](const InBytes& records) {
    const u32 enriched = 2, plain = 0;
    EXPECT_EQ(gnCVSSetConfig(outbound_, gnkCVSSELMarkup, 4, &enriched), 0u);
    const std::string text = Render(records);
    EXPECT_EQ(gnCVSSetConfig(outbound_, gnkCVSSELMarkup, 4, &plain), 0u);
    return text;
  };
  // In enriched text a doubled '<' stands for one literal '<', so the renderer has to write it
  // doubled for the reader to get it back.
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // The reader takes the closing alignment tag for a paragraph's end: from the second
    // rendering on the markup stays the same.
    const InBytes first = Convert(text, gnkCVSPartEnriched);
    const InBytes second = Convert(render_enriched(first), gnkCVSPartEnriched);
    const std::string markup = render_enriched(second);
    EXPECT_EQ(render_enriched(Convert(markup, gnkCVSPartEnriched)), markup);
    EXPECT_EQ(Render(second), Render(first));
  }
}

// Every colour and attribute class through both sides: a run in that font rendered with style
// codes, the rendered text read in with style codes, gives a run in the same colour and class
// (colour 15 comes back as 14: the renderer's codes for the two are the same).
TEST_F(CvsRoundTripTest, StyleCodesTheRendererWritesReadBackAsTheirColourAndClass) {
  // Both sessions need the setting: the outbound one to write the codes, the inbound one to take
  // them as fonts instead of text.
  const u32 codes = 1;
  ASSERT_EQ(gnCVSSetConfig(outbound_, gnkCVSSELStyleCodes, 4, &codes), 0u);
  ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELStyleCodes, 4, &codes), 0u);
  for (u8 colour = 0; colour < 16; ++colour) {
    for (u8 cls = 0; cls < 8; ++cls) {
      SCOPED_TRACE(std::to_string(colour) + "/" + std::to_string(cls));
      RTWRITER records;
      RTWriteParagraph(&records);
      RTWriteText(&records, RT_FONT_PLAIN, "a", 1);
      // The plain letters on both sides make the renderer change into this font and out of it
      // again, so codes are needed before and after the x.
      RTWriteText(&records, RTFontWord(RT_FACE_DEFAULT, cls, colour, 10), "x", 1);
      RTWriteText(&records, RT_FONT_PLAIN, "b", 1);
      ASSERT_EQ(records.status, RT_OK);
      const std::string rendered = Render(InBytes(records.bytes.begin(), records.bytes.end()));
      // The text check below counts from the first character, so the body-part header is left off.
      const InBytes back = Convert(rendered, gnkCVSPartText, gnkCVSConvNoPartHeader);
      RTREADER reader;
      ASSERT_EQ(RTReaderInit(&reader, back.data(), static_cast<u32>(back.size()), 0), RT_OK);
      // Stays 0 if no run holds the x, which would pass for colour 0 and class 0; the text check
      // catches that case.
      u32 font_of_x = 0;
      std::string text;
      for (bool end = false;;) {
        RTRECORD r{};
        ASSERT_EQ(RTReadRecord(&reader, &r, &end), RT_OK);
        // At the end there is no record to look at, so this comes before r is used.
        if (end) break;
        RTTEXT t{};
        if (r.signature != RT_TEXT || RTGetText(r, &t) != RT_OK) continue;
        const std::string piece(reinterpret_cast<const char*>(t.text), t.length);
        if (piece.find('x') != std::string::npos) font_of_x = t.font;
        text += piece;
      }
      EXPECT_EQ(text.substr(0, 3), "axb") << "the codes themselves are gone: " << rendered;
      // The shift binds tighter than the mask: bits 16 to 23 are the colour, bits 8 to 15 the
      // class. Colour 5 with class 3 reads as 5 here and 3 below.
      EXPECT_EQ(font_of_x >> 16 & 0xFF, colour == 15 ? 14u : colour) << rendered;
      EXPECT_EQ(font_of_x >> 8 & 0xFF, cls) << rendered;
    }
  }
}

}  // namespace

namespace {

// The rows of a PCX file (RLE, one plane), and its header's x-max, y-max and bytes per line.
struct PcxRead {
  u16 xmax = 0, ymax = 0, bytes_per_line = 0;
  std::vector<std::vector<u8>> rows;
};
// Gives zeros and no rows for a file shorter than the 128-byte header, so a missing export fails
// the comparisons instead of being read out of range.
PcxRead ReadPcx(const InBytes& file) {
  PcxRead p;
  if (file.size() < 128) return p;
  p.xmax = static_cast<u16>(file[8] | file[9] << 8);
  p.ymax = static_cast<u16>(file[10] | file[11] << 8);
  p.bytes_per_line = static_cast<u16>(file[66] | file[67] << 8);
  std::size_t pos = 128;
  // y-max is the last row's index, so a y-max of 1 means two rows. The counter is wider than 16
  // bits because one of the same width could never pass 65535.
  for (u32 y = 0; y <= p.ymax; ++y) {
    std::vector<u8> row;
    while (row.size() < p.bytes_per_line && pos < file.size()) {
      const u8 b = file[pos++];
      // The low six bits are the repeat count of the byte that follows. A run is not cut at the
      // row's end, so one that is too long shows as a row of the wrong size.
      if (b >= 0xC0 && pos < file.size()) {
        row.insert(row.end(), b & 0x3F, file[pos++]);
      } else {
        row.push_back(b);
      }
    }
    p.rows.push_back(row);
  }
  return p;
}

TEST_F(CvsRoundTripTest, ATenByTwoMonochromePcxComesBackTheSame) {
  // The picture: 10 x 2 pixels, 1 bit, 2 bytes a line.
  InBytes pcx(128, 0);
  pcx[0] = 0x0A;
  pcx[1] = 5;
  pcx[2] = 1;
  pcx[3] = 1;
  // The maxima are inclusive: 9 and 1 describe 10 by 2 pixels.
  pcx[8] = 9;
  pcx[10] = 1;
  pcx[65] = 1;
  // Ten 1-bit pixels need two bytes, the last six bits being padding.
  pcx[66] = 2;
  // FF and C0 have both top bits set and would read as counts, so each is written as a run of one;
  // AA and 80 stand for themselves.
  const InBytes rows = {0xC1, 0xFF, 0xC1, 0xC0, 0xAA, 0x80};  // FF C0, AA 80
  pcx.insert(pcx.end(), rows.begin(), rows.end());
  const CVSTextDescriptor input{CVS_DATA_MEMORY, static_cast<u32>(pcx.size()),
                                reinterpret_cast<std::uintptr_t>(pcx.data())};
  CVSTextDescriptor imported{};
  ASSERT_EQ(cvsPictureImport(session_, &input, CVS_PICTURE_PCX, CVS_PICTURE_BYTES, &imported), 0u);
  void* address = nullptr;
  // Unlike the input's, this descriptor's data is a memory handle and has to be locked to get an
  // address.
  ASSERT_EQ(cvsMemLock(static_cast<CMHANDLE>(imported.data), &address), 0u);
  const auto* p = static_cast<const u8*>(address);
  InBytes records = {0x81, 0x02};  // a paragraph, then the picture's records
  // The first two imported bytes are replaced by the paragraph record. The copy is made before the
  // handle is unlocked and freed.
  records.insert(records.end(), p + 2, p + imported.length);
  cvsMemUnlock(static_cast<CMHANDLE>(imported.data));
  cvsMemFree(static_cast<CMHANDLE>(imported.data));

  const CVSTextDescriptor in{CVS_DATA_MEMORY, static_cast<u32>(records.size()),
                             reinterpret_cast<std::uintptr_t>(records.data())};
  CVSHANDLE list = CVSHANDLE_NONE;
  const u32 code = gnCVSRenderRichTextBody(outbound_, &in, 256, 0, &list);
  // Has to come before the assertion, or a renderer without bitmap export would fail the test
  // instead of skipping it.
  if (code == gnkCVSErrNotImplemented) GTEST_SKIP() << "the renderer's bitmap export is not built";
  ASSERT_EQ(code, 0u);
  void* content = nullptr;
  ASSERT_EQ(gnCVSObjectLock(list, &content), 0u);
  const auto* view = static_cast<const CVSPartListView*>(content);
  InBytes exported;
  for (u16 i = 0; i < view->entries; ++i) {
    const CVSPartViewEntry& e = view->array[i];
    if (e.style->partType != CVS_PICTURE_PCX || e.data == nullptr) continue;
    const auto* d = reinterpret_cast<const char*>(e.data->data);
    // For a file the part's data is the path; otherwise it is the picture itself.
    exported = e.data->kind == CVS_DATA_FILE ? CvsReadFile(d)
                                             : InBytes(d, d + e.data->length);
  }
  gnCVSObjectUnlock(list);
  gnCVSObjectFree(list);
  const PcxRead back = ReadPcx(exported);
  EXPECT_EQ(back.xmax, 9);
  EXPECT_EQ(back.ymax, 1);
  EXPECT_EQ(back.bytes_per_line, 2);
  EXPECT_EQ(back.rows, (std::vector<std::vector<u8>>{{0xFF, 0xC0}, {0xAA, 0x80}}));
}

}  // namespace
