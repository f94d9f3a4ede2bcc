// Plain text into rich text through gnCVSConvertTextToRichText: lines, paragraphs and their
// definitions, runs cut at 512 units, style codes, and the entries' argument checks.
#include <string>
#include <vector>

#include "conversion/cvsattr.h"
#include "platform/charset/charset.h"
#include "tests/conversion/cvs_inbound_fixture.h"

namespace {

class CvsPlainTest : public CvsSessionTest {
 protected:
  // The base class runs first because the settings need its session_. Selector 32 is the line mode
  // and 33 the grouping; 0 for both gives hard lines, and tests that want reflowing raise the
  // grouping themselves.
  void SetUp() override {
    CvsSessionTest::SetUp();
    // The inbound converter's settings for plain text.
    const u16 margins[6] = {0, 0, 75, 75, 1440, 1440};
    ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELPghDefMargins, sizeof margins, margins), 0u);
    SetU32(gnkCVSSELInbound32, 0);
    SetU32(gnkCVSSELInbound33, 0);
  }
  // A failed assertion here leaves only this helper; the calling test records the failure and goes
  // on.
  void SetU32(u32 selector, u32 value) {
    ASSERT_EQ(gnCVSSetConfig(session_, selector, 4, &value), 0u);
  }
  // The records of a plain-text body without its body-part header.
  std::vector<std::string> Convert(const std::string& text, u32 flags = gnkCVSConvNoPartHeader) {
    u32 code = 0;
    const InBytes bytes = InConvertText(session_, text, Style(), flags, &code);
    EXPECT_EQ(code, 0u);
    return InRecords(bytes);
  }
  // The raw bytes of the same conversion as Convert, for tests that join the runs or read the
  // records themselves.
  InBytes Bytes(const std::string& text, u32 flags = gnkCVSConvNoPartHeader) {
    u32 code = 0;
    InBytes bytes = InConvertText(session_, text, Style(), flags, &code);
    EXPECT_EQ(code, 0u);
    return bytes;
  }
  // A text part in character set 31 whose flag asks for an opening paragraph; that flag is why the
  // expected records start with kOpening.
  static CVSStyleRecord Style() {
    return InStyle(gnkCVSPartText, 31, gnkCVSStyleOpeningParagraph, "non-mime text body");
  }
};

// The three records that open a body: a paragraph, its definition and the reference to it. The
// opening definition has number 4, so the next one a test provokes is number 5.
const std::string kOpening[] = {"81", "def 4 align 0 left 1440 first 1440", "ref 4"};

// Puts the opening records before a case's own, so that the cases list just what their text adds.
// An empty list stands for a body with no text.
std::vector<std::string> Opened(std::vector<std::string> rest) {
  std::vector<std::string> all(std::begin(kOpening), std::end(kOpening));
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

TEST_F(CvsPlainTest, LinesBecomeHardLinesAndABlankLineClosesTheParagraph) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> records;
  };
  // Inside a run \0 marks a hard line. In the first case a and b share a run, the empty line turns
  // into the paragraph record 81, and c starts a new run. A body with text ends in an empty run;
  // the empty body has none.
  const Case cases[] = {
      {"the four lines a, b, empty, c", "a\r\nb\r\n\r\nc",
       Opened({"text 0A000004 a\\0b\\0", "81", "text 0A000004 c", "text 0A000004 "})},
      {"trailing blanks cut, leading blanks kept", "  a  \r\n b",
       Opened({"text 0A000004   a\\0 b", "text 0A000004 "})},
      {"a last line with its line end closes with a paragraph", "a\r\n",
       Opened({"text 0A000004 a", "81", "text 0A000004 "})},
      {"two blank lines: one paragraph each", "a\r\n\r\n\r\nb",
       Opened({"text 0A000004 a\\0", "81", "81", "text 0A000004 b", "text 0A000004 "})},
      {"a lone LF is text, not a line end", "a\nb",
       Opened({"text 0A000004 a\\x0Ab", "text 0A000004 "})},
      {"nothing: only the opening", "", Opened({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(c.text), c.records);
  }
}

TEST_F(CvsPlainTest, TheBodyPartHeaderComesBeforeTheTextAndOnlyWhenAsked) {
  const std::vector<std::string> with = Convert("a\r\nb", 0);
  // Guards the fixed indexes below, the highest of which is 9.
  ASSERT_GE(with.size(), 10u);
  // The 12 characters include the blank after 13, so a longer number starting with 13 would not
  // match.
  EXPECT_EQ(with[3].substr(0, 12), "region 1 13 ");
  EXPECT_EQ(with[8], "81");
  EXPECT_EQ(with[9], "text 0A000004 a\\0b");
  const std::vector<std::string> without = Convert("a\r\nb");
  EXPECT_EQ(without, Opened({"text 0A000004 a\\0b", "text 0A000004 "}));
}

TEST_F(CvsPlainTest, LongLinesAreCutIntoRunsOfAtMost512AtWordBoundaries) {
  struct Case {
    const char* name;
    std::string text;
  };
  std::string words;
  while (words.size() < 1500) words += "word" + std::to_string(words.size() % 97) + " ";
  // Blanks at the end of a line are cut by the conversion, so a closing blank would make the
  // joined text differ from the input.
  words.pop_back();
  const Case cases[] = {
      {"600 characters without a blank", std::string(600, 'x')},
      {"words over 1500 characters", words},
      {"20000 characters without a blank", std::string(20000, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u32 runs = 0, longest = 0;
    const std::string joined = InJoinedText(Bytes(c.text), &runs, &longest);
    EXPECT_EQ(joined, c.text);
    EXPECT_LE(longest, 512u);
    // The length divided by 512, rounded up, is the least number of runs: 600 characters need (600
    // + 511) / 512 = 2 and 20000 need 40.
    EXPECT_GE(runs, (c.text.size() + 511) / 512);
  }
  // Cut at a word boundary: every run but the last ends in a blank.
  const InBytes bytes = Bytes(words);
  RTREADER reader;
  RTReaderInit(&reader, bytes.data(), static_cast<u32>(bytes.size()), 0);
  std::vector<std::string> texts;
  for (bool end = false;;) {
    RTRECORD r{};
    if (RTReadRecord(&reader, &r, &end) != RT_OK || end) break;
    RTTEXT t{};
    // Empty runs are left out. The body closes with one, and counting it would make the true last
    // run, which need not end in a blank, look like an inner one.
    if (r.signature == RT_TEXT && RTGetText(r, &t) == RT_OK && t.length > 0) {
      texts.emplace_back(reinterpret_cast<const char*>(t.text), t.length);
    }
  }
  // At least 1499 characters in runs of at most 512 need three runs. With fewer the loop below
  // could pass without checking a cut.
  ASSERT_GE(texts.size(), 3u);
  // i + 1 < size() leaves out the last run and cannot underflow when the list is empty; back() is
  // valid because empty runs were skipped.
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_EQ(texts[i].back(), ' ');
}

TEST_F(CvsPlainTest, ManyLinesSpanBlocksAndFileInputReadsInChunksWithoutLoss) {
  struct Case {
    const char* name;
    int lines;
    int width;
  };
  // 4500 lines: three blocks of at most 2000 lines; 1500 long lines: one block, but several
  // 0x8000-byte chunks when the working text is a file.
  for (const Case& c : {Case{"4500 short lines", 4500, 5}, Case{"1500 long lines", 1500, 40}}) {
    SCOPED_TRACE(c.name);
    std::string text, expected;
    for (int i = 0; i < c.lines; ++i) {
      // Each line starts with its own number, so a lost, doubled or swapped line changes the
      // joined text.
      const std::string line = std::to_string(i) + " " + std::string(c.width, 'a' + i % 26);
      text += line + "\r\n";
      expected += line;
    }
    text += "end";
    expected += "end";
    // Drops the NULs that stand for hard lines. What remains is the plain text, which can be
    // compared even where the breaks at block edges are not the same.
    auto without_breaks = [](const std::string& s) {
      std::string out;
      for (char ch : s) {
        if (ch != '\0') out += ch;
      }
      return out;
    };
    const InBytes memory = Bytes(text);
    EXPECT_EQ(without_breaks(InJoinedText(memory)), expected);
    u16 kind = 0;
    u32 code = 0;
    const InBytes file = InConvertText(session_, text, Style(),
                                       gnkCVSConvNoPartHeader | gnkCVSConvToFile, &code, &kind);
    ASSERT_EQ(code, 0u);
    EXPECT_EQ(kind, CVS_DATA_FILE);
    const std::string joined = InJoinedText(file);
    EXPECT_EQ(without_breaks(joined), expected);
    // Below 2000 lines there is a single block, so the hard lines must agree as well and the
    // joined texts are compared with their breaks.
    if (c.lines < 2000) {
      EXPECT_EQ(joined, InJoinedText(memory)) << "chunks join into the same lines";
    }
    EXPECT_LE(CvsListDirectory(scratch_).size(), 1u) << "no temporary file is left behind";
  }
}

TEST_F(CvsPlainTest, GroupingRulesSetMarginsAndAlignmentFromTheLines) {
  SetU32(gnkCVSSELInbound33, 3);
  struct Case {
    const char* name;
    std::string text;
    const char* definition;  // the first written after the opening one, or ""
  };
  // The pairs sit on both sides of a limit: seven hyphens against six, three blanks after a letter
  // against three after a full stop. The indented line moves the margin from 1440 by 4 * 142 = 568
  // to 2008.
  const Case cases[] = {
      {"seven hyphens: not reflowable, wide", "Some words ------- here.", "def 5 align 4"},
      {"six hyphens: reflowable, left", "Some words ------ here.", ""},
      {"indented by 4: margins 4 x 142 further in", "    Some text that reflows.",
       "def 5 align 0 left 2008 first 2008"},
      {"three blanks after a full stop keep it reflowable", "One.   Two words here.", ""},
      {"three blanks after a letter do not", "One   two words here.", "def 5 align 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> records = Convert(c.text);
    std::string found;
    // Starts behind the three opening records, whose own definition would otherwise be found
    // first.
    for (std::size_t i = 3; i < records.size(); ++i) {
      if (records[i].rfind("def", 0) == 0) {
        found = records[i];
        break;
      }
    }
    EXPECT_EQ(found.substr(0, std::string(c.definition).size()), c.definition);
    // An empty prefix matches any string, so the comparison above proves nothing for these cases;
    // this one demands that no further definition was written.
    if (std::string(c.definition).empty()) {
      EXPECT_EQ(found, "");
    }
  }
}

TEST_F(CvsPlainTest, StyleCodesChangeTheFontOfTheRunsThatFollow) {
  SetU32(gnkCVSSELStyleCodes, 1);
  // ^C7C is a code of four characters: it is taken out of the text and changes the font from
  // 0A000004 to 0A020004 for what follows, the closing empty run included. ^^ stands for one
  // caret.
  EXPECT_EQ(Convert("x^C7Cy^^z"),
            Opened({"text 0A000004 x", "text 0A020004 y^z", "text 0A020004 "}));
  SetU32(gnkCVSSELStyleCodes, 0);
  // With selector value 0 the same characters remain text and the font stays as it was.
  EXPECT_EQ(Convert("x^C7Cy"), Opened({"text 0A000004 x^C7Cy", "text 0A000004 "}));
}

TEST_F(CvsPlainTest, SeparateStyleRunsAreMergedAsCodesWithStyleMode2) {
  SetU32(gnkCVSSELStyleCodes, 2);
  const std::string text = "abcde";
  const CVSTextDescriptor input{CVS_DATA_MEMORY, 5, reinterpret_cast<std::uintptr_t>(text.data())};
  // Each pair is a length and a colour code, and the lengths 2 and 3 add up to the 5 characters of
  // the input.
  const u8 runs[] = {2, 0x7C, 3, 0x70};  // "ab" in colour code 7C, "cde" back to the default
  const CVSTextDescriptor style_runs{CVS_DATA_MEMORY, sizeof runs,
                                     reinterpret_cast<std::uintptr_t>(runs)};
  const CVSStyleRecord style = Style();
  CVSHANDLE result = CVSHANDLE_NONE;
  ASSERT_EQ(gnCVSConvertTextToRichText(session_, &input, &style_runs, &style,
                                       gnkCVSConvNoPartHeader, &result),
            0u);
  // The first code comes before any text, so an empty run in the opening font precedes "ab". 7C
  // gives the same font here as ^C7C does inside a text.
  EXPECT_EQ(InRecords(InResultBytes(result)),
            Opened({"text 0A000004 ", "text 0A020004 ab", "text 0A000004 cde",
                    "text 0A000004 "}));
  // With another style mode the runs are not merged.
  SetU32(gnkCVSSELStyleCodes, 1);
  ASSERT_EQ(gnCVSConvertTextToRichText(session_, &input, &style_runs, &style,
                                       gnkCVSConvNoPartHeader, &result),
            0u);
  EXPECT_EQ(InRecords(InResultBytes(result)), Opened({"text 0A000004 abcde", "text 0A000004 "}));
}

TEST_F(CvsPlainTest, EveryColourAndClassOfTheRenderersCodesReadsBack) {
  const u8 first_of_class[8] = {7, 1, 2, 3, 4, 5, 6, 0};  // selector 67's default
  SetU32(gnkCVSSELStyleCodes, 1);
  CVSInStyle style{};
  ASSERT_EQ(cvsInStyleInit(session_, &style), 0u);
  // A round trip over 16 colours and 8 classes, 128 codes in all: the byte is built from both,
  // written as a code and parsed back.
  for (u32 colour = 0; colour < 16; ++colour) {
    for (u32 cls = 0; cls < 8; ++cls) {
      SCOPED_TRACE(std::to_string(colour) + "/" + std::to_string(cls));
      // The code the renderer writes for this colour and attribute class.
      const u32 first = first_of_class[cls];
      // The high digit selects the class and the low digit the colour within it. In class 0 the
      // high digit is 7, and 7C reads back as colour 2, the 02 in the font 0A020004 of the tests
      // above.
      const u8 byte = static_cast<u8>(first << 4 | cvsSecondDigit(colour, first));
      // A code has four units; the fifth is room for an ending zero.
      char16_t code[5] = {};
      cvsMakeColourCode(0, byte, code);
      u32 font = 0;
      // The parser gets a fresh copy each time, so nothing it may note in the style carries over
      // to the next code.
      CVSInStyle copy = style;
      ASSERT_EQ(cvsStyleCodeParse(&copy, code, 4, 0, &font, false), 4u);
      // Bits 16 to 23 of the font hold the colour and bits 8 to 15 the class.
      EXPECT_EQ((font >> 16) & 0xFF, colour == 15 ? 14u : colour) << "rows 14 and 15 are equal";
      EXPECT_EQ((font >> 8) & 0xFF, cls);
    }
  }
}

TEST_F(CvsPlainTest, TheEntriesRefuseBadArguments) {
  const std::string text = "a";
  const CVSTextDescriptor input{CVS_DATA_MEMORY, 1, reinterpret_cast<std::uintptr_t>(text.data())};
  const CVSStyleRecord style = Style();
  CVSStyleRecord other = Style();
  other.partType = 12;
  CVSHANDLE result = CVSHANDLE_NONE;
  struct Case {
    const char* name;
    u32 code;
    u32 expected;
  };
  // The calls run while this table is built, in the order listed; the loop below just compares
  // their codes. Some rows fix the order of the checks: without session and result the file entry
  // answers 6, so the result is checked before the session, and a bad flag with no file answers 7,
  // so flags come before the file. The same missing session is 3 for the text entry and 2 for the
  // file entry.
  const Case cases[] = {
      {"no session", gnCVSConvertTextToRichText(0, &input, nullptr, &style, 0, &result), 3},
      {"no input", gnCVSConvertTextToRichText(session_, nullptr, nullptr, &style, 0, &result), 6},
      {"no result", gnCVSConvertTextToRichText(session_, &input, nullptr, &style, 0, nullptr), 6},
      {"flag 8", gnCVSConvertTextToRichText(session_, &input, nullptr, &style, 0x10000008, &result),
       7},
      {"format 12", gnCVSConvertTextToRichText(session_, &input, nullptr, &other, 0, &result), 9},
      {"file: no result first", gnCVSConvertFileToRichText(0, nullptr, &style, 0, nullptr), 6},
      {"file: no session", gnCVSConvertFileToRichText(0, nullptr, &style, 0, &result), 2},
      {"file: not a file", gnCVSConvertFileToRichText(session_, nullptr, &style, 0, &result), 9},
      {"file: flag 0x100", gnCVSConvertFileToRichText(session_, nullptr, &style, 0x10000100,
                                                      &result), 7},
      {"qformat: spill", gnCVSConvertCharSetToQFormat(session_, &input, 31, 0x10000002, &result), 7},
      {"qformat: unsupported", gnCVSConvertCharSetToQFormat(session_, &input, 31, 0x10000008,
                                                            &result), 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, c.expected);
  }
  EXPECT_EQ(CvsListDirectory(scratch_).size() <= 1u, true) << "refused calls leave no file";
  // 99 is a value the call must overwrite; the 0 expected afterwards is the line mode from SetUp.
  u32 value = 99;
  EXPECT_EQ(gnCVSGetLineMode(session_, &value), 0u);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(gnCVSGetPictureType(session_, nullptr), 6u);
}

TEST_F(CvsPlainTest, TextIsConvertedIntoThePlatformSet) {
  const std::string latin1 = "caf\xE9";
  const CVSTextDescriptor input{CVS_DATA_MEMORY, 4, reinterpret_cast<std::uintptr_t>(latin1.data())};
  CVSHANDLE result = CVSHANDLE_NONE;
  // Set 32 is the Latin-1 text's: E9 takes one byte there and one in the result, so the length
  // stays 4.
  ASSERT_EQ(gnCVSConvertCharSetToQFormat(session_, &input, 32, 0, &result), 0u);
  const InBytes qmcs = InResultBytes(result);
  ASSERT_EQ(qmcs.size(), 4u);
  EXPECT_EQ(qmcs[3], 0x82) << "e acute in QMCS group 0";
  // The flag changes where the result is kept, not its bytes, so the comparison is with the
  // in-memory result.
  ASSERT_EQ(gnCVSConvertCharSetToQFormat(session_, &input, 32, gnkCVSConvToFile, &result), 0u);
  u16 kind = 0;
  EXPECT_EQ(InResultBytes(result, &kind), qmcs);
  EXPECT_EQ(kind, CVS_DATA_FILE);
  // A text in a file gives a result in a file.
  const std::string path = scratch_ + "/in.txt";
  CvsWriteFile(path, InBytes{'a', '\r', '\n', 'b'});
  const CVSTextDescriptor file{CVS_DATA_FILE, static_cast<u32>(path.size() + 1),
                               reinterpret_cast<std::uintptr_t>(path.c_str())};
  const CVSStyleRecord style = Style();
  // No flag asks for a file here; the kind of the input alone decides the kind of the result.
  ASSERT_EQ(gnCVSConvertTextToRichText(session_, &file, nullptr, &style, gnkCVSConvNoPartHeader,
                                       &result),
            0u);
  EXPECT_EQ(InRecords(InResultBytes(result, &kind)),
            Opened({"text 0A000004 a\\0b", "text 0A000004 "}));
  EXPECT_EQ(kind, CVS_DATA_FILE);
  // The test's own input goes first, so the count that follows shows what the conversion left.
  std::remove(path.c_str());
  EXPECT_LE(CvsListDirectory(scratch_).size(), 1u) << "the working text's file is gone too";
  // And in rich text: the same character in a run.
  u32 code = 0;
  const InBytes rich = InConvertText(session_, latin1, InStyle(10, 32, 0, nullptr),
                                     gnkCVSConvNoPartHeader, &code);
  ASSERT_EQ(code, 0u);
  // The runs must hold the same bytes as the direct conversion above, so both entries translate
  // the character alike.
  EXPECT_EQ(InJoinedText(rich), std::string(qmcs.begin(), qmcs.end()));
}

// The shortcuts (plain ASCII translated unit by unit, hard lines analysed only as far as they
// need) give the bytes of the general path, for every kind of text and under the inbound
// converter's settings as under the reflowing ones.
TEST_F(CvsPlainTest, TheShortcutsGiveTheBytesOfTheGeneralPath) {
  std::string words;
  while (words.size() < 1500) words += "word" + std::to_string(words.size() % 89) + " ";
  std::string many;
  for (int i = 0; i < 300; ++i) many += "Line " + std::to_string(i) + " of a body.\r\n";
  std::string punctuation, latin_words;
  // 16 characters 120 times make 1920, well over the 512 of a run, so this line has to be cut
  // among punctuation, blanks and tabs.
  for (int i = 0; i < 120; ++i) punctuation += "x.y, (z)  -- w\t!";
  // The literal is split after \xA0 because a hex escape takes in each hex digit that follows, and
  // the c of "cr" is one.
  for (int i = 0; i < 150; ++i) latin_words += "caf\xE9\xA0" "cr\xE8me ";
  struct Text {
    const char* name;
    std::string text;
    u16 set;
  };
  // Texts that could leave the plain ASCII path part of the way: control characters, 8-bit bytes,
  // escapes, and lines longer than a run. The one with a NUL gives its length of 7, since the
  // literal would otherwise end at the NUL.
  const Text texts[] = {
      {"short lines", "a\r\nb c.\r\nd", CS_US_ASCII},
      {"a 4 KB body of lines", many, CS_US_ASCII},
      {"long lines", words + "\r\n" + std::string(700, 'x') + "\r\n" + words, CS_US_ASCII},
      {"tabs", "\tindented\r\n a\tb\t\r\n\t\r\nend\t", CS_US_ASCII},
      {"form feeds", "page one\r\n\f\r\npage\ftwo\r\n\f", CS_US_ASCII},
      {"CR and LF mixes", "a\rb\nc\r\n\r\rd\n\r\ne\r\n\n\r", CS_US_ASCII},
      {"blank-line runs", "a\r\n\r\n\r\n\r\nb\r\n   \r\n\t\r\n\r\nc\r\n\r\n", CS_US_ASCII},
      {"sentences and laid-out lines", "One.  Two!\r\nThree -------\r\n  x    y\r\nz.\r\n",
       CS_US_ASCII},
      {"a NUL and DEL", std::string("a\0b\x7F\r\nc", 7), CS_US_ASCII},
      {"8-bit bytes declared US-ASCII", "caf\xE9\r\nna\xEFve \xFF\r\n", CS_US_ASCII},
      {"Latin-1", "caf\xE9 cr\xE8me\r\nplain line\r\n", CS_ISO_8859_1},
      {"UTF-8", "caf\xC3\xA9\r\nplain\r\n\xE2\x80\x94 dash\r\n", CS_UTF8},
      {"QMCS", "caf\x82\r\nplain line\r\n", CS_QMCS},
      {"an escape declared US-ASCII", "a\x1B$B\r\nb", CS_US_ASCII},
      {"a long line of punctuation and blanks", punctuation, CS_US_ASCII},
      {"a long Latin-1 line with no-break spaces", latin_words, CS_ISO_8859_1},
      {"600 blanks and a word", std::string(600, ' ') + "word\r\nnext", CS_US_ASCII},
  };
  struct Setting {
    const char* name;
    u32 line_mode, grouping;
    u16 app_set;
    u32 flags;
  };
  const Setting settings[] = {
      {"the inbound converter's: hard lines into QMCS", 0, 0, CS_QMCS, gnkCVSConvNoPartHeader},
      {"with the body-part header", 0, 0, CS_QMCS, 0},
      {"relative indentation", 0, 0, CS_QMCS, gnkCVSConvRelativeIndent},
      {"into a file", 0, 0, CS_QMCS, gnkCVSConvToFile},
      {"grouping 1", 0, 1, CS_QMCS, gnkCVSConvNoPartHeader},
      {"grouping 3: reflowing", 0, 3, CS_QMCS, gnkCVSConvNoPartHeader},
      {"line mode 1", 1, 0, CS_QMCS, gnkCVSConvNoPartHeader},
      {"application set US-ASCII", 0, 0, CS_US_ASCII, 0},
  };
  // The shortcut switch takes no session and so outlasts the test. The destructor turns it on
  // again even when a fatal assertion leaves the function early.
  struct Restore {
    ~Restore() { cvsSetShortcuts(true); }
  } restore;
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.name);
    // Selector values stay in the session, so each setting writes all three and inherits nothing
    // from the one before.
    SetU32(gnkCVSSELInbound32, setting.line_mode);
    SetU32(gnkCVSSELInbound33, setting.grouping);
    ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELCharSetApp, 2, &setting.app_set), 0u);
    for (const Text& t : texts) {
      SCOPED_TRACE(t.name);
      const CVSStyleRecord style = InStyle(gnkCVSPartText, t.set, gnkCVSStyleOpeningParagraph,
                                           "non-mime text body");
      InBytes got[2];
      // Pass 0 runs with the shortcuts and pass 1 without them, on the same text, style and flags.
      for (int general = 0; general < 2; ++general) {
        cvsSetShortcuts(general == 0);
        u32 code = 0;
        got[general] = InConvertText(session_, t.text, style, setting.flags, &code);
        EXPECT_EQ(code, 0u);
      }
      // Two empty results would compare equal, so an empty one is a failure of its own.
      EXPECT_FALSE(got[0].empty());
      EXPECT_EQ(got[0], got[1]);
    }
  }
}

// The last word boundary of a run's buffer, found from its end, is the one the word steps find
// from its start: for texts of blanks, words, punctuation, NULs and Latin-1 letters and
// blanks, and for texts with units above 0x100 (stepped from the start either way).
TEST(CvsPlainClasses, TheLastBoundaryFromTheEndIsTheOneTheStepsFindFromTheStart) {
  // The order matters: the first 12 units are below 0x100 and the last two above, so a draw from
  // the first 12 gives a text of Latin units only.
  const char16_t alphabet[] = {u'a', u'Z', u'7', u' ', u'\t', u'.', u'-', u'(', 0,
                               u'\u00E9', u'\u00A0', u'\u00B7', u'\u4E00', u'\u3000'};
  // Hand-picked edges: empty, blanks only, one word, blanks at either end. The texts with NULs
  // give their length, as a NUL would end the literal.
  std::vector<std::u16string> texts = {u"", u"   ", u"abc", u"abc def", u"abc  ", u"  abc",
                                       u"a.b", u"..", std::u16string(u"a\0b", 3),
                                       std::u16string(2, u'\0'), u"x y\t"};
  // A fixed seed gives the same 3000 texts in each run, so a failing case number can be found
  // again. The product wraps at 32 bits, and the upper half is used because the low bits of such a
  // generator repeat quickly.
  u32 seed = 12345;
  for (int n = 0; n < 3000; ++n) {
    std::u16string text;
    const u32 length = n % 40;
    // Most texts from the Latin units only; every fourth may take the two wide ones too.
    const u32 letters = n % 4 == 0 ? 14 : 12;
    for (u32 i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += alphabet[(seed >> 16) % letters];
    }
    texts.push_back(text);
  }
  struct Restore {
    ~Restore() { cvsSetShortcuts(true); }
  } restore;
  for (const std::u16string& text : texts) {
    cvsSetShortcuts(true);
    const u32 fast = cvsNlsLastBreak(text.data(), static_cast<u32>(text.size()));
    cvsSetShortcuts(false);
    const u32 stepped = cvsNlsLastBreak(text.data(), static_cast<u32>(text.size()));
    // text refers to an element of texts, so the difference of the addresses is its index.
    ASSERT_EQ(fast, stepped) << "text of " << text.size() << " units, case " << (&text - texts.data());
  }
}

// The search for a line end or a NUL finds the first of the two units from where it starts,
// inside a block of units, at a block's edge or nowhere.
TEST(CvsPlainClasses, TheUnitSearchFindsTheFirstOfItsTwoUnits) {
  struct Case {
    const char* name;
    u32 length, at;  // the unit sought at `at` (length: none)
    // Units 31 and 32 are the two sides of a block's edge, and 99 lies in the four units left
    // after three blocks of 32. Starting at 33 begins inside a block, where the units before the
    // start must not count.
    u32 from;
  } const cases[] = {
      {"none in a long text", 100, 100, 0},      {"the first unit", 100, 0, 0},
      {"inside the first block", 100, 17, 0},    {"the last unit of a block", 100, 31, 0},
      {"the first unit of a block", 100, 32, 0}, {"in the tail", 100, 99, 0},
      {"before the start: not found", 100, 3, 4}, {"from inside a block", 100, 40, 33},
      {"an empty range", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char16_t sought : {u'\r', u'\0'}) {
      std::u16string text(c.length, u'x');
      if (c.at < c.length) text[c.at] = sought;
      // A unit before the start counts as absent, and absence is reported as the length: sought at
      // 3 from 4 in 100 units gives 100.
      const u32 expected = c.at < c.length && c.at >= c.from ? c.at : c.length;
      // Once with two different units, of which the text holds one, and once with the same unit
      // given twice; both must find the same place.
      EXPECT_EQ(cvsNlsFindUnit(text.data(), c.from, c.length, u'\r', u'\0'), expected);
      EXPECT_EQ(cvsNlsFindUnit(text.data(), c.from, c.length, sought, sought), expected);
    }
  }
}

// The line and word steps keep the classes of the first 256 code points at hand: each must be
// the platform's, in texts of one unit and inside longer ones, and the units above stay the
// platform's too.
TEST(CvsPlainClasses, BlanksPunctuationAndWordUnitsAreThePlatformsClasses) {
  std::vector<char16_t> units;
  for (u32 c = 0; c < 0x100; ++c) units.push_back(static_cast<char16_t>(c));
  for (char16_t c : {u'\u2003', u'\u3000', u'\u3001', u'\u4E00', u'\u0430', u'\u2019'})
    units.push_back(c);
  for (char16_t c : units) {
    SCOPED_TRACE(static_cast<int>(c));
    // The unit stands between two letters, so index 1 has a neighbour on each side.
    const char16_t text[3] = {u'a', c, u'b'};
    u16 classes = 0;
    ASSERT_EQ(CSUnicodeCharClass(text, 3, 1, &classes, nullptr), NOERROR);
    // NUL is not a blank here whatever class the platform gives it, hence the extra condition.
    EXPECT_EQ(cvsNlsIsBlankUnit(text, 3, 1), c != 0 && (classes & CS_CLASS_SPACE) != 0);
    EXPECT_EQ(cvsNlsIsPunct(text, 3, 1), (classes & CS_CLASS_PUNCT) != 0);
    EXPECT_EQ(cvsNlsIsAlnum(text, 3, 1), (classes & (CS_CLASS_LETTER | CS_CLASS_DIGIT)) != 0);
    // The same unit as a whole text, so the answer cannot depend on neighbours or on reading past
    // a single unit.
    EXPECT_EQ(cvsNlsIsPunct(&c, 1, 0), (classes & CS_CLASS_PUNCT) != 0);
  }
}

}  // namespace
