// The Western plug-in: the set chosen for pieces of text, every character of its eleven sets
// sent in a set that holds it (checked against glibc iconv), and its header lengths.
#include <string>
#include <vector>

#include "tests/xlang/xlang_fixture.h"

namespace {

const char* const kSets[] = {"ISO-8859-1", "ISO-8859-2", "ISO-8859-3",  "ISO-8859-4",
                             "ISO-8859-5", "ISO-8859-6", "ISO-8859-7",  "ISO-8859-8",
                             "ISO-8859-9", "KOI8-R",     "Windows-1257"};

// The body fragment at offset with the given body default (a name of the table).
MTAI18NFRAGMENT Fragment(MTAI18NLANGDESC* lt, const std::string& qmcs, i32 offset, int* rc) {
  MTAI18NDATADESC body = Memory(qmcs);
  MTAI18NFRAGMENT f{};
  *rc = lt->detectTextCharset(lt->context, &body, offset, &f);
  return f;
}

void SetDefault(MTAI18NLANGDESC* lt, const char* name) {
  const MTAI18NCHARSETPROP prop{name, 0};
  ASSERT_EQ(lt->setProperty(lt->context, "defaultCharset", &prop), MTAi18nE_Success) << name;
}

TEST_F(XlangTest, WesternChoosesTheSetThatHoldsAPiece) {
  MTAI18NLANGDESC* lt = Load("lt");
  ASSERT_NE(lt, nullptr);
  const struct {
    const char* text;
    const char* body_default;
    const char* charset;
    i32 length;  // bytes of the fragment, -1 for the whole text
  } cases[] = {
      {"plain ASCII\r\nline two", "ISO-8859-1", "US-ASCII", -1},
      {"Grüße aus Köln, café", "ISO-8859-1", "ISO-8859-1", -1},
      {"Привет, мир", "KOI8-R", "KOI8-R", -1},
      {"Привет, мир", "ISO-8859-5", "ISO-8859-5", -1},
      {"Привет, мир", "ISO-8859-2", "KOI8-R", -1},
      {"Ђурђевдан", "KOI8-R", "ISO-8859-5", -1},  // Serbian: KOI8-R cannot carry it
      {"Zażółć gęślą jaźń", "ISO-8859-1", "ISO-8859-2", -1},
      {"Καλημέρα", "ISO-8859-1", "ISO-8859-7", -1},
      {"שלום", "ISO-8859-1", "ISO-8859-8", -1},
      {"مرحبا", "ISO-8859-1", "ISO-8859-6", -1},
      {"Günaydın, ışık", "ISO-8859-1", "ISO-8859-9", -1},
      {"ąčęėįšųūž", "ISO-8859-1", "ISO-8859-4", -1},
      {"ąčęėįšųūž", "Windows-1257", "Windows-1257", -1},
      {"ĉu ĝi ŝanĝiĝas", "ISO-8859-1", "ISO-8859-3", -1},  // the one set with Esperanto
      // A character sharing no set with the piece ends it before it.
      {"café Жук", "ISO-8859-1", "ISO-8859-1", 5},  // é is one QMCS byte
      // TAB and the other controls but CR end a piece.
      {"é\tx", "ISO-8859-1", "ISO-8859-1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.body_default);
    SetDefault(lt, c.body_default);
    const std::string q = Qmcs(c.text);
    int rc = -1;
    const MTAI18NFRAGMENT f = Fragment(lt, q, 0, &rc);
    ASSERT_EQ(rc, MTAi18nE_Success);
    EXPECT_STREQ(f.charset.name, c.charset);
    EXPECT_EQ(f.offset, 0);
    EXPECT_EQ(f.length, c.length < 0 ? static_cast<i32>(q.size()) : c.length);
  }
  int rc = -1;
  Fragment(lt, "\tx", 0, &rc);
  EXPECT_EQ(rc, MTAi18nE_Undetermined);
  Fragment(lt, "ab\x05", 0, &rc);  // a group byte as the last byte
  EXPECT_EQ(rc, MTAi18nE_InvArgument);
  const std::string two = Qmcs("é Ж");
  const MTAI18NFRAGMENT next = Fragment(lt, two, 1, &rc);  // the next call starts at the blank
  ASSERT_EQ(rc, MTAi18nE_Success);
  EXPECT_STREQ(next.charset.name, "KOI8-R");
  EXPECT_EQ(next.offset, 1);
  EXPECT_EQ(next.length, 3);
}

// Every character each of the eleven sets defines, taken as a piece of its own: the chosen set
// carries it, and the bytes sent are what glibc makes of it in that set.
TEST_F(XlangTest, WesternSendsEveryCharacterOfItsSetsInASetThatHoldsIt) {
  MTAI18NLANGDESC* lt = Load("lt");
  ASSERT_NE(lt, nullptr);
  int characters = 0, losses = 0;
  for (const char* set : kSets) {
    SCOPED_TRACE(set);
    SetDefault(lt, set);
    for (int b = 0x80; b <= 0xFF; ++b) {
      std::string utf8;
      if (!Iconv(set, "UTF-8", Bytes({b}), &utf8)) continue;  // not defined in the set
      if (static_cast<unsigned char>(utf8[0]) == 0xC2 && static_cast<unsigned char>(utf8[1]) < 0xA0)
        continue;  // C1 controls are no text
      ++characters;
      const std::string q = Qmcs(utf8);
      int rc = -1;
      const MTAI18NFRAGMENT f = Fragment(lt, q, 0, &rc);
      ASSERT_EQ(rc, MTAi18nE_Success) << Hex(utf8);
      ASSERT_EQ(f.length, static_cast<i32>(q.size())) << Hex(utf8);
      std::string expected;
      if (!Iconv("UTF-8", f.charset.name, utf8, &expected)) {
        ++losses;
        ADD_FAILURE() << Hex(utf8) << " sent in " << f.charset.name;
        continue;
      }
      char* net = nullptr;
      i32 n = 0;
      ASSERT_EQ(I18nConvertQMCSToNet(session(), &f.charset, q.c_str(), static_cast<i32>(q.size()),
                                     &net, &n),
                MTAi18nE_Success);
      EXPECT_EQ(Hex(std::string(net, static_cast<std::size_t>(n))), Hex(expected)) << set;
      MTAi18nFree(0, net);
    }
  }
  EXPECT_GT(characters, 900);
  EXPECT_EQ(losses, 0);
}

TEST_F(XlangTest, WesternInboundBodiesAndRawHeaders) {
  MTAI18NLANGDESC* first = Load("lt");
  ASSERT_NE(first, nullptr);
  const std::string latin =
      "Gr\xFC\xDF"
      "e";
  MTAI18NDATADESC body = Memory(latin);
  MTAI18NCHARSET cs{};
  EXPECT_EQ(first->detectBodyCharset(first->context, &body, &cs), MTAi18nE_Undetermined);
  const struct {
    std::string text;
    int rc;
  } cases[] = {{latin, MTAi18nE_Success},
               {"ascii only", MTAi18nE_Undetermined},
               {"", MTAi18nE_Undetermined}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* cursor = c.text.c_str();
    MTAI18NFRAGMENT f{};
    ASSERT_EQ(first->scanRun(first->context, &cursor, &f), c.rc);
    if (c.rc != MTAi18nE_Success) continue;
    EXPECT_STREQ(f.charset.name, "ISO-8859-1");
    EXPECT_EQ(f.length, static_cast<i32>(c.text.size()));
    EXPECT_EQ(*cursor, 0);
  }
  // Not the session's first language: raw header text is left to the one that is.
  I18nUnloadLanguages(session());
  MTAI18NLANGDESC* second = Load("lt", true);
  const char* cursor = latin.c_str();
  MTAI18NFRAGMENT f{};
  EXPECT_EQ(second->scanRun(second->context, &cursor, &f), MTAi18nE_Undetermined);
}

TEST_F(XlangTest, WesternHeaderRunsAndLengths) {
  MTAI18NLANGDESC* lt = Load("lt");
  ASSERT_NE(lt, nullptr);
  const std::string q = Qmcs("Grüße Жук");
  const char* cursor = q.c_str();
  MTAI18NFRAGMENT f{};
  ASSERT_EQ(lt->scanFragment(lt->context, &cursor, &f), MTAi18nE_Success);
  EXPECT_STREQ(f.charset.name, "ISO-8859-1");
  EXPECT_EQ(f.length, 6);  // "Grüße " in QMCS: the length is counted even at the end
  EXPECT_EQ(cursor - q.c_str(), 6);
  ASSERT_EQ(lt->scanFragment(lt->context, &cursor, &f), MTAi18nE_Success);
  EXPECT_STREQ(f.charset.name, "KOI8-R");
  EXPECT_EQ(f.length, static_cast<i32>(q.size()) - 6);

  MTAI18NCHARSET latin1{};
  ASSERT_EQ(lt->findCharsetByName(lt->context, "ISO-8859-1", &latin1), MTAi18nE_Success);
  MTAI18NCHARSET b = latin1, none = latin1;
  b.headerEncoding = MTAI18N_HEADER_B;
  none.headerEncoding = MTAI18N_HEADER_NONE;
  const std::string text = "abcd" + Qmcs("éé") + std::string(80, 'x');
  const struct {
    const MTAI18NCHARSET* cs;
    i32 column;
    i32 force;
    i32 count;
  } cases[] = {
      // Q with 19 columns left and a 10-character name: nothing, or four characters (budget 3).
      {&latin1, 56, 0, 0},
      {&latin1, 56, 1, 4},
      // Q with 75 columns: budget 58; "abcd" 4, "éé" 6, then "x"s up to a spend of 59.
      {&latin1, 0, 0, 55},
      // B: 75 x 3 / 4 - 10 = 46, k = 39, the first 40 characters.
      {&b, 0, 0, 40},
      {&b, 70, 0, 0},
      {&b, 70, 1, 4},
      // None: up to the last blank or punctuation within the room, else room - 1 with force.
      {&none, 65, 0, 0},
      {&none, 65, 1, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cs->headerEncoding) + " column " + std::to_string(c.column) +
                 " force " + std::to_string(c.force));
    i32 count = -1;
    ASSERT_EQ(lt->encodedLength(lt->context, 0, c.cs, c.column, 75, text.c_str(), &count, c.force),
              MTAi18nE_Success);
    EXPECT_EQ(count, c.count);
  }
}

}  // namespace
