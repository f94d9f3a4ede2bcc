// Body division into charset fragments, charset lookup and translation between QMCS and the
// network charsets.
#include <cstring>
#include <string>
#include <vector>

#include "platform/charset/charset.h"
#include "tests/i18n/test_i18n_fixture.h"

namespace {

// Starts from the values I18nUnknownCharset writes, so fields not named here keep them, and then
// sets the three that these tests vary. The copy has no bound, so name must fit cs.name with its
// zero byte.
MTAI18NCHARSET Charset(const char* name, i32 id, i32 mac = 0) {
  MTAI18NCHARSET cs{};
  I18nUnknownCharset(&cs);
  std::strcpy(cs.name, name);
  cs.platformCharsetId = id;
  cs.macCharset = mac;
  return cs;
}

// Holds the name as its own string, so it stays usable after the library's list node is freed.
struct Fragment {
  std::string name;
  i32 offset;
  i32 length;
};

// Copies the library's list into values and frees it, so callers own nothing. An empty result
// comes both from a failed call and from an empty body; only *rc tells them apart.
std::vector<Fragment> Divide(MTAI18NSESSION* s, const std::string& body, int* rc) {
  MTAI18NDATADESC desc{MTAI18N_DATA_MEMORY, static_cast<u32>(body.size()),
                       const_cast<char*>(body.data())};
  // Starts as a non-null junk address on purpose. An empty body must make the call store null
  // here, because a pointer left untouched would send the loop below to address 1 instead of
  // passing as an empty list.
  MTAI18NFRAGMENT* list = reinterpret_cast<MTAI18NFRAGMENT*>(1);
  *rc = MTAi18nProcOutboundBody(s, &desc, &list);
  std::vector<Fragment> out;
  // After a failure the list is neither walked nor freed, since it may still hold the junk
  // address.
  if (*rc != MTAi18nE_Success) return out;
  for (MTAI18NFRAGMENT* f = list; f != nullptr; f = f->next) {
    out.push_back({f->charset.name, f->offset, f->length});
  }
  MTAi18nFreeFragments(list);
  return out;
}

// Runs the descriptor form of the conversion and hands back a copy of the bytes, releasing the
// library's buffer. A failure gives an empty string, so tests check *rc as well as the text.
std::string ToNet(MTAI18NSESSION* s, const std::string& qmcs, const MTAI18NCHARSET& cs, int* rc) {
  MTAI18NDATADESC in{MTAI18N_DATA_MEMORY, static_cast<u32>(qmcs.size()),
                     const_cast<char*>(qmcs.data())};
  MTAI18NDATADESC out{};
  *rc = MTAi18nConvertQMCSToNet(s, &in, &out, &cs);
  if (*rc != MTAi18nE_Success) return std::string();
  // The output must carry a zero byte just past its counted length, and the length must not
  // include it.
  EXPECT_EQ(static_cast<const char*>(out.data)[out.length], 0);
  std::string net(static_cast<const char*>(out.data), out.length);
  MTAi18nFree(0, out.data);
  return net;
}

// The reverse of ToNet, through the form that takes and returns plain pointers and lengths. Here
// too the result is copied by length before its buffer is freed.
std::string ToQmcs(MTAI18NSESSION* s, const std::string& net, const MTAI18NCHARSET& cs, int* rc) {
  char* result = nullptr;
  i32 length = 0;
  *rc = I18nConvertNetToQMCS(s, &cs, net.data(), static_cast<i32>(net.size()), &result, &length);
  if (*rc != MTAi18nE_Success) return std::string();
  std::string q(result, static_cast<std::size_t>(length));
  MTAi18nFree(0, result);
  return q;
}

// Builds three texts in step: the input, the expected network bytes and the text expected after
// the way back. The last differs from the input where a character was lost.
TEST_F(I18nTest, MegabyteBodyToLatin1AndBack) {
  MTAI18NSESSION* s = OpenWith(nullptr);
  // Runs of text with their ISO-8859-1 form; characters the set lacks become '?'.
  const struct {
    const char* utf8;
    // Null means the run has the same bytes in both encodings.
    const char* latin1;
  } runs[] = {
      {"Plain ASCII text, digits 0123456789 and ~!@#$%^&*()_+{}|:\"<>?\r\n", nullptr},
      {"caf\xC3\xA9 \xC3\xBC\xC3\x9F \xC3\xBF\xC2\xA0\xC2\xA9\xC2\xBD\xC3\x98\xC2\xB5",
       "caf\xE9 \xFC\xDF \xFF\xA0\xA9\xBD\xD8\xB5"},
      {"\t\xC3\x80\xC3\x86\xC3\x90\xC3\x9E\xC3\xB0\xC3\xBE\r\n", "\t\xC0\xC6\xD0\xDE\xF0\xFE\r\n"},
      {"euro \xE2\x82\xAC A-macron \xC4\x80 han \xE4\xB8\xAD face \xF0\x9F\x98\x80!\r\n",
       "euro ? A-macron ? han ? face ?!\r\n"},
  };
  std::string utf8, latin1, back_utf8;
  // The size is tested only after a full pass over the runs, so no character is cut in the middle.
  // The limit is 5 * 262144 = 1310720 bytes.
  while (utf8.size() < (5u << 18)) {  // 1.25 MB of UTF-8 is over 1 MB of QMCS
    for (const auto& p : runs) {
      utf8 += p.utf8;
      latin1 += p.latin1 != nullptr ? p.latin1 : p.utf8;
      // A '?' put in for a missing character cannot be turned back, so that run returns in its
      // replaced form, which is plain ASCII and thus valid UTF-8. The first run has a '?' of its
      // own, but its null latin1 selects the unchanged text.
      back_utf8 += p.latin1 != nullptr && std::strchr(p.latin1, '?') != nullptr ? p.latin1
                                                                                : p.utf8;
    }
  }
  const std::string qmcs = Qmcs(utf8);
  // Accented letters shrink on the way to QMCS ("é" goes from two bytes to one), so the megabyte
  // is checked on the real input and not on the UTF-8 size.
  ASSERT_GE(qmcs.size(), 1u << 20);
  const MTAI18NCHARSET iso = Charset("ISO-8859-1", 32);
  int rc = -1;
  const std::string net = ToNet(s, qmcs, iso, &rc);
  ASSERT_EQ(rc, MTAi18nE_Success);
  ASSERT_EQ(net.size(), latin1.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print more than a megabyte of text.
  EXPECT_TRUE(net == latin1);
  const std::string again = ToQmcs(s, net, iso, &rc);
  ASSERT_EQ(rc, MTAi18nE_Success);
  EXPECT_TRUE(again == Qmcs(back_utf8));
}

TEST_F(I18nTest, TranslationBuffersGrowWhenTheTextDoes) {
  MTAI18NSESSION* s = OpenWith("zt");
  int rc = -1;
  // UTF-7 writes five bytes for the one QMCS byte of "é".
  const MTAI18NCHARSET utf7 = Charset("UNICODE-1-1-UTF-7", 170);
  const std::string e = Qmcs("\xC3\xA9");
  ASSERT_EQ(e.size(), 1u);
  // U+00E9 is 0000000011101001 in bits. Padded to 18 and cut into sixes it gives 0, 14 and 36, the
  // base64 letters A, O and k, with "+" and "-" around them.
  EXPECT_EQ(ToNet(s, e, utf7, &rc), "+AOk-");
  EXPECT_EQ(rc, MTAi18nE_Success);
  EXPECT_EQ(ToQmcs(s, "+AOk-", utf7, &rc), e);
  // The plug-in's own charset (no platform table) through its converters, which need more
  // than the first buffer offered.
  const MTAI18NCHARSET zt = Charset("x-zt", 27);
  // Each input byte becomes five characters, two hex digits in angle brackets and a blank, so 4
  // bytes grow to 20.
  EXPECT_EQ(ToNet(s, "abcd", zt, &rc), "<61> <62> <63> <64> ");
  EXPECT_EQ(rc, MTAi18nE_Success);
  EXPECT_EQ(ToQmcs(s, "<61> <62> <63> <64> ", zt, &rc), "abcd");
  EXPECT_EQ(rc, MTAi18nE_Success);
}

// Only the return codes count for the first four conversions; the strings they return are ignored.
// Both directions must refuse a charset in the same way.
TEST_F(I18nTest, TranslationFailures) {
  MTAI18NSESSION* s = OpenWith(nullptr);
  int rc = -1;
  // No platform table (GBK) and no language that converts it.
  ToNet(s, "abc", Charset("x-gbk", 27), &rc);
  EXPECT_EQ(rc, MTAi18nE_NoStrSession);
  ToQmcs(s, "abc", Charset("x-gbk", 27), &rc);
  EXPECT_EQ(rc, MTAi18nE_NoStrSession);
  ToNet(s, "abc", Charset("nothing", 0), &rc);
  EXPECT_EQ(rc, MTAi18nE_NoStrSession);
  // File data is not exchanged.
  MTAI18NDATADESC file{MTAI18N_DATA_FILE, 3, const_cast<char*>("/tmp/x")};
  MTAI18NDATADESC out{};
  const MTAI18NCHARSET ascii = Charset("US-ASCII", 31, 31);
  EXPECT_EQ(MTAi18nConvertQMCSToNet(s, &file, &out, &ascii), MTAi18nE_Internal);
  EXPECT_EQ(MTAi18nConvertQMCSToMacChar(s, &file, &out, &ascii), MTAi18nE_Internal);
  // The Macintosh set of the entry: none named gives 6.
  MTAI18NDATADESC in{MTAI18N_DATA_MEMORY, 2, const_cast<char*>("hi")};
  const MTAI18NCHARSET no_mac = Charset("US-ASCII", 31, 0);
  EXPECT_EQ(MTAi18nConvertQMCSToMacChar(s, &in, &out, &no_mac), MTAi18nE_InvCharset);
  // The same text that failed with no_mac passes once the entry names a Macintosh set, so the set
  // is what decides.
  ASSERT_EQ(MTAi18nConvertQMCSToMacChar(s, &in, &out, &ascii), MTAi18nE_Success);
  EXPECT_EQ(std::string(static_cast<char*>(out.data), out.length), "hi");
  MTAi18nFree(0, out.data);
  // The text form used by the housekeeping task.
  char* text = nullptr;
  i32 length = 0;
  // This form takes a pointer and a length and allocates its own result, which the caller frees.
  // The string comparison below needs the zero byte at its end.
  ASSERT_EQ(MTAi18nConvertQMCSToNet(s, "ok", 2, &text, &length, &ascii), MTAi18nE_Success);
  EXPECT_STREQ(text, "ok");
  EXPECT_EQ(length, 2);
  MTAi18nFree(0, text);
}

// The entry's name and platformCharsetId are the same in all cases, so different readings of a
// byte can only come from macCharset. With CS_MACINTOSH the byte 8E becomes "é" and A5 a bullet.
TEST_F(I18nTest, MacintoshNamesConvertToQmcsThroughTheSetOfTheirEntry) {
  MTAI18NSESSION* s = OpenWith(nullptr);
  struct Case {
    const char* mac;   // bytes in the Macintosh set
    i32 macCharset;
    int rc;
    const char* utf8;  // the QMCS result, in UTF-8
  } const cases[] = {
      {"R\x8Esum\x8E.doc", CS_MACINTOSH, MTAi18nE_Success, "R\xC3\xA9sum\xC3\xA9.doc"},
      {"\xA5 list \xD0 \xDB", CS_MACINTOSH, MTAi18nE_Success, "\xE2\x80\xA2 list \xE2\x80\x93 \xE2\x82\xAC"},
      {"plain.txt", MTAI18N_CS_US_ASCII, MTAi18nE_Success, "plain.txt"},
      {"", CS_MACINTOSH, MTAi18nE_Success, ""},
      {"name", 0, MTAi18nE_NoStrSession, nullptr},  // no table for the set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    const MTAI18NCHARSET entry = Charset("US-ASCII", 31, c.macCharset);
    MTAI18NDATADESC in{MTAI18N_DATA_MEMORY, static_cast<u32>(std::strlen(c.mac)), const_cast<char*>(c.mac)};
    MTAI18NDATADESC out{};
    ASSERT_EQ(MTAi18nConvertMacCharToQMCS(s, &in, &out, &entry), c.rc);
    // A null utf8 marks a case that must fail, which leaves no output to compare or free.
    if (c.utf8 == nullptr) continue;
    EXPECT_EQ(out.kind, MTAI18N_DATA_MEMORY);
    EXPECT_EQ(std::string(static_cast<char*>(out.data), out.length), Qmcs(c.utf8));
    MTAi18nFree(0, out.data);
  }
  MTAI18NDATADESC file{MTAI18N_DATA_FILE, 3, const_cast<char*>("/tmp/x")};
  MTAI18NDATADESC out{};
  const MTAI18NCHARSET mac = Charset("US-ASCII", 31, CS_MACINTOSH);
  EXPECT_EQ(MTAi18nConvertMacCharToQMCS(s, &file, &out, &mac), MTAi18nE_Internal);
}

// Covers bodies that go out as one fragment, whether a language claims all of it or the division
// gives up and falls back to the default charset.
TEST_F(I18nTest, BodyDivision) {
  MTAI18NSESSION* s = OpenWith(nullptr);
  int rc = -1;
  EXPECT_TRUE(Divide(s, "", &rc).empty());
  EXPECT_EQ(rc, MTAi18nE_Success);
  const struct {
    std::string body;
    // The whole body in QMCS bytes: the first is 5 + 2 + 5 + 2 + 1 + 3 = 18, and the last is 4
    // because "é" takes one byte.
    i32 length;
  } whole[] = {
      {"Hello\r\nWorld\r\n\tend", 18},  // all claimed as one run
      {"abc\ndef", 7},                  // a bare LF ends the run; nobody takes it: whole body
      {Qmcs("caf\xC3\xA9"), 4},         // nobody takes the 8-bit byte
  };
  for (const auto& c : whole) {
    const auto f = Divide(s, c.body, &rc);
    ASSERT_EQ(rc, MTAi18nE_Success);
    ASSERT_EQ(f.size(), 1u) << c.body;
    EXPECT_EQ(f[0].name, "us-ascii");  // lower case after the tables' mapping
    EXPECT_EQ(f[0].offset, 0);
    EXPECT_EQ(f[0].length, c.length);
  }
  // A zero-filled structure that never went through MTAi18nOpen must be refused as a session.
  MTAI18NSESSION fake{};
  EXPECT_TRUE(Divide(&fake, "x", &rc).empty());
  EXPECT_EQ(rc, MTAi18nE_InvSession);
}

TEST_F(I18nTest, BodyFragmentLimit) {
  MTAI18NSESSION* s = OpenWith("zt");
  std::string body;
  for (int i = 0; i < 200; ++i) body += "ab" + Qmcs("\xC3\xA9");  // 400 runs in two charsets
  const struct {
    const char* limit;
    // The division is kept only while the number of runs stays below the limit: 400 runs collapse
    // at 400 but survive at 401. Zero turns the limit off.
    std::size_t fragments;
  } cases[] = {{"128", 1}, {"400", 1}, {"401", 400}, {"0", 400}};
  for (const auto& c : cases) {
    // The limit is changed on the open session, so each division must use the value set last.
    ASSERT_EQ(MTAi18nConfig(s, "outboundBodyFragments", c.limit), MTAi18nE_Success);
    int rc = -1;
    const auto f = Divide(s, body, &rc);
    ASSERT_EQ(rc, MTAi18nE_Success);
    ASSERT_EQ(f.size(), c.fragments) << c.limit;
    if (c.fragments == 1) {
      EXPECT_EQ(f[0].name, "x-zt");  // the default charset of slot 0
      EXPECT_EQ(f[0].length, static_cast<i32>(body.size()));
      continue;
    }
    // Sums the lengths so far, so each fragment must start where the previous one ended. Fragment
    // 3, for example, starts at 2 + 1 + 2 = 5.
    i32 at = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(f[i].name, i % 2 == 0 ? "us-ascii" : "x-zt") << i;
      EXPECT_EQ(f[i].offset, at);
      EXPECT_EQ(f[i].length, i % 2 == 0 ? 2 : 1);
      at += f[i].length;
    }
    // Together with the offset checks this proves that the fragments cover the body without a gap
    // or an overlap.
    EXPECT_EQ(at, static_cast<i32>(body.size()));
  }
}

TEST_F(I18nTest, AsciiRunsOfLongBodiesEndWhereTheFirstOtherByteIs) {
  MTAI18NSESSION* s = OpenWith("zt");
  const std::string e_acute = Qmcs("\xC3\xA9");
  // The lengths lie around multiples of 32, so the CR LF falls before, across and after such a
  // boundary. With 31 the CR is at offset 31 and the LF at 32, and the 8-bit byte follows at 31 +
  // 2 + 40 = 73.
  for (const std::size_t lead : {0, 1, 30, 31, 32, 33, 63, 64, 65, 100}) {
    SCOPED_TRACE(lead);
    // A CR LF inside the first run, which goes on across it, then the 8-bit byte.
    const std::string ascii = std::string(lead, 'a') + "\r\n" + std::string(40, '\t');
    const std::string body = ascii + e_acute + std::string(70, 'b');
    int rc = -1;
    const auto f = Divide(s, body, &rc);
    ASSERT_EQ(rc, MTAi18nE_Success);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].name, "us-ascii");
    EXPECT_EQ(f[0].length, static_cast<i32>(ascii.size()));
    EXPECT_EQ(f[1].name, "x-zt");
    EXPECT_EQ(f[1].offset, static_cast<i32>(ascii.size()));
    EXPECT_EQ(f[2].name, "us-ascii");
    // The text after the 8-bit byte must form a new run up to the end of the body, here 70 bytes
    // and so longer than two 32-byte blocks.
    EXPECT_EQ(f[2].length, 70);
  }
}

// An LF is accepted only straight after a CR, even when the two fall into different blocks, while
// a CR may stand alone. In "\r\n\n" the second LF follows another LF and so counts as bare.
TEST_F(I18nTest, LineEndsInsideLongAsciiRunsKeepTheRunOrEndIt) {
  MTAI18NSESSION* s = OpenWith("zt");
  const std::string e_acute = Qmcs("\xC3\xA9");
  const std::string line(70, 'a');
  const struct {
    std::string ascii;  // the run before the 8-bit byte
    bool bare_lf;       // a bare LF in it: no language takes it, the body goes whole
  } cases[] = {
      {line + "\r\n" + line + "\r\n" + line + "\r\n", false},
      {std::string(40, 'a') + "\r\r\n" + std::string(40, 'b'), false},
      {std::string(63, 'a') + "\r\n" + std::string(40, 'b'), false},  // CR ends a block, LF starts one
      {std::string(95, 'a') + "\r" + std::string(40, 'b'), false},     // a CR alone
      {std::string(50, 'a') + "\n" + std::string(40, 'b'), true},
      {std::string(64, 'a') + "\r\n\n" + std::string(40, 'b'), true},
      {std::string(96, 'a') + "\n" + std::string(40, 'b'), true},     // LF first in a block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ascii);
    const std::string body = c.ascii + e_acute + std::string(50, 'x');
    int rc = -1;
    const auto f = Divide(s, body, &rc);
    ASSERT_EQ(rc, MTAi18nE_Success);
    // One byte that no language takes spoils the whole division: even the runs already found are
    // dropped, and the body goes out in the default charset of slot 0.
    if (c.bare_lf) {
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0].name, "x-zt");
      EXPECT_EQ(f[0].length, static_cast<i32>(body.size()));
      continue;
    }
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].name, "us-ascii");
    EXPECT_EQ(f[0].length, static_cast<i32>(c.ascii.size()));
    EXPECT_EQ(f[1].name, "x-zt");
  }
}

// Looks names up first with the MTA tables attached to the session and then without them, since
// both the spelling of the result and the known aliases depend on them.
TEST_F(I18nTest, CharsetLookupByName) {
  LoadTables();
  MTAI18NSESSION* s = OpenWith(nullptr);
  ASSERT_EQ(MTAi18nConfig(s, "mtsHndl", &tables_), MTAi18nE_Success);
  const struct {
    const char* name;
    int rc;
    const char* found;
    i32 id;
  } cases[] = {
      {"US-ASCII", MTAi18nE_Success, "us-ascii", 31},
      {"Latin1", MTAi18nE_Success, "iso-8859-1", 32},    // an alias in the tables
      {"iso-2022-jp", MTAi18nE_Success, "iso-2022-jp", 3277},
      {"x-unknown", MTAi18nE_UnsupportedCharset, "", 0},
  };
  for (const auto& c : cases) {
    // The lookup lower-cases the name in place, so it needs a writable copy and not the literal.
    char name[64];
    std::strcpy(name, c.name);
    MTAI18NCHARSET cs{};
    ASSERT_EQ(I18nFindCharset(s, name, &cs), c.rc) << c.name;
    if (c.rc != MTAi18nE_Success) continue;
    EXPECT_STREQ(cs.name, c.found) << c.name;
    EXPECT_EQ(cs.platformCharsetId, c.id) << c.name;
  }
  // Without the tables the languages answer, in their own spelling.
  ASSERT_EQ(MTAi18nConfig(s, "mtsHndl", nullptr), MTAi18nE_Success);
  char name[] = "us-ascii";
  MTAI18NCHARSET cs{};
  ASSERT_EQ(I18nFindCharset(s, name, &cs), MTAi18nE_Success);
  EXPECT_STREQ(cs.name, "US-ASCII");
  EXPECT_EQ(cs.headerEncoding, MTAI18N_HEADER_NONE);
  char latin[] = "latin1";
  // The alias was found above only through the tables; the loaded languages do not know it.
  EXPECT_EQ(I18nFindCharset(s, latin, &cs), MTAi18nE_UnsupportedCharset);
}

}  // namespace
