// Plain lines that fit, laid out without the renderer: for every text the plain road takes, its
// part is the renderer's part byte for byte, with and without a paragraph before the first
// line, under the outbound converter's margins and with a maximum part length; and the road
// is refused where the settings or the text need the renderer.
#include <cstring>
#include <string>
#include <vector>

#include "conversion/cvsplainfit.h"
#include "platform/richtext/richtext.h"
#include "tests/conversion/cvs_fixture.h"
#include "tests/conversion/plain_records.h"

namespace {

// Lays a text out by the plain road and by the renderer and compares the resulting part. The plain
// road decides in two stages: cvsPlainLayoutOf judges the session's settings, the flags and the
// output set and fills a layout, then cvsLayOutPlainLines judges the text against that layout
// alone. Settings therefore have to be in place before the layout is taken. The first test keeps
// the settings simple and varies the text; the second stops after the first stage and varies the
// settings.
class CvsPlainFitTest : public CvsSessionTest {
 protected:
  // The margins outxlat sets: no indentation, the line length as both right margins.
  void Margins(u16 width) {
    u16 margins[6] = {};
    // Queried first so that the last two margins keep their session values; the array is written
    // back whole.
    ASSERT_EQ(gnCVSQueryConfig(session_, gnkCVSSELPghDefMargins, sizeof margins, margins), 0u);
    margins[0] = margins[1] = 0;
    margins[2] = margins[3] = width;
    ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELPghDefMargins, sizeof margins, margins), 0u);
  }

  // The renderer's text parts of the records, in order.
  std::vector<std::string> Rendered(std::vector<u8> records) {
    // An empty vector may have a null data pointer. Reserving one byte gives an empty body an
    // address.
    records.reserve(1);
    const CVSTextDescriptor in{CVS_DATA_MEMORY, static_cast<u32>(records.size()),
                               reinterpret_cast<std::uintptr_t>(records.data())};
    CVSHANDLE list = CVSHANDLE_NONE;
    std::vector<std::string> parts;
    EXPECT_EQ(gnCVSRenderRichTextBody(session_, &in, 256, 0, &list), 0u);
    void* content = nullptr;
    if (list == CVSHANDLE_NONE || gnCVSObjectLock(list, &content) != 0) return parts;
    const auto* view = static_cast<const CVSPartListView*>(content);
    for (u16 i = 0; i < view->entries; ++i) {
      const CVSPartViewEntry& e = view->array[i];
      EXPECT_EQ(e.style->partType, 10u);
      // The next line reads `data` as an address, which holds only for a memory part.
      EXPECT_EQ(e.data->kind, CVS_DATA_MEMORY);
      parts.emplace_back(reinterpret_cast<const char*>(e.data->data), e.data->length);
    }
    // The view and the texts it points to belong to the list, so they are copied into `parts`
    // before the unlock and the free.
    gnCVSObjectUnlock(list);
    gnCVSObjectFree(list);
    return parts;
  }
};

TEST_F(CvsPlainFitTest, ThePlainRoadGivesTheRenderersPartWhereverItIsTaken) {
  Margins(20);
  // Exactly the margin set above. One more character makes 21 and is refused, and so are two
  // trailing blanks, which count towards the width although shorter lines may end in blanks.
  const std::string wide(20, 'w');
  std::string long_text;
  // Ten lines of 8 bytes and two of 9, 98 bytes in all: a maximum of 98 lets the part through and
  // 97 refuses it.
  for (int i = 0; i < 12; ++i) long_text += "line " + std::to_string(i) + "\r\n";
  struct Case {
    const char* name;
    std::string text;
    u32 maxLength;  // of a part, 0: none
    bool plain;
  } cases[] = {
      {"lines", "First line.\r\nSecond line.\r\n", 0, true},
      {"LF line ends and an empty line", "one\ntwo\n\nfour\n", 0, true},
      {"no final line end", "one\r\ntwo", 0, true},
      {"nothing", "", 0, true},
      {"only line ends", "\r\n\r\n\n", 0, true},
      {"only blanks", "   \r\n  ", 0, true},
      {"trailing blanks", "abc   \r\ndef \r\n", 0, true},
      {"leading blank lines", "\r\n\r\n  \r\nabc\r\n", 0, true},
      {"blank lines inside and at the end", "a\r\n   \r\n\r\n\r\nb\r\n   \r\n\r\n   ", 0, true},
      {"indentation", "  two\r\n    four\r\n", 0, true},
      {"punctuation and brackets", "(a-b) [c/d] {e=f}!\r\n<x@y.z> ~#$%^&*_+|\r\n", 0, true},
      {"a line as wide as the margin", wide + "\r\n" + wide, 0, true},
      {"a line past the margin", wide + "x\r\n", 0, false},
      {"blanks past the margin", wide + "  \r\n", 0, false},
      {"a tab", "a\tb\r\n", 0, false},
      {"a lone CR", "a\rb\r\n", 0, false},
      {"8-bit text", "caf\xE9 au lait\r\n", 0, false},
      {"a NUL", std::string("a\0b\r\n", 5), 0, false},
      {"a part that fits the maximum", long_text, static_cast<u32>(long_text.size()), true},
      {"a part past the maximum", long_text, static_cast<u32>(long_text.size()) - 1, false},
  };
  for (const Case& c : cases) {
    for (bool leading : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (leading ? ", a paragraph first" : ""));
      // Set for every case, so a 0 clears the maximum left by an earlier one. It has to precede
      // the layout, the only way settings reach cvsLayOutPlainLines.
      ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELTextLenMax, sizeof c.maxLength, &c.maxLength), 0u);
      CVSPlainLayout layout;
      bool simple = false;
      ASSERT_EQ(cvsPlainLayoutOf(session_, 0, 256, &simple, &layout), 0u);
      // The settings suit the plain road in every case here, so a refusal further down is due to
      // the text or its length.
      ASSERT_TRUE(simple);
      std::string part;
      const bool plain = cvsLayOutPlainLines(layout, c.text.data(), static_cast<u32>(c.text.size()),
                                             leading, &part);
      EXPECT_EQ(plain, c.plain);
      if (!plain) continue;
      const std::vector<std::string> parts = Rendered(PlainTextRecords(c.text, leading));
      // For a text of nothing but blanks and line ends the renderer lists no part at all, where
      // the plain road gives an empty string.
      if (part.empty()) {
        EXPECT_TRUE(parts.empty());
      } else {
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(part, parts[0]);
      }
    }
  }
}

TEST_F(CvsPlainFitTest, SettingsThatChangeTheLayoutSendTheTextToTheRenderer) {
  Margins(75);
  bool simple = false;
  CVSPlainLayout layout;
  ASSERT_EQ(cvsPlainLayoutOf(session_, 0, 256, &simple, &layout), 0u);
  ASSERT_TRUE(simple);
  EXPECT_EQ(layout.width, 75u);
  struct Case {
    const char* name;
    u32 selector;
    u32 value;
    // Selector 36 takes two bytes, the low half of `value`, which comes first in memory on a
    // little-endian machine.
    u32 size;
  } cases[] = {
      {"per-line conversion", gnkCVSSELRenderOption36, 1, 2},
      {"enriched markup", gnkCVSSELMarkup, 2, 4},
      {"style codes", gnkCVSSELStyleCodes, 1, 4},
      {"style codes apart", gnkCVSSELStyleCodes, 2, 4},
      {"right alignment", gnkCVSSELAlignment, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(gnCVSSetConfig(session_, c.selector, c.size, &c.value), 0u);
    // Settings that need the renderer are no error: the call still returns 0 and only `simple`
    // turns false.
    EXPECT_EQ(cvsPlainLayoutOf(session_, 0, 256, &simple, &layout), 0u);
    EXPECT_FALSE(simple);
    ASSERT_EQ(gnCVSSetDefaultConfig(session_, c.selector), 0u);
    // Each case has to start from the simple state, or its refusal could come from the setting
    // before it.
    Margins(75);
  }
  // Indented margins, text parts in files, another output set.
  u16 margins[6] = {};
  ASSERT_EQ(gnCVSQueryConfig(session_, gnkCVSSELPghDefMargins, sizeof margins, margins), 0u);
  // Only the two indentations change; the right margins are still 75, so the refusal comes from
  // the indentation.
  margins[0] = margins[1] = 2;
  ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELPghDefMargins, sizeof margins, margins), 0u);
  EXPECT_EQ(cvsPlainLayoutOf(session_, 0, 256, &simple, &layout), 0u);
  EXPECT_FALSE(simple);
  // Takes the indentation away again, leaving the flag or the output set as the one cause of the
  // refusals below.
  Margins(75);
  EXPECT_EQ(cvsPlainLayoutOf(session_, gnkCVSRenderToFiles, 256, &simple, &layout), 0u);
  EXPECT_FALSE(simple);
  EXPECT_EQ(cvsPlainLayoutOf(session_, 0, 31, &simple, &layout), 0u);
  EXPECT_FALSE(simple);
  // Keeping tabs does not rule the plain road out at this stage; a text that has a tab is refused
  // later, by the text check.
  EXPECT_EQ(cvsPlainLayoutOf(session_, gnkCVSRenderKeepTabs, 256, &simple, &layout), 0u);
  EXPECT_TRUE(simple);
}

}  // namespace
