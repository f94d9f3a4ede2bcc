// The QMCS codec: exact round trips, the documented group bytes, the character step and
// what broken input turns into.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/charset/qmcs.h"

namespace {

std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

void AppendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string ToQmcs(const std::string& utf8, QMCSScript script = QMCSScript::Default) {
  std::string qmcs;
  u32 losses = 99;
  EXPECT_EQ(QMCSFromUTF8(utf8.data(), static_cast<u32>(utf8.size()), script, &qmcs, &losses),
            NOERROR);
  EXPECT_EQ(losses, 0u) << utf8;
  return qmcs;
}

std::string ToUtf8(const std::string& qmcs, u32* losses) {
  std::string utf8;
  EXPECT_EQ(QMCSToUTF8(qmcs.data(), static_cast<u32>(qmcs.size()), &utf8, losses), NOERROR);
  return utf8;
}

// Every scalar value but U+0000 and the surrogates, and samples of every plane above.
std::string AllScalars() {
  std::string text;
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (c < 0xD800 || c > 0xDFFF) AppendUtf8(&text, c);
  }
  for (char32_t c : {0x10000u, 0x1F600u, 0x1FFFFu, 0x20000u, 0x2A6D6u, 0x2FFFDu, 0xE0001u,
                     0xFFFFDu, 0x10FFFFu}) {
    AppendUtf8(&text, c);
  }
  return text;
}
constexpr u32 kScalarCount = 0xFFFF - 0x800 + 9;

TEST(QmcsCodec, EveryScalarValueRoundTripsInEveryScript) {
  const std::string all = AllScalars();
  for (QMCSScript script : {QMCSScript::Default, QMCSScript::Japanese,
                            QMCSScript::SimplifiedChinese, QMCSScript::TraditionalChinese}) {
    SCOPED_TRACE(static_cast<int>(script));
    const std::string qmcs = ToQmcs(all, script);
    ASSERT_EQ(qmcs.find('\0'), std::string::npos);
    u32 losses = 99;
    EXPECT_EQ(ToUtf8(qmcs, &losses), all);
    EXPECT_EQ(losses, 0u);
    // One step per character, and no byte after a lead is below 0x20: TAB, LF and CR occur
    // in the QMCS text only as the characters themselves.
    u32 chars = 0, controls = 0;
    const u32 n = static_cast<u32>(qmcs.size());
    for (u32 pos = 0, step; (step = QMCSNextChar(qmcs.data(), n, pos)) != 0; pos += step) {
      ++chars;
      for (u32 k = 1; k < step; ++k) {
        const unsigned char b = qmcs[pos + k];
        const bool kana = k == 1 && b == 0x10 && qmcs[pos] == 0x10;
        const bool second_half = k == 3 && step == 6 && b == 0x15;  // of a surrogate pair
        ASSERT_TRUE(b >= 0x20 || kana || second_half) << pos;
      }
      const unsigned char first = qmcs[pos];
      if (step == 1 && (first == 0x09 || first == 0x0A || first == 0x0D)) ++controls;
    }
    EXPECT_EQ(chars, kScalarCount);
    EXPECT_EQ(QMCSCharCount(qmcs.data(), n), kScalarCount);
    EXPECT_EQ(controls, 3u);
  }
}

TEST(QmcsCodec, Utf16RoundTripOfEveryScalarValue) {
  std::u16string units;
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (c < 0xD800 || c > 0xDFFF) units.push_back(static_cast<char16_t>(c));
  }
  units += u"\U0001F600\U0010FFFF";
  std::string qmcs;
  u32 losses = 99;
  ASSERT_EQ(QMCSFromUTF16(units.data(), static_cast<u32>(units.size()), QMCSScript::Default,
                          &qmcs, &losses),
            NOERROR);
  EXPECT_EQ(losses, 0u);
  std::u16string back;
  ASSERT_EQ(QMCSToUTF16(qmcs.data(), static_cast<u32>(qmcs.size()), &back, &losses), NOERROR);
  EXPECT_EQ(back, units);
  EXPECT_EQ(losses, 0u);
}

TEST(QmcsCodec, CharactersEncodeAsTheDocumentedGroupBytes) {
  const struct {
    const char* utf8;
    QMCSScript script;
    const char* qmcs;
  } cases[] = {
      {"A", QMCSScript::Default, "41"},
      {"\t\r\n\x7F", QMCSScript::Default, "09 0D 0A 7F"},
      {"ü", QMCSScript::Default, "81"},  // CP850 single bytes
      {"é", QMCSScript::Default, "82"},
      {"é", QMCSScript::Japanese, "82"},  // not in Shift-JIS: stays CP850
      {"€", QMCSScript::Default, "01 80"},
      {"Ā", QMCSScript::Default, "01 21"},  // European supplement
      {"α", QMCSScript::Default, "02 D6"},
      {"א", QMCSScript::Default, "03 E0"},
      {"ع", QMCSScript::Default, "04 DA"},
      {"Ж", QMCSScript::Default, "05 C6"},
      {"ł", QMCSScript::Default, "06 88"},
      {"ğ", QMCSScript::Default, "08 F0"},
      {"ก", QMCSScript::Default, "0B A1"},
      {"亜", QMCSScript::Default, "10 88 9F"},
      {"ｱ", QMCSScript::Default, "10 10 B1"},  // half-width katakana
      {"中", QMCSScript::Default, "10 92 86"},
      {"中", QMCSScript::SimplifiedChinese, "13 D6 D0"},
      {"中", QMCSScript::TraditionalChinese, "12 A4 A4"},
      {"你", QMCSScript::Default, "13 C4 E3"},  // not in Shift-JIS
      {"你", QMCSScript::TraditionalChinese, "12 A7 41"},
      {"們", QMCSScript::TraditionalChinese, "12 AD CC"},
      {"×", QMCSScript::Default, "9E"},
      {"×", QMCSScript::Japanese, "10 81 7E"},  // the preferred group comes first
      // A run that only GBK holds whole goes there whole; one Shift-JIS holds stays Japanese.
      {"这是中文", QMCSScript::Default, "13 D5 E2 13 CA C7 13 D6 D0 13 CE C4"},
      {"中文", QMCSScript::Default, "10 92 86 10 95 B6"},
      {"中文 你", QMCSScript::Default, "10 92 86 10 95 B6 20 13 C4 E3"},
      {"\x01", QMCSScript::Default, "14 40 41"},  // controls go to the catch-all
      {"\x08", QMCSScript::Default, "14 40 48"},
      {"\xC2\x85", QMCSScript::Default, "14 40 C5"},
      {"한", QMCSScript::Default, "15 9C 9C"},
      {"\xEE\x80\x80", QMCSScript::Default, "15 AA C0"},  // U+E000, private use
      {"😀", QMCSScript::Default, "15 A0 7D 15 A8 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    const std::string qmcs = ToQmcs(c.utf8, c.script);
    EXPECT_EQ(Hex(qmcs), c.qmcs);
    u32 losses = 99;
    EXPECT_EQ(ToUtf8(qmcs, &losses), c.utf8);
    EXPECT_EQ(losses, 0u);
  }
}

TEST(QmcsCodec, ScriptOfALocale) {
  const struct {
    const char* locale;
    QMCSScript script;
  } cases[] = {
      {"JPja", QMCSScript::Japanese},         {"CNzh", QMCSScript::SimplifiedChinese},
      {"SGzh", QMCSScript::SimplifiedChinese}, {"TWzh", QMCSScript::TraditionalChinese},
      {"hkZH", QMCSScript::TraditionalChinese}, {"USen", QMCSScript::Default},
      {"THth", QMCSScript::Default},          {"ja", QMCSScript::Default},
      {"", QMCSScript::Default},              {nullptr, QMCSScript::Default},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QMCSScriptForLocale(c.locale), c.script) << (c.locale ? c.locale : "null");
  }
}

TEST(QmcsCodec, StepNeverPassesTheEndOrABrokenSequence) {
  const struct {
    std::string text;
    u32 pos;
    u32 length;
  } cases[] = {
      {"A", 0, 1},
      {"A", 1, 0},                                // at the end
      {std::string("\0B", 2), 0, 0},              // at a NUL
      {"\x82", 0, 1},                             // CP850 single byte
      {"\x01\x80", 0, 2},                         // one-byte group
      {"\x01", 0, 1},                             // truncated: the lead alone
      {std::string("\x01\0", 2), 0, 1},           // the trail would be the terminator
      {"\x01\x0D\x0A", 0, 1},                     // a CR LF after a lead is not taken
      {"\x0B\xA1", 0, 2},                         // Thai
      {"\x10\x88\x9F", 0, 3},                     // Japanese
      {"\x10\x88", 0, 1},                         // truncated three-byte sequence
      {"\x10", 0, 1},
      {std::string("\x10\x88\0", 3), 0, 1},
      {"\x10\x10\xB1", 0, 3},                     // half-width katakana
      {"\x10\x10\x0A", 0, 1},
      {"\x13\xC4\x0D", 0, 1},
      {"\x09\x0A\x0D", 1, 1},                     // TAB, LF, CR are single
      {"\x15\xA0\x7D\x15\xA8\x40", 0, 6},         // surrogate pair
      {"\x15\xA0\x7D\x15\xA8", 0, 3},             // its low half cut off
      {"\x15\xA0\x7D" "A", 0, 3},                 // lone high surrogate
      {"\x15\xA8\x40", 0, 3},                     // lone low surrogate
      {"ab\x10\x88\x9F", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text) + " at " + std::to_string(c.pos));
    EXPECT_EQ(QMCSNextChar(c.text.data(), static_cast<u32>(c.text.size()), c.pos), c.length);
  }
  // A shorter length cuts a sequence exactly like the end of the text does.
  EXPECT_EQ(QMCSNextChar("\x10\x88\x9F", 2, 0), 1u);
  EXPECT_EQ(QMCSNextChar("\x10\x88\x9F", QMCS_NUL_TERMINATED, 0), 3u);
  // Without a length nothing past the terminator is read, not even to look for a pair.
  EXPECT_EQ(QMCSNextChar("\x15\xA0\x7D", QMCS_NUL_TERMINATED, 0), 3u);
  EXPECT_EQ(QMCSNextChar("\x10\x88", QMCS_NUL_TERMINATED, 0), 1u);
  EXPECT_EQ(QMCSNextChar(nullptr, 5, 0), 0u);
}

TEST(QmcsCodec, BrokenQmcsDecodesToReplacementsAndKeepsWhatFollows) {
  const struct {
    std::string qmcs;
    const char* utf8;
    u32 losses;
  } cases[] = {
      {"a\x10\x88", "a\uFFFD\u00EA", 1},           // truncated: the lead is lost, 0x88 is ê
      {"a\x10\r\nb", "a\uFFFD\r\nb", 1},           // stray lead before CR LF
      {"\x07\x41z", "\uFFFDz", 1},                 // reserved one-byte group
      {"\x11\x81\x41z", "\uFFFDz", 1},             // reserved three-byte group
      {"\x10\x81\x20z", "\uFFFDz", 1},             // no such Shift-JIS pair
      {"\x10\x10\xA0z", "\uFFFDz", 1},             // no such katakana
      {"\x0B\x41z", "\uFFFDz", 1},                 // Thai below 0x80 is unassigned
      {"\x14\x40\x40z", "\uFFFDz", 1},             // an encoded NUL is no character
      {"\x15\xA0\x7Dz", "\uFFFDz", 1},             // lone surrogate
      {"\x15\xFF\xFFz", "\uFFFDz", 1},             // beyond U+FFFF
      {std::string("ab\0cd", 5), "ab", 0},         // the text ends at its NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.qmcs));
    u32 losses = 99;
    EXPECT_EQ(ToUtf8(c.qmcs, &losses), c.utf8);
    EXPECT_EQ(losses, c.losses);
  }
}

TEST(QmcsCodec, BrokenUnicodeBecomesReplacementsNeverANul) {
  const struct {
    std::string utf8;
    const char* expected;
    u32 losses;
  } cases[] = {
      {std::string("a\0b", 3), "a\uFFFDb", 1},   // NUL inside an explicit length
      {"a\xC3", "a\uFFFD", 1},                    // truncated sequence
      {"\xED\xA0\x80z", "\uFFFD\uFFFD\uFFFDz", 3},  // encoded surrogate
      {"\xC0\xAFz", "\uFFFD\uFFFDz", 2},          // overlong
      {"\xFFz", "\uFFFDz", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.utf8));
    std::string qmcs;
    u32 losses = 99;
    ASSERT_EQ(QMCSFromUTF8(c.utf8.data(), static_cast<u32>(c.utf8.size()), QMCSScript::Default,
                           &qmcs, &losses),
              NOERROR);
    EXPECT_EQ(losses, c.losses);
    EXPECT_EQ(qmcs.find('\0'), std::string::npos);
    EXPECT_EQ(ToUtf8(qmcs, &losses), c.expected);
  }
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  std::string qmcs;
  u32 losses = 0;
  ASSERT_EQ(QMCSFromUTF16(lone, QMCS_NUL_TERMINATED, QMCSScript::Default, &qmcs, &losses),
            NOERROR);
  EXPECT_EQ(losses, 2u);
  EXPECT_EQ(ToUtf8(qmcs, &losses), "a\uFFFDb\uFFFD");
}

TEST(QmcsCodec, NullArgumentsAreRefused) {
  std::string out;
  std::u16string units;
  EXPECT_EQ(QMCSToUTF8("a", 1, nullptr, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(QMCSToUTF8(nullptr, 1, &out, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(QMCSToUTF8(nullptr, QMCS_NUL_TERMINATED, &out, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(QMCSFromUTF8(nullptr, 2, QMCSScript::Default, &out, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(QMCSFromUTF16(u"a", 1, QMCSScript::Default, nullptr, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(QMCSToUTF16(nullptr, 3, &units, nullptr), ERR_BAD_ARGUMENT);
  // Nothing to convert is fine.
  out = "old";
  EXPECT_EQ(QMCSToUTF8(nullptr, 0, &out, nullptr), NOERROR);
  EXPECT_EQ(out, "");
  EXPECT_EQ(QMCSFromUTF8("", 0, QMCSScript::Default, &out, nullptr), NOERROR);
  EXPECT_EQ(out, "");
}

}  // namespace
