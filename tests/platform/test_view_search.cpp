// Database search with the selection formulas the system uses, over a queue of notes with
// every message status, notes without one, and look-alike values that must not match.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/search/search.h"
#include "tests/helpers/queue_formulas.h"
#include "tests/platform/test_db_fixture.h"

namespace {

class SearchTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Two notes of each status 1..14, in mixed order, so the result order is the id order
    // and not the status order.
    for (int round = 0; round < 2; ++round) {
      for (int s = 14; s >= 1; --s) status_of_.push_back({Number("WQMsgStatus", s), s});
    }
    status_of_.push_back({Store([](NOTEHANDLE) {}), 0});  // no items at all
    status_of_.push_back({Text("WQMsgStatus", "6"), 0});  // a text is no number
    status_of_.push_back({Number("WQMsgStatusX", 6), 0});
    status_of_.push_back({Store([](NOTEHANDLE n) {  // not a summary item: a search cannot see it
                            double v = 6;
                            QDBItemAppend(n, 0, "WQMsgStatus", TYPE_NUMBER, &v, sizeof v);
                          }),
                          0});
    status_of_.push_back({Number("WQMsgStatus", 6.5), 0});
    NOTEID gone = Number("WQMsgStatus", 6);
    ASSERT_EQ(QDBNoteDelete(db_, gone, 0), NOERROR);
    NOTEHANDLE form = NewNote();
    WORD cls = NOTE_CLASS_FORM;
    QDBNoteSetInfo(form, NOTE_INFO_CLASS, &cls);
    double six = 6;
    QDBItemSetNumber(form, "WQMsgStatus", &six);
    StoreAndClose(form);  // a design note: never a queue message
  }
  void TearDown() override {
    FormulaResetAll();
    DbTest::TearDown();
  }

  template <class F>
  NOTEID Store(F fill, DBHANDLE db = 0) {
    NOTEHANDLE note = NewNote(db);
    fill(note);
    return StoreAndClose(note);
  }
  NOTEID Number(const char* name, double value, DBHANDLE db = 0) {
    return Store([&](NOTEHANDLE n) { QDBItemSetNumber(n, name, &value); }, db);
  }
  NOTEID Text(const char* name, const std::string& value, DBHANDLE db = 0) {
    return Store([&](NOTEHANDLE n) { SetText(n, name, value); }, db);
  }

  std::vector<NOTEID> Expected(const std::vector<int>& statuses) const {
    std::vector<NOTEID> ids;
    for (auto [id, s] : status_of_) {
      for (int wanted : statuses) {
        if (s == wanted) ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static STATUS Collect(void* ctx, NOTEID id, WORD flags) {
    EXPECT_EQ(flags, SE_FMATCH);
    static_cast<std::vector<NOTEID>*>(ctx)->push_back(id);
    return NOERROR;
  }

  std::vector<NOTEID> Search(const char* text, DBHANDLE db = 0) {
    FORMULAHANDLE f = NULLFORMULA;
    WORD offset = 0;
    EXPECT_EQ(FormulaCompile(text, &f, &offset), NOERROR) << text;
    std::vector<NOTEID> ids;
    EXPECT_EQ(QDBSearch(db == 0 ? db_ : db, f, NOTE_CLASS_DOCUMENT, Collect, &ids), NOERROR)
        << text;
    FormulaFree(f);
    return ids;
  }

  std::vector<std::pair<NOTEID, int>> status_of_;  // note and its status (0: none)
};

TEST_F(SearchTest, EveryQueueFormulaSelectsExactlyItsStatusesInNoteIdOrder) {
  std::vector<QueueFormula> cases = kQueueFormulas;
  cases.push_back({"wqmsgstatus=13", {13}});  // item names without case, no blanks needed
  for (const QueueFormula& c : cases) {
    EXPECT_EQ(Search(c.formula), Expected(c.statuses)) << c.formula;
  }
}

TEST_F(SearchTest, OutboundStateFormulasTreatAMissingStateAsNew) {
  DBHANDLE box = OpenNew("smtp.box");
  NOTEID absent = Text("Subject", "new", box);
  NOTEID zero = Number("$KESTRELOCHState", 0, box);
  NOTEID two = Number("$KESTRELOCHState", 2, box);
  Number("$KESTRELOCHState", 4, box);
  Text("$KESTRELOCHState", "0", box);  // present, so not new, and no number 0 either
  NOTEID other_case = Number("$kestrelochstate", 2, box);
  EXPECT_EQ(Search("(($KESTRELOCHState=0)|(!@IsAvailable($KESTRELOCHState)))", box),
            (std::vector<NOTEID>{absent, zero}));
  EXPECT_EQ(Search("($KESTRELOCHState=2)", box), (std::vector<NOTEID>{two, other_case}));
}

TEST_F(SearchTest, NoFormulaSelectsEveryLiveNoteOfTheClassMask) {
  std::vector<NOTEID> all;
  ASSERT_EQ(QDBSearch(db_, NULLFORMULA, NOTE_CLASS_DOCUMENT, Collect, &all), NOERROR);
  std::vector<NOTEID> expected;
  for (auto [id, s] : status_of_) expected.push_back(id);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  std::vector<NOTEID> forms;
  ASSERT_EQ(QDBSearch(db_, NULLFORMULA, NOTE_CLASS_FORM, Collect, &forms), NOERROR);
  EXPECT_EQ(forms.size(), 1u);
}

TEST_F(SearchTest, TheCallbackStatusEndsTheSearchAndIsReturned) {
  constexpr STATUS kFull = 528;
  struct Stop {
    int calls = 0;
    int limit;
  };
  auto stop_after = [](void* ctx, NOTEID, WORD) -> STATUS {
    auto* s = static_cast<Stop*>(ctx);
    return ++s->calls == s->limit ? kFull : NOERROR;
  };
  FORMULAHANDLE f = NULLFORMULA;
  ASSERT_EQ(FormulaCompile("((WQMsgStatus = 6) | (WQMsgStatus = 7))", &f, nullptr), NOERROR);
  for (int limit : {1, 3, 4}) {
    Stop s{0, limit};
    EXPECT_EQ(QDBSearch(db_, f, NOTE_CLASS_DOCUMENT, stop_after, &s), kFull) << limit;
    EXPECT_EQ(s.calls, limit);
  }
  Stop never{0, 100};
  EXPECT_EQ(QDBSearch(db_, f, NOTE_CLASS_DOCUMENT, stop_after, &never), NOERROR);
  EXPECT_EQ(never.calls, 4);
}

TEST_F(SearchTest, ARepeatedSearchSeesEveryChangeOfTheDatabase) {
  const char* six = "(WQMsgStatus = 6)";
  std::vector<NOTEID> before = Search(six);
  ASSERT_EQ(before, Expected({6}));
  EXPECT_EQ(Search(six), before);  // unchanged: the same answer
  NOTEID added = Number("WQMsgStatus", 6);
  std::vector<NOTEID> with = Search(six);
  ASSERT_EQ(with.size(), before.size() + 1);
  EXPECT_EQ(with.back(), added);
  NOTEHANDLE note = NULLQDBHANDLE;
  ASSERT_EQ(QDBNoteOpen(db_, added, 0, &note), NOERROR);
  double eight = 8;
  QDBItemSetNumber(note, "WQMsgStatus", &eight);
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
  EXPECT_EQ(Search(six), before);
  ASSERT_EQ(QDBNoteDelete(db_, before.front(), 0), NOERROR);
  EXPECT_EQ(Search(six), std::vector<NOTEID>(before.begin() + 1, before.end()));
}

TEST_F(SearchTest, AFreedFormulaOrNoCallbackIsRefused) {
  FORMULAHANDLE f = NULLFORMULA;
  ASSERT_EQ(FormulaCompile("(WQMsgStatus = 1)", &f, nullptr), NOERROR);
  ASSERT_EQ(FormulaFree(f), NOERROR);
  std::vector<NOTEID> ids;
  EXPECT_EQ(QDBSearch(db_, f, NOTE_CLASS_DOCUMENT, Collect, &ids), ERR_BAD_HANDLE);
  EXPECT_EQ(QDBSearch(db_, NULLFORMULA, NOTE_CLASS_DOCUMENT, nullptr, &ids), ERR_BAD_ARGUMENT);
  EXPECT_TRUE(ids.empty());
}

}  // namespace
