// Notes rendered with the forms the converter ships (mtaforms.qdb made from mail46.qdt) through
// the whole converter: a mail's text is its body, word for word, without the mail-header
// fields the form lays out; a report shows its own lines before the body.
#include <iterator>
#include <string>
#include <vector>

#include "conversion/cvsplainfit.h"
#include "mta/och/mime/ocforms.h"
#include "platform/compound/compound.h"
#include "platform/db/db.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/env/env.h"
#include "platform/richtext/richtext.h"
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

// Plain text bodies that the renderer would lay out as they stand skip it: the queue message
// of every body is the same whichever road it takes, and the road is the plain one exactly
// where the text is plain lines that fit one part and the form shows the Body alone.
TEST_F(OCTest, APlainTextBodyGivesTheSameBytesWithAndWithoutTheRenderer) {
  Start();
  const std::string wide(75, 'w');
  std::string big;
  while (big.size() < 70000) big += "A line of a long body that no single text part can hold.\r\n";
  struct Case {
    const char* name;
    std::string body;
    bool plain;
    std::string form = "";
    std::vector<u8> rich = {};
    bool emptyItem = false;  // a Body text item of no text
  } cases[] = {
      {"lines", "First line.\r\nSecond line.\r\n", true},
      {"LF line ends", "one\ntwo\n\nfour\n", true},
      {"no final line end", "one\r\ntwo", true},
      {"no Body item", "", false},
      {"an empty Body item", "", true, "", {}, true},
      {"only a line end", "\r\n", true},
      {"only blanks", "   \r\n  ", true},
      {"trailing blanks", "abc   \r\ndef \r\n", true},
      {"leading blank lines", "\r\n\r\n  \r\nabc\r\n", true},
      {"blank lines inside and at the end", "a\r\n   \r\n\r\n\r\nb\r\n   \r\n\r\n   ", true},
      {"trailing empty lines", "abc\r\n\r\n\r\n", true},
      {"indented lines", "   indented\r\n  too\r\n", true},
      {"a line as wide as the margin", wide + "\r\n" + wide, true},
      {"a line past the margin", wide + "x\r\n", false},
      {"a word past the margin", "short\r\n" + wide + wide + "\r\n", false},
      {"a tab", "a\tb\r\n", false},
      {"a lone CR", "a\rb\r\n", false},
      {"trailing blanks past the margin", wide + "  \r\n", false},
      {"8-bit text", "caf\xE9\r\n", false},
      {"a control character", "a\x01" "b\r\n", false},
      {"8-bit text inside a longer line", "Some words before caf\xE9 and after\r\n", false},
      {"a DEL inside a longer line", "Some words before a \x7F" " and after\r\n", false},
      {"a control character inside a longer line", "Some words before a \x1F" " and after\r\n", false},
      {"more than one part holds", big, false},
      {"the Memo form", "Memo text.\r\n", true, "Memo"},
      {"a form that shows more", "The original text.\r\n", false, "NonDelivery Report"},
      {"a rich-text body", "", false, "", {}},
  };
  // The rich-text case: a Body of records.
  {
    RTWRITER w;
    RTWriteParagraph(&w);
    RTWriteText(&w, RT_FONT_PLAIN, "rich", 4);
    cases[std::size(cases) - 1].rich = w.bytes;
  }
  // The engine holds the converter's settings once a note was converted.
  NoteSpec first;
  first.sendTo = {"pat@example.test"};
  Deposit(first);
  ASSERT_EQ(Pass(), 0);
  CVSPlainLayout layout;
  bool simple = false;
  ASSERT_EQ(cvsPlainLayoutOf(ts_->cvsSession, ts_->engineOptions, 256, &simple, &layout), 0u);
  ASSERT_TRUE(simple);
  EXPECT_EQ(layout.width, 75u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteSpec spec;
    spec.sendTo = {"pat@example.test"};
    spec.form = c.form;
    spec.body = c.body;
    spec.richBody = c.rich;
    if (c.emptyItem) spec.texts["Body"] = "";
    std::string bodies[2];
    for (int road = 0; road < 2; ++road) {
      ts_->plainRoad = road == 0;
      const QDBNoteId id = Deposit(spec);
      if (road == 0) {
        QDBNote note = 0;
        ASSERT_EQ(QDBNoteOpen(box_, id, 0, &note), NOERROR);
        std::string part;
        bool taken = false;
        EXPECT_EQ(OCPlainBodyPart(ts_->forms, note, layout, &part, &taken), 0);
        EXPECT_EQ(taken, c.plain);
        QDBNoteClose(note);
      }
      ASSERT_EQ(Pass(), 0);
      bodies[road] = Queue().back().body;
    }
    ts_->plainRoad = true;
    EXPECT_EQ(bodies[0], bodies[1]);
  }
}

}  // namespace
