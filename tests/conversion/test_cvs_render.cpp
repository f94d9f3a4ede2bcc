// The renderer as the outbound converter runs it: golden text parts from the plain-text rules
// (fixtures/render: NAME.rtc compiled by rtc, NAME.out the expected text part in UTF-8,
// NAME.out.1 ... the parts after it when the text is split, NAME.parts the expected listing
// when there is one), the body-part list, and the entry's refusals.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/cvsfile.h"
#include "conversion/cvsrender.h"
#include "conversion/cvsres.h"
#include "platform/charset/charset.h"
#include "tests/conversion/cvs_fixture.h"
#include "tests/conversion/cvs_render_fixture.h"
#include "tools/rtc/rtc.h"

namespace {

using namespace cvsrendertest;

// The file of the list's first text part.
std::string FirstTextPart(const std::string& dir) {
  for (int i = 0; i < 100; ++i) {
    for (const char* type : {".10", ".14"}) {  // plain text, enriched text
      const std::string name = (i < 10 ? "0" : "") + std::to_string(i) + type;
      if (std::filesystem::exists(dir + "/" + name)) return name;
    }
  }
  return "none";
}

// Every text part of the list in order (plain or enriched), in UTF-8.
std::vector<std::string> TextParts(const std::string& dir) {
  std::vector<std::string> parts;
  for (int i = 0; i < 100; ++i) {
    for (const char* type : {".10", ".14"}) {
      const std::string path = dir + "/" + (i < 10 ? "0" : "") + std::to_string(i) + type;
      if (std::filesystem::exists(path)) parts.push_back(QmcsToUtf8(ReadText(path)));
    }
  }
  return parts;
}

class CvsRenderTest : public ::testing::Test {
 protected:
  void TearDown() override { CvsStopEngine(); }
};

TEST(CvsMeasureTest, ASurrogatePairCountsAsOneCharacterAndALoneHalfAsOne) {
  struct Case {
    std::u16string text;
    u32 count;
  } cases[] = {
      {u"", 0},
      {u"a", 1},
      {u"plain ascii text", 16},
      {u"\U0001F600", 1},
      {u"a\U0001F600b\U0001F601", 4},
      {std::u16string(1, u'\xD83D'), 1},                        // a high half alone
      {std::u16string(1, u'\xDE00') + u"x", 2},                 // a low half alone
      {std::u16string{u'\xDE00', u'\xD83D'}, 2},               // the halves the wrong way round
      {std::u16string{u'\xD83D', u'\xD83D', u'\xDE00'}, 2},   // a lone high, then a pair
      {std::u16string(300, u'x') + u"\U0001F600" + std::u16string(37, u'y'), 338},
      {std::u16string(31, u'x') + u"\U0001F600" + std::u16string(40, u'y'), 72},  // across blocks
      {std::u16string(64, u'x') + std::u16string(1, u'\xDE00') + std::u16string(40, u'y'), 105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(cvsCharCount(c.text.data(), static_cast<u32>(c.text.size())), c.count);
  }
}

TEST_F(CvsRenderTest, GoldenTextPartsMatchByteForByte) {
  const char* names[] = {"two_paragraphs", "long_paragraph", "long_word",   "tabs",
                         "left_margin",    "alignment",      "blank_lines", "cjk",
                         "cjk_narrow",     "parts",          "hidden",      "table",
                         "table_empty",    "table_wide",     "choice",      "description",
                         "items",          "inline",         "spacing",     "table_border",
                         "choice_narrow",  "enriched",       "enriched_boxes", "table_codes",
                         "table_codes_around", "choice_codes", "per_line",    "enriched_split",
                         "codes_split",    "codes_inline"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string base = FixtureDir() + "/" + name;
    const Rendered r = RenderSource(ReadText(base + ".rtc"), name);
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(QmcsToUtf8(ReadText(r.dir + "/" + FirstTextPart(r.dir))), ReadText(base + ".out"));
    // NAME.out.1, NAME.out.2 ...: the text parts after the first, when the text is split.
    const std::vector<std::string> parts = TextParts(r.dir);
    size_t expected_parts = 1;
    for (; std::filesystem::exists(base + ".out." + std::to_string(expected_parts));
         ++expected_parts) {
      ASSERT_LT(expected_parts, parts.size());
      EXPECT_EQ(parts[expected_parts], ReadText(base + ".out." + std::to_string(expected_parts)));
    }
    if (expected_parts > 1) {
      EXPECT_EQ(parts.size(), expected_parts);
    }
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

// Parts joined by '#', their line ends shown as '~'.
std::string Shown(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += "#";
    for (size_t i = 0; i < part.size(); ++i) {
      if (part.compare(i, 2, "\r\n") == 0) {
        out += "~";
        ++i;
      } else {
        out += part[i];
      }
    }
  }
  return out;
}

TEST_F(CvsRenderTest, EnrichedTagsOpenAtASplitAreClosedAndOpenedAgain) {
  // Each part is markup of its own: what is open where the maximum length cuts the text is
  // closed at the end of the part (within the maximum) and opened again at the next one.
  struct Case {
    const char* name;
    unsigned maxlen;
    const char* source;  // after "def id=4 align=3" and a paragraph
    const char* parts;
  } cases[] = {
      {"a bold run across the cut", 100,
       "ref id=4\ntext \"centred \"\ntext attr=0x01 \"bold words that go on across the line "
       "ends, and on and on until the line is full and more\"\ntext \" plain\"",
       "<center>centred <bold>bold words that go on across the line ends, and on and "
       "on</bold></center>~#<center><bold>until the line is full and more</bold> "
       "plain</center>~"},
      {"only the alignment open", 45,
       "text \"first paragraph\"\npara\ntext \"second paragraph\"",
       "<flushleft>first paragraph~</flushleft>~#<flushleft>second paragraph</flushleft>~"},
      {"a box inside the alignment", 100,
       "text \"x\"\ntable left=1440\ncell row=0 col=0 left=1440 right=2880 borders=0xFF\n"
       "para\ntext \"a\"\nend-table",
       "<flushleft>x~<nofill>~|------------|~|            |~| a          |</nofill></flushleft>~#"
       "<flushleft><nofill>|            |~|------------|~</nofill>~</flushleft>~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rendered r = RenderSource("# cvsrender: --enriched --maxlen " + std::to_string(c.maxlen) +
                                        "\ndef id=4 align=3 left=1440 first=1440\npara\n" +
                                        c.source + "\n",
                                    "split");
    ASSERT_EQ(r.status, 0) << r.error;
    const std::vector<std::string> parts = TextParts(r.dir);
    EXPECT_EQ(Shown(parts), c.parts);
    for (const std::string& part : parts)
      EXPECT_LE(part.size(), c.maxlen);
    RemoveRendered(r);
  }
  // A line that cannot fit with the tags it must close is refused, as any line too long is.
  const Rendered r = RenderSource(
      "# cvsrender: --enriched --maxlen 30\npara\ntext \"first paragraph\"\n", "too long");
  EXPECT_EQ(r.status, static_cast<int>(gnkCVSErrInvalidBufferSize));
  RemoveRendered(r);
}

// Sizes in bytes of the list's text part files.
std::vector<size_t> PartSizes(const std::string& dir) {
  std::vector<size_t> sizes;
  for (int i = 0; i < 100; ++i) {
    const std::string path = dir + "/" + (i < 10 ? "0" : "") + std::to_string(i) + ".10";
    if (std::filesystem::exists(path)) sizes.push_back(ReadText(path).size());
  }
  return sizes;
}

// A text with style codes as its reader shows it: without its parts' opening lines "^Bxy"
// and without its "^Cxy" codes.
std::string WithoutCodes(std::string text) {
  for (size_t pos; (pos = text.find("^B70\r\n")) != std::string::npos;)
    text.erase(pos, 6);
  for (size_t pos; (pos = text.find("^C")) != std::string::npos;)
    text.erase(pos, 4);
  return text;
}

TEST_F(CvsRenderTest, PerLineConversionCountsTheMaximumInOutputBytes) {
  // Selector 36 at 1: each line goes into the output set as it is written and the maximum
  // length counts its bytes (a CJK character takes three in QMCS), so that every part fits a
  // buffer of that many bytes, where counting characters lets a part grow past it. The text
  // is the one rendered without a maximum; style codes stay in the lines and do not count.
  std::string cjk = "para\ntext \"";
  for (int i = 0; i < 6; ++i)
    cjk += "日本語の文章を書きます。";
  cjk += "\"\npara\ntext \"ascii after it\"\n";
  std::string coded = "para\n";
  for (int i = 0; i < 8; ++i)
    coded += std::string("text colour=") + (i % 2 != 0 ? "2" : "0") + " \"word" +
             std::to_string(i) + " \"\n";
  struct Case {
    const char* name;
    std::string options;
    std::string source;
    unsigned maxlen;
    std::vector<size_t> sizes;      // of the parts with per-line conversion
    bool charactersOverflow;        // counting characters, a part has more bytes than maxlen
  } cases[] = {
      {"CJK lines of 30 bytes", "--line 20", cjk, 70, {64, 64, 64, 56}, true},
      // 18 + 2 counted bytes a line; the part's opening code line counts as its line end,
      // and the second part takes the code in force where the first ended.
      {"codes kept in the lines", "--line 20 --style 1", coded, 40, {38, 64}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string limit = " --maxlen " + std::to_string(c.maxlen) + "\n";
    const Rendered whole = RenderSource("# cvsrender: " + c.options + "\n" + c.source, "whole");
    const Rendered split =
        RenderSource("# cvsrender: " + c.options + " --per-line" + limit + c.source, "per line");
    const Rendered counted = RenderSource("# cvsrender: " + c.options + limit + c.source, "chars");
    ASSERT_EQ(whole.status, 0) << whole.error;
    ASSERT_EQ(split.status, 0) << split.error;
    ASSERT_EQ(counted.status, 0) << counted.error;
    EXPECT_EQ(PartSizes(split.dir), c.sizes);
    const std::vector<size_t> by_characters = PartSizes(counted.dir);
    EXPECT_EQ(*std::max_element(by_characters.begin(), by_characters.end()) > c.maxlen,
              c.charactersOverflow);
    std::string joined;
    for (const std::string& part : TextParts(split.dir))
      joined += part;
    const std::vector<std::string> whole_parts = TextParts(whole.dir);
    ASSERT_EQ(whole_parts.size(), 1u);
    // Where the codes stand at a split is the golden file codes_split's; here the text.
    EXPECT_EQ(WithoutCodes(joined), WithoutCodes(whole_parts[0]));
    RemoveRendered(whole);
    RemoveRendered(split);
    RemoveRendered(counted);
  }
}

TEST_F(CvsRenderTest, WithoutTheResourceFileTheToolExitsWithItsCode) {
  cvsResSetStartupPath("/nonexistent/cvs201.res");
  const Rendered r = RenderSource("para\ntext \"x\"\n", "no resources");
  EXPECT_EQ(r.status, static_cast<int>(gnkCVSErrFileOpenFailure));
  RemoveRendered(r);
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

// The texts of a list's parts: memory blocks as they are, files read (and named kind 1).
std::vector<std::string> PartTexts(CVSHANDLE list, std::vector<u16>* kinds) {
  std::vector<std::string> texts;
  void* content = nullptr;
  EXPECT_EQ(gnCVSObjectLock(list, &content), 0u);
  const auto* view = static_cast<const CVSPartListView*>(content);
  for (u16 i = 0; i < view->entries; ++i) {
    const CVSTextDescriptor* d = view->array[i].data;
    if (d == nullptr) continue;
    kinds->push_back(d->kind);
    const char* p = reinterpret_cast<const char*>(d->data);
    texts.push_back(d->kind == CVS_DATA_FILE ? ReadText(p) : std::string(p, d->length));
  }
  gnCVSObjectUnlock(list);
  return texts;
}

TEST_F(CvsRenderEntryTest, AFileRendersAsTheSameBytesInMemoryDo) {
  // Odd-length records with their pad bytes, a long run, a table and a picture: read from a
  // file a record at a time, they give what the memory source gives.
  std::string source = "para\ntext \"odd\"\n";
  source += "para\ntext \"" + std::string(5000, 'w') + "\"\n";
  source += ReadText(FixtureDir() + "/table.rtc");
  source += "bitmap 10x2 bpp=1 rows=FFC0,AA80\npara\ntext \"last\"\n";
  CVSHANDLE list = CVSHANDLE_NONE;
  cvsTempNameSeed(1);  // the same picture name both times
  ASSERT_EQ(Render(source, 0, &list), 0u);
  std::vector<u16> memory_kinds;
  const std::vector<std::string> from_memory = PartTexts(list, &memory_kinds);
  gnCVSObjectFree(list);

  const std::string path = scratch_ + "/body.rt";
  CvsWriteFile(path, std::vector<unsigned char>(input_.begin(), input_.end()));
  const CVSTextDescriptor file{CVS_DATA_FILE, static_cast<u32>(path.size()),
                               reinterpret_cast<std::uintptr_t>(path.c_str())};
  cvsTempNameSeed(1);
  ASSERT_EQ(gnCVSRenderRichTextBody(session_, &file, 256, 0, &list), 0u);
  std::vector<u16> file_kinds;
  const std::vector<std::string> from_file = PartTexts(list, &file_kinds);
  gnCVSObjectFree(list);
  ASSERT_EQ(from_file.size(), 2u);
  EXPECT_TRUE(from_file[0] == from_memory[0]);
  EXPECT_EQ(file_kinds[0], CVS_DATA_FILE);  // a file input writes its text parts to files
  EXPECT_EQ(memory_kinds[0], CVS_DATA_MEMORY);
  EXPECT_EQ(from_file[1], from_memory[1]);  // the picture
}

TEST_F(CvsRenderEntryTest, NothingStaysBehindWhetherTheRenderingSucceedsOrFails) {
  // Records that never reach a part: a fax item without its picture, a description at the
  // end of the body; and a picture whose export cannot have its buffer.
  const std::string pending =
      "def id=5 left=1440 first=1440\nitem id=5 \"||FaxItem\"\npara\nref id=5\n"
      "text \"New Fax Item:\"\ntext \" fax\"\npara\ntext \"x\"\n"
      "region kind=1 options=13 \"l\" \"|BPDesc|\" \"30\" \"0\" \"0\" \"0\" \"d\"\n";
  struct Case {
    const char* name;
    std::string source;
    u32 limit;
    u32 code;
  } cases[] = {
      {"pending records", pending, 0, 0},
      {"no memory for the picture", "para\ntext \"a\"\nbitmap 8x1 bpp=1 rows=FF\n", 4096,
       gnkCVSErrInsufficientMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 before = cMemBlocksInUse();
    CVSHANDLE list = CVSHANDLE_NONE;
    cMemSetSizeLimit(c.limit);
    const u32 code = Render(c.source, 0, &list);
    cMemSetSizeLimit(0);
    EXPECT_EQ(code, c.code);
    if (list != CVSHANDLE_NONE) gnCVSObjectFree(list);
    EXPECT_EQ(cMemBlocksInUse(), before);
    for (const std::string& name : CvsListDirectory(scratch_)) {
      EXPECT_FALSE(std::filesystem::is_regular_file(scratch_ + "/" + name)) << name;
    }
  }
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
