// Enriched text into rich text: line ends, tags and their fonts, paragraph definitions,
// colours, and paragraphs that cross the 0x4000-byte blocks the text is read in.
#include <string>
#include <vector>

#include "tests/conversion/cvs_inbound_fixture.h"

namespace {

// Converts enriched text in a session and compares the rich text records that come out. Bytes runs
// one conversion with the settings made in SetUp, and Records turns its result into readable lines
// without the opening ones. The first tests compare those lines exactly for short inputs. The
// later ones use inputs longer than one read block of 8192 two-byte units and compare just the
// joined text or the number of paragraphs, since a block end must not show in either.
class CvsEnrichedTest : public CvsSessionTest {
 protected:
  void SetUp() override {
    CvsSessionTest::SetUp();
    // The inbound converter's settings for enriched text.
    const u16 margins[6] = {0, 0, 75, 75, 1440, 1440};
    // The margins go in as one value of 12 bytes, six 16-bit numbers, while the settings made
    // through SetU32 take 4 bytes each.
    ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELPghDefMargins, sizeof margins, margins), 0u);
    SetU32(gnkCVSSELInbound32, 0);
    SetU32(gnkCVSSELInbound33, 3);
    SetU32(gnkCVSSELMarkup, 2);
  }
  void SetU32(u32 selector, u32 value) {
    ASSERT_EQ(gnCVSSetConfig(session_, selector, 4, &value), 0u);
  }
  // A caller that passes retcode checks the code itself; without it a non-zero code fails the test
  // here.
  InBytes Bytes(const std::string& text, u32 flags = gnkCVSConvNoPartHeader, u32* retcode = nullptr,
                u16* retkind = nullptr) {
    u32 code = 0;
    const CVSStyleRecord style =
        InStyle(gnkCVSPartEnriched, 31, gnkCVSStyleOpeningParagraph, "enriched body");
    InBytes bytes = InConvertText(session_, text, style, flags, &code, retkind);
    if (retcode != nullptr) {
      *retcode = code;
    } else {
      EXPECT_EQ(code, 0u);
    }
    return bytes;
  }
  // The records after the opening paragraph and its definition.
  std::vector<std::string> Records(const std::string& text) {
    std::vector<std::string> all = InRecords(Bytes(text));
    // EXPECT is used because ASSERT cannot return from a function that has a result. A list that
    // is too short is handed back whole, since begin() + 3 would lie past its end.
    EXPECT_GE(all.size(), 3u);
    if (all.size() < 3) return all;
    return std::vector<std::string>(all.begin() + 3, all.end());
  }
};

using Lines = std::vector<std::string>;

TEST_F(CvsEnrichedTest, LineEndsTagsAndLiteralsBecomeRunsAndParagraphs) {
  struct Case {
    const char* name;
    std::string text;
    // In a text line the hexadecimal number is the font: <bold> adds 0x100, italics 0x200 and
    // <underline> 0x400, <bigger> and <smaller> turn the leading 0A into 0C and 08, and <fixed>
    // turns the last 01 into 04. 81 is a paragraph, def a paragraph definition and ref a use of
    // one.
    Lines records;
  };
  // A run of n line ends gives n - 1 paragraphs: one is a blank, two give one 81, three give two.
  const Case cases[] = {
      {"bold, then a paragraph break", "<bold>x</bold>\r\n\r\ny",
       {"text 0A000101 x", "81", "text 0A000001 y"}},
      {"one line end is a blank", "a\r\nb", {"text 0A000001 a b"}},
      {"three line ends are two breaks", "a\r\n\r\n\r\nb",
       {"text 0A000001 a", "81", "81", "text 0A000001 b"}},
      {"LF alone is ignored", "a\nb", {"text 0A000001 ab"}},
      {"<< is one <", "a<<b", {"text 0A000001 a<b"}},
      {"a < b stays text", "a < b", {"text 0A000001 a < b"}},
      {"a name with a blank is text", "<a b>c", {"text 0A000001 <a b>c"}},
      {"an unknown closing tag has no effect", "</unknown>x", {"text 0A000001 x"}},
      {"the closing form of << is unknown, not a failure", "</lt>x", {"text 0A000001 x"}},
      {"colour ignored without style mode 3, its parameter hidden",
       "<color><param>red</param>z</color>", {"text 0A000001 z"}},
      {"a tag the input leaves open is text", "ab<bold", {"text 0A000001 ab<bold"}},
      {"and so is one left open behind a paragraph break", "a\r\n\r\nb<bold",
       {"text 0A000001 a", "81", "text 0A000001 b<bold"}},
      {"sizes, fixed face, underline", "<bigger>a</bigger><smaller><fixed>b</fixed></smaller>"
       "<underline>c</underline>",
       {"text 0C000001 a", "text 08000004 b", "text 0A000401 c"}},
      {"breaks then an alignment tag are one boundary", "a\r\n\r\n<center>b</center>",
       {"text 0A000001 a", "81", "def 5 align 3 left 1440 first 1440", "ref 5",
        "text 0A000001 b", "81", "ref 4"}},
      {"a quotation indents and switches italics over, italic tags inverted inside",
       "<excerpt><italic>x</italic>q</excerpt>y",
       {"81", "def 5 align 0 left 1800 first 1800", "ref 5", "text 0A000001 x",
        "text 0A000201 q", "81", "ref 4", "text 0A000001 y"}},
      {"indentation before the text moves both margins, inside it the left one",
       "\r\n\r\n<indent>a</indent>\r\n\r\nb<indent>c",
       {"81", "def 5 align 0 left 1800 first 1800", "ref 5", "text 0A000001 a", "81",
        "def 6 align 0 left 1800 first 1440", "ref 6", "text 0A000001 bc"}},
  };
  // New definitions are numbered from 5, as the opening paragraph uses 4, and closing a tag refers
  // to 4 again instead of defining it anew. Indentation adds 360 to 1440, giving 1800; opened in
  // the middle of a paragraph it leaves the first line at 1440.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Records(c.text), c.records);
  }
}

TEST_F(CvsEnrichedTest, ColourTagsTakeEffectWithStyleMode3) {
  SetU32(gnkCVSSELStyleCodes, 3);
  // The colour sits in the second byte of the font, 02 for red, and the closing tag brings it back
  // to 00.
  EXPECT_EQ(Records("<color><param>red</param>z</color>w"), (Lines{"text 0A020001 z",
                                                                   "text 0A000001 w"}));
  // The name is matched without regard to case or to the blank before it, and a colour left open
  // lasts to the end.
  EXPECT_EQ(Records("<color><param> Blue</param>z"), (Lines{"text 0A040001 z"}));
  // A name that is not known leaves the colour at 00, but its parameter is still hidden.
  EXPECT_EQ(Records("<color><param>nocolour</param>z"), (Lines{"text 0A000001 z"}));
}

// The texts of the paragraphs, in order: the runs between paragraph records joined.
std::vector<std::string> Paragraphs(const InBytes& bytes) {
  // Begins with one empty text for whatever precedes the first paragraph record, so the list is
  // one longer than the number of those records.
  std::vector<std::string> paragraphs(1);
  RTREADER reader;
  RTReaderInit(&reader, bytes.data(), static_cast<u32>(bytes.size()), 0);
  for (bool end = false;;) {
    RTRECORD r{};
    // A record that cannot be read ends the loop just as the end does, so a damaged stream shows
    // up as missing text in the comparison.
    if (RTReadRecord(&reader, &r, &end) != RT_OK || end) break;
    RTTEXT t{};
    if (r.signature == RT_PARAGRAPH) paragraphs.emplace_back();
    if (r.signature == RT_TEXT && RTGetText(r, &t) == RT_OK) {
      paragraphs.back().append(reinterpret_cast<const char*>(t.text), t.length);
    }
  }
  return paragraphs;
}

TEST_F(CvsEnrichedTest, ParagraphsCrossingTheReadBlocksAppearOnceAndWhole) {
  // Paragraphs of 3000 characters: the second crosses the first 0x4000-byte block (8192
  // units) and the fifth the second.
  std::string text;
  std::vector<std::string> expected = {"", ""};  // before the opening paragraph; its text
  for (int p = 0; p < 6; ++p) {
    // Built from whole pieces of 18 characters, so no tag is cut: 167 pieces give 3006 characters.
    // The paragraph's number in each piece reveals text that is lost, doubled or out of place.
    std::string paragraph;
    while (paragraph.size() < 3000) paragraph += "p" + std::to_string(p) + " <bold>w</bold> ";
    text += paragraph + "\r\n\r\n";
    std::string shown;
    for (std::size_t i = 0; i < paragraph.size(); ++i) {
      // Skips one less than the tag's length, as the loop's own increment takes the last
      // character.
      if (paragraph.compare(i, 6, "<bold>") == 0) i += 5;
      else if (paragraph.compare(i, 7, "</bold>") == 0) i += 6;
      else shown += paragraph[i];
    }
    // The first paragraph fills the slot kept for the opening paragraph; the others each start a
    // new one.
    if (p == 0) expected.back() = shown;
    else expected.push_back(shown);
  }
  // The line ends at the very end are dropped: no paragraph follows them.
  for (u32 flags : {gnkCVSConvNoPartHeader, gnkCVSConvNoPartHeader | gnkCVSConvToFile}) {
    SCOPED_TRACE(flags);
    // A result in memory and one in a file have to hold the same paragraphs.
    EXPECT_EQ(Paragraphs(Bytes(text, flags)), expected);
  }
}

TEST_F(CvsEnrichedTest, LongInputsWithoutBreaksOrWithManyRunsLoseNothing) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
    u32 paragraphs;  // paragraph records after the opening one
  };
  // At 4 units a piece the 3000 pieces take 12000 units, so this input crosses a block end as well
  // as the record limit.
  std::string many_runs, many_runs_shown;
  for (int i = 0; i < 3000; ++i) {
    many_runs += "<u>x";  // an unknown tag and a text: 2 runs in 4 units
    many_runs_shown += "x";
  }
  std::string breaks;
  // 10000 units of nothing but line ends: the block end falls inside the run, which must still
  // count as one run and give 4999 paragraphs.
  for (int i = 0; i < 5000; ++i) breaks += "\r\n";
  // In the last case the 8190 letters leave room for two more units, so the first block ends after
  // "<b" and the rest of the tag comes with the second.
  const Case cases[] = {
      {"one paragraph of 20000 characters", std::string(20000, 'a'), std::string(20000, 'a'), 0},
      // 3000 text runs: the split rule opens a paragraph after every 900 records.
      {"6000 runs in one paragraph", many_runs, many_runs_shown, 3},
      {"5000 line ends", "a" + breaks + "b", "ab", 4999},
      {"a tag cut by the block end", std::string(8190, 'c') + "<bold>d</bold>",
       std::string(8190, 'c') + "d", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InBytes bytes = Bytes(c.text);
    EXPECT_EQ(InJoinedText(bytes), c.shown);
    u32 paragraphs = 0;
    for (const std::string& r : InRecords(bytes)) paragraphs += r == "81" ? 1 : 0;
    // The opening paragraph is an 81 as well, hence the one added.
    EXPECT_EQ(paragraphs, c.paragraphs + 1);
  }
}

// What the converter shows of a text, blanks and line ends aside: the text without its tags
// and parameters, "<<" as "<".
std::string ShownCharacters(const std::string& text) {
  std::string shown;
  // The order of the checks matters: a parameter hides its content too, and "<<" is a character,
  // so both have to be tried before a plain tag.
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 7, "<param>") == 0) {
      const std::size_t end = text.find("</param>", i);
      // A parameter that is never closed hides the whole rest of the text.
      if (end == std::string::npos) break;
      i = end + 8;
      continue;
    }
    if (text.compare(i, 2, "<<") == 0) {
      shown += '<';
      i += 2;
      continue;
    }
    if (text[i] == '<') {
      std::size_t end = text.find('>', i);
      i = end + 1;
      continue;
    }
    const char c = text[i++];
    // Line ends turn into blanks or paragraph records depending on their number, so they are left
    // out here and blanks are left out of the converted text too.
    if (c != ' ' && c != '\r' && c != '\n') shown += c;
  }
  return shown;
}

// The block end swept across tags, line ends and paragraph starts: whatever it cuts, every
// character is shown once, in its place.
TEST_F(CvsEnrichedTest, EveryCharacterAroundABlockEndIsShownOnce) {
  std::string tags;
  // 200 pieces of 15 characters, 3000 in all, with a changing digit that gives away a piece lost
  // or repeated.
  for (int i = 0; i < 200; ++i) tags += "<bold>w" + std::to_string(i % 10) + "</bold>";
  struct Case {
    const char* name;
    std::string before, after;  // around a padding of x
  };
  const Case cases[] = {
      {"a paragraph tag at the start, tags, then text over the block end",
       "<center>" + tags, "y<italic>z</italic>"},
      {"a character tag cut", "", "<bold>y</bold>" + std::string(100, 'z')},
      {"a paragraph break, then a paragraph tag cut", "",
       "\r\n\r\n<center>c</center>" + std::string(100, 'z')},
      {"a literal <", "a\r\n\r\n", "<<" + std::string(100, 'y')},
      {"a quotation left open over the block end", "<excerpt>" + tags, "\r\n\r\n\r\nb"},
      {"line ends at the block end", tags, "\r\n\r\n\r\n\r\n<indent>b</indent>"},
      {"a parameter over the block end", "",
       "<param>hidden</hidden</param>" + std::string(100, 'z')},
      {"a parameter left open", "", "<param>never shown\r\n\r\n" + tags},
  };
  for (const Case& c : cases) {
    // The text after the padding starts at unit end, from 8168 to 8196. The block end at 8192 thus
    // falls up to 24 units into that text, or up to 4 units before it.
    for (u32 end = 8192 - 24; end <= 8192 + 4; ++end) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(end));
      // The check keeps the unsigned subtraction from wrapping should the leading text be longer
      // than end.
      const std::size_t pad = end > c.before.size() ? end - c.before.size() : 0;
      const std::string text = c.before + std::string(pad, 'x') + c.after;
      std::string shown;
      for (char ch : InJoinedText(Bytes(text))) {
        if (ch != ' ' && ch != '\0') shown += ch;
      }
      // ASSERT stops at the first difference; 8 cases at 29 positions could otherwise report the
      // same fault over and over.
      ASSERT_EQ(shown, ShownCharacters(text));
    }
  }
}

}  // namespace
