// ParseRFC822Address: status, results and rebuilt text for addresses of every shape.
#include <gtest/gtest.h>

#include <string>

#include "address/asparse.h"
#include "address/asparse_internal.h"
#include "platform/common/status.h"

namespace {

// Runs ParseRFC822Address over tables of addresses and checks its status, the split into local
// part, domain and phrase, and the rebuilt text, inbound and outbound. Five tables go through
// Check, which parses a row and then reads ASParseResult(); other tests look at recorded comments,
// missing arguments and the input limit. Results and comments live in state that successive parses
// share, so they must be read before the next parse. The last test parses each text with both
// ASParseGeneral and ParseRFC822Address and demands the same outcome.
constexpr i32 kIn = 0;
constexpr i32 kOut = AS_MODE_OUTBOUND;

// A row may stop after status: aggregate initialization leaves the remaining pointers null, and
// Check then tests only the status and the empty buffer.
struct Case {
  const char* text;
  i32 mode;
  QSTATUS status;
  const char* local;    // expected results; null: not checked (failed parses)
  const char* domain;
  const char* phrase;
  const char* rebuilt;  // the out buffer; always empty after a failure
};

void Check(const Case& c) {
  SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + (c.mode == kOut ? " out" : " in"));
  // Starts as junk so that a failure which leaves the buffer untouched shows up.
  char out[2048] = "junk";
  ASSERT_EQ(ParseRFC822Address(nullptr, c.mode, c.text, out, sizeof out), c.status);
  EXPECT_STREQ(out, c.status == AS_PARSE_OK ? c.rebuilt : "");
  if (c.local == nullptr) return;
  EXPECT_STREQ(ASParseResult().localPart, c.local);
  EXPECT_STREQ(ASParseResult().domain, c.domain);
  EXPECT_STREQ(ASParseResult().phrase, c.phrase);
}

TEST(AsParse, AddressShapes) {
  // Blanks around dots and '@' vanish, while a blank or tab between phrase words becomes one
  // blank. A route is accepted and dropped, and so is a tail of further domains: a@b@c yields a
  // and b. A backslash keeps the next character in its word, so a\@b@c splits at the second '@'.
  const Case cases[] = {
      {"a@b", kIn, 0, "a", "b", "", "a@b"},
      {"a.b@c", kIn, 0, "a.b", "c", "", "a.b@c"},
      {"\"a b\"@b", kIn, 0, "\"a b\"", "b", "", "\"a b\"@b"},
      {"\"a b\".c@d", kIn, 0, "\"a b\".c", "d", "", "\"a b\".c@d"},
      {"a@[1.2.3.4]", kIn, 0, "a", "[1.2.3.4]", "", "a@[1.2.3.4]"},
      {"a@b.[l]", kIn, 0, "a", "b.[l]", "", "a@b.[l]"},
      {"a@[\\[x\\]]", kIn, 0, "a", "[\\[x\\]]", "", "a@[\\[x\\]]"},
      {"  a . b @ c . d  ", kIn, 0, "a.b", "c.d", "", "a.b@c.d"},
      {"Joe Q <a@b>", kIn, 0, "a", "b", "Joe Q", "Joe Q <a@b>"},
      {"Joe\tQ<a@b>", kIn, 0, "a", "b", "Joe Q", "Joe Q <a@b>"},
      {"Joe \"Q\" Public <a@b>", kIn, 0, "a", "b", "Joe \"Q\" Public",
       "Joe \"Q\" Public <a@b>"},
      {"\"Joe Q.\" <a@b>", kIn, 0, "a", "b", "\"Joe Q.\"", "\"Joe Q.\" <a@b>"},
      {"<a@b>", kIn, 0, "a", "b", "", "a@b"},
      {"<@r1@r2:a@b>", kIn, 0, "a", "b", "", "a@b"},
      {"<@r1.x@[1.2]:a@b>", kIn, 0, "a", "b", "", "a@b"},
      {"Joe <@r1:a@b>", kIn, 0, "a", "b", "Joe", "Joe <a@b>"},
      {"a@b@c", kIn, 0, "a", "b", "", "a@b"},
      {"<a@b>@c@d", kIn, 0, "a", "b", "", "a@b"},
      {"a\\@b@c", kIn, 0, "a\\@b", "c", "", "a\\@b@c"},
      {"\"a\\\"b\"@c", kIn, 0, "\"a\\\"b\"", "c", "", "\"a\\\"b\"@c"},
      {"\"a,b;c\"@d", kIn, 0, "\"a,b;c\"", "d", "", "\"a,b;c\"@d"},
      {"a@b\\", kIn, 0, "a", "b", "", "a@b"},
      {"a\xC3\xA9@b", kIn, 0, "a\xC3\xA9", "b", "", "a\xC3\xA9@b"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(AsParse, SyntaxErrors) {
  // Status 3 is what later tests call AS_PARSE_SYNTAX_ERROR. Some rows fail on their characters,
  // such as an open comment or a control character, others on the order of valid tokens, such as
  // two dots in a row or a missing '>'.
  const Case cases[] = {
      {"a", kIn, 3},         {"a.b", kIn, 3},        {"<a>", kIn, 3},
      {"Joe. Q <a@b>", kIn, 3}, {"a@b, c@d", kIn, 3}, {"<@r1,@r2:a@b>", kIn, 3},
      {"@r1:a@b", kIn, 3},   {"", kIn, 3},           {" \t ", kIn, 3},
      {"a b@c", kIn, 3},     {"a@b <c@d>", kIn, 3},  {"a@b.", kIn, 3},
      {"a..b@c", kIn, 3},    {".a@b", kIn, 3},       {"a@b;", kIn, 3},
      {"a(b@c", kIn, 3},     {"\"a@b", kIn, 3},      {"a@[1.2", kIn, 3},
      {"a@[1[2]", kIn, 3},   {"\"a\rb\"@c", kIn, 3}, {"a@[1\r]", kIn, 3},
      {"a@b\r", kIn, 3},     {"a@b\x01", kIn, 3},    {"a\n@b", kIn, 3},
      {"a)@b", kIn, 3},      {")a@b", kIn, 3},       {"a]@b", kIn, 3},
      {"()@b", kIn, 3},      {"\"a\\", kIn, 3},      {"a@b (x\\", kIn, 3},
      {"<a@b", kIn, 3},      {"a@b>", kIn, 3},       {"<<a@b>>", kIn, 3},
      // A group is a list: its ':' and ';' make no single mailbox.
      {"friends: a@b;", kIn, 3}, {"friends:;", kIn, 3}, {"friends: <a@b>;", kIn, 3},
  };
  for (const Case& c : cases) Check(c);
}

TEST(AsParse, CommentsOutsideTheAddressAreRebuiltThoseInsideAreDropped) {
  // A comment glued to a word is cut out and the word closes up, so a(x)b becomes ab; one standing
  // free behind the address is written again. In the row with c1 to c5, c1 stays in front, c4 and
  // c5 end up behind the address, and c2 and c3 disappear.
  const Case cases[] = {
      {"a@b (home)", kIn, 0, "a", "b", "", "a@b (home)"},
      {"a(x)@b", kIn, 0, "a", "b", "", "a@b"},
      {"a(x)b@c", kIn, 0, "ab", "c", "", "ab@c"},
      {"a((b)c)@d", kIn, 0, "a", "d", "", "a@d"},
      {"a(\\))@b", kIn, 0, "a", "b", "", "a@b"},
      {"a@b(x)", kIn, 0, "a", "b", "", "a@b"},
      {"a (x) @ b", kIn, 0, "a", "b", "", "a@b"},
      {"(home) a@b", kIn, 0, "a", "b", "", "(home) a@b"},
      {"(x)a@b", kIn, 0, "a", "b", "", "(x) a@b"},
      {"(x) <a@b> (y)", kIn, 0, "a", "b", "", "(x) a@b (y)"},
      {"a@b (x) (y(z))", kIn, 0, "a", "b", "", "a@b (x) (y(z))"},
      {"a@b ()", kIn, 0, "a", "b", "", "a@b ()"},
      {"Joe(x) <a@b>", kIn, 0, "a", "b", "Joe", "(x) Joe <a@b>"},
      {"(c1) Joe (c2) <a(c3)@b (c4)> (c5)", kIn, 0, "a", "b", "Joe",
       "(c1) Joe <a@b> (c4) (c5)"},
      {"Joe <@r(x)1:a@b>", kIn, 0, "a", "b", "Joe", "Joe <a@b>"},
      {"\"a\"(x)@b", kIn, 0, "\"a\"", "b", "", "\"a\"@b"},
      {"a@b (\"x)", kIn, 0, "a", "b", "", "a@b (\"x)"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(AsParse, CommentsAreRecordedWithTheirPlace) {
  char out[256];
  ASSERT_EQ(ParseRFC822Address(nullptr, kIn, "(c1) a(x)@b (y(z))", out, sizeof out), 0);
  // Attached comments are recorded too, although the rebuilt text omits them, and the nested
  // (y(z)) counts as one.
  ASSERT_EQ(ASParseCommentCount(), 3u);
  const ASCOMMENT* c = ASParseComments();
  EXPECT_EQ(c[0].offset, 0);
  EXPECT_EQ(c[0].length, 4);
  EXPECT_EQ(c[0].freeStanding, 1);
  // Offsets count from the start of the input: four characters of (c1), a blank and the a make 6.
  // The length of 3 includes both parentheses.
  EXPECT_EQ(c[1].offset, 6);
  EXPECT_EQ(c[1].length, 3);
  EXPECT_EQ(c[1].freeStanding, 0);
  EXPECT_EQ(c[2].offset, 12);
  EXPECT_EQ(c[2].length, 6);
  EXPECT_EQ(c[2].freeStanding, 1);
  EXPECT_STREQ(out, "(c1) a@b (y(z))");
}

TEST(AsParse, QuotingFollowsTheMode) {
  // Inbound, a local part with '/', '+' or '=' gets one pair of quotes around the whole, dots
  // included: a+b.c=d becomes "a+b.c=d". Outbound, quotes are judged word by word, so "a/b"."c d"
  // loses only the first pair. A dot inside keeps the quotes in a phrase but not in a local part:
  // compare "J.Q/x" with "a.b/c".
  const Case cases[] = {
      {"\"a/b\"@c", kOut, 0, "a/b", "c", "", "a/b@c"},
      {"\"a/b\"@c", kIn, 0, "\"a/b\"", "c", "", "\"a/b\"@c"},
      {"a/b@c", kIn, 0, "\"a/b\"", "c", "", "\"a/b\"@c"},
      {"a/b@c", kOut, 0, "a/b", "c", "", "a/b@c"},
      {"a+b.c=d@e", kIn, 0, "\"a+b.c=d\"", "e", "", "\"a+b.c=d\"@e"},
      {"\"a b/c\"@d", kOut, 0, "\"a b/c\"", "d", "", "\"a b/c\"@d"},
      {"\"a/b\".\"c d\"@e", kOut, 0, "a/b.\"c d\"", "e", "", "a/b.\"c d\"@e"},
      {"a.b@c", kOut, 0, "a.b", "c", "", "a.b@c"},
      {"A/B <c@d>", kIn, 0, "c", "d", "\"A/B\"", "\"A/B\" <c@d>"},
      {"\"A/B\" <c@d>", kOut, 0, "c", "d", "A/B", "A/B <c@d>"},
      {"\"A/B\" <c@d>", kIn, 0, "c", "d", "\"A/B\"", "\"A/B\" <c@d>"},
      {"Joe? <a@b>", kIn, 0, "a", "b", "\"Joe?\"", "\"Joe?\" <a@b>"},
      {"Joe? <a@b>", kOut, 0, "a", "b", "Joe?", "Joe? <a@b>"},
      {"\"Ann (x)/y\" <a@b>", kOut, 0, "a", "b", "\"Ann (x)/y\"", "\"Ann (x)/y\" <a@b>"},
      {"Joe (x) Q <a@b> (y)", kOut, 0, "a", "b", "Joe Q", "(x) Joe Q <a@b> (y)"},
      {"\"a.b/c\"@d", kOut, 0, "a.b/c", "d", "", "a.b/c@d"},
      // Quotes that guard a special stay, or the address would say something else.
      {"\"a/@b\"@c", kOut, 0, "\"a/@b\"", "c", "", "\"a/@b\"@c"},
      {"\"a/\\\"b\"@c", kOut, 0, "\"a/\\\"b\"", "c", "", "\"a/\\\"b\"@c"},
      {"\"a/\\\"\\\"b\"@c", kOut, 0, "\"a/\\\"\\\"b\"", "c", "",
       "\"a/\\\"\\\"b\"@c"},
      {"\"J/Q,x\" <a@b>", kOut, 0, "a", "b", "\"J/Q,x\"", "\"J/Q,x\" <a@b>"},
      {"\"J.Q/x\" <a@b>", kOut, 0, "a", "b", "\"J.Q/x\"", "\"J.Q/x\" <a@b>"},
      {"\"J\t/Q\" <a@b>", kOut, 0, "a", "b", "\"J\t/Q\"", "\"J\t/Q\" <a@b>"},
      {"\"a/..b\"@c", kOut, 0, "\"a/..b\"", "c", "", "\"a/..b\"@c"},
      {"\"a/\".b@c", kOut, 0, "a/.b", "c", "", "a/.b@c"},
  };
  for (const Case& c : cases) Check(c);
}

// Outbound the rebuilt text becomes a header line, so it may not carry a raw line break;
// inbound the same text is kept as it came.
TEST(AsParse, OutboundRebuiltTextNeverHoldsALineBreak) {
  // A backslash lets the CR into a quoted word, and a comment may hold CR and LF, so both texts
  // parse inbound. Outbound, the last row would start a second header line, Bcc. A CR or an LF
  // alone is enough for the refusal.
  const Case cases[] = {
      {"\"a\\\rb\"@c", kIn, 0, "\"a\\\rb\"", "c", "", "\"a\\\rb\"@c"},
      {"\"a\\\rb\"@c", kOut, ERR_AS_LINE_BREAK},
      {"\"a\nb\"@c", kOut, ERR_AS_LINE_BREAK},
      {"a@b (x\r\nBcc: y)", kIn, 0, "a", "b", "", "a@b (x\r\nBcc: y)"},
      {"a@b (x\r\nBcc: y)", kOut, ERR_AS_LINE_BREAK},
  };
  for (const Case& c : cases) Check(c);
}

TEST(AsParse, ResultsWithoutAnOutBuffer) {
  ASSERT_EQ(ParseRFC822Address(nullptr, kIn, "Joe (x) <a/b@c.d> (y)", nullptr, 0), 0);
  EXPECT_STREQ(ASParseResult().localPart, "\"a/b\"");
  EXPECT_STREQ(ASParseResult().domain, "c.d");
  EXPECT_STREQ(ASParseResult().phrase, "Joe");
  // The next parse starts from nothing, also when it fails.
  ASSERT_EQ(ParseRFC822Address(nullptr, kIn, "x", nullptr, 0), AS_PARSE_SYNTAX_ERROR);
  EXPECT_STREQ(ASParseResult().localPart, "");
  EXPECT_STREQ(ASParseResult().domain, "");
  EXPECT_STREQ(ASParseResult().phrase, "");
  EXPECT_EQ(ASParseCommentCount(), 0u);
}

// A parse gives the same results and rebuilt text whatever the parse before it left: after
// a long address with comments, a phrase and a route, each shorter one reads as on its own.
TEST(AsParse, NothingOfTheParseBeforeReachesTheNext) {
  // Long in its parts, with a quoted phrase and two comments, so that leftovers in a result or in
  // the comment table would show after a shorter text.
  const std::string before = "\"A long phrase, quoted\" (first comment) <" +
                             std::string(60, 'l') + "@" + std::string(60, 'd') +
                             ".example> (second comment)";
  const struct {
    const char* text;
    i32 mode;
  } cases[] = {
      {"a@b", kIn}, {"a@b", kOut}, {"Joe <j@x.test>", kOut}, {"x", kIn},
      {"(c) y@z (d)", kIn}, {"\"q r\"@s.t", kOut}, {"<@h:u@v>", kIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char alone[2048] = {};
    const QSTATUS first = ParseRFC822Address(nullptr, c.mode, c.text, alone, sizeof alone);
    // Held by value, because the parse of before replaces the shared result.
    const ASPARSERESULT fresh = ASParseResult();
    const std::size_t comments = ASParseCommentCount();
    char dirty[2048] = {};
    ASSERT_EQ(ParseRFC822Address(nullptr, c.mode, before.c_str(), dirty, sizeof dirty),
              AS_PARSE_OK);
    char after[2048] = {};
    // Compared with the first status and not with success, because the row x fails in both runs.
    EXPECT_EQ(ParseRFC822Address(nullptr, c.mode, c.text, after, sizeof after), first);
    EXPECT_STREQ(after, alone);
    EXPECT_STREQ(ASParseResult().localPart, fresh.localPart);
    EXPECT_STREQ(ASParseResult().domain, fresh.domain);
    EXPECT_STREQ(ASParseResult().phrase, fresh.phrase);
    EXPECT_EQ(ASParseCommentCount(), comments);
  }
}

TEST(AsParse, MissingArguments) {
  char out[16] = "junk";
  EXPECT_EQ(ParseRFC822Address(nullptr, kIn, nullptr, out, sizeof out), ERR_BAD_ARGUMENT);
  EXPECT_STREQ(out, "");
  // Size 0 leaves no room even for the terminator, so the call is refused although the address is
  // good. Results without a buffer are asked for with a null pointer.
  EXPECT_EQ(ParseRFC822Address(nullptr, kIn, "a@b", out, 0), ERR_BAD_ARGUMENT);
  EXPECT_STREQ(ASParseResult().localPart, "");
}

TEST(AsParse, SetParseInputCopiesAtMost1024CharactersAndEmptiesOut) {
  char out[8] = "junk";
  const std::string text(1100, 'x');
  ASSetParseInput(text.c_str(), out, sizeof out);
  EXPECT_STREQ(out, "");
  // Nothing is left over from the longer input: the cut text has exactly 1024 characters.
  ASSERT_EQ(ParseRFC822Address(nullptr, kIn, ("a@" + text).c_str(), nullptr, 0), 0);
  // Of the 1102 characters 1024 are kept; without a and '@' that leaves 1022 for the domain.
  EXPECT_EQ(std::string(ASParseResult().domain), std::string(1022, 'x'));
}

}  // namespace

// Bare local@domain texts skip the grammar outbound: every result, the rebuilt text and the
// status are the grammar's own, and anything near them (quotes, comments, routes, phrases,
// 8-bit bytes, empty runs) still goes through it.
TEST(AsParse, BareAddressesParseAsTheGrammarParsesThem) {
  struct Case {
    const char* text;
    bool plain;
  };
  // In the local part '+', '-' and '_' count as plain but '%' does not; in the domain '_' does not
  // either. A false here only means that the grammar has to decide, not that the address is bad.
  const Case cases[] = {
      {"r1@x1.test", true},
      {"first.last+tag@mail-1.example.COM", true},
      {"a_b-c@d", true},
      {"-@-.-", true},
      {"joe@[10.0.0.1]", false},
      {"\"joe q\"@example.net", false},
      {"joe(the man)@example.net", false},
      {"joe@example.net (Joe)", false},
      {"Joe <joe@example.net>", false},
      {"<@hub.test:joe@example.net>", false},
      {"j\xC3\xA9@example.net", false},
      {"joe@exa\xC3\xA9mple.net", false},
      {"joe @example.net", false},
      {"joe..q@example.net", false},
      {".joe@example.net", false},
      {"joe.@example.net", false},
      {"joe@example.net.", false},
      {"joe@.example.net", false},
      {"joe@", false},
      {"@example.net", false},
      {"joe", false},
      {"joe@a@b", false},
      {"joe@ex_ample.net", false},
      {"joe%relay@example.net", false},
      {"joe\r\n@example.net", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::size_t length = 0;
    std::size_t at = 0;
    EXPECT_EQ(ASIsPlainAddrSpec(c.text, &length, &at), c.plain);
    // 256 holds each of these texts. 8 just holds the 7 characters of a_b-c@d and the terminator,
    // but not the 10 of the first row, so the failure for a short buffer is compared too. 0 goes
    // with null pointers.
    for (std::size_t outsize : {std::size_t{256}, std::size_t{8}, std::size_t{0}}) {
      SCOPED_TRACE(outsize);
      // The two buffers start with different contents, so a path that leaves its buffer alone
      // cannot pass as equal.
      char general[256] = "x";
      char fast[256] = "y";
      char* general_out = outsize == 0 ? nullptr : general;
      char* fast_out = outsize == 0 ? nullptr : fast;
      const QSTATUS expected = ASParseGeneral(nullptr, AS_MODE_OUTBOUND, c.text, general_out, outsize);
      // Taken by value before the second parse overwrites the shared result; got can be a
      // reference because no parse comes between it and its checks.
      const ASPARSERESULT want = ASParseResult();
      const std::size_t want_comments = ASParseCommentCount();
      EXPECT_EQ(ParseRFC822Address(nullptr, AS_MODE_OUTBOUND, c.text, fast_out, outsize), expected);
      const ASPARSERESULT& got = ASParseResult();
      EXPECT_STREQ(got.localPart, want.localPart);
      EXPECT_STREQ(got.domain, want.domain);
      EXPECT_STREQ(got.phrase, want.phrase);
      EXPECT_EQ(ASParseCommentCount(), want_comments);
      if (outsize != 0) {
        EXPECT_STREQ(fast, general);
      }
    }
  }
  // A text over the longest bare address goes through the grammar, to the same results.
  const std::string long_local(300, 'a');
  std::size_t length = 0;
  std::size_t at = 0;
  // 300 characters of local part and 7 of '@' and domain make 307, too many for the shortcut
  // although each character is plain.
  EXPECT_FALSE(ASIsPlainAddrSpec((long_local + "@x.test").c_str(), &length, &at));
}
