// Outbound header conversion: whole-header, phrase and comments-only modes, folding, and the
// header forms of base64 and quoted-printable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/i18n/test_header_fixture.h"

namespace {

struct Case {
  const char* in;   // UTF-8
  const char* out;  // header text
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
    lines.push_back(text.substr(start, at - start));
  lines.push_back(text.substr(start));
  return lines;
}

TEST(HeaderWordForms, Base64IsTheRfc2045AlphabetPaddedWithoutBreaks) {
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"\xFF\xFE\x3F", "//4/"}};
  for (const Case& c : cases) {
    std::string out;
    I18nHeaderBase64(c.in, std::strlen(c.in), &out);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string out;
  I18nHeaderBase64(std::string(100, 'x').data(), 100, &out);
  EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
}

TEST(HeaderWordForms, QuotedPrintableEscapesWhatWouldEndTheWordOrItsContext) {
  struct QCase {
    std::string in;
    const char* text;
    const char* phrase;
  };
  const QCase cases[] = {
      {"a b", "a_b", "a_b"},
      {"=?_\t", "=3D=3F=5F=09", "=3D=3F=5F=09"},
      {std::string("\r\n\x08\x7F\xE9", 5), "=0D=0A=08=7F=E9", "=0D=0A=08=7F=E9"},
      {"()\"\\,.:;<>@[]", "()\"\\,.:;<>@[]", "=28=29=22=5C=2C=2E=3A=3B=3C=3E=40=5B=5D"},
      {"Az09!*+-/", "Az09!*+-/", "Az09!*+-/"},
  };
  for (const QCase& c : cases) {
    std::string text, phrase;
    I18nHeaderQuotedPrintable(c.in.data(), c.in.size(), I18NWORDCONTEXT::Text, &text);
    I18nHeaderQuotedPrintable(c.in.data(), c.in.size(), I18NWORDCONTEXT::Phrase, &phrase);
    EXPECT_EQ(text, c.text) << c.in;
    EXPECT_EQ(phrase, c.phrase) << c.in;
  }
}

// Every encoded word of the text has white space (or the start or end) on both sides.
bool WordsStandAlone(const std::string& text) {
  static const std::regex word("=\\?[^?]+\\?[BQ]\\?[^?]*\\?=");
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word);
       it != std::sregex_iterator(); ++it) {
    const auto begin = static_cast<std::size_t>(it->position());
    const std::size_t end = begin + static_cast<std::size_t>(it->length());
    if ((begin > 0 && !white(text[begin - 1])) || (end < text.size() && !white(text[end])))
      return false;
  }
  return true;
}

// A header as a reader compares it: unfolded, white-space runs as one blank.
std::string Unfolded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\r\n") == 0) {
      ++i;
      continue;
    }
    const bool white = text[i] == ' ' || text[i] == '\t';
    if (!white || out.empty() || out.back() != ' ') out.push_back(white ? ' ' : text[i]);
  }
  return out;
}

TEST_F(HeaderTest, WholeHeaderDividesIntoCharsetsAndEncodesWhatIsNotAscii) {
  const Case cases[] = {
      {"", ""},
      {"Hello, world", "Hello, world"},
      {"a=?_b", "a=?_b"},
      {"日本語", "=?iso-2022-jp?B?GyRCRnxLXDhsGyhC?="},
      // Unclaimed characters: one literal per run of one group.
      {"αβ", "(unknown chars)"},
      {"α€ก", "(unknown chars)(unknown chars)(unknown chars)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Out(c.in, MTAI18N_HEADER_WHOLE), c.out) << c.in;
}

// A reader decodes a word only where white space parts it from its neighbours: a word
// takes in the text glued to it, neighbouring words are parted by a blank (which decoding
// drops), and the white space between two words goes inside them, so that it survives.
TEST_F(HeaderTest, EncodedWordsStandAsWholeWordsAndDecodeBack) {
  struct WordCase {
    const char* in;    // UTF-8
    const char* out;   // header text
    const char* back;  // decoded, when it is not the input
  };
  const WordCase cases[] = {
      {"Re: Grüße aus Köln", "Re: =?iso-8859-1?Q?Gr=FC=DFe?= aus =?iso-8859-1?Q?K=F6ln?=",
       nullptr},
      {"Grüße", "=?iso-8859-1?Q?Gr=FC=DFe?=", nullptr},
      {"Grüße Köln", "=?iso-8859-1?Q?Gr=FC=DFe_K=F6ln?=", nullptr},
      {"Grüße\r\nKöln", "=?iso-8859-1?Q?Gr=FC=DFe_K=F6ln?=", "Grüße Köln"},
      {"x=Grüße?", "=?iso-8859-1?Q?x=3DGr=FC=DFe=3F?=", nullptr},
      {"日本 und Grüße", "=?iso-2022-jp?B?GyRCRnxLXBsoQg==?= und =?iso-8859-1?Q?Gr=FC=DFe?=",
       nullptr},
      {"日本Grüße", "=?iso-2022-jp?B?GyRCRnxLXBsoQkdy?= =?iso-8859-1?Q?=FC=DFe?=", nullptr},
      {"日本 Grüße", "=?iso-2022-jp?B?GyRCRnxLXBsoQiA=?= =?iso-8859-1?Q?Gr=FC=DFe?=", nullptr},
      {"Grüßeα", "=?iso-8859-1?Q?Gr=FC=DFe?= (unknown chars)", "Grüße (unknown chars)"},
  };
  for (const WordCase& c : cases) {
    const std::string out = Out(c.in, MTAI18N_HEADER_WHOLE);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(In(out), c.back != nullptr ? c.back : c.in) << out;
  }
  // Folded, every piece is still a whole word, and the text reads back.
  std::string subject = "Re:";
  for (int i = 0; i < 12; ++i) subject += " Grüße aus Köln, 日本語と Grüße";
  const std::string out = Out(subject, MTAI18N_HEADER_WHOLE);
  const std::vector<std::string> lines = Lines(out);
  ASSERT_GT(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_LE(lines[i].size() + (i == 0 ? 0 : 7), 75u) << lines[i];
  EXPECT_TRUE(WordsStandAlone(out)) << out;
  EXPECT_EQ(Unfolded(In(out)), Unfolded(subject)) << out;
}

TEST_F(HeaderTest, WithEncodingOffNothingBecomesAnEncodedWord) {
  EXPECT_EQ(Out("Grüße", MTAI18N_HEADER_WHOLE, 0), "Gr\xFC\xDF" "e");
  // Except text whose charset needs escape bytes, which a header must not carry raw.
  EXPECT_EQ(Out("日本", MTAI18N_HEADER_WHOLE, 0), "=?iso-2022-jp?B?GyRCRnxLXBsoQg==?=");
  EXPECT_EQ(Out("x日本 y", MTAI18N_HEADER_WHOLE, 0), "=?iso-2022-jp?B?eBskQkZ8S1wbKEI=?= y");
  EXPECT_EQ(Out("Jöe", MTAI18N_HEADER_PHRASE, 0), "J\xF6" "e");
  EXPECT_EQ(Out("x (ö)", MTAI18N_HEADER_COMMENTS, 0), "x (\xF6)");
}

TEST_F(HeaderTest, PlainTextFoldsBeforeTheLastBlankThatFits) {
  Configure("headerFoldColumn", "20");
  EXPECT_EQ(Out("aaaa bbbb cccc dddd eeee", MTAI18N_HEADER_WHOLE),
            "aaaa bbbb cccc dddd\r\n\t eeee");
  EXPECT_EQ(Out("aaaa bbbb", MTAI18N_HEADER_WHOLE), "aaaa bbbb");
}

// Long encoded runs fold into lines no longer than the fold column; every piece holds whole
// characters, so the words decode back to the text.
TEST_F(HeaderTest, EncodedRunsFoldIntoWholeWordsThatDecodeBack) {
  std::string japanese;
  for (int i = 0; i < 40; ++i) japanese += "日本語";
  std::string latin;
  for (int i = 0; i < 30; ++i) latin += "äöüß";
  for (const std::string& text : {japanese, latin}) {
    const std::string out = Out(text, MTAI18N_HEADER_WHOLE);
    const std::vector<std::string> lines = Lines(out);
    ASSERT_GT(lines.size(), 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size() + (i == 0 ? 0 : 7), 75u) << lines[i];
      EXPECT_EQ(lines[i].rfind(i == 0 ? "=?" : "\t=?", 0), 0u) << lines[i];
    }
    EXPECT_EQ(In(out), text);
  }
}

// The header of a note is outside input: a line break in it must never start a header line
// of the sender's choosing.
TEST_F(HeaderTest, NoLineBreakOrControlByteReachesTheHeader) {
  const std::string injected[] = {
      "Hello\r\nBcc: x@y", "Grüße\r\nBcc: x@y", "Jöe\nBcc: x@y",        "a\rb",
      "a\x08z",            "x (ö\r\nBcc: x@y) y", "日本\r\n\r\nBcc: x@y",
  };
  for (const std::string& text : injected) {
    for (i32 whole : {MTAI18N_HEADER_WHOLE, MTAI18N_HEADER_PHRASE, MTAI18N_HEADER_COMMENTS}) {
      for (i32 encode : {0, 1}) {
        int rc = -1;
        const std::string out = Out(text, whole, encode, &rc);
        ASSERT_EQ(rc, MTAi18nE_Success) << text;
        const std::vector<std::string> lines = Lines(out);
        for (std::size_t i = 0; i < lines.size(); ++i) {
          for (unsigned char c : lines[i])
            EXPECT_TRUE(c >= 0x20 || c == '\t') << text << " mode " << whole << ": " << out;
          // A continuation line starts with white space; nothing can start a new header.
          if (i > 0) {
            EXPECT_EQ(lines[i].substr(0, 1), "\t") << out;
          }
        }
      }
    }
  }
  EXPECT_EQ(Out("Hello\r\nBcc: x@y", MTAI18N_HEADER_WHOLE), "Hello Bcc: x@y");
}

TEST_F(HeaderTest, PhraseWordsKeepToPhraseCharactersAndCarryTheirNeighbours) {
  const Case cases[] = {
      {"Joe Smith", "Joe Smith"},
      {"\"Smith, Joe\"", "\"Smith, Joe\""},
      {"Jöe Smith", "=?iso-8859-1?Q?J=F6e?= Smith"},
      // Quotes and escapes are read, not encoded; the blank stays inside the word.
      {"\"Smith, Jöe\"", "=?iso-8859-1?Q?Smith=2C_J=F6e?="},
      {"J\\\"ö\\\"", "=?iso-8859-1?Q?J=22=F6=22?="},
      {"Jöe Müller Jr", "=?iso-8859-1?Q?J=F6e_M=FCller?= Jr"},
      {"a(ö)b", "=?iso-8859-1?Q?a=28=F6=29b?="},
      {"Jöe 日本", "=?iso-8859-1?Q?J=F6e_?= =?iso-2022-jp?B?GyRCRnxLXBsoQg==?="},
      {"αö", "(unknown chars) =?iso-8859-1?Q?=F6?="},
  };
  for (const Case& c : cases) EXPECT_EQ(Out(c.in, MTAI18N_HEADER_PHRASE), c.out) << c.in;
  // Long phrases become several words separated by blanks, never by a line break.
  std::string name;
  for (int i = 0; i < 30; ++i) name += "日本";
  const std::string out = Out(name, MTAI18N_HEADER_PHRASE);
  EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
  EXPECT_GT(std::count(out.begin(), out.end(), ' '), 1);
  EXPECT_EQ(In(out), name);
}

TEST_F(HeaderTest, CommentsOnlyModeEncodesTheWordsOfComments) {
  const Case cases[] = {
      {"Joe Q (home office) <a@b>", "Joe Q (home office) <a@b>"},
      {"Joe (büro ö) <a@b>", "Joe (=?iso-8859-1?Q?b=FCro_=F6?=) <a@b>"},
      {"Joe (Müller) (x) <a@b>", "Joe (=?iso-8859-1?Q?M=FCller?=) (x) <a@b>"},
      {"a@b (x (ö) y)", "a@b (x (=?iso-8859-1?Q?=F6?=) y)"},
      {"a@b (ö\\) x)", "a@b (=?iso-8859-1?Q?=F6=29?= x)"},
      {"(αβ) a@b", "((unknown chars)) a@b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Out(c.in, MTAI18N_HEADER_COMMENTS), c.out) << c.in;
}

// An information-file language in slot 0 takes the whole text in its one charset; with no
// slot to measure the pieces, the built-in rules measure them. It names no locale, so the
// session's tables are loaded for the built-in language's.
TEST_F(HeaderTest, AnInformationFileLanguageInSlotZeroTakesTheWholeText) {
  WriteDataFile("xlanglatin.lif", "langName = latin\ncharsetName = ISO-8859-1\n"
                                  "IANAregistered = yes\nbodyEncoding = qprint\n"
                                  "headerEncoding = qprint\ngnStrId = 32\n");
  MTAI18NSESSION* const mixed = s_;
  MTAI18NSESSION* lif = nullptr;
  ASSERT_EQ(MTAi18nOpen(&lif, 0, 0), MTAi18nE_Success);
  ASSERT_EQ(MTAi18nConfig(lif, "languages", "@latin"), MTAi18nE_Success);
  ASSERT_EQ((LoadedCodes(lif)), (std::vector<std::string>{"latin", "us"}));
  ASSERT_EQ(lif->languages[0].desc.kind, MTAI18N_KIND_LIF);
  s_ = lif;
  EXPECT_EQ(Out("Grüße aus Zürich", MTAI18N_HEADER_WHOLE),
            "=?ISO-8859-1?Q?Gr=FC=DFe_aus_Z=FCrich?=");
  std::string text;
  for (int i = 0; i < 20; ++i) text += "Grüße aus Zürich. ";
  const std::string out = Out(text, MTAI18N_HEADER_WHOLE);
  for (const std::string& line : Lines(out)) EXPECT_LE(line.size(), 75u) << line;
  // Inbound, the same language takes the raw text as its charset.
  EXPECT_EQ(In("Gr\xFC\xDF" "e"), "Grüße");
  s_ = mixed;
  EXPECT_EQ(MTAi18nClose(lif), MTAi18nE_Success);
  EXPECT_EQ(In(out), text);
}

TEST_F(HeaderTest, BadCallsFail) {
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(MTAi18nProcOutboundHeader(nullptr, "x", &out, 0, 1, 1), MTAi18nE_InvSession);
  EXPECT_EQ(MTAi18nProcOutboundHeader(s_, nullptr, &out, 0, 1, 1), MTAi18nE_InvArgument);
  EXPECT_EQ(MTAi18nProcOutboundHeader(s_, "x", nullptr, 0, 1, 1), MTAi18nE_InvArgument);
}

TEST_F(HeaderTest, MemoryExhaustionFailsTheHeaderAndLeavesNoResult) {
  MTAi18nSetAllocFailures(1000);
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(MTAi18nProcOutboundHeader(s_, "abc", &out, 0, 1, 1), MTAi18nE_NoMemory);
  EXPECT_EQ(out, nullptr);
  MTAi18nSetAllocFailures(0);
}

TEST(HeaderPieces, MaskBlanksCommentsAndKeepsTheirParentheses) {
  const Case cases[] = {
      {"a (b c) d", "a (   ) d"},
      {"a (b (c) d) e", "a (  ( )  ) e"},
      {"a \\(b\\) c", "a \\(b\\) c"},
      {"(a \\) b) c", "(      ) c"},
      {"\"(x)\" (y)", "\"(x)\" ( )"},
      {"(open", "(    "},
  };
  for (const Case& c : cases) {
    char* mask = nullptr;
    ASSERT_EQ(maskComments(c.in, &mask), MTAi18nE_Success);
    EXPECT_STREQ(mask, c.out) << c.in;
    MTAi18nFree(0, mask);
  }
  char* joined = concatStr(nullptr, "ab", 2);
  joined = concatStr(joined, "cdef", 2);
  EXPECT_STREQ(joined, "abcd");
  MTAi18nFree(0, joined);
}

}  // namespace
