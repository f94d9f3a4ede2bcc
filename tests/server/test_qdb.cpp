// The qdb tool, run as a program: importing the directory fixture and looking it up through
// the views, sending a message into smtp.box and listing it, showing items, and clear
// failures for bad input.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mta/wq/wq.h"
#include "platform/arena/arena.h"
#include "platform/time/qtime.h"
#include "platform/view/view.h"
#include "tests/helpers/peer.h"

namespace {

// Found from the path this source was compiled at: two parent steps lead from
// tests/server/test_qdb.cpp to tests, then down to fixtures/names.txt. The source tree must
// therefore still be in place when the test runs.
const std::string kFixture =
    (std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "names.txt")
        .string();

// Gives each test a fresh temporary directory. The tool runs as a separate process on files there,
// while the test opens the same databases in its own process through the library. Handles opened
// by a test are closed by that test.
class QdbTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body but still run TearDown, so a missing qdb
  // program is reported once, with its cause, instead of as many odd failures.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(std::string(TEST_BIN_DIR) + "/qdb"))
        << "build the qdb target first";
    dir_ = MakeTempDir("qdb");
    ASSERT_FALSE(dir_.empty());
    // The show test expects times printed with "+0000", which a machine's own time zone would
    // change.
    setenv("TZ", "UTC", 1);
  }
  // The view layer goes down before the database layer it reads from, and the files are removed
  // last, when neither layer works on them any more.
  void TearDown() override {
    VIEWTerm();
    QDBTerm();
    RemoveTree(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs qdb; returns its exit code, stdout and stderr together in *out.
  int Qdb(const std::vector<std::string>& args, std::string* out = nullptr) {
    // The output is collected in a local so that a caller may pass null. *out is replaced on each
    // call, so a variable used for several runs holds just the last one's text.
    std::string text;
    int rc = RunPeer("qdb", args, &text, true);
    if (out != nullptr) *out = text;
    return rc;
  }

  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before a tool reads it. An existing file is overwritten, which lets a loop use one
  // name for all its cases.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
  }

  // Imports with the tool, then opens the result in this process; the caller must close the
  // handle. The checks are EXPECT because gtest's ASSERT cannot be used in a function that returns
  // a value, so after a failure the handle may be 0. A document added to the fixture changes the
  // count of 10.
  QDBDatabase ImportFixture() {
    std::string out;
    EXPECT_EQ(Qdb({"import", Path("names.qdb"), kFixture}, &out), 0) << out;
    EXPECT_NE(out.find("imported 10 documents"), std::string::npos) << out;
    QDBDatabase db = 0;
    EXPECT_EQ(QDBDbOpen(Path("names.qdb").c_str(), &db), NOERROR);
    return db;
  }

  static std::string Text(const VIEWValue& v) {
    char buf[256];
    return VIEWValueText(&v, buf, sizeof buf, nullptr) == NOERROR ? buf : "<none>";
  }

  std::string dir_;
};

TEST_F(QdbTest, ImportedPersonsAreFoundInUsersByFullNameWithoutCase) {
  QDBDatabase db = ImportFixture();
  // The order matters: items[n] of each match answers the n-th name here, so items[2] is
  // MailDomain and items[4] is MailFile. The count 7 in the lookups must follow the length of this
  // array.
  const char* items[] = {"FullName", "ShortName", "MailDomain", "MessageStorage", "MailFile",
                         "Type", "MailAddress"};
  // Six spellings that must lead to the same single person: the plain name in two cases, the
  // canonical name in capitals, the abbreviated name, the short name and the mail address.
  for (const char* key : {"Ann Lee", "ann lee", "CN=ANN LEE/O=KESTREL", "Ann Lee/Kestrel",
                          "ALEE", "ann.lee@kestrel.example"}) {
    std::vector<NAMEMatch> matches;
    ASSERT_EQ(VIEWLookupNames(db, "$Users", key, items, 7, &matches), NOERROR) << key;
    ASSERT_EQ(matches.size(), 1u) << key;
    const NAMEMatch& ann = matches[0];
    EXPECT_EQ(Text(ann.items[0]), "CN=Ann Lee/O=Kestrel") << key;
    EXPECT_EQ(Text(ann.items[1]), "alee");
    EXPECT_EQ(Text(ann.items[2]), "Kestrel");
    // Starts at a value that is not expected, so a failed conversion cannot pass for the 1.0
    // checked below.
    double storage = -1;
    EXPECT_EQ(VIEWValueNumber(&ann.items[3], &storage), NOERROR);
    EXPECT_EQ(storage, 1.0);
    EXPECT_EQ(Text(ann.items[4]), "mail/alee.qdb");
    EXPECT_EQ(Text(ann.items[5]), "Person");
    EXPECT_EQ(Text(ann.items[6]), "ann.lee@kestrel.example");
  }
  // Two persons share a name: both are answered, the caller chooses by mail domain.
  std::vector<NAMEMatch> bobs;
  ASSERT_EQ(VIEWLookupNames(db, "$Users", "BOB STONE", items, 7, &bobs), NOERROR);
  ASSERT_EQ(bobs.size(), 2u);
  EXPECT_EQ(Text(bobs[0].items[2]), "Kestrel");
  EXPECT_EQ(Text(bobs[1].items[2]), "Partner");
  const char* members[] = {"Type", "Members"};
  // The vector still holds the two Bobs. Expecting size 1 afterwards also shows that a lookup
  // replaces the earlier matches rather than adding to them. The key is a group this time, found
  // through the same view as the persons.
  ASSERT_EQ(VIEWLookupNames(db, "$Users", "sales", members, 2, &bobs), NOERROR);
  ASSERT_EQ(bobs.size(), 1u);
  u16 count = 0;
  EXPECT_EQ(VIEWValueTextCount(&bobs[0].items[1], &count), NOERROR);
  EXPECT_EQ(count, 2);
  QDBDbClose(db);
}

TEST_F(QdbTest, ConnectionsOfTheSourceServerComeWithTheirSummaryValues) {
  QDBDatabase db = ImportFixture();
  QDBNoteId view = 0;
  ASSERT_EQ(VIEWFindDesignNote(db, "$Connections", 0x7FFF, &view), NOERROR);
  VIEWCollection coll = 0;
  ASSERT_EQ(VIEWOpen(db, view, &coll), NOERROR);
  // VIEWFindKey fills in where the matching entries start and how many there are. Both go into the
  // read, so it begins at the first match and stops before entries filed under another key.
  u32 position = 0, count = 0;
  ASSERT_EQ(VIEWFindKey(coll, "CN=Hub01/O=Kestrel", &position, &count), NOERROR);
  std::vector<VIEWEntry> entries;
  u16 signal = 0;
  ASSERT_EQ(VIEWReadSummaries(coll, &position, static_cast<u16>(count), &entries, &signal),
            NOERROR);
  // The canonical and the abbreviated Source, not the other server's connection.
  ASSERT_EQ(entries.size(), 2u);
  // Comparing the whole list fixes the order as well: the SMTP connection comes first, and the
  // checks on entries[0] below rely on that.
  std::vector<std::string> tasks;
  for (const VIEWEntry& e : entries) tasks.push_back(Text(*VIEWEntryFind(&e, "Tasks")));
  EXPECT_EQ(tasks, (std::vector<std::string>{"SMTP Mail Routing", "Replication"}));
  const VIEWEntry& smtp = entries[0];
  struct Want {
    const char* item;
    const char* text;
  } wants[] = {{"ConnectionType", "4"},
               {"Destination", "CN=Relay/O=Partner"},
               {"DestinationDomain", "InternetGW"},
               {"ConnectionMode", "0"},
               {"OptionalNetworkAddress", "relay.partner.example"},
               {"DialViaName", "ISP One"}};
  for (const Want& w : wants) {
    // Has to be fatal, since the next line dereferences the entry that was found.
    ASSERT_NE(VIEWEntryFind(&smtp, w.item), nullptr) << w.item;
    EXPECT_EQ(Text(*VIEWEntryFind(&smtp, w.item)), w.text) << w.item;
  }
  // Read as a number rather than as text; the start value 0 keeps a failed conversion from
  // matching 90.
  double linger = 0;
  EXPECT_EQ(VIEWValueNumber(VIEWEntryFind(&smtp, "LingerSeconds"), &linger), NOERROR);
  EXPECT_EQ(linger, 90.0);
  VIEWClose(coll);
  QDBDbClose(db);
}

TEST_F(QdbTest, DirectoryViewsAreReadInBatchesUntilNoMoreIsSignalled) {
  QDBDatabase db = ImportFixture();
  // The batch sizes cover three situations: far more room than entries (1 of 4095), batches that
  // come out even (2 entries by 1), and a last batch that is only partly filled (3 entries by 2).
  struct Case {
    const char* view;
    u16 batch;
    std::vector<const char*> forms;  // Form of each entry in view order
  } cases[] = {
      {"$Servers", 4095, {"Server"}},
      {"($Domains)", 1, {"Domain", "Domain"}},
      {"$Connections", 2, {"Connection", "Connection", "Connection"}},
  };
  for (const Case& c : cases) {
    QDBNoteId view = 0;
    ASSERT_EQ(VIEWFindDesignNote(db, c.view, QDB_CLASS_VIEW, &view), NOERROR);
    VIEWCollection coll = 0;
    ASSERT_EQ(VIEWOpen(db, view, &coll), NOERROR);
    u32 position = 0;
    // Set beforehand so that the loop makes its first read. From then on each read sets signal
    // anew and moves position on, which is what brings the loop to its end.
    u16 signal = VIEW_MORE;
    std::vector<std::string> forms;
    int reads = 0;
    while (signal & VIEW_MORE) {
      std::vector<VIEWEntry> entries;
      ASSERT_EQ(VIEWReadSummaries(coll, &position, c.batch, &entries, &signal), NOERROR);
      ++reads;
      for (const VIEWEntry& e : entries) forms.push_back(Text(*VIEWEntryFind(&e, "Form")));
    }
    EXPECT_EQ(forms, std::vector<std::string>(c.forms.begin(), c.forms.end())) << c.view;
    // Entries divided by batch size, rounded up: 3 by 2 gives (3 + 1) / 2 = 2 reads, and 2 by 1
    // gives 2. The read that delivers the last entry must already drop VIEW_MORE; an extra empty
    // read at the end would make the count too high.
    EXPECT_EQ(reads, static_cast<int>((c.forms.size() + c.batch - 1) / c.batch)) << c.view;
    VIEWClose(coll);
  }
  QDBDbClose(db);
}

TEST_F(QdbTest, SendPutsAMemoIntoSmtpBoxThatListShows) {
  // The line breaks are there on purpose: list must print them escaped, because the test below
  // counts one output line for each document.
  Write("body.txt", "From a file\nsecond line\n");
  struct Case {
    std::vector<std::string> body;
    // What list prints for the body. The doubled backslash is C++ spelling; the output holds a
    // backslash followed by a letter in place of the control character.
    const char* shown;
  } cases[] = {
      {{"--body", "Hello\tthere"}, "Body=\"Hello\\tthere\""},
      {{"--body-file", Path("body.txt")}, "Body=\"From a file\\nsecond line\\n\""},
  };
  for (const Case& c : cases) {
    // Both sends differ only in where the body comes from. --to is given twice to show that the
    // addresses add up to a list instead of the later one winning.
    std::vector<std::string> args = {"send", dir_, "--from", "Ann Lee/Kestrel", "--to",
                                     "bob@example.org", "--to", "CN=Cy/O=Kestrel", "--bcc",
                                     "hidden@example.org", "--subject", "Quarterly figures"};
    args.insert(args.end(), c.body.begin(), c.body.end());
    std::string out;
    ASSERT_EQ(Qdb(args, &out), 0) << out;
  }
  std::string list;
  ASSERT_EQ(Qdb({"list", Path("smtp.box")}, &list), 0) << list;
  std::istringstream lines(list);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_NE(line.find("smtp.box: \"\", 2 documents"), std::string::npos) << line;
  // Counts the document lines and also picks the case to compare with, so the memos have to be
  // listed in the order they were sent.
  int seen = 0;
  while (std::getline(lines, line)) {
    // Fatal, because a third line would index past the end of cases.
    ASSERT_LT(seen, 2) << list;
    EXPECT_NE(line.find("  Memo  "), std::string::npos) << line;
    EXPECT_NE(line.find("SendTo=\"bob@example.org\"; \"CN=Cy/O=Kestrel\""), std::string::npos)
        << line;
    EXPECT_NE(line.find("Subject=\"Quarterly figures\""), std::string::npos) << line;
    EXPECT_NE(line.find(cases[seen].shown), std::string::npos) << line;
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  std::string show;
  ASSERT_EQ(Qdb({"show", Path("smtp.box"), "1"}, &show), 0) << show;
  // Recipients joins the --to addresses and the blind copy, three in all, whereas SendTo in the
  // listing above holds just the two --to addresses.
  EXPECT_NE(show.find("Recipients               textlist   0x0004  \"bob@example.org\"; "
                      "\"CN=Cy/O=Kestrel\"; \"hidden@example.org\""),
            std::string::npos)
      << show;
  EXPECT_NE(show.find("BlindCopyTo              textlist"), std::string::npos) << show;
  EXPECT_NE(show.find("PostedDate               time"), std::string::npos) << show;
  // The leading line break ties the search to the start of a line. Without it, the "CopyTo "
  // inside "BlindCopyTo " would be found and the check would fail.
  EXPECT_EQ(show.find("\nCopyTo "), std::string::npos) << "no cc given: " << show;
  EXPECT_EQ(show.find("DeliveryReport"), std::string::npos) << "none asked for: " << show;
  // The sender's domain, a delivery report and the SMTP forms asked for, as the mail client
  // writes them.
  std::string out;
  ASSERT_EQ(Qdb({"send", dir_, "--from", "Alice/Org", "--from-domain", "Org", "--to", "x@example.org",
                 "--subject", "Minutes", "--body", "t", "--delivery-report", "B", "--mail-format", "E",
                 "--encoding", "Q", "--mac-conversion", "A"},
                &out),
            0)
      << out;
  // Note 3, as this is the third send into the same smtp.box.
  ASSERT_EQ(Qdb({"show", Path("smtp.box"), "3"}, &show), 0) << show;
  for (const char* want : {"FromDomain               text", "\"Org\"", "DeliveryReport           text",
                           "\"B\"", "MailFormat               text       0x0004  \"E\"",
                           "SMTPEncoding             text       0x0004  \"Q\"",
                           "MacFileConversion        text       0x0004  \"A\""}) {
    EXPECT_NE(show.find(want), std::string::npos) << want << " in\n" << show;
  }
  std::string memos;
  // The first condition holds for all three memos and the second for none, so an empty result
  // shows that & needs both sides to be true.
  ASSERT_EQ(Qdb({"list", Path("smtp.box"), "--formula", "Form = \"Memo\" & Subject = \"x\""},
                &memos),
            0);
  EXPECT_NE(memos.find(", 0 documents\n"), std::string::npos) << memos;
  // Looks for the form name in the whole output: no document line may follow the heading.
  EXPECT_EQ(memos.find("Memo"), std::string::npos) << memos;
}

TEST_F(QdbTest, ImportWritesTypedValuesAndShowPrintsEveryItem) {
  // Covers the rules of the text format in one go. Lines may end in CRLF or LF, and a comment line
  // is passed over. List entries lose the blanks around them, so "a; b ;c" gives a, b and c. A
  // text value may itself hold a colon, a repeated name makes a second item, and a name without a
  // value gives empty text. Two blank lines in a row still separate only two documents, not three.
  Write("docs.txt",
        "# a comment\r\n"
        "Form: Test\r\n"
        "Count:number: 42.5\n"
        "When:time: 2026-12-27 10:00:00 +0000\n"
        "Names:list: a; b ;c\n"
        "Plain:text: x: y\n"
        "Dup: one\n"
        "Dup: two\n"
        "Empty:\n"
        "\n\n"
        "Form: Second\n");
  std::string out;
  ASSERT_EQ(Qdb({"import", Path("t.qdb"), Path("docs.txt")}, &out), 0) << out;
  EXPECT_NE(out.find("imported 2 documents"), std::string::npos) << out;
  // The note id is given in hexadecimal here and in decimal further down; show takes both.
  ASSERT_EQ(Qdb({"show", Path("t.qdb"), "0x1"}, &out), 0) << out;
  // The entry for Dup runs over the line break, so it also shows that the two items of that name
  // stand directly one after the other.
  for (const char* want : {"Form                     text       0x0004  \"Test\"",
                           "Count                    number     0x0004  42.5",
                           "When                     time       0x0004  12/27/2026 10:00:00 AM "
                           "+0000",
                           "Names                    textlist   0x0004  \"a\"; \"b\"; \"c\"",
                           "Plain                    text       0x0004  \"x: y\"",
                           "Dup                      text       0x0004  \"one\"\nDup  ",
                           "Empty                    text       0x0004  \"\""}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // Rich text is shown as its records; a stream that breaks off is shown up to the break.
  QDBDatabase db = 0;
  ASSERT_EQ(QDBDbOpen(Path("t.qdb").c_str(), &db), NOERROR);
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteCreate(db, &note), NOERROR);
  const u8 records[] = {0x81, 0x02, 0x85, 0xFF, 0x0D, 0x00, 0x01, 0x00,
                       0x00, 0x0A, 'H',  'i',  0x82, 0x00, 'x',  0x00};
  const u8 broken[] = {0x01, 0x02, 0xFF, 0x00};
  // The second argument comes back in show's output as 0x0002, where imported items have 0x0004.
  ASSERT_EQ(QDBItemAppend(note, 2, "Body", QDB_TYPE_RICHTEXT, records, sizeof records), NOERROR);
  ASSERT_EQ(QDBItemAppend(note, 2, "Broken", QDB_TYPE_RICHTEXT, broken, sizeof broken), NOERROR);
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteId id = 0;
  // The id must be taken while the note is open. Note and database are then closed before qdb, a
  // process of its own, opens the same file.
  QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
  QDBNoteClose(note);
  QDBDbClose(db);
  ASSERT_EQ(Qdb({"show", Path("t.qdb"), std::to_string(id)}, &out), 0) << out;
  // For the stream that breaks off, the record before the break is still printed, then the refusal
  // with its offset. The tool exits with 0 all the same, since damaged rich text does not make
  // show fail.
  for (const char* want :
       {"Body                     composite  0x0002  2 records\n    para\n    text \"Hié\\0x\"\n",
        "Broken                   composite  0x0002  1 record\n    record sig=0x0001 hex=\"\"\n"
        "    # refused (17): offset 2: record runs past the end of the input: \"FF 00\""}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
}

TEST_F(QdbTest, MalformedImportLinesAreNamedAndNothingIsStored) {
  struct Case {
    const char* docs;
    const char* message;
  } cases[] = {
      {"Form Person\n", "docs.txt:1: Import: a line is neither"},
      {"Form: Person\nCount:number: many\n", "docs.txt:2: Import: the value cannot be read as its "
                                             "type: \"many\" is not a number"},
      {"Form: Person\n\nWhen:time: yesterday\n", "docs.txt:3: Import: the value cannot be read"},
      {"Form: Person\nX:bogus: 1\n", "docs.txt:2: Import: a line is neither"},
      {"Form:Person\n", "write \"Name: value\""},
      {"Count:number:42\n", "write a blank after \"Count:number:\""},
      {" : x\n", "item name \" \" is empty, too long or holds a blank"},
      {"Long Name: x\n", "holds a blank"},
  };
  for (const Case& c : cases) {
    Write("docs.txt", c.docs);
    std::string out;
    EXPECT_EQ(Qdb({"import", Path("bad.qdb"), Path("docs.txt")}, &out), 1) << c.docs;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // Several cases start with a good line, such as "Form: Person", before the bad one. Even so no
    // database file may be left behind, so an import is all or nothing. This also lets every case
    // use the same name.
    EXPECT_FALSE(std::filesystem::exists(Path("bad.qdb"))) << c.docs;
  }
}

TEST_F(QdbTest, BadInputGivesAClearMessageAndANonZeroExit) {
  // Has to exist before the table is run: the second create must be refused because of it, and the
  // formula and note cases need a database that opens.
  ASSERT_EQ(Qdb({"create", Path("a.qdb")}), 0);
  Write("docs.txt", "Form: X\n");
  // The exit code tells two kinds of failure apart. 2 means the command line itself is wrong, such
  // as a missing or unknown option; 1 means it was understood but the file, formula or note it
  // names is no good. Formula offsets count from 0: in "A ? 1" the question mark is at 2, and
  // "(WQMsgStatus = " is 15 characters long, so offset 15 is its end.
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* message;
  } cases[] = {
      {{"list", Path("missing.qdb")}, 1, "missing.qdb: no such database file"},
      {{"show", Path("missing.qdb"), "1"}, 1, "missing.qdb: no such database file"},
      {{"import", Path("a.qdb"), Path("missing.txt")}, 1, "missing.txt: cannot read the file"},
      {{"list", Path("a.qdb"), "--formula", "(WQMsgStatus = "}, 1, "formula at offset 15"},
      {{"list", Path("a.qdb"), "--formula", "A ? 1"}, 1, "formula at offset 2"},
      {{"list", Path("a.qdb"), "--formula", "@Foo(A)"}, 1, "unknown @function"},
      {{"show", Path("a.qdb"), "abc"}, 1, "not a note id"},
      {{"show", Path("a.qdb"), "999"}, 1, "no note 999"},
      {{"create", Path("a.qdb")}, 1, "the file exists already"},
      {{"create", Path("nodir/x.qdb")}, 1, "x.qdb"},
      {{"send", Path("nodir"), "--from", "a", "--to", "b", "--subject", "s", "--body", "t"}, 1,
       "no such directory"},
      {{"send", dir_, "--from", "a", "--to", "b", "--subject", "s", "--body-file",
        Path("none.txt")},
       1, "cannot read the body file"},
      {{"send", dir_, "--from", "a", "--subject", "s", "--body", "t"}, 2, "--to"},
      {{"send", dir_, "--from", "a", "--to", "b", "--subject", "s", "--body", "t", "--body-file",
        Path("docs.txt")},
       2, "one of --body or --body-file"},
      {{"send", dir_, "--from", "a", "--to"}, 2, "--to wants a value"},
      {{"send", dir_, "--form", "a"}, 2, "unknown option --form"},
      {{"send", dir_, "--from", "a", "--to", "b", "--subject", "s", "--body", "t",
        "--delivery-report", "yes"},
       2, "--delivery-report takes B, C or T"},
      {{"send", dir_, "--from", "a", "--to", "b", "--subject", "s", "--body", "t", "--encoding", "QP"},
       2, "--encoding takes one of BQU"},
      {{"send", dir_, "--from", "a", "--to", "b", "--subject", "s", "--body", "t", "--mac-conversion", "x"},
       2, "--mac-conversion takes one of AB"},
      {{"list"}, 2, "usage:"},
      {{"list", Path("a.qdb"), "--formula"}, 2, "usage:"},
      {{"frobnicate"}, 2, "usage:"},
      {{}, 2, "usage:"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Qdb(c.args, &out), c.rc) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.message << "\n" << out;
  }
  // Checked after the whole table, because several of the refused sends name the real directory
  // and could have created the box there.
  EXPECT_FALSE(std::filesystem::exists(Path("smtp.box"))) << "a refused send writes nothing";
}

TEST_F(QdbTest, RelativeFilesAreTakenFromTheCurrentDirectory) {
  Write("docs.txt", "Form: Person\nFullName: Dee\n");
  // The working directory belongs to the whole process, so it is saved here and has to be restored
  // for whatever test runs next.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  std::string out;
  // The exit codes are only stored here and checked after the way back. An ASSERT between the two
  // chdir calls would return from the test and leave the process in a directory that TearDown then
  // removes.
  int create = Qdb({"create", "rel.qdb"}, &out);
  int import = Qdb({"import", "rel.qdb", "docs.txt"}, &out);
  int list = Qdb({"list", "./rel.qdb"}, &out);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(create, 0);
  EXPECT_EQ(import, 0);
  EXPECT_EQ(list, 0);
  EXPECT_TRUE(std::filesystem::exists(Path("rel.qdb")));
  // out was handed to all three runs and now holds the text of the last one, the listing.
  EXPECT_NE(out.find("1  Person  FullName=\"Dee\""), std::string::npos) << out;
}

TEST_F(QdbTest, QueueShowsEachMessagesStatusAndEachRecipientsStateRetryAndReason) {
  Write("quillon.ini", "[Quillon]\nDirectory=" + dir_ + "\n");
  // 20 bytes: 12 for the subject line with its CRLF, 2 for the blank line and 6 for the body line.
  // The "size 20" expected below comes from this.
  Write("m.eml", "Subject: q\r\n\r\nbody\r\n");
  // An instance's shared memory, as a running server has it: the tools join it.
  ASSERT_EQ(ArenaCreate(dir_.c_str(), 16), NOERROR);
  // A failed ASSERT returns from the test at once, so the clean-up sits in a destructor that runs
  // on each way out. The database layer is shut down while the shared memory still exists; the
  // destructor also runs before TearDown.
  struct Arena {
    ~Arena() {
      QDBTerm();
      ArenaDestroy();
    }
  } arena;
  std::string out;
  ASSERT_EQ(RunPeer("wqput", {dir_, "--outbound", "--from", "a@x.test", "--to", "u@d.test", "--to",
                              "v@e.test", Path("m.eml")},
                    &out, true),
            0)
      << out;
  ASSERT_EQ(RunPeer("wqput", {dir_, "--inbound", "--from", "", "--to", "w@kestrel.test",
                              Path("m.eml")},
                    &out, true),
            0)
      << out;
  // As outdispatch leaves a message after a session: held, one recipient booked for a retry
  // with its time and reason, the other failed.
  WQDBDESC desc{};
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s", Path("smtpobwq.qdb").c_str());
  WQQUEUE q{};
  ASSERT_EQ(WQOpenQueueDb(&desc, 0, &q), NOERROR);
  WQMSGLIST list{};
  u16 count = 0;
  ASSERT_EQ(WQCreateMessageList(&q, 10, WQ_LIST_BY_FORMULA, "@True", &list, &count), NOERROR);
  ASSERT_EQ(count, 1);
  WQMSG msg{};
  ASSERT_EQ(WQSOpenMsgByIndex(&list, 0, &msg), NOERROR);
  // Kept apart because the id is needed for the tool long after msg has been closed.
  const QDBNoteId id = msg.Info.State.NoteID;
  WQFreeMessageList(&list);
  // Taken once and used twice: stored as the recipient's next try, and turned into text below for
  // the line that queue must print.
  TIMEDATE retry{};
  TimeNow(&retry);
  WQSRECIPDATA* data = nullptr;
  ASSERT_EQ(WQSGetRecipientData(&msg, 0, &data), NOERROR);
  // Written straight into the message's recipient entry, not through a setter; fChanged is set
  // below to mark the message as changed before it is updated. wRetriesLeft is left alone for this
  // recipient, so the listing still shows 4 for it and 0 for the other.
  data->dwStatus = WQ_STATUS_OUTB_RETRY;
  data->dwReason = 13226;
  data->tdNextTry = retry;
  ASSERT_EQ(WQSGetRecipientData(&msg, 1, &data), NOERROR);
  data->dwStatus = WQ_STATUS_OUTB_FAILED;
  data->dwReason = 13227;
  data->wRetriesLeft = 0;
  msg.fChanged = 1;
  ASSERT_EQ(WQSSetDWORD(&msg, 1, WQMsgStatus, WQ_STATUS_OUTB_HELD), NOERROR);
  ASSERT_EQ(WQSUpdateAndCloseMsg(&msg), NOERROR);
  // The queue is closed before the tool, running in another process, reads it.
  WQCloseQueueDb(&q);
  char when[TIMEDATE_TEXT_MAX + 1] = {};
  ASSERT_EQ(TimeToText(&retry, when, sizeof when, nullptr), NOERROR);

  ASSERT_EQ(Qdb({"queue", dir_}, &out), 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Seven lines: for outbound a heading, the message and its two recipients; for inbound a
  // heading, the message and one recipient.
  ASSERT_EQ(lines.size(), 7u) << out;
  EXPECT_EQ(lines[0], "outbound queue " + Path("smtpobwq.qdb") + ": 1 message");
  // rfind with position 0 can match only at the start, so this is a "starts with" check. The text
  // after "id " differs from run to run, so the line is tested by its beginning and its end.
  EXPECT_EQ(lines[1].rfind("note " + std::to_string(id) + "  id ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("  status 12 held  size 20  retries left 3  from <a@x.test>"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2], std::string("  rcpt <u@d.test>  hop d.test  state 2 retry  retries left 4"
                                  "  next retry ") +
                          when + "  reason 13226 \"SMTP temporary error for this transmission\"");
  // No "next retry" part here, as no time was set for the failed recipient.
  EXPECT_EQ(lines[3], "  rcpt <v@e.test>  hop e.test  state 4 failed  retries left 0"
                      "  reason 13227 \"SMTP permanent error for this transmission\"");
  EXPECT_EQ(lines[4], "inbound queue " + Path("smtpibwq.qdb") + ": 1 message");
  // The empty sender given to wqput is printed as <>. The inbound line has no retries part, unlike
  // the outbound one.
  EXPECT_NE(lines[5].find("  status 6 pending  size 20  from <>"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[6], "  rcpt <w@kestrel.test>  state 6 pending");

  // One message with its text as stored, byte for byte.
  ASSERT_EQ(Qdb({"queue", dir_, "--outbound", std::to_string(id)}, &out), 0) << out;
  EXPECT_EQ(out.rfind("note " + std::to_string(id) + "  id ", 0), 0u) << out;
  EXPECT_NE(out.find("  rcpt <v@e.test>  hop e.test  state 4 failed"), std::string::npos) << out;
  const std::size_t pre = out.find("*** WQPreHeader ***\n");
  const std::size_t header = out.find("*** WQBodyHeader ***\n");
  const std::size_t body = out.find("*** WQBody ***\n");
  ASSERT_TRUE(pre != std::string::npos && header > pre && body > header) << out;
  // Compares everything from the second marker to the end of the output, so the CRLFs must be
  // unchanged and nothing may be added after the body.
  EXPECT_EQ(out.substr(header), "*** WQBodyHeader ***\nSubject: q\r\n\r\n*** WQBody ***\nbody\r\n")
      << out;
  EXPECT_EQ(Qdb({"queue", dir_, "--outbound", "999"}, &out), 1) << out;
  EXPECT_NE(out.find("cannot be read"), std::string::npos) << out;
  EXPECT_EQ(Qdb({"queue", dir_, "--outbound", "x"}, &out), 1) << out;

  // One queue alone; a queue that is not there.
  ASSERT_EQ(Qdb({"queue", dir_, "--inbound"}, &out), 0) << out;
  EXPECT_EQ(out.rfind("inbound queue ", 0), 0u) << out;
  EXPECT_EQ(out.find("outbound"), std::string::npos) << out;
  // With its file gone, the inbound queue is an error when it is asked for alone (exit 1). When
  // both queues are listed it is merely shown as "none", and the exit code stays 0.
  std::filesystem::remove(Path("smtpibwq.qdb"));
  EXPECT_EQ(Qdb({"queue", dir_, "--inbound"}, &out), 1);
  EXPECT_NE(out.find("smtpibwq.qdb: no inbound queue"), std::string::npos) << out;
  EXPECT_EQ(Qdb({"queue", dir_}, &out), 0) << out;
  EXPECT_NE(out.find("inbound queue " + Path("smtpibwq.qdb") + ": none"), std::string::npos);
  EXPECT_EQ(Qdb({"queue", Path("nodir")}, &out), 1);
  EXPECT_NE(out.find("no such directory"), std::string::npos) << out;
  EXPECT_EQ(Qdb({"queue", dir_, "--sideways"}, &out), 2);
  EXPECT_NE(out.find("qdb queue DIR [--outbound | --inbound [NOTE-ID]]"), std::string::npos) << out;
}

}  // namespace
