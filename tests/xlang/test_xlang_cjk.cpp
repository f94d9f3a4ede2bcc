// The Chinese, Thai and Unicode plug-ins: GBK converters against glibc iconv and the platform,
// Big5 and EUC-TW told apart, Thai and UTF-7 fragments, and their encoded words folded and
// read back by Python's email package.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/charset/charset.h"
#include "tests/xlang/xlang_fixture.h"

namespace {

using ExtraConverter = int (*)(void*, const MTAI18NCHARSET*, const char*, i32, char*, i32, i32*);

std::string Extra(MTAI18NLANGDESC* d, ExtraConverter cvt, const std::string& in,
                  int* rc = nullptr) {
  MTAI18NCHARSET cs{};
  EXPECT_EQ(d->getDefaultCharset(d->context, &cs), MTAi18nE_Success);
  std::vector<char> out(in.size() * 3 + 8);
  i32 n = -1;
  const int r = cvt(d->context, &cs, in.data(), static_cast<i32>(in.size()), out.data(),
                    static_cast<i32>(out.size()), &n);
  if (rc != nullptr) *rc = r;
  return r == MTAi18nE_Success ? std::string(out.data(), static_cast<std::size_t>(n)) : "";
}

std::string Platform(u16 from, u16 to, const std::string& in) {
  std::string out;
  EXPECT_EQ(
      CSTranslateString(from, to, nullptr, in.data(), static_cast<u32>(in.size()), &out, nullptr),
      NOERROR);
  return out;
}

TEST_F(XlangTest, GbkConvertersAddAndDropTheGroupByte) {
  MTAI18NLANGDESC* cn = Load("cn");
  ASSERT_NE(cn, nullptr);
  const struct {
    std::string gbk;
    std::string qmcs;
  } cases[] = {
      {"\xC4\xE3", "\x13\xC4\xE3"},
      {"a\xC4\xE3"
       "b\xB0\xA1",
       "a\x13\xC4\xE3"
       "b\x13\xB0\xA1"},
      {"\x81\xFF", "\x81\xFF"},  // no pair: both bytes copied
      {std::string("\xC4\xE3\0z", 4), std::string("\x13\xC4\xE3\0z", 5)},  // the length counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.gbk));
    EXPECT_EQ(Hex(Extra(cn, cn->extraConverter2, c.gbk)), Hex(c.qmcs));
    EXPECT_EQ(Hex(Extra(cn, cn->extraConverter1, c.qmcs)), Hex(c.gbk));
  }
  // The output must stay below size - 1: needed + 1 is refused, needed + 2 succeeds.
  MTAI18NCHARSET cs{};
  ASSERT_EQ(cn->getDefaultCharset(cn->context, &cs), MTAi18nE_Success);
  char out[8];
  i32 n = 0;
  EXPECT_EQ(cn->extraConverter2(cn->context, &cs, "\xC4\xE3", 2, out, 4, &n),
            MTAi18nE_BufferTooSmall);
  EXPECT_EQ(cn->extraConverter2(cn->context, &cs, "\xC4\xE3", 2, out, 5, &n), MTAi18nE_Success);
  EXPECT_EQ(n, 3);
  MTAI18NCHARSET other = cs;
  other.index = 1;
  EXPECT_EQ(cn->extraConverter1(cn->context, &other, "a", 1, out, 8, &n),
            MTAi18nE_UnsupportedCharset);
}

// Every GBK pair: the plug-in's QMCS is the platform's translation of the pair, reads back as
// the character glibc and ICU decode, and converts back to the same pair.
TEST_F(XlangTest, GbkConvertersAgreeWithIconvAndThePlatformOnEveryPair) {
  MTAI18NLANGDESC* cn = Load("cn");
  ASSERT_NE(cn, nullptr);
  int defined = 0, undefined = 0, icu_reads_otherwise = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      const std::string gbk = Bytes({lead, trail});
      std::string utf8;
      if (!Iconv("GBK", "UTF-8", gbk, &utf8)) {
        ++undefined;
        continue;
      }
      ++defined;
      const std::string qmcs = Extra(cn, cn->extraConverter2, gbk);
      ASSERT_EQ(Hex(qmcs), Hex(Platform(CS_GBK, CS_QMCS, gbk))) << Hex(gbk);
      ASSERT_EQ(Utf8(qmcs), utf8) << Hex(gbk);
      ASSERT_EQ(Extra(cn, cn->extraConverter1, qmcs), gbk) << Hex(gbk);
      std::string icu;
      if (!Icu("GBK", "UTF-8", gbk, &icu) || icu != utf8) ++icu_reads_otherwise;
    }
  }
  RecordProperty("gbk_pairs_undefined", undefined);
  RecordProperty("gbk_pairs_icu_reads_otherwise", icu_reads_otherwise);
  EXPECT_EQ(icu_reads_otherwise, 0);
  EXPECT_GT(defined, 21000);
  // GB2312 (EUC-CN) text is GBK byte for byte.
  const std::string text = "简体中文测试：你好，世界！";
  std::string gb2312, icu;
  ASSERT_TRUE(Iconv("UTF-8", "GB2312", text, &gb2312));
  ASSERT_TRUE(Icu("UTF-8", "GB2312", text, &icu));
  EXPECT_EQ(Hex(icu), Hex(gb2312));
  EXPECT_EQ(Utf8(Extra(cn, cn->extraConverter2, gb2312)), text);
}

TEST_F(XlangTest, SimplifiedChineseDetectionAndScanning) {
  MTAI18NLANGDESC* first = Load("cn");
  MTAI18NDATADESC missing{};
  missing.kind = MTAI18N_DATA_FILE;
  missing.data = const_cast<char*>("/nonexistent/body");
  MTAI18NCHARSET cs{};
  // The first language declares every inbound body X-GBK without reading it.
  ASSERT_EQ(first->detectBodyCharset(first->context, &missing, &cs), MTAi18nE_Success);
  EXPECT_STREQ(cs.name, "X-GBK");
  I18nUnloadLanguages(session());
  MTAI18NLANGDESC* cn = Load("cn", true);
  // A pair across the 512-byte blocks of the body read is found.
  const std::string spanning = std::string(511, 'a') + "\xC4\xE3";
  const struct {
    std::string body;
    int rc;
  } bodies[] = {{"ascii\r\n", MTAi18nE_Undetermined},
                {"x\xC4\xE3", MTAi18nE_Success},
                {spanning, MTAi18nE_Success},
                {"\x81\xFF", MTAi18nE_Undetermined}};
  for (const auto& c : bodies) {
    SCOPED_TRACE(Hex(c.body.substr(0, 8)));
    MTAI18NDATADESC body = Memory(c.body);
    EXPECT_EQ(cn->detectBodyCharset(cn->context, &body, &cs), c.rc);
  }
  const std::string q = "ab " + std::string("\x13\xC4\xE3\x13\xBA\xC3") + "\r\n" + Qmcs("é");
  MTAI18NDATADESC body = Memory(q);
  MTAI18NFRAGMENT f{};
  ASSERT_EQ(cn->detectTextCharset(cn->context, &body, 0, &f), MTAi18nE_Success);
  EXPECT_STREQ(f.charset.name, "X-GBK");
  EXPECT_EQ(f.length, 11);  // up to the é
  const std::string cut = "\x13\xC4";
  MTAI18NDATADESC cut_body = Memory(cut);
  EXPECT_EQ(cn->detectTextCharset(cn->context, &cut_body, 0, &f), MTAi18nE_InvArgument);
  const char* cursor = q.c_str() + 3;
  ASSERT_EQ(cn->scanFragment(cn->context, &cursor, &f), MTAi18nE_Success);
  EXPECT_EQ(cursor - q.c_str(), 9);
  EXPECT_EQ(f.length, 6);
  const std::string raw = "Re: \xC4\xE3\xBA\xC3";
  cursor = raw.c_str();
  ASSERT_EQ(cn->scanRun(cn->context, &cursor, &f), MTAi18nE_Success);
  EXPECT_EQ(*cursor, 0);
  EXPECT_EQ(f.length, 0);
  i32 count = 0;
  ASSERT_EQ(cn->encodedLength(cn->context, 0, &f.charset, 60, 75, std::string(90, 'x').c_str(),
                              &count, 0),
            MTAi18nE_Success);
  EXPECT_EQ(count, 21);  // 14 columns: 7 characters of 3 bytes
}

TEST_F(XlangTest, TraditionalChineseTellsBig5FromEucTw) {
  MTAI18NLANGDESC* tw = Load("tw", true);
  ASSERT_NE(tw, nullptr);
  const std::string text = "中文測試，繁體字。";
  std::string big5, euctw;
  ASSERT_TRUE(Iconv("UTF-8", "BIG5", text, &big5));
  ASSERT_TRUE(Iconv("UTF-8", "EUC-TW", text, &euctw));
  const struct {
    std::string bytes;
    int rc;
    const char* charset;
  } cases[] = {
      {"\xA4\x40", MTAi18nE_Success, "big5"},
      {"\x8E\xA2\xA1\xA1", MTAi18nE_Success, "x-euctw"},  // a plane-2 character: EUC-TW only
      {big5, MTAi18nE_Success, "big5"},
      {euctw, MTAi18nE_Success, "x-euctw"},
      {"plain", MTAi18nE_Undetermined, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    MTAI18NDATADESC body = Memory(c.bytes);
    MTAI18NCHARSET cs{};
    ASSERT_EQ(tw->detectBodyCharset(tw->context, &body, &cs), c.rc);
    if (c.rc == MTAi18nE_Success) {
      EXPECT_STREQ(cs.name, c.charset);
    }
    const char* cursor = c.bytes.c_str();
    MTAI18NFRAGMENT f{};
    ASSERT_EQ(tw->scanRun(tw->context, &cursor, &f), MTAi18nE_Success);
    EXPECT_STREQ(f.charset.name, c.rc == MTAi18nE_Success ? c.charset : "US-ASCII");
    EXPECT_EQ(*cursor, 0);
  }
  // Both sets convert through the platform's tables and come back byte for byte.
  for (const char* name : {"big5", "x-euctw"}) {
    SCOPED_TRACE(name);
    MTAI18NCHARSET cs{};
    ASSERT_EQ(tw->findCharsetByName(tw->context, name, &cs), MTAi18nE_Success);
    const std::string& net = cs.index == 0 ? big5 : euctw;
    char* q = nullptr;
    char* back = nullptr;
    i32 nq = 0, nb = 0;
    ASSERT_EQ(
        I18nConvertNetToQMCS(session(), &cs, net.c_str(), static_cast<i32>(net.size()), &q, &nq),
        MTAi18nE_Success);
    const std::string qmcs(q, static_cast<std::size_t>(nq));
    EXPECT_EQ(Utf8(qmcs), text);
    EXPECT_EQ(static_cast<unsigned char>(qmcs[0]), 0x12);  // the traditional Chinese group
    ASSERT_EQ(I18nConvertQMCSToNet(session(), &cs, q, nq, &back, &nb), MTAi18nE_Success);
    EXPECT_EQ(Hex(std::string(back, static_cast<std::size_t>(nb))), Hex(net));
    MTAi18nFree(0, q);
    MTAi18nFree(0, back);
  }
}

// Codes that do not come back: Big5's ten characters held twice come back as the other code,
// and ICU reads EUC-TW A1 B6 (vertical em dash) one way only, as U+FF5C, which it does not
// write back.
const char* const kKnownLosses[] = {"A2 A4", "A2 A5", "A2 A6", "A2 A7", "A2 CC", "A2 CE",
                                    "F9 FA", "F9 FB", "F9 FC", "F9 FD", "A1 B6"};

// Every Big5 and EUC-TW (plane 1 and 2) character: taken in through the platform's tables it
// reads as the character glibc or ICU reads, and goes out as the same bytes but for the known
// losses.
TEST_F(XlangTest, EveryBig5AndEucTwCharacterRoundTripsThroughQmcs) {
  MTAI18NLANGDESC* tw = Load("tw");
  ASSERT_NE(tw, nullptr);
  for (const char* name : {"big5", "x-euctw"}) {
    SCOPED_TRACE(name);
    MTAI18NCHARSET cs{};
    ASSERT_EQ(tw->findCharsetByName(tw->context, name, &cs), MTAi18nE_Success);
    std::vector<std::string> codes;
    if (cs.index == 0) {
      for (int lead = 0xA1; lead <= 0xF9; ++lead) {
        for (int trail : {0x40, 0x7E, 0xA1, 0xFE}) codes.push_back(Bytes({lead, trail}));
        for (int trail = 0x41; trail < 0x7E; ++trail) codes.push_back(Bytes({lead, trail}));
        for (int trail = 0xA2; trail < 0xFE; ++trail) codes.push_back(Bytes({lead, trail}));
      }
    } else {
      for (int a = 0xA1; a <= 0xFE; ++a) {
        for (int b = 0xA1; b <= 0xFE; ++b) {
          codes.push_back(Bytes({a, b}));
          codes.push_back(Bytes({0x8E, 0xA2, a, b}));
        }
      }
    }
    int defined = 0, lost = 0, other_group = 0, readings_differ = 0;
    for (const std::string& code : codes) {
      std::string utf8;
      if (!Iconv(cs.index == 0 ? "BIG5" : "EUC-TW", "UTF-8", code, &utf8)) continue;
      ++defined;
      char* q = nullptr;
      char* back = nullptr;
      i32 nq = 0, nb = 0;
      ASSERT_EQ(I18nConvertNetToQMCS(session(), &cs, code.c_str(), static_cast<i32>(code.size()),
                                     &q, &nq),
                MTAi18nE_Success);
      if (static_cast<unsigned char>(q[0]) != 0x12) ++other_group;
      // glibc and ICU read a few EUC-TW positions as different characters (U+2027 or U+30FB
      // for the middle dot, ...): the text must be one of the two readings.
      const std::string read = Utf8(std::string(q, static_cast<std::size_t>(nq)));
      if (read != utf8) {
        std::string icu;
        ++readings_differ;
        ASSERT_TRUE(Icu(cs.index == 0 ? "Big5" : "EUC-TW", "UTF-8", code, &icu)) << Hex(code);
        ASSERT_EQ(read, icu) << Hex(code);
      }
      ASSERT_EQ(I18nConvertQMCSToNet(session(), &cs, q, nq, &back, &nb), MTAi18nE_Success);
      if (std::string(back, static_cast<std::size_t>(nb)) != code) {
        ++lost;
        EXPECT_NE(std::find(std::begin(kKnownLosses), std::end(kKnownLosses), Hex(code)),
                  std::end(kKnownLosses))
            << Hex(code) << " came back as "
            << Hex(std::string(back, static_cast<std::size_t>(nb)));
      }
      MTAi18nFree(0, q);
      MTAi18nFree(0, back);
    }
    RecordProperty(std::string(name) + "_defined", defined);
    RecordProperty(std::string(name) + "_lost", lost);
    RecordProperty(std::string(name) + "_outside_group", other_group);
    RecordProperty(std::string(name) + "_glibc_reads_otherwise", readings_differ);
    EXPECT_GT(defined, 13000);
    EXPECT_LE(lost, 10);
  }
}

TEST_F(XlangTest, ThaiFragmentsAndEveryTis620Character) {
  MTAI18NLANGDESC* th = Load("th", true);
  ASSERT_NE(th, nullptr);
  const std::string kai = Qmcs("ก");
  ASSERT_EQ(Hex(kai), "0B A1");
  const struct {
    std::string text;
    int rc;
    const char* charset;
    i32 length;
  } cases[] = {
      {"abc" + kai + "d", MTAi18nE_Success, "Windows-874", 6},
      {"abc", MTAi18nE_Success, "US-ASCII", 3},
      {"ab\x0B", MTAi18nE_InvArgument, "", 0},
      {"\x82", MTAi18nE_Undetermined, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.text));
    MTAI18NDATADESC body = Memory(c.text);
    MTAI18NFRAGMENT f{};
    ASSERT_EQ(th->detectTextCharset(th->context, &body, 0, &f), c.rc);
    if (c.rc != MTAi18nE_Success) continue;
    EXPECT_STREQ(f.charset.name, c.charset);
    EXPECT_EQ(f.length, c.length);
  }
  // Every TIS-620 character: Thai in QMCS, sent in Windows-874 as the same byte.
  MTAI18NCHARSET cs{};
  ASSERT_EQ(th->getDefaultCharset(th->context, &cs), MTAi18nE_Success);
  int characters = 0;
  for (int b = 0xA1; b <= 0xFB; ++b) {
    std::string utf8, icu;
    if (!Iconv("TIS-620", "UTF-8", Bytes({b}), &utf8)) continue;
    ++characters;
    ASSERT_TRUE(Icu("TIS-620", "UTF-8", Bytes({b}), &icu)) << b;
    EXPECT_EQ(icu, utf8) << b;
    const std::string q = Qmcs(utf8);
    MTAI18NDATADESC body = Memory(q);
    MTAI18NFRAGMENT f{};
    ASSERT_EQ(th->detectTextCharset(th->context, &body, 0, &f), MTAi18nE_Success);
    ASSERT_STREQ(f.charset.name, "Windows-874");
    char* net = nullptr;
    i32 n = 0;
    ASSERT_EQ(I18nConvertQMCSToNet(session(), &cs, q.c_str(), static_cast<i32>(q.size()), &net, &n),
              MTAi18nE_Success);
    EXPECT_EQ(Hex(std::string(net, static_cast<std::size_t>(n))), Hex(Bytes({b})));
    MTAi18nFree(0, net);
  }
  EXPECT_EQ(characters, 87);
}

TEST_F(XlangTest, UnicodeClaimsEverythingOutboundAndNothingRaw) {
  MTAI18NLANGDESC* un = Load("un", true);
  ASSERT_NE(un, nullptr);
  const std::string body_text(250, 'x');
  MTAI18NDATADESC body = Memory(body_text);
  MTAI18NFRAGMENT f{};
  ASSERT_EQ(un->detectTextCharset(un->context, &body, 100, &f), MTAi18nE_Success);
  EXPECT_EQ(f.length, 150);
  EXPECT_STREQ(f.charset.name, "unicode-1-1-utf-7");
  MTAI18NCHARSET cs{};
  ASSERT_EQ(un->detectBodyCharset(un->context, &body, &cs), MTAi18nE_Success);
  const std::string header = "abcd" + Qmcs("亜") + "\t" + Qmcs("한");
  const char* cursor = header.c_str() + 4;
  ASSERT_EQ(un->scanFragment(un->context, &cursor, &f), MTAi18nE_Success);
  EXPECT_EQ(f.length, 3);  // the TAB is no lead byte
  cursor = header.c_str();
  EXPECT_EQ(un->scanFragment(un->context, &cursor, &f), MTAi18nE_Undetermined);
  EXPECT_EQ(un->scanRun(un->context, &cursor, &f), MTAi18nE_Undetermined);
  // B with 76 columns left: n = (76 - 17 - 7) x 3 / 4 = 39, 4 per character: 10 characters.
  std::string jp;
  for (int i = 0; i < 20; ++i) jp += Qmcs("亜");
  i32 count = 0;
  ASSERT_EQ(un->encodedLength(un->context, 0, &cs, 0, 76, jp.c_str(), &count, 0), MTAi18nE_Success);
  EXPECT_EQ(count, 30);
  MTAI18NCHARSET q = cs;
  q.headerEncoding = MTAI18N_HEADER_Q;
  EXPECT_EQ(un->encodedLength(un->context, 0, &q, 0, 76, jp.c_str(), &count, 0),
            MTAi18nE_UnderConstruction);
  // UTF-7 out is the same Unicode text for glibc and ICU.
  const std::string text = "Ünïcödé 日本語 한국어 ไทย ∀x∈ℝ";
  const std::string qmcs = Qmcs(text);
  char* net = nullptr;
  i32 n = 0;
  ASSERT_EQ(
      I18nConvertQMCSToNet(session(), &cs, qmcs.c_str(), static_cast<i32>(qmcs.size()), &net, &n),
      MTAi18nE_Success);
  const std::string utf7(net, static_cast<std::size_t>(n));
  MTAi18nFree(0, net);
  std::string via_glibc, via_icu;
  ASSERT_TRUE(Iconv("UTF-7", "UTF-8", utf7, &via_glibc));
  ASSERT_TRUE(Icu("UTF-7", "UTF-8", utf7, &via_icu));
  EXPECT_EQ(via_glibc, text);
  EXPECT_EQ(via_icu, text);
}

// Python's email package decodes a header field as a reader does: the decoded text, or "".
// Python's codecs know Windows-874 only as cp874, so the IANA name is registered for it.
std::string PythonDecodes(const std::string& dir, const std::string& field) {
  const std::string path = dir + "/header.txt";
  std::ofstream(path, std::ios::binary) << field;
  const std::string command =
      "/usr/bin/python3 -c \"import codecs, sys, email.header as h; "
      "codecs.register(lambda n: codecs.lookup('cp874') if n in ('windows_874', 'windows-874') "
      "else None); "
      "v = open(sys.argv[1], 'rb').read().decode('ascii'); "
      "sys.stdout.write(str(h.make_header(h.decode_header(v.replace('\\r\\n', '')))))\" " +
      path;
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t got; (got = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
  pclose(p);
  return out;
}

// Long subjects fold into encoded words of at most 75 characters on lines within 998, and
// read back as the note's text.
TEST_F(XlangTest, LongThaiAndJapaneseSubjectsFoldIntoShortEncodedWords) {
  std::string thai, japanese;
  for (int i = 0; i < 12; ++i) thai += "ภาษาไทยยาวมาก ";
  for (int i = 0; i < 12; ++i) japanese += "日本語の長い件名です";
  for (const auto& c : {std::pair<const char*, std::string>{"th", thai},
                        std::pair<const char*, std::string>{"jp", japanese}}) {
    SCOPED_TRACE(c.first);
    int rc = -1;
    MTAI18NSESSION* s = OpenWith(c.first, &rc);
    ASSERT_EQ(rc, MTAi18nE_Success);
    const std::string q = Qmcs(c.second);
    char* out = nullptr;
    ASSERT_EQ(MTAi18nProcOutboundHeader(s, q.c_str(), &out, 9, 1, MTAI18N_HEADER_WHOLE),
              MTAi18nE_Success);
    const std::string field(out);
    MTAi18nFree(0, out);
    std::size_t start = 0, words = 0;
    while (start < field.size()) {
      std::size_t end = field.find("\r\n", start);
      if (end == std::string::npos) end = field.size();
      const std::string line = field.substr(start, end - start);
      EXPECT_LE(line.size() + (start == 0 ? 9 : 0), 998u);
      for (std::size_t w = line.find("=?"); w != std::string::npos; w = line.find("=?", w + 2)) {
        const std::size_t close = line.find("?=", line.find('?', line.find('?', w + 2) + 1) + 1);
        ASSERT_NE(close, std::string::npos) << line;
        EXPECT_LE(close + 2 - w, 75u) << line;
        ++words;
        w = close;
      }
      start = end + 2;
    }
    EXPECT_GT(words, 3u);
    EXPECT_EQ(PythonDecodes(g_.dir, field), c.second) << field;
    CloseSession();
  }
}

}  // namespace

namespace {

// Inbound bodies of the single-byte sets are the platform's to tell apart (the Western plug-in
// leaves them to the default charset): Latin-1 and Russian in KOI8-R and ISO-8859-5.
TEST_F(XlangTest, ThePlatformTellsTheSingleByteSetsOfInboundBodiesApart) {
  const std::string russian =
      "Съешь же ещё этих мягких французских булок, да выпей чаю. Широкая электрификация южных "
      "губерний даст мощный толчок подъёму сельского хозяйства.";
  const std::string latin =
      "Le coeur déçu mais l'âme plutôt naïve, Louÿs rêva de crapaüter en canoë au delà des îles, "
      "près du mälström où brûlent les novæ. Grüße aus Köln und schöne Grüße.";
  const struct {
    std::string utf8;
    const char* set;
    u16 expected;
  } cases[] = {{russian, "KOI8-R", CS_KOI8_R},
               {russian, "ISO-8859-5", CS_ISO_8859_1 + 4},
               {latin, "ISO-8859-1", CS_ISO_8859_1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    std::string bytes;
    ASSERT_TRUE(Iconv("UTF-8", c.set, c.utf8, &bytes));
    u16 set = 0;
    ASSERT_EQ(CSDetect(bytes.data(), static_cast<u32>(bytes.size()), 0, nullptr, &set), NOERROR);
    EXPECT_EQ(set, c.expected);
  }
}

}  // namespace
