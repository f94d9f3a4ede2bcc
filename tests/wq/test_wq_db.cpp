// Queue databases: made from the template on first open, with its title, the design it
// inherits, its access list and the managers of ADMIN_ACCESS or ADMIN.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/proc/proc.h"
#include "tests/wq/wq_fixture.h"

namespace wqtest {
namespace {

// One entry of an access list. The defaulted equality compares name and level, so two lists held
// in vectors are equal only if their entries also stand in the same order.
struct AclEntry {
  std::string name;
  u16 level;
  bool operator==(const AclEntry&) const = default;
};

// Gives the entries in the order of their index. A list that can't be read gives an empty vector,
// which can't match the expected lists here because they start with two template entries.
std::vector<AclEntry> AclOf(QDBDatabase db) {
  std::vector<AclEntry> entries;
  QDBAcl acl = 0;
  if (QDBDbReadACL(db, &acl) != NOERROR) return entries;
  u16 count = 0;
  QDBAclEntryCount(acl, &count);
  for (u16 i = 0; i < count; ++i) {
    // The extra byte leaves room for the terminating null, as the name is next copied as a C
    // string.
    char name[QDB_ACL_MAX_NAME + 1];
    u16 level = 0;
    QDBAclGetEntry(acl, i, name, sizeof name, &level, nullptr);
    entries.push_back({name, level});
  }
  // The vector holds its own copies of the names, so the list can be freed before the return.
  QDBAclFree(acl);
  return entries;
}

// Reads the whole info buffer of the database, then parses the one part asked for out of it.
std::string InfoPart(QDBDatabase db, u16 part) {
  char info[QDB_INFO_SIZE] = {};
  QDBDbInfoGet(db, info);
  char text[QDB_INFO_PART_MAX + 1];
  QDBDbInfoParse(info, part, text, sizeof text);
  return text;
}

class QueueDbTest : public WQTest {
 protected:
  // The descriptors take bare file names, while the direct QDB and filesystem calls need the full
  // path in the data directory.
  std::string Path(const char* name) { return g_.dir + "/" + name; }
};

// Every case creates its own database, checks what it received from the template and the two
// settings, and deletes it again.
TEST_F(QueueDbTest, CreatedQueuesCarryTitleDesignIconManagersAndReplication) {
  // The entries that come from the template. They stay first in the list, and the managers of a
  // case follow them.
  const std::vector<AclEntry> tpl = {{"-Default-", QDB_ACCESS_NONE},
                                     {"LocalDomainServers", QDB_ACCESS_MANAGER}};
  // ADMIN counts only when ADMIN_ACCESS is empty, so the last case adds CN=A and not CN=C.
  // Semicolons and commas both separate names, empty pieces add nothing, and a name already listed
  // is not repeated: "CN=A/O=X,LocalDomainServers;;" adds one entry.
  const struct {
    const char* admin_access;
    const char* admin;
    QBOOL outbound;
    std::vector<AclEntry> added;
  } cases[] = {
      {"", "", TRUE, {}},
      {"CN=A/O=X; CN=B/O=X",
       "",
       FALSE,
       {{"CN=A/O=X", QDB_ACCESS_MANAGER}, {"CN=B/O=X", QDB_ACCESS_MANAGER}}},
      {"CN=A/O=X,LocalDomainServers;;", "", TRUE, {{"CN=A/O=X", QDB_ACCESS_MANAGER}}},
      {"", "CN=C/O=X", FALSE, {{"CN=C/O=X", QDB_ACCESS_MANAGER}}},
      {"CN=A/O=X", "CN=C/O=X", TRUE, {{"CN=A/O=X", QDB_ACCESS_MANAGER}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.admin_access) + " / " + c.admin);
    // Both settings are written in every round, the empty ones too, or a value from the previous
    // case would still apply.
    ASSERT_EQ(EnvSetString("ADMIN_ACCESS", c.admin_access), NOERROR);
    ASSERT_EQ(EnvSetString("ADMIN", c.admin), NOERROR);
    WQDBDESC desc;
    ASSERT_EQ(WQLoadQueueDesc(c.outbound, &desc), NOERROR);
    // Only the file name is replaced, so the title loaded with the descriptor can be compared with
    // the icon's below.
    std::snprintf(desc.szFileName, sizeof desc.szFileName, "fresh.qdb");
    WQQUEUE q{};
    // The 1 allows a missing database to be created; with 0 the same call answers WQ_ERR_NO_QUEUE.
    ASSERT_EQ(WQOpenQueueDb(&desc, 1, &q), NOERROR);
    EXPECT_EQ(InfoPart(q.hDB, QDB_INFO_TITLE),
              c.outbound ? "SMTP MTA Outbound Work Queue" : "SMTP MTA Inbound Work Queue");
    EXPECT_EQ(InfoPart(q.hDB, QDB_INFO_INHERITS), "SMTPWorkQueue");
    // The new database inherits from the design but must not present itself as a template.
    EXPECT_EQ(InfoPart(q.hDB, QDB_INFO_TEMPLATE), "");
    QDBNote icon = 0;
    ASSERT_EQ(QDBNoteOpen(q.hDB, QDB_NOTE_ICON, 0, &icon), NOERROR);
    char title[64] = {};
    EXPECT_EQ(QDBItemGetText(icon, "$TITLE", title, sizeof title, nullptr), NOERROR);
    EXPECT_STREQ(title, desc.szTitle);
    QDBNoteClose(icon);
    std::vector<AclEntry> want = tpl;
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(AclOf(q.hDB), want);
    QDBReplication repl{};
    ASSERT_EQ(QDBDbReplicationGet(q.hDB, &repl), NOERROR);
    EXPECT_EQ(repl.flags, 0x0180);
    EXPECT_EQ(repl.cutoff_days, 3);
    // Closing also resets the handle in the queue structure, and it comes before the file is
    // deleted.
    ASSERT_EQ(WQCloseQueueDb(&q), NOERROR);
    EXPECT_EQ(q.hDB, QDB_NONE);
    // Without the deletion the next case would open this database and find the managers of this
    // one.
    ASSERT_EQ(QDBDbDelete(Path("fresh.qdb").c_str()), NOERROR);
  }
}

TEST_F(QueueDbTest, TemplateIsLookedUpInTheDataDirectoryThenBesideThePrograms) {
  // A template of the data directory, with a design name of its own.
  const std::string local = Path("local.qdt");
  {
    ASSERT_EQ(QDBDbCreate(local.c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
    QDBDatabase db = 0;
    ASSERT_EQ(QDBDbOpen(local.c_str(), &db), NOERROR);
    char info[QDB_INFO_SIZE] = {};
    // This changes the local buffer only; QDBDbInfoSet below writes it to the database.
    QDBDbInfoModify(info, QDB_INFO_TEMPLATE, "LocalDesign");
    ASSERT_EQ(QDBDbInfoSet(db, info), NOERROR);
    QDBNote icon = 0;
    ASSERT_EQ(QDBNoteCreate(db, &icon), NOERROR);
    ASSERT_EQ(QDBNoteSetInfo(icon, QDB_NOTE_CLASS, &QDB_CLASS_ICON), NOERROR);
    ASSERT_EQ(QDBNoteUpdate(icon, 0), NOERROR);
    QDBNoteClose(icon);
    QDBDbClose(db);
  }
  // The copy throws if the target exists, so the data directory must not hold this template yet.
  std::filesystem::copy_file(OSProgramDirectory() + "/smtpwq.qdt", Path("smtpwq.qdt"));
  const struct {
    const char* tpl;
    QSTATUS status;
    const char* design;  // nullptr: no database is left
  } cases[] = {
      {"local.qdt", NOERROR, "LocalDesign"},     // only in the data directory
      {"smtpwq.qdt", NOERROR, "SMTPWorkQueue"},  // in both: the data directory's copy
      {"nosuch.qdt", WQ_ERR_TEMPLATE, nullptr},  // nowhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tpl);
    WQDBDESC desc;
    ASSERT_EQ(WQLoadQueueDesc(TRUE, &desc), NOERROR);
    std::snprintf(desc.szFileName, sizeof desc.szFileName, "made.qdb");
    std::snprintf(desc.szTemplateName, sizeof desc.szTemplateName, "%s", c.tpl);
    QSTATUS st = WQCreateQueueDb(&desc);
    EXPECT_EQ(ERR(st), c.status);
    // A creation that fails for want of a template must not leave a file behind.
    EXPECT_EQ(std::filesystem::exists(Path("made.qdb")), c.design != nullptr);
    if (c.design == nullptr) continue;
    WQQUEUE q{};
    // Opened with 0, so the database has to exist already as WQCreateQueueDb left it.
    ASSERT_EQ(WQOpenQueueDb(&desc, 0, &q), NOERROR);
    EXPECT_EQ(InfoPart(q.hDB, QDB_INFO_INHERITS), c.design);
    WQCloseQueueDb(&q);
    ASSERT_EQ(QDBDbDelete(Path("made.qdb").c_str()), NOERROR);
  }
  // The test binary lies beside the programs: without a copy in the data directory the
  // build's template is found there.
  std::filesystem::remove(Path("smtpwq.qdt"));
  // The template name of the loaded descriptor is kept this time. The file name is free again,
  // since the loop deleted each database it made.
  WQDBDESC desc;
  ASSERT_EQ(WQLoadQueueDesc(TRUE, &desc), NOERROR);
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "made.qdb");
  EXPECT_EQ(WQCreateQueueDb(&desc), NOERROR);
}

TEST_F(QueueDbTest, TasksNeverCreateAQueue) {
  // The fixture's own queues are closed first, as their files are deleted next.
  WQCloseQueueDb(&in_);
  WQCloseQueueDb(&out_);
  ASSERT_EQ(QDBDbDelete(Path("smtpibwq.qdb").c_str()), NOERROR);
  ASSERT_EQ(QDBDbDelete(Path("smtpobwq.qdb").c_str()), NOERROR);
  // Reading the console also empties it, so the checks below see only what is logged from here on.
  Console();
  WQDBDESC desc;
  ASSERT_EQ(WQLoadQueueDesc(TRUE, &desc), NOERROR);
  WQQUEUE q{};
  EXPECT_EQ(WQOpenQueueDb(&desc, 0, &q), WQ_ERR_NO_QUEUE);  // an answer: not logged
  EXPECT_TRUE(Console().empty());
  const struct {
    QSTATUS (*open)(WQQUEUE*);
    QSTATUS status;
  } cases[] = {{WQOutbOpenMessageQueue, WQ_ERR_OPEN_OUTBOUND},
               {WQInbOpenMessageQueue, WQ_ERR_OPEN_INBOUND}};
  for (const auto& c : cases) {
    QSTATUS st = c.open(&q);
    // The task's open turns the missing queue into its own error for the direction and marks it as
    // reported, unlike the plain open above.
    EXPECT_EQ(st, c.status | STS_REPORTED);
    EXPECT_EQ(Console().size(), 1u);  // logged once
  }
  EXPECT_FALSE(std::filesystem::exists(Path("smtpibwq.qdb")));
  EXPECT_FALSE(std::filesystem::exists(Path("smtpobwq.qdb")));
  // Once the controller has made them, the tasks open them.
  ASSERT_EQ(WQOpenQueueDb(&desc, 1, &out_), NOERROR);
  // The descriptor held the outbound queue until now and has to be reloaded for the inbound one.
  ASSERT_EQ(WQLoadQueueDesc(FALSE, &desc), NOERROR);
  ASSERT_EQ(WQOpenQueueDb(&desc, 1, &in_), NOERROR);
  // The table serves again for its open functions only; its statuses belong to the missing queues.
  for (const auto& c : cases) {
    ASSERT_EQ(c.open(&q), NOERROR);
    EXPECT_NE(q.hDB, QDB_NONE);
    EXPECT_EQ(WQOutbCloseMessageQueue(&q), NOERROR);
  }
}

}  // namespace
}  // namespace wqtest
