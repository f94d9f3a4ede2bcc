/*
 * Exercises the helpers declared in mtautil.h: comparing and editing text, checking numbers and
 * names, quoting address text and writing RFC 822 dates. Most tests walk a table of inputs and
 * expected results, and a trace or streamed message names the row that failed. Output buffers are
 * often filled with junk beforehand, so a forgotten terminator or old text left after a refusal
 * shows up. The date tests share a fixture that sends trace lines to a static list, which has to
 * be emptied between cases because lines pile up there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "mta/runtime/mtautil.h"

namespace {

// Null is a legal input in several tables, and building a std::string from a null pointer is
// undefined, so it gets its own text. The added quotes keep an empty string visible in a failure
// message.
std::string Show(const char* s) { return s == nullptr ? "(null)" : std::string("\"") + s + "\""; }

// ---- Comparisons ------------------------------------------------------------------------

TEST(MtaUtilCompare, StricmpIsAnOrderThatIsZeroExactlyWhenEqual) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Null sorts before the empty string, and two nulls are equal. The "\xE9" row fixes that bytes
  // compare as unsigned: 0xE9 is 233 and beats 'a' at 97, whereas as a signed char it would be
  // negative and sort first.
  const Case cases[] = {
      {"abc", "ABD", -1}, {"ABD", "abc", 1},   {"ab", "abc", -1},     {"abc", "ab", 1},
      {nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1},     {"", "", 0},
      {"Hello", "hELLO", 0}, {"a", "B", -1},    {"\xE9", "a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.a) + " vs " + Show(c.b));
    EXPECT_EQ(MTAStricmp(c.a, c.b), c.expected);
    // Swapping the operands must flip the sign; a comparison that broke this could not serve as a
    // sort order.
    EXPECT_EQ(MTAStricmp(c.b, c.a), -c.expected);
  }
}

TEST(MtaUtilCompare, StrnicmpLooksAtMostNCharacters) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t n;
    int expected;
  };
  // With n = 4 the pair "abcdef" and "ABCxyz" is decided by 'd' against 'x', while n = 3 stops
  // before it. Two equal strings that end before n are equal, as in the n = 5 row. Null is judged
  // before the count: null against "a" gives -1 even for n = 0, where "x" and "y" count as equal.
  const Case cases[] = {
      {"abcdef", "ABCxyz", 3, 0}, {"abcdef", "ABCxyz", 4, -1}, {"abc", "ab", 3, 1},
      {"ab", "abc", 3, -1},       {"ab", "AB", 5, 0},          {"x", "y", 0, 0},
      {nullptr, "a", 0, -1},      {nullptr, nullptr, 3, 0},    {"a", nullptr, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.a) + " vs " + Show(c.b) + " n=" + std::to_string(c.n));
    EXPECT_EQ(MTAStrnicmp(c.a, c.b, c.n), c.expected);
    EXPECT_EQ(MTAStrnicmp(c.b, c.a, c.n), -c.expected);
  }
}

TEST(MtaUtilCompare, CaseMappingTouchesAsciiLettersOnly) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    // Both mappings are checked for each of the 256 byte values, so a locale-aware version that
    // changed 0xE9 would fail here. The two ASCII cases lie 32 apart.
    const char upper = (i >= 'a' && i <= 'z') ? static_cast<char>(i - 32) : c;
    const char lower = (i >= 'A' && i <= 'Z') ? static_cast<char>(i + 32) : c;
    EXPECT_EQ(MTAUtilToUpper(c), upper) << i;
    EXPECT_EQ(MTAUtilToLower(c), lower) << i;
  }
}

TEST(MtaUtilCompare, UtilStrICmpGivesTheDifferenceOfLowerCasedBytes) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // A mismatch returns the distance between the lower-cased bytes: "a" against "Z" is 97 - 122 =
  // -25. Bytes above ASCII are not folded, so 0xC9 against 0xE9 gives -32 instead of 0. When one
  // text is a prefix of the other the result is 1 or -1, not the value of the extra byte, which
  // would be 99 for 'c'.
  const Case cases[] = {
      {"abc", "ABC", 0}, {"abc", "abd", -1}, {"a", "Z", -25},       {"Z", "a", 25},
      {"abc", "ab", 1},  {"ab", "abc", -1},  {"\xC9", "\xE9", -32}, {"", "", 0},
      {nullptr, "a", -1}, {"a", nullptr, 1}, {nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MTAUtilStrICmp(c.a, c.b), c.expected) << Show(c.a) << " vs " << Show(c.b);
  }
}

TEST(MtaUtilCompare, UtilStrNICmpGivesOnlyTheSign) {
  struct Case {
    const char* a;
    const char* b;
    u16 n;
    int expected;
  };
  // "a" against "z" gives -1 here, where MTAUtilStrICmp would give the distance -25. The count can
  // hide a longer tail: "ab" equals "abc" for n = 2 but sorts before it for n = 3.
  const Case cases[] = {
      {"abcX", "ABCy", 3, 0}, {"a", "z", 1, -1}, {"z", "A", 1, 1},  {"abc", "ab", 3, 1},
      {"ab", "abc", 2, 0},    {"ab", "abc", 3, -1}, {"ab", "ab", 5, 0}, {"x", "y", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MTAUtilStrNICmp(c.a, c.b, c.n), c.expected)
        << Show(c.a) << " vs " << Show(c.b) << " n=" << c.n;
  }
}

// ---- Small helpers ----------------------------------------------------------------------

TEST(MtaUtilHelpers, CheckUShortStoresOnlyWhatFits) {
  struct Case {
    std::int64_t value;
    int expected;
  };
  // 0x100000005 has 5 in its low 16 bits, and in its low 32 bits too, so the range test must see
  // the full 64-bit value before any narrowing.
  const Case cases[] = {{0, 1}, {0xFFFF, 1}, {0x10000, 0}, {-1, 0}, {0x100000005LL, 0}};
  for (const Case& c : cases) {
    // The starting value proves that a refused number leaves the output as it was.
    u16 out = 0x1234;
    EXPECT_EQ(MTACheckUShort(c.value, &out), c.expected) << c.value;
    EXPECT_EQ(out, c.expected ? static_cast<u16>(c.value) : 0x1234) << c.value;
  }
  EXPECT_EQ(MTACheckUShort(1, nullptr), 0);
}

TEST(MtaUtilHelpers, CopyArgsKeepsKindsAndWholeAddresses) {
  static const char text[] = "x";
  const LogArg source[3] = {LogArg(text), LogArg(0xFFFFFFFFu), LogArg(-7)};
  LogArg destination[3];
  // The three arguments differ in kind, so a copy that moved one member for all of them could lose
  // the high half of a pointer or the sign of a number.
  EXPECT_EQ(MTACopyArgs(source, destination, 3), 1);
  EXPECT_EQ(destination[0].kind, LogArg::Kind::Text);
  // This compares addresses, not characters: the copied argument points at the same text, which
  // therefore has to outlive it.
  EXPECT_EQ(destination[0].s, text);
  EXPECT_EQ(destination[1].u, 0xFFFFFFFFu);
  EXPECT_EQ(destination[2].i, -7);
  // Formatting from the copy shows that the kinds still match their values: 0xFFFFFFFF prints as
  // 4294967295, not as -1.
  EXPECT_EQ(LogFormat("%s %lu %ld", destination, 3), "x 4294967295 -7");
  EXPECT_EQ(MTACopyArgs(nullptr, destination, 1), 0);
  EXPECT_EQ(MTACopyArgs(source, nullptr, 1), 0);
}

TEST(MtaUtilHelpers, HexPairsAreEightUpperCaseDigitsEachAndCutToTheBuffer) {
  struct Case {
    u32 high, low;
    std::size_t size;
    const char* expected;
  };
  // Two groups of eight digits, the dot and the NUL need 18 bytes. A size of 17 costs the last
  // digit, 9 leaves just the first group, and 1 has room for nothing but the terminator.
  const Case cases[] = {
      {0, 0, 32, "00000000.00000000"},
      {0xDEADBEEF, 0x1, 32, "DEADBEEF.00000001"},
      {0xFFFFFFFF, 0xA0B0C0D, 18, "FFFFFFFF.0A0B0C0D"},
      {0x12345678, 0x9ABCDEF0, 17, "12345678.9ABCDEF"},
      {0x12345678, 0x9ABCDEF0, 9, "12345678"},
      {0x12345678, 0x9ABCDEF0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    char out[32];
    std::memset(out, 'x', sizeof out);
    MTAUtilFormatHexPair(out, c.size, c.high, c.low);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(MtaUtilHelpers, TrimSpaces) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Runs of spaces shrink to one, while a tab inside the text stays: in "a \t  b" the single space
  // before the tab survives and the two after it become one. Control bytes at the end are dropped
  // along with spaces. 0xE9 is kept, which a signed comparison against the space character would
  // get wrong.
  const Case cases[] = {
      {"  a   b \t\r\n", "a b"}, {"    ", ""},     {"", ""},         {"abc", "abc"},
      {" a\tb ", "a\tb"},        {"a  \x01", "a"}, {"\xE9 ", "\xE9"}, {"a \t  b", "a \t b"},
  };
  for (const Case& c : cases) {
    char buf[32];
    // The trimming works in place, so the literal is copied into writable memory first.
    std::strcpy(buf, c.in);
    // The return value is the length after trimming, which saves the caller a strlen.
    EXPECT_EQ(MTAUtilTrimSpaces(buf), std::strlen(c.out)) << Show(c.in);
    EXPECT_STREQ(buf, c.out) << Show(c.in);
  }
  EXPECT_EQ(MTAUtilTrimSpaces(nullptr), 0u);
}

TEST(MtaUtilHelpers, StrChrFindsTheFirstOccurrenceInTheText) {
  const char* text = "a/b/c";
  EXPECT_EQ(MTAUtilStrChr(text, '/'), text + 1);
  EXPECT_EQ(MTAUtilStrChr(text, 'c'), text + 4);
  EXPECT_EQ(MTAUtilStrChr(text, 'x'), nullptr);
  // Unlike strchr, a search for NUL does not find the terminator.
  EXPECT_EQ(MTAUtilStrChr(text, '\0'), nullptr);
  EXPECT_EQ(MTAUtilStrChr(static_cast<const char*>(nullptr), 'a'), nullptr);
}

TEST(MtaUtilHelpers, ReplaceCharCountsEveryReplacement) {
  char buf[] = "a/b/c/";
  EXPECT_EQ(MTAUtilReplaceChar(buf, '/', '.'), 3);
  EXPECT_STREQ(buf, "a.b.c.");
  EXPECT_EQ(MTAUtilReplaceChar(buf, 'x', 'y'), 0);
  EXPECT_EQ(MTAUtilReplaceChar(nullptr, 'x', 'y'), 0);
  // Replacing by NUL still reaches every occurrence.
  char cut[] = "a b c";
  EXPECT_EQ(MTAUtilReplaceChar(cut, ' ', '\0'), 2);
  // The comparison covers six bytes including the terminator, since a string comparison would stop
  // at the first NUL written.
  EXPECT_EQ(std::memcmp(cut, "a\0b\0c", 6), 0);

  // 70000 is beyond what 16 bits can count; a wrapped counter would report 70000 - 65536 = 4464.
  std::string many(70000, '-');
  EXPECT_EQ(MTAUtilReplaceChar(many.data(), '-', '+'), 0xFFFF);  // the count saturates
  // The limit applies to the count alone, and replacing goes on to the end of the text.
  EXPECT_EQ(many, std::string(70000, '+'));
}

TEST(MtaUtilHelpers, IsIPAddress) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"10.0.0.1", 1},    {" 192.168.1.255", 1}, {"\t10.0.0.1", 1},   {"0.0.0.0", 1},
      {"255.255.255.255", 1}, {"01.002.3.4", 1},
      {"1.2.3", 0},       {"1.2.3.4.5", 0},      {"1.2.3.256", 0},    {"1.2.3.1000", 0},
      {"1.a.3.4", 0},     {"256.1.1.1", 0},      {"10.0.0.1 ", 0},    {"1.2.3.0001", 0},
      {"...", 0},         {"1..2.3", 0},         {"1.2.3.", 0},       {".1.2.3", 0},
      {"", 0},            {"   ", 0},            {nullptr, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MTAUtilIsIPAddress(c.text), c.expected) << Show(c.text);
}

TEST(MtaUtilHelpers, IsCanonicalName) {
  struct Case {
    const char* name;
    u16 n;
    int expected;
  };
  // The name must start with CN= in either case and have something after it. A later part is
  // refused when its whole key is A, P, ADMD or PRMD, so "/Admin" passes because no '=' follows
  // the A. A nonzero n limits the bytes examined: 8 ends "CN=A/O=B/PRMD=x" before the slash of the
  // PRMD part, and 6 hides the '=' of "CN=A/P=". An n past the end of the text does no harm.
  const Case cases[] = {
      {"CN=Admin/O=Org", 0, 1},          {"cn=Admin/O=Org", 0, 1},
      {"CN=Admin/O=Org/PRMD=x", 0, 0},   {"CN=Admin/prmd=x", 0, 0},
      {"CN=Admin/A=x", 0, 0},            {"CN=Admin/p=x", 0, 0},
      {"CN=Admin/AdMd=x", 0, 0},         {"Admin/Org", 0, 0},
      {"CN=", 0, 0},                     {"CN=A", 0, 1},
      {"CN=A/Admin/O=Org", 0, 1},        {"CN=A/P", 0, 1},
      {"CN=A/O=B/PRMD=x", 8, 1},         {"CN=A/O=B/PRMD=x", 15, 0},
      {"CN=A/P=", 6, 1},                 {"CN=A/O=B", 200, 1},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MTAUtilIsCanonicalName(c.name, c.n), c.expected) << Show(c.name) << " n=" << c.n;
  }
}

// ---- Quoting ----------------------------------------------------------------------------

TEST(MtaUtilQuote, QuoteIfSpecial) {
  struct Case {
    const char* text;
    const char* specials;
    const char* expected;
  };
  // Text that already starts with a quoted section is passed through, even with a special
  // character outside the quotes. Whether "a.b" gets quotes depends purely on the set given, and a
  // null set means nothing is special.
  const Case cases[] = {
      {"a/b", "/+=", "\"a/b\""},
      {"\"a\"/b", "/+=", "\"a\"/b"},
      {"ab", "/+=", "ab"},
      {"a.b", "/+=()<>@,;:[]?.", "\"a.b\""},
      {"a.b", "/+=", "a.b"},
      {"", "/+=", ""},
      {"a/b", nullptr, "a/b"},
  };
  for (const Case& c : cases) {
    char out[AS_QUOTE_BUFSIZE];
    // A return of 1 means the text was delivered, whether or not quotes were added.
    EXPECT_EQ(ASQuoteIfSpecial(c.text, c.specials, '"', out, sizeof out), 1) << c.text;
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(MtaUtilQuote, QuoteIfSpecialLimitsAndBuffers) {
  char out[AS_QUOTE_BUFSIZE];
  // The text is exactly AS_QUOTE_MAX_TEXT long with its one special character at the very end, so
  // the scan has to reach the last byte.
  const std::string longest = std::string(AS_QUOTE_MAX_TEXT - 1, 'x') + "/";
  ASSERT_EQ(ASQuoteIfSpecial(longest.c_str(), "/", '"', out, sizeof out), 1);
  EXPECT_EQ(std::string(out), "\"" + longest + "\"");
  const std::string too_long = longest + "y";
  // One character over the limit is not an error: the text is delivered without quotes and the
  // call still returns 1.
  ASSERT_EQ(ASQuoteIfSpecial(too_long.c_str(), "/", '"', out, sizeof out), 1);
  EXPECT_EQ(std::string(out), too_long);

  // Quoted, "a/b" needs six bytes with its NUL. The bare text would fit in five, but the call
  // fails and empties the buffer rather than deliver it unquoted.
  char small[5] = "zzzz";
  EXPECT_EQ(ASQuoteIfSpecial("a/b", "/", '"', small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(ASQuoteIfSpecial(nullptr, "/", '"', out, sizeof out), 0);
  EXPECT_EQ(ASQuoteIfSpecial("a/b", "/", '"', nullptr, 0), 0);

  // Source and destination may be the same buffer even though the text grows, so the characters
  // must be shifted without overwriting ones not yet read.
  char in_place[8] = "a/b";
  ASSERT_EQ(ASQuoteIfSpecial(in_place, "/", '"', in_place, sizeof in_place), 1);
  EXPECT_STREQ(in_place, "\"a/b\"");
}

TEST(MtaUtilQuote, StripRedundantQuotes) {
  struct Case {
    const char* text;
    const char* second;
    char marker;
    const char* expected;
  };
  // A quoted section loses its quotes when it holds a character of the first set and none of the
  // second. "a/b" qualifies, "a /b" keeps its quotes because of the space, and in "ab"/c the slash
  // lies outside the section and does not count. Sections are judged separately, and a quote
  // without a partner stays as ordinary text.
  const Case cases[] = {
      {"\"a/b\"@x.org", " ()", '.', "a/b@x.org"},
      {"\"a /b\"@x.org", " ()", '.', "\"a /b\"@x.org"},
      {"\"a(b)=c\"", " ()", '.', "\"a(b)=c\""},
      {"\"ab\"/c", " ()", '.', "\"ab\"/c"},
      {"\"a/b\" \"c=d\"", " ()", '.', "a/b c=d"},
      {"\"a/b\" \"cd\"", " ()", '.', "a/b \"cd\""},
      {"x\"a/b", " ()", '.', "x\"a/b"},
      {"\"a/b\"\"c+d", " ()", '.', "a/b\"c+d"},
      {"\"a b/c\"", "", '.', "a b/c"},
      {"a/b", " ()", '.', "a/b"},
      {"\"ab\"", " ()", '.', "\"ab\""},
      {"\"ab\"x/", " ()", '/', "abx/"},  // bytes outside the sets count as the marker
  };
  for (const Case& c : cases) {
    char out[AS_QUOTE_BUFSIZE];
    EXPECT_EQ(ASStripRedundantQuotes(c.text, "/+=", c.second, c.marker, '"', out, sizeof out),
              1)
        << c.text;
    EXPECT_STREQ(out, c.expected) << c.text;
  }
}

TEST(MtaUtilQuote, StripRedundantQuotesLimitsAndBuffers) {
  // The extra bytes leave room for the text that is one character over the limit and comes back
  // whole.
  char out[AS_QUOTE_BUFSIZE + 8];
  const std::string longest = "\"a/b\"" + std::string(AS_QUOTE_MAX_TEXT - 5, 'x');
  ASSERT_EQ(ASStripRedundantQuotes(longest.c_str(), "/", "", '.', '"', out, sizeof out), 1);
  EXPECT_EQ(std::string(out), "a/b" + std::string(AS_QUOTE_MAX_TEXT - 5, 'x'));
  const std::string too_long = longest + "y";
  ASSERT_EQ(ASStripRedundantQuotes(too_long.c_str(), "/", "", '.', '"', out, sizeof out), 1);
  EXPECT_EQ(std::string(out), too_long);

  // The stripped result a/b would fit these four bytes with its NUL, yet the call refuses, so room
  // for the result alone is not enough. The in-place case below shows that a buffer exactly as
  // large as the quoted input will do.
  char small[4] = "zzz";
  EXPECT_EQ(ASStripRedundantQuotes("\"a/b\"", "/", "", '.', '"', small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(ASStripRedundantQuotes(nullptr, "/", "", '.', '"', out, sizeof out), 0);

  char in_place[] = "\"a/b\"@\"c=d\"";
  ASSERT_EQ(ASStripRedundantQuotes(in_place, "/+=", " ()", '.', '"', in_place, sizeof in_place),
            1);
  EXPECT_STREQ(in_place, "a/b@c=d");
}

// ---- RFC 822 dates ----------------------------------------------------------------------

class MtaUtilDate : public ::testing::Test {
 protected:
  // The list is static and outlives the fixture object, so lines from an earlier test would
  // otherwise still be in it.
  void SetUp() override {
    lines_.clear();
    MTAUtilSetTraceHook(&MtaUtilDate::Collect);
  }
  // The hook is not tied to the fixture and would keep collecting after the test ended.
  void TearDown() override { MTAUtilSetTraceHook(nullptr); }
  // The hook receives no object pointer, which is why this function and the list it fills are
  // static.
  static void Collect(u32 flags, const char* text) {
    EXPECT_EQ(flags, MTAUTIL_TRACE_FLAGS);
    lines_.push_back(text);
  }
  // The result can be returned as a string even for a refusal, because UTC2rfc is expected to
  // leave an empty, terminated text then.
  static std::string Format(const UTCTIME& t, int expected_rc = 0) {
    char out[UTC2RFC_BUFSIZE];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(UTC2rfc(&t, out, sizeof out), expected_rc);
    return out;
  }
  static inline std::vector<std::string> lines_;
};

TEST_F(MtaUtilDate, FormatsRfc822Dates) {
  struct Case {
    UTCTIME t;
    const char* expected;
  };
  // In the last field, 1 makes the zone offset count and 2 adds the seconds; without 1 the zone is
  // written as +0000. The offset is in minutes: -90 becomes -0130, and 6001 is 100 hours and 1
  // minute, hence +10001. For -1 the sign has to be taken before dividing, as -1 / 60 is 0 and
  // would lose it. Years 98 and 0 are read as 1998 and 1900.
  const Case cases[] = {
      {{1998, 6, 9, 14, 5, 9, 0, -240, 3}, "Tue, 9 Jun 1998 14:05:09 -0400"},
      {{1998, 6, 9, 14, 5, 9, 0, -240, 0}, "Tue, 9 Jun 1998 14:05 +0000"},
      {{98, 6, 9, 14, 5, 0, 0, 0, 0}, "Tue, 9 Jun 1998 14:05 +0000"},
      {{1998, 6, 9, 14, 5, 0, 0, -90, 1}, "Tue, 9 Jun 1998 14:05 -0130"},
      {{1998, 6, 9, 14, 5, 7, 0, -90, 2}, "Tue, 9 Jun 1998 14:05:07 +0000"},
      {{2000, 2, 29, 0, 0, 0, 0, 330, 1}, "Tue, 29 Feb 2000 00:00 +0530"},
      {{2026, 12, 31, 23, 59, 59, 77, 0, 3}, "Thu, 31 Dec 2026 23:59:59 +0000"},
      {{0, 1, 1, 8, 0, 0, 0, 60, 1}, "Mon, 1 Jan 1900 08:00 +0100"},
      // Fields wider than their two columns are written whole, as printf's %02d would.
      {{2026, 1, 5, 123, 7, 75, 0, 6001, 3}, "Mon, 5 Jan 2026 123:07:75 +10001"},
      {{12345, 3, 1, 9, 0, 0, 0, -1, 1}, "Thu, 1 Mar 12345 09:00 -0001"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.t), c.expected);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(MtaUtilDate, WeekdayMatchesTheCalendar) {
  using namespace std::chrono;
  static const char* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // The range takes in 1900 and 2100, which are not leap years, and 2000, which is, so each
  // century rule is crossed.
  for (sys_days d = sys_days{1899y / 12 / 25}; d < sys_days{2101y / 1 / 8}; d += days{1}) {
    const year_month_day ymd{d};
    const UTCTIME t{static_cast<int>(ymd.year()), static_cast<int>(unsigned{ymd.month()}),
                    static_cast<int>(unsigned{ymd.day()}), 0, 0, 0, 0, 0, 0};
    const std::string text = Format(t);
    // An assertion stops at the first wrong day, where an expectation could report tens of
    // thousands.
    ASSERT_EQ(text.substr(0, 3), names[weekday{d}.c_encoding()]) << text;
  }
}

TEST_F(MtaUtilDate, RefusalsTraceAndLeaveTheTextEmpty) {
  struct Case {
    const char* what;
    UTCTIME t;
    const char* first_line;
  };
  // Both bad months give the same message. The day of -100000 passes the month check and drives
  // the weekday calculation below zero, which is why the expected line ends in a minus sign.
  const Case cases[] = {
      {"month 0", {1998, 0, 9, 0, 0, 0, 0, 0, 0}, "Lib/UTC2rfc zero UTC specified"},
      {"month 13", {1998, 13, 9, 0, 0, 0, 0, 0, 0}, "Lib/UTC2rfc zero UTC specified"},
      {"no weekday", {1998, 6, -100000, 0, 0, 0, 0, 0, 0}, "Bad Weekday calculated -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    EXPECT_EQ(Format(c.t, -1), "");
    ASSERT_EQ(lines_.size(), 2u);
    // A search limited to position 0 is a prefix test, so the number after the message is left
    // open.
    EXPECT_EQ(lines_[0].rfind(c.first_line, 0), 0u) << lines_[0];
    EXPECT_EQ(lines_[1], "<== Exiting function -- UTC2rfc()");
  }

  lines_.clear();
  char out[8] = "zzzzzzz";
  EXPECT_EQ(UTC2rfc(nullptr, out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(lines_, (std::vector<std::string>{"NULL UTC Time", "<== Exiting function -- UTC2rfc()"}));
}

TEST_F(MtaUtilDate, OutputIsBoundedByTheBuffer) {
  const UTCTIME t{1998, 6, 9, 14, 5, 9, 0, -240, 3};
  char small[30];  // one short of the text and its NUL
  std::memset(small, 'x', sizeof small);
  // A date that does not fit is refused and the buffer emptied, unlike the hex pair above, which
  // is cut to size.
  EXPECT_EQ(UTC2rfc(&t, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(UTC2rfc(&t, nullptr, 64), -1);

  // The widest fields still fit the advertised buffer.
  const UTCTIME wide{INT_MAX, 12, INT_MAX, INT_MIN, INT_MIN, INT_MIN, 0, INT_MIN, 3};
  const std::string text = Format(wide);
  EXPECT_LT(text.size(), UTC2RFC_BUFSIZE);
  // INT_MIN minutes is 2147483648 / 60 = 35791394 hours and 8 minutes. Negating that value in an
  // int would overflow, so the magnitude has to be computed in a wider or unsigned type.
  EXPECT_NE(text.find(" -3579139408"), std::string::npos) << text;
}

TEST_F(MtaUtilDate, TracingStopsWhenTheHookIsCleared) {
  MTAUtilSetTraceHook(nullptr);
  char out[UTC2RFC_BUFSIZE];
  // The refusal must work the same with no hook set, and the null hook must not be called.
  EXPECT_EQ(UTC2rfc(nullptr, out, sizeof out), -1);
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
