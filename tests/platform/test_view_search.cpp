// Database search with the selection formulas the system uses, over a queue of notes with
// every message status, notes without one, and look-alike values that must not match.
#include <algorithm>
#include <string>
#include <type_traits>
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
    status_of_.push_back({Store([](QDBNote) {}), 0});  // no items at all
    status_of_.push_back({Text("WQMsgStatus", "6"), 0});  // a text is no number
    status_of_.push_back({Number("WQMsgStatusX", 6), 0});
    status_of_.push_back({Store([](QDBNote n) {  // not a summary item: a search cannot see it
                            double v = 6;
                            QDBItemAppend(n, 0, "WQMsgStatus", QDB_TYPE_NUMBER, &v, sizeof v);
                          }),
                          0});
    status_of_.push_back({Number("WQMsgStatus", 6.5), 0});
    QDBNoteId gone = Number("WQMsgStatus", 6);
    ASSERT_EQ(QDBNoteDelete(db_, gone, 0), NOERROR);
    QDBNote form = NewNote();
    u16 cls = QDB_CLASS_FORM;
    QDBNoteSetInfo(form, QDB_NOTE_CLASS, &cls);
    double six = 6;
    QDBItemSetNumber(form, "WQMsgStatus", &six);
    StoreAndClose(form);  // a design note: never a queue message
  }
  void TearDown() override {
    FormulaResetAll();
    DbTest::TearDown();
  }

  template <class F>
  QDBNoteId Store(F fill, QDBDatabase db = 0) {
    QDBNote note = NewNote(db);
    fill(note);
    return StoreAndClose(note);
  }
  QDBNoteId Number(const char* name, double value, QDBDatabase db = 0) {
    return Store([&](QDBNote n) { QDBItemSetNumber(n, name, &value); }, db);
  }
  QDBNoteId Text(const char* name, const std::string& value, QDBDatabase db = 0) {
    return Store([&](QDBNote n) { SetText(n, name, value); }, db);
  }

  std::vector<QDBNoteId> Expected(const std::vector<int>& statuses) const {
    std::vector<QDBNoteId> ids;
    for (auto [id, s] : status_of_) {
      for (int wanted : statuses) {
        if (s == wanted) ids.push_back(id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static QSTATUS Collect(void* ctx, QDBNoteId id, u16 flags) {
    EXPECT_EQ(flags, QDB_SEARCH_MATCH);
    static_cast<std::vector<QDBNoteId>*>(ctx)->push_back(id);
    return NOERROR;
  }

  std::vector<QDBNoteId> Search(const char* text, QDBDatabase db = 0) {
    FormulaId f = FORMULA_NONE;
    u16 offset = 0;
    EXPECT_EQ(FormulaCompile(text, &f, &offset), NOERROR) << text;
    std::vector<QDBNoteId> ids;
    EXPECT_EQ(QDBSearch(db == 0 ? db_ : db, f, QDB_CLASS_DOCUMENT, Collect, &ids), NOERROR)
        << text;
    FormulaFree(f);
    return ids;
  }

  std::vector<std::pair<QDBNoteId, int>> status_of_;  // note and its status (0: none)
};

TEST_F(SearchTest, EveryQueueFormulaSelectsExactlyItsStatusesInNoteIdOrder) {
  std::vector<QueueFormula> cases = kQueueFormulas;
  cases.push_back({"wqmsgstatus=13", {13}});  // item names without case, no blanks needed
  for (const QueueFormula& c : cases) {
    EXPECT_EQ(Search(c.formula), Expected(c.statuses)) << c.formula;
  }
}

TEST_F(SearchTest, OutboundStateFormulasTreatAMissingStateAsNew) {
  QDBDatabase box = OpenNew("smtp.box");
  QDBNoteId absent = Text("Subject", "new", box);
  QDBNoteId zero = Number("$KESTRELOCHState", 0, box);
  QDBNoteId two = Number("$KESTRELOCHState", 2, box);
  Number("$KESTRELOCHState", 4, box);
  Text("$KESTRELOCHState", "0", box);  // present, so not new, and no number 0 either
  QDBNoteId other_case = Number("$kestrelochstate", 2, box);
  EXPECT_EQ(Search("(($KESTRELOCHState=0)|(!@IsAvailable($KESTRELOCHState)))", box),
            (std::vector<QDBNoteId>{absent, zero}));
  EXPECT_EQ(Search("($KESTRELOCHState=2)", box), (std::vector<QDBNoteId>{two, other_case}));
}

TEST_F(SearchTest, NoFormulaSelectsEveryLiveNoteOfTheClassMask) {
  std::vector<QDBNoteId> all;
  ASSERT_EQ(QDBSearch(db_, FORMULA_NONE, QDB_CLASS_DOCUMENT, Collect, &all), NOERROR);
  std::vector<QDBNoteId> expected;
  for (auto [id, s] : status_of_) expected.push_back(id);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  std::vector<QDBNoteId> forms;
  ASSERT_EQ(QDBSearch(db_, FORMULA_NONE, QDB_CLASS_FORM, Collect, &forms), NOERROR);
  EXPECT_EQ(forms.size(), 1u);
}

TEST_F(SearchTest, TheCallbackStatusEndsTheSearchAndIsReturned) {
  constexpr QSTATUS kFull = 528;
  struct Stop {
    int calls = 0;
    int limit;
  };
  auto stop_after = [](void* ctx, QDBNoteId, u16) -> QSTATUS {
    auto* s = static_cast<Stop*>(ctx);
    return ++s->calls == s->limit ? kFull : NOERROR;
  };
  FormulaId f = FORMULA_NONE;
  ASSERT_EQ(FormulaCompile("((WQMsgStatus = 6) | (WQMsgStatus = 7))", &f, nullptr), NOERROR);
  for (int limit : {1, 3, 4}) {
    Stop s{0, limit};
    EXPECT_EQ(QDBSearch(db_, f, QDB_CLASS_DOCUMENT, stop_after, &s), kFull) << limit;
    EXPECT_EQ(s.calls, limit);
  }
  Stop never{0, 100};
  EXPECT_EQ(QDBSearch(db_, f, QDB_CLASS_DOCUMENT, stop_after, &never), NOERROR);
  EXPECT_EQ(never.calls, 4);
}

// A caller that takes the database in lists goes on after the last id of its previous list:
// every note is read once over all the lists, whatever their size, and none before the id.
TEST_F(SearchTest, ASearchAfterANoteIdReadsOnlyTheNotesAfterIt) {
  constexpr QSTATUS kFull = 528;
  struct List {
    std::vector<QDBNoteId> ids;
    std::size_t limit;
    std::size_t visits = 0;
  };
  auto take = [](void* ctx, QDBNoteId id, u16) -> QSTATUS {
    auto* l = static_cast<List*>(ctx);
    ++l->visits;
    l->ids.push_back(id);
    return l->ids.size() == l->limit ? kFull : NOERROR;
  };
  FormulaId f = FORMULA_NONE;
  ASSERT_EQ(FormulaCompile("((WQMsgStatus = 6) | (WQMsgStatus = 7))", &f, nullptr), NOERROR);
  std::vector<QDBNoteId> all;
  ASSERT_EQ(QDBSearch(db_, FORMULA_NONE, QDB_CLASS_DOCUMENT, Collect, &all), NOERROR);
  const std::vector<QDBNoteId> matching = Expected({6, 7});
  for (FormulaId formula : {FORMULA_NONE, f}) {
    const std::vector<QDBNoteId>& expected = formula == FORMULA_NONE ? all : matching;
    for (std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{7}, all.size()}) {
      SCOPED_TRACE(testing::Message() << "formula " << formula << ", lists of " << limit);
      std::vector<QDBNoteId> taken;
      std::size_t visits = 0;
      QDBNoteId after = 0;
      for (int lists = 0; lists <= static_cast<int>(all.size()); ++lists) {
        List l{{}, limit};
        const QSTATUS st = QDBSearchAfter(db_, formula, QDB_CLASS_DOCUMENT, after, take, &l);
        ASSERT_TRUE(st == NOERROR || st == kFull) << st;
        visits += l.visits;
        taken.insert(taken.end(), l.ids.begin(), l.ids.end());
        if (l.ids.empty()) break;
        after = l.ids.back();
      }
      EXPECT_EQ(taken, expected);
      EXPECT_EQ(visits, expected.size()) << "a note was read twice";
    }
  }
  // Any id as the start, a deleted one or one past the last included.
  for (QDBNoteId after : {QDBNoteId{0}, all.front(), all[all.size() / 2] - 1, all.back(),
                          all.back() + 100}) {
    SCOPED_TRACE(after);
    List l{{}, 0};
    ASSERT_EQ(QDBSearchAfter(db_, f, QDB_CLASS_DOCUMENT, after, take, &l), NOERROR);
    std::vector<QDBNoteId> expected;
    for (QDBNoteId id : matching) {
      if (id > after) expected.push_back(id);
    }
    EXPECT_EQ(l.ids, expected);
  }
  FormulaFree(f);
}

TEST_F(SearchTest, ARepeatedSearchSeesEveryChangeOfTheDatabase) {
  const char* six = "(WQMsgStatus = 6)";
  std::vector<QDBNoteId> before = Search(six);
  ASSERT_EQ(before, Expected({6}));
  EXPECT_EQ(Search(six), before);  // unchanged: the same answer
  QDBNoteId added = Number("WQMsgStatus", 6);
  std::vector<QDBNoteId> with = Search(six);
  ASSERT_EQ(with.size(), before.size() + 1);
  EXPECT_EQ(with.back(), added);
  QDBNote note = QDB_NONE;
  ASSERT_EQ(QDBNoteOpen(db_, added, 0, &note), NOERROR);
  double eight = 8;
  QDBItemSetNumber(note, "WQMsgStatus", &eight);
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
  EXPECT_EQ(Search(six), before);
  ASSERT_EQ(QDBNoteDelete(db_, before.front(), 0), NOERROR);
  EXPECT_EQ(Search(six), std::vector<QDBNoteId>(before.begin() + 1, before.end()));
}

// A search reads the notes as it goes: a callback may open, store and search again in the
// same database through the same handle while it runs; what it stores is not in the running
// search's snapshot; and a search stopped early leaves the rest unread.
TEST_F(SearchTest, ACallbackMayUseTheDatabaseWhileTheSearchRuns) {
  using Self = std::remove_pointer_t<decltype(this)>;
  struct Ctx {
    Self* test;
    std::vector<QDBNoteId> seen;
    std::vector<QDBNoteId> stored;
    std::size_t stop_after;
  };
  FormulaId six = FORMULA_NONE;
  ASSERT_EQ(FormulaCompile("(WQMsgStatus = 6)", &six, nullptr), NOERROR);
  const auto on_match = [](void* p, QDBNoteId id, u16) -> QSTATUS {
    auto* c = static_cast<Ctx*>(p);
    c->seen.push_back(id);
    QDBNote note = 0;
    EXPECT_EQ(QDBNoteOpen(c->test->db_, id, 0, &note), NOERROR);
    QDBNoteClose(note);
    c->stored.push_back(c->test->Number("WQMsgStatus", 6));  // a later id, a match
    EXPECT_NE(c->stored.back(), 0u);
    EXPECT_EQ(c->test->Search("(WQMsgStatus = 6)").size(),
              c->test->Expected({6}).size() + c->stored.size());
    return c->seen.size() == c->stop_after ? ERR_NO_SUCH_ENTRY : NOERROR;
  };
  const std::vector<QDBNoteId> before = Expected({6});
  for (std::size_t stop : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(stop);
    Ctx ctx{this, {}, {}, stop};
    const QSTATUS st = QDBSearch(db_, six, QDB_CLASS_DOCUMENT, on_match, &ctx);
    if (stop == 0) {
      EXPECT_EQ(st, NOERROR);
      EXPECT_EQ(ctx.seen, before) << "the notes stored meanwhile are not in the snapshot";
    } else {
      EXPECT_EQ(st, ERR_NO_SUCH_ENTRY);
      EXPECT_EQ(ctx.seen, std::vector<QDBNoteId>(before.begin(), before.begin() + 1));
    }
    for (QDBNoteId id : ctx.stored) status_of_.push_back({id, 6});
  }
  FormulaFree(six);
}

TEST_F(SearchTest, AFreedFormulaOrNoCallbackIsRefused) {
  FormulaId f = FORMULA_NONE;
  ASSERT_EQ(FormulaCompile("(WQMsgStatus = 1)", &f, nullptr), NOERROR);
  ASSERT_EQ(FormulaFree(f), NOERROR);
  std::vector<QDBNoteId> ids;
  EXPECT_EQ(QDBSearch(db_, f, QDB_CLASS_DOCUMENT, Collect, &ids), ERR_BAD_HANDLE);
  EXPECT_EQ(QDBSearch(db_, FORMULA_NONE, QDB_CLASS_DOCUMENT, nullptr, &ids), ERR_BAD_ARGUMENT);
  EXPECT_TRUE(ids.empty());
}

}  // namespace
