// The databases outxlat makes: smtp.box from its template, and the temporary database of an
// encapsulated note.
#include <gtest/gtest.h>

#include <set>

#include "platform/env/env.h"
#include "tests/och/och_fixture.h"

namespace ochtest {
namespace {

using wqtest::Got;

TEST_F(OCTest, AMissingSmtpBoxIsMadeFromItsTemplateWithItsManagers) {
  ASSERT_EQ(EnvSetString("ADMIN_ACCESS", "Ann Lee/Kestrel; Bob Ray/Kestrel"), NOERROR);
  Start();
  char info[QDB_INFO_SIZE] = {};
  ASSERT_EQ(QDBDbInfoGet(box_, info), NOERROR);
  char title[QDB_INFO_PART_MAX + 1] = {};
  QDBDbInfoParse(info, QDB_INFO_TITLE, title, sizeof title);
  EXPECT_STREQ(title, "SMTP Mail Box");
  QDBReplication rep{};
  ASSERT_EQ(QDBDbReplicationGet(box_, &rep), NOERROR);
  EXPECT_NE(Got(rep.flags) & 0x80, 0);
  EXPECT_EQ(Got(rep.cutoff_days), 3);
  QDBAcl acl = 0;
  ASSERT_EQ(QDBDbReadACL(box_, &acl), NOERROR);
  u16 count = 0;
  ASSERT_EQ(QDBAclEntryCount(acl, &count), NOERROR);
  std::set<std::string> managers;
  for (u16 i = 0; i < count; ++i) {
    char name[256] = {};
    u16 level = 0;
    u16 flags = 0;
    ASSERT_EQ(QDBAclGetEntry(acl, i, name, sizeof name, &level, &flags), NOERROR);
    if (level == QDB_ACCESS_MANAGER) managers.insert(name);
  }
  QDBAclFree(acl);
  EXPECT_EQ(managers.count("Ann Lee/Kestrel"), 1u);
  EXPECT_EQ(managers.count("Bob Ray/Kestrel"), 1u);
}

// qdb send deposits into a missing smtp.box as outxlat starts: whichever makes it first,
// outxlat takes the box that is there instead of failing its start.
TEST_F(OCTest, ASmtpBoxMadeByAnotherWriterMeanwhileIsTaken) {
  ASSERT_EQ(OCMemInit(ctx_, &ts_), NOERROR);
  ASSERT_EQ(QDBDbCreate("smtp.box", QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
  EXPECT_EQ(OCCreateSMTPBOX(ts_), ERR_DB_EXISTS);
  EXPECT_EQ(ts_->smtpBox, 0u);
  ASSERT_EQ(OCStartup(ts_), NOERROR);
  ASSERT_EQ(QDBDbOpen("smtp.box", &box_), NOERROR);
  NoteSpec spec;
  spec.sendTo = {"bob@example.test"};
  Deposit(spec);
  ASSERT_EQ(Pass(), NOERROR);
  EXPECT_EQ(Queue().size(), 1u);
}

struct CopyOf {
  QDBNote source;
};

QSTATUS MakeCopy(QDBDatabase db, void* value, QDBNote* retnote) {
  QSTATUS s = QDBNoteCopy(static_cast<CopyOf*>(value)->source, retnote);
  return s != NOERROR ? s : CHAssignNoteToDb(*retnote, db);
}

TEST_F(OCTest, AnEncapsulatedNoteIsANewNoteOfADatabaseOfItsOwn) {
  Start();
  NoteSpec n;
  n.sendTo = {"a@x.test"};
  const QDBNoteId id = Deposit(n);
  QDBNote source = 0;
  ASSERT_EQ(QDBNoteOpen(box_, id, 0, &source), NOERROR);
  CopyOf copy{source};
  const std::string path = g_.dir + "/encap.qdb";
  ASSERT_EQ(OCEncapCreateDb(path, MakeCopy, &copy, nullptr, nullptr), NOERROR);
  QDBNoteClose(source);
  QDBDatabase db = 0;
  ASSERT_EQ(QDBDbOpen(path.c_str(), &db), NOERROR);
  char info[QDB_INFO_SIZE] = {};
  ASSERT_EQ(QDBDbInfoGet(db, info), NOERROR);
  EXPECT_NE(std::string(info).find("Encapsulated Note " + path), std::string::npos);
  std::vector<QDBNoteId> ids;
  u32 found = 0;
  ASSERT_EQ(OCSearchQDB(db, "@IsAvailable(SendTo)", &ids, &found), NOERROR);
  EXPECT_EQ(found, 1u);
  QDBDbClose(db);
  EXPECT_EQ(BoxNumber(id, OC_ITEM_STATE), -1);  // the source is as it was
}

// More notes than one scan holds: each scan goes on after the last id of the one before and
// stops one match past its list, so no note is read twice; a scan that reaches the end lets
// the next start from the first note, which takes up a note set back to new meanwhile.
TEST_F(OCTest, ScansGoOnAfterTheLastListAndTheNextRoundStartsFromTheFirstNote) {
  Start();
  constexpr std::size_t kNotes = 2 * OC_SCAN_MAX + 30;
  std::vector<QDBNoteId> ids;
  NoteSpec n;
  n.sendTo = {"a@x.test"};
  for (std::size_t i = 0; i < kNotes; ++i) ids.push_back(Deposit(n));

  struct Scan {
    QDBNoteId after;
    std::size_t first;  // index of the first id the scan takes
    std::size_t count;
    u32 found;
  };
  const Scan scans[] = {{0, 0, OC_SCAN_MAX, OC_SCAN_MAX + 1},
                        {ids[OC_SCAN_MAX - 1], OC_SCAN_MAX, OC_SCAN_MAX, OC_SCAN_MAX + 1},
                        {ids[2 * OC_SCAN_MAX - 1], 2 * OC_SCAN_MAX, 30, 30},
                        {ids.back(), 0, 0, 0}};
  for (const Scan& c : scans) {
    SCOPED_TRACE(c.after);
    std::vector<QDBNoteId> got;
    u32 found = 0;
    ASSERT_EQ(OCSearchQDB(box_, OC_SELECT_FORMULA, &got, &found, c.after), NOERROR);
    EXPECT_EQ(got, std::vector<QDBNoteId>(ids.begin() + static_cast<long>(c.first),
                                          ids.begin() + static_cast<long>(c.first + c.count)));
    EXPECT_EQ(found, c.found);
  }

  ASSERT_EQ(Pass(), NOERROR);
  EXPECT_EQ(BoxNumber(ids[OC_SCAN_MAX - 1], OC_ITEM_STATE), 4);
  EXPECT_EQ(BoxNumber(ids[OC_SCAN_MAX], OC_ITEM_STATE), -1);
  const QDBNoteId again = ids[5];
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteOpen(box_, again, 0, &note), NOERROR);
  const double zero = 0;
  ASSERT_EQ(QDBItemSetNumber(note, OC_ITEM_STATE, &zero), NOERROR);
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
  ASSERT_EQ(Pass(), NOERROR);  // the next hundred, not the note before them
  EXPECT_EQ(BoxNumber(again, OC_ITEM_STATE), 0);
  ASSERT_EQ(Pass(), NOERROR);  // the last thirty: the end of the box
  EXPECT_EQ(BoxNumber(again, OC_ITEM_STATE), 0);
  EXPECT_EQ(Queue().size(), kNotes);
  ASSERT_EQ(Pass(), NOERROR);  // from the first note again
  EXPECT_EQ(BoxNumber(again, OC_ITEM_STATE), 4);
  for (QDBNoteId id : ids) ASSERT_EQ(BoxNumber(id, OC_ITEM_STATE), 4) << id;
  EXPECT_EQ(Queue().size(), kNotes + 1);
}

}  // namespace
}  // namespace ochtest
