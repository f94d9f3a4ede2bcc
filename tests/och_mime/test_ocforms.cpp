// The forms cache and the rendering of notes with their forms: the budget, the forms
// database made when missing, the default form, the fallbacks, the reload after a design
// change, and "$HideMailHeader" never left on a note.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mta/och/mime/ocforms.h"
#include "platform/compound/compound.h"
#include "platform/db/db.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/env/env.h"
#include "platform/richtext/richtext.h"
#include "tests/helpers/directory.h"
#include "tests/och_mime/mime_note_fixture.h"

namespace {

// Every test shares one cache_, which it starts itself with OCInitFormsRendering after putting the
// forms database it wants into dir_. Notes are made in the base fixture's db_, the forms in
// mtaforms.qdb.
class OchForms : public MimeNoteTest {
 protected:
  // The cache is released before the base fixture tears down the databases that its open forms
  // depend on. The variable belongs to the whole process, so it is emptied here; an empty value
  // gives the minimum budget again.
  void TearDown() override {
    OCTermFormsRendering(&cache_);
    EnvSetString("KESTREL_FORMS_CACHE_SIZE", "");
    MimeNoteTest::TearDown();
  }

 public:
  // A form whose layout is a label and the Subject field, or only the label.
  QDBNoteId AddForm(QDBDatabase db, const std::string& title, const std::string& label,
                    bool with_layout = true, std::size_t padding = 0) {
    // The form is built in memory, stored, and closed again, so the caller holds just the id.
    // Failures are reported with EXPECT and the method carries on, so a caller that depends on the
    // form should check what it gets back.
    QDBNote form = 0;
    EXPECT_EQ(QDBNoteCreate(db, &form), NOERROR);
    u16 cls = QDB_CLASS_FORM;
    QDBNoteSetInfo(form, QDB_NOTE_CLASS, &cls);
    QDBItemSetText(form, "$TITLE", title.data(), static_cast<u32>(title.size()));
    if (with_layout) {
      RTWRITER w;
      RTWriteParagraph(&w);
      RTWriteText(&w, RT_FONT_PLAIN, label.data(), static_cast<u32>(label.size()));
      // The field name travels with its terminating zero, which std::string counts: "Subject" is
      // written as 8 bytes. The region is left empty between its begin and end records, and
      // rendering fills it with the note's value.
      const std::string field = std::string("Subject") + '\0';
      RTWriteRegion(&w, RT_REGION, CT_REGION_FIELD, 0, field.data(), static_cast<u32>(field.size()));
      RTWriteRecord(&w, RT_REGION_END, nullptr, 0);
      QDBItemAppend(form, 0, "$Body", QDB_TYPE_RICHTEXT, w.bytes.data(), static_cast<u32>(w.bytes.size()));
    }
    // Padding makes the stored form bigger without changing what it renders, which lets a test
    // push a form past the cache budget.
    if (padding > 0) {
      const std::string pad(padding, 'p');
      QDBItemSetText(form, "Padding", pad.data(), static_cast<u32>(pad.size()));
    }
    EXPECT_EQ(QDBNoteUpdate(form, 0), NOERROR);
    QDBNoteId id = 0;
    QDBNoteGetInfo(form, QDB_NOTE_ID, &id);
    QDBNoteClose(form);
    return id;
  }

  // The texts of a rendering, joined.
  static std::string Texts(const std::vector<u8>& records) {
    std::string out;
    RTREADER r;
    RTReaderInit(&r, records.data(), static_cast<u32>(records.size()), 0);
    RTRECORD rec;
    bool end = false;
    // Reading stops at the end flag or at the first record that doesn't read as RT_OK, so a
    // damaged stream gives a shorter text rather than an error. Records other than text are passed
    // over.
    while (RTReadRecord(&r, &rec, &end) == RT_OK && !end) {
      RTTEXT t{};
      if (rec.signature == RT_TEXT && RTGetText(rec, &t) == RT_OK)
        out.append(reinterpret_cast<const char*>(t.text), t.length);
    }
    return out;
  }

  // Rendering through the cache must return 0, and the check after it runs for each note passed
  // in, so every fallback tested through here also proves that "$HideMailHeader" is gone.
  std::string Render(QDBNote note) {
    std::vector<u8> records;
    EXPECT_EQ(OCCreateMsgRendering(&cache_, note, &records), 0);
    EXPECT_FALSE(QDBItemIsPresent(note, "$HideMailHeader"));
    return Texts(records);
  }

  // The note is never stored; it lives until the caller closes it. A null form leaves the Form
  // item out altogether, which is a different case from naming a form that the database lacks.
  // "Figures" and "the body" are the texts that the expected strings look for.
  QDBNote MemoNote(const char* form) {
    QDBNote note = 0;
    EXPECT_EQ(QDBNoteCreate(db_, &note), NOERROR);
    QDBItemSetText(note, "Subject", "Figures", 7);
    const std::string body = "the body";
    RTWRITER w;
    RTWriteParagraph(&w);
    RTWriteText(&w, RT_FONT_PLAIN, body.data(), static_cast<u32>(body.size()));
    QDBItemAppend(note, 0, "Body", QDB_TYPE_RICHTEXT, w.bytes.data(), static_cast<u32>(w.bytes.size()));
    if (form != nullptr) QDBItemSetText(note, "Form", form, static_cast<u32>(std::strlen(form)));
    return note;
  }

  OCFormsCache cache_{};
};

// Texts of a rendering with '|' for each paragraph.
std::string Paragraphs(const std::vector<u8>& records) {
  std::string out;
  RTREADER r;
  RTReaderInit(&r, records.data(), static_cast<u32>(records.size()), 0);
  RTRECORD rec;
  bool end = false;
  while (RTReadRecord(&r, &rec, &end) == RT_OK && !end) {
    RTTEXT t{};
    // The mark goes in front of the paragraph's text, so an empty paragraph shows as two marks in
    // a row: "a||b" has one between a and b.
    if (rec.signature == RT_PARAGRAPH) out += '|';
    if (rec.signature == RT_TEXT && RTGetText(rec, &t) == RT_OK) out.append(reinterpret_cast<const char*>(t.text), t.length);
  }
  return out;
}

// The forms of the template shipped for the forms database: a mail shows its Body alone, a
// report its own lines and then the Body, and neither shows a mail-header field; without
// "$HideMailHeader" the header lines are there, blind copies never.
TEST_F(OchForms, TheShippedFormsShowWhatAReaderSeesWithoutTheMailHeader) {
  std::error_code ec;
  // The template must be in place before the cache starts, since a missing forms database would be
  // made empty and the shipped forms would not be found.
  std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/mail46.qdt", dir_ + "/mtaforms.qdb", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(OCInitFormsRendering(&cache_, 0, dir_.c_str()), 0);
  ASSERT_NE(cache_.defaultForm.note, 0u);
  struct Case {
    const char* form;
    const char* shown;
  } cases[] = {
      {"Memo", "|the body"},
      {"Reply", "|the body"},
      {nullptr, "|the body"},
      {"NonDelivery Report", "|Your message was not delivered to: bob@x.test|because: user unknown||the body"},
      {"Delivery Report", "|Your message was delivered to: bob@x.test|Delivered on: ||the body"},
      {"ReturnNonReceipt", "|Your message was not read by: bob@x.test||the body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form != nullptr ? c.form : "no Form item");
    QDBNote note = MemoNote(c.form);
    QDBItemSetText(note, "From", "Ann", 3);
    QDBItemSetText(note, "SendTo", "Bob", 3);
    // Set for every case, so a form that showed blind copies would put "Hidden" into the text and
    // fail the comparison.
    QDBItemSetText(note, "BlindCopyTo", "Hidden", 6);
    QDBItemSetText(note, "IntendedRecipient", "bob@x.test", 10);
    QDBItemSetText(note, "FailureReason", "user unknown", 12);
    std::vector<u8> records;
    ASSERT_EQ(OCCreateMsgRendering(&cache_, note, &records), 0);
    EXPECT_FALSE(QDBItemIsPresent(note, "$HideMailHeader"));
    EXPECT_EQ(Paragraphs(records), c.shown);
    QDBNoteClose(note);
  }
  // The Memo form read with its header: the header lines, then the body.
  QDBNote note = MemoNote("Memo");
  QDBItemSetText(note, "From", "Ann", 3);
  QDBItemSetText(note, "BlindCopyTo", "Hidden", 6);
  CTHANDLE ct = nullptr;
  // This rendering bypasses OCCreateMsgRendering and adds the note straight to a compound text, so
  // the mail header is not hidden. The default form's note is borrowed from the cache and stays
  // the cache's to close.
  ASSERT_EQ(CompoundTextCreate(0, nullptr, &ct), NOERROR);
  ASSERT_EQ(CompoundTextAddRenderedNote(ct, note, cache_.defaultForm.note, 0), NOERROR);
  std::vector<u8> records;
  ASSERT_EQ(CompoundTextClose(ct, &records, nullptr, 0), NOERROR);
  // SendTo, the copies and the date are not set on this note, so their labels stand with nothing
  // after them, while the blind copy that is set has no line at all.
  EXPECT_EQ(Paragraphs(records), "|From: Ann|To: |cc: |Date: |Subject: Figures|the body");
  QDBNoteClose(note);
}

// The floor is 3 * 1024 * 1024 = 3145728 bytes. An empty value, 0 and 1000000 are all raised to
// it, while 5000000 lies above it and is taken as given.
TEST_F(OchForms, TheBudgetIsAtLeastThreeMegabytes) {
  struct Case {
    const char* value;
    u32 budget;
  } cases[] = {{"", 3145728}, {"0", 3145728}, {"1000000", 3145728}, {"5000000", 5000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EnvSetString("KESTREL_FORMS_CACHE_SIZE", c.value);
    // The value is set before the cache starts, and the cache is ended at the close of every
    // round, so no budget carries over from one case to the next.
    ASSERT_EQ(OCInitFormsRendering(&cache_, 0, dir_.c_str()), 0);
    EXPECT_EQ(cache_.budget, c.budget);
    OCTermFormsRendering(&cache_);
  }
}

TEST_F(OchForms, NotesRenderWithTheirFormTheDefaultFormOrTheirBody) {
  // No forms database: it is made (empty), and without a default form the body is taken.
  ASSERT_EQ(OCInitFormsRendering(&cache_, 0, dir_.c_str()), 0);
  // The note names "Memo", but the new database has no such form and no default, so the text is
  // the Body without a label or the Subject.
  QDBNote plain = MemoNote("Memo");
  EXPECT_EQ(Render(plain), "the body");
  // A note without a body renders empty: it is not a failed rendering.
  QDBNote empty = 0;
  ASSERT_EQ(QDBNoteCreate(db_, &empty), NOERROR);
  EXPECT_EQ(Render(empty), "");
  QDBNoteClose(empty);
  // The cache is ended so that the forms can be added to the database it made; the later start
  // then finds the default form.
  OCTermFormsRendering(&cache_);

  QDBDatabase forms = 0;
  ASSERT_EQ(QDBDbOpen((dir_ + "/mtaforms.qdb").c_str(), &forms), NOERROR);
  const QDBNoteId def = AddForm(forms, "Default", "Default form: ");
  // The default form is the one the database records under this special note id, not one found by
  // its title.
  ASSERT_EQ(QDBDbSetSpecialNoteID(forms, 0x8004, def), NOERROR);
  AddForm(forms, "Memo", "Memo: ");
  // "Broken" is stored with a title but no "$Body": the lookup by name succeeds and the missing
  // layout is what leads to the default form.
  AddForm(forms, "Broken", "", false);
  QDBDbClose(forms);
  ASSERT_EQ(OCInitFormsRendering(&cache_, 0, dir_.c_str()), 0);
  ASSERT_NE(cache_.defaultForm.note, 0u);
  struct Case {
    const char* name;
    const char* form;
    const char* texts;
  } cases[] = {
      {"its own form", "Memo", "Memo: Figures"},
      {"a form the database lacks: the default form", "Reply", "Default form: Figures"},
      {"no Form item: the default form", nullptr, "Default form: Figures"},
      {"a form without layout: the default form", "Broken", "Default form: Figures"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDBNote note = MemoNote(c.form);
    EXPECT_EQ(Render(note), c.texts);
    QDBNoteClose(note);
  }
  // A note that carries its own layout is rendered without a form.
  QDBNote own = MemoNote("Memo");
  // The note still names "Memo", a form that exists by now, so a result without "Memo: " and
  // "Figures" shows that the note's own "$Body" wins over its Form item.
  RTWRITER w;
  RTWriteText(&w, RT_FONT_PLAIN, "own layout", 10);
  QDBItemAppend(own, 0, "$Body", QDB_TYPE_RICHTEXT, w.bytes.data(), static_cast<u32>(w.bytes.size()));
  EXPECT_EQ(Render(own), "own layout");
  QDBNoteClose(own);
  QDBNoteClose(plain);
}

TEST_F(OchForms, OpenFormsCountAgainstTheBudgetAndTheDefaultFormStaysOpen) {
  QDBDatabase forms = 0;
  // The database is made here, before the cache starts, because the forms have to be in it when
  // the default form is looked up.
  ASSERT_EQ(QDBDbCreate((dir_ + "/mtaforms.qdb").c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
  ASSERT_EQ(QDBDbOpen((dir_ + "/mtaforms.qdb").c_str(), &forms), NOERROR);
  const QDBNoteId def = AddForm(forms, "Default", "D: ");
  QDBDbSetSpecialNoteID(forms, 0x8004, def);
  AddForm(forms, "Big", "B: ", true, 3200000);  // alone above the budget
  AddForm(forms, "Small", "S: ");
  QDBDbClose(forms);
  ASSERT_EQ(OCInitFormsRendering(&cache_, 0, dir_.c_str()), 0);
  // The default form is already counted before any note is rendered, which shows that it is opened
  // at the start.
  const u32 with_default = cache_.counted;
  EXPECT_GT(with_default, 0u);
  // Repeating the pair brings out a count that is not taken back when a form closes: three uses of
  // "Big" would add up to more than 9600000 bytes against a budget of 3145728.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    QDBNote big = MemoNote("Big");
    EXPECT_EQ(Render(big), "B: Figures");
    QDBNoteClose(big);
    QDBNote small = MemoNote("Small");
    EXPECT_EQ(Render(small), "S: Figures");
    QDBNoteClose(small);
    // The big form was closed after its use; what is counted is what is open.
    OCFormEntry* e = nullptr;
    // A form taken from the cache has to be returned to it. The pair here leaves "Small" as the
    // last one used before the count is read.
    ASSERT_EQ(OCGetFormFromCache(&cache_, "Small", &e), 0);
    ASSERT_EQ(OCReturnFormToCache(&cache_, e), 0);
    // "Big" alone exceeds the budget, so a count below the budget can't include it.
    EXPECT_LT(cache_.counted, cache_.budget);
    EXPECT_NE(cache_.defaultForm.note, 0u);
  }
}

TEST_F(OchForms, ADesignChangeReloadsTheCache) {
  QDBDatabase forms = 0;
  ASSERT_EQ(QDBDbCreate((dir_ + "/mtaforms.qdb").c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
  ASSERT_EQ(QDBDbOpen((dir_ + "/mtaforms.qdb").c_str(), &forms), NOERROR);
  AddForm(forms, "Memo", "Old: ");
  // The test keeps its own handle on the forms database open beside the cache's, and changes the
  // design through it while the cache is running.
  ASSERT_EQ(OCInitFormsRendering(&cache_, 0, dir_.c_str()), 0);
  QDBNote note = MemoNote("Memo");
  // This first rendering brings the old design into use; without it the later one could pass
  // simply by loading the form for the first time.
  EXPECT_EQ(Render(note), "Old: Figures");
  QDBNoteId id = 0;
  ASSERT_EQ(QIFFindDesignNoteByName(forms, "Memo", QDB_CLASS_FORM, &id), NOERROR);
  QDBNote form = 0;
  ASSERT_EQ(QDBNoteOpen(forms, id, 0, &form), NOERROR);
  // The old layout is deleted before the new one is appended, so that the form doesn't end up
  // holding both.
  QDBItemDelete(form, "$Body");
  RTWRITER w;
  RTWriteText(&w, RT_FONT_PLAIN, "New: ", 5);
  QDBItemAppend(form, 0, "$Body", QDB_TYPE_RICHTEXT, w.bytes.data(), static_cast<u32>(w.bytes.size()));
  ASSERT_EQ(QDBNoteUpdate(form, QDB_STORE_FORCE), NOERROR);
  QDBNoteClose(form);
  QDBDbClose(forms);
  // The same note is rendered with no restart of the cache in between. The new layout has no
  // Subject field, so "Figures" must be gone as well as "Old: ".
  EXPECT_EQ(Render(note), "New: ");
  QDBNoteClose(note);
}

}  // namespace
