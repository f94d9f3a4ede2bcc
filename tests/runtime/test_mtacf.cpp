/*
 * Checks that a configuration record is filled from documents in a names database, that a reload
 * updates it, and that changes to its sources are noticed. Each test starts with an empty
 * names.qdb in the test global's directory, to which Directory() adds server and domain documents.
 * MTACFinit gets the global area before the first load, and a load then turns item values into
 * fields of an MTACFDATA. The change test loads into the global's own record, edits the server
 * document by its note id and reloads.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "mta/runtime/mtacf.h"
#include "mta/runtime/mtactx.h"
#include "platform/db/db.h"
#include "platform/view/view.h"
#include "tests/runtime/global_fixture.h"

namespace {

struct Doc {
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  std::vector<std::pair<std::string, double>> numbers;
};

QDBNoteId store(QDBDatabase db, const Doc& d) {
  QDBNote note = QDB_NONE;
  QDBNoteCreate(db, &note);
  for (const auto& [k, v] : d.texts) QDBItemSetText(note, k.c_str(), v.c_str(), static_cast<u32>(v.size()));
  for (const auto& [k, vs] : d.lists) {
    // The first value creates the list and the rest are appended, so a list in Doc needs at least
    // one value: vs[0] is read without a check.
    QDBItemCreateTextList(note, k.c_str(), vs[0].c_str(), static_cast<u16>(vs[0].size()));
    for (std::size_t i = 1; i < vs.size(); ++i) {
      QDBItemAppendTextList(note, k.c_str(), vs[i].c_str(), static_cast<u16>(vs[i].size()), TRUE);
    }
  }
  for (const auto& [k, v] : d.numbers) QDBItemSetNumber(note, k.c_str(), &v);
  QDBNoteUpdate(note, 0);
  QDBNoteId id = 0;
  QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
  QDBNoteClose(note);
  return id;
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = MakeTestGlobal(8);
    std::snprintf(g_.global->mail_domain, sizeof g_.global->mail_domain, "Kestrel");
    path_ = g_.dir + "/names.qdb";
    ASSERT_EQ(QDBDbCreate(path_.c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
    ASSERT_EQ(QDBDbOpen(path_.c_str(), &db_), NOERROR);
    cf_ = std::make_unique<MTACFDATA>();
  }
  void TearDown() override {
    MTACFTerm();
    VIEWTerm();
    QDBDbClose(db_);
    DestroyTestGlobal(g_);
  }
  void Directory(bool with_domain = true) {
    server_ = store(db_, Doc{{{"Form", "Server"}, {"ServerName", "CN=test/O=Kestrel"},
                              {"SMTPGlobalDomain", "Kestrel"}, {"SMTPLogLevel", "3"},
                              {"SMTPFullHostDomain", "mx.example.com"}},
                             {{"SMTPAdministrator", {"CN=Admin/O=Kestrel", "CN=Ops/O=Kestrel"}}},
                             {{"SMTPMaxInbTasks", 7}}});
    // A second server document with another name and a different task count: the load must pick by
    // ServerName, and reading 99 instead of 7 would show that it did not.
    store(db_, Doc{{{"Form", "Server"}, {"ServerName", "CN=other/O=Kestrel"}}, {}, {{"SMTPMaxInbTasks", 99}}});
    if (with_domain) {
      // The second OtherDomainName differs only in case from the Kestrel in mail_domain and in the
      // server document, and this record must still be found. The separator set here is what
      // splits the entries of QuillonDomainList.
      store(db_, Doc{{{"Form", "Domain"}, {"DomainType", "GlobalDomain"}, {"DomainSeparatorChar", "%"},
                      {"SMTPAddrLookup", "2"}, {"SMTPLocalPart", "1"}},
                     {{"OtherDomainName", {"Other", "KESTREL"}},
                      {"QuillonDomainList", {"abcd % efghijkl", "solo"}},
                      {"SMTPDomainSuffixes", {"example.com"}}},
                     {}});
    }
  }
  TestGlobal g_;
  std::string path_;
  QDBDatabase db_ = QDB_NONE;
  QDBNoteId server_ = 0;
  std::unique_ptr<MTACFDATA> cf_;
};

TEST_F(LoaderTest, FirstLoadReadsTheServerRecordAndTheGlobalDomain) {
  Directory();
  ASSERT_EQ(MTACFinit(g_.global), NOERROR);
  ASSERT_EQ(MTACFGetConfigData(cf_.get()), NOERROR);
  EXPECT_EQ(cf_->SMTPLogLevel, 3);
  EXPECT_EQ(cf_->SMTPMaxInbTasks, 7);
  EXPECT_STREQ(cf_->SMTPFullHostDomain, "mx.example.com");
  EXPECT_EQ(cf_->administrator_count, 2);
  EXPECT_STREQ(cf_->SMTPAdministrator[1], "CN=Ops/O=Kestrel");
  EXPECT_EQ(cf_->SMTPPollingPeriod, 120);  // absent: the default
  EXPECT_EQ(cf_->SMTPLocalPart, 1);
  EXPECT_EQ(cf_->SMTPAddrLookup, 0);       // "2" is not "yes"
  // "abcd % efghijkl" is cut at the % and loses the blanks around it, which gives lengths 4 and 8.
  // "solo" has no separator, so it goes whole to the left part and the right part is empty.
  ASSERT_EQ(cf_->domain_list_count, 2);
  EXPECT_STREQ(cf_->domain_list[0].left, "abcd");
  EXPECT_STREQ(cf_->domain_list[0].right, "efghijkl");
  EXPECT_EQ(cf_->domain_list[0].left_length, 4);
  EXPECT_EQ(cf_->domain_list[0].right_length, 8);
  EXPECT_EQ(cf_->domain_list[0].has_separator, 1);
  EXPECT_STREQ(cf_->domain_list[1].left, "solo");
  EXPECT_STREQ(cf_->domain_list[1].right, "");
  EXPECT_EQ(cf_->domain_list[1].has_separator, 0);
  EXPECT_EQ(cf_->suffix_count, 1);
  EXPECT_STREQ(cf_->SMTPWork, g_.dir.c_str());  // the data directory when no work path exists

  char text[64];
  EXPECT_GT(MTACFGetLogText(1, 13258, text, sizeof text), 0);
  EXPECT_STREQ(text, "Normal");
  // An unknown level returns 0 and must also empty the buffer, which still holds "Normal" from the
  // call before.
  EXPECT_EQ(MTACFGetLogText(9, 13258, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}

TEST_F(LoaderTest, MissingDocumentsStopTheLoad) {
  ASSERT_EQ(MTACFinit(g_.global), NOERROR);
  // The same loader is used again once a server document exists, so a failed load must leave it
  // able to get as far as the next missing document.
  EXPECT_EQ(MTACFGetConfigData(cf_.get()), ERR_MTACF_NO_SERVER);
  Directory(false);
  EXPECT_EQ(MTACFGetConfigData(cf_.get()), ERR_MTACF_NO_GLOBAL_DOMAIN);
}

TEST_F(LoaderTest, ReloadAndChangeTest) {
  Directory();
  ASSERT_EQ(MTACFinit(g_.global), NOERROR);
  ASSERT_EQ(MTACFGetConfigData(&g_.global->cfdata), NOERROR);
  EXPECT_EQ(g_.global->cfdata.SMTPMaxInbTasks, 7);
  EXPECT_EQ(MTACFChkConfigChanged(), 0);

  QDBNote note = QDB_NONE;
  ASSERT_EQ(QDBNoteOpen(db_, server_, 0, &note), NOERROR);
  double four = 4;
  QDBItemSetNumber(note, "SMTPMaxInbTasks", &four);
  QDBItemDelete(note, "SMTPLogLevel");
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
  // A change is reported once and then taken as seen, so the second call gives 0. The result tells
  // the source: 1 for the database, 2 further down for the ini file.
  EXPECT_EQ(MTACFChkConfigChanged(), 1);
  EXPECT_EQ(MTACFChkConfigChanged(), 0);

  ASSERT_EQ(MTACFReloadConfigNAB(&g_.global->cfdata), NOERROR);
  EXPECT_EQ(g_.global->cfdata.SMTPMaxInbTasks, 4);
  EXPECT_EQ(g_.global->cfdata.SMTPLogLevel, 3);  // a missing item keeps its value

  std::string ini = g_.dir + "/quillon.ini";
  // Ten seconds ahead makes the new file time differ from the old one even where file times are
  // coarse.
  struct timespec later[2] = {{std::time(nullptr) + 10, 0}, {std::time(nullptr) + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, ini.c_str(), later, 0), 0);
  EXPECT_EQ(MTACFChkConfigChanged(), 2);
  EXPECT_EQ(MTACFChkConfigChanged(), 0);

  MTACFDATA copy{};
  MTACFCopyFromGlobal(g_.global, &copy);
  // memcmp covers any padding too, so this expects the whole record to be copied as bytes rather
  // than field by field.
  EXPECT_EQ(std::memcmp(&copy, &g_.global->cfdata, sizeof copy), 0);
  EXPECT_EQ(g_.global->reserved_flag % 2, 0u);
}

}  // namespace
