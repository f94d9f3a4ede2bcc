// Outbound text parts in the charsets the plug-ins choose: a rendered body divided by the
// language library, written by the MIME side and read back by Python's email package; and the
// halving of runs too long for one part of their encoding.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mta/och/mime/ocmime.h"
#include "tests/helpers/peer.h"
#include "tests/xlang/xlang_fixture.h"

namespace {

struct Written {
  MTAI18NSESSION* session = nullptr;
  u32 textOnly = 0;
  std::string body;
};

QSTATUS record(void* user, const char* data, u32 length) {
  static_cast<Written*>(user)->body.append(data, length);
  return NOERROR;
}

QSTATUS divide(void* user, OCMimeMsg* msg) {
  auto* w = static_cast<Written*>(user);
  return OCi18nCharsetConversion(msg, w->session, w->textOnly);
}

// The body stream of one rendered text block (QMCS) under full conversion; in_file: the block
// as the engine leaves a large text, in a file of its own (path).
QSTATUS WriteText(Written* w, const std::string& qmcs, const std::string& in_file = "") {
  OCMimeHost host{};
  host.user = w;
  host.appendBody = record;
  host.charsetSplit = divide;
  OCContentSwitches sw{};
  sw.mime = 1;
  sw.encoding = OC_ENCODING_BASE64;
  sw.fullConvert = 1;
  sw.convertParts = 1;
  auto* msg = new OCMimeMsg;
  QSTATUS st = OCMimeMsgBegin(msg, &host, 0, &sw);
  CVSPartViewEntry* entry = nullptr;
  void* block = nullptr;
  if (st == NOERROR && in_file.empty())
    st = OCCreateCVSStylePartListEntry(nullptr, 0, 10, qmcs.data(), static_cast<u32>(qmcs.size()),
                                       &entry, &block);
  if (st == NOERROR && !in_file.empty()) {
    std::ofstream(in_file, std::ios::binary) << qmcs;
    st = OCCreateCVSStylePartListEntry(nullptr, 0, 10, in_file.c_str(), static_cast<u32>(in_file.size() + 1),
                                       &entry, &block);
    if (st == NOERROR) {
      auto* data = const_cast<CVSTextDescriptor*>(entry->data);
      data->kind = CVS_DATA_FILE;
      data->length = static_cast<u32>(in_file.size());
    }
  }
  if (st == NOERROR) {
    msg->languageSupport = 1;
    CVSPartListView view{1, 1, entry};
    st = OCConvertBody(msg, &view);
  }
  OCMimeMsgEnd(msg);
  delete msg;
  std::free(block);
  return st;
}

// Python's reading of "Subject" + body: one line per text leaf, "charset|transfer
// encoding|text decoded in its charset, as a Python literal of the UTF-8 text".
std::vector<std::string> PythonLeaves(const std::string& body) {
  const std::string dir = MakeTempDir("xlang-parts");
  std::ofstream(dir + "/m.eml", std::ios::binary) << "Subject: t\r\n" << body;
  std::ofstream(dir + "/read.py")
      << "import email, email.policy, sys\n"
         "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.compat32)\n"
         "out = open(sys.argv[2], 'w', encoding='utf-8')\n"
         "for p in m.walk():\n"
         "    assert not p.defects, p.defects\n"
         "    if p.get_content_maintype() != 'text': continue\n"
         "    cs = p.get_content_charset()\n"
         "    text = p.get_payload(decode=True).decode(cs).replace('\\r\\n', '\\n').rstrip('\\n')\n"
         "    out.write('%s|%s|%s\\n' % (cs, p.get('Content-transfer-encoding', ''), text.encode('unicode_escape').decode()))\n";
  std::string out;
  const int rc = RunPeer("/usr/bin/python3", {dir + "/read.py", dir + "/m.eml", dir + "/leaves"},
                         &out, true);
  EXPECT_EQ(rc, 0) << out << body;
  std::vector<std::string> leaves;
  std::ifstream in(dir + "/leaves");
  for (std::string line; std::getline(in, line);) leaves.push_back(line);
  RemoveTree(dir);
  return leaves;
}

std::string Escaped(const std::string& utf8) {
  std::string out;
  RunPeer("/usr/bin/python3",
          {"-c", "import sys; print(sys.argv[1].encode('unicode_escape').decode(), end='')", utf8},
          &out, true);
  return out;
}

// Each body leaves as one text part in the set its language chose, with that set's body
// encoding, and decodes in its declared charset to the note's text, whether the engine gave
// the text in memory or in a file.
TEST_F(XlangTest, TextPartsLeaveInTheCharsetsThePluginsChoose) {
  const std::string dir = MakeTempDir("xlang-file");
  const struct {
    const char* language;
    const char* text;
    const char* charset;
    const char* encoding;
  } cases[] = {
      {"jp", "日本語の本文です。\r\n明日の会議について。\r\n", "iso-2022-jp", ""},
      {"lt", "Grüße aus Köln, café à Zürich.\r\nZweite Zeile.\r\n", "iso-8859-1", "quoted-printable"},
      // The default list: the built-in language takes the ASCII words, which stay with the run
      // beside them instead of becoming parts of their own.
      {nullptr, "Grüße aus Köln, café à Zürich.\r\nZweite Zeile.\r\n", "iso-8859-1", "quoted-printable"},
      {nullptr, "Meeting notes: 日本語の本文です。\r\nEnd.\r\n", "iso-2022-jp", ""},
      {nullptr, "Only ASCII here.\r\n", "us-ascii", ""},
  };
  for (const bool in_file : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (c.language != nullptr ? c.language : "default") << " " << c.text
                                      << (in_file ? " (in a file)" : ""));
      CloseSession();
      if (c.language != nullptr) {
        ASSERT_NE(Load(c.language), nullptr);
      } else {
        ASSERT_EQ(MTAi18nConfig(session(), "languages", nullptr), MTAi18nE_Success);
      }
      Written w;
      w.session = session();
      ASSERT_EQ(WriteText(&w, Qmcs(c.text), in_file ? dir + "/part.txt" : ""), NOERROR);
      std::string lower = w.body;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(lower.find("utf-8"), std::string::npos) << w.body;
      std::string want_text = c.text;
      for (std::size_t at; (at = want_text.find("\r\n")) != std::string::npos;) want_text.replace(at, 2, "\n");
      while (!want_text.empty() && want_text.back() == '\n') want_text.pop_back();
      const std::vector<std::string> leaves = PythonLeaves(w.body);
      ASSERT_EQ(leaves.size(), 1u) << w.body;
      const std::string want = std::string(c.charset) + "|" + c.encoding + "|";
      EXPECT_EQ(leaves[0], want + Escaped(want_text)) << w.body;
    }
  }
  RemoveTree(dir);
}

// Runs in US-ASCII join the run beside them, runs of one charset join each other, and runs
// that do not touch stay apart.
TEST(XlangBodySplit, AsciiRunsJoinTheirNeighbours) {
  const MTAI18NCHARSET ascii{"US-ASCII", 0, 1, 1, MTAI18N_BODY_NONE, MTAI18N_HEADER_NONE, 31, 1, "US", "en", 0};
  const MTAI18NCHARSET latin{"ISO-8859-1", 0, 1, 1, MTAI18N_BODY_QP, MTAI18N_HEADER_Q, 4, 1, "US", "en", 0};
  const MTAI18NCHARSET jis{"ISO-2022-JP", 0, 1, 1, MTAI18N_BODY_NONE, MTAI18N_HEADER_B, 124, 81, "JP", "ja", 0};
  const struct {
    std::vector<std::pair<const MTAI18NCHARSET*, i32>> runs;  // charset, length
    std::vector<std::pair<std::string, i32>> want;
  } cases[] = {
      {{{&ascii, 2}, {&latin, 10}, {&ascii, 5}}, {{"ISO-8859-1", 17}}},
      {{{&ascii, 2}, {&jis, 10}, {&latin, 4}}, {{"ISO-2022-JP", 12}, {"ISO-8859-1", 4}}},
      {{{&latin, 3}, {&jis, 3}, {&latin, 3}}, {{"ISO-8859-1", 3}, {"ISO-2022-JP", 3}, {"ISO-8859-1", 3}}},
      {{{&ascii, 7}}, {{"US-ASCII", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runs.size());
    MTAI18NFRAGMENT* head = nullptr;
    MTAI18NFRAGMENT** tail = &head;
    i32 at = 0;
    for (const auto& [charset, length] : c.runs) {
      auto* f = static_cast<MTAI18NFRAGMENT*>(MTAi18nMalloc(1, sizeof(MTAI18NFRAGMENT)));
      *f = MTAI18NFRAGMENT{};
      f->charset = *charset;
      f->offset = at;
      f->length = length;
      at += length;
      *tail = f;
      tail = &f->next;
    }
    OCi18nJoinAsciiFragments(head);
    std::vector<std::pair<std::string, i32>> got;
    for (const MTAI18NFRAGMENT* p = head; p != nullptr; p = p->next) got.emplace_back(p->charset.name, p->length);
    EXPECT_EQ(got, c.want);
    MTAi18nFreeFragments(head);
  }
}

// A run longer than one part of its encoding may hold is halved after the first line end in
// its second half, again for a second half still too long; a first half is not looked at
// again.
TEST(XlangBodySplit, LongRunsAreHalvedAtLineEnds) {
  const struct {
    i32 encoding;
    std::string text;
    std::vector<i32> lengths;
  } cases[] = {
      {MTAI18N_BODY_BASE64, std::string(40000, 'a'), {20000, 20000}},
      {MTAI18N_BODY_BASE64, std::string(20100, 'a') + "\r\n" + std::string(19898, 'b'), {20102, 19898}},
      {MTAI18N_BODY_BASE64, std::string(70000, 'a'), {35000, 17500, 17500}},
      {MTAI18N_BODY_QP, std::string(14336, 'a'), {14336}},
      {MTAI18N_BODY_QP, std::string(14337, 'a'), {7168, 7169}},
      {MTAI18N_BODY_NONE, std::string(70000, 'a'), {70000}},
      // A line end that would leave nothing for the second half is not a split point.
      {MTAI18N_BODY_UUENCODE, std::string(20479, 'a') + "\r\n", {10240, 10241}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.encoding << " " << c.text.size());
    auto* f = static_cast<MTAI18NFRAGMENT*>(MTAi18nMalloc(1, sizeof(MTAI18NFRAGMENT)));
    *f = MTAI18NFRAGMENT{};
    f->charset.bodyEncoding = c.encoding;
    f->length = static_cast<i32>(c.text.size());
    ASSERT_EQ(OCi18nSplitLargeFragments(f, c.text.data()), NOERROR);
    std::vector<i32> lengths;
    i32 at = 0;
    for (const MTAI18NFRAGMENT* p = f; p != nullptr; p = p->next) {
      EXPECT_EQ(p->offset, at);
      EXPECT_EQ(p->charset.bodyEncoding, c.encoding);
      at += p->length;
      lengths.push_back(p->length);
    }
    EXPECT_EQ(lengths, c.lengths);
    MTAi18nFreeFragments(f);
  }
}

}  // namespace
