// Attachment names: unique within the message, made safe, named by the identification when
// the part has none; uuencoded and BinHex blocks in plain text; the native message.
#include "tests/ich_mime/ichm_fixture.h"

#include "platform/db/item.h"
#include "platform/db/note.h"

namespace {

using Attachments = IchmTest;

// Base64 ends its last line with CRLF, so the boundary that Multipart writes next starts on a line
// of its own.
std::string Part(const std::string& name, const std::string& data) {
  return "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(data);
}

// Parts written by hand must end with CRLF too, since a boundary is recognized only at the start
// of a line.
std::string Multipart(const std::vector<std::string>& parts) {
  std::string m = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=a\r\n\r\n";
  for (const std::string& p : parts) m += "--a\r\n" + p;
  return m + "--a--\r\n";
}

TEST_F(Attachments, DuplicateNamesGetNumbersAndCaseCounts) {
  ASSERT_EQ(Convert(Multipart({Part("report.txt", "1"), Part("report.txt", "2"), Part("report.txt", "3"),
                               Part("README", "4"), Part("README", "5"), Part("Report.txt", "6")})), 0);
  // The number goes before the extension. README has none, so its second copy becomes "README1."
  // with a dot at the end. "Report.txt" differs from "report.txt" in case alone and keeps its
  // name.
  EXPECT_EQ(ICMimeAttachedNames(ctx.get()),
            (std::vector<std::string>{"report.txt", "report1.txt", "report2.txt", "README", "README1.", "Report.txt"}));
  const auto stored = NoteFiles();
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(stored[1], (std::pair<std::string, std::string>{"report1.txt", "2"}));
  EXPECT_TRUE(WorkFiles().empty());
}

// With a budget of 1000 the first file takes 700 bytes, and the 900 of the second no longer fit in
// the 300 left. The first case has no work directory on purpose: it can succeed only if no
// temporary file is opened.
TEST_F(Attachments, AttachmentsStayInMemoryWithinTheMessagesBudgetAndGoThroughAFileBeyondIt) {
  const std::string first(700, 'a'), second(900, 'b');
  struct Case {
    const char* name;
    u64 budget;
    bool workDir;    // the work directory exists
    bool bothStored;
  } const cases[] = {
      {"both in memory, no file needed", IC_MEMORY_ATTACH_MAX, false, true},
      {"the second past the budget, through a file", 1000, true, true},
      {"the second past the budget without a work directory", 1000, false, false},
  };
  const std::string work = cfg.workDir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.memoryAttachMax = c.budget;
    cfg.workDir = c.workDir ? work : Path("no-such-directory");
    // A new note for each case keeps the $FILE items of the previous case out of NoteFiles.
    QDBNoteClose(note);
    ASSERT_EQ(QDBNoteCreate(db, &note), 0);
    const QSTATUS s = Convert(Multipart({Part("first.bin", first), Part("second.bin", second)}));
    const auto stored = NoteFiles();
    if (c.bothStored) {
      EXPECT_EQ(s, 0);
      EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{{"first.bin", first}, {"second.bin", second}}));
      EXPECT_FALSE(Logged("Error opening temp file"));
    } else {
      // The failure of the second attachment must not cost the first, which was held in memory and
      // is still stored.
      ASSERT_FALSE(stored.empty());
      EXPECT_EQ(stored[0], (std::pair<std::string, std::string>{"first.bin", first}));
      EXPECT_TRUE(Logged("Error opening temp file for attachment"));
    }
    EXPECT_TRUE(WorkFiles().empty());
  }
}

TEST_F(Attachments, UnnamedPartsAreNamedByTheirTypeAndUnsafeNamesAreCleaned) {
  ASSERT_EQ(Convert(Multipart({"Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64("GIF89a..."),
                               "Content-Type: application/octet-stream\r\n\r\nraw\r\n",
                               Part("../../../etc/cron.d/evil", "x"), Part("C:\\Users\\me\\a.doc", "y"),
                               Part("=?utf-8?B?w6l0w6kucGRm?=", "z"),
                               "Content-Type: image/gif\r\n\r\nGIF87a\r\n"})), 0);
  ASSERT_EQ(files.size(), 6u);
  // The number is put behind the whole stem: "att-1.gif" is already taken by the first part, so
  // "att-1" and 1 give "att-11.gif". "att-1.unk" is no duplicate, because its extension differs.
  EXPECT_EQ(files[5].unique, "att-11.gif");
  EXPECT_EQ(files[0].display, "att-1.gif");
  EXPECT_EQ(files[0].unique, "att-1.gif");
  EXPECT_EQ(files[1].display, "att-1.unk");
  EXPECT_EQ(files[1].unique, "att-1.unk");
  // The CRLF before a boundary belongs to the boundary and not to the part, so it is missing from
  // the bytes.
  EXPECT_EQ(files[1].bytes, "raw");
  // Only the last component of a path is kept, whether it is divided by slashes or by backslashes.
  EXPECT_EQ(files[2].display, "evil");
  EXPECT_EQ(files[3].display, "a.doc");
  EXPECT_EQ(files[4].display, "\xc3\xa9t\xc3\xa9.pdf");
}

TEST_F(Attachments, UuencodedAndBinHexBlocksInPlainText) {
  // The percent sign is the length character, 0x25 less 0x20, so the line holds 5 bytes. Its two
  // groups of four characters decode to 6, and the last one is dropped. The line with a lone
  // backquote has length zero and comes before "end".
  const std::string uu = "begin 644 hello.txt\r\n%:&5L;&\\`\r\n`\r\nend\r\n";
  ASSERT_EQ(Convert("Subject: x\r\n\r\nbefore\r\n" + uu + "after\r\n"), 0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].unique, "hello.txt");
  EXPECT_EQ(files[0].bytes, "hello");
  EXPECT_EQ(files[0].description, "uuencoded file attachment");
  // The block vanishes from the body from its begin line to its end line, and the text on both
  // sides joins without a gap.
  EXPECT_EQ(BodyText(), "before\r\nafter\r\n");

  // A begin line followed by lines that do not decode stays text, begin line and all.
  const std::string notuu = "begin 644 x.txt\r\n\x01\x02 not uuencoded\r\nmore text\r\n";
  ASSERT_EQ(Convert("Subject: x\r\n\r\n" + notuu), 0);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(BodyText(), notuu);

  // A mode of four digits makes the begin line invalid, so the whole block remains body text.
  const std::string fourDigits = "begin 0644 x.txt\r\nM86)C\r\nend\r\n";
  ASSERT_EQ(Convert("Subject: x\r\n\r\n" + fourDigits), 0);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(BodyText(), fourDigits);
}

TEST_F(Attachments, TheNativeMessageIsAttachedForGroupsOneAndTwo) {
  const std::string m = "Subject: native\r\n\r\nbody\r\n";
  // Each group gets the complete message, headers included, so the same bytes are handed out
  // twice.
  ASSERT_EQ(ConvertGroups(m, {1, 2}), 0);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].unique, "att1.eml");
  EXPECT_EQ(files[0].bytes, m);
  EXPECT_EQ(files[1].bytes, m);
  char name[64];
  u32 len = 0;
  ASSERT_EQ(QDBItemGetText(note, "$IntMailMsgFileName", name, sizeof name, &len), 0);
  EXPECT_EQ(std::string(name, len), "att1.eml");
  EXPECT_TRUE(WorkFiles().empty());
}

// Three header options are tried in turn: 3 hands out no header text, 0 hands it out as a text
// with its closing blank line, and 2 puts it in an item of the note.
TEST_F(Attachments, HeaderOptionsAndWarnings) {
  cfg.warnOriginator = true;
  cfg.headerOption = 3;
  ASSERT_EQ(Convert("Subject: h\r\n\r\nb\r\n"), 0);
  ASSERT_EQ(Texts(IC_TEXT_WARNING).size(), 1u);
  EXPECT_NE(Texts(IC_TEXT_WARNING)[0].find("unavailable"), std::string::npos);
  EXPECT_TRUE(Texts(IC_TEXT_HEADERS).empty());
  cfg.warnOriginator = false;
  cfg.headerOption = 0;
  ASSERT_EQ(Convert("Subject: h\r\nX: y\r\n\r\nb\r\n"), 0);
  EXPECT_EQ(Texts(IC_TEXT_HEADERS), (std::vector<std::string>{"Subject: h\r\nX: y\r\n\r\n"}));
  cfg.headerOption = 2;
  ASSERT_EQ(Convert("Subject: h\r\n\r\nb\r\n"), 0);
  char text[64];
  u32 len = 0;
  ASSERT_EQ(QDBItemGetText(note, "$AdditionalHeaders", text, sizeof text, &len), 0);
  // Each line end is stored as a blank and a NUL: 10 characters of header and two such pairs make
  // 14. The length must be given, or the string would end at the first NUL.
  EXPECT_EQ(std::string(text, len), std::string("Subject: h \0 \0", 14));
}

}  // namespace
