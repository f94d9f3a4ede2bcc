// Mail services: mail boxes, messages and their header items, posting, the mail domain.
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/env/env.h"
#include "platform/mail/mail.h"
#include "tests/platform/test_db_fixture.h"

namespace {

// Adds mail box helpers to the database fixture. They read notes back through the QDB calls rather
// than the mail calls, so the mail functions are checked against what the note or box really
// holds.
class MailTest : public DbTest {
 protected:
  // Covers a test that an ASSERT ends between EnvInit and its own EnvTerm. In other runs it is
  // called without a preceding EnvInit or a second time, so EnvTerm must accept both.
  void TearDown() override {
    EnvTerm();
    DbTest::TearDown();
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. The caller must close
  // the box.
  QDBDatabase OpenBox(const char* name = "mail.box") {
    QDBDatabase box = 0;
    EXPECT_EQ(MailOpenMessageFile(Path(name).c_str(), &box), NOERROR);
    return box;
  }

  static std::vector<std::string> Entries(QDBNote note, const char* item) {
    u16 count = 0;
    std::vector<std::string> out;
    // A failed read gives an empty list, so comparing with a non-empty expectation also catches a
    // missing item.
    if (QDBItemGetTextListEntries(note, item, &count) != NOERROR) return out;
    for (u16 i = 0; i < count; ++i) {
      char buf[256];
      u32 len = 0;
      QDBItemGetTextListEntry(note, item, i, buf, sizeof buf, &len);
      out.emplace_back(buf, len);
    }
    return out;
  }

  // Walks the items that share one name. A replaced value gives 1, while a value added beside the
  // old one would give 2, which reading the first item alone would not show.
  static int Count(QDBNote note, const char* item) {
    int n = 0;
    QDBItemBlock b{};
    for (QSTATUS st = QDBItemInfo(note, item, &b, nullptr, nullptr, nullptr); st == NOERROR;
         st = QDBItemInfoNext(note, b, item, &b, nullptr, nullptr, nullptr)) {
      ++n;
    }
    return n;
  }

  static u32 Documents(QDBDatabase db) {
    u32 n = 0;
    // The lambda captures nothing, so that it can serve as a plain callback; the counter travels
    // through ctx.
    auto count = [](void* ctx, const QDBSummary*) -> QSTATUS {
      ++*static_cast<u32*>(ctx);
      return NOERROR;
    };
    QDBDbScanSummary(db, QDB_CLASS_DOCUMENT, count, &n);
    return n;
  }

  // A text list in a shared-memory block, with or without its type word.
  static MEMID ListBlock(std::initializer_list<const char*> entries, QBOOL prefix, u32* size) {
    MEMID list = 0;
    EXPECT_EQ(ListAllocate(QDB_TYPE_TEXT_LIST, prefix, &list, size), NOERROR);
    u16 i = 0;
    for (const char* e : entries) {
      // The size is passed along by pointer from allocation through each added entry, so the
      // caller ends up with the value to hand to the mail call. Entry lengths leave out the
      // terminator.
      EXPECT_EQ(ListAddEntry(list, prefix, size, i++, e, static_cast<u16>(std::strlen(e))),
                NOERROR);
    }
    return list;
  }
};

TEST_F(MailTest, OnlyTheRoutersMailBoxIsCreatedWhenMissing) {
  QDBDatabase box = 0;
  EXPECT_EQ(MailOpenMessageFile(Path("smtp.box").c_str(), &box), ERR_FILE_MISSING);
  EXPECT_NE(access(Path("smtp.box").c_str(), F_OK), 0) << "a missing smtp.box stays missing";
  ASSERT_EQ(MailOpenMessageFile(Path("MAIL.BOX").c_str(), &box), NOERROR);
  EXPECT_EQ(access(Path("mail.box").c_str(), F_OK), 0) << "made under its lower-case name";
  char info[QDB_INFO_SIZE];
  ASSERT_EQ(QDBDbInfoGet(box, info), NOERROR);
  // The title is searched for inside the info buffer, so its position there does not matter.
  EXPECT_NE(std::strstr(info, "Mail Router Mailbox"), nullptr);
  EXPECT_EQ(MailCloseMessageFile(box), NOERROR);
  // Opened again, it is the same file with what was stored in it.
  box = OpenBox();
  QDBNote msg = 0;
  ASSERT_EQ(MailCreateMessage(box, &msg), NOERROR);
  // Stored explicitly, because closing a message does not store it. The count after the next
  // opening depends on this step.
  ASSERT_EQ(QDBNoteUpdate(msg, QDB_STORE_FORCE), NOERROR);
  MailCloseMessage(msg);
  MailCloseMessageFile(box);
  // Opening by the upper-case name must find the stored message, which shows that it leads to the
  // same file and does not create a second one.
  box = OpenBox("MAIL.BOX");
  EXPECT_EQ(Documents(box), 1u);
  MailCloseMessageFile(box);
}

TEST_F(MailTest, AMessageHasFormMemoAndIsStoredOnlyWhenTheCallerStoresIt) {
  QDBDatabase box = OpenBox();
  QDBNote msg = 0;
  ASSERT_EQ(MailCreateMessage(box, &msg), NOERROR);
  EXPECT_EQ(GetText(msg, "Form"), "Memo");
  ASSERT_EQ(MailAddHeaderItem(msg, MAIL_ITEM_SUBJECT, "dropped", 7), NOERROR);
  EXPECT_EQ(MailCloseMessage(msg), NOERROR);
  // Counted in the box after the close, so neither creating the message nor adding an item may
  // have stored it.
  EXPECT_EQ(Documents(box), 0u) << "closing a message must not store it";
  MailCloseMessageFile(box);
}

TEST_F(MailTest, HeaderItemsByCodeReplaceEarlierValues) {
  QDBDatabase box = OpenBox();
  QDBNote msg = 0;
  ASSERT_EQ(MailCreateMessage(box, &msg), NOERROR);
  TIMEDATE when{360000, 2461400};
  // A u16 count of 2, the u16 lengths 1 and 2, low byte first, then the text without terminators:
  // 2 + 4 + 3 = 9 bytes.
  const u8 list[] = {2, 0, 1, 0, 2, 0, 'a', 'b', 'c'};  // "a", "bc"
  // Claims three entries but holds one length. Three lengths alone would need 2 + 6 = 8 bytes and
  // there are 4, so the value must be refused.
  const u8 bad_list[] = {3, 0, 1, 0};
  struct Case {
    u16 code;
    const void* value;
    u32 length;
    QSTATUS status;
    const char* item;
    u16 type;
  } cases[] = {
      {MAIL_ITEM_FROM, "Ann Lee/Kestrel", 15, NOERROR, "From", QDB_TYPE_TEXT},
      {MAIL_ITEM_SUBJECT, "first", 5, NOERROR, "Subject", QDB_TYPE_TEXT},
      {MAIL_ITEM_SUBJECT, "second", 6, NOERROR, "Subject", QDB_TYPE_TEXT},
      {MAIL_ITEM_FORM, "Delivery Report", 15, NOERROR, "Form", QDB_TYPE_TEXT},
      {MAIL_ITEM_CATEGORIES, "", 0, NOERROR, "Categories", QDB_TYPE_TEXT},
      {MAIL_ITEM_POSTEDDATE, &when, 8, NOERROR, "PostedDate", QDB_TYPE_TIME},
      {MAIL_ITEM_COMPOSEDDATE, &when, 7, ERR_MAIL_ITEM_VALUE, "ComposedDate", 0},
      {MAIL_ITEM_SENDTO, list, sizeof list, NOERROR, "SendTo", QDB_TYPE_TEXT_LIST},
      {MAIL_ITEM_RECIPIENTS, bad_list, sizeof bad_list, ERR_MAIL_ITEM_VALUE, "Recipients", 0},
      {MAIL_ITEM_RETURNRECEIPT, "1", 1, NOERROR, "ReturnReceipt", QDB_TYPE_TEXT},
      {MAIL_ITEM_SAVEDFORM, "Memo", 4, NOERROR, "SavedForm", QDB_TYPE_TEXT},
      {1, "x", 1, ERR_MAIL_ITEM_CODE, nullptr, 0},
      {24, "x", 1, ERR_MAIL_ITEM_CODE, nullptr, 0},
  };
  // The rows share one message and run in order: "second" must replace "first", and "Delivery
  // Report" the "Memo" set at creation. A time of 7 bytes is refused because a TIMEDATE takes 8,
  // while an empty Categories text is still stored as an item.
  for (const Case& c : cases) {
    EXPECT_EQ(MailAddHeaderItem(msg, c.code, c.value, c.length), c.status) << c.code;
    if (c.item == nullptr) continue;
    // A refused value must leave no item behind, and an accepted one exactly one, even on the
    // second Subject.
    EXPECT_EQ(Count(msg, c.item), c.status == NOERROR ? 1 : 0) << c.item;
    u16 type = 0, flags = 0;
    QDBItemBlock item{};
    if (c.status == NOERROR &&
        QDBItemInfo(msg, c.item, &item, &type, nullptr, nullptr) == NOERROR) {
      EXPECT_EQ(type, c.type) << c.item;
      QDBItemQuery(msg, item, nullptr, 0, &flags, nullptr, nullptr, nullptr);
      // Masked, so that other flags on the item do not matter.
      EXPECT_EQ(flags & QDB_ITEM_SUMMARY, QDB_ITEM_SUMMARY) << c.item;
    }
  }
  EXPECT_EQ(GetText(msg, "Subject"), "second");
  EXPECT_EQ(GetText(msg, "Form"), "Delivery Report");
  EXPECT_EQ(Entries(msg, "SendTo"), (std::vector<std::string>{"a", "bc"}));
  EXPECT_STREQ(MailHeaderItemName(MAIL_ITEM_RECIPIENTS), "Recipients");
  EXPECT_EQ(MailHeaderItemName(1), nullptr);
  MailCloseMessage(msg);
  MailCloseMessageFile(box);
}

TEST_F(MailTest, ListBlocksAreTakenOverOnSuccessAndLeftToTheCallerOnFailure) {
  QDBDatabase box = OpenBox();
  QDBNote msg = 0;
  ASSERT_EQ(MailCreateMessage(box, &msg), NOERROR);
  u32 size = 0, block_size = 0;
  // This block carries its type word and the one further down does not; both calls must read the
  // same kind of list from them.
  MEMID with_type = ListBlock({"CN=Ann Lee/O=Kestrel", "bob@example.org"}, TRUE, &size);
  ASSERT_EQ(MailAddRecipientsItem(msg, with_type, size), NOERROR);
  EXPECT_NE(OSMemGetSize(with_type, &block_size), NOERROR) << "the block was freed";
  EXPECT_EQ(Entries(msg, "Recipients"),
            (std::vector<std::string>{"CN=Ann Lee/O=Kestrel", "bob@example.org"}));

  MEMID bare = ListBlock({"only"}, FALSE, &size);
  ASSERT_EQ(MailAddHeaderItemByHandle(msg, MAIL_ITEM_RECIPIENTS, bare, size), NOERROR);
  EXPECT_EQ(Entries(msg, "Recipients"), std::vector<std::string>{"only"});
  // The two earlier recipients are replaced by the single new one, not joined by it.
  EXPECT_EQ(Count(msg, "Recipients"), 1);

  // One block goes through three refusals: an unknown code, a size 64 bytes larger than the list,
  // and a list offered for a text item. It has to survive all of them, and since ownership never
  // passed on, the test frees it itself.
  MEMID kept = ListBlock({"x"}, TRUE, &size);
  EXPECT_EQ(MailAddHeaderItemByHandle(msg, 1, kept, size), ERR_MAIL_ITEM_CODE);
  EXPECT_EQ(MailAddHeaderItemByHandle(msg, MAIL_ITEM_SENDTO, kept, size + 64), ERR_MAIL_ITEM_VALUE);
  EXPECT_EQ(MailAddHeaderItemByHandle(msg, MAIL_ITEM_SUBJECT, kept, size), ERR_MAIL_ITEM_VALUE);
  EXPECT_EQ(OSMemGetSize(kept, &block_size), NOERROR) << "a refused block stays the caller's";
  EXPECT_EQ(Entries(msg, "Recipients"), std::vector<std::string>{"only"});
  OSMemFree(kept);
  MailCloseMessage(msg);
  MailCloseMessageFile(box);
}

TEST_F(MailTest, PostingAddsWhatAPostedMessageCarriesAndStoresIt) {
  QDBDatabase box = OpenBox();
  TIMEDATE given{100, 2461000};
  std::vector<std::string> ids;
  for (bool with_date : {false, true}) {
    QDBNote msg = 0;
    ASSERT_EQ(MailCreateMessage(box, &msg), NOERROR);
    // Removes the form set at creation, so the "Memo" read back later can only come from posting.
    ASSERT_EQ(QDBItemDelete(msg, "Form"), NOERROR);
    if (with_date) {
      ASSERT_EQ(MailAddHeaderItem(msg, MAIL_ITEM_POSTEDDATE, &given, 8), NOERROR);
    }
    ASSERT_EQ(MailDepositMessage(msg), NOERROR);
    // The id is read before the message is closed and then used to open the note again from the
    // box, so the checks below see what was stored and not what was in memory.
    QDBNoteId id = 0;
    QDBNoteGetInfo(msg, QDB_NOTE_ID, &id);
    MailCloseMessage(msg);
    ASSERT_EQ(QDBNoteOpen(box, id, 0, &msg), NOERROR);
    EXPECT_EQ(GetText(msg, "Form"), "Memo");
    TIMEDATE posted{};
    EXPECT_EQ(QDBItemGetTime(msg, "PostedDate", &posted), NOERROR);
    // A date set by the caller must survive posting. Without one, it is enough that posting added
    // a readable date.
    if (with_date) {
      EXPECT_EQ(TimeCompare(&posted, &given), 0);
    }
    ids.push_back(GetText(msg, MAIL_MESSAGEID_ITEM));
    EXPECT_EQ(ids.back().front(), '<');
    EXPECT_NE(ids.back().find('@'), std::string::npos);
    MailCloseMessage(msg);
  }
  // Two messages posted right after one another must still get different ids.
  EXPECT_NE(ids[0], ids[1]);
  MailCloseMessageFile(box);
}

TEST_F(MailTest, TheMailDomainComesFromQuillonIni) {
  struct Case {
    const char* ini;
    QSTATUS status;
    const char* domain;
  } cases[] = {
      {"Domain=Kestrel\n", NOERROR, "Kestrel"},
      {"domain=Lower\n", NOERROR, "Lower"},
      {"Domain=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n", NOERROR,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
      {"Other=1\n", ERR_MAIL_NO_DOMAIN, ""},
  };
  // The key is found whatever its case. The long name has 36 characters and is cut to 32, ending
  // in "012345". Without a Domain line the call fails and leaves an empty string.
  for (const Case& c : cases) {
    const std::string ini = Path("quillon.ini");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // EnvInit reads it.
    std::ofstream(ini) << c.ini;
    ASSERT_EQ(EnvInit(ini.c_str()), NOERROR);
    char domain[MAIL_DOMAIN_SIZE];
    // Filled with 'x' so that the comparison passes only if the call writes the terminator itself,
    // also when it fails.
    std::memset(domain, 'x', sizeof domain);
    EXPECT_EQ(MailGetDomainName(domain), c.status) << c.ini;
    EXPECT_STREQ(domain, c.domain) << c.ini;
    // Ends the environment in each round, so the next EnvInit starts afresh with the rewritten
    // file.
    EnvTerm();
  }
}

}  // namespace
