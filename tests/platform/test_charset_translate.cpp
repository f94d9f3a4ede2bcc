// Translation between sets: substitutes and loss counts, caller buffers that are too small,
// the set table, charset tables, and glibc iconv as a second opinion on the code pages.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/charset/charset.h"

namespace {

// Spells the bytes as uppercase pairs parted by spaces, so a mismatch shows exact bytes where raw
// text might be unprintable. The loop variable is unsigned because a plain char of 0x80 or more
// may be negative and would print as FFFFFF80. Four bytes of buffer hold the longest piece, a
// space, two digits and the NUL.
std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

// Passes the explicit size of the text, so embedded NULs reach the translator. A failing status is
// recorded without ending the test, and the caller then compares whatever output there is. The
// loss count goes out even when it is zero, overwriting what the caller had put there.
std::string Translate(u16 from, u16 to, const std::string& text, u32* losses = nullptr,
                      const char* locale = nullptr) {
  std::string out;
  u32 count = 0;
  EXPECT_EQ(CSTranslateString(from, to, locale, text.data(), static_cast<u32>(text.size()),
                              &out, &count),
            NOERROR)
      << from << " -> " << to;
  if (losses != nullptr) *losses = count;
  return out;
}

// glibc's answer, or false when it reports any error.
bool Iconv(const char* from, const char* to, const std::string& in, std::string* out) {
  // iconv_open takes the target set first, the reverse of this helper's own order.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Four bytes for each input byte plus 16 leaves room for wide encodings and escape sequences. If
  // it were still too little, iconv would report an error and the helper would return false.
  out->assign(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out->data();
  std::size_t dst_left = out->size();
  // The second call, with no source, flushes the shift state. ISO-2022-JP text ending in Japanese
  // needs it to get the final 1B 28 42 back to ASCII; without it the expected bytes would lack
  // that tail.
  bool ok = iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1) &&
            iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<std::size_t>(-1);
  // dst_left is what iconv did not use, so the difference is the length written.
  out->resize(out->size() - dst_left);
  iconv_close(cd);
  return ok;
}

// Loaded tables are state shared by the whole process, and these tests compare the count with
// fixed numbers. Resetting before and after keeps one test's tables out of the next, even when an
// assertion ends a test early.
class CharsetTables : public ::testing::Test {
 protected:
  void SetUp() override { CSResetTables(); }
  void TearDown() override { CSResetTables(); }
};

TEST(CharsetSets, EveryIdNameAndConverterAgree) {
  ASSERT_GT(CSSetCount(), 40u);
  for (u32 i = 0; i < CSSetCount(); ++i) {
    const CSSETINFO* set = CSSetAt(i);
    ASSERT_NE(set, nullptr);
    SCOPED_TRACE(set->name);
    // Compares pointers, so the lookup has to give the very record in the set table and not an
    // equal one.
    EXPECT_EQ(CSFindSet(set->id), set);
    u16 id = 0;
    EXPECT_EQ(CSSetByName(set->name, &id), NOERROR);
    EXPECT_EQ(id, set->id);
    // The alias list ends with a null pointer. An alias has to lead to the same id as the main
    // name.
    for (const char* const* alias = set->aliases; *alias != nullptr; ++alias) {
      EXPECT_EQ(CSSetByName(*alias, &id), NOERROR) << *alias;
      EXPECT_EQ(id, set->id) << *alias;
    }
    EXPECT_EQ(CSTerminatorSize(set->id), set->id == CS_UNICODE ? 2 : 1);
    // Every set translates a plain ASCII text to itself and back.
    u32 losses = 99;
    const std::string there = Translate(CS_UTF8, set->id, "Mail 42", &losses);
    EXPECT_EQ(losses, 0u);
    EXPECT_EQ(Translate(set->id, CS_UTF8, there), "Mail 42");
  }
  // An index equal to the count is one past the end and gives null, as does the lookup of id 0,
  // which belongs to no set.
  EXPECT_EQ(CSSetAt(CSSetCount()), nullptr);
  EXPECT_EQ(CSFindSet(0), nullptr);
  u16 id = 0;
  // Spellings in upper, lower and mixed case, among them two names for one set: iso-8859-1 and
  // LATIN1 both give 32. Many ids are written as numbers, so a renumbered set fails here even if
  // its constant moved along with it.
  const struct {
    const char* name;
    u16 id;
  } names[] = {{"iso-8859-1", 32}, {"LATIN1", 32},         {"x-sjis", CS_SHIFT_JIS},
               {"CP932", 18},      {"big5", 26},           {"x-euc-tw", CS_EUC_TW},
               {"GB2312", 3303},   {"hz-gb-2312", 3304},   {"utf-8", CS_UTF8},
               {"UNICODE", 160},   {"unicode-1-1-utf-7", 170}, {"Windows-1257", 87},
               {"koi8-r", 3308},   {"macintosh", 3309},    {"tis-620", 3306}};
  for (const auto& n : names) {
    EXPECT_EQ(CSSetByName(n.name, &id), NOERROR) << n.name;
    EXPECT_EQ(id, n.id) << n.name;
  }
  // There is no part 12 of ISO 8859. An unknown name and a null name have different error codes.
  EXPECT_EQ(CSSetByName("iso-8859-12", &id), ERR_CHARSET_UNKNOWN);
  EXPECT_EQ(CSSetByName(nullptr, &id), ERR_BAD_ARGUMENT);
}

TEST(CharsetSets, StringLengthCountsTheTerminator) {
  // The byte count includes the terminator, or is the whole length scanned when there is none. For
  // UTF-16 the two zeros must start at an even offset: in 61 00 62 00 00 00 the zeros at 3 and 4
  // belong to different units, the pair at 4 and 5 ends the text, and the count is 6. The strings
  // are built with explicit lengths because the plain constructor would stop at the first NUL.
  const struct {
    u16 set;
    std::string text;
    u32 max;
    QSTATUS status;
    u32 bytes;
  } cases[] = {
      {CS_QMCS, std::string("ab\0c", 4), 4, NOERROR, 3},
      {CS_QMCS, std::string("ab\0", 3), CS_NUL_TERMINATED, NOERROR, 3},
      {CS_QMCS, "abc", 3, ERR_CHARSET_UNTERMINATED, 3},
      {CS_ISO_8859_1, std::string("\0", 1), 1, NOERROR, 1},
      {CS_UNICODE, std::string("a\0b\0\0\0", 6), 6, NOERROR, 6},
      {CS_UNICODE, std::string("\0a\0\0", 4), 4, NOERROR, 4},  // 0x00 at an odd offset is not it
      {CS_UNICODE, std::string("a\0\0", 3), 3, ERR_CHARSET_UNTERMINATED, 3},
      {CS_UNICODE, std::string("\0\0", 2), CS_NUL_TERMINATED, NOERROR, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text));
    u32 bytes = 0;
    EXPECT_EQ(CSStringLength(c.set, c.text.data(), c.max, &bytes), c.status);
    EXPECT_EQ(bytes, c.bytes);
  }
  u32 bytes = 0;
  EXPECT_EQ(CSStringLength(CS_QMCS, nullptr, 4, &bytes), ERR_BAD_ARGUMENT);
}

TEST(CharsetTranslate, UnmappableCharactersBecomeSubstitutesAndAreCounted) {
  // Five characters chosen to separate the sets: an accented letter, a kanji, the euro sign, an
  // emoji beyond the BMP, and a plain x that has to survive everywhere.
  const std::string qmcs = Translate(CS_UTF8, CS_QMCS, "é日€😀x");
  // The number of 3F bytes equals the losses. ISO-8859-1 keeps only E9 and 78 and loses three,
  // while ISO-8859-15 also has the euro at A4 and loses two. In ISO-2022-JP the kanji 46 7C stands
  // between two escapes, and the return to ASCII must come before the next '?', or that byte would
  // be read as half of a kanji.
  const struct {
    u16 set;
    const char* hex;
    u32 losses;
  } cases[] = {
      {CS_ISO_8859_1, "E9 3F 3F 3F 78", 3},
      {CS_US_ASCII, "3F 3F 3F 3F 78", 4},  // '?', not ICU's default 0x1A
      {CS_ISO_8859_15, "E9 3F A4 3F 78", 2},
      {CS_KOI8_R, "3F 3F 3F 3F 78", 4},
      {CS_ISO_2022_JP, "3F 1B 24 42 46 7C 1B 28 42 3F 3F 78", 3},
      {CS_SHIFT_JIS, "3F 93 FA 3F 3F 78", 3},
      {CS_UTF8, "C3 A9 E6 97 A5 E2 82 AC F0 9F 98 80 78", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    u32 losses = 99;
    EXPECT_EQ(Hex(Translate(CS_QMCS, c.set, qmcs, &losses)), c.hex);
    EXPECT_EQ(losses, c.losses);
    CSTRANSLATION info{};
    char out[64];
    // The same translation into a caller's buffer. The longest result is 13 bytes plus its
    // terminator, so 64 is ample.
    ASSERT_EQ(CSTranslate(CS_QMCS, c.set, nullptr, qmcs.data(), static_cast<u32>(qmcs.size()),
                          out, sizeof out, &info),
              NOERROR);
    EXPECT_EQ(info.losses, c.losses);
    // Tests the flags for equality, so a result that fits must not carry the incomplete flag
    // beside the substitution.
    EXPECT_EQ(info.flags, c.losses != 0 ? CS_TRANSLATE_SUBSTITUTED : 0u);
  }
}

TEST(CharsetTranslate, ALossIsCountedOnceAndNulsNeverCutTheText) {
  // A bad byte first decodes to U+FFFD, which ISO-8859-1 cannot hold either and turns into '?';
  // that is still one loss, not two. In Shift JIS 81 starts a pair but 20 cannot finish it, so 81
  // alone is replaced and the space is kept. Literals such as "a\xFF" "b" are split because the
  // compiler would otherwise take the b as another hex digit.
  const struct {
    u16 from, to;
    std::string in;
    std::string out;
    u32 losses;
  } cases[] = {
      {CS_UTF8, CS_ISO_8859_1, "a\xFF" "b", "a?b", 1},  // undecodable, then unmappable
      {CS_UTF8, CS_ISO_8859_1, "a\xEF\xBF\xBD" "b", "a?b", 1},  // a real U+FFFD
      {CS_UTF8, CS_QMCS, "a\xFF", "a\x15\xD5\x7D", 1},
      {CS_SHIFT_JIS, CS_UTF8, "\x81\x20z", "\xEF\xBF\xBD z", 1},
      {CS_ISO_8859_1, CS_UTF8, std::string("a\0b", 3), "a\xEF\xBF\xBD" "b", 1},
      {CS_UNICODE, CS_UTF8, std::string("a\0\0\0b\0", 6), "a\xEF\xBF\xBD" "b", 1},
      {CS_UNICODE, CS_UTF8, std::string("a\0\0\xD8", 4), "a\xEF\xBF\xBD", 1},  // lone surrogate
      {CS_UNICODE, CS_UTF8, std::string("a\0b", 3), "a\xEF\xBF\xBD", 1},       // half a unit
      {CS_QMCS, CS_UTF8, std::string("a\0b", 3), "a", 0},  // QMCS ends at its NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.in) + " " + std::to_string(c.from) + " -> " + std::to_string(c.to));
    u32 losses = 99;
    const std::string out = Translate(c.from, c.to, c.in, &losses);
    EXPECT_EQ(Hex(out), Hex(c.out));
    EXPECT_EQ(losses, c.losses);
  }
}

TEST(CharsetTranslate, TooSmallBufferGivesWholeCharactersAndTheSizeNeeded) {
  // The texts differ by set so that each can be written without loss. Among them are escapes
  // (ISO-2022-JP), tilde shifts (HZ), base64 runs (UTF-7) and two- to four-byte characters, which
  // are the places where a cut could go wrong.
  const struct {
    u16 set;
    const char* text;
  } cases[] = {
      {CS_QMCS, "Grüße 日本語 ｶﾅ 中文 😀 end"},
      {CS_UTF8, "Grüße 日本語 ｶﾅ 中文 😀 end"},
      {CS_UNICODE, "Grüße 日本語 ｶﾅ 中文 😀 end"},
      {CS_GB18030, "Grüße 日本語 ｶﾅ 中文 😀 end"},
      {CS_UTF7, "Grüße 日本語 ｶﾅ 中文 😀 end"},
      {CS_SHIFT_JIS, "日本語 ｶﾅ abc 中文 end"},
      {CS_ISO_2022_JP, "日本語 abc 中文 テスト end"},
      {CS_HZ_GB_2312, "中文 abc 简体字"},
      // Plain ASCII between sets that keep it: copied straight when it fits.
      {CS_US_ASCII, "Plain text,\tone tab\r\nand a second line.\r\n"},
      {CS_QMCS, "Plain text,\tone tab\r\nand a second line.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    u32 losses = 99;
    const std::string full = Translate(CS_UTF8, c.set, c.text, &losses);
    // A loss would set a second flag and make the prefix comparison below fail for an unrelated
    // reason.
    ASSERT_EQ(losses, 0u);
    const u32 terminator = CSTerminatorSize(c.set);
    CSTRANSLATION info{};
    // A null buffer of size 0 is the way to ask for the size. The call succeeds, writes nothing
    // and reports incomplete.
    ASSERT_EQ(CSTranslate(CS_UTF8, c.set, nullptr, c.text, CS_NUL_TERMINATED, nullptr, 0, &info),
              NOERROR);
    // The size needed includes the terminator, while the written count leaves it out.
    ASSERT_EQ(info.needed, full.size() + terminator);
    EXPECT_EQ(info.flags, CS_TRANSLATE_INCOMPLETE);
    EXPECT_EQ(info.written, 0u);
    // The spare bytes hold the terminator, up to two bytes, and the guard byte read at out[size].
    std::vector<char> out(full.size() + 8);
    std::size_t last_length = 0;
    // Going through every size from 0 up to the full one puts the cut at each possible byte,
    // inside characters, escapes and the terminator.
    for (u32 size = 0; size <= info.needed; ++size) {
      SCOPED_TRACE(size);
      // Refilled for each size, so that bytes left from the round before cannot pass for output.
      std::fill(out.begin(), out.end(), '\x7E');
      CSTRANSLATION part{};
      ASSERT_EQ(CSTranslate(CS_UTF8, c.set, nullptr, c.text, CS_NUL_TERMINATED, out.data(), size,
                            &part),
                NOERROR);
      // The size needed depends on the text and not on how much buffer was given.
      EXPECT_EQ(part.needed, info.needed);
      const std::string got(out.data(), part.written);
      if (size == info.needed) {
        EXPECT_EQ(part.flags, 0u);
        EXPECT_EQ(got, full);
        continue;
      }
      EXPECT_EQ(part.flags, CS_TRANSLATE_INCOMPLETE);
      // The maximum covers buffers too small for a terminator. With UTF-16 and a size of 1 the
      // limit is 2, so written has to be 0.
      EXPECT_LE(part.written + terminator, std::max<u32>(size, terminator));
      // It decodes by itself, without loss, to a prefix of the text, and grows with the buffer.
      const std::string back = Translate(c.set, CS_UTF8, got, &losses);
      // A character cut in half would decode to a substitute and be counted here.
      EXPECT_EQ(losses, 0u);
      EXPECT_EQ(std::string(c.text).compare(0, back.size(), back), 0) << back;
      EXPECT_GE(back.size(), last_length);
      last_length = back.size();
      // A buffer shorter than the terminator gets none, so there is nothing to look for. UTF-16
      // must have both zero bytes right after the text.
      if (size >= terminator) {
        for (u32 k = 0; k < terminator; ++k) EXPECT_EQ(out[part.written + k], '\0');
      }
      EXPECT_EQ(out[size], '\x7E');  // nothing written past the buffer
    }
    // After the loop this is the length reached with one byte too few. Without this check, a
    // translator that returned nothing for short buffers would pass all the prefix tests.
    EXPECT_GT(last_length, std::strlen(c.text) / 2);
  }
}

// Plain ASCII out of QMCS comes out as every set writes it from Unicode, in every set (those
// whose ASCII bytes are their own keep them as they are; HZ doubles its '~', UTF-7 escapes '+'),
// and a text with one character beyond ASCII is translated, not copied.
TEST(CharsetTranslate, PlainAsciiFromQmcsIsWhatEverySetWritesForIt) {
  // Holds the ASCII characters that some encoding treats specially: '+' for UTF-7, '~' for HZ,
  // backslash and braces, besides tab and line ends.
  const std::string ascii = "From: a+b@x.test ~user\\dir\tTAB\r\nline 2 {[|]}\r\n";
  const std::string qmcs = Translate(CS_UTF8, CS_QMCS, ascii);
  const std::string utf16 = Translate(CS_UTF8, CS_UNICODE, ascii);
  for (u32 i = 0; i < CSSetCount(); ++i) {
    const CSSETINFO* set = CSSetAt(i);
    SCOPED_TRACE(set->name);
    u32 losses = 99;
    // The expected bytes are made from UTF-16 instead of QMCS, so two different routes into the
    // same set are compared.
    const std::string expected = Translate(CS_UNICODE, set->id, utf16);
    EXPECT_EQ(Hex(Translate(CS_QMCS, set->id, qmcs, &losses)), Hex(expected));
    EXPECT_EQ(losses, 0u);
  }
  EXPECT_EQ(Hex(Translate(CS_QMCS, CS_ISO_8859_1, Translate(CS_UTF8, CS_QMCS, "caf\xC3\xA9\r\n"))),
            "63 61 66 E9 0D 0A");
  // One character beyond ASCII anywhere in a long text, a block's first or last byte as well,
  // or one control: the text is translated, never copied.
  const std::string e_acute = Translate(CS_UTF8, CS_QMCS, "\xC3\xA9");
  // The text is 200 characters long. Positions 63, 64, 127 and 128 lie on either side of a
  // multiple of 64, and 0 and 199 are the two ends.
  for (const std::size_t at : {0, 1, 63, 64, 127, 128, 150, 199}) {
    for (const std::string& odd : {e_acute, std::string(1, '\x01')}) {
      SCOPED_TRACE(std::to_string(at) + " " + Hex(odd));
      const std::string text = std::string(at, 'a') + odd + std::string(199 - at, 'b');
      const std::string latin1 = Translate(CS_QMCS, CS_ISO_8859_1, text);
      const std::string via_unicode =
          Translate(CS_UNICODE, CS_ISO_8859_1, Translate(CS_QMCS, CS_UNICODE, text));
      EXPECT_EQ(Hex(latin1), Hex(via_unicode));
      // The 0x01 text has no fixed answer here. In QMCS that byte leads a group code, so it is
      // read together with what follows, and the direct route and the one through UTF-16 just have
      // to agree.
      if (odd == e_acute) {
        EXPECT_EQ(latin1, std::string(at, 'a') + "\xE9" + std::string(199 - at, 'b'));
      }
    }
  }
  // Cut to a small buffer as any translation is: whole characters and the size needed.
  char out[8] = {};
  CSTRANSLATION info{};
  ASSERT_EQ(CSTranslate(CS_QMCS, CS_US_ASCII, nullptr, qmcs.data(), static_cast<u32>(qmcs.size()),
                        out, sizeof out, &info),
            NOERROR);
  EXPECT_EQ(info.flags, CS_TRANSLATE_INCOMPLETE);
  EXPECT_EQ(info.needed, ascii.size() + 1);
  // Eight bytes hold seven characters and the NUL, so the output is "From: a".
  EXPECT_EQ(std::string(out, info.written), ascii.substr(0, 7));
}

TEST(CharsetTranslate, BadArgumentsAndEmptyText) {
  CSTRANSLATION info{};
  char out[8];
  // The result structure is required. A null text or null buffer is refused when its length is not
  // zero; with length 0 both are accepted, as the empty text below and the size query elsewhere
  // show.
  EXPECT_EQ(CSTranslate(CS_UTF8, CS_QMCS, nullptr, "a", 1, out, sizeof out, nullptr),
            ERR_BAD_ARGUMENT);
  EXPECT_EQ(CSTranslate(CS_UTF8, CS_QMCS, nullptr, nullptr, 1, out, sizeof out, &info),
            ERR_BAD_ARGUMENT);
  EXPECT_EQ(CSTranslate(CS_UTF8, CS_QMCS, nullptr, "a", 1, nullptr, 4, &info), ERR_BAD_ARGUMENT);
  EXPECT_EQ(CSTranslate(CS_UTF8, 9999, nullptr, "a", 1, out, sizeof out, &info),
            ERR_CHARSET_UNKNOWN);
  EXPECT_EQ(CSTranslate(0, CS_QMCS, nullptr, "a", 1, out, sizeof out, &info), ERR_CHARSET_UNKNOWN);
  // A locale is four letters, such as JPja. These are too short, too long, and of the right length
  // with a digit or a space in it.
  for (const char* locale : {"JP", "JPjap", "JP1a", "J ja"}) {
    EXPECT_EQ(CSTranslate(CS_UTF8, CS_QMCS, locale, "a", 1, out, sizeof out, &info),
              ERR_CHARSET_BAD_LOCALE)
        << locale;
  }
  std::string text;
  EXPECT_EQ(CSTranslateString(CS_UTF8, CS_QMCS, nullptr, nullptr, 1, &text, nullptr),
            ERR_BAD_ARGUMENT);
  EXPECT_EQ(CSTranslateString(CS_UTF8, CS_QMCS, nullptr, "a", 1, nullptr, nullptr),
            ERR_BAD_ARGUMENT);
  // No text at all: just the terminator.
  std::memset(out, 'x', sizeof out);
  ASSERT_EQ(CSTranslate(CS_UTF8, CS_UNICODE, nullptr, nullptr, 0, out, sizeof out, &info), NOERROR);
  EXPECT_EQ(info.written, 0u);
  EXPECT_EQ(info.needed, 2u);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], '\0');
  EXPECT_EQ(out[2], 'x');
  ASSERT_EQ(CSTranslate(CS_UTF8, CS_UNICODE, nullptr, "", 0, out, 1, &info), NOERROR);
  EXPECT_EQ(info.flags, CS_TRANSLATE_INCOMPLETE);  // no room for a 2-byte terminator
}

TEST(CharsetTranslate, UnicodeSetRoundTripsEveryScalarValue) {
  // Takes the BMP without NUL and the surrogates, then three characters beyond it, which need two
  // units each: 63487 + 6 = 63493 units. NUL is left out because it ends QMCS text, and lone
  // surrogates because they are not characters and would count as losses.
  std::u16string units;
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (c < 0xD800 || c > 0xDFFF) units.push_back(static_cast<char16_t>(c));
  }
  units += u"\U0001F600\U00020000\U0010FFFF";
  std::string le;
  // Low byte first, whatever the machine's own order: U+65E5 becomes E5 65.
  for (char16_t unit : units) {
    le.push_back(static_cast<char>(unit & 0xFF));
    le.push_back(static_cast<char>(unit >> 8));
  }
  u32 losses = 99;
  const std::string qmcs = Translate(CS_UNICODE, CS_QMCS, le, &losses);
  EXPECT_EQ(losses, 0u);
  EXPECT_EQ(Translate(CS_QMCS, CS_UNICODE, qmcs, &losses), le);
  EXPECT_EQ(losses, 0u);
  std::string utf8;
  // A round trip alone would hide an error made the same way in both directions, so the QMCS text
  // is also turned into UTF-8 and compared with glibc's. Naming UTF-16LE keeps a byte order mark
  // out of it.
  ASSERT_TRUE(Iconv("UTF-16LE", "UTF-8", le, &utf8));
  EXPECT_EQ(Translate(CS_QMCS, CS_UTF8, qmcs), utf8);
}

TEST(CharsetTranslate, TheSourceSetChoosesTheGroupOfHanCharacters) {
  // The same two characters have three QMCS spellings, led by 10, 12 or 13. A source set tied to
  // one group decides even against the locale: GB18030 with JPja still gives 13, and Shift JIS
  // with TWzh gives 10. UTF-8 says nothing about the group, so there the locale decides, and with
  // none the result is 10.
  const struct {
    u16 set;
    std::string bytes;
    const char* locale;
    const char* qmcs;
  } cases[] = {
      {CS_BIG5, "\xA4\xA4\xA4\xE5", nullptr, "12 A4 A4 12 A4 E5"},
      {CS_EUC_TW, "\xC4\xE3\xC5\xC6", nullptr, "12 A4 A4 12 A4 E5"},
      {CS_GBK, "\xD6\xD0\xCE\xC4", nullptr, "13 D6 D0 13 CE C4"},
      {CS_GB18030, "\xD6\xD0\xCE\xC4", "JPja", "13 D6 D0 13 CE C4"},
      {CS_SHIFT_JIS, "\x92\x86\x95\xB6", "TWzh", "10 92 86 10 95 B6"},
      {CS_UTF8, "中文", "TWzh", "12 A4 A4 12 A4 E5"},
      {CS_UTF8, "中文", "CNzh", "13 D6 D0 13 CE C4"},
      {CS_UTF8, "中文", nullptr, "10 92 86 10 95 B6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    u32 losses = 99;
    EXPECT_EQ(Hex(Translate(c.set, CS_QMCS, c.bytes, &losses, c.locale)), c.qmcs);
    EXPECT_EQ(losses, 0u);
  }
  // Dropping the group byte before each pair gives GBK: what the Chinese plug-in does.
  const std::string gbk = "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7";
  std::string qmcs = Translate(CS_GBK, CS_QMCS, gbk);
  std::string dropped;
  // Each character takes three bytes, the group byte and its pair, so four characters are 12 bytes
  // in QMCS and 8 in GBK. The assertion stops the loop as soon as the stride no longer falls on a
  // group byte.
  for (std::size_t i = 0; i < qmcs.size(); i += 3) {
    ASSERT_EQ(qmcs[i], '\x13');
    dropped += qmcs.substr(i + 1, 2);
  }
  EXPECT_EQ(dropped, gbk);
}

// Each sample is in the set's repertoire and spelt alike by ICU and glibc.
struct Sample {
  u16 set;
  const char* iconv_name;
  const char* utf8;
};
// Some sets are paired with a Windows code page instead of the standard of similar name: Shift JIS
// with CP932 and Big5 with CP950. The circled digit in the Japanese sample needs this, as JIS X
// 0208 does not have it.
constexpr Sample kSamples[] = {
    {CS_ISO_8859_1, "ISO-8859-1", "Grüße, déjà vu"},
    {33, "ISO-8859-2", "Žluťoučký kůň úpěl"},
    {36, "ISO-8859-5", "Съешь же ещё"},
    {38, "ISO-8859-7", "Καλημέρα κόσμε"},
    {40, "ISO-8859-9", "Ağır iş, şöyle"},
    {CS_KOI8_R, "KOI8-R", "Съешь же ещё этих мягких булок"},
    {CS_WINDOWS_1257, "WINDOWS-1257", "Ąžuolas ėjo į mišką"},
    {81, "CP1251", "Привет, мир"},
    {CS_WINDOWS_874, "CP874", "ภาษาไทย"},
    {CS_SHIFT_JIS, "CP932", "日本語のテキスト ｶﾀｶﾅ ①"},
    {CS_EUC_JP, "EUC-JP", "日本語のテキスト"},
    {CS_ISO_2022_JP, "ISO-2022-JP", "日本語 abc テキスト"},
    {CS_GBK, "GBK", "中文简体字"},
    {CS_GB18030, "GB18030", "中文简体字 한국어"},
    {CS_GB2312, "GB2312", "中文简体字"},
    {CS_BIG5, "CP950", "中文繁體字"},
    {CS_EUC_TW, "EUC-TW", "中文繁體字"},
    {CS_MACINTOSH, "MACINTOSH", "Grüße"},
};

TEST(CharsetTranslate, AgreesWithIconvAndRoundTripsThroughQmcs) {
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.iconv_name);
    std::string expected;
    // glibc's bytes are the reference for all four directions: UTF-8 to the set and back, and the
    // set to QMCS and back. The reverse steps start from these bytes and not from our own output,
    // so a matching pair of errors cannot cancel out.
    ASSERT_TRUE(Iconv("UTF-8", s.iconv_name, s.utf8, &expected));
    u32 losses = 99;
    const std::string ours = Translate(CS_UTF8, s.set, s.utf8, &losses);
    EXPECT_EQ(Hex(ours), Hex(expected));
    EXPECT_EQ(losses, 0u);
    EXPECT_EQ(Translate(s.set, CS_UTF8, expected, &losses), s.utf8);
    EXPECT_EQ(losses, 0u);
    const std::string qmcs = Translate(s.set, CS_QMCS, expected, &losses);
    EXPECT_EQ(losses, 0u);
    EXPECT_EQ(Hex(Translate(CS_QMCS, s.set, qmcs, &losses)), Hex(expected));
    EXPECT_EQ(losses, 0u);
  }
  // UTF-7 may write optional characters either way: compare what both decode to.
  std::string utf7;
  ASSERT_TRUE(Iconv("UTF-8", "UTF-7", "Grüße 日本 a+b", &utf7));
  EXPECT_EQ(Translate(CS_UTF7, CS_UTF8, utf7), "Grüße 日本 a+b");
  std::string back;
  ASSERT_TRUE(Iconv("UTF-7", "UTF-8", Translate(CS_UTF8, CS_UTF7, "Grüße 日本 a+b"), &back));
  EXPECT_EQ(back, "Grüße 日本 a+b");
}

// Plain ASCII is copied between the sets in which it is itself, and widened or narrowed for
// UTF-16LE; text just outside it, and sets in which ASCII bytes mean more, are translated.
TEST(CharsetTranslate, PlainAsciiReadsTheSameWhereverItIsItself) {
  struct Set {
    u16 id;
    const char* iconv_name;
  } const sets[] = {{CS_US_ASCII, "US-ASCII"}, {CS_UTF8, "UTF-8"}, {CS_ISO_8859_1, "ISO-8859-1"},
                    {82, "WINDOWS-1252"}, {CS_UNICODE, "UTF-16LE"}};
  // Ordinary text with tab and line end, then the controls DEL and ESC, which are ASCII but not
  // plain text, and last the empty string. With five sets on each side that makes 100 direct
  // translations.
  const std::string texts[] = {"Tab\there, CR LF\r\n ~!{}", "DEL \x7F", "ESC \x1B$B", ""};
  for (const std::string& text : texts) {
    for (const Set& from : sets) {
      std::string source;
      ASSERT_TRUE(Iconv("UTF-8", from.iconv_name, text, &source));
      for (const Set& to : sets) {
        SCOPED_TRACE(std::string(from.iconv_name) + " -> " + to.iconv_name + ": " + Hex(text));
        std::string expected;
        ASSERT_TRUE(Iconv("UTF-8", to.iconv_name, text, &expected));
        u32 losses = 99;
        EXPECT_EQ(Hex(Translate(from.id, to.id, source, &losses)), Hex(expected));
        EXPECT_EQ(losses, 0u);
      }
      SCOPED_TRACE(std::string(from.iconv_name) + " <-> QMCS: " + Hex(text));
      const std::string qmcs = Translate(from.id, CS_QMCS, source);
      // The ESC text is left out of the byte comparison with QMCS, but it still has to come back
      // unchanged in the round trip below.
      if (text.find('\x1B') == std::string::npos) {
        EXPECT_EQ(Hex(qmcs), Hex(text));
      }
      EXPECT_EQ(Hex(Translate(CS_QMCS, from.id, qmcs)), Hex(source));
    }
  }
  // Base64 AGE holds the bits of 0061, the letter a. The input is entirely ASCII, so copying it
  // would return the five characters as they stand; likewise ~~ in HZ stands for a single tilde.
  EXPECT_EQ(Translate(CS_UTF7, CS_UTF8, "+AGE-"), "a");
  EXPECT_EQ(Translate(CS_HZ_GB_2312, CS_UTF8, "a~~b"), "a~b");
  EXPECT_EQ(Hex(Translate(CS_UNICODE, CS_UTF8, std::string("a\0", 2) + "b")), "61 EF BF BD");  // half a unit
}

// Every code of a QMCS group decodes to what glibc decodes the code page's bytes to.
TEST(CharsetTranslate, GroupTablesAgreeWithIconvCodePages) {
  // The lead is what QMCS puts before a code of the group, and is empty for the first one. The
  // minimum counts matter because the check skips codes: without them a group that decoded nothing
  // would pass.
  const struct {
    std::string lead;
    const char* iconv_name;
    int first_lead, last_lead;  // 0, 0 for one-byte groups
    u32 minimum_agreeing;
  } groups[] = {
      {"", "CP850", 0, 0, 128},
      {"\x01", "CP1252", 0, 0, 100},
      {"\x02", "CP869", 0, 0, 100},
      {"\x03", "CP1255", 0, 0, 100},
      {"\x04", "CP1256", 0, 0, 120},
      {"\x05", "CP1251", 0, 0, 120},
      {"\x06", "CP852", 0, 0, 120},
      {"\x08", "CP1254", 0, 0, 120},
      {"\x0B", "CP874", 0, 0, 90},
      {"\x10", "CP932", 0x81, 0xFC, 7700},
      {"\x12", "CP950", 0x81, 0xFE, 13000},
      {"\x13", "GBK", 0x81, 0xFE, 21000},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(g.iconv_name);
    u32 agreeing = 0;
    auto check = [&](const std::string& code) {
      std::string theirs;
      if (!Iconv(g.iconv_name, "UTF-8", code, &theirs)) return;
      // In UTF-8 a first byte of EE means U+E000 to U+EFFF, private characters on whose assignment
      // two tables need not agree.
      if (theirs.size() >= 3 && static_cast<unsigned char>(theirs[0]) == 0xEE) return;  // PUA
      u32 losses = 0;
      const std::string ours = Translate(CS_QMCS, CS_UTF8, g.lead + code, &losses);
      if (losses != 0) return;  // a code the group leaves out
      EXPECT_EQ(Hex(ours), Hex(theirs)) << Hex(code);
      ++agreeing;
    };
    // The upper half of a one-byte page has 128 codes. CP850 requires 128 agreements, so there no
    // code may be skipped.
    if (g.first_lead == 0) {
      for (int b = 0x80; b <= 0xFF; ++b) check(std::string(1, static_cast<char>(b)));
    } else {
      for (int lead = g.first_lead; lead <= g.last_lead; ++lead) {
        // The range also takes in trail bytes that no pair uses; those glibc rejects drop out in
        // the check.
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
          check(std::string{static_cast<char>(lead), static_cast<char>(trail)});
        }
      }
    }
    EXPECT_GE(agreeing, g.minimum_agreeing);
  }
}

TEST_F(CharsetTables, SameSetAndLocaleShareOneTable) {
  CSTableId a = 0, b = 0, c = 0;
  ASSERT_EQ(CSLoadTable(CS_QMCS, "USen", &a), NOERROR);
  ASSERT_EQ(CSLoadTable(CS_QMCS, "usEN", &b), NOERROR);
  ASSERT_EQ(CSLoadTable(CS_QMCS, "JPja", &c), NOERROR);
  // Letter case in the locale does not matter: USen and usEN name one table, so three loads leave
  // two entries.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(CSLoadedTableCount(), 2u);
  u16 set = 0;
  char locale[5] = "xxxx";
  ASSERT_EQ(CSGetTableInfo(c, &set, locale), NOERROR);
  EXPECT_EQ(set, CS_QMCS);
  EXPECT_STREQ(locale, "JPja");
  // Loads are counted. The two loads gave the same handle and need two unloads; the third, below,
  // finds the handle dead.
  EXPECT_EQ(CSUnloadTable(a), NOERROR);
  EXPECT_EQ(CSLoadedTableCount(), 2u);  // b still holds it
  EXPECT_EQ(CSUnloadTable(b), NOERROR);
  EXPECT_EQ(CSLoadedTableCount(), 1u);
  EXPECT_EQ(CSUnloadTable(a), ERR_BAD_HANDLE);
  EXPECT_EQ(CSGetTableInfo(a, &set, locale), ERR_BAD_HANDLE);
  EXPECT_EQ(CSUnloadTable(CS_NO_TABLE), ERR_BAD_HANDLE);
}

TEST_F(CharsetTables, AtMostSixtyFourDistinctTables) {
  std::vector<CSTableId> handles;
  // Fills the list with two locales for each set that may have a table. The inner break leaves
  // just the locale loop, and the size condition here then ends the outer one.
  for (u32 i = 0; i < CSSetCount() && handles.size() < CS_MAX_TABLES; ++i) {
    const CSSETINFO* set = CSSetAt(i);
    if ((set->flags & CS_SET_NO_TABLE) != 0) continue;
    for (const char* locale : {"", "USen"}) {
      CSTableId h = 0;
      ASSERT_EQ(CSLoadTable(set->id, locale, &h), NOERROR) << set->name;
      handles.push_back(h);
      if (handles.size() == CS_MAX_TABLES) break;
    }
  }
  ASSERT_EQ(handles.size(), CS_MAX_TABLES);
  CSTableId extra = 0;
  // FRfr is not among the locales loaded above, so it needs a new entry. On failure the handle is
  // set to CS_NO_TABLE.
  EXPECT_EQ(CSLoadTable(CS_QMCS, "FRfr", &extra), ERR_CHARSET_TABLE_FULL);
  EXPECT_EQ(extra, CS_NO_TABLE);
  // Loading one already there still works, and a freed entry can be reused.
  CSTableId again = 0;
  u16 first_set = 0;
  char first_locale[5];
  ASSERT_EQ(CSGetTableInfo(handles[0], &first_set, first_locale), NOERROR);
  // Works while the list is full because it only adds a holder to an existing entry.
  EXPECT_EQ(CSLoadTable(first_set, first_locale, &again), NOERROR);
  EXPECT_EQ(again, handles[0]);
  EXPECT_EQ(CSUnloadTable(handles[5]), NOERROR);
  EXPECT_EQ(CSLoadTable(CS_QMCS, "FRfr", &extra), NOERROR);
  EXPECT_NE(extra, handles[5]);  // the reused entry has a new handle
  // The old handle stays dead although its entry is in use again. Otherwise a late unload by the
  // former holder would take away the new holder's table.
  EXPECT_EQ(CSUnloadTable(handles[5]), ERR_BAD_HANDLE);
  CSResetTables();
  EXPECT_EQ(CSLoadedTableCount(), 0u);
  EXPECT_EQ(CSUnloadTable(extra), ERR_BAD_HANDLE);
}

TEST_F(CharsetTables, RefusedTables) {
  // Starts from a value that is not CS_NO_TABLE, to show that a refused load clears the handle.
  CSTableId h = 123;
  EXPECT_EQ(CSLoadTable(CS_GBK, "CNzh", &h), ERR_CHARSET_NO_TABLE);  // the plug-in converts it
  EXPECT_EQ(h, CS_NO_TABLE);
  EXPECT_EQ(CSLoadTable(1234, nullptr, &h), ERR_CHARSET_UNKNOWN);
  EXPECT_EQ(CSLoadTable(CS_QMCS, "JPN", &h), ERR_CHARSET_BAD_LOCALE);
  EXPECT_EQ(CSLoadTable(CS_QMCS, nullptr, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(CSLoadedTableCount(), 0u);
}

TEST_F(CharsetTables, TranslationTakesTheLocaleOfTheQmcsTable) {
  CSTableId utf8 = 0, qmcs_tw = 0, big5 = 0;
  // The UTF-8 table carries no locale, so the Taiwanese group 12 in the result can only come from
  // the QMCS table.
  ASSERT_EQ(CSLoadTable(CS_UTF8, nullptr, &utf8), NOERROR);
  ASSERT_EQ(CSLoadTable(CS_QMCS, "TWzh", &qmcs_tw), NOERROR);
  ASSERT_EQ(CSLoadTable(CS_BIG5, "TWzh", &big5), NOERROR);
  char qmcs[32], out[32];
  CSTRANSLATION info{};
  ASSERT_EQ(CSTranslateTables(utf8, qmcs_tw, "中", CS_NUL_TERMINATED, qmcs, sizeof qmcs, &info),
            NOERROR);
  EXPECT_EQ(Hex(std::string(qmcs, info.written)), "12 A4 A4");
  // Takes the length written by the call before, which leaves out the terminator. With QMCS now
  // the source, the group byte disappears again: 12 A4 A4 becomes A4 A4.
  ASSERT_EQ(CSTranslateTables(qmcs_tw, big5, qmcs, info.written, out, sizeof out, &info),
            NOERROR);
  EXPECT_EQ(Hex(std::string(out, info.written)), "A4 A4");
  EXPECT_EQ(CSTranslateTables(utf8, 77, "a", 1, out, sizeof out, &info), ERR_BAD_HANDLE);
  std::string text;
  u32 losses = 99;
  ASSERT_EQ(CSTranslateTablesString(utf8, qmcs_tw, "中", CS_NUL_TERMINATED, &text, &losses),
            NOERROR);
  EXPECT_EQ(Hex(text), "12 A4 A4");
  EXPECT_EQ(losses, 0u);
  EXPECT_EQ(CSTranslateTablesString(77, utf8, "a", 1, &text, nullptr), ERR_BAD_HANDLE);
}

}  // namespace
