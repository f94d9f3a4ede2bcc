// Compound text: items assimilated as they are, and notes rendered with their forms (static
// records, fields filled from the note, attached files as their headings, hide-when regions
// evaluated against it).
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/compound/compound.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/db/object.h"
#include "platform/formula/formula.h"
#include "platform/richtext/richtext.h"
#include "tests/platform/test_db_fixture.h"

namespace {

using CompoundTest = DbTest;

// Lets a test write its records as a lambda and get the finished bytes, with a fresh writer each
// time so that nothing carries over between streams.
std::vector<u8> Records(const std::function<void(RTWRITER*)>& write) {
  RTWRITER w;
  write(&w);
  return w.bytes;
}

// Opens a region and leaves it open; the caller writes the content and then calls End. The data
// includes the closing NUL and the size counts it, so "From" is written as 5 bytes.
void Region(RTWRITER* w, u16 subtype, const std::string& text) {
  const std::string data = text + '\0';
  RTWriteRegion(w, RT_REGION, subtype, 0, data.data(), static_cast<u32>(data.size()));
}

void End(RTWRITER* w) { RTWriteRecord(w, RT_REGION_END, nullptr, 0); }

void Text(RTWRITER* w, const std::string& t) {
  RTWriteText(w, RT_FONT_PLAIN, t.data(), static_cast<u32>(t.size()));
}

// What a stream says, in a short form: texts as they are, attachment references as [name],
// paragraphs as '|'.
std::string Shown(const std::vector<u8>& records) {
  std::string out;
  RTREADER r;
  EXPECT_EQ(RTReaderInit(&r, records.data(), static_cast<u32>(records.size()), 0), RT_OK);
  RTRECORD rec;
  bool end = false;
  // Stops on a read error as well as at the end, so a damaged stream gives a shorter text, which
  // then fails the caller's comparison.
  while (RTReadRecord(&r, &rec, &end) == RT_OK && !end) {
    if (rec.signature == RT_PARAGRAPH) out += '|';
    RTTEXT t{};
    if (rec.signature == RT_TEXT && RTGetText(rec, &t) == RT_OK) out.append(reinterpret_cast<const char*>(t.text), t.length);
    RTREGION g{};
    if (rec.signature == RT_ATTACHMENT && RTGetRegion(rec, &g) == RT_OK) {
      const u8* name = nullptr;
      u32 n = 0;
      // Index 0 takes the first of the region's strings, which is why an attachment that carries
      // two names shows as one [name].
      RTRegionText(g, 0, &name, &n);
      out += "[" + std::string(reinterpret_cast<const char*>(name), n) + "]";
    }
  }
  return out;
}

// ASSERT_EQ needs a void function, and on failure it leaves this helper but not the test that
// called it.
void SetRich(QDBNote note, const char* name, const std::vector<u8>& records) {
  ASSERT_EQ(QDBItemAppend(note, 0, name, QDB_TYPE_RICHTEXT, records.data(), static_cast<u32>(records.size())), NOERROR);
}

TEST_F(CompoundTest, ANoteRendersWithItsFormAndItsHideWhenRegions) {
  QDBNote form = NewNote();
  SetText(form, "$TITLE", "Memo");
  // Regions nest: the hide-when region holds the whole From line with its own paragraph, so hiding
  // it leaves no blank line. The word "sample" inside the From field is replaced by the note's
  // value, and the field with no matching item shows nothing.
  SetRich(form, "$Body", Records([](RTWRITER* w) {
            RTWriteParagraph(w);
            Region(w, CT_REGION_HIDE_WHEN, "$HideMailHeader = \"yes\"");
            Text(w, "From: ");
            Region(w, CT_REGION_FIELD, "From");
            Text(w, "sample");
            End(w);
            RTWriteParagraph(w);
            End(w);
            Text(w, "Subject: ");
            Region(w, CT_REGION_FIELD, "Subject");
            End(w);
            RTWriteParagraph(w);
            Region(w, CT_REGION_FIELD, "Body");
            End(w);
            Region(w, CT_REGION_FIELD, "Missing");
            End(w);
            Text(w, " Copies: ");
            Region(w, CT_REGION_FIELD, "Copies");
            End(w);
            Region(w, CT_REGION_FIELD, "$FILE");
            End(w);
          }));
  QDBNote note = NewNote();
  SetText(note, "From", "Ann");
  // The line break comes out as a new paragraph, seen as "Figures|second line".
  SetText(note, "Subject", "Figures\nsecond line");
  double copies = 3;
  QDBItemSetNumber(note, "Copies", &copies);
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // attached.
  std::ofstream(Path("notes.txt")) << "attached";
  ASSERT_EQ(QDBNoteAttachFile(note, Path("notes.txt").c_str(), "notes.txt"), NOERROR);
  const std::string refs = std::string("r.pdf") + '\0' + "r.pdf" + '\0';
  // Body begins with a paragraph of its own after the one in the form, hence the "||" before
  // Hello.
  SetRich(note, "Body", Records([&](RTWRITER* w) {
            RTWriteParagraph(w);
            Text(w, "Hello.");
            RTWriteRegion(w, RT_ATTACHMENT, 0, 0, refs.data(), static_cast<u32>(refs.size()));
          }));
  struct Case {
    const char* name;
    const char* hide;
    const char* shown;
    int reset;  // before rendering: 1 every compiled formula freed, 2 the render cache emptied
  } cases[] = {
      {"header shown", "no", "|From: Ann|Subject: Figures|second line||Hello.[r.pdf] Copies: 3[notes.txt]", 0},
      {"header hidden", "yes", "|Subject: Figures|second line||Hello.[r.pdf] Copies: 3[notes.txt]", 0},
      {"shown again", "no", "|From: Ann|Subject: Figures|second line||Hello.[r.pdf] Copies: 3[notes.txt]", 0},
      {"hidden, formulas freed", "yes", "|Subject: Figures|second line||Hello.[r.pdf] Copies: 3[notes.txt]", 1},
      {"shown, cache reset", "no", "|From: Ann|Subject: Figures|second line||Hello.[r.pdf] Copies: 3[notes.txt]", 2},
  };
  // The cases run in order on one note and form, changing just the hide value. A result kept from
  // the case before would show the wrong header, also after the formulas are freed or the cache is
  // emptied.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reset == 1) FormulaResetAll();
    if (c.reset == 2) CompoundResetFormulaCache();
    SetText(note, "$HideMailHeader", c.hide);
    CTHANDLE ct = nullptr;
    ASSERT_EQ(CompoundTextCreate(0, nullptr, &ct), NOERROR);
    ASSERT_EQ(CompoundTextAddRenderedNote(ct, note, form, 0), NOERROR);
    std::vector<u8> out;
    ASSERT_EQ(CompoundTextClose(ct, &out, nullptr, 0), NOERROR);
    EXPECT_EQ(Shown(out), c.shown);
  }
  // No layout: 546, as for a form whose layout an item lacks.
  CTHANDLE ct = nullptr;
  ASSERT_EQ(CompoundTextCreate(0, nullptr, &ct), NOERROR);
  EXPECT_EQ(CompoundTextAddRenderedNote(ct, note, 0, 0), ERR_NO_SUCH_ITEM);
  // Assimilating takes the item as it is.
  ASSERT_EQ(CompoundTextAssimilateItem(ct, note, "Body", 0), NOERROR);
  std::vector<u8> out;
  ASSERT_EQ(CompoundTextClose(ct, &out, nullptr, 0), NOERROR);
  // The failed render left nothing behind: the same handle could still be used, and its output is
  // the Body item alone.
  EXPECT_EQ(Shown(out), "|Hello.[r.pdf]");
  QDBNoteClose(note);
  QDBNoteClose(form);
}

TEST_F(CompoundTest, DesignNotesAreFoundByName) {
  QDBNote form = NewNote();
  u16 cls = QDB_CLASS_FORM;
  QDBNoteSetInfo(form, QDB_NOTE_CLASS, &cls);
  SetText(form, "$TITLE", "Memo");
  const QDBNoteId id = StoreAndClose(form);
  // An ordinary document stored under the same word, after the form; the search must still return
  // the form's id.
  StoreDocument("Memo");
  QDBNoteId found = 0;
  EXPECT_EQ(QIFFindDesignNoteByName(db_, "Memo", QDB_CLASS_ALL, &found), NOERROR);
  EXPECT_EQ(found, id);
  // Names are matched with their case, so "memo" does not find "Memo".
  EXPECT_EQ(QIFFindDesignNoteByName(db_, "memo", QDB_CLASS_ALL, &found), ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(QIFFindDesignNoteByName(db_, "Reply", QDB_CLASS_ALL, &found), ERR_NO_SUCH_ENTRY);
}

}  // namespace
