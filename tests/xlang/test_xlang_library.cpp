// The plug-ins inside the language library's own conversions: an outbound body divided among
// them and sent in their sets, inbound header fields in their sets taken in, and the default
// language list.
#include <algorithm>
#include <cstdio>
#include <fstream>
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

namespace {

// What Python's email package reads from a message file: the Subject, a line feed, the body.
std::string PythonReads(const std::string& path) {
  const std::string command =
      "/usr/bin/python3 -c \"import sys, email, email.header as h; "
      "m = email.message_from_bytes(open(sys.argv[1], 'rb').read()); "
      "s = str(h.make_header(h.decode_header(m['Subject']))); "
      "b = m.get_payload(decode=True).decode(m.get_content_charset()); "
      "sys.stdout.write(s + '\\\\n' + b)\" " +
      path;
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t got; (got = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
  pclose(p);
  return out;
}

// A note with a Japanese body and a Latin-1 subject, as the outbound side writes it: the body
// in ISO-2022-JP, the subject as "=?ISO-8859-1?Q?" words; Python's email package reads both
// back as the note's text.
TEST_F(XlangTest, AJapaneseNoteWithALatin1SubjectIsReadBackByPython) {
  int rc = -1;
  MTAI18NSESSION* s = OpenWith("jp, lt", &rc);
  ASSERT_EQ(rc, MTAi18nE_Success);
  const std::string subject = "Réunion à Zürich, été 2027";
  const std::string body = "日本語の本文です。\r\n明日の会議について。\r\n";
  char* header = nullptr;
  const std::string qsubject = Qmcs(subject);
  ASSERT_EQ(MTAi18nProcOutboundHeader(s, qsubject.c_str(), &header, 9, 1, MTAI18N_HEADER_WHOLE),
            MTAi18nE_Success);
  const std::string field(header);
  MTAi18nFree(0, header);
  // Charset names compare without case; the library writes them as the MTA tables do, in
  // lower case.
  std::string upper = field;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(upper.find("=?ISO-8859-1?Q?"), std::string::npos) << field;
  const std::string qbody = Qmcs(body);
  MTAI18NDATADESC desc = Memory(qbody);
  MTAI18NFRAGMENT* list = nullptr;
  ASSERT_EQ(MTAi18nProcOutboundBody(s, &desc, &list), MTAi18nE_Success);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);  // one fragment
  EXPECT_STREQ(list->charset.name, "iso-2022-jp");
  char* net = nullptr;
  i32 n = 0;
  ASSERT_EQ(MTAi18nConvertQMCSToNet(s, qbody.c_str(), static_cast<i32>(qbody.size()), &net, &n,
                                    &list->charset),
            MTAi18nE_Success);
  const std::string path = g_.dir + "/message.eml";
  std::ofstream(path, std::ios::binary)
      << "From: ann@kestrel.test\r\nSubject: " << field << "\r\nMIME-Version: 1.0\r\n"
      << "Content-Type: text/plain; charset=" << list->charset.name << "\r\n"
      << "Content-Transfer-Encoding: 7bit\r\n\r\n"
      << std::string(net, static_cast<std::size_t>(n));
  MTAi18nFree(0, net);
  MTAi18nFreeFragments(list);
  EXPECT_EQ(PythonReads(path), subject + "\n" + body);
}

}  // namespace
