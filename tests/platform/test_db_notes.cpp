// Notes: ids, deletion stubs, conflicts, originator ids, copies, special notes, ID tables,
// stamping and the summary scan.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/test_db_fixture.h"

namespace {

using DbNoteTest = DbTest;

// Gives 0 for a note that has not been stored yet, which the tests use to tell that a refused
// store gave no id.
QDBNoteId id_of(QDBNote note) {
  QDBNoteId id = 0;
  QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
  return id;
}

TEST_F(DbNoteTest, IdsAreNeverGivenTwiceEvenAfterDeletionAndCompaction) {
  QDBNoteId a = StoreDocument("a");
  QDBNoteId b = StoreDocument("b");
  QDBNoteId c = StoreDocument("c");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // An id taken as one more than the highest row left would hand out c again here, so this fails
  // unless the database remembers the ids it has given.
  ASSERT_EQ(QDBNoteDelete(db_, c, QDB_DELETE_NO_STUB), NOERROR);  // the highest id, row and all
  QDBNoteId d = StoreDocument("d");
  EXPECT_GT(d, c);
  ASSERT_EQ(QDBNoteDelete(db_, d, QDB_DELETE_NO_STUB), NOERROR);
  // Compaction works on the file by its path, so the database is closed first. It is opened into
  // db_ again because the fixture's helpers store through that handle.
  QDBDbClose(db_);
  ASSERT_EQ(QDBDbCompact(Path("main.qdb").c_str(), 0, nullptr, nullptr), NOERROR);
  ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
  // d was the highest id and was erased before the compaction, so the memory of given ids must
  // survive the rewriting of the file as well.
  EXPECT_GT(StoreDocument("e"), d);
}

TEST_F(DbNoteTest, DeletionLeavesAStubUnlessAskedNot) {
  QDBNoteId stubbed = StoreDocument("s");
  QDBNoteId erased = StoreDocument("e");
  ASSERT_EQ(QDBNoteDelete(db_, stubbed, 0), NOERROR);
  ASSERT_EQ(QDBNoteDelete(db_, erased, QDB_DELETE_NO_STUB), NOERROR);
  // A stub makes a deleted note distinguishable from one that was never there: opening or deleting
  // it again reports ERR_DELETED_NOTE, while an erased, unknown or zero id gives ERR_INVALID_NOTE.
  const struct {
    QDBNoteId id;
    QSTATUS open;
    QSTATUS remove;
  } cases[] = {{stubbed, ERR_DELETED_NOTE, ERR_DELETED_NOTE},
               {erased, ERR_INVALID_NOTE, ERR_INVALID_NOTE},
               {999999, ERR_INVALID_NOTE, ERR_INVALID_NOTE},
               {QDB_NO_NOTE, ERR_INVALID_NOTE, ERR_INVALID_NOTE}};
  for (const auto& c : cases) {
    QDBNote note = 0;
    EXPECT_EQ(QDBNoteOpen(db_, c.id, 0, &note), c.open) << c.id;
    EXPECT_EQ(QDBNoteDelete(db_, c.id, 0), c.remove) << c.id;
  }
}

TEST_F(DbNoteTest, AStoreOverAnotherHandlesStoreNeedsTheForceFlag) {
  QDBNoteId id = StoreDocument("v1");
  QDBNote first = 0;
  QDBNote second = 0;
  // Both handles start from the same stored state, so whichever stores first puts the other out of
  // date.
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &first), NOERROR);
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &second), NOERROR);
  SetText(first, "Subject", "first");
  ASSERT_EQ(QDBNoteUpdate(first, 0), NOERROR);
  SetText(second, "Subject", "second");
  EXPECT_EQ(QDBNoteUpdate(second, 0), ERR_NOTE_CONFLICT);
  ASSERT_EQ(QDBNoteUpdate(second, QDB_STORE_FORCE), NOERROR);
  // The forced store has in turn made the first handle stale. A conflict depends on what was
  // stored since the handle's own last open or store, not on which handle was opened first.
  EXPECT_EQ(QDBNoteUpdate(first, 0), ERR_NOTE_CONFLICT);
  ASSERT_EQ(QDBNoteUpdate(second, 0), NOERROR);  // its own store is no conflict
  ASSERT_EQ(QDBNoteDelete(db_, id, 0), NOERROR);
  // Force overrides a conflict but not a deletion; otherwise a handle left open could undo a
  // delete.
  EXPECT_EQ(QDBNoteUpdate(second, QDB_STORE_FORCE), ERR_DELETED_NOTE);  // not brought back
  QDBNote reopened = 0;
  EXPECT_EQ(QDBNoteOpen(db_, id, 0, &reopened), ERR_DELETED_NOTE);
}

TEST_F(DbNoteTest, AFailedStoreChangesNeitherTheDatabaseNorTheNote) {
  StoreDocument("one");
  TIMEDATE before;
  // Taken after the one good store, so any trace of the failed one would move it.
  ASSERT_EQ(QDBDbModifiedTime(db_, &before, nullptr), NOERROR);
  QDBNote note = NewNote();
  SetText(note, "Subject", "refers to a missing object");
  QDBFileRecord rec{};
  // The record points to an object that was not created in this database, and the store is where
  // that is found out.
  rec.object_id = 424242;
  u8 value[FileObjectValueSize(1, false)];
  ASSERT_EQ(QDBFileObjectEncode(&rec, "x", 1, nullptr, value, sizeof value, nullptr), NOERROR);
  // The encoded value begins with its type word, but QDBItemAppend takes the type as an argument,
  // so the two bytes are skipped and the size is reduced to match.
  ASSERT_EQ(QDBItemAppend(note, 0, "$FILE", QDB_TYPE_OBJECT, value + 2, sizeof value - 2), NOERROR);
  EXPECT_EQ(QDBNoteUpdate(note, 0), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(id_of(note), 0u);
  TIMEDATE after;
  ASSERT_EQ(QDBDbModifiedTime(db_, &after, nullptr), NOERROR);
  EXPECT_EQ(TimeCompare(&before, &after), 0);
  int count = 0;
  QDBDbScanSummary(
      db_, QDB_CLASS_ALL,
      [](void* ctx, const QDBSummary*) -> QSTATUS {
        // The callback captures nothing, so that it converts to a plain function pointer; the
        // counter reaches it through ctx.
        ++*static_cast<int*>(ctx);
        return NOERROR;
      },
      &count);
  // Just the note stored at the start. A second one would mean that part of the failed store
  // stayed in the file.
  EXPECT_EQ(count, 1);
  // The same note stores once the bad item is gone.
  ASSERT_EQ(QDBItemDelete(note, "$FILE"), NOERROR);
  // The failure must not have used up the note in memory: the same handle stores and receives its
  // first id.
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  EXPECT_NE(id_of(note), 0u);
  QDBNoteClose(note);
}

TEST_F(DbNoteTest, OriginatorIdsAreUniquePerNoteAndCountStores) {
  // Holds the note part of each originator id; insert reports false for a pair already seen.
  std::set<std::pair<u32, u32>> seen;
  QDBNoteIdentity first{};
  for (int i = 0; i < 300; ++i) {  // beyond one reserved batch
    QDBNote note = NewNote();
    QDBNoteIdentity oid{};
    ASSERT_EQ(QDBNoteGetInfo(note, QDB_NOTE_IDENTITY, &oid), NOERROR);
    EXPECT_TRUE(seen.insert({oid.note[0], oid.note[1]}).second) << i;
    if (i == 0) first = oid;
    // The file part is the same for notes of one database, so the note part alone has to tell them
    // apart.
    EXPECT_EQ(oid.file[0], first.file[0]);
    EXPECT_EQ(oid.file[1], first.file[1]);
    // Closed without a store: an originator id is drawn when the note is created, and one that
    // went unused is still not given again.
    QDBNoteClose(note);
  }
  QDBNote note = NewNote();
  // Each store adds one to the sequence, including the second, which has nothing changed. The
  // count is 2 both in the open note and after reading it back.
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteIdentity oid{};
  QDBNoteGetInfo(note, QDB_NOTE_IDENTITY, &oid);
  EXPECT_EQ(oid.sequence, 2u);
  QDBNoteId id = id_of(note);
  QDBNoteClose(note);
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
  QDBNoteIdentity stored{};
  QDBNoteGetInfo(note, QDB_NOTE_IDENTITY, &stored);
  EXPECT_EQ(stored.sequence, 2u);
  EXPECT_EQ(stored.note[0], oid.note[0]);
  EXPECT_EQ(stored.note[1], oid.note[1]);
  QDBNoteClose(note);
  // A database made again under the same name does not hand out its predecessor's ids.
  QDBDbClose(db_);
  // TRUE lets the create replace the existing file. Ids numbered afresh from a fixed start would
  // now repeat the first ones in seen.
  ASSERT_EQ(QDBDbCreate(Path("main.qdb").c_str(), QDB_DBCLASS_ORDINARY, TRUE), NOERROR);
  ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
  note = NewNote();
  QDBNoteGetInfo(note, QDB_NOTE_IDENTITY, &oid);
  EXPECT_EQ(seen.count({oid.note[0], oid.note[1]}), 0u);
  QDBNoteClose(note);
}

TEST_F(DbNoteTest, ACopyBecomesANewNoteOfAnotherDatabase) {
  QDBNote source = NewNote();
  SetText(source, "Subject", "original");
  double n = 7;
  QDBItemSetNumber(source, "WQMsgStatus", &n);
  ASSERT_EQ(QDBNoteUpdate(source, 0), NOERROR);
  QDBDatabase other = OpenNew("other.qdb");
  QDBNote copy = 0;
  ASSERT_EQ(QDBNoteCopy(source, &copy), NOERROR);
  QDBNoteIdentity oid{};
  // The copy would otherwise carry the identity of its source. The new one comes from the database
  // that will hold the copy.
  ASSERT_EQ(QDBDbNewIdentity(other, &oid), NOERROR);
  QDBNoteId none = 0;
  ASSERT_EQ(QDBNoteSetInfo(copy, QDB_NOTE_IDENTITY, &oid), NOERROR);
  // An id of 0 makes the next store create a note instead of updating the one with the source's
  // id, and the database set after it decides where that store goes.
  ASSERT_EQ(QDBNoteSetInfo(copy, QDB_NOTE_ID, &none), NOERROR);
  ASSERT_EQ(QDBNoteSetInfo(copy, QDB_NOTE_DATABASE, &other), NOERROR);
  SetText(copy, "Subject", "copy");
  ASSERT_EQ(QDBNoteUpdate(copy, 0), NOERROR);
  QDBNoteId copy_id = id_of(copy);
  QDBNoteClose(copy);
  QDBNote reopened = 0;
  ASSERT_EQ(QDBNoteOpen(other, copy_id, 0, &reopened), NOERROR);
  EXPECT_EQ(GetText(reopened, "Subject"), "copy");
  i32 status = 0;
  ASSERT_EQ(QDBItemGetLong(reopened, "WQMsgStatus", &status), NOERROR);
  // This item was not touched after the copy, so it shows that the items came along, while
  // "Subject" shows that the copy can change by itself.
  EXPECT_EQ(status, 7);
  QDBNoteIdentity stored{};
  QDBNoteGetInfo(reopened, QDB_NOTE_IDENTITY, &stored);
  EXPECT_EQ(stored.note[0], oid.note[0]);
  QDBNoteClose(reopened);
  // The source is untouched.
  EXPECT_EQ(GetText(source, "Subject"), "original");
  // The source is checked in its open handle and in the file, because the copy could have shared
  // either.
  ASSERT_EQ(QDBNoteOpen(db_, id_of(source), 0, &reopened), NOERROR);
  EXPECT_EQ(GetText(reopened, "Subject"), "original");
  QDBNoteClose(reopened);
  QDBNoteClose(source);
}

TEST_F(DbNoteTest, ClassFlagsAndSpecialNotes) {
  QDBNoteId icon_id = 0;
  // Before any icon note exists, the lookup by index and the open by the special id must both
  // report that there is none.
  EXPECT_EQ(QDBDbGetSpecialNoteID(db_, QDB_SPECIAL_INDEX | QDB_CLASS_ICON, &icon_id),
            ERR_NO_SPECIAL_NOTE);
  QDBNote note = 0;
  EXPECT_EQ(QDBNoteOpen(db_, QDB_NOTE_ICON, 0, &note), ERR_NO_SPECIAL_NOTE);
  QDBNote icon = NewNote();
  u16 flags = 0x0A00;
  // The class alone makes this the icon note: storing it fills the index, with no call to
  // QDBDbSetSpecialNoteID.
  ASSERT_EQ(QDBNoteSetInfo(icon, QDB_NOTE_CLASS, &QDB_CLASS_ICON), NOERROR);
  ASSERT_EQ(QDBNoteSetInfo(icon, QDB_NOTE_FLAGS, &flags), NOERROR);
  QDBNoteId stored_icon = StoreAndClose(icon);
  ASSERT_EQ(QDBDbGetSpecialNoteID(db_, QDB_SPECIAL_INDEX | QDB_CLASS_ICON, &icon_id), NOERROR);
  EXPECT_EQ(icon_id, stored_icon);
  ASSERT_EQ(QDBNoteOpen(db_, QDB_NOTE_ICON, 0, &note), NOERROR);
  u16 cls = 0;
  QDBNoteGetInfo(note, QDB_NOTE_CLASS, &cls);
  QDBNoteGetInfo(note, QDB_NOTE_FLAGS, &flags);
  EXPECT_EQ(cls, QDB_CLASS_ICON);
  EXPECT_EQ(flags, 0x0A00);
  QDBNoteClose(note);

  QDBNoteId form = StoreDocument("form");
  // The other way to fill an index: an ordinary document is named as the form. 0x8004 in the calls
  // below addresses this same entry.
  ASSERT_EQ(QDBDbSetSpecialNoteID(db_, QDB_SPECIAL_INDEX | QDB_CLASS_FORM, form), NOERROR);
  QDBNoteId found = 0;
  ASSERT_EQ(QDBDbGetSpecialNoteID(db_, 0x8004, &found), NOERROR);
  EXPECT_EQ(found, form);
  // Only an existing note can be named. The next lookup fails because the form was deleted, which
  // empties the index.
  EXPECT_EQ(QDBDbSetSpecialNoteID(db_, 0x8004, 99999), ERR_INVALID_NOTE);
  ASSERT_EQ(QDBNoteDelete(db_, form, 0), NOERROR);
  EXPECT_EQ(QDBDbGetSpecialNoteID(db_, 0x8004, &found), ERR_NO_SPECIAL_NOTE);
  // Design changes move the design time; document changes only the data time.
  TIMEDATE data1, design1, data2, design2;
  QDBDbModifiedTime(db_, &data1, &design1);
  // A plain document store between the two readings must move the first time and leave the design
  // time equal.
  StoreDocument("doc");
  QDBDbModifiedTime(db_, &data2, &design2);
  EXPECT_GT(TimeCompare(&data2, &data1), 0);
  EXPECT_EQ(TimeCompare(&design2, &design1), 0);
}

TEST_F(DbNoteTest, IdTablesAreSortedSetsThatScanWhileChanging) {
  QDBIdTable t = 0;
  ASSERT_EQ(QDBIdTableCreate(&t), NOERROR);
  QBOOL added = FALSE;
  for (QDBNoteId id : {30u, 10u, 20u}) ASSERT_EQ(QDBIdTableInsert(t, id, &added), NOERROR);
  // Inserting an id that is present succeeds and changes nothing; added is what tells the two
  // outcomes apart.
  ASSERT_EQ(QDBIdTableInsert(t, 20, &added), NOERROR);
  EXPECT_FALSE(added);
  EXPECT_EQ(QDBIdTableCount(t), 3u);
  std::vector<QDBNoteId> seen;
  QDBNoteId id = 0;
  // TRUE starts the scan, and FALSE goes on from the id passed in. As the position is an id and
  // not an index, inserting or deleting on the way does not upset it.
  for (QBOOL more = QDBIdTableScan(t, TRUE, &id); more; more = QDBIdTableScan(t, FALSE, &id)) {
    seen.push_back(id);
    // Changed while the scan stands on 10: 25 lies ahead and is still met, 30 is gone before it is
    // reached, so the result is 10, 20, 25.
    if (id == 10) {
      QDBIdTableInsert(t, 25, nullptr);
      QDBIdTableDelete(t, 30, nullptr);
    }
  }
  EXPECT_EQ(seen, (std::vector<QDBNoteId>{10, 20, 25}));
  // Starts as TRUE, so the FALSE below must have been written by the call.
  QBOOL found = TRUE;
  ASSERT_EQ(QDBIdTableDelete(t, 99, &found), NOERROR);
  EXPECT_FALSE(found);
  EXPECT_TRUE(QDBIdTableIsPresent(t, 25));
  ASSERT_EQ(QDBIdTableDestroy(t), NOERROR);
  EXPECT_EQ(QDBIdTableDestroy(t), ERR_BAD_HANDLE);
  EXPECT_EQ(QDBIdTableInsert(t, 1, nullptr), ERR_BAD_HANDLE);
}

TEST_F(DbNoteTest, StampingIsAllOrNothing) {
  QDBNoteId a = StoreDocument("a");
  QDBNoteId b = StoreDocument("b");
  QDBNoteId gone = StoreDocument("gone");
  ASSERT_EQ(QDBNoteDelete(db_, gone, 0), NOERROR);
  QDBIdTable t = 0;
  QDBIdTableCreate(&t);
  QDBIdTableInsert(t, a, nullptr);
  QDBIdTableInsert(t, b, nullptr);
  double one = 1;
  ASSERT_EQ(QDBDbStampNotes(db_, t, "WQMsgStatus", QDB_TYPE_NUMBER, &one, sizeof one), NOERROR);
  double fourteen = 14;
  // gone has the highest of the three ids, so a stamp working in id order would have changed a and
  // b before it met the deleted note. Both must still read 1 afterwards, not 14.
  QDBIdTableInsert(t, gone, nullptr);
  EXPECT_EQ(QDBDbStampNotes(db_, t, "WQMsgStatus", QDB_TYPE_NUMBER, &fourteen, sizeof fourteen),
            ERR_DELETED_NOTE);
  for (QDBNoteId id : {a, b}) {
    QDBNote note = 0;
    ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
    double v = 0;
    ASSERT_EQ(QDBItemGetNumber(note, "WQMsgStatus", &v), NOERROR);
    EXPECT_EQ(v, 1) << id;
    EXPECT_EQ(GetText(note, "Subject"), id == a ? "a" : "b");
    QDBNoteClose(note);
  }
  QDBIdTableDestroy(t);
}

// The item rows of a note as the file holds them: "rowid:name=value" in seq order.
std::vector<std::pair<std::int64_t, std::string>> item_rows(const std::string& path, QDBNoteId id) {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  sqlite3* db = nullptr;
  // A second, read-only connection beside the library's own, so the rows seen are those in the
  // file and not the library's view of them. If the query cannot be prepared the result is empty,
  // which the callers' size checks catch.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  // The key holds the note id above its low 31 bits and the item's sequence within them. For note
  // 5 and sequence 2 it is 5 * 2^31 + 2 = 10737418242, and the shift gives back 5. Ordering by key
  // is thus the item order within the note.
  if (sqlite3_prepare_v2(db,
                         "SELECT rowid, name, value FROM items WHERE key >> 31 = ?1 ORDER BY key",
                         -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(s, 1, id);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* v = static_cast<const char*>(sqlite3_column_blob(s, 2));
      // SQLite returns a null pointer for a blob of zero length, and a std::string must not be
      // built from null, hence the empty literal.
      rows.emplace_back(sqlite3_column_int64(s, 0),
                        std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 1))) +
                            "=" + std::string(v != nullptr ? v : "", sqlite3_column_bytes(s, 2)));
    }
  }
  // Finalized before the close, since sqlite3_close refuses a connection that still has
  // statements.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// The items as the library gives them, in the same "name=value" form as item_rows, so one expected
// list can serve for both. The type word at the start of each value is skipped.
std::vector<std::string> item_texts(QDBNote note) {
  std::vector<std::string> out;
  QDBItemBlock item{};
  for (QSTATUS st = QDBItemFirst(note, &item); st == NOERROR; st = QDBItemNext(note, item, &item)) {
    char name[64] = {};
    u16 type = 0;
    QDBItemBlock value{};
    u32 length = 0;
    QDBItemQuery(note, item, name, sizeof name, nullptr, &type, &value, &length);
    const auto* p = static_cast<const char*>(OSLockBlock(value));
    out.push_back(std::string(name) + "=" + std::string(p + 2, length - 2));
  }
  return out;
}

TEST_F(DbNoteTest, AStoreAgainWritesOnlyTheItemsThatChanged) {
  // Rows are compared by position: same_row[i] demands that the row at place i kept its rowid and
  // content. Deleting the first item moves the others up one place, so no row is expected to stay,
  // whereas deleting from the end leaves the rest as they were.
  struct Case {
    const char* what;
    void (*change)(QDBNote);
    std::vector<std::string> expected;
    std::vector<bool> same_row;  // per expected item: its row is the one stored first
  };
  const Case cases[] = {
      {"one value changed", [](QDBNote n) { SetText(n, "C", "c2"); },  // moves C to the end
       {"A=a", "B=b", "D=d", "C=c2"}, {true, true, false, false}},
      {"nothing changed", [](QDBNote) {}, {"A=a", "B=b", "C=c", "D=d"}, {true, true, true, true}},
      {"an item added", [](QDBNote n) { QDBItemAppend(n, 0, "E", QDB_TYPE_TEXT, "e", 1); },
       {"A=a", "B=b", "C=c", "D=d", "E=e"}, {true, true, true, true, false}},
      {"the last items deleted", [](QDBNote n) { QDBItemDelete(n, "D"); QDBItemDelete(n, "C"); },
       {"A=a", "B=b"}, {true, true}},
      {"the first item deleted", [](QDBNote n) { QDBItemDelete(n, "A"); },
       {"B=b", "C=c", "D=d"}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QDBNote note = NewNote();
    for (const char* name : {"A", "B", "C", "D"}) {
      // "A" gives "a", "B" gives "b", and so on, so the stored rows read A=a to D=d.
      std::string value(1, static_cast<char>(name[0] - 'A' + 'a'));
      ASSERT_EQ(QDBItemAppend(note, 0, name, QDB_TYPE_TEXT, value.data(), 1), NOERROR);
    }
    const QDBNoteId id = StoreAndClose(note);
    const auto before = item_rows(Path("main.qdb"), id);
    ASSERT_EQ(before.size(), 4u);
    ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
    c.change(note);
    ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
    QDBNoteClose(note);
    // Opened again so that the items come from the file and not from the handle that changed them.
    ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
    EXPECT_EQ(item_texts(note), c.expected);
    QDBNoteClose(note);
    const auto after = item_rows(Path("main.qdb"), id);
    ASSERT_EQ(after.size(), c.expected.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].second, c.expected[i]) << i;
      // The rowid is what shows a rewrite: a row deleted and inserted again could hold equal
      // content under another rowid. The bound covers an added item, which has no earlier row.
      const bool same = i < before.size() && before[i].first == after[i].first &&
                        before[i].second == after[i].second;
      // Only the unchanged rows are checked here. A false entry in same_row makes no demand, so a
      // store that reuses such a row passes too.
      if (c.same_row[i]) {
        EXPECT_TRUE(same) << "item " << i << " was written again";
      }
    }
  }
  // Closed before the integrity check, so that the file is examined as the library leaves it.
  QDBDbClose(db_);
  db_ = 0;
  EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
}

// Item rows go in by statements of several rows: every count, new or added past the rows a
// stored note had, keeps each item at its place with its name, lower-case name and value.
TEST_F(DbNoteTest, NotesOfAnyNumberOfItemsKeepEveryItemInItsPlace) {
  // When then is the larger number items are appended, otherwise they are deleted from the end, so
  // the note ends with exactly then items.
  struct Case {
    std::size_t first, then;  // items when stored new, and when stored again
  };
  // Starts with a note of no items, and goes on to counts on both sides of 32 and 64, small and
  // large growth, and one shrink from 70 to 5.
  const Case cases[] = {{0, 1}, {1, 3}, {3, 40}, {32, 33}, {33, 70}, {70, 5}, {63, 64}};
  // Appends Item<from> up to but not including Item<to>, so a second call with from set to the old
  // count continues the numbering without a gap.
  const auto fill = [](QDBNote note, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const std::string name = "Item" + std::to_string(i);
      const std::string value = "v" + std::to_string(i);
      ASSERT_EQ(QDBItemAppend(note, 0, name.c_str(), QDB_TYPE_TEXT, value.data(),
                              static_cast<u32>(value.size())),
                NOERROR);
    }
  };
  const auto expected = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back("Item" + std::to_string(i) + "=v" + std::to_string(i));
    }
    return out;
  };
  std::vector<std::pair<QDBNoteId, std::size_t>> stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.then));
    QDBNote note = NewNote();
    fill(note, 0, c.first);
    const QDBNoteId id = StoreAndClose(note);
    ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
    EXPECT_EQ(item_texts(note), expected(c.first));
    if (c.then > c.first) {
      fill(note, c.first, c.then);
    } else {
      // For 70 then 5 this removes Item5 to Item69, 65 items, and leaves Item0 to Item4 at their
      // places.
      for (std::size_t i = c.then; i < c.first; ++i) {
        ASSERT_EQ(QDBItemDelete(note, ("Item" + std::to_string(i)).c_str()), NOERROR);
      }
    }
    ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
    QDBNoteClose(note);
    ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
    EXPECT_EQ(item_texts(note), expected(c.then));
    QDBNoteClose(note);
    std::vector<std::string> rows;
    // Compared once more from the raw rows: a row left over from the longer note, or two rows in
    // the wrong order, would show here.
    for (const auto& row : item_rows(Path("main.qdb"), id)) rows.push_back(row.second);
    EXPECT_EQ(rows, expected(c.then));
    stored.emplace_back(id, c.then);
  }
  QDBDbClose(db_);
  db_ = 0;
  // Searches compare names by the stored lower-case name.
  sqlite3* file = nullptr;
  ASSERT_EQ(sqlite3_open_v2(Path("main.qdb").c_str(), &file, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  // Counts the mismatches over all notes of the file, so one query covers the whole table.
  // SQLite's built-in lower() folds ASCII letters, which is enough for the names used here.
  ASSERT_EQ(sqlite3_prepare_v2(file, "SELECT count(*) FROM items WHERE name_lower != lower(name)",
                               -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(s, 0), 0);
  sqlite3_finalize(s);
  sqlite3_close(file);
  EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
}

// A stamp changes the stored note as a store of it with the item replaced would (its
// sequence moves on, so a handle opened before conflicts), and writes only that row.
TEST_F(DbNoteTest, AStampReplacesTheFirstItemOfItsNameAndWritesThatRowAlone) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> items;
    std::vector<std::string> expected;
    std::vector<bool> same_row;  // per expected item: its row is the one stored first
  };
  // The stamped item takes the place of the first of its name and the spelling of the stamp, so
  // "s" becomes "S". In the last row the second S is dropped, and since it stood at the end, B
  // keeps its place and its row.
  const Case cases[] = {
      {"one of the name", {{"A", "a"}, {"S", "s"}, {"B", "b"}}, {"A=a", "S=x", "B=b"},
       {true, false, true}},
      {"the name in another case", {{"A", "a"}, {"s", "s"}, {"B", "b"}}, {"A=a", "S=x", "B=b"},
       {true, false, true}},
      {"none of the name", {{"A", "a"}, {"B", "b"}}, {"A=a", "B=b", "S=x"}, {true, true, false}},
      {"two of the name", {{"A", "a"}, {"S", "1"}, {"B", "b"}, {"S", "2"}}, {"A=a", "S=x", "B=b"},
       {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QDBNote note = NewNote();
    for (const auto& [name, value] : c.items) {
      ASSERT_EQ(QDBItemAppend(note, 0, name, QDB_TYPE_TEXT, value, 1), NOERROR);
    }
    const QDBNoteId id = StoreAndClose(note);
    const auto before = item_rows(Path("main.qdb"), id);
    QDBNote opened = 0;
    // Opened before the stamp, to serve both as the stale handle and as the source of the earlier
    // sequence and time.
    ASSERT_EQ(QDBNoteOpen(db_, id, 0, &opened), NOERROR);
    QDBNoteIdentity oid_before{};
    QDBNoteGetInfo(opened, QDB_NOTE_IDENTITY, &oid_before);
    QDBIdTable t = 0;
    QDBIdTableCreate(&t);
    QDBIdTableInsert(t, id, nullptr);
    ASSERT_EQ(QDBDbStampNotes(db_, t, "S", QDB_TYPE_TEXT, "x", 1), NOERROR);
    QDBIdTableDestroy(t);
    // The stamp counts as a store by someone else, so an older handle cannot overwrite it
    // unnoticed.
    EXPECT_EQ(QDBNoteUpdate(opened, 0), ERR_NOTE_CONFLICT);
    QDBNoteClose(opened);

    ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
    EXPECT_EQ(item_texts(note), c.expected);
    QDBNoteIdentity oid{};
    QDBNoteGetInfo(note, QDB_NOTE_IDENTITY, &oid);
    EXPECT_EQ(oid.sequence, oid_before.sequence + 1);
    EXPECT_GT(TimeCompare(&oid.sequence_time, &oid_before.sequence_time), 0);
    QDBItemBlock item{};
    u16 flags = 0;
    ASSERT_EQ(QDBItemInfo(note, "S", &item, nullptr, nullptr, nullptr), NOERROR);
    ASSERT_EQ(QDBItemQuery(note, item, nullptr, 0, &flags, nullptr, nullptr, nullptr), NOERROR);
    // The items were appended with no flags, so the summary flag comes from the stamp, which lets
    // the summary scan find the stamped item.
    EXPECT_EQ(flags, QDB_ITEM_SUMMARY);
    QDBNoteClose(note);
    const auto after = item_rows(Path("main.qdb"), id);
    ASSERT_EQ(after.size(), c.expected.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (c.same_row[i]) {
        // Each pair holds the rowid and the content, so equality means the row was left alone.
        EXPECT_TRUE(i < before.size() && before[i] == after[i])
            << "item " << i << " was written again";
      }
    }
  }
  QDBDbClose(db_);
  db_ = 0;
  EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
}

TEST_F(DbNoteTest, SeveralNotesAreStoredInOneTransactionOrNotAtAll) {
  const QDBNoteId a = StoreDocument("a");
  const QDBNoteId b = StoreDocument("b");
  QDBNote notes[2] = {};
  ASSERT_EQ(QDBNoteOpen(db_, a, 0, &notes[0]), NOERROR);
  ASSERT_EQ(QDBNoteOpen(db_, b, 0, &notes[1]), NOERROR);
  SetText(notes[0], "Subject", "a2");
  SetText(notes[1], "Subject", "b2");
  // b stored by another handle meanwhile: the pair is refused as a whole.
  QDBNote other = 0;
  // Only b is made stale. a has no conflict of its own, which makes it the note to watch.
  ASSERT_EQ(QDBNoteOpen(db_, b, 0, &other), NOERROR);
  SetText(other, "Subject", "other");
  ASSERT_EQ(QDBNoteUpdate(other, 0), NOERROR);
  QDBNoteClose(other);
  EXPECT_EQ(QDBNoteUpdateSeveral(notes, 2, 0), ERR_NOTE_CONFLICT);
  QDBNote check = 0;
  ASSERT_EQ(QDBNoteOpen(db_, a, 0, &check), NOERROR);
  // notes[0] comes first in the array, so stores made one after the other would have written "a2"
  // before meeting the conflict on b.
  EXPECT_EQ(GetText(check, "Subject"), "a");
  QDBNoteClose(check);
  // The notes in memory are as they were: the same pair stores once forced.
  ASSERT_EQ(QDBNoteUpdateSeveral(notes, 2, QDB_STORE_FORCE), NOERROR);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(QDBNoteOpen(db_, i == 0 ? a : b, 0, &check), NOERROR);
    EXPECT_EQ(GetText(check, "Subject"), i == 0 ? "a2" : "b2");
    QDBNoteClose(check);
  }
  // Their own stores are no conflict afterwards.
  SetText(notes[0], "Subject", "a3");
  EXPECT_EQ(QDBNoteUpdateSeveral(notes, 2, 0), NOERROR);
  QDBNoteClose(notes[0]);
  QDBNoteClose(notes[1]);
  // Notes of two databases are never stored together.
  QDBDatabase second = OpenNew("second.qdb");
  QDBNote mixed[2] = {NewNote(), NewNote(second)};
  EXPECT_EQ(QDBNoteUpdateSeveral(mixed, 2, 0), ERR_BAD_ARGUMENT);
  // The first note does belong to the fixture's database, yet it must not have been stored on its
  // own: its id is still 0.
  EXPECT_EQ(id_of(mixed[0]), 0u);
  QDBNoteClose(mixed[0]);
  QDBNoteClose(mixed[1]);
  QDBDbClose(second);
}

// Passed to log_note as its context. A stop_after of 0 lets the scan run to its end, because the
// comparison is made after an id has been added and the size is then at least 1.
struct ScanLog {
  QDBDatabase db;
  std::vector<QDBNoteId> ids;
  std::vector<std::string> statuses;
  std::size_t stop_after;
};

// Records the id and status of each note scanned, "-" standing for a missing status, and checks
// that items without the summary flag are not shown.
QSTATUS log_note(void* ctx, const QDBSummary* note) {
  auto* log = static_cast<ScanLog*>(ctx);
  log->ids.push_back(note->id);
  // Looked up in lower case although the item was appended as "WQMsgStatus". Its data comes
  // without the type word, so "6" is one byte long.
  const QDBSummaryItem* status = QDBSummaryFind(note, "wqmsgstatus");
  log->statuses.push_back(
      status == nullptr ? "-"
                        : std::string(reinterpret_cast<const char*>(status->data), status->length));
  EXPECT_EQ(QDBSummaryFind(note, "Hidden"), nullptr);
  // A callback may open the note it is told about.
  QDBNote open = 0;
  EXPECT_EQ(QDBNoteOpen(log->db, note->id, 0, &open), NOERROR);
  QDBNoteClose(open);
  // Any status other than NOERROR ends the scan and becomes its result, so 528 merely has to come
  // back unchanged from QDBDbScanSummary.
  return log->ids.size() == log->stop_after ? 528 : NOERROR;
}

TEST_F(DbNoteTest, SummaryScanGivesDocumentsInIdOrderWithSummaryItemsOnly) {
  std::vector<QDBNoteId> docs;
  for (const char* status : {"6", "7", "", "8"}) {
    QDBNote note = NewNote();
    // The empty string stands for a note without the item, which the log shows as "-".
    if (*status != 0) QDBItemAppend(note, QDB_ITEM_SUMMARY, "WQMsgStatus", QDB_TYPE_TEXT, status, 1);
    QDBItemAppend(note, 0, "Hidden", QDB_TYPE_TEXT, "h", 1);
    docs.push_back(StoreAndClose(note));
  }
  QDBNote form = NewNote();
  QDBNoteSetInfo(form, QDB_NOTE_CLASS, &QDB_CLASS_FORM);
  StoreAndClose(form);
  // Removes the note with status "7". With the form left out by its class, three of the five notes
  // stored remain for the scan.
  ASSERT_EQ(QDBNoteDelete(db_, docs[1], 0), NOERROR);
  ScanLog log{db_, {}, {}, 0};
  ASSERT_EQ(QDBDbScanSummary(db_, QDB_CLASS_DOCUMENT, log_note, &log), NOERROR);
  EXPECT_EQ(log.ids, (std::vector<QDBNoteId>{docs[0], docs[2], docs[3]}));
  EXPECT_EQ(log.statuses, (std::vector<std::string>{"6", "-", "8"}));
  // Stops at the second of three documents, so an ignored callback status would show as a third
  // id.
  ScanLog stop{db_, {}, {}, 2};
  EXPECT_EQ(QDBDbScanSummary(db_, QDB_CLASS_DOCUMENT, log_note, &stop), 528);
  EXPECT_EQ(stop.ids.size(), 2u);
}

}  // namespace
