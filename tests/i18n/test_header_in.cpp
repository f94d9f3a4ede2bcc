// Inbound header conversion: RFC 2047's own examples, the decoding rules for encoded words,
// and text that no language claims.
#include <gtest/gtest.h>

#include <string>

#include "tests/i18n/test_header_fixture.h"

namespace {

struct Case {
  std::string in;
  const char* out;  // UTF-8
};

TEST_F(HeaderTest, Rfc2047ExamplesDecodeToTheirText) {
  const Case cases[] = {
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>",
       "Keld Jørn Simonsen <keld@dkuug.dk>"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
       "André Pirard <PIRARD@vm1.ulg.ac.be>"},
      {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n"
       "    =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       "If you can read this you understand the example."},
      {"=?ISO-8859-1?Q?Olle_J=E4rvinen?= <oljarvin@example.fi>",
       "Olle Järvinen <oljarvin@example.fi>"},
      {"=?ISO-8859-1?Q?Patrik_F=E4ltstr=F6m?= <paf@nada.kth.se>",
       "Patrik Fältström <paf@nada.kth.se>"},
      {"(=?ISO-8859-1?Q?a?=)", "(a)"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(In(c.in), c.out) << c.in;
}

TEST_F(HeaderTest, EncodedWordRules) {
  const std::string longName(MTAI18N_WORD_MAX_CHARSET + 1, 'x');
  const std::string longText(MTAI18N_WORD_MAX_TEXT + 1, 'a');
  const Case cases[] = {
      {"=?US-ASCII?Q?a_b?= =?US-ASCII?Q?c?=", "a bc"},
      {"=?us-ascii?q?a?= b =?us-ascii?b?Yw==?=", "a b c"},
      // A charset nobody knows: the session's default charset.
      {"=?x-unknown?Q?abc?=", "abc"},
      // A language suffix (RFC 2231) does not hide the charset.
      {"=?ISO-8859-1*de?Q?gr=FC=DF?=", "grüß"},
      // What is not a word, or cannot be decoded, stays as it was.
      {"=?US-ASCII?X?abc?=", "=?US-ASCII?X?abc?="},
      {"=?US-ASCII?Q?a b?=", "=?US-ASCII?Q?a b?="},
      {"=??Q?abc?=", "=??Q?abc?="},
      {"=?US-ASCII?Q?abc", "=?US-ASCII?Q?abc"},
      {"2+2=?4", "2+2=?4"},
      {"=?" + longName + "?Q?abc?=", nullptr},
      {"=?US-ASCII?Q?" + longText + "?=", nullptr},
      // The white space after a word that other text follows stays.
      {"=?US-ASCII?Q?a?= b", "a b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(In(c.in), c.out == nullptr ? c.in : std::string(c.out)) << c.in;
  EXPECT_EQ(In("=?" + std::string(MTAI18N_WORD_MAX_CHARSET, 'x') + "?Q?abc?="), "abc");
}

// The decoded text is stored as a QMCS text: a NUL would cut it, and a control byte would be
// read as the lead of a character that takes the bytes after it.
TEST_F(HeaderTest, DecodingNeverEmitsNulAndMarksControlBytes) {
  const Case cases[] = {
      {"=?US-ASCII?B?YQ==?=", "a"},
      {"=?US-ASCII?B?YWI=?=", "ab"},
      {"=?US-ASCII?B?AGEA?=", "a"},
      {"=?US-ASCII?Q?a=00b?=", "ab"},
      {"=?US-ASCII?B?YWJj=ZGVm?=", "abc"},
      {"a\x01" "b\x10", "a(?0x01)b(?0x10)"},
      {"a\tb\r\n c", "a\tb\r\n c"},
  };
  for (const Case& c : cases) EXPECT_EQ(InRaw(c.in), c.out) << c.in;
  // A byte of 128 or more inside a word: the word stays as it was.
  EXPECT_EQ(InRaw("=?ISO-8859-1?Q?caf\xE9?="), "=?ISO-8859-1?Q?caf\xE9?=");
}

TEST_F(HeaderTest, UnclaimedBytesAreMarkedUnlessSlotZeroClaimsTheText) {
  // The built-in language in slot 0 claims the whole header: 8-bit bytes pass.
  EXPECT_EQ(InRaw("caf\xE9"), "caf\xE9");
  EXPECT_EQ(In(""), "<null>");
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(MTAi18nProcInboundHeader(s_, nullptr, &out), MTAi18nE_Success);
  EXPECT_EQ(out, nullptr);
  // With no language, each byte no one claims is marked.
  const i32 count = s_->languageCount;
  s_->languageCount = 0;
  EXPECT_EQ(InRaw("caf\xE9\x7F\x08"), "caf(?0xE9)(?0x7F)(?0x08)");
  s_->languageCount = count;
  EXPECT_EQ(MTAi18nProcInboundHeader(nullptr, "x", &out), MTAi18nE_InvSession);
}

}  // namespace
