// The address parser on this library: phrases and comments become encoded words outbound
// and are decoded inbound, and multi-byte characters are single atom characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "address/asparse.h"
#include "tests/i18n/test_header_fixture.h"

namespace {

// Opening the session (HeaderTest) is all it takes to have the hooks.
class ParserHooksTest : public HeaderTest {
 protected:
  // The rebuilt address of a parse, "" on failure (status in *status).
  std::string Parse(i32 mode, const std::string& text, QSTATUS* status = nullptr) {
    return ParseIn(s_, mode, text, status);
  }
  static std::string ParseIn(MTAI18NSESSION* session, i32 mode, const std::string& text,
                             QSTATUS* status = nullptr) {
    char out[4096] = "";
    const QSTATUS st = ParseRFC822Address(session, mode, text.c_str(), out, sizeof out);
    if (status != nullptr) *status = st;
    return out;
  }
};

// The hooks live from the first open to the last close. A parse without a session keeps
// its text, as the parser does without hooks, but still steps whole QMCS characters: the
// second byte of 表 (a backslash in Shift-JIS) then escapes nothing.
TEST_F(ParserHooksTest, HooksLiveWhileASessionIsOpen) {
  const std::string outbound = Qmcs("Jöe Müller <a@b>");
  const std::string inbound = "=?US-ASCII?Q?Keith_Moore?= <a@b>";
  const std::string unhooked = "\"=?US-ASCII?Q?Keith_Moore?=\" <a@b>";  // quoted: it has '='
  const std::string sjis = Qmcs("表示 <a@b>");
  auto hooked = [&]() {
    QSTATUS status = 1;
    return ParseIn(nullptr, AS_MODE_OUTBOUND, sjis, &status) == sjis && status == 0;
  };
  EXPECT_EQ(Parse(AS_MODE_OUTBOUND, outbound), "=?iso-8859-1?Q?J=F6e_M=FCller?= <a@b>");
  EXPECT_EQ(Parse(0, inbound), "Keith Moore <a@b>");
  EXPECT_EQ(ParseIn(nullptr, 0, inbound), unhooked);
  EXPECT_EQ(ParseIn(nullptr, AS_MODE_OUTBOUND, outbound), outbound);
  EXPECT_TRUE(hooked());

  MTAI18NSESSION* other = nullptr;
  ASSERT_EQ(MTAi18nOpen(&other, 0, 0), MTAi18nE_Success);
  ASSERT_EQ(MTAi18nConfig(other, "languages", "us"), MTAi18nE_Success);
  CloseSession();  // not the last one
  s_ = nullptr;
  EXPECT_EQ(ParseIn(other, 0, inbound), "Keith Moore <a@b>");
  ASSERT_EQ(MTAi18nClose(other), MTAi18nE_Success);
  EXPECT_FALSE(hooked());

  // The reset closes what is open and takes the hooks with it.
  ASSERT_EQ(MTAi18nOpen(&other, 0, 0), MTAi18nE_Success);
  EXPECT_TRUE(hooked());
  MTAi18nResetSessions();
  EXPECT_EQ(validateSessionHandle(other), MTAi18nE_InvSession);
  EXPECT_FALSE(hooked());
}

TEST_F(ParserHooksTest, OutboundPhrasesAndCommentsBecomeEncodedWords) {
  struct Case {
    const char* in;  // UTF-8
    const char* out;
  };
  const Case cases[] = {
      {"Joe Smith <joe@example.com> (home)", "Joe Smith <joe@example.com> (home)"},
      {"Jöe Müller <a@b> (büro)",
       "=?iso-8859-1?Q?J=F6e_M=FCller?= <a@b> (=?iso-8859-1?Q?b=FCro?=)"},
      {"\"Müller, Jöe\" <a@b>", "=?iso-8859-1?Q?M=FCller=2C_J=F6e?= <a@b>"},
      {"山田 <a@b>", "=?iso-2022-jp?B?GyRCOzNFRBsoQg==?= <a@b>"},
      // The second byte of 表 in Shift-JIS is a backslash: it must not escape the blank.
      {"表示 <a@b>", "=?iso-2022-jp?B?GyRCST08KBsoQg==?= <a@b>"},
      {"a@b (ö)", "a@b (=?iso-8859-1?Q?=F6?=)"},
  };
  for (const Case& c : cases) {
    QSTATUS status = 1;
    EXPECT_EQ(Parse(AS_MODE_OUTBOUND, Qmcs(c.in), &status), c.out) << c.in;
    EXPECT_EQ(status, 0) << c.in;
  }
}

TEST_F(ParserHooksTest, InboundPhrasesAndCommentsAreDecoded) {
  struct Case {
    const char* in;
    const char* out;  // UTF-8
  };
  const Case cases[] = {
      {"=?ISO-8859-1?Q?J=F6e?= <a@b> (=?ISO-8859-1?Q?b=FCro?=)", "Jöe <a@b> (büro)"},
      // A decoded phrase holding a special is quoted.
      {"=?ISO-8859-1?Q?M=FCller=2C_J=F6e?= <a@b>", "\"Müller, Jöe\" <a@b>"},
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8(Parse(0, c.in)), c.out) << c.in;
}

// What a decoded word yields cannot end the comment or phrase it came in: the rebuilt
// address still names the same mailbox when it is parsed again.
TEST_F(ParserHooksTest, DecodedWordsCannotEndTheirCommentOrPhrase) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a@b (=?US-ASCII?Q?x=29_=3Cevil=40x=3E_=28?=)", "a@b (x\\) <evil@x> \\()"},
      {"=?US-ASCII?Q?x=29_=3Cevil=40x=3E_=28?= <a@b>", "\"x\\) <evil@x> \\(\" <a@b>"},
      {"a@b (=?US-ASCII?Q?back=5Cslash?=)", "a@b (back\\\\slash)"},
  };
  for (const Case& c : cases) {
    const std::string rebuilt = Parse(0, c.in);
    EXPECT_EQ(rebuilt, c.out) << c.in;
    QSTATUS status = 1;
    Parse(0, rebuilt, &status);
    ASSERT_EQ(status, 0) << rebuilt;
    EXPECT_STREQ(ASParseResult().localPart, "a") << rebuilt;
    EXPECT_STREQ(ASParseResult().domain, "b") << rebuilt;
  }
}

TEST_F(ParserHooksTest, EncodedAddressesParseBackToTheSameText) {
  const char* names[] = {"Jöe Müller", "Müller, Jöe", "山田 太郎", "Ünal (Büro)"};
  for (const char* name : names) {
    const std::string quoted = std::string("\"") + name + "\" <a@b>";
    const std::string out = Parse(AS_MODE_OUTBOUND, Qmcs(quoted));
    ASSERT_FALSE(out.empty()) << name;
    // Quoted pairs read as their character.
    std::string back = Utf8(Parse(0, out));
    back.erase(std::remove(back.begin(), back.end(), '\\'), back.end());
    EXPECT_NE(back.find(name), std::string::npos) << name << " -> " << out << " -> " << back;
  }
}

}  // namespace
