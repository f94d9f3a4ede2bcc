// Text services on QMCS text (classes, widths, line breaks, case) and charset detection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/charset/charset.h"

namespace {

// Test texts are written in UTF-8 and converted here. The locale steers which group a character
// goes to when several hold it. EXPECT is used because ASSERT cannot return from a function with a
// result, so a failed conversion is reported and the test carries on.
std::string Qmcs(const std::string& utf8, const char* locale = nullptr) {
  std::string qmcs;
  EXPECT_EQ(CSTranslateString(CS_UTF8, CS_QMCS, locale, utf8.data(),
                              static_cast<u32>(utf8.size()), &qmcs, nullptr),
            NOERROR);
  return qmcs;
}

// Needs no locale on the way back, because the lead bytes in the QMCS text already tell which
// group each character is in.
std::string Utf8(const std::string& qmcs) {
  std::string utf8;
  EXPECT_EQ(CSTranslateString(CS_QMCS, CS_UTF8, nullptr, qmcs.data(),
                              static_cast<u32>(qmcs.size()), &utf8, nullptr),
            NOERROR);
  return utf8;
}

// Produces the legacy byte samples for the detection test from readable UTF-8 literals.
std::string Encode(u16 set, const std::string& utf8) {
  std::string out;
  EXPECT_EQ(CSTranslateString(CS_UTF8, set, nullptr, utf8.data(), static_cast<u32>(utf8.size()),
                              &out, nullptr),
            NOERROR);
  return out;
}

TEST(CharsetText, ClassesOfCharacters) {
  // Classes are bits and combine: a tab is both space and control, and an ideograph is both letter
  // and wide.
  constexpr u16 L = CS_CLASS_LETTER, D = CS_CLASS_DIGIT, S = CS_CLASS_SPACE, P = CS_CLASS_PUNCT,
                 U = CS_CLASS_UPPER, W = CS_CLASS_LOWER, C = CS_CLASS_CONTROL, X = CS_CLASS_WIDE;
  const struct {
    const char* utf8;
    u16 classes;
    u32 length;
  } cases[] = {
      {"A", L | U, 1},          {"z", L | W, 1},           {"7", D, 1},
      {" ", S, 1},              {"\t", S | C, 1},          {"\n", S | C, 1},
      {",", P, 1},              {"$", P, 1},               {"é", L | W, 1},
      {"Ж", L | U, 2},          {"ก", L, 2},               {"日", L | X, 3},
      {"ｱ", L, 3},              {"　", S | X, 3},          {"、", P | X, 3},
      {"٣", D, 3},              {"\x01", C, 3},            {"😀", P | X, 6},
      {"\xC2\xA0", S, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    const std::string qmcs = Qmcs(c.utf8);
    // Both start with values no case expects, so a call that leaves either one unwritten fails.
    u16 classes = 0xFFFF;
    u32 length = 0;
    ASSERT_EQ(CSCharClass(qmcs.data(), static_cast<u32>(qmcs.size()), 0, &classes, &length),
              NOERROR);
    EXPECT_EQ(classes, c.classes);
    // The length counts QMCS bytes, not UTF-8 bytes: é takes 1 here against 2 in UTF-8, and the
    // emoji takes 6 because it is stored as two three-byte surrogate halves.
    EXPECT_EQ(length, c.length);
  }
  // Starting from 1 shows that at the end of the text both results are really set to zero.
  u16 classes = 1;
  u32 length = 1;
  EXPECT_EQ(CSCharClass("ab", 2, 2, &classes, &length), NOERROR);  // at the end
  EXPECT_EQ(classes, 0);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(CSCharClass("\x10\x88", 2, 0, &classes, &length), NOERROR);  // broken: U+FFFD
  EXPECT_EQ(classes, CS_CLASS_PUNCT);
  // A length of 1 lets a loop step over the stray lead alone and look at the following byte as a
  // character of its own.
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(CSCharClass(nullptr, 2, 0, &classes, nullptr), ERR_BAD_ARGUMENT);
}

TEST(CharsetText, DisplayWidth) {
  const struct {
    const char* utf8;
    u32 columns;
  } cases[] = {
      {"", 0},           {"abc", 3},          {"日本", 4},       {"ｶﾅ", 2},
      {"e\u0301", 1},    {"a\r\nb\t", 2},     {"한국", 4},       {"\u1112\u1161\u11AB", 2},
      {"😀x", 3},        {"Grüße", 5},        {"ＡＢ", 4},       {"\u200B", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    const std::string qmcs = Qmcs(c.utf8);
    u32 columns = 99;
    // Widths add up per character: the emoji and x give 2 + 1 = 3. Combining accents, controls and
    // the zero width space add nothing, and of the three conjoining Hangul letters only the first
    // takes columns.
    ASSERT_EQ(CSDisplayWidth(qmcs.data(), static_cast<u32>(qmcs.size()), &columns), NOERROR);
    EXPECT_EQ(columns, c.columns);
  }
  u32 columns = 0;
  // A null pointer is accepted when the length is zero, as an empty text.
  EXPECT_EQ(CSDisplayWidth(nullptr, 0, &columns), NOERROR);
  EXPECT_EQ(CSDisplayWidth("a", 1, nullptr), ERR_BAD_ARGUMENT);
}

TEST(CharsetText, LineBreakOpportunitiesAreByteOffsetsOfQmcs) {
  const struct {
    const char* utf8;
    std::vector<u32> offsets;
    std::vector<u32> hard;
  } cases[] = {
      {"hello world", {6}, {}},
      {"日本語", {3, 6}, {}},               // between ideographs
      {"a\r\nb\nc", {3, 5}, {3, 5}},         // after CR LF and LF, and nowhere else
      {"ü ä", {2}, {}},
      {"x 😀 y", {2, 9}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    const std::string qmcs = Qmcs(c.utf8);
    // The list starts with a bogus entry to show that the call replaces old contents and does not
    // append to them.
    std::vector<CSBREAK> breaks = {{99, TRUE}};
    // Offsets point at the byte where the next line would start. In "x 😀 y" they are 2, after x
    // and a space, and 2 + 6 + 1 = 9, after the six-byte emoji and its space. The end of the text
    // is not reported, so "hello world" gives 6 but not 11.
    ASSERT_EQ(CSLineBreaks(qmcs.data(), static_cast<u32>(qmcs.size()), "USen", &breaks),
              NOERROR);
    std::vector<u32> offsets, hard;
    for (const CSBREAK& b : breaks) {
      offsets.push_back(b.offset);
      // Hard breaks are also in the full list; they are picked out a second time to check that
      // only line ends carry the flag.
      if (b.hard) hard.push_back(b.offset);
    }
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(hard, c.hard);
  }
  EXPECT_EQ(CSLineBreaks("a", 1, nullptr, nullptr), ERR_BAD_ARGUMENT);
}

TEST(CharsetText, CaseMappingKeepsEachCharacterInItsGroup) {
  const struct {
    const char* utf8;
    const char* locale;
    u16 mode;
    const char* expected;
  } cases[] = {
      {"Grüße, Ärger", nullptr, CS_CASE_UPPER, "GRÜßE, ÄRGER"},  // simple mapping: ß stays
      {"ÄÖÜ ЖЁ ΑΒΓ İ", nullptr, CS_CASE_LOWER, "äöü жё αβγ i"},
      {"ａｂｃ 日本", "JPja", CS_CASE_UPPER, "ＡＢＣ 日本"},
      {"ｶﾅ", nullptr, CS_CASE_UPPER, "ｶﾅ"},
      {"ǆ", nullptr, CS_CASE_UPPER, "Ǆ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    const std::string qmcs = Qmcs(c.utf8, c.locale);
    std::string mapped;
    ASSERT_EQ(CSCaseMap(qmcs.data(), static_cast<u32>(qmcs.size()), c.mode, &mapped), NOERROR);
    // Comparing in UTF-8 checks which characters came out but not their groups, so the groups are
    // checked on raw bytes below.
    EXPECT_EQ(Utf8(mapped), c.expected);
  }
  // Full-width letters of Japanese text stay in the Japanese group.
  const std::string jp = Qmcs("ａ", "JPja");
  // Pins the input bytes first, so that the next comparison shows the lead 0x10 kept and only the
  // last byte changed, from 0x81 to 0x60.
  ASSERT_EQ(jp, "\x10\x82\x81");
  std::string upper;
  ASSERT_EQ(CSCaseMap(jp.data(), static_cast<u32>(jp.size()), CS_CASE_UPPER, &upper), NOERROR);
  EXPECT_EQ(upper, "\x10\x82\x60");
  // Broken bytes are copied as they are.
  ASSERT_EQ(CSCaseMap("a\x10", 2, CS_CASE_UPPER, &upper), NOERROR);
  EXPECT_EQ(upper, "A\x10");
  // A mode other than the upper and lower constants is refused.
  EXPECT_EQ(CSCaseMap("a", 1, 3, &upper), ERR_BAD_ARGUMENT);
}

TEST(CharsetText, CompareWithoutCase) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"Mail.Example", "mail.example", 0},
      {"STRASSE", "straße", 0},  // full folding
      {"ÄRGER", "ärger", 0},
      {"ПРИВЕТ", "привет", 0},
      {"a", "B", -1},
      {"b", "A", 1},
      {"abc", "abcd", -1},
      {"日本", "日本", 0},
      {"", "", 0},
      {"\U0001F600", "\uFFFF", 1},  // code point order, not UTF-16 order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const std::string a = Qmcs(c.a), b = Qmcs(c.b);
    // The result is compared exactly with -1, 0 or 1, so 99 cannot pass for an answer.
    int order = 99;
    // Folding may change the length: ß folds to ss, so "straße" equals "STRASSE", although the
    // case mapping above leaves ß alone. U+1F600 sorts after U+FFFF here, while its first UTF-16
    // unit, 0xD83D, would sort before it.
    ASSERT_EQ(CSCompareNoCase(a.data(), static_cast<u32>(a.size()), b.data(),
                              static_cast<u32>(b.size()), &order),
              NOERROR);
    EXPECT_EQ(order, c.order);
  }
  int order = 0;
  // A null text is refused when its length is not zero.
  EXPECT_EQ(CSCompareNoCase("a", 1, nullptr, 1, &order), ERR_BAD_ARGUMENT);
  EXPECT_EQ(CSCompareNoCase("a", 1, "a", 1, nullptr), ERR_BAD_ARGUMENT);
}

TEST(CharsetDetect, LikelySetOfBytes) {
  const std::string japanese = "日本語のテキストです。これは検出のための文章で、漢字と仮名が混じっています。";
  const std::string chinese = "这是一个用于检测字符集的中文句子，其中包含常用汉字和标点符号。";
  const std::string traditional = "這是一個用於檢測字元集的中文句子，其中包含常用漢字和標點符號。";
  // Country and language are hints, and either may be absent. ISO-2022-JP and HZ use only 7-bit
  // bytes, so the lack of high bytes must not be enough to answer ASCII. In A4 40 the second byte
  // is below 0x80, which EUC-TW does not allow after a high lead, while 8E A2 A1 A1 is its
  // four-byte form.
  const struct {
    const char* what;
    std::string bytes;
    u16 country;
    const char* language;
    u16 set;
  } cases[] = {
      {"empty", "", 0, nullptr, CS_US_ASCII},
      {"ascii", "Subject: hello\r\n\tworld", 886, "zh", CS_US_ASCII},
      {"big5 pair", "\xA4\x40", 886, "zh", CS_BIG5},
      {"euc-tw only", "\x8E\xA2\xA1\xA1", 886, "zh", CS_EUC_TW},
      {"big5 text", Encode(CS_BIG5, traditional), 886, nullptr, CS_BIG5},
      {"euc-tw text", Encode(CS_EUC_TW, traditional), 0, "zh-TW", CS_EUC_TW},
      {"utf-8", japanese, 0, nullptr, CS_UTF8},
      {"iso-2022-jp", Encode(CS_ISO_2022_JP, japanese), 0, nullptr, CS_ISO_2022_JP},
      {"hz", Encode(CS_HZ_GB_2312, chinese), 0, nullptr, CS_HZ_GB_2312},
      {"shift-jis", Encode(CS_SHIFT_JIS, japanese), 0, nullptr, CS_SHIFT_JIS},
      {"euc-jp", Encode(CS_EUC_JP, japanese), 0, nullptr, CS_EUC_JP},
      {"euc-jp hinted", Encode(CS_EUC_JP, japanese), 81, "ja", CS_EUC_JP},
      {"shift-jis hinted", Encode(CS_SHIFT_JIS, japanese), 81, "ja", CS_SHIFT_JIS},
      {"gbk hinted", Encode(CS_GBK, chinese), 86, "zh", CS_GB18030},
      {"thai", Encode(CS_WINDOWS_874, "ภาษาไทยสำหรับการทดสอบ"), 66, "th", CS_WINDOWS_874},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    u16 set = 0;
    ASSERT_EQ(CSDetect(c.bytes.data(), static_cast<u32>(c.bytes.size()), c.country, c.language,
                       &set),
              NOERROR);
    // The answer may be a wider set than the one used to encode: GBK bytes are reported as
    // GB18030, which extends GBK and so decodes them as well.
    EXPECT_EQ(set, c.set);
  }
  u16 set = 0;
  // The null text comes with a length of 3, so it cannot pass as empty, and the next call shows
  // that the result pointer is required.
  EXPECT_EQ(CSDetect(nullptr, 3, 0, nullptr, &set), ERR_BAD_ARGUMENT);
  EXPECT_EQ(CSDetect("a", 1, 0, nullptr, nullptr), ERR_BAD_ARGUMENT);
}

}  // namespace
