// Notes: ids, deletion stubs, conflicts, originator ids, copies, special notes, ID tables,
// stamping and the summary scan.
#include <set>

#include "tests/platform/test_db_fixture.h"

namespace {

using DbNoteTest = DbTest;

NOTEID id_of(NOTEHANDLE note) {
  NOTEID id = 0;
  QDBNoteGetInfo(note, NOTE_INFO_ID, &id);
  return id;
}

TEST_F(DbNoteTest, IdsAreNeverGivenTwiceEvenAfterDeletionAndCompaction) {
  NOTEID a = StoreDocument("a");
  NOTEID b = StoreDocument("b");
  NOTEID c = StoreDocument("c");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  ASSERT_EQ(QDBNoteDelete(db_, c, UPDATE_NOSTUB), NOERROR);  // the highest id, row and all
  NOTEID d = StoreDocument("d");
  EXPECT_GT(d, c);
  ASSERT_EQ(QDBNoteDelete(db_, d, UPDATE_NOSTUB), NOERROR);
  QDBDbClose(db_);
  ASSERT_EQ(QDBDbCompact(Path("main.qdb").c_str(), 0, nullptr, nullptr), NOERROR);
  ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
  EXPECT_GT(StoreDocument("e"), d);
}

TEST_F(DbNoteTest, DeletionLeavesAStubUnlessAskedNot) {
  NOTEID stubbed = StoreDocument("s");
  NOTEID erased = StoreDocument("e");
  ASSERT_EQ(QDBNoteDelete(db_, stubbed, 0), NOERROR);
  ASSERT_EQ(QDBNoteDelete(db_, erased, UPDATE_NOSTUB), NOERROR);
  const struct {
    NOTEID id;
    STATUS open;
    STATUS remove;
  } cases[] = {{stubbed, ERR_NOTE_DELETED, ERR_NOTE_DELETED},
               {erased, ERR_INVALID_NOTE, ERR_INVALID_NOTE},
               {999999, ERR_INVALID_NOTE, ERR_INVALID_NOTE},
               {NOTEID_NONE, ERR_INVALID_NOTE, ERR_INVALID_NOTE}};
  for (const auto& c : cases) {
    NOTEHANDLE note = 0;
    EXPECT_EQ(QDBNoteOpen(db_, c.id, 0, &note), c.open) << c.id;
    EXPECT_EQ(QDBNoteDelete(db_, c.id, 0), c.remove) << c.id;
  }
}

TEST_F(DbNoteTest, AStoreOverAnotherHandlesStoreNeedsTheForceFlag) {
  NOTEID id = StoreDocument("v1");
  NOTEHANDLE first = 0;
  NOTEHANDLE second = 0;
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &first), NOERROR);
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &second), NOERROR);
  SetText(first, "Subject", "first");
  ASSERT_EQ(QDBNoteUpdate(first, 0), NOERROR);
  SetText(second, "Subject", "second");
  EXPECT_EQ(QDBNoteUpdate(second, 0), ERR_NOTE_CONFLICT);
  ASSERT_EQ(QDBNoteUpdate(second, UPDATE_FORCE), NOERROR);
  EXPECT_EQ(QDBNoteUpdate(first, 0), ERR_NOTE_CONFLICT);
  ASSERT_EQ(QDBNoteUpdate(second, 0), NOERROR);  // its own store is no conflict
  ASSERT_EQ(QDBNoteDelete(db_, id, 0), NOERROR);
  EXPECT_EQ(QDBNoteUpdate(second, UPDATE_FORCE), ERR_NOTE_DELETED);  // not brought back
  NOTEHANDLE reopened = 0;
  EXPECT_EQ(QDBNoteOpen(db_, id, 0, &reopened), ERR_NOTE_DELETED);
}

TEST_F(DbNoteTest, AFailedStoreChangesNeitherTheDatabaseNorTheNote) {
  StoreDocument("one");
  TIMEDATE before;
  ASSERT_EQ(QDBDbModifiedTime(db_, &before, nullptr), NOERROR);
  NOTEHANDLE note = NewNote();
  SetText(note, "Subject", "refers to a missing object");
  FILEOBJECT rec{};
  rec.ObjectId = 424242;
  BYTE value[FileObjectValueSize(1, false)];
  ASSERT_EQ(QDBFileObjectEncode(&rec, "x", 1, nullptr, value, sizeof value, nullptr), NOERROR);
  ASSERT_EQ(QDBItemAppend(note, 0, "$FILE", TYPE_OBJECT, value + 2, sizeof value - 2), NOERROR);
  EXPECT_EQ(QDBNoteUpdate(note, 0), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(id_of(note), 0u);
  TIMEDATE after;
  ASSERT_EQ(QDBDbModifiedTime(db_, &after, nullptr), NOERROR);
  EXPECT_EQ(TimeDateCompare(&before, &after), 0);
  int count = 0;
  QDBDbScanSummary(
      db_, NOTE_CLASS_ALL,
      [](void* ctx, const QDBSummary*) -> STATUS {
        ++*static_cast<int*>(ctx);
        return NOERROR;
      },
      &count);
  EXPECT_EQ(count, 1);
  // The same note stores once the bad item is gone.
  ASSERT_EQ(QDBItemDelete(note, "$FILE"), NOERROR);
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  EXPECT_NE(id_of(note), 0u);
  QDBNoteClose(note);
}

TEST_F(DbNoteTest, OriginatorIdsAreUniquePerNoteAndCountStores) {
  std::set<std::pair<DWORD, DWORD>> seen;
  ORIGINATORID first{};
  for (int i = 0; i < 300; ++i) {  // beyond one reserved batch
    NOTEHANDLE note = NewNote();
    ORIGINATORID oid{};
    ASSERT_EQ(QDBNoteGetInfo(note, NOTE_INFO_OID, &oid), NOERROR);
    EXPECT_TRUE(seen.insert({oid.Note[0], oid.Note[1]}).second) << i;
    if (i == 0) first = oid;
    EXPECT_EQ(oid.File[0], first.File[0]);
    EXPECT_EQ(oid.File[1], first.File[1]);
    QDBNoteClose(note);
  }
  NOTEHANDLE note = NewNote();
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  ORIGINATORID oid{};
  QDBNoteGetInfo(note, NOTE_INFO_OID, &oid);
  EXPECT_EQ(oid.Sequence, 2u);
  NOTEID id = id_of(note);
  QDBNoteClose(note);
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
  ORIGINATORID stored{};
  QDBNoteGetInfo(note, NOTE_INFO_OID, &stored);
  EXPECT_EQ(stored.Sequence, 2u);
  EXPECT_EQ(stored.Note[0], oid.Note[0]);
  EXPECT_EQ(stored.Note[1], oid.Note[1]);
  QDBNoteClose(note);
  // A database made again under the same name does not hand out its predecessor's ids.
  QDBDbClose(db_);
  ASSERT_EQ(QDBDbCreate(Path("main.qdb").c_str(), DBCLASS_NOTEFILE, TRUE), NOERROR);
  ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
  note = NewNote();
  QDBNoteGetInfo(note, NOTE_INFO_OID, &oid);
  EXPECT_EQ(seen.count({oid.Note[0], oid.Note[1]}), 0u);
  QDBNoteClose(note);
}

TEST_F(DbNoteTest, ACopyBecomesANewNoteOfAnotherDatabase) {
  NOTEHANDLE source = NewNote();
  SetText(source, "Subject", "original");
  double n = 7;
  QDBItemSetNumber(source, "WQMsgStatus", &n);
  ASSERT_EQ(QDBNoteUpdate(source, 0), NOERROR);
  DBHANDLE other = OpenNew("other.qdb");
  NOTEHANDLE copy = 0;
  ASSERT_EQ(QDBNoteCopy(source, &copy), NOERROR);
  ORIGINATORID oid{};
  ASSERT_EQ(QDBDbGenerateOID(other, &oid), NOERROR);
  NOTEID none = 0;
  ASSERT_EQ(QDBNoteSetInfo(copy, NOTE_INFO_OID, &oid), NOERROR);
  ASSERT_EQ(QDBNoteSetInfo(copy, NOTE_INFO_ID, &none), NOERROR);
  ASSERT_EQ(QDBNoteSetInfo(copy, NOTE_INFO_DB, &other), NOERROR);
  SetText(copy, "Subject", "copy");
  ASSERT_EQ(QDBNoteUpdate(copy, 0), NOERROR);
  NOTEID copy_id = id_of(copy);
  QDBNoteClose(copy);
  NOTEHANDLE reopened = 0;
  ASSERT_EQ(QDBNoteOpen(other, copy_id, 0, &reopened), NOERROR);
  EXPECT_EQ(GetText(reopened, "Subject"), "copy");
  LONG status = 0;
  ASSERT_EQ(QDBItemGetLong(reopened, "WQMsgStatus", &status), NOERROR);
  EXPECT_EQ(status, 7);
  ORIGINATORID stored{};
  QDBNoteGetInfo(reopened, NOTE_INFO_OID, &stored);
  EXPECT_EQ(stored.Note[0], oid.Note[0]);
  QDBNoteClose(reopened);
  // The source is untouched.
  EXPECT_EQ(GetText(source, "Subject"), "original");
  ASSERT_EQ(QDBNoteOpen(db_, id_of(source), 0, &reopened), NOERROR);
  EXPECT_EQ(GetText(reopened, "Subject"), "original");
  QDBNoteClose(reopened);
  QDBNoteClose(source);
}

TEST_F(DbNoteTest, ClassFlagsAndSpecialNotes) {
  NOTEID icon_id = 0;
  EXPECT_EQ(QDBDbGetSpecialNoteID(db_, SPECIAL_ID_NOTE | NOTE_CLASS_ICON, &icon_id),
            ERR_SPECIAL_ID);
  NOTEHANDLE note = 0;
  EXPECT_EQ(QDBNoteOpen(db_, NOTEID_ICON, 0, &note), ERR_SPECIAL_ID);
  NOTEHANDLE icon = NewNote();
  WORD flags = 0x0A00;
  ASSERT_EQ(QDBNoteSetInfo(icon, NOTE_INFO_CLASS, &NOTE_CLASS_ICON), NOERROR);
  ASSERT_EQ(QDBNoteSetInfo(icon, NOTE_INFO_FLAGS, &flags), NOERROR);
  NOTEID stored_icon = StoreAndClose(icon);
  ASSERT_EQ(QDBDbGetSpecialNoteID(db_, SPECIAL_ID_NOTE | NOTE_CLASS_ICON, &icon_id), NOERROR);
  EXPECT_EQ(icon_id, stored_icon);
  ASSERT_EQ(QDBNoteOpen(db_, NOTEID_ICON, 0, &note), NOERROR);
  WORD cls = 0;
  QDBNoteGetInfo(note, NOTE_INFO_CLASS, &cls);
  QDBNoteGetInfo(note, NOTE_INFO_FLAGS, &flags);
  EXPECT_EQ(cls, NOTE_CLASS_ICON);
  EXPECT_EQ(flags, 0x0A00);
  QDBNoteClose(note);

  NOTEID form = StoreDocument("form");
  ASSERT_EQ(QDBDbSetSpecialNoteID(db_, SPECIAL_ID_NOTE | NOTE_CLASS_FORM, form), NOERROR);
  NOTEID found = 0;
  ASSERT_EQ(QDBDbGetSpecialNoteID(db_, 0x8004, &found), NOERROR);
  EXPECT_EQ(found, form);
  EXPECT_EQ(QDBDbSetSpecialNoteID(db_, 0x8004, 99999), ERR_INVALID_NOTE);
  ASSERT_EQ(QDBNoteDelete(db_, form, 0), NOERROR);
  EXPECT_EQ(QDBDbGetSpecialNoteID(db_, 0x8004, &found), ERR_SPECIAL_ID);
  // Design changes move the design time; document changes only the data time.
  TIMEDATE data1, design1, data2, design2;
  QDBDbModifiedTime(db_, &data1, &design1);
  StoreDocument("doc");
  QDBDbModifiedTime(db_, &data2, &design2);
  EXPECT_GT(TimeDateCompare(&data2, &data1), 0);
  EXPECT_EQ(TimeDateCompare(&design2, &design1), 0);
}

TEST_F(DbNoteTest, IdTablesAreSortedSetsThatScanWhileChanging) {
  IDHANDLE t = 0;
  ASSERT_EQ(QDBIdTableCreate(&t), NOERROR);
  BOOL added = FALSE;
  for (NOTEID id : {30u, 10u, 20u}) ASSERT_EQ(QDBIdTableInsert(t, id, &added), NOERROR);
  ASSERT_EQ(QDBIdTableInsert(t, 20, &added), NOERROR);
  EXPECT_FALSE(added);
  EXPECT_EQ(QDBIdTableCount(t), 3u);
  std::vector<NOTEID> seen;
  NOTEID id = 0;
  for (BOOL more = QDBIdTableScan(t, TRUE, &id); more; more = QDBIdTableScan(t, FALSE, &id)) {
    seen.push_back(id);
    if (id == 10) {
      QDBIdTableInsert(t, 25, nullptr);
      QDBIdTableDelete(t, 30, nullptr);
    }
  }
  EXPECT_EQ(seen, (std::vector<NOTEID>{10, 20, 25}));
  BOOL found = TRUE;
  ASSERT_EQ(QDBIdTableDelete(t, 99, &found), NOERROR);
  EXPECT_FALSE(found);
  EXPECT_TRUE(QDBIdTableIsPresent(t, 25));
  ASSERT_EQ(QDBIdTableDestroy(t), NOERROR);
  EXPECT_EQ(QDBIdTableDestroy(t), ERR_BAD_HANDLE);
  EXPECT_EQ(QDBIdTableInsert(t, 1, nullptr), ERR_BAD_HANDLE);
}

TEST_F(DbNoteTest, StampingIsAllOrNothing) {
  NOTEID a = StoreDocument("a");
  NOTEID b = StoreDocument("b");
  NOTEID gone = StoreDocument("gone");
  ASSERT_EQ(QDBNoteDelete(db_, gone, 0), NOERROR);
  IDHANDLE t = 0;
  QDBIdTableCreate(&t);
  QDBIdTableInsert(t, a, nullptr);
  QDBIdTableInsert(t, b, nullptr);
  double one = 1;
  ASSERT_EQ(QDBDbStampNotes(db_, t, "WQMsgStatus", TYPE_NUMBER, &one, sizeof one), NOERROR);
  double fourteen = 14;
  QDBIdTableInsert(t, gone, nullptr);
  EXPECT_EQ(QDBDbStampNotes(db_, t, "WQMsgStatus", TYPE_NUMBER, &fourteen, sizeof fourteen),
            ERR_NOTE_DELETED);
  for (NOTEID id : {a, b}) {
    NOTEHANDLE note = 0;
    ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
    double v = 0;
    ASSERT_EQ(QDBItemGetNumber(note, "WQMsgStatus", &v), NOERROR);
    EXPECT_EQ(v, 1) << id;
    EXPECT_EQ(GetText(note, "Subject"), id == a ? "a" : "b");
    QDBNoteClose(note);
  }
  QDBIdTableDestroy(t);
}

struct ScanLog {
  DBHANDLE db;
  std::vector<NOTEID> ids;
  std::vector<std::string> statuses;
  std::size_t stop_after;
};

STATUS log_note(void* ctx, const QDBSummary* note) {
  auto* log = static_cast<ScanLog*>(ctx);
  log->ids.push_back(note->id);
  const QDBSummaryItem* status = QDBSummaryFind(note, "wqmsgstatus");
  log->statuses.push_back(
      status == nullptr ? "-"
                        : std::string(reinterpret_cast<const char*>(status->data), status->length));
  EXPECT_EQ(QDBSummaryFind(note, "Hidden"), nullptr);
  // A callback may open the note it is told about.
  NOTEHANDLE open = 0;
  EXPECT_EQ(QDBNoteOpen(log->db, note->id, 0, &open), NOERROR);
  QDBNoteClose(open);
  return log->ids.size() == log->stop_after ? 528 : NOERROR;
}

TEST_F(DbNoteTest, SummaryScanGivesDocumentsInIdOrderWithSummaryItemsOnly) {
  std::vector<NOTEID> docs;
  for (const char* status : {"6", "7", "", "8"}) {
    NOTEHANDLE note = NewNote();
    if (*status != 0) QDBItemAppend(note, ITEM_SUMMARY, "WQMsgStatus", TYPE_TEXT, status, 1);
    QDBItemAppend(note, 0, "Hidden", TYPE_TEXT, "h", 1);
    docs.push_back(StoreAndClose(note));
  }
  NOTEHANDLE form = NewNote();
  QDBNoteSetInfo(form, NOTE_INFO_CLASS, &NOTE_CLASS_FORM);
  StoreAndClose(form);
  ASSERT_EQ(QDBNoteDelete(db_, docs[1], 0), NOERROR);
  ScanLog log{db_, {}, {}, 0};
  ASSERT_EQ(QDBDbScanSummary(db_, NOTE_CLASS_DOCUMENT, log_note, &log), NOERROR);
  EXPECT_EQ(log.ids, (std::vector<NOTEID>{docs[0], docs[2], docs[3]}));
  EXPECT_EQ(log.statuses, (std::vector<std::string>{"6", "-", "8"}));
  ScanLog stop{db_, {}, {}, 2};
  EXPECT_EQ(QDBDbScanSummary(db_, NOTE_CLASS_DOCUMENT, log_note, &stop), 528);
  EXPECT_EQ(stop.ids.size(), 2u);
}

}  // namespace
