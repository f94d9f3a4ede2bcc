// Large objects kept in files beside the database: what readers see is the same as for objects
// in the file, every file goes with its object, and a writer killed at any point leaves either
// no note or a note whose object is whole.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/db/store_combine.h"
#include "tests/platform/test_db_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr u32 kBig = 64 * 1024;   // kept in a file
constexpr u32 kSmall = 4 * 1024;  // kept in the database

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return s;
}

void name_object(QDBNote note, const char* name, u32 id, u32 size) {
  QDBFileRecord rec{};
  rec.object_type = QDB_FILE_RECORD_FILE;
  rec.object_id = id;
  rec.file_size = size;
  u8 value[128];
  u32 length = 0;
  ASSERT_EQ(QDBFileObjectEncode(&rec, name, static_cast<u16>(std::strlen(name)), nullptr, value,
                                sizeof value, &length),
            NOERROR);
  ASSERT_EQ(QDBItemAppend(note, 0, "$FILE", QDB_TYPE_OBJECT, value + 2, length - 2), NOERROR);
}

std::string read_object(QDBDatabase db, u32 id, u32 size) {
  std::string back(size, 0);
  QSTATUS st = QDBDbReadObjectInto(db, id, 0, back.data(), size);
  return st == NOERROR ? back : "<status " + std::to_string(st) + ">";
}

// The object ids of a stored note's $FILE items.
std::vector<u32> objects_of(QDBDatabase db, QDBNoteId id) {
  std::vector<u32> out;
  QDBNote note = 0;
  EXPECT_EQ(QDBNoteOpen(db, id, 0, &note), NOERROR);
  QDBItemBlock item, value;
  u32 len = 0;
  for (QSTATUS st = QDBItemInfo(note, "$FILE", &item, nullptr, &value, &len); st == NOERROR;
       st = QDBItemInfoNext(note, item, "$FILE", &item, nullptr, &value, &len)) {
    QDBFileRecord rec;
    EXPECT_EQ(QDBFileObjectDecode(OSLockBlock(value), len, &rec, nullptr, nullptr), NOERROR);
    out.push_back(rec.object_id);
  }
  QDBNoteClose(note);
  return out;
}

class DbObjectFileTest : public DbTest {
 protected:
  // The files holding bytes (the empty ones are made ahead for objects to come).
  std::size_t FileCount(const std::string& db_name) {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(Path(db_name + ".objects"), ec)) {
      if (fs::file_size(e.path()) > 0) ++n;
    }
    return n;
  }
  // A note with a big object made with it, a big one made beforehand and a small one.
  QDBNoteId StoreThree(u32 ids[3]) {
    QDBNote note = NewNote();
    SetText(note, "Subject", "three");
    const std::string a = pattern(kBig, 1);
    EXPECT_EQ(QDBNoteCreateObject(note, a.data(), kBig / 2, a.data() + kBig / 2, kBig / 2, 0, 0,
                                  &ids[0]),
              NOERROR);
    const std::string b = pattern(20000, 2);
    EXPECT_EQ(QDBDbCreateObject(db_, b.data(), 20000, nullptr, 0, 0, 0, &ids[1]), NOERROR);
    const std::string c = pattern(kSmall, 3);
    EXPECT_EQ(QDBNoteCreateObject(note, c.data(), kSmall, nullptr, 0, 0, 0, &ids[2]), NOERROR);
    name_object(note, "A", ids[0], kBig);
    name_object(note, "B", ids[1], 20000);
    name_object(note, "C", ids[2], kSmall);
    return StoreAndClose(note);
  }
  void ExpectThreeWhole(QDBDatabase db, const std::vector<u32>& ids) {
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(read_object(db, ids[0], kBig), pattern(kBig, 1));
    EXPECT_EQ(read_object(db, ids[1], 20000), pattern(20000, 2));
    EXPECT_EQ(read_object(db, ids[2], kSmall), pattern(kSmall, 3));
  }
  QDBNoteId CopyInto(QDBNoteId source, QDBDatabase db) {
    QDBNote copy = CopyAsNew(source, db);
    return StoreAndClose(copy);
  }
};

// Store, read (whole, in part, up to a size, extracted), and the files' modes: only the big
// objects have files.
TEST_F(DbObjectFileTest, BigObjectsReadAsObjectsInTheDatabaseDo) {
  u32 ids[3];
  const QDBNoteId id = StoreThree(ids);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(FileCount("main.qdb"), 2u);
  struct stat sb {};
  ASSERT_EQ(stat(Path("main.qdb.objects").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(Path("main.qdb.objects"))) {
    ASSERT_EQ(stat(e.path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << e.path();
  }
  ExpectThreeWhole(db_, objects_of(db_, id));

  const std::string a = pattern(kBig, 1);
  char part[100];
  ASSERT_EQ(QDBDbReadObjectInto(db_, ids[0], 40000, part, sizeof part), NOERROR);
  EXPECT_EQ(std::string(part, sizeof part), a.substr(40000, sizeof part));
  EXPECT_EQ(QDBDbReadObjectInto(db_, ids[0], kBig - 10, part, sizeof part), ERR_OBJECT_RANGE);
  std::string up(kBig + 10, 0);
  u32 size = 0;
  ASSERT_EQ(QDBDbReadObjectUpTo(db_, ids[0], up.data(), kBig + 10, &size), NOERROR);
  EXPECT_EQ(size, kBig);
  EXPECT_EQ(up.substr(0, kBig), a);
  ASSERT_EQ(QDBDbGetObjectSize(db_, ids[0], &size, nullptr, nullptr), NOERROR);
  EXPECT_EQ(size, kBig);

  QDBNote note = 0;
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
  QDBItemBlock item;
  ASSERT_EQ(QDBItemInfo(note, "$FILE", &item, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(QDBNoteExtractFile(note, item, Path("out").c_str()), NOERROR);
  QDBNoteClose(note);
  std::ifstream in(Path("out"), std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), a);
  EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
}

// A note opened with one of its attachments read in the same transaction: the bytes of an
// object in the database up to the buffer's size, with its whole size and the size its $FILE
// record gives; nothing for a name it does not have or an object kept in a file (A, B).
TEST_F(DbObjectFileTest, ANoteOpensWithTheObjectOfANamedAttachment) {
  u32 ids[3];
  const QDBNoteId id = StoreThree(ids);
  ASSERT_NE(id, 0u);
  struct Case {
    const char* name;
    u32 capacity;
    u32 size;
    std::string bytes;
  };
  const Case cases[] = {
      {"C", 8192, kSmall, pattern(kSmall, 3)},
      {"C", 1000, kSmall, pattern(kSmall, 3).substr(0, 1000)},
      {"B", 8192, 0, ""},
      {"A", kBig + 10, 0, ""},
      {"D", 8192, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(c.capacity, 0);
    u32 size = 99;
    u32 file_size = 99;
    QDBNote note = 0;
    ASSERT_EQ(QDBNoteOpenWithFile(db_, id, c.name, buf.data(), c.capacity, &size, &file_size,
                                  &note),
              NOERROR);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(file_size, c.size);
    EXPECT_TRUE(buf.compare(0, c.bytes.size(), c.bytes) == 0);
    EXPECT_EQ(GetText(note, "Subject"), "three");
    QDBNoteClose(note);
  }
  u32 size = 0;
  u32 file_size = 0;
  QDBNote note = 0;
  char buf[16];
  EXPECT_NE(QDBNoteOpenWithFile(db_, id + 1000, "C", buf, sizeof buf, &size, &file_size, &note),
            NOERROR);
  EXPECT_EQ(note, QDB_NONE);
}

// Each copy has files of its own: deleting the original (or its whole database) leaves the
// copies whole, and the original's files go with it.
TEST_F(DbObjectFileTest, CopiesKeepTheirObjectsWhenTheOriginalGoes) {
  u32 ids[3];
  const QDBNoteId original = StoreThree(ids);
  const QDBNoteId same = CopyInto(original, db_);
  QDBDatabase other = OpenNew("other.qdb");
  const QDBNoteId there = CopyInto(original, other);
  EXPECT_EQ(FileCount("main.qdb"), 4u);
  EXPECT_EQ(FileCount("other.qdb"), 2u);
  ASSERT_EQ(QDBNoteDelete(db_, original, 0), NOERROR);
  EXPECT_EQ(FileCount("main.qdb"), 2u);
  EXPECT_EQ(read_object(db_, ids[0], kBig).substr(0, 7), "<status");
  ExpectThreeWhole(db_, objects_of(db_, same));
  QDBDbClose(db_);
  db_ = 0;
  ASSERT_EQ(QDBDbDelete(Path("main.qdb").c_str()), NOERROR);
  EXPECT_FALSE(fs::exists(Path("main.qdb.objects")));
  ExpectThreeWhole(other, objects_of(other, there));
}

// A database carried whole as one file (an encapsulated note) keeps every object inside it:
// copied in from files, or made there, the bytes travel with the file alone.
TEST_F(DbObjectFileTest, ADatabaseKeptWholeHoldsItsBigObjectsInItsOwnFile) {
  u32 ids[3];
  const QDBNoteId original = StoreThree(ids);
  QDBDatabase whole = OpenNew("whole.qdb");
  ASSERT_EQ(QDBDbKeepObjectsInside(whole), NOERROR);
  const QDBNoteId there = CopyInto(original, whole);
  const std::string d = pattern(kBig, 4);
  u32 made = 0;
  ASSERT_EQ(QDBDbCreateObject(whole, d.data(), kBig, nullptr, 0, 0, 0, &made), NOERROR);
  EXPECT_EQ(FileCount("whole.qdb"), 0u);
  QDBDbClose(whole);
  // Only the file moves: the copy opened elsewhere reads every object whole.
  std::error_code ec;
  fs::create_directories(Path("moved"), ec);
  fs::copy_file(Path("whole.qdb"), Path("moved/whole.qdb"), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(QDBDbDelete(Path("whole.qdb").c_str()), NOERROR);
  QDBDatabase moved = 0;
  ASSERT_EQ(QDBDbOpen(Path("moved/whole.qdb").c_str(), &moved), NOERROR);
  ExpectThreeWhole(moved, objects_of(moved, there));
  EXPECT_EQ(read_object(moved, made, kBig), d);
  QDBDbClose(moved);
}

// Every way an object is let go of takes its file along: a dropped item at the next store, a
// freed unattached object, a dropped or unstored new one, a write (a new file for the new
// bytes), a deleted note, and compaction of objects never stored.
TEST_F(DbObjectFileTest, EveryFileGoesWithItsObject) {
  u32 ids[3];
  const QDBNoteId id = StoreThree(ids);
  ASSERT_EQ(FileCount("main.qdb"), 2u);

  const std::string patch(1000, 'x');
  ASSERT_EQ(QDBDbWriteObject(db_, ids[0], 5000, patch.data(), 1000), NOERROR);
  std::string a = pattern(kBig, 1);
  a.replace(5000, 1000, patch);
  EXPECT_EQ(read_object(db_, ids[0], kBig), a);
  EXPECT_EQ(FileCount("main.qdb"), 2u);

  QDBNote note = 0;
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
  QDBItemBlock item;
  ASSERT_EQ(QDBItemInfo(note, "$FILE", &item, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(QDBItemDeleteByBlock(note, item), NOERROR);
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
  EXPECT_EQ(FileCount("main.qdb"), 1u);

  const std::string big = pattern(kBig, 9);
  u32 freed = 0;
  ASSERT_EQ(QDBDbCreateObject(db_, big.data(), kBig, nullptr, 0, 0, 0, &freed), NOERROR);
  EXPECT_EQ(FileCount("main.qdb"), 2u);
  ASSERT_EQ(QDBDbFreeObject(db_, freed), NOERROR);
  EXPECT_EQ(FileCount("main.qdb"), 1u);

  QDBNote unstored = NewNote();
  u32 dropped = 0;
  u32 lost = 0;
  ASSERT_EQ(QDBNoteCreateObject(unstored, big.data(), kBig, nullptr, 0, 0, 0, &dropped), NOERROR);
  ASSERT_EQ(QDBNoteCreateObject(unstored, big.data(), kBig, nullptr, 0, 0, 0, &lost), NOERROR);
  EXPECT_EQ(FileCount("main.qdb"), 3u);
  ASSERT_EQ(QDBNoteDropObject(unstored, dropped), NOERROR);
  EXPECT_EQ(FileCount("main.qdb"), 2u);
  QDBNoteClose(unstored);
  EXPECT_EQ(FileCount("main.qdb"), 1u);

  ASSERT_EQ(QDBNoteDelete(db_, id, 0), NOERROR);
  EXPECT_EQ(FileCount("main.qdb"), 0u);
  TIMEDATE later;
  TimeNow(&later);
  TimeAdjust(&later, 0, 0, 0, 1, 0, 0);
  EXPECT_EQ(QDBDbPurgeStubs(db_, &later, nullptr), NOERROR);

  // An object made and never stored (its writer gone): its file stays until compaction.
  u32 kept = 0;
  ASSERT_EQ(QDBDbCreateObject(db_, big.data(), kBig, nullptr, 0, 0, 0, &kept), NOERROR);
  std::ofstream(Path("main.qdb.objects/00000000000000ab")) << "left by a dead writer";
  QDBDbClose(db_);
  db_ = 0;
  ASSERT_EQ(QDBDbCompact(Path("main.qdb").c_str(), 0, nullptr, nullptr), NOERROR);
  EXPECT_EQ(FileCount("main.qdb"), 1u);  // the unattached object's, younger than a day
  EXPECT_FALSE(fs::exists(Path("main.qdb.objects/00000000000000ab")));
  ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
  EXPECT_EQ(read_object(db_, kept, kBig), big);
  EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
}

QSTATUS collect_id(void* ctx, const QDBSummary* s) {
  static_cast<std::vector<QDBNoteId>*>(ctx)->push_back(s->id);
  return NOERROR;
}

// The point at which the writer dies; the hook is armed in the child only.
enum class Death { AfterFileSynced, BeforeCommit, AfterCommit };
qdb::CombineStep g_die_at = qdb::CombineStep::Stored;
void die_at(qdb::CombineStep step) {
  if (step == g_die_at) raise(SIGKILL);
}

// A writer killed after its object's file is synced and before, or just after, the commit of
// its note: either there is no note, or the note's object is whole; compaction then keeps the
// files of committed objects alone.
TEST_F(DbObjectFileTest, AWriterKilledAroundItsCommitLeavesNoNoteOrAWholeObject) {
  struct Case {
    const char* name;
    Death death;
    bool stored;
  };
  const Case cases[] = {{"after the file is synced", Death::AfterFileSynced, false},
                        {"in the transaction", Death::BeforeCommit, false},
                        {"after the commit", Death::AfterCommit, true}};
  const std::string body = pattern(kBig, 5);
  std::size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      QDBDatabase db = 0;
      if (QDBDbOpen(Path("main.qdb").c_str(), &db) != NOERROR) _exit(2);
      QDBNote note = 0;
      u32 id = 0;
      if (QDBNoteCreate(db, &note) != NOERROR ||
          QDBNoteCreateObject(note, body.data(), kBig, nullptr, 0, 0, 0, &id) != NOERROR) {
        _exit(3);
      }
      name_object(note, "WQBody0", id, kBig);
      if (c.death == Death::AfterFileSynced) raise(SIGKILL);
      g_die_at = c.death == Death::BeforeCommit ? qdb::CombineStep::Stored
                                                : qdb::CombineStep::Committed;
      qdb::CombineSetStepHook(die_at);
      QDBNoteUpdate(note, 0);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    std::vector<QDBNoteId> notes;
    ASSERT_EQ(QDBDbScanSummary(db_, QDB_CLASS_DOCUMENT, collect_id, &notes), NOERROR);
    if (c.stored) ++stored;
    ASSERT_EQ(notes.size(), stored);
    for (QDBNoteId note : notes) {
      const std::vector<u32> ids = objects_of(db_, note);
      ASSERT_EQ(ids.size(), 1u);
      EXPECT_EQ(read_object(db_, ids[0], kBig), body);
    }
  }
  QDBDbClose(db_);
  db_ = 0;
  ASSERT_EQ(QDBDbCompact(Path("main.qdb").c_str(), 0, nullptr, nullptr), NOERROR);
  std::size_t left = 0;  // the killed writers' empty files as well as their unstored ones go
  for (const auto& e : fs::directory_iterator(Path("main.qdb.objects"))) {
    (void)e;
    ++left;
  }
  EXPECT_EQ(left, stored);
  EXPECT_EQ(DbIntegrity(Path("main.qdb")), "ok");
}

}  // namespace
