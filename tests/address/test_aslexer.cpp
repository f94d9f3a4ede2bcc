// The address parser's lexer: character classes and the tokens of an address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address/asparse_internal.h"

namespace {

// Checks the lexer at two levels: first the class that ASClassOf gives to each of the 256 byte
// values, then the tokens that ASNextToken cuts from whole addresses. Lex resets the shared parser
// state, loads a text into it and pulls tokens until Null or Error, writing each as its name, an
// optional [text] and @start+length. The table rows compare that string, so one row fixes the
// kind, the comment-free text and the input span of its tokens.
TEST(AsLexer, EveryByteHasItsClass) {
  struct Range {
    int first;
    int last;
    ASCLASS c;
  };
  const Range ranges[] = {
      {0x00, 0x00, ASCLASS::End},      {0x01, 0x08, ASCLASS::Bad},
      {0x09, 0x09, ASCLASS::Blank},    {0x0A, 0x0C, ASCLASS::Bad},
      {0x0D, 0x0D, ASCLASS::Cr},       {0x0E, 0x1F, ASCLASS::Bad},
      {0x20, 0x20, ASCLASS::Blank},    {'!', '!', ASCLASS::Atom},
      {'"', '"', ASCLASS::Quote},      {'#', '\'', ASCLASS::Atom},
      {'(', '(', ASCLASS::Open},       {')', ')', ASCLASS::Close},
      {'*', '+', ASCLASS::Atom},       {',', ',', ASCLASS::Bad},
      {'-', '-', ASCLASS::Atom},       {'.', '.', ASCLASS::Dot},
      {'/', '9', ASCLASS::Atom},       {':', ':', ASCLASS::Colon},
      {';', ';', ASCLASS::Bad},        {'<', '<', ASCLASS::Lt},
      {'=', '=', ASCLASS::Atom},       {'>', '>', ASCLASS::Gt},
      {'?', '?', ASCLASS::Atom},       {'@', '@', ASCLASS::At},
      {'A', 'Z', ASCLASS::Atom},       {'[', '[', ASCLASS::LBracket},
      {'\\', '\\', ASCLASS::Backslash}, {']', ']', ASCLASS::RBracket},
      {'^', '~', ASCLASS::Atom},       {0x7F, 0xFF, ASCLASS::Atom},
  };
  // The first byte that no range has covered yet. After {0x00, 0x00} it is 1, so a following range
  // that began at 2 would stop the test; 256 at the end proves full coverage.
  int next = 0;
  for (const Range& r : ranges) {
    ASSERT_EQ(r.first, next) << "table of ranges has a gap";
    for (int b = r.first; b <= r.last; ++b)
      EXPECT_EQ(ASClassOf(static_cast<u8>(b)), r.c) << "byte " << b;
    next = r.last + 1;
  }
  EXPECT_EQ(next, 256);
}

std::string Lex(const char* text) {
  // Indexed by the numeric value of ASTOKEN, so the order must follow the enumeration: error is 0,
  // null is 1, '@' is 2.
  static const char* const kNames[] = {"error", "null", "@", "<", ">", ":", ".",
                                       "atoms", "literal", "quoted"};
  ASResetParser();
  ASSetParseInput(text, nullptr, 0);
  ASPARSESTATE& st = ASParseState();
  std::string result;
  // The bound ends the loop even if neither Null nor Error ever comes.
  for (int i = 0; i < 40; ++i) {
    const ASTOKENINFO t = ASNextToken(st);
    result += kNames[static_cast<int>(t.term)];
    // The text is taken from st.words, while start and length count input characters: in a(x)b(y)
    // c the first token has the two-character text ab but spans 8.
    if (t.textLength > 0) result += "[" + std::string(st.words + t.text, t.textLength) + "]";
    result += "@" + std::to_string(t.start) + "+" + std::to_string(t.length);
    if (t.term == ASTOKEN::Null || t.term == ASTOKEN::Error) break;
    result += " ";
  }
  return result;
}

TEST(AsLexer, TokensWithTheirSpansAndCommentFreeTexts) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  const Case cases[] = {
      {"a@b", "atoms[a]@0+1 @@1+1 atoms[b]@2+1 null@3+0"},
      {" Joe \"Q r\"<@r:a.b@[1.2]>",
       "atoms[Joe]@1+3 quoted[\"Q r\"]@5+5 <@10+1 @@11+1 atoms[r]@12+1 :@13+1 atoms[a]@14+1 "
       ".@15+1 atoms[b]@16+1 @@17+1 literal[[1.2]]@18+5 >@23+1 null@24+0"},
      {"a(x)b(y) c", "atoms[ab]@0+8 atoms[c]@9+1 null@10+0"},
      {"(x)a (y) (z)", "atoms[a]@3+1 null@12+0"},
      {"a(()\\))b", "atoms[ab]@0+8 null@8+0"},
      {"a\\(b\\", "atoms[a\\(b]@0+4 null@4+0"},
      {"\\", "null@0+0"},
      {"\"a\\\"b\" \"\"", "quoted[\"a\\\"b\"]@0+6 quoted[\"\"]@7+2 null@9+0"},
      {"[a\\[b]", "literal[[a\\[b]]@0+6 null@6+0"},
      {"\"(x)\"", "quoted[\"(x)\"]@0+5 null@5+0"},
      {"a,b", "atoms[a]@0+1 error@1+2"},
      {"a (b", "atoms[a]@0+1 error@2+2"},
      {"a(b", "error@0+1"},
      {"a)", "error@0+1"},
      {"]", "error@0+1"},
      {"\"a\rb\"", "error@0+2"},
      {"[a[b]", "error@0+2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lex(c.text), c.tokens) << testing::PrintToString(c.text);
}

}  // namespace
