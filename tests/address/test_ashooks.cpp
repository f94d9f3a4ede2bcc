// The address parser's hooks: phrase and comment conversion, and platform character steps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "address/asparse.h"
#include "platform/common/status.h"

namespace {

std::size_t g_sizeSeen = 0;

// Upper-cases and marks the text, as an encoder that writes encoded words would change it.
int MarkUpper(MTAI18NSESSION*, const char* text, char* out, std::size_t outsize) {
  g_sizeSeen = outsize;
  std::string s = "=?";
  for (const char* p = text; *p != '\0'; ++p)
    s += static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
  s += "?=";
  if (s.size() >= outsize) return 20;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

int Lower(MTAI18NSESSION*, const char* text, char* out, std::size_t outsize) {
  std::size_t i = 0;
  for (; text[i] != '\0' && i + 1 < outsize; ++i)
    out[i] = static_cast<char>(text[i] >= 'A' && text[i] <= 'Z' ? text[i] + 32 : text[i]);
  out[i] = '\0';
  return 0;
}

int Fails(MTAI18NSESSION*, const char*, char* out, std::size_t outsize) {
  std::memset(out, 'z', outsize - 1);  // a half-written result must not show
  out[outsize - 1] = '\0';
  return 19;
}

// Claims success but fills the whole buffer without a terminator.
int Unterminated(MTAI18NSESSION*, const char*, char* out, std::size_t outsize) {
  std::memset(out, 'z', outsize);
  return 0;
}

// Writes a result of exactly size - 1 characters: the largest that fits.
int Fill(MTAI18NSESSION*, const char*, char* out, std::size_t outsize) {
  std::memset(out, 'f', outsize - 1);
  out[outsize - 1] = '\0';
  return 0;
}

bool g_readPastEnd = false;

// 0x10 leads a three-byte character (a QMCS Shift-JIS group); 0x11 claims zero bytes and
// 0x12 more bytes than there are, which the parser must not believe.
std::size_t Qmcs(const char* text, std::size_t available) {
  if (text[available] != '\0') g_readPastEnd = true;
  switch (static_cast<unsigned char>(text[0])) {
    case 0x10: return 3;
    case 0x11: return 0;
    case 0x12: return available + 5;
    default: return 1;
  }
}

class AsHooks : public testing::Test {
 protected:
  void TearDown() override { ASResetParseHooks(); }
};

struct Case {
  const char* text;
  i32 mode;
  QSTATUS status;
  const char* local;
  const char* phrase;
  const char* rebuilt;
};

void Check(const Case& c) {
  SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
  char out[4096] = "junk";
  ASSERT_EQ(ParseRFC822Address(nullptr, c.mode, c.text, out, sizeof out), c.status);
  EXPECT_STREQ(out, c.status == 0 ? c.rebuilt : "");
  if (c.status != 0) return;
  EXPECT_STREQ(ASParseResult().localPart, c.local);
  EXPECT_STREQ(ASParseResult().phrase, c.phrase);
}

TEST_F(AsHooks, PhraseAndCommentsPassTheHookOfTheirModeLocalPartAndDomainDoNot) {
  ASSetEncodeTextHook(MarkUpper);
  ASSetDecodeTextHook(Lower);
  const Case cases[] = {
      {"(c) Joe <a@b> (home)", AS_MODE_OUTBOUND, 0, "a", "=?JOE?=",
       "(=?C?=) =?JOE?= <a@b> (=?HOME?=)"},
      {"\"Ann/X\" <a@b>", AS_MODE_OUTBOUND, 0, "a", "=?ANN/X?=", "=?ANN/X?= <a@b>"},
      {"(C) JOE <A@B> (HOME)", 0, 0, "A", "joe", "(c) joe <A@B> (home)"},
      {"JOE/X <A@B>", 1, 0, "A", "\"joe/x\"", "\"joe/x\" <A@B>"},
  };
  for (const Case& c : cases) Check(c);
  EXPECT_EQ(g_sizeSeen, AS_PARSE_TEXT_SIZE);
  ASResetParseHooks();
  Check({"(c) Joe <a@b> (home)", AS_MODE_OUTBOUND, 0, "a", "Joe", "(c) Joe <a@b> (home)"});
}

TEST_F(AsHooks, AFailedOrUnfittingConversionLeavesTheTextAsItWas) {
  for (ASTEXTHOOK hook : {Fails, Unterminated}) {
    ASSetEncodeTextHook(hook);
    ASSetDecodeTextHook(hook);
    Check({"Joe <a@b> (x)", AS_MODE_OUTBOUND, 0, "a", "Joe", "Joe <a@b> (x)"});
    Check({"Joe <a@b> (x)", 0, 0, "a", "Joe", "Joe <a@b> (x)"});
  }
  char text[8] = "abc";
  ASSetEncodeTextHook(MarkUpper);  // "=?ABCDEF?=" needs 11 bytes
  std::strcpy(text, "abcdef");
  ASi18nEncodeText(nullptr, text, sizeof text);
  EXPECT_STREQ(text, "abcdef");
  ASSetEncodeTextHook(Fill);
  ASi18nEncodeText(nullptr, text, sizeof text);
  EXPECT_STREQ(text, "fffffff");
}

// Converted comments may make the rebuilt text much longer than the input; the out buffer
// still bounds it.
TEST_F(AsHooks, GrownCommentsStillFitOrFail) {
  ASSetEncodeTextHook(Fill);
  std::string text = "a@b";
  for (int i = 0; i < 5; ++i) text += " (c)";
  std::string out(6000, '#');
  ASSERT_EQ(ParseRFC822Address(nullptr, AS_MODE_OUTBOUND, text.c_str(), out.data(), 5200), 0);
  EXPECT_EQ(std::strlen(out.c_str()), 3 + 5 * (3 + 1024));
  out.assign(6000, '#');
  EXPECT_EQ(ParseRFC822Address(nullptr, AS_MODE_OUTBOUND, text.c_str(), out.data(), 5000),
            ERR_AS_OUT_TOO_SMALL);
  EXPECT_STREQ(out.c_str(), "");
  EXPECT_EQ(out.substr(5000, 1000), std::string(1000, '#'));
}

// A multi-byte platform character is one atom character, and its trailing bytes are never
// taken for a quote, a backslash or a parenthesis.
TEST_F(AsHooks, ThePlatformCharacterStepDecidesWhatOneCharacterIs) {
  const Case plain[] = {
      {"\"\x10\x82\\\"@b", 0, AS_PARSE_SYNTAX_ERROR},
      {"\x10" "ab@c", 0, AS_PARSE_SYNTAX_ERROR},
      {"a@b (\x10\x82)) ", 0, AS_PARSE_SYNTAX_ERROR},
  };
  for (const Case& c : plain) Check(c);
  ASSetNextCharHook(Qmcs);
  const Case stepped[] = {
      {"\"\x10\x82\\\"@b", 0, 0, "\"\x10\x82\\\"", "", "\"\x10\x82\\\"@b"},
      {"\x10" "ab@c", 0, 0, "\x10" "ab", "", "\x10" "ab@c"},
      {"a@b (\x10\x82))", 0, 0, "a", "", "a@b (\x10\x82))"},
      {"\x10\x82\xA0 <a@b>", 0, 0, "a", "\x10\x82\xA0", "\x10\x82\xA0 <a@b>"},
      {"a\\\x10\x82\\@b", 0, 0, "a\\\x10\x82\\", "", "a\\\x10\x82\\@b"},
      {"a@b\x10", 0, AS_PARSE_SYNTAX_ERROR},
      {"a@b\x10x", 0, AS_PARSE_SYNTAX_ERROR},
      {"a\x11@b", 0, AS_PARSE_SYNTAX_ERROR},
      {"a\x12@b", 0, AS_PARSE_SYNTAX_ERROR},
  };
  for (const Case& c : stepped) Check(c);
  EXPECT_FALSE(g_readPastEnd);
}

}  // namespace
