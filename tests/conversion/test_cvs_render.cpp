// The renderer as the outbound converter runs it: golden text parts from the plain-text rules
// (fixtures/render: NAME.rtc compiled by rtc, NAME.out the expected text part in UTF-8,
// NAME.parts the expected listing when there is one), the body-part list, and the entry's
// refusals.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/cvsfile.h"
#include "platform/charset/charset.h"
#include "tests/conversion/cvs_fixture.h"
#include "tests/conversion/cvs_render_fixture.h"
#include "tools/rtc/rtc.h"

namespace {

using namespace cvsrendertest;

// The file of the list's first text part.
std::string FirstTextPart(const std::string& dir) {
  for (int i = 0; i < 100; ++i) {
    const std::string name = (i < 10 ? "0" : "") + std::to_string(i) + ".10";
    if (std::filesystem::exists(dir + "/" + name)) return name;
  }
  return "none";
}

class CvsRenderTest : public ::testing::Test {
 protected:
  void TearDown() override { CvsStopEngine(); }
};

TEST_F(CvsRenderTest, GoldenTextPartsMatchByteForByte) {
  const char* names[] = {"two_paragraphs", "long_paragraph", "long_word",   "tabs",
                         "left_margin",    "alignment",      "blank_lines", "cjk",
                         "cjk_narrow",     "parts",          "hidden",      "table",
                         "table_empty",    "table_wide",     "choice",      "description",
                         "items",          "inline"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string base = FixtureDir() + "/" + name;
    const Rendered r = RenderSource(ReadText(base + ".rtc"), name);
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(QmcsToUtf8(ReadText(r.dir + "/" + FirstTextPart(r.dir))), ReadText(base + ".out"));
    if (std::filesystem::exists(base + ".parts")) {
      EXPECT_EQ(ReadText(r.dir + "/parts.txt"), ReadText(base + ".parts"));
    }
    RemoveRendered(r);
  }
}

TEST_F(CvsRenderTest, NoLineIsLongerThanTheLineLengthOrEndsInABlank) {
  std::string text;
  for (int i = 0; text.size() < 2000; ++i)
    text += (i % 7 == 0 ? "longerword " : "word, ");
  const Rendered r = RenderSource("para\ntext \"" + text + "\"\n", "generated");
  ASSERT_EQ(r.status, 0) << r.error;
  std::istringstream lines(ReadText(r.dir + "/00.10"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    EXPECT_LE(line.size(), 75u) << line;
    EXPECT_NE(line.back(), ' ') << line;
    EXPECT_NE(line.front(), ',') << line;  // a comma never starts a line
    ++count;
  }
  EXPECT_GT(count, 20);
  RemoveRendered(r);
}

TEST_F(CvsRenderTest, TheMaximumLengthSplitsTheTextIntoParts) {
  std::string source = "# cvsrender: --maxlen 100\n";
  for (int i = 0; i < 12; ++i)
    source += "para\ntext \"line number " + std::to_string(i) + " of the body\"\n";
  const Rendered r = RenderSource(source, "maxlen");
  ASSERT_EQ(r.status, 0) << r.error;
  std::string joined;
  int parts = 0;
  for (int i = 0;
       std::filesystem::exists(r.dir + "/" + (i < 10 ? "0" : "") + std::to_string(i) + ".10");
       ++i) {
    const std::string part =
        ReadText(r.dir + "/" + (i < 10 ? "0" : "") + std::to_string(i) + ".10");
    EXPECT_LE(part.size(), 100u);
    EXPECT_GT(part.size(), 60u);  // filled up to the limit, not a line a part
    joined += part;
    ++parts;
  }
  EXPECT_GE(parts, 4);
  std::string expected;
  for (int i = 0; i < 12; ++i)
    expected += "line number " + std::to_string(i) + " of the body\r\n";
  EXPECT_EQ(joined, expected);
  RemoveRendered(r);

  const Rendered too_long =
      RenderSource("# cvsrender: --maxlen 10\npara\ntext \"a line longer than ten\"\n", "short");
  EXPECT_EQ(too_long.status, static_cast<int>(gnkCVSErrInvalidBufferSize));
  RemoveRendered(too_long);
}

class CvsRenderEntryTest : public CvsSessionTest {
 protected:
  u32 Render(const std::string& source, u32 flags, CVSHANDLE* list) {
    std::vector<u8> bytes;
    std::string error;
    EXPECT_TRUE(RtcCompile(source, "entry", FixtureDir(), &bytes, &error)) << error;
    input_ = bytes;
    input_.reserve(1);  // an empty body still has an address
    const CVSTextDescriptor d{CVS_DATA_MEMORY, static_cast<u32>(input_.size()),
                              reinterpret_cast<std::uintptr_t>(input_.data())};
    return gnCVSRenderRichTextBody(session_, &d, 256, flags, list);
  }
  std::vector<u8> input_;
};

TEST_F(CvsRenderEntryTest, FlagsAndArgumentsAreCheckedBeforeAnythingRenders) {
  struct Case {
    const char* name;
    u32 flags;
    u32 code;
  } cases[] = {
      {"an unknown bit", 0x80, gnkCVSErrInvalidFlag},
      {"0x10000010 is not implemented", 0x10000010, gnkCVSErrNotImplemented},
      {"tabs are kept", gnkCVSRenderKeepTabs, 0},
      {"plain", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CVSHANDLE list = 77;
    EXPECT_EQ(Render("para\ntext \"x\"\n", c.flags, &list), c.code);
    if (c.code == 0) {
      EXPECT_NE(list, CVSHANDLE_NONE);
      gnCVSObjectFree(list);
    } else {
      EXPECT_EQ(list, 77u);
    }
  }
  CVSHANDLE list = CVSHANDLE_NONE;
  EXPECT_EQ(gnCVSRenderRichTextBody(session_, nullptr, 256, 0, &list), gnkCVSErrInvalidParameter);
}

TEST_F(CvsRenderEntryTest, KeptTabsAreWrittenAsTabCharacters) {
  CVSHANDLE list = CVSHANDLE_NONE;
  ASSERT_EQ(Render("para\ntext \"a\\tb\"\n", gnkCVSRenderKeepTabs, &list), 0u);
  void* content = nullptr;
  ASSERT_EQ(gnCVSObjectLock(list, &content), 0u);
  const auto* view = static_cast<const CVSPartListView*>(content);
  ASSERT_EQ(view->entries, 1);
  const CVSTextDescriptor* d = view->array[0].data;
  // The session's default margins indent by two columns.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->data), d->length), "  a\tb\r\n");
  gnCVSObjectUnlock(list);
  gnCVSObjectFree(list);
}

TEST_F(CvsRenderEntryTest, AnEmptyBodyGivesAnEmptyList) {
  for (const char* source : {"", "para\npara\ntext \"  \"\n"}) {
    SCOPED_TRACE(source);
    CVSHANDLE list = CVSHANDLE_NONE;
    ASSERT_EQ(Render(source, 0, &list), 0u);
    void* content = nullptr;
    ASSERT_EQ(gnCVSObjectLock(list, &content), 0u);
    EXPECT_EQ(static_cast<const CVSPartListView*>(content)->entries, 0);
    gnCVSObjectUnlock(list);
    gnCVSObjectFree(list);
  }
}

TEST_F(CvsRenderEntryTest, RecordsTheFormatRefusesStopTheRendering) {
  struct Case {
    const char* name;
    const char* source;
    u32 code;
  } cases[] = {
      {"an item record of 10 bytes", "record sig=0xA6 form=byte hex=\"0000000000000000\"\n",
       gnkCVSErrInvalidData},
      {"a record longer than the input", "raw hex=\"85FF2000\"\n", gnkCVSErrFileReadFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CVSHANDLE list = 77;
    EXPECT_EQ(Render(std::string("para\ntext \"before\"\n") + c.source, 0, &list), c.code);
    EXPECT_EQ(list, CVSHANDLE_NONE);
  }
}

}  // namespace
