// Character attributes of runs: the colour tables, the nearest standard colour, style-code
// texts, and the attribute texts plain output puts around a run.
#include <string>

#include "conversion/cvsattr.h"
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
