// The Japanese plug-in: its converters against glibc iconv and ICU, body detection, the
// scanners and header lengths.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/xlang/xlang_fixture.h"

namespace {

const std::string kJisIn = "\x1B$B", kJisOut = "\x1B(B", kKanaIn = "\x1B(I";

// The plug-in's run-time converter for a charset name, as the inbound side asks for it.
MTAI18NCONVERTER Converter(MTAI18NSESSION* s, const char* name) {
  MTAI18NCONVERTER cvt = nullptr;
  i32 flags = -1, target = 0;
  EXPECT_EQ(I18nGetDelegateCvtr(s, &cvt, &flags, name, &target), MTAi18nE_Success) << name;
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(target, 18);
  return cvt;
}

// Output of a converter with a roomy buffer; the status in *rc.
std::string Convert(MTAI18NCONVERTER cvt, const std::string& in, int* rc = nullptr) {
  std::vector<char> out(in.size() + 16);
  i32 n = -1;
  const int r = cvt(nullptr, in.data(), static_cast<i32>(in.size()), out.data(),
                    static_cast<i32>(out.size()), &n);
  if (rc != nullptr) *rc = r;
  return r == MTAi18nE_Success ? std::string(out.data(), static_cast<std::size_t>(n)) : "";
}

TEST_F(XlangTest, JapaneseConvertersTurnKnownSequencesIntoShiftJis) {
  Load("jp");
  MTAI18NCONVERTER iso = Converter(session(), "ISO-2022-JP");
  MTAI18NCONVERTER euc = Converter(session(), "x-eucjp");
  ASSERT_NE(iso, nullptr);
  ASSERT_NE(euc, nullptr);
  MTAI18NCONVERTER none = nullptr;
  i32 flags = 0, target = 0;
  EXPECT_EQ(I18nGetDelegateCvtr(session(), &none, &flags, "x-sjis", &target),
            MTAi18nE_UnsupportedCharset);
  const struct {
    MTAI18NCONVERTER cvt;
    std::string in;
    std::string out;
  } cases[] = {
      {iso, kJisIn + "\x30\x21" + kJisOut + "a",
       "\x88\x9F"
       "a"},
      {iso, kJisIn + "\x21\x21", "\x81\x40"},
      {iso, "\x1B$@\x30\x21\x1B(Jb",
       "\x88\x9F"
       "b"},
      // Half-width katakana: ESC ( I and 0x21-0x5F are the Shift-JIS bytes 0xA1-0xDF.
      {iso, kKanaIn + "\x31\x5F" + kJisOut + "c",
       "\xB1\xDF"
       "c"},
      // A pair cut off by the end of the piece is not half-written.
      {iso, kJisIn + "\x30\x21\x30", "\x88\x9F"},
      // The length counts, not a NUL: one inside is copied, nothing behind the end is read.
      {iso, std::string("a\0b", 3), std::string("a\0b", 3)},
      {euc, "\xB0\xA1z",
       "\x88\x9F"
       "z"},
      {euc, "\x8E\xB1", "\xB1"},
      // JIS X 0212: the CP932 pair where CP932 holds the character (U+4F8A), else the geta mark.
      {euc, "\x8F\xB1\xA3", "\xED\x54"},
      {euc, "\x8F\xB0\xA1", "\x81\xAC"},
      {euc, "\xB0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in));
    int rc = -1;
    EXPECT_EQ(Hex(Convert(c.cvt, c.in, &rc)), Hex(c.out));
    EXPECT_EQ(rc, MTAi18nE_Success);
  }
}

TEST_F(XlangTest, JapaneseConverterOutputMustLeaveRoom) {
  Load("jp");
  MTAI18NCONVERTER iso = Converter(session(), "iso-2022-jp");
  const std::string in = kJisIn + "\x30\x21\x30\x22" + kJisOut;  // 4 bytes out
  for (const auto& c : {std::pair<i32, int>{5, MTAi18nE_BufferTooSmall},
                        std::pair<i32, int>{6, MTAi18nE_Success}}) {
    SCOPED_TRACE(c.first);
    char out[8];
    std::memset(out, 'x', sizeof out);
    i32 n = -1;
    EXPECT_EQ(iso(nullptr, in.data(), static_cast<i32>(in.size()), out, c.first, &n), c.second);
    if (c.second == MTAi18nE_BufferTooSmall) {
      EXPECT_EQ(out[0], 'x');  // nothing copied
    } else {
      EXPECT_EQ(n, 4);
      EXPECT_EQ(out[4], 0);
    }
  }
}

// Every JIS X 0208 position both ways: the plug-in's Shift-JIS must be what glibc and ICU
// make of the same character; positions neither defines are counted, never converted wrong.
TEST_F(XlangTest, JapaneseConvertersAgreeWithIconvAndIcuOnEveryJisCharacter) {
  Load("jp");
  MTAI18NCONVERTER iso = Converter(session(), "iso-2022-jp");
  MTAI18NCONVERTER euc = Converter(session(), "x-eucjp");
  int defined = 0, undefined = 0, icu_differs = 0;
  for (int j1 = 0x21; j1 <= 0x7E; ++j1) {
    for (int j2 = 0x21; j2 <= 0x7E; ++j2) {
      const std::string jis = Bytes({j1, j2});
      std::string utf8, sjis, icu_sjis;
      if (!Iconv("ISO-2022-JP", "UTF-8", kJisIn + jis + kJisOut, &utf8) ||
          !Iconv("UTF-8", "SHIFT_JIS", utf8, &sjis)) {
        ++undefined;
        continue;
      }
      ++defined;
      ASSERT_EQ(Hex(Convert(iso, kJisIn + jis + kJisOut)), Hex(sjis)) << Hex(jis);
      ASSERT_EQ(Hex(Convert(euc, Bytes({j1 | 0x80, j2 | 0x80}))), Hex(sjis)) << Hex(jis);
      if (!Icu("ISO-2022-JP", "Shift_JIS", kJisIn + jis + kJisOut, &icu_sjis) || icu_sjis != sjis) {
        ++icu_differs;
      }
      if (!Icu("EUC-JP", "Shift_JIS", Bytes({j1 | 0x80, j2 | 0x80}), &icu_sjis) ||
          icu_sjis != sjis) {
        ++icu_differs;
      }
    }
  }
  EXPECT_EQ(defined, 6879);  // the characters of JIS X 0208
  EXPECT_EQ(undefined, 94 * 94 - 6879);
  EXPECT_EQ(icu_differs, 0);
  // Half-width katakana and JIS X 0212 through EUC-JP.
  int kana = 0, supplementary = 0, geta = 0, mapped_otherwise = 0;
  for (int b = 0xA1; b <= 0xDF; ++b) {
    std::string utf8, expected;
    ASSERT_TRUE(Iconv("EUC-JP", "UTF-8", Bytes({0x8E, b}), &utf8));
    ASSERT_TRUE(Iconv("UTF-8", "CP932", utf8, &expected));
    EXPECT_EQ(Hex(Convert(euc, Bytes({0x8E, b}))), Hex(expected));
    EXPECT_EQ(Hex(Convert(iso, kKanaIn + Bytes({b - 0x80}))), Hex(expected));
    ++kana;
  }
  // JIS X 0212: CP932 holds some of these characters under two codes (NEC-selected and IBM
  // rows), so the check is on the character the output stands for.
  for (int b1 = 0xA1; b1 <= 0xFE; ++b1) {
    for (int b2 = 0xA1; b2 <= 0xFE; ++b2) {
      std::string utf8, back;
      const std::string in = Bytes({0x8F, b1, b2});
      if (!Iconv("EUC-JP", "UTF-8", in, &utf8)) continue;
      ++supplementary;
      const std::string out = Convert(euc, in);
      std::string cp932;
      if (!Iconv("UTF-8", "CP932", utf8, &cp932)) {
        ++geta;
        ASSERT_EQ(Hex(out), "81 AC") << Hex(in);
        continue;
      }
      ASSERT_TRUE(Iconv("CP932", "UTF-8", out, &back)) << Hex(in);
      // JIS X 0212 0x2237 (tilde) is U+007E in the Unicode mapping tables the plug-in's table
      // follows and U+FF5E in glibc: the one position where they part.
      if (back != utf8) {
        ++mapped_otherwise;
        EXPECT_EQ(Hex(in), "8F A2 B7");
      }
    }
  }
  EXPECT_LE(mapped_otherwise, 1);
  EXPECT_EQ(kana, 63);
  EXPECT_GT(supplementary, 5800);
  RecordProperty("jis0212_without_cp932", geta);
  EXPECT_LT(geta, supplementary);
}

// Every JIS X 0208 character taken in (ISO-2022-JP -> the plug-in's Shift-JIS -> QMCS) and
// sent out again as ISO-2022-JP by the platform comes back as the same bytes: none is lost,
// not even where CP932 (the Shift-JIS that QMCS holds) reads a position as a full-width form.
TEST_F(XlangTest, JisCharactersRoundTripThroughQmcs) {
  Load("jp");
  MTAI18NCONVERTER iso = Converter(session(), "iso-2022-jp");
  MTAI18NCHARSET sjis{}, jis{};
  char sjis_name[] = "x-sjis";
  char jis_name[] = "iso-2022-jp";
  ASSERT_EQ(I18nFindCharset(session(), sjis_name, &sjis), MTAi18nE_Success);
  ASSERT_EQ(I18nFindCharset(session(), jis_name, &jis), MTAi18nE_Success);
  int identical = 0;
  std::vector<std::string> lost;
  for (int j1 = 0x21; j1 <= 0x7E; ++j1) {
    for (int j2 = 0x21; j2 <= 0x7E; ++j2) {
      const std::string in = kJisIn + Bytes({j1, j2}) + kJisOut;
      std::string utf8;
      if (!Iconv("ISO-2022-JP", "UTF-8", in, &utf8)) continue;
      const std::string shift = Convert(iso, in);
      char* q = nullptr;
      char* back = nullptr;
      i32 nq = 0, nb = 0;
      ASSERT_EQ(I18nConvertNetToQMCS(session(), &sjis, shift.c_str(),
                                     static_cast<i32>(shift.size()), &q, &nq),
                MTAi18nE_Success);
      ASSERT_EQ(I18nConvertQMCSToNet(session(), &jis, q, nq, &back, &nb), MTAi18nE_Success);
      if (std::string(back, static_cast<std::size_t>(nb)) == in) {
        ++identical;
      } else {
        lost.push_back(Hex(Bytes({j1, j2})));
      }
      MTAi18nFree(0, q);
      MTAi18nFree(0, back);
    }
  }
  EXPECT_EQ(identical, 6879);
  for (const std::string& l : lost) ADD_FAILURE() << "lost: " << l;
}

// Japanese text taken in as ISO-2022-JP and EUC-JP reaches QMCS as the same Unicode text.
TEST_F(XlangTest, JapaneseTextComesInAsTheSameUnicodeText) {
  Load("jp");
  const std::string text = "日本語のメールです。漢字、ひらがな、カタカナ and ASCII: 第１０版";
  std::string iso, eucjp;
  ASSERT_TRUE(Iconv("UTF-8", "ISO-2022-JP", text, &iso));
  ASSERT_TRUE(Iconv("UTF-8", "EUC-JP", text, &eucjp));
  MTAI18NCHARSET sjis{};
  char name[] = "x-sjis";
  ASSERT_EQ(I18nFindCharset(session(), name, &sjis), MTAi18nE_Success);
  for (const auto& c : {std::pair<const char*, std::string>{"iso-2022-jp", iso},
                        std::pair<const char*, std::string>{"x-eucjp", eucjp}}) {
    SCOPED_TRACE(c.first);
    const std::string shift = Convert(Converter(session(), c.first), c.second);
    char* qmcs = nullptr;
    i32 n = 0;
    ASSERT_EQ(I18nConvertNetToQMCS(session(), &sjis, shift.c_str(), static_cast<i32>(shift.size()),
                                   &qmcs, &n),
              MTAi18nE_Success);
    EXPECT_EQ(Utf8(std::string(qmcs, static_cast<std::size_t>(n))), text);
    MTAi18nFree(0, qmcs);
  }
}

TEST_F(XlangTest, JapaneseBodyDetection) {
  MTAI18NLANGDESC* jp = Load("jp");
  std::string iso, sjis, euc;
  const std::string text = "こんにちは、世界。Hello.";
  ASSERT_TRUE(Iconv("UTF-8", "ISO-2022-JP", text, &iso));
  ASSERT_TRUE(Iconv("UTF-8", "SHIFT_JIS", text, &sjis));
  ASSERT_TRUE(Iconv("UTF-8", "EUC-JP",
                    "\xEF\xBD\xA6"
                    "" + text,
                    &euc));                                                  // starts with kana
  const std::string euc_only = Bytes({0xFD, 0xA1, 0xFE, 0xA1, 0xFD, 0xFE});  // no SJIS lead
  std::string sjis_kana;  // Shift-JIS with half-width katakana, no EUC-JP
  ASSERT_TRUE(Iconv("UTF-8", "SHIFT_JIS", "ｶﾀｶﾅ の テスト", &sjis_kana));
  const struct {
    std::string body;
    const char* charset;
  } cases[] = {
      {iso, "ISO-2022-JP"},
      {sjis, "x-sjis"},
      {euc_only + euc_only, "x-euc-jp"},
      // Ordinary EUC-JP text is also Shift-JIS, read mostly as half-width katakana.
      {euc, "x-euc-jp"},
      {sjis_kana, "x-sjis"},
      {"plain ASCII text\r\n", "US-ASCII"},
      {"", "x-sjis"},
      {std::string("abc\0\x88\x9F", 6), "US-ASCII"},  // the walk ends at a NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.body));
    MTAI18NDATADESC body = Memory(c.body);
    MTAI18NCHARSET cs{};
    ASSERT_EQ(jp->detectBodyCharset(jp->context, &body, &cs), MTAi18nE_Success);
    EXPECT_STREQ(cs.name, c.charset);
  }
  MTAI18NDATADESC file{};
  file.kind = MTAI18N_DATA_FILE;
  file.data = const_cast<char*>("/nonexistent");
  MTAI18NCHARSET cs{};
  EXPECT_EQ(jp->detectBodyCharset(jp->context, &file, &cs), MTAi18nE_FileOpen);
}

TEST_F(XlangTest, JapaneseOutboundFragmentsAndHeaderRuns) {
  MTAI18NLANGDESC* jp = Load("jp");
  const std::string a = Qmcs("亜");  // 10 88 9F
  ASSERT_EQ(Hex(a), "10 88 9F");
  const struct {
    std::string text;
    i32 offset;
    int rc;
    i32 length;
    const char* charset;
  } body_cases[] = {
      {"ab\r\n" + a + "c\x82", 0, MTAi18nE_Success, 8, "ISO-2022-JP"},  // ends before é
      {"ab\tc", 0, MTAi18nE_Success, 4, "US-ASCII"},
      {"\r\n\nx", 0, MTAi18nE_Success, 4, "US-ASCII"},  // a bare LF after line ends only
      {"x\ny", 0, MTAi18nE_Success, 1, "US-ASCII"},
      {"x" + Qmcs("ก"), 0, MTAi18nE_Success, 1, "US-ASCII"},  // another group ends it
      {"\x82"
       "b",
       0, MTAi18nE_Undetermined, 0, ""},
      {"a\x10\x88", 0, MTAi18nE_InvArgument, 0, ""},  // a character cut off
      {"ab" + a, 2, MTAi18nE_Success, 3, "ISO-2022-JP"},
  };
  for (const auto& c : body_cases) {
    SCOPED_TRACE(Hex(c.text));
    MTAI18NDATADESC body = Memory(c.text);
    MTAI18NFRAGMENT f{};
    ASSERT_EQ(jp->detectTextCharset(jp->context, &body, c.offset, &f), c.rc);
    if (c.rc != MTAi18nE_Success) continue;
    EXPECT_EQ(f.offset, c.offset);
    EXPECT_EQ(f.length, c.length);
    EXPECT_STREQ(f.charset.name, c.charset);
    EXPECT_EQ(f.next, nullptr);
  }
  const std::string kana = Bytes({0x10, 0x10, 0xB1});
  const struct {
    std::string text;
    int rc;
    i32 length;    // 0: to the end
    i32 advanced;  // bytes the cursor moved
  } header_cases[] = {
      {"Re: " + a + a, MTAi18nE_Success, 0, 10},
      {a + " x" + Qmcs("é"), MTAi18nE_Success, 5, 5},
      {kana + "z", MTAi18nE_Success, 0, 4},
      {"plain", MTAi18nE_Undetermined, 0, 0},  // no Japanese character
      {a + "\x10\x41\x42"
           "cd",
       MTAi18nE_Success, 4, 4},  // a broken one ends behind its group byte
      {a + "\x10\x41", MTAi18nE_Success, 0, 5},
  };
  for (const auto& c : header_cases) {
    SCOPED_TRACE(Hex(c.text));
    const char* cursor = c.text.c_str();
    MTAI18NFRAGMENT f{};
    ASSERT_EQ(jp->scanFragment(jp->context, &cursor, &f), c.rc);
    if (c.rc != MTAi18nE_Success) continue;
    EXPECT_EQ(f.length, c.length);
    EXPECT_EQ(cursor - c.text.c_str(), c.advanced);
    EXPECT_STREQ(f.charset.name, "ISO-2022-JP");
  }
}

TEST_F(XlangTest, JapaneseInboundHeaderRuns) {
  MTAI18NLANGDESC* jp = Load("jp", true);
  const struct {
    std::string text;
    int rc;
    i32 advanced;
    const char* charset;
  } cases[] = {
      // Pairs go on behind a JIS-out escape; the blank is no pair.
      {kJisIn + "\x30\x21\x30\x22" + kJisOut + "ab tail", MTAi18nE_Success, 12, "ISO-2022-JP"},
      {kJisIn + "\x30\x21", MTAi18nE_Success, 5, "ISO-2022-JP"},
      {kKanaIn + "\x31\x32" + kJisOut + "\x33 x", MTAi18nE_Success, 9, "ISO-2022-JP"},
      {"\x88\x9F\xB1 x", MTAi18nE_Success, 3, "x-sjis"},
      {"\xFD\xA1\xFE\xFE!", MTAi18nE_Success, 4, "x-euc-jp"},
      {"ascii", MTAi18nE_Undetermined, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text));
    const char* cursor = c.text.c_str();
    MTAI18NFRAGMENT f{};
    ASSERT_EQ(jp->scanRun(jp->context, &cursor, &f), c.rc);
    if (c.rc != MTAi18nE_Success) continue;
    EXPECT_EQ(cursor - c.text.c_str(), c.advanced);
    EXPECT_STREQ(f.charset.name, c.charset);
  }
}

TEST_F(XlangTest, JapaneseHeaderLengths) {
  MTAI18NLANGDESC* jp = Load("jp");
  MTAI18NCHARSET iso{}, sjis{};
  ASSERT_EQ(jp->findCharsetByName(jp->context, "ISO-2022-JP", &iso), MTAi18nE_Success);
  ASSERT_EQ(jp->findCharsetByName(jp->context, "x-sjis", &sjis), MTAi18nE_Success);
  MTAI18NCHARSET none = iso, q = iso, bad = iso;
  none.headerEncoding = MTAI18N_HEADER_NONE;
  q.headerEncoding = MTAI18N_HEADER_Q;
  bad.index = 7;
  std::string jp5;
  for (int i = 0; i < 5; ++i) jp5 += Qmcs("亜");
  const struct {
    const MTAI18NCHARSET* cs;
    i32 column;
    std::string text;
    i32 force;
    int rc;
    i32 count;
  } cases[] = {
      // B: k = (75 - 11 - 7) / 4 = 14 -> 14 quads, budget 42: escape 3 + 5 characters of 3.
      {&iso, 0, jp5 + "abc", 0, MTAi18nE_Success, 18},
      // k = (40 - 11 - 7) / 4 = 5 -> 4: budget 12: escape 3, then 3 characters (9).
      {&iso, 35, jp5, 0, MTAi18nE_Success, 9},
      // Nothing fits: 0, or one character with the must-take flag.
      {&iso, 70, jp5, 0, MTAi18nE_Success, 0},
      {&iso, 70, jp5, 1, MTAi18nE_Success, 3},
      {&iso, 70, "abc", 1, MTAi18nE_Success, 1},
      // None: "ab" (2 columns), escape + 2 columns per character, room for the closing escape.
      {&none, 60, "ab" + jp5, 0, MTAi18nE_Success, 11},
      // Q: ((75 - 11 - 7) / 3) x 3 = 57 bytes, never beyond the text.
      {&q, 0, std::string(100, 'a'), 0, MTAi18nE_Success, 57},
      {&q, 0, "abc", 0, MTAi18nE_Success, 3},
      // Shift-JIS: w rounded to even, w / 2 characters of 3 bytes.
      {&sjis, 70, jp5, 0, MTAi18nE_Success, 6},
      {&sjis, 75, jp5, 0, MTAi18nE_Success, 0},
      {&sjis, 75, jp5, 1, MTAi18nE_Success, 3},
      {&bad, 0, jp5, 0, MTAi18nE_UnderConstruction, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cs->name) + " column " + std::to_string(c.column));
    i32 count = -1;
    EXPECT_EQ(
        jp->encodedLength(jp->context, 0, c.cs, c.column, 75, c.text.c_str(), &count, c.force),
        c.rc);
    EXPECT_EQ(count, c.count);
  }
}

}  // namespace
