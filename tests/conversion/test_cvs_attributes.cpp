// Character attributes of runs: the colour tables, the nearest standard colour, style-code
// texts, and the attribute texts plain output puts around a run.
#include <algorithm>
#include <string>

#include "conversion/cvsattr.h"
#include "tools/rtc/rtc.h"
#include "tests/conversion/cvs_render_fixture.h"

namespace {

using namespace cvsrendertest;

TEST(CvsColoursTest, ExtendedColoursMapToTheNearestStandardColour) {
  struct Case {
    u32 colour;
    u32 standard;
  } cases[] = {
      {0, 0}, {15, 15}, {84, 3}, {200, 4}, {168, 4}, {186, 10}, {16, 1}, {86, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour);
    EXPECT_EQ(cvsColourTo16(c.colour), c.standard);
  }
}

TEST(CvsColoursTest, HueSaturationAndLightnessUseIntegerSteps) {
  i32 h = 0, s = 0, l = 0;
  cvsRgbToHsl(0xE00000u, &h, &s, &l);  // blue 224 (red in the low byte)
  EXPECT_EQ(h, 400);
  EXPECT_EQ(s, 100);
  EXPECT_EQ(l, 112);
  cvsRgbToHsl(0xFF0000u, &h, &s, &l);
  EXPECT_EQ(l, 127);
}

TEST(CvsColoursTest, StyleCodesAreCaretLetterAndTwoUppercaseDigits) {
  char16_t code[5];
  cvsMakeColourCode(0, 0x7C, code);
  EXPECT_EQ(std::u16string(code), u"^C7C");
  cvsMakeColourCode(1, 0x70, code);
  EXPECT_EQ(std::u16string(code), u"^B70");
  // The default digit 7 with standard colours 0, 2: the second digits 0 and 12.
  EXPECT_EQ(cvsSecondDigit(0, 7), 0u);
  EXPECT_EQ(cvsSecondDigit(2, 7), 12u);
  EXPECT_EQ(cvsSecondDigit(0, 1), 7u);
}

class CvsAttributeTest : public ::testing::Test {
 protected:
  void TearDown() override { CvsStopEngine(); }
};

TEST_F(CvsAttributeTest, EmphasisedRunsAreWrappedInTheirAttributeTexts) {
  // Strike-through (0x08), superscript (0x10) and subscript (0x20) take resource strings
  // 8, 9 and 10 before and 11 after; bold alone takes the empty pair of its class; a '^' is
  // written once.
  const Rendered r = RenderSource(
      "para\ntext \"plain \"\ntext attr=0x08 \"struck\"\ntext \" \"\ntext attr=0x10 \"up\"\n"
      "text \" \"\ntext attr=0x01 \"bold^\"\n",
      "attributes");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(ReadText(r.dir + "/00.10"), "plain *struck* *up* bold^\r\n");
  RemoveRendered(r);
}

}  // namespace

namespace {

class CvsStyleCodeTest : public CvsSessionTest {
 protected:
  // Entries by part type, the data of each (types 10, 11, 12 in order).
  std::string Render(const std::string& source, u32 mode = 1,
                     std::vector<std::pair<u32, std::string>>* entries = nullptr) {
    std::vector<u8> bytes;
    std::string error;
    EXPECT_TRUE(RtcCompile(source, "codes", FixtureDir(), &bytes, &error)) << error;
    const u16 margins[6] = {0, 0, 20, 20, 1440, 1440};
    EXPECT_EQ(gnCVSSetConfig(session_, gnkCVSSELPghDefMargins, sizeof margins, margins), 0u);
    EXPECT_EQ(gnCVSSetConfig(session_, gnkCVSSELStyleCodes, sizeof mode, &mode), 0u);
    const CVSTextDescriptor in{CVS_DATA_MEMORY, static_cast<u32>(bytes.size()),
                               reinterpret_cast<std::uintptr_t>(bytes.data())};
    CVSHANDLE list = CVSHANDLE_NONE;
    EXPECT_EQ(gnCVSRenderRichTextBody(session_, &in, 256, 0, &list), 0u);
    std::string text;
    void* content = nullptr;
    if (list == CVSHANDLE_NONE || gnCVSObjectLock(list, &content) != 0) return text;
    const auto* view = static_cast<const CVSPartListView*>(content);
    for (u16 i = 0; i < view->entries; ++i) {
      const CVSTextDescriptor* d = view->array[i].data;
      if (d == nullptr) continue;
      const std::string data(reinterpret_cast<const char*>(d->data), d->length);
      if (view->array[i].style->partType == 10) text += data;
      if (entries != nullptr) entries->push_back({view->array[i].style->partType, data});
    }
    gnCVSObjectUnlock(list);
    gnCVSObjectFree(list);
    return text;
  }
};

TEST_F(CvsStyleCodeTest, RunsCarryTheCodesOfTheirColoursAndClasses) {
  // The part opens with ^B70 on a line of its own; the plain run needs no code (it is the
  // default's colour and class), red is ^C7C, bold ^C17, a '^' is doubled, and the text ends
  // back in the default ^C70.
  EXPECT_EQ(Render("para\ntext \"a\"\ntext colour=2 \"b\"\ntext attr=0x01 \"c^\"\n"),
            "^B70\r\na^C7Cb^C17c^^^C70\r\n");
}

TEST_F(CvsStyleCodeTest, CodesTakeNoColumns) {
  // Twenty columns of text with codes between them still fit one line of 20.
  EXPECT_EQ(Render("para\ntext \"aaaaaaaaaa\"\ntext colour=2 \"bbbbbbbbbb\"\n"),
            "^B70\r\naaaaaaaaaa^C7Cbbbbbbbbbb^C70\r\n");
}

TEST_F(CvsStyleCodeTest, SeparateMarkupTakesTheCodesOutOfTheText) {
  // Style mode 2: the text without codes, its markup stream (per line pairs {width, style
  // byte} and a 0), and the block {opening style byte, line count}, all under part 0.
  std::vector<std::pair<u32, std::string>> entries;
  EXPECT_EQ(Render("para\ntext \"aa\"\ntext colour=2 \"bbb\"\npara\ntext \"c^\"\n", 2, &entries),
            "aabbb\r\nc^\r\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].first, 11u);
  // The second line starts with the plain run's code back to 0x70.
  EXPECT_EQ(entries[1].second, std::string("\x02\x70\x03\x7C\x00\x02\x70\x00", 8));
  EXPECT_EQ(entries[2].first, 12u);
  EXPECT_EQ(entries[2].second, std::string("\x70\x02\x00\x00\x00", 5));
}

}  // namespace

namespace {

using namespace cvsrendertest;

class CvsEnrichedOutputTest : public ::testing::Test {
 protected:
  void TearDown() override { CvsStopEngine(); }
};

TEST_F(CvsEnrichedOutputTest, FontsBecomeBalancedTagsAroundTheirRuns) {
  struct Case {
    const char* name;
    const char* source;  // after "# cvsrender: --enriched" and "para"
    const char* text;    // the part, line ends as "|"
  } cases[] = {
      {"two size steps down", "text size=6 \"s\"",
       "<flushleft><smaller><smaller>s</smaller></smaller></flushleft>|"},
      {"one size step up", "text size=12 \"s\"", "<flushleft><bigger>s</bigger></flushleft>|"},
      {"superscript and subscript", "text attr=0x10 \"up\"\ntext attr=0x20 \"down\"",
       "<flushleft><superscript>up</superscript><subscript>down</subscript></flushleft>|"},
      {"shadow keeps neither", "text attr=0x90 \"x\"", "<flushleft>x</flushleft>|"},
      {"colour without style mode 3", "text colour=4 \"x\"", "<flushleft>x</flushleft>|"},
      {"colour with style mode 3", "text colour=4 \"x\"\n# style 3",
       "<flushleft><color><param>blue</param>x</color></flushleft>|"},
      {"a text '<' is doubled, a marker's too", "text \"<a\"\nlink \"<b\"",
       "<flushleft><<a[<<b]</flushleft>|"},
      {"one line break needs an empty line", "text \"a\\0b\"", "<flushleft>a||b</flushleft>|"},
      {"a paragraph is an empty line", "text \"a\"\npara\ntext \"b\"",
       "<flushleft>a||b</flushleft>|"},
      {"alignment changes close the open one", "text \"a\"\npara\nref id=4\ntext \"b\"",
       "<flushleft>a||</flushleft><center>b</center>|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = c.source;
    std::string options = "--enriched";
    if (source.find("# style 3") != std::string::npos) options += " --style 3";
    const Rendered r = RenderSource("# cvsrender: " + options +
                                        "\ndef id=4 align=3 left=1440 first=1440\npara\n" +
                                        source + "\n",
                                    "enriched");
    ASSERT_EQ(r.status, 0) << r.error;
    std::string text = ReadText(r.dir + "/00.14");
    for (size_t pos; (pos = text.find("\r\n")) != std::string::npos;)
      text.replace(pos, 2, "|");
    EXPECT_EQ(text, c.text);
    RemoveRendered(r);
  }
}

TEST_F(CvsEnrichedOutputTest, NoLineBreakSeparatesATagFromItsText) {
  // Bold words that wrap: every line end falls on a blank of the text, so that the reader,
  // which turns a line end into a blank, gets the text back.
  std::string source = "# cvsrender: --enriched\npara\n";
  for (int i = 0; i < 40; ++i)
    source += std::string("text attr=0x01 \"word") + std::to_string(i) + "\"\ntext \" \"\n";
  const Rendered r = RenderSource(source, "wrapped");
  ASSERT_EQ(r.status, 0) << r.error;
  const std::string text = ReadText(r.dir + "/00.14");
  std::string joined;
  for (char ch : text) {
    if (ch != '\r') joined.push_back(ch == '\n' ? ' ' : ch);
  }
  std::string expected = "<flushleft>";
  for (int i = 0; i < 40; ++i)
    expected += "<bold>word" + std::to_string(i) + "</bold> ";
  expected += "</flushleft> ";
  EXPECT_EQ(joined, expected);
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 3);
  RemoveRendered(r);
}

}  // namespace
