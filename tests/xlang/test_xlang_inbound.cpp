// The inbound converter's operations of the language library: the charset of an inbound text
// (named, detected by the first language, or the languages' default), network text into QMCS
// line by line, and text through the run-time converter a language offers.
#include <cstring>
#include <string>

#include "platform/charset/charset.h"
#include "tests/xlang/xlang_fixture.h"

namespace {

// These tests drive the library calls end to end and compare the charset, bytes and return code
// that come back. The Japanese samples derive from one UTF-8 string, which Iconv turns into
// Shift-JIS or ISO-2022-JP, so both stand for the same text. A test first gets a session, with its
// languages and detection setting, then wraps its input in a descriptor and reads the result from
// an output descriptor. Text copies that output into a string, after which the test releases it
// with MTAi18nFree.
const std::string kHello = "Hello \xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF";

std::string Sjis() {
  std::string out;
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns a string.
  EXPECT_TRUE(Iconv("UTF-8", "SHIFT_JIS", kHello, &out));
  return out;
}
std::string Jis() {
  std::string out;
  EXPECT_TRUE(Iconv("UTF-8", "ISO-2022-JP", kHello, &out));
  return out;
}

// charsetName and gnStrId are what a detection call hands back for this language: the cases that
// load it as "@l2" expect ISO-8859-2 with id 33.
const char* const kLatin2Lif =
    "langName = l2\n"
    "charsetName = ISO-8859-2\n"
    "IANAregistered = YES\n"
    "bodyEncoding = QPRINT\n"
    "headerEncoding = QPRINT\n"
    "gnStrId = 33\n";

// The length counts, not a NUL. A null data pointer reads as empty text, since building a
// std::string from null is undefined.
std::string Text(const MTAI18NDATADESC& d) {
  return d.data == nullptr ? std::string() : std::string(static_cast<const char*>(d.data), d.length);
}

class InboundTest : public XlangTest {
 protected:
  MTAI18NSESSION* OpenDetecting(const char* list, i32 detect) {
    int rc = -1;
    MTAI18NSESSION* s = OpenWith(list, &rc);
    EXPECT_EQ(rc, MTAi18nE_Success);
    EXPECT_EQ(MTAi18nConfig(s, "charsetAutoDetect", &detect), MTAi18nE_Success);
    return s;
  }
};

TEST_F(InboundTest, TheCharsetOfATextIsTheNamedOneTheDetectedOneOrTheDefault) {
  // The file has to exist before a case opens a session whose list names "@l2".
  WriteDataFile("xlangl2.lif", kLatin2Lif);
  struct Case {
    const char* what;
    const char* list;   // languages (null: the defaults)
    i32 detect;         // charsetAutoDetect
    // 1 when a name is passed, even an empty one; 0 goes with a null name.
    int named;
    const char* name;
    std::string text;
    const char* charset;  // the chosen entry's name
    i32 id;
  } const cases[] = {
      {"unknown name, detection off: the default", nullptr, 0, 1, "x-unknown", "abc", "US-ASCII", 31},
      {"unknown name, detection on: detected", "jp", 1, 1, "x-unknown", Sjis(), "x-sjis", 18},
      {"a language knows the name", "jp", 0, 1, "ISO-2022-JP", "abc", "ISO-2022-JP", 3277},
      {"no name, detection on", "jp", 1, 0, nullptr, Jis(), "ISO-2022-JP", 3277},
      {"no name, detection off: the default", "@l2", 0, 0, nullptr, "abc", "ISO-8859-2", 33},
      {"no name, info-file language first, detection on", "@l2,jp", 1, 0, nullptr, Sjis(),
       "ISO-8859-2", 33},
      {"empty name, detection exactly 1", "jp", 1, 1, "", Sjis(), "x-sjis", 18},
      {"empty name, detection 2: unchanged", "jp", 2, 1, "", Sjis(), "kept", 999},
  };
  // List and detection setting differ from case to case, so each one opens and closes its own
  // session.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MTAI18NSESSION* s = OpenDetecting(c.list, c.detect);
    MTAI18NDATADESC text = Memory(c.text);
    MTAI18NCHARSET out{};
    // Marker values show whether the call wrote an answer. With an empty name and detection 2 it
    // reports success, yet "kept" and 999 must still be there.
    std::strcpy(out.name, "kept");
    out.platformCharsetId = 999;
    EXPECT_EQ(MTAi18nDetectCharset(s, c.named, c.name, &text, &out), MTAi18nE_Success);
    EXPECT_STREQ(out.name, c.charset);
    EXPECT_EQ(out.platformCharsetId, c.id);
    CloseSession();
  }
}

TEST_F(InboundTest, DetectionWithoutALanguageFailsAndADefaultWithoutOneIsStillAChoice) {
  MTAI18NSESSION* s = Open();  // no language loaded
  const std::string abc = "abc";
  MTAI18NDATADESC text = Memory(abc);
  MTAI18NCHARSET out{};
  i32 detect = 1;
  ASSERT_EQ(MTAi18nConfig(s, "charsetAutoDetect", &detect), MTAi18nE_Success);
  EXPECT_EQ(MTAi18nDetectCharset(s, 0, nullptr, &text, &out), MTAi18nE_Undetermined);
  // Asking for detection directly must fail with the same code as going through the charset
  // choice.
  EXPECT_EQ(I18nDetectCS(s, &text, &out), MTAi18nE_Undetermined);
  detect = 0;
  ASSERT_EQ(MTAi18nConfig(s, "charsetAutoDetect", &detect), MTAi18nE_Success);
  // Same session, still without a language: turning detection off is enough to change the result
  // to success.
  EXPECT_EQ(MTAi18nDetectCharset(s, 0, nullptr, &text, &out), MTAi18nE_Success);
  CloseSession();
  // The handle is already closed here and must be answered with the invalid-session code.
  EXPECT_EQ(MTAi18nDetectCharset(s, 0, nullptr, &text, &out), MTAi18nE_InvSession);
}

TEST_F(InboundTest, NetworkTextBecomesQmcsLineByLine) {
  MTAI18NSESSION* s = OpenDetecting(nullptr, 0);
  // The charset is filled in by hand, so no language has to supply it.
  MTAI18NCHARSET latin1{};
  std::strcpy(latin1.name, "iso-8859-1");
  latin1.platformCharsetId = CS_ISO_8859_1;
  struct Case {
    const char* what;
    std::string in;
    std::string utf8;
  } const cases[] = {
      {"empty", "", ""},
      {"no line delimiter: one piece", "caf\xE9", "caf\xC3\xA9"},
      {"lines, the last one open", "caf\xE9\r\n\r\nna\xEFve", "caf\xC3\xA9\r\n\r\nna\xC3\xAFve"},
      {"lines ending in CR LF", "a\r\nb\r\n", "a\r\nb\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MTAI18NDATADESC in = Memory(c.in);
    MTAI18NDATADESC out{};
    ASSERT_EQ(MTAi18nConvertNetToQMCS(s, &in, &out, &latin1), MTAi18nE_Success);
    // Compared as UTF-8 with the line ends included: "caf\xE9\r\n\r\nna\xEFve" is a line, an empty
    // line and an open last line, and both CR LF pairs must survive.
    EXPECT_EQ(Utf8(Text(out)), c.utf8);
    MTAi18nFree(0, out.data);
  }
}

TEST_F(InboundTest, TheRunTimeConverterOfALanguageConvertsEveryLine) {
  Load("jp");
  MTAI18NSESSION* s = session();
  const std::string sjis = Sjis();
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } const cases[] = {
      {"empty", "", ""},
      {"no line delimiter: one piece", Jis(), sjis},
      {"lines", Jis() + "\r\n" + Jis() + "\r\nend", sjis + "\r\n" + sjis + "\r\nend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MTAI18NDATADESC in = Memory(c.in);
    MTAI18NDATADESC out{};
    // Reset for each case, so the 18 expected below, the id x-sjis has in the detection test, must
    // come from this call, even for empty input.
    i32 target = 0;
    ASSERT_EQ(MTAi18nConvertWithDelegate(s, &in, &out, "iso-2022-jp", &target), MTAi18nE_Success);
    // The output is Shift-JIS rather than QMCS, so the raw bytes are compared.
    EXPECT_EQ(Hex(Text(out)), Hex(c.out));
    EXPECT_EQ(target, 18);
    MTAi18nFree(0, out.data);
  }
}

TEST_F(InboundTest, WhatTheOperationsCannotTakeIsRefusedWithItsCode) {
  Load("jp");
  MTAI18NSESSION* s = session();
  MTAI18NCHARSET mac{};
  mac.macCharset = CS_MACINTOSH;
  char path[] = "/nonexistent/name";
  // For a file descriptor, data holds the path instead of the text. The path is a writable array
  // because data is not a pointer to const.
  MTAI18NDATADESC file{MTAI18N_DATA_FILE, 0, path};
  MTAI18NDATADESC out{};
  EXPECT_EQ(MTAi18nConvertMacCharToQMCS(s, &file, &out, &mac), MTAi18nE_Internal);
  const std::string abc = "abc";
  MTAI18NDATADESC in = Memory(abc);
  // A refused conversion must leave the caller's target alone, so 77 has to survive.
  i32 target = 77;
  EXPECT_EQ(MTAi18nConvertWithDelegate(s, &in, &out, "x-none", &target), MTAi18nE_UnsupportedCharset);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(target, 77);
  // A file that cannot be opened: the input pipe's failure, nothing written.
  MTAI18NCHARSET latin1{};
  latin1.platformCharsetId = CS_ISO_8859_1;
  EXPECT_EQ(MTAi18nConvertNetToQMCS(s, &file, &out, &latin1), MTAi18nE_FileOpen);
  EXPECT_EQ(out.data, nullptr);
}

}  // namespace
