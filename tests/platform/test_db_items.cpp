// Items: typed reads, order of same-named items, deletion, replacement, text lists, item blocks.
#include <cmath>
#include <cstring>
#include <limits>

#include "tests/platform/test_db_fixture.h"

namespace {

using DbItemTest = DbTest;

// Builds a user-data value: a 32-byte header whose first byte holds 32 and whose following bytes
// hold the format name, then the data from offset 32. The zero fill ends the name: "WQSRecipData"
// takes bytes 1 to 12 and leaves 13 to 31 zero. A format longer than 31 characters would run into
// the data.
std::vector<u8> user_data(const char* format, const std::string& data) {
  std::vector<u8> v(32 + data.size(), 0);
  v[0] = 32;
  std::memcpy(v.data() + 1, format, std::strlen(format));
  std::memcpy(v.data() + 32, data.data(), data.size());
  return v;
}

// A note with one item of every kind, stored and opened again so that every read goes
// through the file.
QDBNote typed_note(DbTest& t, QDBDatabase db, const std::string& big) {
  // The note goes into db, or into the fixture's own database when db is 0. The handle returned at
  // the end is an open one that the caller closes.
  QDBNote note = t.NewNote(db);
  t.SetText(note, "Text", "hello");
  t.SetText(note, "Big", big);
  // Three calls build one list, "a", "bb" and an empty entry, which the cases read back as a count
  // of 3 with "bb" at index 1.
  QDBItemCreateTextList(note, "List", "a", 1);
  QDBItemAppendTextList(note, "List", "bb", QDB_TEXT_NUL, TRUE);
  QDBItemAppendTextList(note, "List", "", 0, TRUE);
  // 42.75 has a fraction to lose, -3e10 lies below the smallest i32 (-2147483648), and a NaN has
  // no integer value, so each takes a different way through the read as a long.
  double n = 42.75, huge = -3e10, nan = std::nan("");
  QDBItemSetNumber(note, "Number", &n);
  QDBItemSetNumber(note, "Huge", &huge);
  QDBItemSetNumber(note, "NaN", &nan);
  TIMEDATE when{12345, 2461000};
  QDBItemSetTime(note, "Time", &when);
  // Appended raw, because the typed setter takes a whole TIMEDATE. The time read must refuse these
  // four bytes with ERR_ITEM_VALUE.
  QDBItemAppend(note, 0, "ShortTime", QDB_TYPE_TIME, "1234", 4);
  u8 bad_list[] = {5, 0, 1, 0};  // claims five entries, has room for none
  QDBItemAppend(note, 0, "BadList", QDB_TYPE_TEXT_LIST, bad_list, sizeof bad_list);
  // 66000 bytes of data do not fit a 16-bit length, so a length cut to 16 bits on the way to the
  // file or back would show.
  std::vector<u8> ud = user_data("WQSRecipData", std::string(66000, 'r'));
  QDBItemAppend(note, 0, "WQSRecipData", QDB_TYPE_USER_DATA, ud.data(), static_cast<u32>(ud.size()));
  EXPECT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  // The id is read after the store, which gives it, and before the close, after which the handle
  // is refused.
  QDBNoteId id = 0;
  QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
  QDBNoteClose(note);
  EXPECT_EQ(QDBNoteOpen(db, id, 0, &note), NOERROR);
  return note;
}

// Chooses the getter that read_item calls. Failure messages print the enumerator as its number, so
// Text shows as 0 and UserData as 6.
enum class Read { Text, Number, Long, Time, Count, Entry, UserData };

// One read and its outcome. The status and the text are both checked, so a failing read also
// states what its output must look like, such as "0" or "0/0".
struct ReadCase {
  const char* item;
  Read read;
  u32 arg;  // buffer size (Text, Entry, UserData) or entry index
  QSTATUS expect;
  std::string value;  // as text
};

// Runs the getter that c.read names, puts its status in st and returns what it read as text. The
// outputs start at zero, so after a refused read a value other than zero means that the getter
// wrote something it should not have.
std::string read_item(QDBNote note, const ReadCase& c, QSTATUS* st) {
  // At least 9 bytes and one more than the size passed on, so buf[len] stays inside the buffer for
  // any len up to c.arg. The '#' fill makes a missing terminator visible.
  std::vector<char> buf(std::max<u32>(c.arg, 8) + 1, '#');
  u32 len = 0;
  switch (c.read) {
    case Read::Text:
      *st = QDBItemGetText(note, c.item, buf.data(), c.arg, &len);
      // With a size of 3, "hello" must come back as "he" with len 2 and a zero at buf[2]. A '#'
      // left there returns a text that matches no case.
      if (*st == NOERROR && buf[len] != 0) return "<not terminated>";
      return std::string(buf.data(), len);
    // The index is fixed at 1, the second entry; c.arg is the buffer size here.
    case Read::Entry:
      *st = QDBItemGetTextListEntry(note, c.item, 1, buf.data(), c.arg, &len);
      return std::string(buf.data(), len);
    case Read::Number: {
      double d = 0;
      *st = QDBItemGetNumber(note, c.item, &d);
      return std::to_string(d);
    }
    case Read::Long: {
      i32 l = 0;
      *st = QDBItemGetLong(note, c.item, &l);
      return std::to_string(l);
    }
    case Read::Time: {
      TIMEDATE t{};
      *st = QDBItemGetTime(note, c.item, &t);
      return std::to_string(t.time) + "/" + std::to_string(t.date);
    }
    case Read::Count: {
      u16 n = 0;
      *st = QDBItemGetTextListEntries(note, c.item, &n);
      return std::to_string(n);
    }
    // A refused read must still leave an empty format name, as the type mismatch case expects
    // ":0:" and format has no starting value of its own.
    case Read::UserData: {
      char format[32];
      *st = QDBItemGetUserData(note, c.item, format, sizeof format, buf.data(), c.arg, &len);
      // len is the full size of the data even when the buffer took less, so the copy is limited to
      // c.arg: 66000 bytes read with a size of 4 give "WQSRecipData:66000:rrrr".
      return std::string(format) + ":" + std::to_string(len) + ":" +
             std::string(buf.data(), std::min<u32>(len, c.arg));
    }
  }
  return "";
}

TEST_F(DbItemTest, TypedReadsOfEveryKindAfterAStore) {
  // Longer than 65535, with a different last character, so both a shortened length and a lost tail
  // make the comparison fail.
  std::string big(70000, 'b');
  big[69999] = 'E';
  QDBNote note = typed_note(*this, db_, big);
  // A few rows carry rules that are easy to break: a list read as text gives its first entry, a
  // plain text counts as a list of one, 42.75 as a long is cut to 42, and -3e10 is held at the
  // lowest i32 instead of wrapping. The size of 70001 for "Big" leaves one byte for the
  // terminator.
  const ReadCase cases[] = {
      {"Text", Read::Text, 100, NOERROR, "hello"},
      {"text", Read::Text, 3, NOERROR, "he"},  // bounded, terminated, any case of the name
      {"Big", Read::Text, 70001, NOERROR, big},
      {"List", Read::Text, 100, NOERROR, "a"},
      {"List", Read::Count, 0, NOERROR, "3"},
      {"List", Read::Entry, 100, NOERROR, "bb"},
      {"Text", Read::Count, 0, NOERROR, "1"},
      {"BadList", Read::Count, 0, ERR_ITEM_VALUE, "0"},
      {"Number", Read::Number, 0, NOERROR, "42.750000"},
      {"Number", Read::Long, 0, NOERROR, "42"},
      {"Huge", Read::Long, 0, NOERROR, std::to_string(std::numeric_limits<i32>::min())},
      {"NaN", Read::Long, 0, ERR_ITEM_VALUE, "0"},
      {"Time", Read::Time, 0, NOERROR, "12345/2461000"},
      {"ShortTime", Read::Time, 0, ERR_ITEM_VALUE, "0/0"},
      {"WQSRecipData", Read::UserData, 4, NOERROR, "WQSRecipData:66000:rrrr"},
      // Type mismatches never read the wrong bytes.
      {"Text", Read::Number, 0, ERR_ITEM_TYPE, "0.000000"},
      {"Number", Read::Text, 100, ERR_ITEM_TYPE, ""},
      {"Number", Read::Time, 0, ERR_ITEM_TYPE, "0/0"},
      {"Time", Read::Count, 0, ERR_ITEM_TYPE, "0"},
      {"Text", Read::UserData, 4, ERR_ITEM_TYPE, ":0:"},
      {"Absent", Read::Text, 100, ERR_NO_SUCH_ITEM, ""},
      {"Absent", Read::Number, 0, ERR_NO_SUCH_ITEM, "0.000000"},
  };
  for (const auto& c : cases) {
    QSTATUS st = NOERROR;
    std::string got = read_item(note, c, &st);
    EXPECT_EQ(st, c.expect) << c.item << " read " << static_cast<int>(c.read);
    // Compared inside EXPECT_TRUE so that a mismatch on "Big" prints 40 characters and not two
    // strings of 70000.
    EXPECT_TRUE(got == c.value) << c.item << " read " << static_cast<int>(c.read) << ": "
                                << got.substr(0, 40);
  }
  u32 len = 0;
  QDBItemBlock item, value;
  u16 type = 0;
  ASSERT_EQ(QDBItemInfo(note, "Big", &item, &type, &value, &len), NOERROR);
  EXPECT_EQ(type, QDB_TYPE_TEXT);
  EXPECT_EQ(len, 2u + 70000u);  // lengths count the type word
  QDBNoteClose(note);
}

// The third body is spelled "BODY" and other items stand between the bodies, so the walk by name
// has to ignore case and skip strangers, while the full walk has to return each name in the
// spelling it was given.
TEST_F(DbItemTest, SameNamedItemsKeepTheirOrderAndEveryItemIsWalked) {
  QDBNote note = NewNote();
  const struct {
    const char* name;
    u16 type;
    u16 flags;
    const char* value;
  } items[] = {{"Body", QDB_TYPE_RICHTEXT, 2, "one"},
               {"Subject", QDB_TYPE_TEXT, 4, "s"},
               {"Body", QDB_TYPE_RICHTEXT, 2, "two"},
               {"$FILE", QDB_TYPE_OBJECT, 3, "f"},
               {"BODY", QDB_TYPE_RICHTEXT, 2, "three"}};
  for (const auto& i : items) {
    ASSERT_EQ(QDBItemAppend(note, i.flags, i.name, i.type, i.value,
                            static_cast<u32>(std::strlen(i.value))),
              NOERROR);
  }
  // Stored and opened again, so the order checked below is the one that came back from the file.
  QDBNoteId id = StoreAndClose(note);
  ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
  std::vector<std::string> bodies;
  QDBItemBlock item, value;
  u32 len = 0;
  // QDBItemInfo finds the first item of the name, and QDBItemInfoNext continues from the block of
  // the item just seen, which is why item is both its input and its output.
  for (QSTATUS st = QDBItemInfo(note, "body", &item, nullptr, &value, &len); st == NOERROR;
       st = QDBItemInfoNext(note, item, "body", &item, nullptr, &value, &len)) {
    // A value starts with its two-byte type word, and len counts it: "one" has length 5, of which
    // the last 3 bytes are the text.
    bodies.emplace_back(static_cast<const char*>(OSLockBlock(value)) + 2, len - 2);
    OSUnlockBlock(value);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));
  std::size_t i = 0;
  for (QSTATUS st = QDBItemFirst(note, &item); st == NOERROR;
       st = QDBItemNext(note, item, &item), ++i) {
    // Stops the test before items[i] is read past its end, should the walk give more items than
    // were appended.
    ASSERT_LT(i, std::size(items));
    char name[64];
    u16 flags = 0, type = 0;
    ASSERT_EQ(QDBItemQuery(note, item, name, sizeof name, &flags, &type, nullptr, &len), NOERROR);
    EXPECT_STREQ(name, items[i].name);
    EXPECT_EQ(flags, items[i].flags);
    EXPECT_EQ(type, items[i].type);
    EXPECT_EQ(len, 2 + std::strlen(items[i].value));
  }
  // Catches a walk that ends early, which the checks inside the loop cannot see.
  EXPECT_EQ(i, std::size(items));
  QDBNoteClose(note);
}

TEST_F(DbItemTest, DeletionByNameByWalkAndReplacement) {
  QDBNote note = NewNote();
  EXPECT_EQ(QDBItemDelete(note, "Absent"), ERR_NO_SUCH_ITEM);
  // Three items of one name, so that the walk can delete the middle one and still have a neighbour
  // on each side.
  for (const char* v : {"a", "b", "c"}) QDBItemAppend(note, 0, "$FILE", QDB_TYPE_TEXT, v, 1);
  QDBItemAppend(note, 0, "Status", QDB_TYPE_TEXT, "x", 1);
  QDBItemAppend(note, 0, "Status", QDB_TYPE_TEXT, "y", 1);
  // Delete the item the walk stands on; the walk goes on after it.
  QDBItemBlock item;
  ASSERT_EQ(QDBItemInfo(note, "$FILE", &item, nullptr, nullptr, nullptr), NOERROR);
  // Moves from "a" to "b"; the item deleted next is therefore neither the first nor the last of
  // its name.
  ASSERT_EQ(QDBItemInfoNext(note, item, "$FILE", &item, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(QDBItemDeleteByBlock(note, item), NOERROR);
  // The block of a deleted item locks to null, and deleting it again reports a missing item, so a
  // stale block cannot reach another item's bytes.
  EXPECT_EQ(OSLockBlock(item), nullptr);
  EXPECT_EQ(QDBItemDeleteByBlock(note, item), ERR_NO_SUCH_ITEM);
  QDBItemBlock value;
  // item still names the deleted "b". It keeps its place in the order well enough for the walk to
  // go on to "c".
  ASSERT_EQ(QDBItemInfoNext(note, item, "$FILE", &item, nullptr, &value, nullptr), NOERROR);
  EXPECT_EQ(static_cast<const char*>(OSLockBlock(value))[2], 'c');
  EXPECT_EQ(QDBItemInfoNext(note, item, "$FILE", &item, nullptr, nullptr, nullptr),
            ERR_NO_SUCH_ITEM);
  // Set replaces every item of the name by one summary item.
  double n = 3;
  // The name differs in case from the two "Status" items, yet both must go. The new item keeps the
  // spelling of this call, which the exact comparisons in the loop rely on.
  ASSERT_EQ(QDBItemSetNumber(note, "status", &n), NOERROR);
  int statuses = 0;
  for (QSTATUS st = QDBItemFirst(note, &item); st == NOERROR; st = QDBItemNext(note, item, &item)) {
    char name[32];
    u16 flags = 0;
    QDBItemQuery(note, item, name, sizeof name, &flags, nullptr, nullptr, nullptr);
    if (std::strcmp(name, "status") == 0) {
      ++statuses;
      EXPECT_EQ(flags & QDB_ITEM_SUMMARY, QDB_ITEM_SUMMARY);
    }
    EXPECT_STRNE(name, "Status");
  }
  EXPECT_EQ(statuses, 1);
  // Removes both remaining items, "a" and "c", in one call and in another case of the name.
  ASSERT_EQ(QDBItemDelete(note, "$file"), NOERROR);
  EXPECT_FALSE(QDBItemIsPresent(note, "$FILE"));
  QDBNoteClose(note);
}

TEST_F(DbItemTest, ReplaceKeepsTheFirstItemsPlaceThroughAStoreAndDropsTheOthersOfItsName) {
  // Each row starts from the same five items: A:a, Status:x, B:b, status:y, C:c. Replacing
  // "status" puts the new value and spelling at the second place and removes status:y, while
  // replacing "B" leaves both status items alone.
  const struct {
    const char* name;  // replaced
    std::vector<std::string> after;  // names:values in item order, after a store and an open
  } cases[] = {
      {"status", {"A:a", "status:9", "B:b", "C:c"}},  // first of two, in any case
      {"B", {"A:a", "Status:x", "B:9", "status:y", "C:c"}},
      {"New", {"A:a", "Status:x", "B:b", "status:y", "C:c", "New:9"}},  // absent: appended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDBNote note = NewNote();
    for (const std::string nv : {"A:a", "Status:x", "B:b", "status:y", "C:c"}) {
      // Splits "Status:x" at index 6 into the name "Status" and the one-byte value at index 7.
      const size_t colon = nv.find(':');
      QDBItemAppend(note, 0, nv.substr(0, colon).c_str(), QDB_TYPE_TEXT, nv.data() + colon + 1, 1);
    }
    // Taken before the replacement, because the point is that this same block stays valid and
    // shows the new value afterwards. For "New" there is no such block to check.
    QDBItemBlock before{};
    const bool present = QDBItemInfo(note, c.name, &before, nullptr, nullptr, nullptr) == NOERROR;
    ASSERT_EQ(QDBItemReplace(note, QDB_ITEM_SUMMARY, c.name, QDB_TYPE_TEXT, "9", 1), NOERROR);
    if (present) {
      // The item stands where it stood: its block reads the new value.
      const auto* p = static_cast<const char*>(OSLockBlock(before));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p[2], '9');
      OSUnlockBlock(before);
    }
    // The order is compared after a store and an open, since an item replaced in memory must also
    // keep its place in the file.
    const QDBNoteId id = StoreAndClose(note);
    ASSERT_EQ(QDBNoteOpen(db_, id, 0, &note), NOERROR);
    std::vector<std::string> got;
    QDBItemBlock item, value;
    for (QSTATUS st = QDBItemFirst(note, &item); st == NOERROR; st = QDBItemNext(note, item, &item)) {
      char name[32];
      u32 len = 0;
      QDBItemQuery(note, item, name, sizeof name, nullptr, nullptr, &value, &len);
      const auto* p = static_cast<const char*>(OSLockBlock(value));
      got.push_back(std::string(name) + ":" + std::string(p + 2, len - 2));
      OSUnlockBlock(value);
    }
    EXPECT_EQ(got, c.after);
    QDBNoteClose(note);
  }
}

TEST_F(DbItemTest, NamesAreCheckedAndHandlesAreNotConfused) {
  QDBNote note = NewNote();
  // The limits of a name's length: empty and 256 characters are refused, 255 is the longest
  // accepted.
  const struct {
    std::string name;
    QSTATUS expect;
  } cases[] = {{"", ERR_ITEM_NAME},
               {std::string(256, 'n'), ERR_ITEM_NAME},
               {std::string(255, 'n'), NOERROR}};
  for (const auto& c : cases) {
    EXPECT_EQ(QDBItemAppend(note, 0, c.name.c_str(), QDB_TYPE_TEXT, "v", 1), c.expect) << c.name.size();
  }
  EXPECT_EQ(QDBItemAppend(note, 0, nullptr, QDB_TYPE_TEXT, "v", 1), ERR_ITEM_NAME);
  // Database and note handles are told apart by kind, so a live handle of the wrong kind is
  // refused just like the closed one below.
  EXPECT_EQ(QDBItemAppend(db_, 0, "X", QDB_TYPE_TEXT, "v", 1), ERR_BAD_HANDLE);  // a database handle
  QDBNoteClose(note);
  EXPECT_EQ(QDBItemAppend(note, 0, "X", QDB_TYPE_TEXT, "v", 1), ERR_BAD_HANDLE);  // closed
}

TEST_F(DbItemTest, TextListsInItemsAndInSharedMemory) {
  QDBNote note = NewNote();
  // With FALSE as the last argument an entry already present is not added again, though the call
  // still succeeds; with TRUE it is. Three calls with the same text therefore leave two entries.
  ASSERT_EQ(QDBItemAppendTextList(note, "SendTo", "x@example.org", QDB_TEXT_NUL, FALSE), NOERROR);
  ASSERT_EQ(QDBItemAppendTextList(note, "SendTo", "x@example.org", QDB_TEXT_NUL, FALSE), NOERROR);
  ASSERT_EQ(QDBItemAppendTextList(note, "SendTo", "x@example.org", QDB_TEXT_NUL, TRUE), NOERROR);
  u16 count = 0;
  ASSERT_EQ(QDBItemGetTextListEntries(note, "SendTo", &count), NOERROR);
  EXPECT_EQ(count, 2);
  SetText(note, "Subject", "s");
  EXPECT_EQ(QDBItemAppendTextList(note, "Subject", "t", 1, TRUE), ERR_ITEM_TYPE);

  // A list built in shared memory, entry inserted in the middle, then handed to the note.
  MEMID list = 0;
  u32 size = 0;
  ASSERT_EQ(ListAllocate(0x4001, TRUE, &list, &size), NOERROR);
  // An empty list with its prefix is 4 bytes: the type word and a count of zero.
  EXPECT_EQ(size, 4u);
  ASSERT_EQ(ListAddEntry(list, TRUE, &size, 0, "first", 5), NOERROR);
  ASSERT_EQ(ListAddEntry(list, TRUE, &size, 1, "third", 5), NOERROR);
  // Index 1 is taken by "third", which moves to index 2. An index equal to the count appends, as
  // the two calls before this one do, and one beyond it is refused with the list unchanged.
  ASSERT_EQ(ListAddEntry(list, TRUE, &size, 1, "second", 6), NOERROR);
  EXPECT_EQ(ListAddEntry(list, TRUE, &size, 9, "x", 1), ERR_LIST_INDEX);
  // Type word, count, three two-byte lengths, then 5 + 6 + 5 characters: 26 bytes.
  EXPECT_EQ(size, 2u + 2u + 3 * 2u + 16u);
  const void* p = OSLockObject(list);
  const char* text = nullptr;
  u16 len = 0;
  ASSERT_EQ(ListGetText(p, TRUE, size, 1, &text, &len), NOERROR);
  EXPECT_EQ(std::string(text, len), "second");
  EXPECT_EQ(ListGetText(p, TRUE, size, 3, &text, &len), ERR_LIST_INDEX);
  // The last text now ends one byte past the size given, so reading it has to fail instead of
  // running over the end.
  EXPECT_EQ(ListGetText(p, TRUE, size - 1, 2, &text, &len), ERR_ITEM_VALUE);  // cut short
  u32 own = 0;
  ASSERT_EQ(ListSize(p, TRUE, size, &own), NOERROR);
  EXPECT_EQ(own, size);
  OSUnlockObject(list);
  // The note takes the memory over, so the list is unlocked first and its handle must not be used
  // or freed afterwards.
  ASSERT_EQ(QDBItemAppendObject(note, QDB_ITEM_SUMMARY, "Recipients", list, size), NOERROR);
  EXPECT_EQ(OSMemGetSize(list, &own), ERR_BAD_HANDLE);  // taken over and freed
  char entry[16];
  u32 got = 0;
  ASSERT_EQ(QDBItemGetTextListEntry(note, "Recipients", 2, entry, sizeof entry, &got), NOERROR);
  EXPECT_STREQ(entry, "third");
  QDBNoteClose(note);
}

// A list as it is stored: optional type word, count, lengths, texts, then any extra bytes.
std::string RawList(bool prefix, u16 type, std::initializer_list<std::string> entries,
                    const std::string& extra = "") {
  // All lengths come before all texts. RawList(false, 0, {"a", "bc"}) gives 02 00, 01 00, 02 00,
  // then "abc": 9 bytes. Without the prefix the type argument is ignored.
  std::string out;
  // Writes the low byte first.
  auto put = [&out](u16 v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  if (prefix) put(type);
  put(static_cast<u16>(entries.size()));
  for (const std::string& e : entries) put(static_cast<u16>(e.size()));
  for (const std::string& e : entries) out += e;
  return out + extra;
}

TEST_F(DbItemTest, AnEntryAddedGivesTheListAsWrittenAfreshFromItsEntries) {
  struct Case {
    const char* what;
    bool prefix;
    std::string before;
    u16 index;
    std::string text;
    std::string after;
  };
  // In the first row the list goes from 13 bytes, two of them the stray "zz", to 16: type word,
  // count, three lengths and "aXYZbc". The expected bytes are built by RawList, independently of
  // ListAddEntry.
  const Case cases[] = {
      {"middle, bytes past the last entry dropped", true,
       RawList(true, QDB_TYPE_TEXT_LIST, {"a", "bc"}, "zz"), 1, "XYZ",
       RawList(true, QDB_TYPE_TEXT_LIST, {"a", "XYZ", "bc"})},
      {"first of none, empty", false, RawList(false, 0, {}), 0, "", RawList(false, 0, {""})},
      {"front, the type word rewritten", true, RawList(true, 0xFFFF, {"one"}), 0, "zero",
       RawList(true, QDB_TYPE_TEXT_LIST, {"zero", "one"})},
      {"end", false, RawList(false, 0, {"a", "", "b"}), 3, "c",
       RawList(false, 0, {"a", "", "b", "c"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MEMID list = MEMID_NONE;
    ASSERT_EQ(OSMemAlloc(0x4001, static_cast<u32>(c.before.size()), &list), NOERROR);
    std::memcpy(OSLockObject(list), c.before.data(), c.before.size());
    OSUnlockObject(list);
    // Passed in as 0 although the block already holds a list, so the old content has to be found
    // from the block, and size serves as the result.
    u32 size = 0;
    ASSERT_EQ(ListAddEntry(list, c.prefix ? TRUE : FALSE, &size, c.index, c.text.data(),
                           static_cast<u16>(c.text.size())),
              NOERROR);
    ASSERT_EQ(size, c.after.size());
    EXPECT_EQ(std::string(static_cast<const char*>(OSLockObject(list)), size), c.after);
    OSUnlockObject(list);
    u16 count = 0;
    EXPECT_EQ(ListEntryCount(OSLockObject(list), c.prefix ? TRUE : FALSE, size, &count), NOERROR);
    OSUnlockObject(list);
    u32 used = 0;
    EXPECT_EQ(ListSize(OSLockObject(list), c.prefix ? TRUE : FALSE, size, &used), NOERROR);
    OSUnlockObject(list);
    EXPECT_EQ(used, size);
    OSMemFree(list);
  }
  // A list whose lengths run past its bytes takes nothing and counts nothing.
  const std::string broken = RawList(false, 0, {"abc"}).substr(0, 5);
  MEMID list = MEMID_NONE;
  ASSERT_EQ(OSMemAlloc(0x4001, static_cast<u32>(broken.size()), &list), NOERROR);
  std::memcpy(OSLockObject(list), broken.data(), broken.size());
  OSUnlockObject(list);
  u32 size = 0;
  EXPECT_EQ(ListAddEntry(list, FALSE, &size, 0, "x", 1), ERR_ITEM_VALUE);
  // Starts at a value other than zero, so the check for 0 below proves that the failing call wrote
  // it.
  u16 count = 7;
  EXPECT_EQ(ListEntryCount(OSLockObject(list), FALSE, static_cast<u32>(broken.size()), &count),
            ERR_ITEM_VALUE);
  OSUnlockObject(list);
  EXPECT_EQ(count, 0);
  OSMemFree(list);
}

TEST_F(DbItemTest, ValuesMoveBetweenNotesByBlockId) {
  QDBNote from = NewNote();
  QDBNote to = NewNote();
  QDBItemAppend(from, 0x44, "Recipients", QDB_TYPE_TEXT, "r1", 2);
  QDBItemBlock item, value;
  u32 len = 0;
  ASSERT_EQ(QDBItemInfo(from, "Recipients", &item, nullptr, &value, &len), NOERROR);
  // value and len come straight from QDBItemInfo, so len is 4: the type word and "r1". The new
  // item gets the flags of this call, whereas QDBItemCopy keeps the 0x44 of its source.
  ASSERT_EQ(QDBItemAppendByBLOCKID(to, QDB_ITEM_SUMMARY, "IntendedRecipient", value, len), NOERROR);
  ASSERT_EQ(QDBItemCopy(to, item), NOERROR);
  EXPECT_EQ(GetText(to, "IntendedRecipient"), "r1");
  u16 flags = 0;
  QDBItemBlock copied;
  ASSERT_EQ(QDBItemInfo(to, "Recipients", &copied, nullptr, nullptr, nullptr), NOERROR);
  QDBItemQuery(to, copied, nullptr, 0, &flags, nullptr, nullptr, nullptr);
  EXPECT_EQ(flags, 0x44);
  // A value in shared memory at an offset is taken over.
  MEMID block = 0;
  ASSERT_EQ(OSMemAlloc(0x4002, 10, &block), NOERROR);
  auto* p = static_cast<u8*>(OSLockObject(block));
  // The offset of 2 skips the FF bytes, and the length of 5 covers the type word and "abc". The
  // block itself is 10 bytes, so the length given, not the block's size, ends the value.
  const u8 raw[] = {0xFF, 0xFF, 0x00, 0x05, 'a', 'b', 'c'};  // two bytes, then a text value
  std::memcpy(p, raw, sizeof raw);
  OSUnlockObject(block);
  ASSERT_EQ(QDBItemAppendByBLOCKID(to, 0, "FromBlock", QDBItemBlock{block, 2}, 5), NOERROR);
  EXPECT_EQ(GetText(to, "FromBlock"), "abc");
  // The value is 4 bytes long, so 99 would read beyond it. This has to run while the source note
  // is open; after the close the same block is refused as a bad handle instead.
  EXPECT_EQ(QDBItemAppendByBLOCKID(to, 0, "Stale", value, 99), ERR_BAD_ARGUMENT);
  QDBNoteClose(from);
  EXPECT_EQ(QDBItemAppendByBLOCKID(to, 0, "Stale", value, len), ERR_BAD_HANDLE);
  QDBNoteClose(to);
}

}  // namespace
