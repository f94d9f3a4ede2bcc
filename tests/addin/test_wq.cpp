// The work-queue databases at the controller's start: opened when they exist, made from the
// template smtpwq.qdt when they do not.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>

#include "mta/addin/addin_wq.h"
#include "platform/db/db.h"
#include "platform/proc/proc.h"
#include "tests/addin/addin_fixture.h"

namespace {

// Checks that the controller opens existing work queues untouched and makes missing ones from the
// template. Files are placed in or removed from the instance's data directory, then
// WQInitDatabases or MTAOpenWorkQueueDb is called and its status and the files left behind are
// compared. Title reads a database's title, which tells a newly made queue from one that was
// already there.
std::string Title(const std::string& path) {
  QDBDatabase db = QDB_NONE;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return "(cannot open)";
  char info[QDB_INFO_SIZE] = {};
  char title[QDB_INFO_SIZE] = {};
  QDBDbInfoGet(db, info);
  QDBDbInfoParse(info, QDB_INFO_TITLE, title, sizeof title);
  QDBDbClose(db);
  return title;
}

class WorkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenAddinInstance(&in_);
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override { CloseAddinInstance(&in_); }
  std::string Path(const char* file) { return in_.dir + "/" + file; }
  AddinInstance in_;
  // A build writes the template beside the programs, where it is looked for after the data
  // directory; without it, the cases without a template in the data directory fail (the end
  // to end tests run without one there).
  const bool beside_ = FileExists(OSProgramDirectory() + "/smtpwq.qdt");
};

// The inbound queue is handled first: without a template its failure is the one returned, and an
// inbound queue that exists stays in place when the outbound one fails.
TEST_F(WorkQueueTest, MissingQueuesAreMadeFromTheTemplate) {
  const struct {
    const char* name;
    bool template_there;
    bool inbound_there;
    bool outbound_there;
    QSTATUS result;
    bool inbound_after;
    bool outbound_after;
  } cases[] = {
      {"both made", true, false, false, NOERROR, true, true},
      {"outbound made", true, true, false, NOERROR, true, true},
      {"both exist", false, true, true, NOERROR, true, true},
      {"no template", false, false, false, ADDIN_WQ_INBOUND_FAILED, false, false},
      {"no template for the outbound", false, true, false, ADDIN_WQ_OUTBOUND_FAILED, true, false},
  };
  // Each row is copied because its expectations may be changed below.
  for (auto c : cases) {
    // With a template beside the programs, the rows that expect a failure succeed instead and both
    // queues exist afterwards.
    if (beside_ && c.result != NOERROR) {
      c.result = NOERROR;
      c.inbound_after = c.outbound_after = true;
    }
    // Each row starts without the files of the one before. Statuses are ignored because a file may
    // be absent, and copy_file would throw if the template were still there.
    for (const char* f : {"smtpwq.qdt", "smtpibwq.qdb", "smtpobwq.qdb"})
      QDBDbDelete(Path(f).c_str());
    if (c.template_there) {
      std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/smtpwq.qdt", Path("smtpwq.qdt"));
    }
    if (c.inbound_there) MakeDatabase(in_, "smtpibwq.qdb", "kept");
    if (c.outbound_there) MakeDatabase(in_, "smtpobwq.qdb", "kept");
    EXPECT_EQ(WQInitDatabases(), c.result) << c.name;
    EXPECT_EQ(FileExists(Path("smtpibwq.qdb")), c.inbound_after) << c.name;
    EXPECT_EQ(FileExists(Path("smtpobwq.qdb")), c.outbound_after) << c.name;
    if (c.inbound_after) {
      // A title of "kept" shows that an existing queue was opened and not replaced by a copy of
      // the template.
      EXPECT_EQ(Title(Path("smtpibwq.qdb")),
                c.inbound_there ? "kept" : "SMTP MTA Inbound Work Queue")
          << c.name;
    }
    if (c.outbound_after) {
      EXPECT_EQ(Title(Path("smtpobwq.qdb")),
                c.outbound_there ? "kept" : "SMTP MTA Outbound Work Queue")
          << c.name;
    }
  }
  EXPECT_EQ(WQTermDatabases(), NOERROR);
}

TEST_F(WorkQueueTest, OpeningAMissingQueueCreatesItOnlyWhenAsked) {
  MTAWQDBDESC desc{};
  EXPECT_EQ(MTAOpenWorkQueueDb("smtpobwq.qdb", FALSE, &desc), ADDIN_WQ_NOT_FOUND);
  // A failed open must leave no file behind, or the next open would take it for an existing queue.
  EXPECT_FALSE(FileExists(Path("smtpobwq.qdb")));
  if (!beside_) {
    EXPECT_EQ(MTAOpenWorkQueueDb("smtpobwq.qdb", TRUE, &desc), ADDIN_WQ_NO_TEMPLATE);
    EXPECT_FALSE(FileExists(Path("smtpobwq.qdb")));
  }
  std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/smtpwq.qdt", Path("smtpwq.qdt"));
  ASSERT_EQ(MTAOpenWorkQueueDb("smtpobwq.qdb", TRUE, &desc), NOERROR);
  const TIMEDATE earliest = TimeEarliest();
  // A newly made queue reports the earliest possible time as its opened time.
  EXPECT_EQ(TimeCompare(&desc.opened, &earliest), 0);
  // On success the caller holds desc.db and has to close it; Title then opens the file anew.
  EXPECT_EQ(QDBDbClose(desc.db), NOERROR);
  EXPECT_EQ(Title(Path("smtpobwq.qdb")), "SMTP MTA Outbound Work Queue");
}

}  // namespace
