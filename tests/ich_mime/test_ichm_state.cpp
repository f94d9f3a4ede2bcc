// The MIME state machine over whole messages: boundaries exact (with transport padding),
// nested multiparts popped by an outer boundary, digests, empty parts, a missing closing
// boundary, a multipart without boundary kept as text, and nesting capped.
#include "tests/ich_mime/ichm_fixture.h"

namespace {

using States = IchmTest;

// A part string brings its own headers, so one without headers starts with an empty line. The CR
// LF written after each part belongs to the boundary line that follows and is not part content,
// which is why the expected texts lack it.
std::string Mixed(const std::string& boundary, const std::vector<std::string>& parts,
                  bool close = true, const std::string& pad = "") {
  std::string m = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary +
                  "\"\r\n\r\npreamble\r\n";
  for (const std::string& p : parts) m += "--" + boundary + pad + "\r\n" + p + "\r\n";
  if (close) m += "--" + boundary + "--" + pad + "\r\nepilogue\r\n";
  return m;
}

TEST_F(States, ABoundaryLineMatchesExactlyOrWithTrailingBlanks) {
  struct Case {
    const char* name;
    std::string sep;
    bool boundary;
  };
  const Case cases[] = {
      {"separator", "--b", true},
      {"closing", "--b--", true},
      {"trailing blanks", "--b \t", true},
      {"one more character", "--b--x", false},
      {"two other characters", "--bxx", false},
      {"upper case", "--B", false},
      {"prefix of the boundary", "--", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string m = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                          "--b\r\n\r\nfirst\r\n" + c.sep + "\r\n\r\nsecond\r\n";
    ASSERT_EQ(Convert(m), 0);
    // This is also true for "--b--x", but that case is not a boundary and takes the else branch,
    // where the value is not used.
    const bool closing = c.sep.compare(0, 5, "--b--") == 0;
    // After a separator "second" is a new part that runs to the end of the message, so it keeps
    // its CR LF. After a closing line it is epilogue and is dropped.
    if (c.boundary) EXPECT_EQ(BodyText(), closing ? "first" : "firstsecond\r\n");
    else EXPECT_EQ(BodyText(), "first\r\n" + c.sep + "\r\n\r\nsecond\r\n");
  }
}

TEST_F(States, AnOuterBoundaryEndsTheInnerPartAndTheNextOuterPartFollows) {
  // The inner multipart has no closing line: "--out" has to end both "inner two" and the multipart
  // around it. Otherwise "outer next" and the picture would be read as more of the inner text.
  const std::string inner = "Content-Type: multipart/alternative; boundary=\"in\"\r\n\r\n"
                            "--in\r\n\r\ninner one\r\n--in\r\nContent-Type: text/plain\r\n\r\ninner two";
  const std::string m = Mixed("out", {inner, "\r\nouter next", "Content-Type: image/gif; name=p.gif\r\n"
                                      "Content-Transfer-Encoding: base64\r\n\r\n" + Base64("GIF89a-data")});
  ASSERT_EQ(Convert(m), 0);
  EXPECT_EQ(Texts(IC_TEXT_BODY), (std::vector<std::string>{"inner one", "inner two", "outer next"}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].bytes, "GIF89a-data");
  EXPECT_EQ(files[0].unique, "p.gif");
}

// "--abc-1" begins with "--abc", so a prefix match on the outer boundary would end the inner
// multipart at its first line.
TEST_F(States, BoundariesThatArePrefixesOfEachOtherStayApart) {
  const std::string inner = "Content-Type: multipart/mixed; boundary=\"abc-1\"\r\n\r\n"
                            "--abc-1\r\n\r\ndeep\r\n--abc-1--\r\n";
  ASSERT_EQ(Convert(Mixed("abc", {inner, "\r\nshallow"})), 0);
  EXPECT_EQ(Texts(IC_TEXT_BODY), (std::vector<std::string>{"deep", "shallow"}));
}

// The default type inside multipart/digest is message/rfc822, so the empty line after "--d" makes
// the lines below it an embedded message. An explicit Content-Type overrides the default for the
// second part.
TEST_F(States, ADigestPartWithoutHeadersIsAnEmbeddedMessage) {
  const std::string m = "MIME-Version: 1.0\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n"
                        "--d\r\n\r\nFrom: a@b\r\nSubject: one\r\n\r\nbody one\r\n"
                        "--d\r\nContent-Type: text/plain\r\n\r\nplain part\r\n--d--\r\n";
  ASSERT_EQ(Convert(m), 0);
  const auto headers = Texts(IC_TEXT_EMBEDDED);
  ASSERT_EQ(headers.size(), 1u);
  // The header block includes the empty line that ends it.
  EXPECT_EQ(headers[0], "From: a@b\r\nSubject: one\r\n\r\n");
  EXPECT_EQ(Texts(IC_TEXT_BODY), (std::vector<std::string>{"body one", "plain part"}));
}

TEST_F(States, EmptyPartsAClosingBoundaryFirstAndAMissingClosingBoundary) {
  // The first part has not even the empty line after its headers: the next boundary ends it and it
  // adds no text.
  ASSERT_EQ(Convert("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=e\r\n\r\n"
                    "--e\r\n--e\r\nContent-Type: text/plain\r\n\r\nafter empty\r\n--e--\r\n"), 0);
  EXPECT_EQ(BodyText(), "after empty");
  // A closing line before any opening one ends the multipart, so both "pre" and "nothing" are
  // dropped, and Convert still succeeds.
  ASSERT_EQ(Convert("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=e\r\n\r\n"
                    "pre\r\n--e--\r\nnothing\r\n"), 0);
  EXPECT_TRUE(Logged("Terminating boundary found before opening boundary"));
  EXPECT_EQ(BodyText(), "");
  ASSERT_EQ(Convert(Mixed("m", {"\r\nlast part runs to the end"}, false)), 0);
  // With no boundary after it, the final CR LF is content and stays.
  EXPECT_EQ(BodyText(), "last part runs to the end\r\n");
}

// The empty line that ends the headers stands directly before "--e", so the decoder gets no data
// line at all. The boundary must not be consumed as encoded data, and the file is still recorded,
// with no bytes.
TEST_F(States, AnEncodedPartThatIsEmptyEndsAtTheBoundaryRightAfterItsHeaders) {
  for (const char* cte : {"base64", "quoted-printable"}) {
    SCOPED_TRACE(cte);
    const std::string m = std::string("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=e\r\n\r\n"
                                      "--e\r\nContent-Type: application/octet-stream; name=empty.bin\r\n"
                                      "Content-Transfer-Encoding: ") + cte + "\r\n\r\n--e\r\n\r\nnext part\r\n--e--\r\n";
    ASSERT_EQ(Convert(m), 0);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].bytes, "");
    EXPECT_EQ(BodyText(), "next part");
  }
}

TEST_F(States, AMultipartWithoutBoundaryIsKeptAsTextWithAWarning) {
  ASSERT_EQ(Convert("MIME-Version: 1.0\r\nContent-Type: multipart/mixed\r\n\r\n--x\r\nkept text\r\n"), 0);
  EXPECT_EQ(BodyText(), "--x\r\nkept text\r\n");
  EXPECT_EQ(ICMimeWarningCount(ctx.get()), 1u);
}

TEST_F(States, MIMEFieldsWithoutMimeVersionGivePlainText) {
  ASSERT_EQ(Convert("Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\n\r\nx\r\n--q--\r\n"), 0);
  // Without MIME-Version the Content-Type is not followed, so the boundary lines come out as text.
  EXPECT_EQ(BodyText(), "--q\r\n\r\nx\r\n--q--\r\n");
  EXPECT_TRUE(Logged("Converting non-MIME message"));
}

// The message is built from the inside out, so n1 is the outermost boundary and n60 the innermost.
// "--n1" is also a prefix of "--n10" to "--n19", so this nesting depends on exact matching too.
TEST_F(States, DeepNestingIsCappedAndTheDeepestPartAttachedRaw) {
  std::string body = "\r\ninnermost\r\n";
  for (int i = 60; i >= 1; --i) {
    const std::string b = "n" + std::to_string(i);
    body = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + body + "\r\n--" + b + "--\r\n";
  }
  ASSERT_EQ(Convert("MIME-Version: 1.0\r\n" + body), 0);
  EXPECT_LE(ctx->stack.size(), IC_MAX_MIME_DEPTH + 1);
  // Levels past the cap are not parsed but kept together as one file, so the innermost text can
  // still be found in its bytes.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].bytes.find("innermost"), std::string::npos);
  EXPECT_GE(ICMimeWarningCount(ctx.get()), 1u);
}

}  // namespace
