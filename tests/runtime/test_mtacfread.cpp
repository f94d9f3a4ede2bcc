/*
 * Tests the reading of single document items into fields of a configuration record. Read()
 * describes one field by its item name, limit, reader kind, source document and place in the
 * record, then runs MTACFReadField on it. The two notes are filled in memory and never saved,
 * since the readers work on open note handles. A result of 1 means a value was stored; 0 means the
 * item was refused.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mta/runtime/mtacfread.h"
#include "platform/db/db.h"
#include "tests/runtime/global_fixture.h"

namespace {

class FieldReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = MakeTestGlobal(8);
    std::string path = g_.dir + "/names.qdb";
    ASSERT_EQ(QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
    ASSERT_EQ(QDBDbOpen(path.c_str(), &db_), NOERROR);
    ASSERT_EQ(QDBNoteCreate(db_, &server_), NOERROR);
    ASSERT_EQ(QDBNoteCreate(db_, &domain_), NOERROR);
    record_ = std::make_unique<MTACFDATA>();
    MTACFSetDefaults(record_.get());
  }
  void TearDown() override {
    QDBNoteClose(server_);
    QDBNoteClose(domain_);
    QDBDbClose(db_);
    DestroyTestGlobal(g_);
  }
  // The descriptor is kept in a member because the context holds only a pointer to it. An offset
  // from offsetof and a size stand for the target, so one helper serves text, character and 32-bit
  // fields.
  int Read(MTACFREADER reader, const char* item, u32 limit, u32 offset, u32 size,
           const MTACFKEYWORDLIST* keywords = nullptr, u16 doc = MTACF_DOC_SERVER) {
    field_ = MTACFFIELD{item, limit, keywords, reader, doc, offset, size, 0, nullptr};
    MTACFREADCTX rc{&field_, server_, domain_, record_.get()};
    return MTACFReadField(&rc);
  }
  i32 LongAt(u32 offset) {
    i32 v = 0;
    std::memcpy(&v, reinterpret_cast<u8*>(record_.get()) + offset, sizeof v);
    return v;
  }
  TestGlobal g_;
  QDBDatabase db_ = QDB_NONE;
  QDBNote server_ = QDB_NONE;
  QDBNote domain_ = QDB_NONE;
  std::unique_ptr<MTACFDATA> record_;
  MTACFFIELD field_{};
};

TEST_F(FieldReaderTest, TextKeywordAndNumberItems) {
  const u32 full = offsetof(MTACFDATA, SMTPFullHostDomain);
  const u32 sep = offsetof(MTACFDATA, SMTPQuillonDomainSepChar);
  const u32 level = offsetof(MTACFDATA, SMTPLogLevel);
  ASSERT_EQ(QDBItemSetText(server_, "Host", "abcde", 5), NOERROR);
  ASSERT_EQ(QDBItemSetText(server_, "Sep", "Yes", 3), NOERROR);
  ASSERT_EQ(QDBItemSetText(server_, "Two", "2", 1), NOERROR);
  ASSERT_EQ(QDBItemSetText(server_, "Word", "two", 3), NOERROR);
  ASSERT_EQ(QDBItemSetText(server_, "Level", "normal", 6), NOERROR);
  double minus = -1, big = 600, ok = 120;
  ASSERT_EQ(QDBItemSetNumber(server_, "Minus", &minus), NOERROR);
  ASSERT_EQ(QDBItemSetNumber(server_, "Big", &big), NOERROR);
  ASSERT_EQ(QDBItemSetNumber(server_, "Ok", &ok), NOERROR);

  EXPECT_EQ(Read(MTACFREADER::Text, "Host", 5, full, 257), 1);  // exactly the limit
  EXPECT_STREQ(record_->SMTPFullHostDomain, "abcde");
  EXPECT_EQ(Read(MTACFREADER::Text, "Host", 4, full, 257), 0);  // one more: refused
  EXPECT_EQ(Read(MTACFREADER::Text, "Missing", 0, full, 257), 0);
  EXPECT_STREQ(record_->SMTPFullHostDomain, "abcde");          // untouched when refused
  // A one-byte field takes the first character of a longer text, whereas the 257-byte field above
  // refuses a text over its limit.
  EXPECT_EQ(Read(MTACFREADER::Text, "Sep", 1, sep, 1), 1);
  EXPECT_EQ(record_->SMTPQuillonDomainSepChar, 'Y');

  // Without a keyword list the text is read as a number: "2" gives 2, and "two" gives 0 but still
  // counts as read.
  EXPECT_EQ(Read(MTACFREADER::Keyword, "Two", 0, level, 4), 1);
  EXPECT_EQ(LongAt(level), 2);
  EXPECT_EQ(Read(MTACFREADER::Keyword, "Word", 0, level, 4), 1);
  EXPECT_EQ(LongAt(level), 0);

  const MTACFKEYWORDLIST* levels = MTACFGetKeywordList(13258);
  ASSERT_NE(levels, nullptr);
  // Matching ignores case: "normal" finds the keyword whose value is 1. A word that is not in the
  // list is refused.
  EXPECT_EQ(Read(MTACFREADER::KeywordText, "Level", 0, level, 4, levels), 1);
  EXPECT_EQ(LongAt(level), 1);
  EXPECT_EQ(Read(MTACFREADER::KeywordText, "Word", 0, level, 4, levels), 0);

  // A negative number is refused even with limit 0. Limit 0 means no upper bound, so 600 passes
  // with it and fails with 500.
  EXPECT_EQ(Read(MTACFREADER::Integer, "Minus", 0, level, 4), 0);
  EXPECT_EQ(Read(MTACFREADER::Integer, "Big", 500, level, 4), 0);
  EXPECT_EQ(Read(MTACFREADER::Integer, "Big", 0, level, 4), 1);
  EXPECT_EQ(LongAt(level), 600);
  // "Ok" is 120 in the server document, but the document argument sends the lookup to domain_,
  // which has no such item. The 0 replaces the 600 stored just before.
  EXPECT_EQ(Read(MTACFREADER::Integer, "Ok", 500, level, 4, nullptr, MTACF_DOC_GLOBAL_DOMAIN), 1);
  EXPECT_EQ(LongAt(level), 0);  // absent in the global domain document reads as 0
  EXPECT_EQ(Read(MTACFREADER::Integer, "Ok", 500, level, 4, nullptr, 3), 0);
}

}  // namespace
