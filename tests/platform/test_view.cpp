// Views: finding them by name, reading entries in batches, keyed lookups, freshness after a
// change, and the reads of summary values.
#include <algorithm>
#include <cstring>
#include <variant>

#include "platform/view/view.h"
#include "tests/platform/test_db_fixture.h"

namespace {

using List = std::vector<std::string>;
// The type of the value picks the item type: a string becomes text, a List a text list, a double a
// number.
struct Field {
  const char* name;
  std::variant<std::string, List, double> value;
};

// Builds the stored form of a text list: a 16-bit count, a 16-bit length for each entry, low byte
// first, then the texts without terminators. {"one", "two"} gives 2,0, 3,0, 3,0 and the six
// letters. Counts and lengths must stay below 65536.
std::vector<u8> list_value(const List& entries) {
  std::vector<u8> v{static_cast<u8>(entries.size()), static_cast<u8>(entries.size() >> 8)};
  for (const auto& e : entries) {
    v.push_back(static_cast<u8>(e.size()));
    v.push_back(static_cast<u8>(e.size() >> 8));
  }
  for (const auto& e : entries) v.insert(v.end(), e.begin(), e.end());
  return v;
}

// Returns void because the ASSERT macros need it. A failure leaves only this function; the caller
// runs on with the item absent.
void append(QDBNote note, const Field& f) {
  if (const auto* text = std::get_if<std::string>(&f.value)) {
    ASSERT_EQ(QDBItemAppend(note, QDB_ITEM_SUMMARY, f.name, QDB_TYPE_TEXT, text->data(),
                            static_cast<u32>(text->size())),
              NOERROR);
  } else if (const auto* list = std::get_if<List>(&f.value)) {
    std::vector<u8> v = list_value(*list);
    ASSERT_EQ(QDBItemAppend(note, QDB_ITEM_SUMMARY, f.name, QDB_TYPE_TEXT_LIST, v.data(),
                            static_cast<u32>(v.size())),
              NOERROR);
  } else {
    double d = std::get<double>(f.value);
    ASSERT_EQ(QDBItemAppend(note, QDB_ITEM_SUMMARY, f.name, QDB_TYPE_NUMBER, &d, sizeof d), NOERROR);
  }
}

class ViewTest : public DbTest {
 protected:
  void TearDown() override {
    // Views are shut down before the base class does its own clean-up; this also drops holds that
    // a failed test left behind.
    VIEWTerm();
    DbTest::TearDown();
  }

  QDBNoteId Store(const std::vector<Field>& fields, u16 note_class = QDB_CLASS_DOCUMENT,
               QDBDatabase db = 0) {
    QDBNote note = NewNote(db);
    // The class has to be set before the note is stored, since StoreAndClose ends its use.
    if (note_class != QDB_CLASS_DOCUMENT) QDBNoteSetInfo(note, QDB_NOTE_CLASS, &note_class);
    for (const Field& f : fields) append(note, f);
    return StoreAndClose(note);
  }

  // Opening takes two steps, from the name to a note id and from the id to a collection. Failures
  // are recorded without stopping the test.
  VIEWCollection Open(const char* view) {
    QDBNoteId id = 0;
    EXPECT_EQ(VIEWFindDesignNote(db_, view, QDB_CLASS_VIEW, &id), NOERROR) << view;
    VIEWCollection coll = 0;
    EXPECT_EQ(VIEWOpen(db_, id, &coll), NOERROR) << view;
    return coll;
  }

  // Every note id of a collection, read in batches of `batch` from the start.
  std::vector<QDBNoteId> ReadAll(VIEWCollection coll, u16 batch = VIEW_MAX_READ) {
    std::vector<QDBNoteId> all;
    u32 position = 0;
    // Starts as VIEW_MORE so that the loop runs at least once; after that each read decides.
    u16 signal = VIEW_MORE;
    while (signal & VIEW_MORE) {
      std::vector<QDBNoteId> ids(batch);
      u16 count = 0;
      EXPECT_EQ(VIEWRead(coll, &position, batch, ids.data(), &count, &signal), NOERROR);
      all.insert(all.end(), ids.begin(), ids.begin() + count);
      // Stops when a read makes no progress, as a signal that stayed at VIEW_MORE would otherwise
      // keep the loop going for ever.
      if (count == 0) break;
    }
    return all;
  }

  std::vector<QDBNoteId> FindIds(VIEWCollection coll, const char* key) {
    u32 position = 0, count = 0;
    // The key find gives the place of the first match and the number of matches. These stand next
    // to each other, so one read from there gets them all. An error becomes an empty list, so a
    // test that cares which error it was has to call VIEWFindKey itself.
    if (VIEWFindKey(coll, key, &position, &count) != NOERROR) return {};
    std::vector<QDBNoteId> ids(count);
    u16 got = 0;
    EXPECT_EQ(VIEWRead(coll, &position, static_cast<u16>(count), ids.data(), &got, nullptr),
              NOERROR);
    ids.resize(got);
    return ids;
  }

  // Adds `count` copies of one server document to db_: built by doubling in a scratch file
  // (one transaction a copy) instead of one synced store per note.
  void FillServers(u32 count) {
    QDBDatabase seed = OpenNew("seed.qdb");
    Store({{"Form", "Server"}, {"ServerName", "CN=Same/O=Org"}}, QDB_CLASS_DOCUMENT, seed);
    QDBDatabase fill = OpenNew("fill.qdb");
    u32 have = 0;
    // Goes through the bits of count from the top: double what is there, then add one if the bit
    // is set. For 5, binary 101, the file holds 1, then 2, then 4 + 1 notes.
    for (int bit = 31; bit >= 0; --bit) {
      if (have > 0) {
        // The notes go out to a second file and back again, which adds each of them once more. The
        // second file is deleted after each round, so that the next one starts with an empty file.
        QDBDatabase tmp = OpenNew("double.qdb");
        ASSERT_EQ(QDBDbCopyExtended(fill, tmp, nullptr, QDB_CLASS_DOCUMENT, 0, nullptr), NOERROR);
        ASSERT_EQ(QDBDbCopyExtended(tmp, fill, nullptr, QDB_CLASS_DOCUMENT, 0, nullptr), NOERROR);
        QDBDbClose(tmp);
        ASSERT_EQ(QDBDbDelete(Path("double.qdb").c_str()), NOERROR);
        have *= 2;
      }
      if ((count >> bit) & 1) {
        ASSERT_EQ(QDBDbCopyExtended(seed, fill, nullptr, QDB_CLASS_DOCUMENT, 0, nullptr), NOERROR);
        have += 1;
      }
    }
    ASSERT_EQ(have, count);
    // A count of 0 leaves db_ untouched, which the batch test needs for its first case.
    if (count > 0) {
      ASSERT_EQ(QDBDbCopyExtended(fill, db_, nullptr, QDB_CLASS_DOCUMENT, 0, nullptr), NOERROR);
    }
    // Both files are closed before they are deleted.
    QDBDbClose(fill);
    QDBDbClose(seed);
    ASSERT_EQ(QDBDbDelete(Path("fill.qdb").c_str()), NOERROR);
    ASSERT_EQ(QDBDbDelete(Path("seed.qdb").c_str()), NOERROR);
  }
};

TEST_F(ViewTest, StandardViewsAreFoundByTitleOrAliasWithoutCase) {
  struct Case {
    const char* name;
    u16 mask;
    const char* same_as;  // nullptr: not found
  } cases[] = {
      {"($Servers)", QDB_CLASS_VIEW, "$Servers"},
      {"$servers", 0x7FFF, "($Servers)"},
      {" ($Domains) ", QDB_CLASS_VIEW, "$Domains"},
      {"($Connections)", QDB_CLASS_VIEW, "$Connections"},
      {"$USERS", QDB_CLASS_VIEW, "$Users"},
      {"$MTAFileID", QDB_CLASS_VIEW, "$mtafileid"},
      {"$MTACharSet", QDB_CLASS_VIEW, "$MTACHARSET"},
      {"$Unknown", QDB_CLASS_VIEW, nullptr},
      {"$Users", QDB_CLASS_FORM, nullptr},      // not a view class
      {"$Users", QDB_CLASS_DOCUMENT, nullptr},  // documents are no design notes
      {"", QDB_CLASS_VIEW, nullptr},
  };
  std::vector<QDBNoteId> ids;
  for (const Case& c : cases) {
    // The two start values differ, so a call that leaves its output alone cannot make the ids look
    // equal.
    QDBNoteId id = 1, other = 2;
    QSTATUS st = VIEWFindDesignNote(db_, c.name, c.mask, &id);
    if (c.same_as == nullptr) {
      EXPECT_EQ(st, ERR_NO_SUCH_ENTRY) << c.name;
      EXPECT_EQ(id, QDB_NO_NOTE) << c.name;
      continue;
    }
    ASSERT_EQ(st, NOERROR) << c.name;
    ASSERT_EQ(VIEWFindDesignNote(db_, c.same_as, QDB_CLASS_VIEW, &other), NOERROR);
    EXPECT_EQ(id, other) << c.name;
    // Standard views have ids above VIEW_ID_BASE without any stored note behind them.
    EXPECT_GT(id, VIEW_ID_BASE) << c.name;
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  // Seven of the names are found, but ($Servers) and $servers are the same view, which leaves six
  // ids. std::unique only removes neighbours, hence the sort before it.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()) - ids.begin(), 6);
  // Finding a view writes nothing: the configuration-change test would see a write.
  TIMEDATE before{}, after{};
  QDBDbModifiedTime(db_, &before, nullptr);
  QDBNoteId id = 0;
  VIEWFindDesignNote(db_, "$Users", QDB_CLASS_VIEW, &id);
  QDBDbModifiedTime(db_, &after, nullptr);
  EXPECT_EQ(TimeCompare(&before, &after), 0);
}

TEST_F(ViewTest, StoredDesignNotesComeFirstAndStoredViewsOpenAsTheirStandardView) {
  // A title item holds the title and its alias, divided by a bar. Either one finds the note.
  QDBNoteId memo = Store({{VIEW_TITLE_ITEM, "Memo|Memorandum"}}, QDB_CLASS_FORM);
  Store({{VIEW_TITLE_ITEM, "Memo"}}, QDB_CLASS_FORM);  // a later one of the same title
  Store({{VIEW_TITLE_ITEM, "Reply"}});                  // a document is not a design note
  // The title may also be stored as a text list. Its first part, ($Users), ties this note to the
  // standard view.
  QDBNoteId users = Store({{VIEW_TITLE_ITEM, List{"($Users)|Persons"}}}, QDB_CLASS_VIEW);
  QDBNoteId custom = Store({{VIEW_TITLE_ITEM, "Custom"}}, QDB_CLASS_VIEW);
  QDBNoteId person = Store({{"Form", "Person"}, {"FullName", "Ann"}});

  QDBNoteId id = 0;
  EXPECT_EQ(VIEWFindDesignNote(db_, "memorandum", 0x7FFF, &id), NOERROR);
  EXPECT_EQ(id, memo);
  // Two forms have this title; the one stored first is found.
  EXPECT_EQ(VIEWFindDesignNote(db_, "Memo", 0x7FFF, &id), NOERROR);
  EXPECT_EQ(id, memo);
  EXPECT_EQ(VIEWFindDesignNote(db_, "Reply", 0x7FFF, &id), ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(VIEWFindDesignNote(db_, "Persons", QDB_CLASS_VIEW, &id), NOERROR);
  EXPECT_EQ(id, users);

  VIEWCollection coll = 0;
  ASSERT_EQ(VIEWOpen(db_, users, &coll), NOERROR);
  // The stored note has no selection or key of its own, yet a person is found by FullName: it
  // works as the standard $Users view.
  EXPECT_EQ(FindIds(coll, "ann"), std::vector<QDBNoteId>{person});
  EXPECT_EQ(VIEWClose(coll), NOERROR);
  EXPECT_EQ(VIEWClose(coll), ERR_BAD_HANDLE);

  // A note that exists but matches no standard view gives ERR_VIEW_NOT_SUPPORTED, while an id with
  // nothing behind it gives ERR_INVALID_NOTE. VIEW_ID_BASE + 7 belongs to the second kind.
  EXPECT_EQ(VIEWOpen(db_, custom, &coll), ERR_VIEW_NOT_SUPPORTED);
  EXPECT_EQ(VIEWOpen(db_, memo, &coll), ERR_VIEW_NOT_SUPPORTED);  // a form
  EXPECT_EQ(VIEWOpen(db_, 999999, &coll), ERR_INVALID_NOTE);
  EXPECT_EQ(VIEWOpen(db_, VIEW_ID_BASE + 7, &coll), ERR_INVALID_NOTE);
  // A failed open also clears the handle that coll still held from before.
  EXPECT_EQ(coll, VIEW_NONE);
}

TEST_F(ViewTest, EntriesComeInBatchesOfAtMost4095WithMoreWhileEntriesRemain) {
  struct Case {
    u32 documents;
    std::vector<std::pair<u16, u16>> batches;  // count read, signal
  } cases[] = {
      {0, {{0, 0}}},
      {4095, {{4095, 0}}},
      {4096, {{4095, VIEW_MORE}, {1, 0}}},
      {8193, {{4095, VIEW_MORE}, {4095, VIEW_MORE}, {3, 0}}},
  };
  u32 have = 0;
  for (const Case& c : cases) {
    // Only the missing documents are added, so the cases must stand in ascending order; a smaller
    // count after a larger one would wrap the unsigned difference.
    FillServers(c.documents - have);
    have = c.documents;
    VIEWCollection coll = Open("$Servers");
    u32 position = 0;
    std::vector<QDBNoteId> ids(5000);
    std::vector<QDBNoteId> seen;
    // Exactly 4095 documents fill one batch without VIEW_MORE, so a full batch alone does not mean
    // that more follows. 8193 is 2 * 4095 + 3. Position carries over from one read to the next.
    for (auto [count, signal] : c.batches) {
      u16 got = 99, sig = 99;
      // Asking for more than 4095 gets 4095.
      ASSERT_EQ(VIEWRead(coll, &position, 5000, ids.data(), &got, &sig), NOERROR);
      EXPECT_EQ(got, count) << c.documents;
      EXPECT_EQ(sig, signal) << c.documents;
      seen.insert(seen.end(), ids.begin(), ids.begin() + got);
    }
    // The position counts entries from 0, so after the last batch it equals their number.
    EXPECT_EQ(position, c.documents);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "ties keep note-id order";
    // Comparing neighbours is enough to find a repeated id because the ids were just checked to be
    // in order.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "no id twice";
    VIEWClose(coll);
  }
}

TEST_F(ViewTest, ViewsSelectTheirFormsAndSortByKeyWithoutCase) {
  // Names are compared in one common form: "CN=ALPHA/O=Org" and "Alpha/Org" have the same key, so
  // note-id order decides between them.
  QDBNoteId b = Store({{"Form", "Server"}, {"ServerName", "CN=beta/O=Org"}});
  QDBNoteId none = Store({{"Form", "Server"}});
  QDBNoteId a2 = Store({{"Form", "server"}, {"ServerName", "Alpha/Org"}});
  // This note has the wrong form and the next one has no form, so neither is in the view, although
  // both have a ServerName.
  Store({{"Form", "Person"}, {"ServerName", "CN=Aaa/O=Org"}});
  Store({{"ServerName", "CN=Aab/O=Org"}});
  QDBNoteId a1 = Store({{"Form", "Server"}, {"ServerName", "CN=ALPHA/O=Org"}});
  // A list in the form item is enough for selection when one of its entries is the form sought.
  QDBNoteId c = Store({{"Form", List{"Server", "Other"}}, {"ServerName", "Gamma"}});
  VIEWCollection coll = Open("($Servers)");
  // Without a key first; Alpha/Org twice in the order of note ids, whatever the spelling.
  EXPECT_EQ(ReadAll(coll), (std::vector<QDBNoteId>{none, a2, a1, b, c}));
  // Batches of two split the five entries in the middle of the tie, which must not change the
  // order.
  EXPECT_EQ(ReadAll(coll, 2), (std::vector<QDBNoteId>{none, a2, a1, b, c}));
  EXPECT_EQ(FindIds(coll, "cn=alpha/o=org"), (std::vector<QDBNoteId>{a2, a1}));
  u32 count = 0;
  EXPECT_EQ(VIEWCount(coll, &count), NOERROR);
  EXPECT_EQ(count, 5u);
}

TEST_F(ViewTest, UsersAreFoundByEveryNameAndAddressAsValuesNotQueryText) {
  // The entries of FullName, the short name and the internet address are all keys for the same
  // person.
  QDBNoteId ann = Store({{"Form", "Person"},
                      {"FullName", List{"CN=Ann Lee/OU=Sales/O=Kestrel", "Ann Lee"}},
                      {"ShortName", "alee"},
                      {"InternetAddress", "Ann.Lee@Kestrel.Example"}});
  QDBNoteId bob1 = Store({{"Form", "Person"}, {"FullName", List{"CN=Bob/O=A", "Bob"}}});
  QDBNoteId bob2 = Store({{"Form", "Person"}, {"FullName", List{"CN=Bob/O=B", "Bob"}}});
  QDBNoteId jo = Store({{"Form", "Person"}, {"FullName", "O'Brien \"Jo\" (x) | y"}});
  QDBNoteId same = Store({{"Form", "Person"}, {"FullName", "jdoe"}, {"ShortName", "JDOE"}});
  // Groups belong to this view too, with ListName as their key. The server below does not, even
  // though it is named like a person.
  QDBNoteId sales = Store({{"Form", "Group"}, {"ListName", "Sales"}});
  Store({{"Form", "Server"}, {"ServerName", "Ann Lee"}});
  VIEWCollection coll = Open("$Users");
  // Spaces around a key and its case do not count, and the short and long forms of a name are
  // equal. Quotes, bars, asterisks and percent signs are plain characters: the O'Brien key finds
  // its note by exact text, and "*" finds nothing. A name shared by two persons gives both, in
  // note-id order.
  struct Case {
    const char* key;
    std::vector<QDBNoteId> ids;
  } cases[] = {
      {"ann lee", {ann}},
      {"CN=ANN LEE/OU=SALES/O=KESTREL", {ann}},
      {"Ann Lee/Sales/Kestrel", {ann}},
      {"  alee ", {ann}},
      {"ann.lee@kestrel.example", {ann}},
      {"bob", {bob1, bob2}},
      {"Bob/B", {bob2}},
      {"O'Brien \"Jo\" (x) | y", {jo}},
      {"jdoe", {same}},  // one entry though two key items hold it
      {"sales", {sales}},
      {"x' OR '1'='1", {}},
      {"(FullName = \"Ann Lee\") | @True", {}},
      {"*", {}},
      {"%", {}},
      {"", {}},
      {"Ann", {}},  // no prefix matches
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindIds(coll, c.key), c.ids) << c.key;
    u32 position = 7, count = 7;
    if (c.ids.empty()) {
      // FindIds turns every error into an empty list, so the exact status is checked here.
      EXPECT_EQ(VIEWFindKey(coll, c.key, &position, &count), ERR_NO_SUCH_ENTRY) << c.key;
    }
  }
}

TEST_F(ViewTest, LookupGivesEachMatchOnceWithTheAskedItemsInOrder) {
  // "ann" is a key of this note twice, through FullName and ShortName, yet the lookup must give
  // one match.
  QDBNoteId ann = Store({{"Form", "Person"},
                      {"FullName", List{"CN=Ann Lee/O=Kestrel", "Ann Lee", "ann"}},
                      {"ShortName", "ann"},
                      {"MessageStorage", 1.0},
                      {"MailDomain", "Kestrel"}});
  // The results keep this order and length. "Missing" still takes a place, marked with
  // QDB_TYPE_ERROR, so the index of an item stays valid, and "fullname" shows that case does not
  // matter.
  const char* items[] = {"MailDomain", "FullName", "MessageStorage", "Missing", "fullname"};
  std::vector<NAMEMatch> matches;
  ASSERT_EQ(VIEWLookupNames(db_, "$Users", "ANN", items, 5, &matches), NOERROR);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].id, ann);
  ASSERT_EQ(matches[0].items.size(), 5u);
  char text[64];
  u32 len = 0;
  EXPECT_EQ(VIEWValueText(&matches[0].items[0], text, sizeof text, &len), NOERROR);
  EXPECT_STREQ(text, "Kestrel");
  u16 count = 0;
  EXPECT_EQ(VIEWValueTextCount(&matches[0].items[1], &count), NOERROR);
  EXPECT_EQ(count, 3);
  // Indexes start at 0, so 2 is the third name.
  EXPECT_EQ(VIEWValueTextAt(&matches[0].items[1], 2, text, sizeof text, &len), NOERROR);
  EXPECT_STREQ(text, "ann");
  double storage = 0;
  EXPECT_EQ(VIEWValueNumber(&matches[0].items[2], &storage), NOERROR);
  EXPECT_EQ(storage, 1.0);
  EXPECT_EQ(matches[0].items[3].type, QDB_TYPE_ERROR);
  EXPECT_EQ(matches[0].items[4].type, QDB_TYPE_TEXT_LIST);

  EXPECT_EQ(VIEWLookupNames(db_, "($Users)", "nobody", items, 5, &matches), NOERROR);
  // No match counts as success, and the match left from the call before has to be gone.
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(VIEWLookupNames(db_, "$Nobody", "ann", items, 5, &matches), ERR_VIEW_NOT_SUPPORTED);
  EXPECT_EQ(VIEWLookupNames(db_, "$Users", "ann", nullptr, 1, &matches), ERR_BAD_ARGUMENT);
}

TEST_F(ViewTest, ChangesAreSeenByLookupsKeyFindsAndReadsFromTheStart) {
  QDBNoteId first = Store({{"Form", "Server"}, {"ServerName", "One"}});
  VIEWCollection coll = Open("$Servers");
  std::vector<NAMEMatch> matches;
  const char* items[] = {"ServerName"};
  // This lookup runs before the document exists, so the later one can only succeed if the view
  // notices the change.
  ASSERT_EQ(VIEWLookupNames(db_, "$Servers", "Two", items, 1, &matches), NOERROR);
  EXPECT_TRUE(matches.empty());

  QDBNoteId second = Store({{"Form", "Server"}, {"ServerName", "Two"}});
  ASSERT_EQ(VIEWLookupNames(db_, "$Servers", "Two", items, 1, &matches), NOERROR);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].id, second);
  // The collection was opened before the second document was stored; a key find brings it up to
  // date.
  EXPECT_EQ(FindIds(coll, "two"), std::vector<QDBNoteId>{second});

  // A read that started keeps its entries; the next read from the start sees the change.
  u32 position = 0;
  QDBNoteId id = 0;
  u16 got = 0, signal = 0;
  ASSERT_EQ(VIEWRead(coll, &position, 1, &id, &got, &signal), NOERROR);
  EXPECT_EQ(id, first);
  ASSERT_EQ(QDBNoteDelete(db_, second, 0), NOERROR);
  // Position is now 1, so the read goes on with the entries it began with and still gives the id
  // of the deleted note. A caller has to expect ids whose notes are gone.
  ASSERT_EQ(VIEWRead(coll, &position, 1, &id, &got, &signal), NOERROR);
  EXPECT_EQ(id, second);
  EXPECT_EQ(ReadAll(coll), std::vector<QDBNoteId>{first});
  EXPECT_TRUE(FindIds(coll, "two").empty());
}

// Under a hold the key finds answer from the time the hold read; a change stored meanwhile
// is found once the hold is released, and a change before a hold is found under it.
TEST_F(ViewTest, AHeldTimeKeepsTheEntriesUntilItsReleaseAndAChangeIsFoundAfter) {
  Store({{"Form", "Server"}, {"ServerName", "One"}});
  VIEWCollection coll = Open("$Servers");
  ASSERT_EQ(VIEWHoldModifiedTime(db_), NOERROR);
  // Only "One" is stored at this point. The same find is repeated after the next store and has to
  // stay empty, because the hold hides the newer change time.
  EXPECT_TRUE(FindIds(coll, "two").empty());
  const QDBNoteId second = Store({{"Form", "Server"}, {"ServerName", "Two"}});
  EXPECT_TRUE(FindIds(coll, "two").empty());
  VIEWReleaseModifiedTime(db_);
  EXPECT_FALSE(VIEWHeldModifiedTime(db_, nullptr));
  EXPECT_EQ(FindIds(coll, "two"), std::vector<QDBNoteId>{second});

  // This store comes before the new hold is taken, so the time it reads already includes the
  // change.
  const QDBNoteId third = Store({{"Form", "Server"}, {"ServerName", "Three"}});
  ASSERT_EQ(VIEWHoldModifiedTime(db_), NOERROR);
  EXPECT_EQ(FindIds(coll, "three"), std::vector<QDBNoteId>{third});
  VIEWReleaseModifiedTime(db_);
  // VIEWTerm drops every hold, so that nothing outlives a test.
  ASSERT_EQ(VIEWHoldModifiedTime(db_), NOERROR);
  VIEWTerm();
  EXPECT_FALSE(VIEWHeldModifiedTime(db_, nullptr));
}

TEST_F(ViewTest, ConnectionsByServerComeWithTheirSummaryValues) {
  QDBNoteId smtp = Store({{"Form", "Connection"},
                       {"Source", "CN=Hub/O=Org"},
                       {"Tasks", "SMTP Mail Routing"},
                       {"ConnectionType", "4"},
                       {"LingerSeconds", 90.0}});
  // "Hub/Org" has the same key as "CN=Hub/O=Org", so both connections answer to one server name,
  // in note-id order.
  QDBNoteId repl = Store({{"Form", "Connection"}, {"Source", "Hub/Org"}, {"Tasks", "Replication"}});
  Store({{"Form", "Connection"}, {"Source", "CN=Other/O=Org"}, {"Tasks", "SMTP Mail Routing"}});
  VIEWCollection coll = Open("$Connections");
  u32 position = 0, count = 0;
  ASSERT_EQ(VIEWFindKey(coll, "CN=Hub/O=Org", &position, &count), NOERROR);
  ASSERT_EQ(count, 2u);
  std::vector<VIEWEntry> entries;
  u16 signal = 0;
  // Reads on from the position that the key find set, with the summary values along with each id,
  // so no note has to be opened.
  ASSERT_EQ(VIEWReadSummaries(coll, &position, static_cast<u16>(count), &entries, &signal),
            NOERROR);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, smtp);
  EXPECT_EQ(entries[1].id, repl);
  char text[64];
  EXPECT_EQ(VIEWValueText(VIEWEntryFind(&entries[0], "tasks"), text, sizeof text, nullptr),
            NOERROR);
  EXPECT_STREQ(text, "SMTP Mail Routing");
  double linger = 0;
  EXPECT_EQ(VIEWValueNumber(VIEWEntryFind(&entries[0], "LingerSeconds"), &linger), NOERROR);
  EXPECT_EQ(linger, 90.0);
  // An item that is absent from an entry gives a null pointer here, unlike VIEWLookupNames, which
  // fills its place with an error type.
  EXPECT_EQ(VIEWEntryFind(&entries[1], "LingerSeconds"), nullptr);
}

TEST_F(ViewTest, TableViewsHoldEachTableDocumentOnceInKeyOrder) {
  // The ids are sorted as numbers: 7, 42, 1000. As text, "1000" would come first.
  QDBNoteId pdf = Store({{"MTA_FileID_Value", 42.0}, {"MTA_FileID_Extension", "pdf"}});
  QDBNoteId doc = Store({{"MTA_FileID_Value", 7.0}, {"MTA_FileID_Extension", "doc"}});
  QDBNoteId big = Store({{"MTA_FileID_Value", 1000.0}});
  Store({{"MTA_FileID_Extension", "txt"}});  // no id: not a File Id document
  QDBNoteId latin = Store({{"MTA_CharSetID", List{"iso-8859-1", "latin1", "l1"}}});
  QDBNoteId ascii = Store({{"MTA_CharSetID", List{"US-ASCII", "ascii"}}});
  VIEWCollection files = Open("$MTAFileID");
  EXPECT_EQ(ReadAll(files), (std::vector<QDBNoteId>{doc, pdf, big}));
  // The key is passed as text even though the item is a number. The extension in the next line is
  // not a key.
  EXPECT_EQ(FindIds(files, "42"), std::vector<QDBNoteId>{pdf});
  EXPECT_TRUE(FindIds(files, "pdf").empty());
  VIEWCollection charsets = Open("$MTACharSet");
  // Each list gives one entry, however many names it has. The order fits the first names; by
  // aliases, "ascii" would come before "iso-8859-1".
  EXPECT_EQ(ReadAll(charsets), (std::vector<QDBNoteId>{latin, ascii}));
}

TEST_F(ViewTest, ValueReadsTellAbsentWrongTypeAndMalformedApart) {
  VIEWValue absent;
  VIEWValue number{QDB_TYPE_NUMBER, std::vector<u8>(8, 0)};
  VIEWValue text{QDB_TYPE_TEXT, {'a', 'b', 'c', 'd'}};
  VIEWValue list{QDB_TYPE_TEXT_LIST, list_value({"one", "two"})};
  VIEWValue empty_list{QDB_TYPE_TEXT_LIST, list_value({})};
  // The bytes announce nine entries, but only one length and no text follow.
  VIEWValue bad_list{QDB_TYPE_TEXT_LIST, {9, 0, 1, 0}};
  // Three bytes cannot hold a number, which takes eight.
  VIEWValue short_number{QDB_TYPE_NUMBER, {1, 2, 3}};
  char buf[3];
  u32 len = 0;
  u16 count = 0;
  double d = 0;
  // Gives the expected status of each of the three readers. The type is checked before the
  // content, so bad_list is a wrong type for the number reader but a malformed value for the text
  // readers. An empty list can be counted, but it has no first text to give.
  struct Case {
    const VIEWValue* value;
    QSTATUS text, count, number;
  } cases[] = {
      {&absent, ERR_NO_SUCH_ITEM, ERR_NO_SUCH_ITEM, ERR_NO_SUCH_ITEM},
      {&number, ERR_ITEM_TYPE, ERR_ITEM_TYPE, NOERROR},
      {&text, NOERROR, NOERROR, ERR_ITEM_TYPE},
      {&list, NOERROR, NOERROR, ERR_ITEM_TYPE},
      {&empty_list, ERR_LIST_INDEX, NOERROR, ERR_ITEM_TYPE},
      {&bad_list, ERR_ITEM_VALUE, ERR_ITEM_VALUE, ERR_ITEM_TYPE},
      {&short_number, ERR_ITEM_TYPE, ERR_ITEM_TYPE, ERR_ITEM_VALUE},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(VIEWValueText(cases[i].value, buf, sizeof buf, &len), cases[i].text) << i;
    EXPECT_EQ(VIEWValueTextCount(cases[i].value, &count), cases[i].count) << i;
    EXPECT_EQ(VIEWValueNumber(cases[i].value, &d), cases[i].number) << i;
  }
  // The buffer holds two characters and the terminator. A longer text is cut without an error, and
  // len is the number of characters written, 2, not the full 4.
  EXPECT_EQ(VIEWValueText(&text, buf, sizeof buf, &len), NOERROR);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(VIEWValueTextAt(&list, 1, buf, sizeof buf, &len), NOERROR);
  EXPECT_STREQ(buf, "tw");
  // The list has indexes 0 and 1 only, so 2 is refused. A single text, in the next line, acts like
  // a list of one.
  EXPECT_EQ(VIEWValueTextAt(&list, 2, buf, sizeof buf, &len), ERR_LIST_INDEX);
  EXPECT_EQ(VIEWValueTextAt(&text, 0, buf, sizeof buf, &len), NOERROR);
}

}  // namespace
