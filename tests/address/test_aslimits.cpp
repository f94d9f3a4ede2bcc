// The address parser's limits: input length, comment and item tables, stack depth, result
// texts and the caller's out buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "address/asparse_internal.h"
#include "platform/common/status.h"

namespace {

std::string Repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// n words joined by dots: "a.a.a".
std::string Words(int n) { return "a" + Repeat(".a", n - 1); }

TEST(AsLimits, InputIsCutAt1024Characters) {
  std::string out(2048, 'x');
  const std::string text = "a@" + std::string(1098, 'b');
  ASSERT_EQ(text.size(), 1100u);
  ASSERT_EQ(ParseRFC822Address(nullptr, 0, text.c_str(), out.data(), out.size()), 0);
  EXPECT_EQ(std::string(ASParseResult().domain), std::string(1022, 'b'));
  EXPECT_EQ(std::string(out.c_str()), text.substr(0, 1024));
  // A cut that falls inside a comment leaves it unterminated.
  const std::string comment = "a@b (" + std::string(1100, 'c') + ")";
  EXPECT_EQ(ParseRFC822Address(nullptr, 0, comment.c_str(), nullptr, 0), AS_PARSE_SYNTAX_ERROR);
}

TEST(AsLimits, CommentsAfterTheHundredthAreNeitherRecordedNorWritten) {
  char out[1024];
  const std::string text = "a@b" + Repeat(" (c)", 101);
  ASSERT_EQ(ParseRFC822Address(nullptr, 0, text.c_str(), out, sizeof out), 0);
  EXPECT_EQ(ASParseCommentCount(), AS_PARSE_MAX_COMMENTS);
  EXPECT_EQ(std::string(out), "a@b" + Repeat(" (c)", 100));
  // Attached comments past the hundredth are still cut out of their word.
  const std::string glued = Repeat("(c)", 100) + " a(x)b(y)@d";
  ASSERT_EQ(ParseRFC822Address(nullptr, 0, glued.c_str(), nullptr, 0), 0);
  EXPECT_STREQ(ASParseResult().localPart, "ab");
}

// 'a.a...a@b' with n words makes n + 3 items: the words, the local part, the domain
// reference and the domain.
TEST(AsLimits, AnAddressNeedingMoreThan200ItemsFails) {
  char out[1024] = "junk";
  const std::string fits = Words(197) + "@b";
  ASSERT_EQ(ParseRFC822Address(nullptr, 0, fits.c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), fits);
  const std::string over = Words(198) + "@b";
  EXPECT_EQ(ParseRFC822Address(nullptr, 0, over.c_str(), out, sizeof out),
            ERR_AS_TOO_MANY_ITEMS);
  EXPECT_STREQ(out, "");
}

// The deepest mailbox the grammar allows: phrase, '<', route, local part, '@', sub-domains,
// '.', and a sub-domain on top of the start state.
TEST(AsLimits, AStackTooShallowForTheAddressOverflows) {
  struct Case {
    const char* text;
    std::size_t needed;
  };
  const Case cases[] = {{"a@b", 4}, {"Joe <@r:a@b.c>", 9}, {"a.b.c.d.e.f.g@h.i.j.k.l", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    i16 chain = AS_NO_ITEM;
    ASResetParser();
    ASSetParseInput(c.text, nullptr, 0);
    EXPECT_EQ(ASRunAutomaton(ASParseState(), c.needed, &chain), AS_PARSE_OK);
    EXPECT_NE(chain, AS_NO_ITEM);
    ASResetParser();
    ASSetParseInput(c.text, nullptr, 0);
    EXPECT_EQ(ASRunAutomaton(ASParseState(), c.needed - 1, &chain), AS_PARSE_STACK_OVERFLOW);
  }
}

TEST(AsLimits, APhraseThatJoinsToMoreThan1024CharactersFails) {
  // Ten quoted words with no blank between them gain nine blanks when joined.
  const std::string word = "\"" + std::string(99, 'p') + "\"";
  const std::string fits = Repeat(word, 10) + " <a@b>";
  ASSERT_EQ(ParseRFC822Address(nullptr, 0, fits.c_str(), nullptr, 0), 0);
  EXPECT_EQ(std::strlen(ASParseResult().phrase), 1019u);
  const std::string longer = "\"" + std::string(100, 'p') + "\"";
  const std::string over = Repeat(longer, 9) + word + "<a@b>";
  ASSERT_EQ(over.size(), AS_PARSE_INPUT_MAX);
  char out[2048] = "junk";
  EXPECT_EQ(ParseRFC822Address(nullptr, 0, over.c_str(), out, sizeof out),
            ERR_AS_TEXT_TOO_LONG);
  EXPECT_STREQ(out, "");
}

TEST(AsLimits, TheRebuiltAddressMustFitTheOutBuffer) {
  const char* text = "(x) Joe <a@b> (home)";
  const std::string rebuilt = "(x) Joe <a@b> (home)";
  for (std::size_t size = 1; size <= rebuilt.size() + 1; ++size) {
    SCOPED_TRACE(size);
    std::string buffer(size + 8, '#');
    const QSTATUS status = ParseRFC822Address(nullptr, 0, text, buffer.data(), size);
    EXPECT_EQ(buffer.substr(size), std::string(8, '#'));  // nothing written past the end
    if (size > rebuilt.size()) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(std::string(buffer.c_str()), rebuilt);
    } else {
      EXPECT_EQ(status, ERR_AS_OUT_TOO_SMALL);
      EXPECT_STREQ(buffer.c_str(), "");
    }
  }
}

}  // namespace
