// Notes rendered with the forms the converter ships (mtaforms.qdb made from mail46.qdt) through
// the whole converter: a mail's text is its body, word for word, without the mail-header
// fields the form lays out; a report shows its own lines before the body.
#include <string>
#include <vector>

#include "platform/compound/compound.h"
#include "platform/db/db.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/env/env.h"
#include "tests/och/och_fixture.h"

namespace {

using ochtest::NoteSpec;
using ochtest::OCTest;

// The text of a single-part body: what follows the part header.
std::string TextOf(const std::string& body) {
  const std::size_t at = body.find("\r\n\r\n");
  return at == std::string::npos ? "<no header>" : body.substr(at + 4);
}

// A missing forms database is made from the mail template, under its configured name, with
// every form the converter's notes name and Memo as the default form.
TEST_F(OCTest, AMissingFormsDatabaseIsMadeFromTheMailTemplate) {
  for (const char* name : {"", "forms2.qdb"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(EnvSetString("KESTREL_MTAFORMS_DATABASE", name), NOERROR);
    Start();
    const std::string path = g_.dir + "/" + (name[0] != 0 ? name : "mtaforms.qdb");
    QDBDatabase db = 0;
    ASSERT_EQ(QDBDbOpen(path.c_str(), &db), NOERROR);
    char info[QDB_INFO_SIZE] = {};
    ASSERT_EQ(QDBDbInfoGet(db, info), NOERROR);
    char title[QDB_INFO_PART_MAX + 1] = {};
    QDBDbInfoParse(info, QDB_INFO_TITLE, title, sizeof title);
    EXPECT_STREQ(title, "MTA Forms");
    QDBNoteId def = 0;
    ASSERT_EQ(QDBDbGetSpecialNoteID(db, static_cast<u16>(QDB_SPECIAL_INDEX | QDB_CLASS_FORM), &def), NOERROR);
    for (const char* form : {"Memo", "Reply", "NonDelivery Report", "Delivery Report", "ReturnNonReceipt"}) {
      QDBNoteId id = 0;
      EXPECT_EQ(QIFFindDesignNoteByName(db, form, QDB_CLASS_FORM, &id), NOERROR) << form;
      if (std::string(form) == "Memo") {
        EXPECT_EQ(id, def);
      }
    }
    QDBDbClose(db);
    QDBDbClose(box_);
    box_ = 0;
    ASSERT_EQ(OCShutdown(ts_), NOERROR);
    ts_ = nullptr;
  }
  EnvSetString("KESTREL_MTAFORMS_DATABASE", "");
}

TEST_F(OCTest, NotesRenderWithTheShippedFormsAsTheirReadersSeeThem) {
  Start();
  struct Case {
    const char* form;
    std::string body;
    std::vector<std::pair<std::string, std::string>> items;
    std::string text;
  } cases[] = {
      {"Memo", "First line.\r\nSecond line.\r\n", {}, "First line.\r\nSecond line.\r\n\r\n\r\n"},
      {"", "No form named.\r\n", {}, "No form named.\r\n\r\n\r\n"},
      {"Reply", "Agreed.\r\n", {}, "Agreed.\r\n\r\n\r\n"},
      {"NonDelivery Report", "The original text.\r\n",
       {{"IntendedRecipient", "pat@example.test"}, {"FailureReason", "user unknown"}},
       "Your message was not delivered to: pat@example.test\r\nbecause: user unknown\r\n"
       "The original text.\r\n\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    NoteSpec spec;
    spec.sendTo = {"pat@example.test"};
    spec.subject = {"Figures"};
    spec.form = c.form;
    spec.body = c.body;
    for (const auto& [name, value] : c.items) spec.texts[name] = value;
    const std::size_t before = Queue().size();
    Deposit(spec);
    ASSERT_EQ(Pass(), 0);
    const std::vector<ochtest::QueueMsg> queue = Queue();
    ASSERT_EQ(queue.size(), before + 1);
    const std::string body = queue.back().body;
    EXPECT_EQ(body.rfind("Mime-Version: 1.0\r\nContent-type: text/plain", 0), 0u) << body;
    EXPECT_EQ(TextOf(body), c.text) << body;
  }
}

}  // namespace
