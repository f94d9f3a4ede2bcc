// qdb send --attach: the files travel as $FILE items of the note, a resource fork makes a
// Macintosh file, and the rich-text body refers to each of them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "platform/db/file_object.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/db/object.h"
#include "platform/richtext/richtext.h"
#include "tests/helpers/peer.h"

namespace {

// Reads in binary so the content can be compared byte for byte. A file that cannot be opened gives
// an empty string, which then fails the comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(QdbSendAttach, AttachedFilesAreItemsOfTheNoteThatTheBodyNames) {
  const std::string dir = MakeTempDir("qdbattach");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/a.txt", std::ios::binary) << "plain file\n";
  std::ofstream(dir + "/m.doc", std::ios::binary) << "data fork";
  std::ofstream(dir + "/m.rsrc", std::ios::binary) << "resource fork";
  std::string out;
  // The body literal is split after \x9F because a hex escape takes in every hex digit that
  // follows, and the "e" would become part of it. --resource-fork comes after the second --attach
  // and belongs to m.doc; a.txt stays a plain file.
  ASSERT_EQ(RunPeer("qdb", {"send", dir, "--from", "a", "--to", "b@example.org", "--subject", "s",
                            "--body", "Gr\xC3\xBC\xC3\x9F" "e\nline two", "--attach", dir + "/a.txt",
                            "--attach", dir + "/m.doc", "--resource-fork", dir + "/m.rsrc"},
                    &out, true),
            0)
      << out;
  // A resource fork with no --attach before it has no file to belong to, so the command line is
  // refused with 2.
  ASSERT_EQ(RunPeer("qdb", {"send", dir, "--from", "a", "--to", "b", "--subject", "s", "--body",
                            "t", "--resource-fork", "x"}, &out, true),
            2);

  ASSERT_EQ(ArenaCreate(dir.c_str(), 16), NOERROR);
  QDBDatabase db = 0;
  ASSERT_EQ(QDBDbOpen((dir + "/smtp.box").c_str(), &db), NOERROR);
  QDBNote note = 0;
  // Note 1 is the memo of the first send, the first document in a new smtp.box.
  ASSERT_EQ(QDBNoteOpen(db, 1, 0, &note), NOERROR);
  QDBItemBlock item{}, value{};
  u32 length = 0;
  std::vector<std::string> names;
  // Visits all items named $FILE: the first call finds one, and each further call goes on from the
  // current item. Any status other than NOERROR ends the loop, so the list of names checked
  // afterwards is what shows that none was missed.
  for (QSTATUS st = QDBItemInfo(note, "$FILE", &item, nullptr, &value, &length); st == NOERROR;
       st = QDBItemInfoNext(note, item, "$FILE", &item, nullptr, &value, &length)) {
    QDBFileRecord rec{};
    QDBMacFileRecord mac{};
    const char* name = nullptr;
    ASSERT_EQ(QDBFileObjectDecode(OSLockBlock(value), length, &rec, &name, &mac), NOERROR);
    // The name is taken by the length in the record, not up to a terminating zero.
    names.emplace_back(name, rec.file_name_length);
    // The same output path serves each extraction, so each one must replace the file entirely:
    // "data fork" has 9 bytes and follows the 11 of "plain file\n", and leftover bytes would fail
    // the comparison.
    const std::string path = dir + "/out";
    ASSERT_EQ(QDBNoteExtractFileExt(note, item, path.c_str(), 0, FILE_FORK_DATA), NOERROR);
    if (names.back() == "a.txt") {
      EXPECT_EQ(rec.host_type, 0);
      EXPECT_EQ(ReadAll(path), "plain file\n");
    } else {
      EXPECT_EQ(rec.host_type, QDB_FILE_HOST_MACINTOSH);
      EXPECT_EQ(ReadAll(path), "data fork");
      ASSERT_EQ(QDBNoteExtractFileExt(note, item, path.c_str(), 0, FILE_FORK_RESOURCE), NOERROR);
      EXPECT_EQ(ReadAll(path), "resource fork");
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "m.doc"}));
  // The body: the text lines, then one attachment reference per file with both names.
  u16 type = 0;
  ASSERT_EQ(QDBItemInfo(note, "Body", &item, &type, &value, &length), NOERROR);
  EXPECT_EQ(type, QDB_TYPE_RICHTEXT);
  RTREADER reader;
  ASSERT_EQ(RTReaderInit(&reader, OSLockBlock(value), length, RT_READ_ITEM_VALUE), RT_OK);
  std::vector<std::string> refs;
  int texts = 0;
  RTRECORD r;
  bool end = false;
  while (RTReadRecord(&reader, &r, &end) == RT_OK && !end) {
    if (r.signature == RT_TEXT) ++texts;
    // The names start 8 bytes into the record's body. Building the string from a char pointer
    // stops at the first zero byte, so only the first name is collected.
    if (r.signature == RT_ATTACHMENT) refs.emplace_back(reinterpret_cast<const char*>(RTBody(r) + 8));
  }
  // One text record for each of the two lines of the body.
  EXPECT_EQ(texts, 2);
  EXPECT_EQ(refs, (std::vector<std::string>{"a.txt", "m.doc"}));
  // Taken down from the inside out: note, database, database layer, shared memory, and the files
  // last.
  QDBNoteClose(note);
  QDBDbClose(db);
  QDBTerm();
  ArenaDestroy();
  RemoveTree(dir);
}

}  // namespace
