// Databases as files: open, create, delete, information, ACL, templates, purge, compaction.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/db/sql.h"
#include "platform/proc/instance.h"
#include "tests/helpers/db_old_format.h"
#include "tests/platform/test_db_fixture.h"

namespace {

// The value of a pragma of a file, as text.
std::string read_pragma(const std::string& path, const char* pragma) {
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error and not a new empty database. Prepare then
  // fails too, and the caller gets an empty string, which matches none of the values expected
  // below.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(db, pragma, -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    mode = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return mode;
}

// Changes a file through plain SQLite, behind the library's back. sqlite3_open creates the file
// when it is missing, which is how the foreign database comes about. A failed ASSERT here leaves
// this helper alone: the failure is recorded, but the calling test runs on.
void run_sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

using DbFileTest = DbTest;

TEST_F(DbFileTest, OpenTellsMissingCorruptAndForeignFilesApart) {
  // 8192 bytes of text carry no SQLite header, so this is the one case reported as corrupt. The
  // temporary stream is closed at the end of the statement, so the bytes are in the file before
  // the open.
  std::ofstream(Path("garbage.qdb")) << std::string(8192, 'x');
  // SQLite takes a file of no bytes for a valid empty database, so the expected answer is a wrong
  // format and not corruption.
  std::ofstream(Path("empty.qdb"));
  std::filesystem::create_directory(Path("dir.qdb"));
  run_sql(Path("foreign.qdb"), "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
  ASSERT_EQ(QDBDbCreate(Path("newer.qdb").c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
  // A file that was good until its format number was raised to 99: the tables are right, and the
  // number alone must make the open refuse it.
  run_sql(Path("newer.qdb"), "UPDATE meta SET value = 99 WHERE key = 'format'");
  const struct {
    const char* name;
    QSTATUS expect;
  } cases[] = {{"missing.qdb", ERR_FILE_MISSING},   {"garbage.qdb", ERR_DB_CORRUPT},
               {"empty.qdb", ERR_DB_FORMAT},   {"dir.qdb", ERR_DB_FORMAT},
               {"foreign.qdb", ERR_DB_FORMAT}, {"newer.qdb", ERR_DB_FORMAT},
               {"missing/x.qdb", ERR_FILE_MISSING}};
  // The handle is checked as well as the status: a refused open must leave it 0, so that a caller
  // can't go on with half a database. A missing parent directory gives the same status as a
  // missing file.
  for (const auto& c : cases) {
    QDBDatabase db = 0;
    EXPECT_EQ(QDBDbOpen(Path(c.name).c_str(), &db), c.expect) << c.name;
    EXPECT_EQ(db, 0u) << c.name;
  }
  // A file that is not ours is left as it was: no switch to WAL, no tables added.
  EXPECT_EQ(read_pragma(Path("foreign.qdb"), "PRAGMA journal_mode"), "delete");
}

TEST_F(DbFileTest, CreateNeverClobbersAndLeavesNoTemporaryFiles) {
  QDBNoteId id = StoreDocument("kept");
  // The last argument allows replacing an existing file. Without it the file's presence is enough
  // to refuse; with it the open handle still stands in the way.
  EXPECT_EQ(QDBDbCreate(Path("main.qdb").c_str(), QDB_DBCLASS_ORDINARY, FALSE), ERR_DB_EXISTS);
  EXPECT_EQ(QDBDbCreate(Path("main.qdb").c_str(), QDB_DBCLASS_ORDINARY, TRUE), ERR_DB_BUSY);  // open
  QDBNote note = 0;
  // Read through the handle that was open during both refusals, to show that neither of them
  // touched the file.
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
  EXPECT_EQ(GetText(note, "Subject"), "kept");
  QDBNoteClose(note);
  ASSERT_EQ(QDBDbClose(db_), NOERROR);
  ASSERT_EQ(QDBDbCreate(Path("main.qdb").c_str(), 0xFF0D, TRUE), NOERROR);
  ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
  // The replaced file knows nothing of the old id. A deleted note would answer ERR_DELETED_NOTE
  // from its stub, so this status shows that no stub was carried over either.
  EXPECT_EQ(QDBNoteOpen(db_, id, 0, &note), ERR_INVALID_NOTE);
  u16 cls = 0;
  ASSERT_EQ(QDBDbGetClass(db_, &cls), NOERROR);
  EXPECT_EQ(cls, 0xFF0D);
  // By now two creations were refused and one has replaced the file, so leftovers of either
  // outcome would show up here.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(read_pragma(Path("main.qdb"), "PRAGMA journal_mode"), "wal");
  // Small pages: a store rewrites less of each index it touches.
  EXPECT_EQ(read_pragma(Path("main.qdb"), "PRAGMA page_size"), "1024");
}

// Files of the first format key their item rows by (note_id, seq), and the older of them also
// carry an index by item name: notes stored before are opened as they were, and every store,
// stamp, search and delete works on them as on a new file (the file stays of its format, and
// SQLite keeps its indexes whole).
TEST_F(DbFileTest, AFileOfTheFirstFormatIsReadAndWrittenAlike) {
  const struct {
    const char* name;
    const char* more_sql;
  } cases[] = {
      {"first format", ""},
      {"first format with the index by item name",
       "CREATE INDEX items_by_name ON items(name_lower, note_id) WHERE (flags & 4) != 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's database is open in the first round. Later rounds find 0, because the end of
    // the loop body closes the handle and clears it.
    if (db_ != 0) {
      ASSERT_EQ(QDBDbClose(db_), NOERROR);
    }
    // Replacing is allowed here, so the second case starts from a new file and not from the one
    // the first case converted.
    ASSERT_EQ(QDBDbCreate(Path("main.qdb").c_str(), QDB_DBCLASS_ORDINARY, TRUE), NOERROR);
    ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
    const QDBNoteId a = StoreDocument("a");
    const QDBNoteId b = StoreDocument("b");
    const QDBNoteId kept = StoreDocument("kept");
    // The notes are stored in the present format, then the closed file is converted under them.
    // That makes them notes stored before, and the library has no connection open while the tables
    // change.
    ASSERT_EQ(QDBDbClose(db_), NOERROR);
    db_ = 0;
    run_sql(Path("main.qdb"), kMakeFirstFormatSql);
    run_sql(Path("main.qdb"), c.more_sql);
    ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
    QDBNote note = 0;
    ASSERT_EQ(QDBNoteOpen(db_, kept, 0, &note), NOERROR);
    EXPECT_EQ(GetText(note, "Subject"), "kept");
    // The lengths count the characters without the terminating zero: 10 for "kept again", 5 for
    // "later".
    ASSERT_EQ(QDBItemSetText(note, "Subject", "kept again", 10), NOERROR);  // in place
    ASSERT_EQ(QDBItemSetText(note, "Added", "later", 5), NOERROR);        // a row more
    ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
    QDBNoteClose(note);
    // Opened a second time so that the texts come from the database and not from the note just
    // changed in memory.
    ASSERT_EQ(QDBNoteOpen(db_, kept, 0, &note), NOERROR);
    EXPECT_EQ(GetText(note, "Subject"), "kept again");
    EXPECT_EQ(GetText(note, "Added"), "later");
    QDBNoteClose(note);
    const QDBNoteId c_id = StoreDocument("c");
    QDBIdTable t = 0;
    QDBIdTableCreate(&t);
    // Just note a is in the table, so the stamps below must leave the others alone. The scan
    // checks this: the kept note still says "kept again" and the new one "c".
    QDBIdTableInsert(t, a, nullptr);
    // Note a already has a Subject, so this stamp replaces a value, while the next one has to add
    // an item that the note lacks.
    ASSERT_EQ(QDBDbStampNotes(db_, t, "Subject", QDB_TYPE_TEXT, "stamped", 7), NOERROR);
    ASSERT_EQ(QDBDbStampNotes(db_, t, "Mark", QDB_TYPE_TEXT, "new", 3), NOERROR);  // appended
    QDBIdTableDestroy(t);
    ASSERT_EQ(QDBNoteOpen(db_, a, 0, &note), NOERROR);
    EXPECT_EQ(GetText(note, "Subject"), "stamped");
    EXPECT_EQ(GetText(note, "Mark"), "new");
    QDBNoteClose(note);
    ASSERT_EQ(QDBNoteDelete(db_, b, 0), NOERROR);
    std::vector<std::string> subjects;
    // The lambda captures nothing, so it can be passed as a plain function pointer, and the vector
    // travels through ctx. A note without a Subject adds an empty string, so it would still show
    // up as an extra element.
    const auto subject_of = [](void* ctx, const QDBSummary* summary) -> QSTATUS {
      const QDBSummaryItem* item = QDBSummaryFind(summary, "Subject");
      const auto* text = item == nullptr ? "" : reinterpret_cast<const char*>(item->data);
      auto* out = static_cast<std::vector<std::string>*>(ctx);
      // The text is built from pointer and length, with no reliance on a terminating zero in the
      // summary data.
      out->emplace_back(text, item == nullptr ? 0 : item->length);
      return NOERROR;
    };
    // Asked for in capitals although the items were stored as "Subject": names are matched without
    // regard to case.
    const char* names[] = {"SUBJECT"};
    ASSERT_EQ(QDBDbScanSummaryItems(db_, QDB_CLASS_DOCUMENT, names, 1, subject_of, &subjects),
              NOERROR);
    // The notes come in the order they were stored: a as stamped, the kept one as updated, then c.
    // Note b is absent because it was deleted.
    EXPECT_EQ(subjects, (std::vector<std::string>{"stamped", "kept again", "c"}));
    ASSERT_EQ(QDBNoteOpen(db_, c_id, 0, &note), NOERROR);
    EXPECT_EQ(GetText(note, "Subject"), "c");
    QDBNoteClose(note);
    ASSERT_EQ(QDBDbClose(db_), NOERROR);
    db_ = 0;
    EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
    EXPECT_EQ(read_pragma(Path("main.qdb"), "SELECT value FROM meta WHERE key = 'format'"), "1");
    const std::string rows_of_b = "SELECT count(*) FROM items WHERE note_id = " + std::to_string(b);
    // The delete left a stub, but the item rows of b must be gone from the table.
    EXPECT_EQ(read_pragma(Path("main.qdb"), rows_of_b.c_str()), "0");
  }
  // The file is now that of the last case, the one with the index. INDEXED BY makes SQLite refuse
  // the query if it can't use that index, and the flags condition is repeated because a partial
  // index serves only queries that imply its own condition. The 3 are the Subject rows of a, kept
  // and c; with the index gone the helper would return an empty string.
  EXPECT_EQ(read_pragma(Path("main.qdb"),
                        "SELECT count(*) FROM items INDEXED BY items_by_name WHERE (flags & 4) != 0"
                        " AND name_lower = 'subject'"),
            "3");
}

TEST_F(DbFileTest, RelativeNamesAreFoundInTheDataDirectoryWithoutCase) {
  std::ofstream(Path("quillon.ini")) << "[Quillon]\n";
  // From here until QuillonTermProcess, names without a directory are looked up in the test's
  // directory.
  ASSERT_EQ(QuillonInitProcess(dir_.c_str()), NOERROR);
  EXPECT_EQ(QDBDbCreate("mail.box", QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
  // On a file system that tells case apart this would be a new name, so the refusal shows that the
  // library searches without case.
  EXPECT_EQ(QDBDbCreate("MAIL.BOX", QDB_DBCLASS_ORDINARY, FALSE), ERR_DB_EXISTS);
  QDBDatabase db = 0;
  ASSERT_EQ(QDBDbOpen("MAIL.BOX", &db), NOERROR);
  char path[512];
  ASSERT_EQ(QDBDbPathName(db, path, sizeof path), NOERROR);
  // Both sides are made canonical, so links or another spelling of the directory don't matter, and
  // the path must lead to the lower-case file that really exists.
  EXPECT_EQ(std::filesystem::canonical(path), std::filesystem::canonical(Path("mail.box")));
  QDBDbClose(db);
  EXPECT_EQ(QDBDbOpen("names.qdb", &db), ERR_FILE_MISSING);
  QuillonTermProcess();
}

TEST_F(DbFileTest, DeleteRefusesAnOpenDatabaseAndRemovesEveryCompanion) {
  StoreDocument("x");
  // The refusal must leave the database usable by its holder; the same call succeeds once the
  // handle is closed.
  EXPECT_EQ(QDBDbDelete(Path("main.qdb").c_str()), ERR_DB_BUSY);
  ASSERT_EQ(QDBDbClose(db_), NOERROR);
  ASSERT_EQ(QDBDbDelete(Path("main.qdb").c_str()), NOERROR);
  // Nothing of the database is left; the arena's name record is the directory's own.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "qserver.arena");
  }
  // A second delete reports the file as missing and doesn't pass for a success.
  EXPECT_EQ(QDBDbDelete(Path("main.qdb").c_str()), ERR_FILE_MISSING);
}

TEST_F(DbFileTest, InformationPartsAreParsedModifiedAndKept) {
  // The parts are separated by newlines in the order title, categories, template name, inherited
  // template name. Here the third is "smtpwq" and the fourth is empty.
  char info[QDB_INFO_SIZE] = "Old title\nCats\nsmtpwq\n";
  QDBDbInfoModify(info, QDB_INFO_INHERITS, "smtpwq");
  QDBDbInfoModify(info, QDB_INFO_TEMPLATE, "");
  // A newline inside a part would shift the parts after it, so it is dropped: "Outbound\nWork"
  // becomes "OutboundWork". The 300 characters given for the categories below are cut to
  // QDB_INFO_PART_MAX.
  QDBDbInfoModify(info, QDB_INFO_TITLE, "SMTP MTA Outbound\nWork Queue");
  QDBDbInfoModify(info, QDB_INFO_CATEGORIES, std::string(300, 'c').c_str());
  ASSERT_EQ(QDBDbInfoSet(db_, info), NOERROR);
  // Closed and opened again so that the information is read back from the file.
  QDBDbClose(db_);
  ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
  char stored[QDB_INFO_SIZE];
  ASSERT_EQ(QDBDbInfoGet(db_, stored), NOERROR);
  const struct {
    u16 part;
    std::string text;
  } parts[] = {{QDB_INFO_TITLE, "SMTP MTA OutboundWork Queue"},
               {QDB_INFO_CATEGORIES, std::string(QDB_INFO_PART_MAX, 'c')},
               {QDB_INFO_TEMPLATE, ""},
               {QDB_INFO_INHERITS, "smtpwq"},
               {7, ""}};
  // The last entry asks for a part number that doesn't exist and expects an empty string.
  for (const auto& p : parts) {
    char part[200];
    QDBDbInfoParse(stored, p.part, part, sizeof part);
    EXPECT_EQ(part, p.text) << p.part;
  }
  // Four bytes hold three characters and the terminating zero, so "smtpwq" is cut to "smt".
  char small[4];
  QDBDbInfoParse(stored, QDB_INFO_INHERITS, small, sizeof small);
  EXPECT_STREQ(small, "smt");
}

TEST_F(DbFileTest, BuildNumberAndClassOfANewDatabase) {
  u16 build = 0;
  u16 cls = 0;
  ASSERT_EQ(QDBDbGetBuildVersion(db_, &build), NOERROR);
  ASSERT_EQ(QDBDbGetClass(db_, &cls), NOERROR);
  // Together with the equality below, this keeps the constant itself from being lowered under 136.
  EXPECT_GE(build, 136);
  EXPECT_EQ(build, QDB_BUILD_NUMBER);
  EXPECT_EQ(cls, QDB_DBCLASS_ORDINARY);
}

TEST_F(DbFileTest, AccessListRefusesDuplicatesAndIsStoredInOrder) {
  QDBAcl acl = 0;
  ASSERT_EQ(QDBAclCreate(&acl), NOERROR);
  ASSERT_EQ(QDBAclAddEntry(acl, "CN=Server/O=Org", QDB_ACCESS_MANAGER, 0), NOERROR);
  ASSERT_EQ(QDBAclAddEntry(acl, "-Default-", QDB_ACCESS_NONE, 3), NOERROR);
  // The same name in another case and with another level: the name alone decides what a duplicate
  // is.
  EXPECT_EQ(QDBAclAddEntry(acl, "cn=server/o=ORG", QDB_ACCESS_READER, 0), ERR_ACL_DUPLICATE);
  // The level 7 is outside the accepted range, so the entry is refused although its name is new.
  EXPECT_EQ(QDBAclAddEntry(acl, "x", 7, 0), ERR_BAD_ARGUMENT);
  ASSERT_EQ(QDBDbStoreACL(db_, acl, 0), NOERROR);
  QDBAclFree(acl);
  QDBDbClose(db_);
  ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
  ASSERT_EQ(QDBDbReadACL(db_, &acl), NOERROR);
  u16 count = 0;
  ASSERT_EQ(QDBAclEntryCount(acl, &count), NOERROR);
  // The two refused entries left no trace in the list that was stored.
  ASSERT_EQ(count, 2);
  char name[64];
  u16 level = 0;
  u16 flags = 0;
  // Entries are numbered from 0 in the order they were added, so 1 is "-Default-".
  ASSERT_EQ(QDBAclGetEntry(acl, 1, name, sizeof name, &level, &flags), NOERROR);
  EXPECT_STREQ(name, "-Default-");
  EXPECT_EQ(level, QDB_ACCESS_NONE);
  EXPECT_EQ(flags, 3);
  // A list read from a database takes the duplicate test too (the queue creation relies on it).
  EXPECT_EQ(QDBAclAddEntry(acl, "CN=SERVER/O=ORG", QDB_ACCESS_MANAGER, 0), ERR_ACL_DUPLICATE);
  QDBAclFree(acl);
}

// Adds a template database beside the fixture's own. MakeTemplate leaves it open as tpl_, so a
// test that wants to delete the file has to close that handle first.
class DbTemplateTest : public DbTest {
 protected:
  // A template: info with its template name, an icon note, a form with an attachment, one
  // document, and an access list.
  void MakeTemplate() {
    tpl_ = OpenNew("smtpwq.qdt");
    // The template's own name stands on the third line, after an empty line for the categories.
    char info[QDB_INFO_SIZE] = "Template title\n\nsmtpwq";
    ASSERT_EQ(QDBDbInfoSet(tpl_, info), NOERROR);
    QDBNote icon = NewNote(tpl_);
    QDBNoteSetInfo(icon, QDB_NOTE_CLASS, &QDB_CLASS_ICON);
    SetText(icon, "$TITLE", "Template title");
    StoreAndClose(icon);
    std::ofstream(Path("logo.bin")) << std::string(70000, 'L');
    QDBNote form = NewNote(tpl_);
    QDBNoteSetInfo(form, QDB_NOTE_CLASS, &QDB_CLASS_FORM);
    SetText(form, "$TITLE", "Memo");
    ASSERT_EQ(QDBNoteAttachFile(form, Path("logo.bin").c_str(), "logo.bin"), NOERROR);
    StoreAndClose(form);
    // No class is set, which makes this an ordinary document: the note that must stay behind when
    // a design is copied.
    QDBNote doc = NewNote(tpl_);
    SetText(doc, "Subject", "not design");
    StoreAndClose(doc);
    QDBAcl acl = 0;
    QDBAclCreate(&acl);
    QDBAclAddEntry(acl, "CN=Server/O=Org", QDB_ACCESS_MANAGER, 0);
    ASSERT_EQ(QDBDbStoreACL(tpl_, acl, 0), NOERROR);
    QDBAclFree(acl);
  }
  QDBDatabase tpl_ = 0;
};

TEST_F(DbTemplateTest, ANewDatabaseGetsTheDesignInformationIconAndAccessList) {
  MakeTemplate();
  ASSERT_EQ(QDBDbCreateFromTemplate(Path("smtpwq.qdt").c_str(), Path("smtpobwq.qdb").c_str(),
                                    "SMTP MTA Outbound Work Queue", QDB_DBCLASS_ORDINARY),
            NOERROR);
  QDBDatabase db = 0;
  ASSERT_EQ(QDBDbOpen(Path("smtpobwq.qdb").c_str(), &db), NOERROR);
  char info[QDB_INFO_SIZE];
  ASSERT_EQ(QDBDbInfoGet(db, info), NOERROR);
  // The title is the one passed in. The template's name has moved from the third line to the
  // fourth: the new database inherits from "smtpwq" and is no template itself.
  EXPECT_STREQ(info, "SMTP MTA Outbound Work Queue\n\n\nsmtpwq");
  QDBNote icon = 0;
  // QDB_NOTE_ICON stands for whichever note is the icon, so the test needs no real id.
  ASSERT_EQ(QDBNoteOpen(db, QDB_NOTE_ICON, 0, &icon), NOERROR);
  EXPECT_EQ(GetText(icon, "$TITLE"), "SMTP MTA Outbound Work Queue");
  QDBNoteClose(icon);
  QDBAcl acl = 0;
  ASSERT_EQ(QDBDbReadACL(db, &acl), NOERROR);
  // Adding the template's entry again is the check: the duplicate status proves that it was
  // copied.
  EXPECT_EQ(QDBAclAddEntry(acl, "CN=Server/O=Org", QDB_ACCESS_MANAGER, 0), ERR_ACL_DUPLICATE);
  QDBAclFree(acl);

  struct Seen {
    int forms = 0;
    int documents = 0;
  } seen;
  ASSERT_EQ(QDBDbScanSummary(
                db, QDB_CLASS_ALL,
                [](void* ctx, const QDBSummary* n) -> QSTATUS {
                  auto* s = static_cast<Seen*>(ctx);
                  // The comparison counts as 1 or 0. The scan covers all classes, so a document
                  // copied by mistake would be counted too.
                  s->forms += n->note_class == QDB_CLASS_FORM;
                  s->documents += n->note_class == QDB_CLASS_DOCUMENT;
                  return NOERROR;
                },
                &seen),
            NOERROR);
  EXPECT_EQ(seen.forms, 1);
  EXPECT_EQ(seen.documents, 0);
  // The copied form has its own attachment: deleting the template's does not touch it.
  QDBDbClose(tpl_);
  ASSERT_EQ(QDBDbDelete(Path("smtpwq.qdt").c_str()), NOERROR);
  // The form's id in the new database need not be the template's, so it is looked up. There is one
  // form, as counted above, so the callback's single write is the answer.
  QDBNoteId form_id = 0;
  QDBDbScanSummary(
      db, QDB_CLASS_FORM,
      [](void* ctx, const QDBSummary* n) -> QSTATUS {
        *static_cast<QDBNoteId*>(ctx) = n->id;
        return NOERROR;
      },
      &form_id);
  QDBNote form = 0;
  ASSERT_EQ(QDBNoteOpen(db, form_id, 0, &form), NOERROR);
  QDBItemBlock item;
  ASSERT_EQ(QDBItemInfo(form, "$FILE", &item, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(QDBNoteExtractFile(form, item, Path("out.bin").c_str()), NOERROR);
  EXPECT_EQ(std::filesystem::file_size(Path("out.bin")), 70000u);
  QDBNoteClose(form);
  QDBDbClose(db);
}

TEST_F(DbTemplateTest, AMissingTemplateLeavesNothingBehind) {
  // The target doesn't exist either, so the status speaks of the template, and the name of the
  // target must still be free afterwards.
  EXPECT_EQ(QDBDbCreateFromTemplate(Path("none.qdt").c_str(), Path("smtpobwq.qdb").c_str(), "t",
                                    QDB_DBCLASS_ORDINARY),
            ERR_FILE_MISSING);
  EXPECT_FALSE(std::filesystem::exists(Path("smtpobwq.qdb")));
}

TEST_F(DbTemplateTest, CopyByClassMaskAndSinceTime) {
  MakeTemplate();
  QDBDatabase dst = OpenNew("copy.qdb");
  u32 copied = 0;
  ASSERT_EQ(QDBDbCopyExtended(tpl_, dst, nullptr, QDB_CLASS_DOCUMENT, 3, &copied), NOERROR);
  EXPECT_EQ(copied, 1u);
  TIMEDATE later;
  TimeNow(&later);
  TimeAdjust(&later, 0, 0, 0, 1, 0, 0);
  // The mask would match all four kinds of note made above, so the start time alone keeps the
  // count at 0. The count is also written anew and doesn't keep the earlier 1.
  ASSERT_EQ(QDBDbCopyExtended(tpl_, dst, &later, QDB_CLASS_ALL, 3, &copied), NOERROR);
  EXPECT_EQ(copied, 0u);
  ASSERT_EQ(QDBDbCopyExtended(tpl_, dst, nullptr, QDB_CLASS_ALL_DESIGN, 3, &copied), NOERROR);
  // The icon and the form; the document is no design note.
  EXPECT_EQ(copied, 2u);
  QDBNoteId icon = 0;
  // The copied icon must also be registered as the icon of the destination, not just be present as
  // a note.
  EXPECT_EQ(QDBDbGetSpecialNoteID(dst, QDB_SPECIAL_INDEX | QDB_CLASS_ICON, &icon), NOERROR);
  EXPECT_NE(icon, 0u);
  EXPECT_EQ(QDBDbCopyExtended(tpl_, tpl_, nullptr, QDB_CLASS_ALL, 0, &copied), ERR_BAD_ARGUMENT);
}

TEST_F(DbFileTest, PurgeRemovesOnlyStubsOlderThanTheInterval) {
  QDBNoteId gone = StoreDocument("gone");
  QDBNoteId kept = StoreDocument("kept");
  ASSERT_EQ(QDBNoteDelete(db_, gone, 0), NOERROR);
  // Opening with purge keeps a fresh stub (the interval is days).
  QDBDbClose(db_);
  ASSERT_EQ(QDBDbOpenExtended(Path("main.qdb").c_str(), QDB_OPEN_PURGE, &db_), NOERROR);
  QDBNote note = 0;
  // ERR_DELETED_NOTE means the stub is still there. After the purge below the same open gives
  // ERR_INVALID_NOTE, as for an id that was never used.
  EXPECT_EQ(QDBNoteOpen(db_, gone, 0, &note), ERR_DELETED_NOTE);
  TIMEDATE now;
  TimeNow(&now);
  // Moves the limit past the moment of the deletion, so that the fresh stub counts as older.
  TimeDateIncrement(&now, 100);
  u32 purged = 0;
  ASSERT_EQ(QDBDbPurgeStubs(db_, &now, &purged), NOERROR);
  EXPECT_EQ(purged, 1u);
  EXPECT_EQ(QDBNoteOpen(db_, gone, 0, &note), ERR_INVALID_NOTE);
  // This note is older than the limit too, but it is no stub, so the purge must leave it.
  ASSERT_EQ(QDBNoteOpen(db_, kept, 0, &note), NOERROR);
  QDBNoteClose(note);
}

TEST_F(DbFileTest, CompactionShrinksKeepsIdsAndRefusesAnOpenDatabase) {
  std::string big(20000, 'p');
  std::vector<QDBNoteId> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(StoreDocument(big));
  for (std::size_t i = 1; i < ids.size(); ++i) {
    // Without stubs, the deleted notes leave nothing that compaction would have to keep.
    ASSERT_EQ(QDBNoteDelete(db_, ids[i], QDB_DELETE_NO_STUB), NOERROR);
  }
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  EXPECT_EQ(QDBDbCompact(Path("main.qdb").c_str(), 0, &before, &after), ERR_DB_BUSY);
  QDBDbClose(db_);
  ASSERT_EQ(QDBDbCompact(Path("main.qdb").c_str(), 0, &before, &after), NOERROR);
  // The 100 notes held about 2,000,000 bytes of text, and the file keeps that room after the
  // deletes. One note of 20,000 bytes remains, so less than a tenth must be left.
  EXPECT_GT(before, 1000000u);
  EXPECT_LT(after, before / 10);
  EXPECT_EQ(QDBDbCompact(Path("none.qdb").c_str(), 0, &before, &after), ERR_FILE_MISSING);
  ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteOpen(db_, ids[0], 0, &note), NOERROR);
  // One byte more than the text, for the terminating zero.
  std::vector<char> text(big.size() + 1);
  u32 len = 0;
  ASSERT_EQ(QDBItemGetText(note, "Subject", text.data(), static_cast<u32>(text.size()), &len),
            NOERROR);
  EXPECT_EQ(std::string(text.data(), len), big);
  QDBNoteClose(note);
  // The highest ids belong to deleted notes. Were the next id taken from the notes still present,
  // it would follow ids[0] and repeat a deleted one; compaction must carry the counter over.
  EXPECT_GT(StoreDocument("after"), ids.back());
}

TEST_F(DbFileTest, ReadOnlyDirectoryGivesAClearStatusAndKeepsTheData) {
  // As root the peer runs as nobody, so that the directory's mode is honoured.
  std::string ro = Path("ro");
  // Other users may pass through the directory but not list it, which is what the peer needs to
  // reach "ro".
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(ro.c_str(), 65534, 65534), 0);
  }
  std::string out;
  // The peer's exit code is 0 even when the database call fails; the call's own status is the line
  // it prints.
  ASSERT_EQ(RunPeer("db_peer", {"nobody", "create", ro + "/a.qdb"}, &out), 0);
  EXPECT_EQ(out, "status 0\n");
  ASSERT_EQ(RunPeer("db_peer", {"nobody", "store", ro + "/a.qdb"}, &out), 0);
  EXPECT_EQ(out, "status 0\n");
  // The file's own mode is unchanged, but nothing can be created beside it now. Even the plain
  // open is therefore expected to fail with the access status.
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  const struct {
    const char* what;
    const char* name;
  } cases[] = {{"create", "b.qdb"}, {"open", "a.qdb"}, {"store", "a.qdb"}};
  for (const auto& c : cases) {
    ASSERT_EQ(RunPeer("db_peer", {"nobody", c.what, ro + "/" + c.name}, &out), 0);
    EXPECT_EQ(out, "status " + std::to_string(ERR_DB_ACCESS) + "\n") << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(ro + "/b.qdb"));
  // With the mode restored the same file takes a store again, so the refusals did it no harm.
  ASSERT_EQ(chmod(ro.c_str(), 0755), 0);
  ASSERT_EQ(RunPeer("db_peer", {"nobody", "store", ro + "/a.qdb"}, &out), 0);
  EXPECT_EQ(out, "status 0\n");
}

}  // namespace

// A handle that defers its checkpoints copies nothing into the file until it is told to; then
// the owed checkpoint runs, and a handle that does not defer checkpoints inside its stores.
TEST_F(DbFileTest, DeferredCheckpointsRunOnlyWhenTheOwnerAsks) {
  namespace fs = std::filesystem;
  const std::string file = Path("main.qdb");
  ASSERT_EQ(QDBDbDeferCheckpoints(db_, TRUE), NOERROR);
  // Measured after deferring was switched on, so that no checkpoint in between can change the
  // size.
  const auto start = fs::file_size(file);
  const std::string big(4000, 'x');
  // Well past one checkpoint's worth of WAL.
  const int notes = static_cast<int>(qdb::kCheckpointBytes / big.size()) * 2;
  // The bodies of one round come to about two intervals, so growth by more than one interval
  // leaves a margin for whatever is still in the WAL.
  const auto interval = static_cast<std::uintmax_t>(qdb::kCheckpointBytes);
  for (int i = 0; i < notes; ++i) {
    QDBNote note = NewNote();
    SetText(note, "Body", big + std::to_string(i));
    StoreAndClose(note);
  }
  // An unchanged size means that the notes are in the WAL alone.
  EXPECT_EQ(fs::file_size(file), start);
  ASSERT_EQ(QDBDbRunOwedCheckpoint(db_), NOERROR);
  const auto after_owed = fs::file_size(file);
  EXPECT_GT(after_owed, start + interval);

  ASSERT_EQ(QDBDbDeferCheckpoints(db_, FALSE), NOERROR);
  for (int i = 0; i < notes; ++i) {
    QDBNote note = NewNote();
    SetText(note, "Body", big + std::to_string(i));
    StoreAndClose(note);
  }
  // No checkpoint was asked for in this round, so the growth comes from those run inside the
  // stores. The last notes may still be in the WAL, which is why one interval is required and not
  // two.
  EXPECT_GT(fs::file_size(file), after_owed + interval);
  EXPECT_EQ(DbIntegrity(file), "ok");
}
