// The plug-ins inside the language library's own conversions: an outbound body divided among
// them and sent in their sets, inbound header fields in their sets taken in, and the default
// language list.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/xlang/xlang_fixture.h"

namespace {

TEST_F(XlangTest, TheDefaultListLoadsTheDeliveredPlugins) {
  int rc = -1;
  MTAI18NSESSION* s = OpenWith(nullptr, &rc);
  ASSERT_EQ(rc, MTAi18nE_Success);
  EXPECT_EQ(LoadedCodes(s), (std::vector<std::string>{"us", "lt", "jp", "cn", "tw"}));
}

// A note body in three scripts leaves in the set of each piece, byte for byte what glibc makes
// of the piece's text in that set.
TEST_F(XlangTest, AnOutboundBodyIsDividedAmongThePluginsAndSentInTheirSets) {
  int rc = -1;
  MTAI18NSESSION* s = OpenWith("jp, lt", &rc);
  ASSERT_EQ(rc, MTAi18nE_Success);
  const std::string text = "Dear Ann,\r\n日本語の本文です。\r\nGrüße aus Köln.\r\nПривет!\r\n";
  const std::string q = Qmcs(text);
  MTAI18NDATADESC body = Memory(q);
  MTAI18NFRAGMENT* list = nullptr;
  ASSERT_EQ(MTAi18nProcOutboundBody(s, &body, &list), MTAi18nE_Success);
  std::vector<std::string> charsets;
  std::string whole;
  for (MTAI18NFRAGMENT* f = list; f != nullptr; f = f->next) {
    const std::string piece =
        q.substr(static_cast<std::size_t>(f->offset), static_cast<std::size_t>(f->length));
    charsets.push_back(f->charset.name);
    char* net = nullptr;
    i32 n = 0;
    ASSERT_EQ(MTAi18nConvertQMCSToNet(s, piece.c_str(), static_cast<i32>(piece.size()), &net, &n,
                                      &f->charset),
              MTAi18nE_Success);
    std::string expected;
    ASSERT_TRUE(Iconv("UTF-8", f->charset.name, Utf8(piece), &expected)) << f->charset.name;
    EXPECT_EQ(Hex(std::string(net, static_cast<std::size_t>(n))), Hex(expected)) << f->charset.name;
    MTAi18nFree(0, net);
    whole += piece;
  }
  MTAi18nFreeFragments(list);
  EXPECT_EQ(whole, q);
  ASSERT_FALSE(charsets.empty());
  EXPECT_EQ(charsets.front(), "iso-2022-jp");  // "Dear Ann," goes with the Japanese line
  EXPECT_NE(std::find(charsets.begin(), charsets.end(), "iso-8859-1"), charsets.end());
  EXPECT_NE(std::find(charsets.begin(), charsets.end(), "koi8-r"), charsets.end());
}

TEST_F(XlangTest, InboundHeaderFieldsInThePluginSetsComeInAsTheirText) {
  int rc = -1;
  MTAI18NSESSION* s = OpenWith("jp", &rc);
  ASSERT_EQ(rc, MTAi18nE_Success);
  const std::string subject = "会議の件";
  std::string iso, sjis;
  ASSERT_TRUE(Iconv("UTF-8", "ISO-2022-JP", subject, &iso));
  ASSERT_TRUE(Iconv("UTF-8", "SHIFT_JIS", subject, &sjis));
  const struct {
    std::string field;
    std::string text;
  } cases[] = {
      {"=?ISO-2022-JP?B?GyRCMnE1RCRON28bKEI=?=", subject},
      {"Re: " + iso, "Re: " + subject},   // raw JIS escapes, as old mailers send them
      {"Re: " + sjis, "Re: " + subject},  // raw Shift-JIS
      {"=?iso-8859-1?q?caf=E9?=", "café"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    char* out = nullptr;
    ASSERT_EQ(MTAi18nProcInboundHeader(s, c.field.c_str(), &out), MTAi18nE_Success);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Utf8(out), c.text);
    MTAi18nFree(0, out);
  }
}

}  // namespace
