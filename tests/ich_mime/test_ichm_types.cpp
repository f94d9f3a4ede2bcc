// The type handlers: text inline or as a file, html and unknown types as files, enriched text
// in its format, embedded messages with their header block, external bodies as URL lines,
// and a part that does not decode attached unchanged instead of failing the message.
#include "tests/ich_mime/ichm_fixture.h"

namespace {

using Types = IchmTest;

// The headers have to end with their own CR LF; the one added here is the empty line that starts
// the body.
std::string One(const std::string& headers, const std::string& body) {
  return "MIME-Version: 1.0\r\n" + headers + "\r\n" + body;
}

// A name or an attachment disposition turns plain text into a file, and an explicit inline
// disposition outweighs the name. The format of a file case is not checked, so it stays 0.
TEST_F(Types, TextIsInlineUnlessNamedOrHtmlAndEnrichedAlwaysInline) {
  struct Case {
    const char* name;
    std::string headers;
    bool inlineText;
    u16 format;
  };
  const Case cases[] = {
      {"plain", "Content-Type: text/plain\r\n", true, IC_FORMAT_PLAIN},
      {"named", "Content-Type: text/plain; name=a.txt\r\n", false, 0},
      {"named inline", "Content-Type: text/plain; name=a.txt\r\nContent-Disposition: inline\r\n", true, IC_FORMAT_PLAIN},
      {"attachment", "Content-Type: text/plain\r\nContent-Disposition: attachment\r\n", false, 0},
      {"html", "Content-Type: text/html\r\n", false, 0},
      {"enriched attachment", "Content-Type: text/enriched\r\nContent-Disposition: attachment\r\n", true, IC_FORMAT_ENRICHED},
      {"richtext", "Content-Type: text/richtext\r\n", true, IC_FORMAT_ENRICHED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Convert(One(c.headers, "hello\r\nworld\r\n")), 0);
    if (c.inlineText) {
      ASSERT_EQ(Texts(IC_TEXT_BODY).size(), 1u);
      EXPECT_EQ(texts.back().format, c.format);
      // A single part has no boundary behind it, so its last CR LF stays.
      EXPECT_EQ(BodyText(), "hello\r\nworld\r\n");
      EXPECT_TRUE(files.empty());
    } else {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].bytes, "hello\r\nworld\r\n");
      EXPECT_TRUE(BodyText().empty());
    }
  }
  // With text attachments off, the same name=a.txt that gave a file above stays inline.
  cfg.textAttachments = false;
  ASSERT_EQ(Convert(One("Content-Type: text/plain; name=a.txt\r\n", "inline now\r\n")), 0);
  EXPECT_EQ(BodyText(), "inline now\r\n");
}

TEST_F(Types, ALongQuotedPrintableTextIsHandedOverInPiecesOfABlock) {
  // Each source line has 51 bytes and decodes to 46: "=20" becomes a space and the soft line end
  // vanishes. Three blocks of 64,512 bytes take 3795 lines, which decode to 174,570 bytes, more
  // than two blocks, so at least three pieces come out.
  std::string body;
  while (body.size() < 3 * IC_BLOCK_SIZE) body += "line of text=20with an escape and a soft=\r\n break\r\n";
  ASSERT_EQ(Convert(One("Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n", body)), 0);
  const auto pieces = Texts(IC_TEXT_BODY);
  EXPECT_GE(pieces.size(), 3u);
  std::vector<ICHMTEXT> bodyTexts;
  for (const ICHMTEXT& t : texts)
    if (t.kind == IC_TEXT_BODY) bodyTexts.push_back(t);
  // Only a piece that continues a text has append set; a first piece with it would run into
  // whatever text came before.
  EXPECT_FALSE(bodyTexts.front().append);
  EXPECT_TRUE(bodyTexts.back().append);
  EXPECT_EQ(bodyTexts.front().charset, "iso-8859-1");
  // The expected text grows to the length of the result, so the comparison proves the pattern and
  // whole lines, not the number of lines.
  std::string want;
  while (want.size() < BodyText().size()) want += "line of text with an escape and a soft break\r\n";
  EXPECT_EQ(BodyText(), want);
}

TEST_F(Types, UnencodedBinaryPartsKeepEveryByteButTheLineEndBeforeTheBoundary) {
  // The explicit length is needed because the data starts with a zero byte, which would otherwise
  // end the string at once. Bare CR, bare LF and a line starting with "--" are there to tempt the
  // line reader.
  const std::string bytes = std::string("\x00\x01\r\n\xff\r\r\n\n--not a boundary\r\n", 23) + "end";
  for (const char* cte : {"binary", "8bit", "7bit"}) {
    SCOPED_TRACE(cte);
    const std::string m = std::string("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=bb\r\n\r\n"
                                      "--bb\r\nContent-Type: image/x-raw\r\nContent-Transfer-Encoding: ") + cte +
                          "\r\n\r\n" + bytes + "\r\n--bb--\r\n";
    ASSERT_EQ(Convert(m), 0);
    ASSERT_EQ(files.size(), 1u);
    // The CR LF directly before "--bb--" belongs to the boundary and is the only thing taken away,
    // whichever of the three encodings is named.
    EXPECT_EQ(files[0].bytes, bytes);
  }
}

TEST_F(Types, UnknownTypesAndPartialMessagesBecomeFilesWithTheirLineEnds) {
  ASSERT_EQ(Convert(One("Content-Type: model/x-thing\r\n", "a\r\nb\r\n")), 0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].bytes, "a\r\nb\r\n");
  EXPECT_EQ(files[0].description, "model/x-thing");
  // A fragment is not joined with its other pieces; it is stored as it came.
  ASSERT_EQ(Convert(One("Content-Type: message/partial; id=x; number=1\r\n", "part\r\n")), 0);
  EXPECT_EQ(files.size(), 1u);
}

// Two multiparts are open at once, z inside the embedded message and o around it. "after" arrives
// only if the end of z leaves o in place.
TEST_F(Types, AnEmbeddedMessageShowsItsHeadersAndConvertsItsBody) {
  const std::string embedded = "From: x@y\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
                               "Content-Type: multipart/mixed; boundary=z\r\n\r\n"
                               "--z\r\n\r\ninner text\r\n--z\r\nContent-Type: application/octet-stream; name=d.bin\r\n"
                               "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(std::string("\x00\x01\x02", 3)) + "--z--\r\n";
  const std::string m = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
                        "--o\r\nContent-Type: message/rfc822\r\n\r\n" + embedded + "\r\n--o\r\n\r\nafter\r\n--o--\r\n";
  ASSERT_EQ(Convert(m), 0);
  ASSERT_EQ(Texts(IC_TEXT_EMBEDDED).size(), 1u);
  // 27 is the length of both lines: 11 for From and 16 for Subject, CR LF included.
  EXPECT_EQ(Texts(IC_TEXT_EMBEDDED)[0].substr(0, 27), "From: x@y\r\nSubject: inner\r\n");
  EXPECT_EQ(Texts(IC_TEXT_BODY), (std::vector<std::string>{"inner text", "after"}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].bytes, std::string("\x00\x01\x02", 3));
}

TEST_F(Types, EmbeddedHeadersPastTheBufferShowOnlyTheLinesThatFit) {
  std::string headers;
  // Each line is 212 to 214 bytes long, depending on the digits in its number.
  for (int i = 0; headers.size() < 70 * 1024; ++i) headers += "X-Long-" + std::to_string(i) + ": " + std::string(200, 'h') + "\r\n";
  const std::string m = One("Content-Type: message/rfc822\r\n",
                            headers + "Content-Type: text/plain\r\nMIME-Version: 1.0\r\n\r\nembedded body\r\n");
  ASSERT_EQ(Convert(m), 0);
  ASSERT_EQ(Texts(IC_TEXT_EMBEDDED).size(), 1u);
  const std::string shown = Texts(IC_TEXT_EMBEDDED)[0];
  EXPECT_LE(shown.size(), IC_MSG822_HDR_SIZE);
  // Headers are cut at whole lines, so the space left unused is less than one line and the closing
  // empty line, well under 300 bytes.
  EXPECT_GT(shown.size(), IC_MSG822_HDR_SIZE - 300);
  // Even a shortened block ends with an empty line.
  EXPECT_EQ(shown.compare(shown.size() - 4, 4, "\r\n\r\n"), 0);
  EXPECT_EQ(BodyText(), "embedded body\r\n");
}

TEST_F(Types, ExternalBodiesBecomeOneURLLine) {
  struct Case {
    const char* params;
    const char* url;  // null: nothing written
  };
  // An ftp body without a name gives no URL, a missing directory or subject leaves out its
  // separator, and the first of two equal parameters counts. In the URL case the blanks and the
  // line break inside the value are removed, and the result ends with a slash.
  const Case cases[] = {
      {"access-type=anon-ftp; site=site; directory=dir; name=name", "ftp://site/dir/name"},
      {"access-type=ftp; site=site; name=name", "ftp://site/name"},
      {"access-type=ftp; site=site", nullptr},
      {"access-type=local-file; name=/tmp/f", "file:///tmp/f"},
      {"access-type=mail-server; server=srv@x; subject=\"two words\"", "mailto:srv@x?subject=two%20words"},
      {"access-type=mail-server; server=srv@x", "mailto:srv@x"},
      {"access-type=URL; url=\"http://x/ a\r\n b\"", "http://x/ab/"},
      {"access-type=ftp; site=one; site=two; name=n", "ftp://one/n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    ASSERT_EQ(Convert(One(std::string("Content-Type: message/external-body; ") + c.params + "\r\n",
                          "Content-Type: text/plain\r\n\r\nphantom\r\n")), 0);
    const auto urls = Texts(IC_TEXT_URL);
    if (c.url == nullptr) {
      EXPECT_TRUE(urls.empty());
      // Exactly one, because the count starts again with each message.
      EXPECT_EQ(ICMimeWarningCount(ctx.get()), 1u);
    } else {
      ASSERT_EQ(urls.size(), 1u);
      EXPECT_EQ(urls[0], c.url);
    }
    // The text after the external-body headers is a phantom body and must not reach the note.
    EXPECT_TRUE(BodyText().empty());
  }
  // A URL longer than its buffer drops the part with a warning; the message goes on.
  ASSERT_EQ(Convert(One("Content-Type: message/external-body; access-type=mail-server; server=s; subject=\"" +
                        std::string(600, '/') + "\"\r\n", "x\r\n")), 0);
  EXPECT_TRUE(Texts(IC_TEXT_URL).empty());
  EXPECT_EQ(ICMimeWarningCount(ctx.get()), 1u);
}

TEST_F(Types, APartThatDoesNotDecodeIsAttachedUnchangedAndTheRestConverted) {
  // In quoted-printable "=" must be followed by two hex digits or a line end. A CR followed by X
  // is neither, so decoding fails in the middle of the part.
  const std::string bad = "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nbroken=\rX\r\n";
  const std::string m = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=k\r\n\r\n"
                        "--k\r\n" + bad + "--k\r\n\r\nfine\r\n--k--\r\n";
  ASSERT_EQ(Convert(m), 0);
  ASSERT_EQ(files.size(), 1u);
  // The file holds the source text, not the half-decoded one, and again without the CR LF that
  // belongs to the boundary. It is a file although the part is unnamed text/plain.
  EXPECT_EQ(files[0].bytes, "broken=\rX");
  EXPECT_EQ(BodyText(), "fine");
  EXPECT_EQ(ICMimeWarningCount(ctx.get()), 1u);
}

}  // namespace
