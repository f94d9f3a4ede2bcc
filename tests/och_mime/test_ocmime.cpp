// Whole message bodies: the MIME structure of text, attachments, Macintosh files, images and
// encapsulations, checked byte for byte where the shape is fixed and through Python's email
// package where the content counts.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "mta/och/mime/ocencap.h"
#include "mta/och/mime/ocmac.h"
#include "platform/db/db.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/search/search.h"
#include "tests/och_mime/mime_note_fixture.h"
#include "tests/och_mime/och_mime_fixture.h"

namespace {

// A linear congruential generator gives bytes that look random but depend only on the seed, so a
// test can call it again with the same arguments instead of keeping the data. Seed 1 steps to
// 1103527590, and bits 16 to 23 of that make the first byte 0xC6. The unsigned arithmetic wraps by
// definition, and a shorter pattern is a prefix of a longer one with the same seed.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Tests that read the body with Parse skip when this is false; those that compare the raw text run
// without it.
bool HavePython() { return OchToolPresent("/usr/bin/python3"); }

using OchMimeBody = MimeNoteTest;

// An encapsulation callback that ignores the note and writes fixed bytes, so that tests can
// compare the decoded part with Pattern(70000, 9) without depending on how a real database is laid
// out. A file that can't be opened gives status 1.
QSTATUS WriteDatabase(void*, QDBNote, const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 1;
  const std::string bytes = Pattern(70000, 9);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return 0;
}


TEST_F(OchMimeBody, APlainTextNoteIsOneTextPartWithItsCharset) {
  AddText("Hello there.\r\n");
  const MimeRun run = Convert(Full());
  ASSERT_EQ(run.status, 0);
  // The text's own line end is followed by two more, which close the part and the message. With a
  // single part there is no boundary.
  EXPECT_EQ(run.body,
            "Mime-Version: 1.0\r\nContent-type: text/plain; charset=US-ASCII\r\n"
            "Content-Disposition: inline\r\n\r\nHello there.\r\n\r\n\r\n");
}

TEST_F(OchMimeBody, WithoutLanguageSupportNoCharsetIsNamed) {
  AddText("Hello there.\r\n");
  // The switches are members of the fixture that Convert picks up, so they have to be set before
  // the call.
  languageSupport = false;
  const MimeRun run = Convert(Full());
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.body,
            "Mime-Version: 1.0\r\nContent-type: text/plain\r\n"
            "Content-Disposition: inline\r\n\r\nHello there.\r\n\r\n\r\n");
}

TEST_F(OchMimeBody, AHeadingOfAFileTheNoteLacksIsLeftOut) {
  AddText("Hello.\r\n");
  // The body refers to a file that was never attached. With the reference dropped, one text part
  // remains, so no multipart may be written either.
  AddFileRef("ghost.pdf");
  const MimeRun run = Convert(Full());
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.body.find("ghost"), std::string::npos);
  EXPECT_EQ(run.body.find("multipart"), std::string::npos);
}

TEST_F(OchMimeBody, AnEmptyBodyWithoutAttachmentsWritesNoBody) {
  const MimeRun run = Convert(Full());
  EXPECT_EQ(run.status, 0);
  // Not even the Mime-Version line is written.
  EXPECT_EQ(run.body, "");
}

TEST_F(OchMimeBody, TextAndAttachmentsBecomeMultipartMixedThatDecodesToTheOriginals) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const std::string pdf = "%PDF-1.4\n" + Pattern(5000, 1);
  // One megabyte of arbitrary bytes goes through both encodings, quoted-printable included, so
  // binary data has to survive a text encoding too.
  const std::string bin = Pattern(1 << 20, 2);
  struct Case {
    const char* name;
    u16 encoding;
  } cases[] = {{"base64", OC_ENCODING_BASE64}, {"quoted-printable", OC_ENCODING_QP}};
  AddText("See the files.\r\n");
  AddFileRef("r.pdf");
  Attach("r.pdf", pdf);
  Attach("notes.txt", "line one\r\nline two\r\n");
  Attach("random.bin", bin);  // not shown in the body: it follows the body's parts
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MimeRun run = Convert(Full(c.encoding));
    ASSERT_EQ(run.status, 0);
    const std::vector<MimeLeaf> parts = Parse(run.body);
    // Parse lists the multipart itself first, then its parts: the container, the text and three
    // files make five.
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0].type, "multipart/mixed");
    EXPECT_EQ(parts[1].type, "text/plain");
    EXPECT_EQ(parts[1].payload, "See the files.\r\n");
    EXPECT_EQ(parts[2].type, "application/pdf");
    EXPECT_EQ(parts[2].filename, "r.pdf");
    EXPECT_EQ(parts[2].payload, pdf);
    // The outermost multipart has a boundary that starts with level 0.
    EXPECT_EQ(parts[2].boundary, "0__=");
    // The ones the body does not show, in the index's order.
    std::vector<std::string> rest = {parts[3].filename, parts[4].filename};
    // Sorting lets the two files come in either order; the loop below then picks the expected
    // bytes by file name.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"notes.txt", "random.bin"}));
    for (int i = 3; i < 5; ++i)
      EXPECT_EQ(parts[i].payload, parts[i].filename == "random.bin" ? bin : "line one\r\nline two\r\n");
    // Parsed parts no longer show how the header was folded, so its exact layout is checked in the
    // raw body.
    EXPECT_NE(run.body.find("Content-type: application/pdf; \r\n\tname=\"r.pdf\"\r\n"
                            "Content-Disposition: attachment; filename=\"r.pdf\"\r\n"),
              std::string::npos);
    EXPECT_NE(run.body.find("Content-Description: Adobe PDF\r\n"), std::string::npos);
  }
}

TEST_F(OchMimeBody, OneAttachmentAloneWritesTheMessageTypeItself) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  Attach("only.bin", Pattern(3000, 3));
  const MimeRun run = Convert(Full());
  ASSERT_EQ(run.status, 0);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
  // attachment's header is the message's own.
  EXPECT_EQ(run.body.rfind("Mime-Version: 1.0\r\nContent-type: application/octet-stream; \r\n\tname=\"only.bin\"\r\n", 0), 0u);
  const std::vector<MimeLeaf> parts = Parse(run.body);
  // A message without a multipart gives two entries: the first holds the message's type, the
  // second its content.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].payload, Pattern(3000, 3));
}

TEST_F(OchMimeBody, AnEmptyAttachmentIsItsHeaderAndTheEncodersEnd) {
  AddText("x\r\n");
  Attach("empty.bin", "");
  const MimeRun run = Convert(Full());
  ASSERT_EQ(run.status, 0);
  // After the encoding line come the blank line that ends the header, the line end the encoder
  // writes even for no data, and the line end that belongs to the boundary.
  EXPECT_NE(run.body.find("Content-transfer-encoding: base64\r\n\r\n\r\n\r\n--"), std::string::npos);
}

TEST_F(OchMimeBody, MergedTextPartsInOneCharsetAreOneEncodedStream) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const std::string a = "Erste H\xC3\xA4lfte, die nicht auf drei Bytes endet.\r\n";
  const std::string b = "Zweite H\xC3\xA4lfte.\r\n";
  struct Case {
    const char* name;
    u16 method;
  } cases[] = {{"base64", OC_METHOD_BASE64}, {"quoted-printable", OC_METHOD_QP}, {"none", OC_METHOD_NONE}};
  AddText(a);
  AddText(b);
  // Both text parts get the same charset, which is the condition for merging them.
  charsetName = "UTF-8";
  platformCharset = 106;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same note is converted anew for each method; only the text encoding differs between
    // rounds.
    textMethod = c.method;
    const MimeRun run = Convert(Full());
    ASSERT_EQ(run.status, 0);
    const std::vector<MimeLeaf> parts = Parse(run.body);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].type, "text/plain");
    // Unencoded text shows the closing line ends in the payload. For the encoded methods only the
    // joined texts are compared, and what follows them is left open.
    if (c.method == OC_METHOD_NONE) {
      EXPECT_EQ(parts[1].payload, a + b + "\r\n\r\n");
    } else {
      EXPECT_EQ(parts[1].payload.substr(0, a.size() + b.size()), a + b);
    }
    if (c.method == OC_METHOD_BASE64) {
      // Padding only at the very end: one stream, not two.
      const std::string data = run.body.substr(run.body.find("\r\n\r\n") + 4);
      // From the first '=' on, only further padding and line ends may follow; a second stream
      // would put data after it. Where there is no padding at all, both searches give npos and the
      // check holds too.
      EXPECT_EQ(data.find_first_not_of("=\r\n", data.find('=')), std::string::npos);
    }
  }
}

TEST_F(OchMimeBody, ATextPartTheEngineLeftInAFileIsSentWhole) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  std::string text;
  // Each line ends in a space before its line end, which quoted-printable must encode because
  // trailing blanks may be lost in transport. The loop stops at the first line that reaches 50000
  // bytes.
  for (int i = 0; text.size() < 50000; ++i) text += "Line " + std::to_string(i) + " of a long body \r\n";
  // The directory has to outlive Convert, since the part is read from the file in it.
  OchTempDir dir;
  AddTextFile(dir.Write("part.txt", text));
  textMethod = OC_METHOD_QP;
  const MimeRun run = Convert(Full());
  ASSERT_EQ(run.status, 0);
  const std::vector<MimeLeaf> parts = Parse(run.body);
  ASSERT_EQ(parts.size(), 2u);
  // The text, then the line ends that close the part and the message.
  EXPECT_TRUE(parts[1].payload.compare(0, text.size(), text) == 0);
  // Whatever is left after the text may consist of line ends alone.
  EXPECT_EQ(parts[1].payload.substr(text.size()).find_first_not_of("\r\n"), std::string::npos);
}

// With mimeStored set, storedNames decides what is sent: the body text and other.bin are left out
// although the note has them. The stored file brings its own header, so nothing is put in front of
// it and only a line end is added.
TEST_F(OchMimeBody, AMessageKeptInMimeFormSendsItsStoredPartsAsTheyAre) {
  AddText("not sent\r\n");
  Attach("smime.p7m", "Content-type: application/pkcs7-mime\r\n\r\nMIAGCSqGSIb3DQEHA6CAMIACAQA=\r\n");
  Attach("other.bin", "not sent either");
  mimeStored = true;
  storedNames = {"smime.p7m"};
  OCContentSwitches sw = Full();
  sw.mime = 0;
  const MimeRun run = Convert(sw);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.body, "Content-type: application/pkcs7-mime\r\n\r\nMIAGCSqGSIb3DQEHA6CAMIACAQA=\r\n\r\n");
}

TEST_F(OchMimeBody, TextPartsInTwoCharsetsMakeMultipartMixed) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  AddText("one\r\n");
  AddText("caf\xE9\r\n");
  // The charsets are matched to the text parts in order. Byte E9 is an e with acute accent in
  // ISO-8859-1, and Parse returns text as UTF-8, hence C3 A9 in the expected payload.
  partCharsets = {{"US-ASCII", 31}, {"ISO-8859-1", 4}};
  const MimeRun run = Convert(Full());
  ASSERT_EQ(run.status, 0);
  const std::vector<MimeLeaf> parts = Parse(run.body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, "multipart/mixed");
  EXPECT_EQ(parts[1].charset, "us-ascii");
  EXPECT_EQ(parts[2].charset, "iso-8859-1");
  EXPECT_EQ(parts[2].payload, "caf\xC3\xA9\r\n");
  // The multipart carries nothing of its first part's header.
  const std::string top = run.body.substr(0, run.body.find("\r\n\r\n"));
  EXPECT_EQ(top.find("Content-Disposition"), std::string::npos);
  EXPECT_EQ(top.find("charset"), std::string::npos);
}

TEST_F(OchMimeBody, ABodyThatStartsWithAPictureIsMultipartMixed) {
  // The picture is the first part here, so the multipart header has to be written before a part
  // that is not text.
  AddPicture("GIF89a");
  AddText("two\r\n");
  const MimeRun run = Convert(Full());
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.body.find("Content-type: multipart/mixed; \r\n\tBoundary=\"0__="), std::string::npos);
  // The multipart carries nothing of its first part's header.
  const std::string top = run.body.substr(0, run.body.find("\r\n\r\n"));
  EXPECT_EQ(top.find("Content-Disposition"), std::string::npos);
  EXPECT_EQ(top.find("charset"), std::string::npos);
}

// The name is cut after its last slash or backslash, line breaks are dropped, and quotes are kept
// but written so that they don't end the parameter. Thus a"b\c.txt becomes c.txt, and the "Bcc:"
// text stays inside the file name instead of starting a header line.
TEST_F(OchMimeBody, HostileFileNamesCannotBreakTheHeader) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    const char* name;
    std::string given;
    const char* shown;
  } cases[] = {
      {"quote and backslash", "a\"b\\c.txt", "c.txt"},
      {"quote", "say \"hi\".txt", "say \"hi\".txt"},
      {"header injection", "x.txt\"\r\nBcc: victim@example.com\r\nX: \"", "x.txt\"Bcc: victim@example.comX: \""},
      {"directories", "../../etc/passwd", "passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh note, and the fixture's entries_ are cleared at the end of the round,
    // so that the next body doesn't refer to files of the note just closed.
    QDBNoteClose(note_);
    ASSERT_EQ(QDBNoteCreate(db_, &note_), 0);
    AddText("x\r\n");
    Attach(c.given, "content");
    const MimeRun run = Convert(Full());
    ASSERT_EQ(run.status, 0);
    // This looks at the raw body because a parser might accept an added header line without any of
    // the part checks noticing.
    EXPECT_EQ(run.body.find("\r\nBcc:"), std::string::npos);
    const std::vector<MimeLeaf> parts = Parse(run.body);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2].filename, c.shown);
    EXPECT_EQ(parts[2].payload, "content");
    entries_.clear();
  }
}

TEST_F(OchMimeBody, TextOnlyMessagesIntroduceUuencodedFiles) {
  if (!OchToolPresent("/usr/bin/uudecode")) GTEST_SKIP() << "uudecode (sharutils) is not installed";
  AddText("Plain.\r\n");
  Attach("r.bin", Pattern(2000, 4));
  OCContentSwitches sw = Full(OC_ENCODING_UUENCODE);
  // With mime off there are no headers or boundaries, so the introducing line is what tells the
  // reader that a file follows.
  sw.mime = 0;
  const MimeRun run = Convert(sw);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.body.rfind("Plain.\r\n\r\n(UUEncoded file named: r.bin follows)\r\n\r\nbegin 644 r.bin\r\n", 0), 0u);
  OchTempDir dir;
  const std::string in = dir.Write("m", run.body);
  // uudecode skips what comes before the "begin" line, so the whole message can be given to it as
  // it stands.
  EXPECT_EQ(OchRun({"/usr/bin/uudecode", "-o", dir.path() + "/out", in}), 0);
  EXPECT_EQ(dir.Read("out"), Pattern(2000, 4));
  // A Macintosh file of a text-only message travels as BinHex.
  AttachMac("mac.doc", "data", "rsrc", "TEXT", "ttxt");
  const MimeRun mac = Convert(sw);
  ASSERT_EQ(mac.status, 0);
  EXPECT_NE(mac.body.find("(BinHex 4.0 encoded file named: mac.doc follows)\r\n\r\n"
                          "(This file must be converted with BinHex 4.0)\r\n:"),
            std::string::npos);
}

TEST_F(OchMimeBody, MacintoshFilesTravelAsAppleDoubleOrBinHex) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const std::string data = Pattern(5000, 5), rsrc = Pattern(100, 6);
  AddText("Mac file.\r\n");
  AttachMac("abc", data, rsrc, "TEXT", "ttxt");
  // The expected parts are the multipart/mixed, the text, and the two halves of the AppleDouble.
  // The inner multipart has no entry of its own; it shows in the boundary of its first half, which
  // starts with level 1.
  MimeRun run = Convert(Full(), OC_MAC_APPLEDOUBLE);
  ASSERT_EQ(run.status, 0);
  std::vector<MimeLeaf> parts = Parse(run.body);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2].type, "application/applefile");
  EXPECT_EQ(parts[2].boundary, "1__=");
  EXPECT_EQ(parts[3].type, "application/octet-stream");
  EXPECT_EQ(parts[3].payload, data);
  const std::string& ad = parts[2].payload;
  // The 125 bytes before the resource fork are the AppleDouble header with its small entries; the
  // data fork travels in the other half.
  ASSERT_EQ(ad.size(), 125u + 100u);
  EXPECT_EQ(ad.substr(0, 4), std::string("\x00\x05\x16\x07", 4));
  const u8 offsets[][2] = {{0, 74}, {0, 77}, {0, 93}, {0, 125}};
  // The fixed header takes 26 bytes and each entry descriptor 12, so four of them end at 26 + 48 =
  // 74, where the first entry begins. An entry's offset is its second big-endian word, whose
  // lowest byte is at 7. The name "abc" fills 74 to 76, the dates 16 bytes up to 92, and the
  // Finder information 32 bytes up to 124. The offsets are below 256, so the low byte is enough.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<u8>(ad[26 + 12 * i + 7]), offsets[i][1]);
  EXPECT_EQ(ad.substr(125), rsrc);
  // Type and creator are written as the hex of their four characters: "TEXT" is 54 45 58 54 and
  // "ttxt" is 74 74 78 74.
  EXPECT_NE(run.body.find("x-mac-type=\"54455854\"; \r\n\tx-mac-creator=\"74747874\""), std::string::npos);
  // Dates are seconds from 2000-01-01 GMT: one and two hours.
  EXPECT_EQ(ad.substr(77, 8), std::string("\x00\x00\x0E\x10\x00\x00\x1C\x20", 8));

  // The same note is converted again, now with both forks in a single stream, so there is one part
  // fewer than before.
  run = Convert(Full(), OC_MAC_BINHEX);
  ASSERT_EQ(run.status, 0);
  parts = Parse(run.body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].type, "application/mac-binhex40");
  OchTempDir dir;
  // The header's and both forks' CRCs, as binascii.crc_hqx computes them.
  EXPECT_EQ(OchRun({"/usr/bin/python3", OCH_MIME_TEST_DIR "/decode_check.py", "binhex-file",
                    dir.Write("check.hqx", parts[2].payload), dir.Write("data", data), dir.Write("rsrc", rsrc)}),
            0);
  // The skip comes this late on purpose: it leaves the test at this point, but the AppleDouble and
  // CRC checks above have already run.
  if (!OchToolPresent("/usr/bin/hexbin")) GTEST_SKIP() << "hexbin (macutils) is not installed";
  dir.Write("x.hqx", parts[2].payload);
  // hexbin writes into the current directory under the name stored in the stream, hence the cd and
  // the files abc.data and abc.rsrc.
  EXPECT_EQ(OchRun({"/bin/sh", "-c", "cd " + dir.path() + " && /usr/bin/hexbin -3 x.hqx >/dev/null 2>&1"}), 0);
  EXPECT_EQ(dir.Read("abc.data"), data);
  EXPECT_EQ(dir.Read("abc.rsrc"), rsrc);
}

TEST_F(OchMimeBody, ABinHexStreamOfMarkerBytesStillEncodes) {
  if (!OchToolPresent("/usr/bin/hexbin") || !HavePython()) GTEST_SKIP() << "hexbin (macutils) or python3 is missing";
  // 0x90 is the byte BinHex uses to mark a run, and a literal one has to be escaped as 0x90 0x00.
  // Without run compression 100000 of them grow to 200000 bytes, so these forks try both the
  // escaping and the room the encoder has for its output.
  const std::string data(100000, '\x90'), rsrc(70000, '\x90');
  AttachMac("marks", data, rsrc, "BINA", "????");
  const MimeRun run = Convert(Full(), OC_MAC_BINHEX);
  ASSERT_EQ(run.status, 0);
  const std::vector<MimeLeaf> parts = Parse(run.body);
  ASSERT_EQ(parts.size(), 2u);
  OchTempDir dir;
  dir.Write("x.hqx", parts[1].payload);
  EXPECT_EQ(OchRun({"/bin/sh", "-c", "cd " + dir.path() + " && /usr/bin/hexbin -3 x.hqx >/dev/null 2>&1"}), 0);
  EXPECT_EQ(dir.Read("marks.data"), data);
  EXPECT_EQ(dir.Read("marks.rsrc"), rsrc);
}

TEST_F(OchMimeBody, ASingleAttachmentUnderBothFormsKeepsTheAlternatives) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  encapsulate = WriteDatabase;
  Attach("only.bin", Pattern(3000, 3));
  OCContentSwitches sw = Full();
  // Mode 3 sends the converted message and the encapsulated database side by side. A lone
  // attachment otherwise writes the message type itself, which here would leave the second
  // alternative without a multipart to belong to.
  sw.encapMode = 3;
  const MimeRun run = Convert(sw);
  ASSERT_EQ(run.status, 0);
  const std::vector<MimeLeaf> parts = Parse(run.body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, "multipart/alternative");
  EXPECT_EQ(parts[1].type, "application/octet-stream");
  EXPECT_EQ(parts[1].filename, "only.bin");
  EXPECT_EQ(parts[1].payload, Pattern(3000, 3));
  EXPECT_EQ(parts[2].payload, Pattern(70000, 9));
}

TEST_F(OchMimeBody, ALoneAppleDoublePartDeclaresItsBoundary) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  AttachMac("abc", "data", "rsrc", "TEXT", "ttxt");
  const MimeRun run = Convert(Full(), OC_MAC_APPLEDOUBLE);
  ASSERT_EQ(run.status, 0);
  const std::vector<MimeLeaf> parts = Parse(run.body);
  // Without body text the AppleDouble is the message itself, so its type stands in the first entry
  // and the two halves follow.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, "multipart/appledouble");
  EXPECT_EQ(parts[2].payload, "data");
}

// The forks prepared for a Macintosh file are taken by the part that sends them: a body that
// shows the file again must prepare them again, not write an appledouble without parts.
TEST_F(OchMimeBody, AMacintoshFileTheBodyShowsTwiceGoesTwiceWhole) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  AttachMac("twice", "data", "rsrc", "TEXT", "ttxt");
  // One attachment is shown by two references, with text between them so that they are separate
  // places in the body.
  AddFileRef("twice");
  AddText("between\r\n");
  AddFileRef("twice");
  const MimeRun double_run = Convert(Full(), OC_MAC_APPLEDOUBLE);
  ASSERT_EQ(double_run.status, 0);
  int data_forks = 0;
  // Leaves are counted by their payload, so the headers, the resource halves and the text between
  // don't matter.
  for (const MimeLeaf& p : Parse(double_run.body)) data_forks += p.payload == "data" ? 1 : 0;
  EXPECT_EQ(data_forks, 2) << double_run.body;

  const MimeRun binhex_run = Convert(Full(), OC_MAC_BINHEX);
  ASSERT_EQ(binhex_run.status, 0);
  const std::string leader = "(This file must be converted with BinHex";
  std::size_t streams = 0;
  // Every BinHex stream starts with this sentence once, so counting it counts the streams. The
  // search moves on by one character after each hit.
  for (std::size_t at = binhex_run.body.find(leader); at != std::string::npos;
       at = binhex_run.body.find(leader, at + 1)) {
    ++streams;
  }
  EXPECT_EQ(streams, 2u) << binhex_run.body;
}

// One empty fork still leaves something to send in AppleDouble form, and even two leave the
// header. BinHex with both forks empty is the one case refused, and its exact status is expected.
TEST_F(OchMimeBody, EmptyForksAreCarriedOrRefusedAsTheFormatAllows) {
  struct Case {
    const char* name;
    std::string data, rsrc;
    u32 option;
    QSTATUS status;
    const char* type;
  } cases[] = {
      {"AppleDouble without resource fork: the data alone", "d", "", OC_MAC_APPLEDOUBLE, 0, "Content-type: application/octet-stream"},
      {"AppleDouble without data fork: AppleSingle", "", "r", OC_MAC_APPLEDOUBLE, 0, "Content-type: application/applefile"},
      {"AppleDouble of two empty forks: the header alone, not nothing", "", "", OC_MAC_APPLEDOUBLE, 0, "Content-type: application/applefile"},
      {"BinHex of two empty forks", "", "", OC_MAC_BINHEX, OC_ERR_BINHEX | OC_MSG_FAILURE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDBNoteClose(note_);
    ASSERT_EQ(QDBNoteCreate(db_, &note_), 0);
    AddText("x\r\n");
    AttachMac("abc", c.data, c.rsrc, "TEXT", "ttxt");
    const MimeRun run = Convert(Full(), c.option);
    EXPECT_EQ(run.status, c.status);
    // The refused case has no type to look for, and what its body holds is not checked.
    if (c.type != nullptr) {
      EXPECT_NE(run.body.find(c.type), std::string::npos);
    }
    entries_.clear();
  }
}


TEST_F(OchMimeBody, EncapsulationsHaveTheirHeadersAndDecodeToTheDatabase) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  encapsulate = WriteDatabase;
  AddText("Body.\r\n");
  OCContentSwitches only = Full();
  // With fullConvert off and mode 2 the database is the whole message: the body text is not sent,
  // and the encapsulation header follows the Mime-Version line directly.
  only.fullConvert = 0;
  only.encapMode = 2;
  MimeRun run = Convert(only);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.body.rfind("Mime-Version: 1.0\r\nContent-type: application/X-Vantor-Encap2; \r\n\tname=\"encap2.ond\"\r\n"
                           "Content-transfer-encoding: base64\r\n\r\n", 0), 0u);
  std::vector<MimeLeaf> parts = Parse(run.body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].payload, Pattern(70000, 9));

  struct Case {
    const char* name;
    u16 mode;
  } both[] = {{"mode 3", 3}, {"mode 1 travels as mode 3", 1}};
  // Both modes must give the same output, including the "encap3" mark in the multipart header, so
  // a reader can't tell mode 1 from mode 3.
  for (const Case& c : both) {
    SCOPED_TRACE(c.name);
    OCContentSwitches sw = Full();
    sw.encapMode = c.mode;
    run = Convert(sw);
    ASSERT_EQ(run.status, 0);
    EXPECT_NE(run.body.find("Content-type: multipart/alternative; \r\n\tBoundary=\"0__="), std::string::npos);
    EXPECT_NE(run.body.find("; \r\n\tX-Vantor-Encap=encap3\r\n"), std::string::npos);
    EXPECT_NE(run.body.find("Content-type: application/X-Vantor-Encap2; \r\n\tname=\"encap2.ond\"\r\n"
                            "Content-transfer-encoding: base64\r\n\r\n"),
              std::string::npos);
    parts = Parse(run.body);
    ASSERT_EQ(parts.size(), 3u);
    // The converted text comes before the database; in multipart/alternative the later part is the
    // richer form.
    EXPECT_EQ(parts[1].payload, "Body.\r\n");
    EXPECT_EQ(parts[2].payload, Pattern(70000, 9));
  }
}

// Adapts Encapsulate2 to the callback the fixture expects. The host name given here is the one
// that turns up in the copied FromDomain item.
QSTATUS EncapsulateForTest(void*, QDBNote note, const char* path) {
  return Encapsulate2(note, path, 1, "mta.example.com", 0);
}

// Search callback: the context is the caller's vector of ids, and returning 0 lets the search go
// on to the next note.
QSTATUS CollectId(void* ctx, QDBNoteId id, u16) {
  static_cast<std::vector<QDBNoteId>*>(ctx)->push_back(id);
  return 0;
}

TEST_F(OchMimeBody, TheEncapsulatedDatabaseOpensAndHoldsTheNoteForItsReaders) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  encapsulate = EncapsulateForTest;
  // The note carries items of three kinds: those that must not reach the readers, one that is
  // rewritten on the way, and one that must arrive unchanged.
  QDBItemCreateTextList(note_, "Recipients", "b@example.org", 13);
  QDBItemCreateTextList(note_, "BlindCopyTo", "hidden@example.org", 18);
  QDBItemCreateTextList(note_, "FromDomain", "a.b", 3);
  QDBItemCreateTextList(note_, "Subject", "Figures", 7);
  double state = 0;
  QDBItemSetNumber(note_, "$KESTRELOCHState", &state);
  Attach("r.bin", Pattern(4000, 8));
  ASSERT_EQ(QDBNoteUpdate(note_, 0), 0);
  OCContentSwitches sw = Full();
  sw.fullConvert = 0;
  sw.encapMode = 2;
  const MimeRun run = Convert(sw);
  ASSERT_EQ(run.status, 0);
  const std::vector<MimeLeaf> parts = Parse(run.body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].type, "application/x-vantor-encap2");
  OchTempDir out;
  // The decoded part is written to disk and opened as a database, so the encoding and the
  // database's own structure are tested together.
  const std::string file = out.Write("encap2.ond", parts[1].payload);
  QDBDatabase db = 0;
  ASSERT_EQ(QDBDbOpen(file.c_str(), &db), 0);
  std::vector<QDBNoteId> ids;
  ASSERT_EQ(QDBSearch(db, FORMULA_NONE, QDB_CLASS_DOCUMENT, CollectId, &ids), 0);
  // The encapsulated database must hold this one document and no other.
  ASSERT_EQ(ids.size(), 1u);
  QDBNote copy = 0;
  ASSERT_EQ(QDBNoteOpen(db, ids[0], 0, &copy), 0);
  // The recipient list, the blind copies and the transfer state stay behind; a blind copy that
  // travelled along would be visible to every recipient.
  EXPECT_FALSE(QDBItemIsPresent(copy, "Recipients"));
  EXPECT_FALSE(QDBItemIsPresent(copy, "BlindCopyTo"));
  EXPECT_FALSE(QDBItemIsPresent(copy, "$KESTRELOCHState"));
  char text[256];
  u32 len = 0;
  ASSERT_EQ(QDBItemGetText(copy, "FromDomain", text, sizeof text, &len), 0);
  // The host is appended to the stored value, so "a.b" becomes "a.b @ mta.example.com".
  EXPECT_EQ(std::string(text, len), "a.b @ mta.example.com");
  ASSERT_EQ(QDBItemGetText(copy, "Subject", text, sizeof text, &len), 0);
  EXPECT_EQ(std::string(text, len), "Figures");
  QDBItemBlock item{};
  // The attachment is reached through the copy's "$FILE" item, which shows that the file's
  // contents were taken along and not just its name.
  ASSERT_EQ(QDBItemInfo(copy, "$FILE", &item, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(QDBNoteExtractFile(copy, item, (out.path() + "/r.bin").c_str()), 0);
  EXPECT_EQ(out.Read("r.bin"), Pattern(4000, 8));
  // The note is closed before the database it was opened from.
  QDBNoteClose(copy);
  QDBDbClose(db);
}

TEST_F(OchMimeBody, APictureInMemoryBecomesAPartAndItsFileIsRemoved) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  AddText("Look:\r\n");
  // The four leading bytes and the pattern after them have to come back unchanged from the decoded
  // part.
  AddPicture(std::string("\x0A\x05\x01\x08", 4) + Pattern(300, 7));
  const MimeRun run = Convert(Full());
  ASSERT_EQ(run.status, 0);
  const std::vector<MimeLeaf> parts = Parse(run.body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].payload, std::string("\x0A\x05\x01\x08", 4) + Pattern(300, 7));
  // Converting a picture held in memory goes through a file in dir_ whose name starts with "och";
  // none may remain once Convert is done.
  std::size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().filename().string().rfind("och", 0) == 0) ++left;
  EXPECT_EQ(left, 0u);
}

// Both strings are made from the same tick, so the level digit alone keeps a nested multipart's
// boundary apart from its parent's.
TEST(OchMimeBoundaries, BoundariesOfOneTickDifferInTheirLevelOnly) {
  char b0[OC_BOUNDARY_LENGTH], b1[OC_BOUNDARY_LENGTH];
  OCMIMEGenerateBoundaryStr(0, 12345, b0);
  OCMIMEGenerateBoundaryStr(1, 12345, b1);
  // The arrays are filled to the last byte with no terminating zero, so the length is passed
  // explicitly. The pattern asks for 4 + 56 = 60 characters, which therefore has to be
  // OC_BOUNDARY_LENGTH.
  const std::string s0(b0, sizeof b0), s1(b1, sizeof b1);
  EXPECT_TRUE(std::regex_match(s0, std::regex("^0__=[A-Za-z0-9]{56}$")));
  EXPECT_EQ(s0.substr(1), s1.substr(1));
  EXPECT_EQ(s1[0], '1');
}

}  // namespace
