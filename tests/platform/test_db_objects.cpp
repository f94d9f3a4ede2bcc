// Database objects, the $FILE record, attachments, and objects of copied notes.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/platform/test_db_fixture.h"

namespace {

using DbObjectTest = DbTest;

// Binary mode keeps the bytes as they are, so the result can be compared with what was attached. A
// file that cannot be opened reads as an empty string.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bytes depend only on n and seed, so a test can build the expected contents again instead of
// keeping them. With seed 1 the first three are 7 >> 3 = 0, 138 >> 3 = 17 and 269 >> 3 = 33.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return s;
}

// The file names and object ids of a note's $FILE items, in order.
std::vector<std::pair<std::string, u32>> files_of(QDBNote note) {
  std::vector<std::pair<std::string, u32>> out;
  QDBItemBlock item, value;
  u32 len = 0;
  // The item just found is passed back in as the place to go on from, and the same variable takes
  // the next one. Any status but NOERROR ends the walk.
  for (QSTATUS st = QDBItemInfo(note, "$FILE", &item, nullptr, &value, &len); st == NOERROR;
       st = QDBItemInfoNext(note, item, "$FILE", &item, nullptr, &value, &len)) {
    QDBFileRecord rec;
    const char* name = nullptr;
    EXPECT_EQ(QDBFileObjectDecode(OSLockBlock(value), len, &rec, &name, nullptr), NOERROR);
    // The name is cut by the length in the record, as the decoder hands back a pointer and a
    // separate length.
    out.emplace_back(std::string(name, rec.file_name_length), rec.object_id);
  }
  return out;
}

// Finds the first $FILE item with this name and returns the contents of its object. Failures come
// back as text in angle brackets, so that a comparison with the expected bytes fails and prints
// the reason.
std::string extract(DbTest& t, QDBNote note, const char* file_name) {
  QDBItemBlock item, value;
  u32 len = 0;
  for (QSTATUS st = QDBItemInfo(note, "$FILE", &item, nullptr, &value, &len); st == NOERROR;
       st = QDBItemInfoNext(note, item, "$FILE", &item, nullptr, &value, &len)) {
    if (QDBFileObjectNameIs(OSLockBlock(value), len, file_name,
                            static_cast<u16>(std::strlen(file_name)))) {
      // Every call extracts to this same path, so the bytes are read back before returning and no
      // caller depends on the file afterwards.
      std::string out = t.Path("extracted");
      QSTATUS st2 = QDBNoteExtractFile(note, item, out.c_str());
      return st2 == NOERROR ? file_text(out) : "<status " + std::to_string(st2) + ">";
    }
  }
  return "<no such file>";
}

// Reads and writes share one table of ranges, as both must refuse the same ones. The object is
// then freed to check that its id is dead from there on.
TEST_F(DbObjectTest, ObjectsAreWrittenAndReadInsideTheirBounds) {
  u32 id = 0;
  ASSERT_EQ(QDBDbAllocObject(db_, 1000, 1, 0, &id), NOERROR);
  // Fills bytes 990 to 999, the last ten of the object.
  ASSERT_EQ(QDBDbWriteObject(db_, id, 990, "0123456789", 10), NOERROR);
  // A range may touch the end but not pass it: 995 + 10 = 1005 is refused, while zero bytes at
  // 1000 are accepted. In 32 bits 0xFFFFFFF0 + 0x20 wraps round to 0x10, so a bounds check on the
  // wrapped sum would let that row through.
  const struct {
    u32 offset;
    u32 length;
    QSTATUS expect;
  } ranges[] = {{995, 10, ERR_OBJECT_RANGE},
                {1000, 1, ERR_OBJECT_RANGE},
                {0xFFFFFFF0, 0x20, ERR_OBJECT_RANGE},
                {1000, 0, NOERROR},
                {0, 1000, NOERROR}};
  std::vector<char> buf(1000);
  for (const auto& r : ranges) {
    EXPECT_EQ(QDBDbWriteObject(db_, id, r.offset, buf.data(), r.length), r.expect) << r.offset;
    EXPECT_EQ(QDBDbReadObjectInto(db_, id, r.offset, buf.data(), r.length), r.expect) << r.offset;
  }
  // The last row of the table wrote 1000 zeros over the whole object, digits included, so they are
  // written again before the read below.
  ASSERT_EQ(QDBDbWriteObject(db_, id, 990, "0123456789", 10), NOERROR);
  MEMID block = 0;
  // Offset 992 is two bytes into the digits, and eight bytes from there end exactly at the
  // object's end.
  ASSERT_EQ(QDBDbReadObject(db_, id, 992, 8, &block), NOERROR);
  EXPECT_EQ(std::string(static_cast<const char*>(OSLockObject(block)), 8), "23456789");
  // This form of read returns a memory block that the caller must unlock and free;
  // QDBDbReadObjectInto fills the caller's own buffer instead.
  OSUnlockObject(block);
  OSMemFree(block);
  u32 size = 0;
  u16 cls = 0;
  ASSERT_EQ(QDBDbGetObjectSize(db_, id, &size, &cls, nullptr), NOERROR);
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(cls, 1);
  ASSERT_EQ(QDBDbFreeObject(db_, id), NOERROR);
  EXPECT_EQ(QDBDbReadObjectInto(db_, id, 0, buf.data(), 1), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(QDBDbFreeObject(db_, id), ERR_OBJECT_NOT_FOUND);
  u32 other = 0;
  // An object of zero bytes is valid and gets an id like any other.
  ASSERT_EQ(QDBDbAllocObject(db_, 0, 1, 0, &other), NOERROR);
  EXPECT_GT(other, id);  // object ids are not given twice either
}

// Encodes a record, decodes it and compares the fields, first without and then with the Macintosh
// part. In between, a value cut short, one of the wrong type and a buffer one byte too small must
// each be refused.
TEST_F(DbObjectTest, FileObjectRecordRoundTrips) {
  QDBFileRecord rec{};
  rec.object_id = 77;
  rec.file_size = 300000;
  rec.file_created = TIMEDATE{1, 2461000};
  rec.file_modified = TIMEDATE{2, 2461000};
  u8 plain[FileObjectValueSize(7, false)];
  u32 len = 0;
  ASSERT_EQ(QDBFileObjectEncode(&rec, "WQBody0", 7, nullptr, plain, sizeof plain, &len), NOERROR);
  // Two bytes of type, 36 of record, seven of name and one closing zero byte make 46.
  EXPECT_EQ(len, 2 + 36 + 7 + 1u);
  // The type word is stored low byte first.
  EXPECT_EQ(plain[0] | plain[1] << 8, QDB_TYPE_OBJECT);
  EXPECT_EQ(plain[len - 1], 0);
  QDBFileRecord back;
  const char* name = nullptr;
  ASSERT_EQ(QDBFileObjectDecode(plain, len, &back, &name, nullptr), NOERROR);
  EXPECT_EQ(back.object_id, 77u);
  EXPECT_EQ(back.file_size, 300000u);
  EXPECT_EQ(back.file_name_length, 7);
  EXPECT_EQ(back.file_modified.time, 2u);
  EXPECT_EQ(std::string(name, back.file_name_length), "WQBody0");
  EXPECT_TRUE(QDBFileObjectNameIs(plain, len, "WQBody0", 7));
  // Names match over their whole length, so neither a prefix of the stored name nor a longer name
  // that begins with it is accepted.
  EXPECT_FALSE(QDBFileObjectNameIs(plain, len, "WQBody", 6));
  EXPECT_FALSE(QDBFileObjectNameIs(plain, len, "WQBody01", 8));
  // 44 bytes hold the type, the record and only six of the seven name bytes the record announces.
  EXPECT_EQ(QDBFileObjectDecode(plain, 2 + 36 + 6, &back, &name, nullptr), ERR_ITEM_VALUE);
  // Read low byte first, these two bytes give type 0x0500, which is not the object type.
  u8 text[] = {0x00, 0x05, 'x'};
  EXPECT_EQ(QDBFileObjectDecode(text, sizeof text, &back, &name, nullptr), ERR_ITEM_TYPE);
  EXPECT_EQ(QDBFileObjectEncode(&rec, "WQBody0", 7, nullptr, plain, sizeof plain - 1, &len),
            ERR_BAD_ARGUMENT);

  rec.host_type = QDB_FILE_HOST_MACINTOSH;
  QDBMacFileRecord mac{{'T', 'T', 'X', 'T'}, {'t', 'e', 'x', 't'}, 100, 20, 0, 0};
  // Passing true makes room for the Macintosh record, which is encoded only when one is passed in.
  u8 macv[FileObjectValueSize(4, true)];
  ASSERT_EQ(QDBFileObjectEncode(&rec, "a.cp", 4, &mac, macv, sizeof macv, &len), NOERROR);
  QDBMacFileRecord got{};
  ASSERT_EQ(QDBFileObjectDecode(macv, len, &back, &name, &got), NOERROR);
  EXPECT_EQ(got.data_fork_length, 100u);
  EXPECT_EQ(got.resource_fork_length, 20u);
  // The creator is four characters with no terminator, so it is compared as raw bytes.
  EXPECT_EQ(std::memcmp(got.creator, "TTXT", 4), 0);
}

// Text and attachments are appended in turn, and the stored note must give its items back in that
// order. The two sizes make the object data cross the limits named beside them.
TEST_F(DbObjectTest, TwoBodiesAndTwoFilesKeepTheirOrderAndBytes) {
  std::string a = pattern(70000, 1);    // over 64 KB
  std::string b = pattern(1500000, 2);  // over the copy chunk
  std::ofstream(Path("a.bin"), std::ios::binary) << a;
  std::ofstream(Path("b.bin"), std::ios::binary) << b;
  QDBNote note = NewNote();
  QDBItemAppend(note, 2, "Body", QDB_TYPE_RICHTEXT, "first", 5);
  ASSERT_EQ(QDBNoteAttachFile(note, Path("a.bin").c_str(), "att1.bin"), NOERROR);
  QDBItemAppend(note, 2, "Body", QDB_TYPE_RICHTEXT, "second", 6);
  // With no name given, the item takes the last part of the path, which is checked below as
  // "b.bin".
  ASSERT_EQ(QDBNoteAttachFile(note, Path("b.bin").c_str(), nullptr), NOERROR);
  // A source file that cannot be read must leave no item behind: the reopened note is expected to
  // hold exactly the four appended before.
  EXPECT_EQ(QDBNoteAttachFile(note, Path("none.bin").c_str(), nullptr), ERR_FILE_IO);
  QDBNoteId id = StoreAndClose(note);
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
  std::vector<std::string> order;
  QDBItemBlock item;
  for (QSTATUS st = QDBItemFirst(note, &item); st == NOERROR; st = QDBItemNext(note, item, &item)) {
    char name[16];
    QDBItemQuery(note, item, name, sizeof name, nullptr, nullptr, nullptr, nullptr);
    order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Body", "$FILE", "Body", "$FILE"}));
  auto files = files_of(note);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].first, "att1.bin");
  EXPECT_EQ(files[1].first, "b.bin");
  EXPECT_EQ(extract(*this, note, "att1.bin"), a);
  EXPECT_EQ(extract(*this, note, "b.bin"), b);
  QDBNoteClose(note);
}

// Stores a note with two attachments, copies it and checks the files of the copy. The sizes and
// seeds in StoreWithFiles and ExpectFilesIntact must agree, since the expected bytes are generated
// anew for the check.
class DbCopyTest : public DbTest {
 protected:
  QDBNoteId StoreWithFiles() {
    std::ofstream(Path("one.bin"), std::ios::binary) << pattern(200000, 3);
    std::ofstream(Path("two.bin"), std::ios::binary) << pattern(5000, 4);
    QDBNote note = NewNote();
    QDBNoteAttachFile(note, Path("one.bin").c_str(), "WQBody0");
    QDBNoteAttachFile(note, Path("two.bin").c_str(), "WQBody1");
    return StoreAndClose(note);
  }
  // Copies a stored note into db as a new note, with an item changed before the store.
  QDBNoteId CopyInto(QDBNoteId source, QDBDatabase db) {
    QDBNote copy = CopyAsNew(source, db);
    SetText(copy, "Clone", "yes");
    return StoreAndClose(copy);
  }
  // Extraction reads the objects through the note's own $FILE items, so this fails if the copy
  // still names an object that went with the original.
  void ExpectFilesIntact(QDBDatabase db, QDBNoteId id) {
    QDBNote note = 0;
    ASSERT_EQ(QDBNoteOpen(db, id, 0, &note), NOERROR);
    EXPECT_EQ(extract(*this, note, "WQBody0"), pattern(200000, 3));
    EXPECT_EQ(extract(*this, note, "WQBody1"), pattern(5000, 4));
    QDBNoteClose(note);
  }
};

TEST_F(DbCopyTest, ACopyInTheSameDatabaseKeepsItsObjectsWhenTheOriginalGoes) {
  QDBNoteId original = StoreWithFiles();
  QDBNoteId copy = CopyInto(original, db_);
  QDBNote a = 0;
  QDBNote b = 0;
  QDBNoteOpen(db_, original, 0, &a);
  QDBNoteOpen(db_, copy, 0, &b);
  auto fa = files_of(a);
  auto fb = files_of(b);
  QDBNoteClose(a);
  QDBNoteClose(b);
  ASSERT_EQ(fb.size(), 2u);
  // Both notes are in one database, so different ids show that the copy was given objects of its
  // own and does not share the original's.
  EXPECT_NE(fa[0].second, fb[0].second);
  EXPECT_NE(fa[1].second, fb[1].second);
  ASSERT_EQ(QDBNoteDelete(db_, original, 0x200), NOERROR);
  // The original's objects went with it; the copy's are whole.
  EXPECT_EQ(QDBDbGetObjectSize(db_, fa[0].second, nullptr, nullptr, nullptr), ERR_OBJECT_NOT_FOUND);
  ExpectFilesIntact(db_, copy);
}

TEST_F(DbCopyTest, ACopyInAnotherDatabaseKeepsItsObjectsWhenTheOriginalGoes) {
  QDBNoteId original = StoreWithFiles();
  QDBDatabase other = OpenNew("other.qdb");
  QDBNoteId copy = CopyInto(original, other);
  ASSERT_EQ(QDBNoteDelete(db_, original, 0), NOERROR);
  // Closing and deleting the first database leaves the copy nothing to read from but its own file.
  // The handle is cleared because it no longer names an open database.
  QDBDbClose(db_);
  ASSERT_EQ(QDBDbDelete(Path("main.qdb").c_str()), NOERROR);
  db_ = 0;
  ExpectFilesIntact(other, copy);
}

// The ids are collected before anything is deleted, as the dropped item can no longer supply its
// own. The first file is dropped from the note and the second stays.
TEST_F(DbCopyTest, DroppingAFileItemFreesItsObjectAtTheNextStore) {
  QDBNoteId id = StoreWithFiles();
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
  auto files = files_of(note);
  // Freeing an object a stored note still refers to does not take it from the note.
  ASSERT_EQ(QDBDbFreeObject(db_, files[1].second), NOERROR);
  ASSERT_EQ(QDBDbGetObjectSize(db_, files[1].second, nullptr, nullptr, nullptr), NOERROR);
  QDBItemBlock item;
  // The lookup returns the first $FILE item, which is the one that names files[0].
  ASSERT_EQ(QDBItemInfo(note, "$FILE", &item, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(QDBItemDeleteByBlock(note, item), NOERROR);
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
  EXPECT_EQ(QDBDbGetObjectSize(db_, files[0].second, nullptr, nullptr, nullptr),
            ERR_OBJECT_NOT_FOUND);
  // The remaining item still names this object, so neither the earlier free nor the update may
  // remove it.
  EXPECT_EQ(QDBDbGetObjectSize(db_, files[1].second, nullptr, nullptr, nullptr), NOERROR);
}

// Both forks of a Macintosh file lie in one object, the data fork first and the resource fork
// straight after it. The lengths in the item's Macintosh record tell where one ends and the other
// begins: here bytes 0 to 2999 and 3000 to 3699.
TEST_F(DbObjectTest, MacintoshFilesExtractByFork) {
  std::string data = pattern(3000, 5);
  std::string rsrc = pattern(700, 6);
  u32 id = 0;
  ASSERT_EQ(QDBDbAllocObject(db_, 3700, 1, 0, &id), NOERROR);
  ASSERT_EQ(QDBDbWriteObject(db_, id, 0, data.data(), 3000), NOERROR);
  ASSERT_EQ(QDBDbWriteObject(db_, id, 3000, rsrc.data(), 700), NOERROR);
  QDBFileRecord rec{};
  rec.object_id = id;
  rec.host_type = QDB_FILE_HOST_MACINTOSH;
  rec.flags = 2;
  rec.file_size = 3700;
  QDBMacFileRecord mac{{'M', 'S', 'W', 'D'}, {'W', '8', 'B', 'N'}, 3000, 700, 0, 0};
  u8 value[FileObjectValueSize(6, true)];
  ASSERT_EQ(QDBFileObjectEncode(&rec, "doc.mw", 6, &mac, value, sizeof value, nullptr), NOERROR);
  QDBNote note = NewNote();
  // QDBItemAppend takes the type as an argument, so the encoded value is passed without its two
  // leading type bytes.
  ASSERT_EQ(QDBItemAppend(note, 3, "$FILE", QDB_TYPE_OBJECT, value + 2, sizeof value - 2), NOERROR);
  QDBNoteId stored = StoreAndClose(note);
  ASSERT_EQ(QDBNoteOpen(db_, stored, 0, &note), NOERROR);
  QDBItemBlock item;
  ASSERT_EQ(QDBItemInfo(note, "$FILE", &item, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(QDBNoteExtractFileExt(note, item, Path("d").c_str(), 0, FILE_FORK_DATA), NOERROR);
  ASSERT_EQ(QDBNoteExtractFileExt(note, item, Path("r").c_str(), 0, FILE_FORK_RESOURCE), NOERROR);
  EXPECT_EQ(file_text(Path("d")), data);
  EXPECT_EQ(file_text(Path("r")), rsrc);
  QDBNoteClose(note);
  // Fork lengths that claim more than the object holds are refused, not read past.
  mac.resource_fork_length = 7000;
  // The resource fork would now run from 3000 to 10000 in an object of 3700 bytes.
  ASSERT_EQ(QDBFileObjectEncode(&rec, "doc.mw", 6, &mac, value, sizeof value, nullptr), NOERROR);
  note = NewNote();
  QDBItemAppend(note, 3, "$FILE", QDB_TYPE_OBJECT, value + 2, sizeof value - 2);
  QDBItemInfo(note, "$FILE", &item, nullptr, nullptr, nullptr);
  EXPECT_EQ(QDBNoteExtractFileExt(note, item, Path("r2").c_str(), 0, FILE_FORK_RESOURCE),
            ERR_ITEM_VALUE);
  // The lengths must be checked before the output is made, so that a refused extraction leaves no
  // empty or partial file.
  EXPECT_FALSE(std::filesystem::exists(Path("r2")));
  QDBNoteClose(note);
}

}  // namespace

namespace {

// Appends a $FILE item naming an object, as the work queue's streams do.
void name_object(QDBNote note, const char* file_name, u32 id, u32 size) {
  QDBFileRecord rec{};
  rec.object_type = QDB_FILE_RECORD_FILE;
  rec.object_id = id;
  rec.file_size = size;
  // Has room for names of up to 16 characters. The encoder reports the bytes it really used in
  // len, and only those, less the type word, go into the item.
  u8 value[FileObjectValueSize(16, false)];
  u32 len = 0;
  const auto n = static_cast<u16>(std::strlen(file_name));
  ASSERT_EQ(QDBFileObjectEncode(&rec, file_name, n, nullptr, value, sizeof value, &len), NOERROR);
  ASSERT_EQ(QDBItemAppend(note, 0, "$FILE", QDB_TYPE_OBJECT, value + 2, len - 2), NOERROR);
}

}  // namespace

// An object made with its note is in the file exactly when the stored note names it: not
// before the store, not after a note closed unstored or a dropped object, and whole after.
TEST_F(DbObjectTest, AnObjectMadeWithItsNoteIsWrittenByTheNotesStore) {
  // The object is made from two buffers laid end to end: head fills bytes 0 to 4999 and tail 5000
  // to 11999.
  const std::string head = pattern(5000, 1);
  const std::string tail = pattern(7000, 2);
  char back[12000];

  QDBNote note = NewNote();
  u32 id = 0;
  // The id is handed out at once, before the object is in the file, because the $FILE item must
  // name it before the note is stored.
  ASSERT_EQ(QDBNoteCreateObject(note, head.data(), 5000, tail.data(), 7000, 0, 0, &id), NOERROR);
  EXPECT_NE(QDBDbReadObjectInto(db_, id, 0, back, 12000), NOERROR);  // not in the file yet
  u32 dropped = 0;
  // A second object of the same note is dropped again, to show that the store writes the first
  // without bringing this one back.
  ASSERT_EQ(QDBNoteCreateObject(note, head.data(), 100, nullptr, 0, 0, 0, &dropped), NOERROR);
  EXPECT_NE(dropped, id);
  EXPECT_EQ(QDBNoteDropObject(note, dropped), NOERROR);
  name_object(note, "WQBody0", id, 12000);
  const QDBNoteId stored = StoreAndClose(note);
  ASSERT_NE(stored, 0u);
  ASSERT_EQ(QDBDbReadObjectInto(db_, id, 0, back, 12000), NOERROR);
  EXPECT_EQ(std::string(back, 12000), head + tail);
  EXPECT_NE(QDBDbReadObjectInto(db_, dropped, 0, back, 100), NOERROR);

  // Deleting the note takes its object along, as for any object of a stored note.
  ASSERT_EQ(QDBNoteDelete(db_, stored, QDB_DELETE_NO_STUB), NOERROR);
  EXPECT_NE(QDBDbReadObjectInto(db_, id, 0, back, 12000), NOERROR);

  // A note closed unstored leaves nothing behind.
  QDBNote unstored = NewNote();
  u32 lost = 0;
  ASSERT_EQ(QDBNoteCreateObject(unstored, head.data(), 5000, nullptr, 0, 0, 0, &lost), NOERROR);
  QDBNoteClose(unstored);
  EXPECT_NE(QDBDbReadObjectInto(db_, lost, 0, back, 5000), NOERROR);
}

// A store that fails takes the note's new object back with it; the object stays with the note
// and the next store writes it.
TEST_F(DbObjectTest, AnObjectMadeWithItsNoteSurvivesAFailedStore) {
  // Two handles are opened on one stored note and theirs is updated first, so mine is out of date
  // and its plain update must fail with a conflict.
  QDBNote first = NewNote();
  SetText(first, "Subject", "one");
  const QDBNoteId id = StoreAndClose(first);
  QDBNote mine = 0;
  QDBNote theirs = 0;
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &mine), NOERROR);
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &theirs), NOERROR);
  SetText(theirs, "Subject", "two");
  ASSERT_EQ(QDBNoteUpdate(theirs, 0), NOERROR);
  QDBNoteClose(theirs);

  const std::string bytes = pattern(3000, 3);
  u32 object = 0;
  ASSERT_EQ(QDBNoteCreateObject(mine, bytes.data(), 3000, nullptr, 0, 0, 0, &object), NOERROR);
  name_object(mine, "WQBody0", object, 3000);
  EXPECT_EQ(QDBNoteUpdate(mine, 0), ERR_NOTE_CONFLICT);
  char back[3000];
  // The failed update must not leave the object in the file, where no stored note would name it.
  EXPECT_NE(QDBDbReadObjectInto(db_, object, 0, back, 3000), NOERROR);
  // The forced store goes through despite the conflict. The object is neither made nor named again
  // in between, so it must still be with the note under the same id.
  ASSERT_EQ(QDBNoteUpdate(mine, QDB_STORE_FORCE), NOERROR);
  QDBNoteClose(mine);
  ASSERT_EQ(QDBDbReadObjectInto(db_, object, 0, back, 3000), NOERROR);
  EXPECT_EQ(std::string(back, 3000), bytes);
}
