// Selection formulas: compile errors and their offsets, evaluation against notes, handles.
#include <gtest/gtest.h>

#include "tests/helpers/queue_formulas.h"

#include <strings.h>

#include <atomic>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/formula/formula.h"

namespace {

using Note = std::vector<std::pair<std::string, FormulaValue>>;

// The members are the kind, the numbers and the texts. A single value is a vector of one entry, so
// Num(2) and Nums({2}) differ only in their kind.
FormulaValue Num(double n) { return {FormulaKind::Number, {n}, {}}; }
FormulaValue Nums(std::vector<double> n) { return {FormulaKind::NumberList, std::move(n), {}}; }
FormulaValue Txt(std::string t) { return {FormulaKind::Text, {}, {std::move(t)}}; }
FormulaValue Txts(std::vector<std::string> t) { return {FormulaKind::TextList, {}, std::move(t)}; }

// Item names compare without case, as a note database does.
bool LookupNote(void* ctx, const char* name, FormulaValue* out) {
  // The context is the Note handed to FormulaEvaluate. The first item of a matching name wins.
  for (const auto& [item, value] : *static_cast<const Note*>(ctx)) {
    if (strcasecmp(item.c_str(), name) == 0) {
      *out = value;
      return true;
    }
  }
  // An absent item leaves `out` as it was.
  return false;
}

// The formula table is shared by the whole process, so it is emptied on both sides of each test:
// one test here ends with the table full, and others leave formulas unfreed.
class FormulaTest : public ::testing::Test {
 protected:
  void SetUp() override { FormulaResetAll(); }
  void TearDown() override { FormulaResetAll(); }

  // 1 or 0 for the formula's result on the note, -1 when it did not compile or evaluate.
  static int Select(const std::string& formula, const Note& note) {
    FormulaId handle = FORMULA_NONE;
    u16 offset = 0;
    QSTATUS status = FormulaCompile(formula.c_str(), &handle, &offset);
    if (status != NOERROR) {
      ADD_FAILURE() << formula << ": compile status " << status << " at " << offset;
      return -1;
    }
    // Neither TRUE nor FALSE, so a result that was never written cannot pass for an answer.
    QBOOL result = -1;
    // The context is a plain void pointer, hence the cast; LookupNote only reads the note through
    // it.
    status = FormulaEvaluate(handle, LookupNote, const_cast<Note*>(&note), &result);
    // Freed before the status is looked at, so that a failed evaluation does not keep its place in
    // the table.
    EXPECT_EQ(FormulaFree(handle), NOERROR);
    if (status != NOERROR) {
      ADD_FAILURE() << formula << ": evaluate status " << status;
      return -1;
    }
    return result;
  }

  static std::vector<std::string> ItemNames(const std::string& formula) {
    FormulaId handle = FORMULA_NONE;
    u16 offset = 0;
    // The names must replace what the vector held: if they were appended, "stale" would show up in
    // every comparison.
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(FormulaCompile(formula.c_str(), &handle, &offset), NOERROR) << formula;
    EXPECT_EQ(FormulaItemNames(handle, &names), NOERROR) << formula;
    FormulaFree(handle);
    return names;
  }

  static std::pair<QSTATUS, u16> CompileError(const std::string& formula) {
    // Neither start value is a right answer, so the checks show that a failed compile resets the
    // handle and writes the offset.
    FormulaId handle = 77;
    u16 offset = 0xFFFF;
    const QSTATUS status = FormulaCompile(formula.c_str(), &handle, &offset);
    EXPECT_EQ(handle, FORMULA_NONE) << formula;
    if (status == NOERROR) FormulaFree(handle);
    return {status, offset};
  }
};

TEST_F(FormulaTest, QueueFormulasSelectTheirStatuses) {
  for (const QueueFormula& c : kQueueFormulas) {
    const std::set<int> selected_statuses(c.statuses.begin(), c.statuses.end());
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(ItemNames(c.formula), std::vector<std::string>{"WQMsgStatus"});
    // Every status from 0 to 15 is tried, so the ones a formula must leave out are checked as well
    // as those it selects.
    for (int status = 0; status <= 15; ++status) {
      const bool selected = selected_statuses.count(status) == 1;
      EXPECT_EQ(Select(c.formula, {{"WQMsgStatus", Num(status)}}), selected) << status;
      // One matching entry in a list is enough, so the 99 before the status must not change the
      // answer. The item name is in lower case here to show that case does not count.
      EXPECT_EQ(Select(c.formula, {{"wqmsgstatus", Nums({99, double(status)})}}), selected)
          << status;
      // The status as text never equals the number.
      EXPECT_EQ(Select(c.formula, {{"WQMsgStatus", Txt(std::to_string(status))}}), 0) << status;
    }
    // Without the item nothing is selected, nor when a status that would match stands under
    // another name.
    EXPECT_EQ(Select(c.formula, {}), 0);
    EXPECT_EQ(Select(c.formula, {{"Other", Num(c.statuses.front())}}), 0);
  }
}

TEST_F(FormulaTest, OutgoingStateFormulas) {
  // With state 1 both halves are false: the value is not 0, and the item is there. With no item
  // the comparison is false but the second half is true, so a note never given a state counts as
  // idle.
  const char* kIdle = "(($KESTRELOCHState=0)|(!@IsAvailable($KESTRELOCHState)))";
  const char* kDone = "($KESTRELOCHState=2)";
  const struct {
    Note note;
    int idle;
    int done;
  } cases[] = {
      {{{"$KESTRELOCHState", Num(0)}}, 1, 0},
      {{{"$KESTRELOCHState", Num(1)}}, 0, 0},
      {{{"$KESTRELOCHState", Num(2)}}, 0, 1},
      {{}, 1, 0},
      {{{"$kestrelochstate", Num(2)}}, 0, 1},
      // Present, but text: neither a 0 nor missing.
      {{{"$KESTRELOCHState", Txt("0")}}, 0, 0},
      {{{"$KESTRELOCHState", Txt("2")}}, 0, 0},
  };
  for (const auto& c : cases) {
    // An empty note has no first item to name in the message, so it is tested for before the index
    // is used.
    EXPECT_EQ(Select(kIdle, c.note), c.idle) << (c.note.empty() ? "absent" : c.note[0].first);
    EXPECT_EQ(Select(kDone, c.note), c.done) << (c.note.empty() ? "absent" : c.note[0].first);
  }
  // The formula uses the item twice; the list has it once.
  EXPECT_EQ(ItemNames(kIdle), std::vector<std::string>{"$KESTRELOCHState"});
}

// Two cases show how operators group. With only C = 3 in the note, "A = 1 & B = 2 | C = 3" is (0 &
// 0) | 1, which is 1, while "A = 1 & (B = 2 | C = 3)" is 0 & (0 | 1), which is 0. Presence and
// content differ too: an empty list is available, yet equals nothing.
TEST_F(FormulaTest, ComparisonAndLogicSemantics) {
  const struct {
    const char* formula;
    Note note;
    int expected;
  } cases[] = {
      // Text compares with case; a list matches when any entry does.
      {"Form = \"Memo\"", {{"Form", Txt("Memo")}}, 1},
      {"Form = \"Memo\"", {{"Form", Txt("memo")}}, 0},
      {"Form = \"\"", {{"Form", Txt("")}}, 1},
      {"Tags = \"b\"", {{"Tags", Txts({"a", "b"})}}, 1},
      {"Tags = \"c\"", {{"Tags", Txts({"a", "b"})}}, 0},
      {"Tags = \"a\"", {{"Tags", Txts({})}}, 0},
      {"N = 2", {{"N", Nums({1, 2})}}, 1},
      {"N = 3", {{"N", Nums({})}}, 0},
      // Numbers compare numerically.
      {"N = 1.0", {{"N", Num(1)}}, 1},
      {"N = 1.5", {{"N", Num(1.5)}}, 1},
      {"N = 1.5", {{"N", Num(1.25)}}, 0},
      {"N = -2", {{"N", Num(-2)}}, 1},
      {"N = -0", {{"N", Num(0)}}, 1},
      {"N = 007", {{"N", Num(7)}}, 1},
      // A number against a text is no match, in both directions.
      {"N = \"1\"", {{"N", Num(1)}}, 0},
      {"N != \"1\"", {{"N", Num(1)}}, 1},
      {"N = 1", {{"N", Txt("1")}}, 0},
      {"N = 1", {{"N", Txts({"1"})}}, 0},
      // An absent item: = false, != true.
      {"N = 1", {}, 0},
      {"N != 1", {}, 1},
      {"N = \"\"", {}, 0},
      {"!(N = 1)", {}, 1},
      // != is the negation of =, also for lists.
      {"N != 1", {{"N", Num(2)}}, 1},
      {"N != 1", {{"N", Num(1)}}, 0},
      {"N != 1", {{"N", Nums({1, 2})}}, 0},
      {"Form != \"Memo\"", {{"Form", Txt("memo")}}, 1},
      // Escapes in text.
      {"T = \"say \\\"hi\\\"\"", {{"T", Txt("say \"hi\"")}}, 1},
      {"T = \"a\\\\b\"", {{"T", Txt("a\\b")}}, 1},
      {"T = \"a|b & (c)\"", {{"T", Txt("a|b & (c)")}}, 1},
      // Either side may be an item or a literal.
      {"1 = N", {{"N", Num(1)}}, 1},
      {"A = B", {{"A", Num(1)}, {"B", Nums({2, 1})}}, 1},
      {"A = B", {{"A", Txt("x")}, {"B", Txt("X")}}, 0},
      {"A = B", {{"A", Num(1)}}, 0},
      {"\"a\" = \"a\"", {}, 1},
      {"1 = \"1\"", {}, 0},
      // A bare operand is true when it holds a nonzero number.
      {"N", {{"N", Num(3)}}, 1},
      {"N", {{"N", Num(0)}}, 0},
      {"N", {{"N", Nums({0, 0.5})}}, 1},
      {"N", {{"N", Txt("1")}}, 0},
      {"N", {}, 0},
      {"!N", {}, 1},
      {"0", {}, 0},
      {"-1", {}, 1},
      // Presence, whatever the value; a lookup that says "present" with no kind is absent.
      {"@IsAvailable(N)", {{"N", Txt("")}}, 1},
      {"@IsAvailable(N)", {{"N", Nums({})}}, 1},
      {"@IsAvailable(N)", {{"N", FormulaValue{}}}, 0},
      {"@isavailable( n )", {{"N", Num(0)}}, 1},
      {"@IsAvailable(N)", {}, 0},
      // Precedence: ! before & before |.
      {"@True | @False & @False", {}, 1},
      {"@False & @False | @True", {}, 1},
      {"!@False & @False", {}, 0},
      {"!@True | @True", {}, 1},
      {"!!@True", {}, 1},
      {"!(@True & @False)", {}, 1},
      {"A = 1 & B = 2 | C = 3", {{"C", Num(3)}}, 1},
      {"A = 1 & (B = 2 | C = 3)", {{"C", Num(3)}}, 0},
      {"@TRUE", {}, 1},
      {"@false", {}, 0},
      // Blanks, tabs and line ends anywhere between tokens, none needed.
      {"\t(N\r\n=\n1 )\n", {{"N", Num(1)}}, 1},
      {"(N=1)|(N=2)&!(N=2)", {{"N", Num(2)}}, 0},
  };
  // A formula that fails to compile or evaluate gives -1 from Select, which matches neither
  // expected value.
  for (const auto& c : cases) EXPECT_EQ(Select(c.formula, c.note), c.expected) << c.formula;
}

TEST_F(FormulaTest, ItemNamesAreEachNameOnceInOrder) {
  // "a" repeats "A" and "B" repeats "b", so the spelling met first is the one kept. "D" is a
  // literal and not an item.
  EXPECT_EQ(ItemNames("(A = 1) | @IsAvailable(b) | (a != B) & C = \"D\""),
            (std::vector<std::string>{"A", "b", "C"}));
  // A formula of constants alone has no names, and the result is an empty list with a good status.
  EXPECT_EQ(ItemNames("@True | 1 = 2 | \"x\" = \"y\""), std::vector<std::string>{});
  EXPECT_EQ(ItemNames("!Flag_2"), std::vector<std::string>{"Flag_2"});
}

// Offsets are bytes from 0. They point at the token that does not fit, or at the end of the text
// when something is missing: "(WQMsgStatus = 1" is 16 bytes long and fails at 16. A bad number or
// text is reported at its first byte, so "A = 1.2.3" fails at 4. Bytes are not characters: the F
// with its two-byte letter fails at 17, the first byte of that letter.
TEST_F(FormulaTest, BadFormulasFailAtTheirOffset) {
  const struct {
    // A string rather than a pointer, since one case is put together at run time: a 1 with 400
    // zeros, more than a double can hold.
    std::string formula;
    QSTATUS status;
    u16 offset;
  } cases[] = {
      {"", ERR_FORMULA_EXPECTED_OPERAND, 0},
      {"  \n ", ERR_FORMULA_EXPECTED_OPERAND, 4},
      {"(WQMsgStatus = ", ERR_FORMULA_EXPECTED_OPERAND, 15},
      {"(WQMsgStatus = 1", ERR_FORMULA_UNBALANCED, 16},
      {"((WQMsgStatus = 1) | (WQMsgStatus = 2)", ERR_FORMULA_UNBALANCED, 38},
      {"(WQMsgStatus = 1))", ERR_FORMULA_UNBALANCED, 17},
      {"(A = 1 B = 2)", ERR_FORMULA_UNBALANCED, 7},
      {")", ERR_FORMULA_EXPECTED_OPERAND, 0},
      {"()", ERR_FORMULA_EXPECTED_OPERAND, 1},
      {"(A = 1) |", ERR_FORMULA_EXPECTED_OPERAND, 9},
      {"| (A = 1)", ERR_FORMULA_EXPECTED_OPERAND, 0},
      {"A = 1 &", ERR_FORMULA_EXPECTED_OPERAND, 7},
      {"A = 1 & !", ERR_FORMULA_EXPECTED_OPERAND, 9},
      {"!", ERR_FORMULA_EXPECTED_OPERAND, 1},
      {"A = = 1", ERR_FORMULA_EXPECTED_OPERAND, 4},
      {"A == 1", ERR_FORMULA_EXPECTED_OPERAND, 3},
      {"A = 1 && B = 1", ERR_FORMULA_EXPECTED_OPERAND, 7},
      {"A = 1 || B = 1", ERR_FORMULA_EXPECTED_OPERAND, 7},
      {"A = @True", ERR_FORMULA_EXPECTED_OPERAND, 4},
      {"A = (1)", ERR_FORMULA_EXPECTED_OPERAND, 4},
      {"A = 1 B = 2", ERR_FORMULA_TRAILING, 6},
      {"A = 1 = 2", ERR_FORMULA_TRAILING, 6},
      {"(A = 1) = 1", ERR_FORMULA_TRAILING, 8},
      {"(A = 1) (B = 2)", ERR_FORMULA_TRAILING, 8},
      {"SELECT A = 1", ERR_FORMULA_TRAILING, 7},
      {"A -1", ERR_FORMULA_TRAILING, 2},
      {"!A = 1", ERR_FORMULA_NEGATED_COMPARISON, 3},
      {"(!A != 1)", ERR_FORMULA_NEGATED_COMPARISON, 4},
      {"@Contains(A; \"x\")", ERR_FORMULA_UNKNOWN_FUNCTION, 0},
      {"A = 1 | @Now", ERR_FORMULA_UNKNOWN_FUNCTION, 8},
      {"@IsAvailable", ERR_FORMULA_FUNCTION_ARGUMENT, 12},
      {"@IsAvailable()", ERR_FORMULA_FUNCTION_ARGUMENT, 13},
      {"@IsAvailable(1)", ERR_FORMULA_FUNCTION_ARGUMENT, 13},
      {"@IsAvailable(\"A\")", ERR_FORMULA_FUNCTION_ARGUMENT, 13},
      {"@IsAvailable(A B)", ERR_FORMULA_FUNCTION_ARGUMENT, 15},
      {"@IsAvailable(A", ERR_FORMULA_UNBALANCED, 14},
      {"@", ERR_FORMULA_SYNTAX, 0},
      {"@1", ERR_FORMULA_SYNTAX, 0},
      {"@IsAvailable(A; B)", ERR_FORMULA_SYNTAX, 14},
      {"A = .5", ERR_FORMULA_SYNTAX, 4},
      {"A = - 1", ERR_FORMULA_SYNTAX, 4},
      {"A = --1", ERR_FORMULA_SYNTAX, 4},
      {"A < 1", ERR_FORMULA_SYNTAX, 2},
      {"A <> 1", ERR_FORMULA_SYNTAX, 2},
      {"A := 1", ERR_FORMULA_SYNTAX, 2},
      {"A = 1;", ERR_FORMULA_SYNTAX, 5},
      {"{Memo}", ERR_FORMULA_SYNTAX, 0},
      {"A\x01 = 1", ERR_FORMULA_SYNTAX, 1},
      {"Form = \"Memo\" | F\xC3\xA4 = 1", ERR_FORMULA_SYNTAX, 17},
      {"A = 1x", ERR_FORMULA_BAD_NUMBER, 4},
      {"A = 1.", ERR_FORMULA_BAD_NUMBER, 4},
      {"A = 1.2.3", ERR_FORMULA_BAD_NUMBER, 4},
      {"A = 1e5", ERR_FORMULA_BAD_NUMBER, 4},
      {"1A = 1", ERR_FORMULA_BAD_NUMBER, 0},
      {"A = -1$", ERR_FORMULA_BAD_NUMBER, 4},
      {"A = 1" + std::string(400, '0'), ERR_FORMULA_BAD_NUMBER, 4},
      {"A = \"abc", ERR_FORMULA_BAD_TEXT, 4},
      {"A = \"a\\nb\"", ERR_FORMULA_BAD_TEXT, 4},
      {"A = \"x\\", ERR_FORMULA_BAD_TEXT, 4},
      {"A = \"x\\\"", ERR_FORMULA_BAD_TEXT, 4},
      // The first error counts, even when a later one is of another kind.
      {"A = = \"unterminated", ERR_FORMULA_EXPECTED_OPERAND, 4},
      {"(A = 1 # @Nope", ERR_FORMULA_SYNTAX, 7},
  };
  for (const auto& c : cases) {
    // CompileError also checks that each failure leaves FORMULA_NONE in the handle.
    const auto [status, offset] = CompileError(c.formula);
    EXPECT_EQ(status, c.status) << c.formula;
    EXPECT_EQ(offset, c.offset) << c.formula;
  }
}

TEST_F(FormulaTest, NestingIsBoundedWithAStatus) {
  auto parens = [](unsigned depth) {
    return std::string(depth, '(') + "A = 1" + std::string(depth, ')');
  };
  EXPECT_EQ(Select(parens(FORMULA_MAX_DEPTH), {{"A", Num(1)}}), 1);
  // The offset is that of the first parenthesis too many: with a limit of 3 it would be the
  // fourth, at offset 3. The braces around the limit let this compile only while the constant fits
  // in 16 bits.
  EXPECT_EQ(CompileError(parens(FORMULA_MAX_DEPTH + 1)),
            std::make_pair(ERR_FORMULA_TOO_DEEP, u16{FORMULA_MAX_DEPTH}));

  // Each '!' takes a level just as a parenthesis does, though nothing closes it.
  EXPECT_EQ(Select(std::string(FORMULA_MAX_DEPTH, '!') + "@True", {}), 1);
  EXPECT_EQ(CompileError(std::string(FORMULA_MAX_DEPTH + 1, '!') + "@True"),
            std::make_pair(ERR_FORMULA_TOO_DEEP, u16{FORMULA_MAX_DEPTH}));

  // '(' and '!' count together; a closed parenthesis gives its level back.
  std::string mixed;
  // Each turn takes two levels, so half the limit in turns fills it exactly.
  for (unsigned i = 0; i < FORMULA_MAX_DEPTH / 2; ++i) mixed += "(!";
  // Only the parentheses are closed; the '!' signs end with their operands.
  mixed += "@True" + std::string(FORMULA_MAX_DEPTH / 2, ')');
  EXPECT_EQ(Select(mixed, {}), 1);
  // Both halves use the full depth, so this compiles only if the levels of the '!' signs are given
  // back as well.
  EXPECT_EQ(Select(mixed + " & " + mixed, {}), 1);
  // One more parenthesis around the full depth is one level too many.
  EXPECT_EQ(CompileError("(" + mixed + ")").first, ERR_FORMULA_TOO_DEEP);

  // Far deeper than any stack would take.
  EXPECT_EQ(CompileError(std::string(60000, '(')).first, ERR_FORMULA_TOO_DEEP);
  EXPECT_EQ(CompileError(std::string(60000, '!')).first, ERR_FORMULA_TOO_DEEP);
}

TEST_F(FormulaTest, LongInputUpToTheLimit) {
  std::string padded = "A = 1";
  // Blanks fill the text to exactly the longest length allowed; one more blank is refused, even
  // though it would change nothing in the meaning.
  padded.resize(FORMULA_MAX_TEXT, ' ');
  EXPECT_EQ(Select(padded, {{"A", Num(1)}}), 1);
  EXPECT_EQ(CompileError(padded + " "),
            std::make_pair(ERR_FORMULA_TOO_LONG, u16{FORMULA_MAX_TEXT}));
  // Only the status is compared here, not the offset.
  EXPECT_EQ(CompileError(std::string(1 << 20, 'A')).first, ERR_FORMULA_TOO_LONG);

  // Long '|' chains are loops, not recursion.
  std::string chain = "(A = 0)";
  while (chain.size() < FORMULA_MAX_TEXT - 20) chain += "|(A = 0)";
  // Each piece is 8 characters and the loop stops within 20 of the limit, so the chain ends at
  // least 13 below it and one more piece still fits. Only that last piece matches, so the whole
  // chain has to be walked.
  EXPECT_EQ(Select(chain + "|(A = 7)", {{"A", Num(7)}}), 1);
  EXPECT_EQ(Select(chain, {{"A", Num(7)}}), 0);
  // Thousands of uses of one item still give one name.
  EXPECT_EQ(ItemNames(chain), std::vector<std::string>{"A"});

  std::string names = "N0 = 0";
  // Each name is new here, the opposite of the chain above: the list of names must grow with the
  // text. The margin of 20 leaves room for the last piece.
  for (int i = 1; names.size() < FORMULA_MAX_TEXT - 20; ++i) {
    names.append("&N").append(std::to_string(i)).append("=").append(std::to_string(i));
  }
  const std::vector<std::string> read = ItemNames(names);
  ASSERT_GT(read.size(), 5000u);
  EXPECT_EQ(read[0], "N0");
  // Names are numbered from 0 in order, so the last one equals the count less one only if none was
  // lost or doubled.
  EXPECT_EQ(read.back(), std::string("N").append(std::to_string(read.size() - 1)));

  // A single token, first a text and then a name, may take up nearly the whole length.
  const std::string long_text(60000, 'x');
  EXPECT_EQ(Select("T = \"" + long_text + "\"", {{"T", Txt(long_text)}}), 1);
  const std::string long_name(60000, 'n');
  EXPECT_EQ(Select(long_name + " = 1", {{long_name, Num(1)}}), 1);
}

// Random text from the characters formulas are made of: compile either succeeds or names a
// formula status at an offset inside the text, and whatever compiles evaluates.
TEST_F(FormulaTest, RandomInputNeverCrashes) {
  const std::string alphabet = "()()|&!!==@@\"\\ -.019AaZz$_\t\n\xC3\xFF;<#";
  const char* words[] = {"@IsAvailable", "@True", "@False", "WQMsgStatus", " = ", "!=", "\"t\""};
  // The fixed seed gives the same formulas on every run. The standard fixes the generator's
  // sequence, and plain remainders keep it so, where a library distribution could differ between
  // platforms.
  std::mt19937 random(20240611);
  const Note note = {{"A", Num(1)}, {"a1", Txts({"t", "u"})}, {"WQMsgStatus", Num(9)}};
  int compiled = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string formula;
    // Counts pieces, not characters: a piece may be a whole word.
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      // About one piece in four is a whole word, since names such as "@IsAvailable" would hardly
      // ever come up letter by letter.
      if (random() % 4 == 0) {
        formula += words[random() % std::size(words)];
      } else {
        formula += alphabet[random() % alphabet.size()];
      }
    }
    FormulaId handle = FORMULA_NONE;
    u16 offset = 0;
    const QSTATUS status = FormulaCompile(formula.c_str(), &handle, &offset);
    if (status != NOERROR) {
      // Relies on the formula statuses lying in one run from ERR_FORMULA_SYNTAX to
      // ERR_FORMULA_TOO_DEEP; a new one numbered outside it would fail here.
      ASSERT_GE(status, ERR_FORMULA_SYNTAX) << formula;
      ASSERT_LE(status, ERR_FORMULA_TOO_DEEP) << formula;
      // Equal to the size is allowed: that is where an error at the end of the text is reported.
      ASSERT_LE(offset, formula.size()) << formula;
      continue;
    }
    ++compiled;
    QBOOL result = -1;
    ASSERT_EQ(FormulaEvaluate(handle, LookupNote, const_cast<Note*>(&note), &result), NOERROR);
    ASSERT_TRUE(result == TRUE || result == FALSE) << formula;
    // Freed in each round, or the successful compiles would pile up in the table.
    ASSERT_EQ(FormulaFree(handle), NOERROR);
  }
  // Guards the test itself: with too few valid formulas the evaluation above would hardly be
  // tried.
  EXPECT_GT(compiled, 100);
}

TEST_F(FormulaTest, HandlesAreCheckedAndNotReused) {
  FormulaId first = FORMULA_NONE;
  FormulaId second = FORMULA_NONE;
  u16 offset = 1;
  ASSERT_EQ(FormulaCompile("A = 1", &first, &offset), NOERROR);
  // It started at 1, so success writes 0.
  EXPECT_EQ(offset, 0);
  ASSERT_EQ(FormulaCompile("B = 1", &second, nullptr), NOERROR);
  EXPECT_NE(first, FORMULA_NONE);
  EXPECT_NE(first, second);

  Note note = {{"A", Num(1)}};
  QBOOL result = FALSE;
  std::vector<std::string> names;
  EXPECT_EQ(FormulaFree(first), NOERROR);
  // A second free is reported and changes nothing for the other handles.
  EXPECT_EQ(FormulaFree(first), ERR_BAD_HANDLE);
  EXPECT_EQ(FormulaEvaluate(first, LookupNote, &note, &result), ERR_BAD_HANDLE);
  EXPECT_EQ(FormulaItemNames(first, &names), ERR_BAD_HANDLE);

  // The freed slot gets a new formula; the old handle still names nothing.
  FormulaId third = FORMULA_NONE;
  ASSERT_EQ(FormulaCompile("A = 2", &third, nullptr), NOERROR);
  EXPECT_NE(third, first);
  EXPECT_EQ(FormulaEvaluate(first, LookupNote, &note, &result), ERR_BAD_HANDLE);
  EXPECT_EQ(FormulaEvaluate(third, LookupNote, &note, &result), NOERROR);
  // The third formula asks for 2 and the note holds 1, so FALSE shows that the new text is
  // evaluated, not the freed "A = 1".
  EXPECT_EQ(result, FALSE);

  // Values that name no live formula: none, all bits set, the number after a live handle, and a
  // live handle with one bit flipped.
  for (FormulaId bad : {FORMULA_NONE, FormulaId{0xFFFFFFFF}, second + 1, second ^ 0x1000}) {
    EXPECT_EQ(FormulaFree(bad), ERR_BAD_HANDLE) << bad;
  }

  FormulaResetAll();
  // The reset ends every handle at once, both of those still live here.
  EXPECT_EQ(FormulaEvaluate(second, LookupNote, &note, &result), ERR_BAD_HANDLE);
  EXPECT_EQ(FormulaFree(third), ERR_BAD_HANDLE);
  FormulaId after_reset = FORMULA_NONE;
  ASSERT_EQ(FormulaCompile("A = 1", &after_reset, nullptr), NOERROR);
  // Handles do not start over after a reset, so one kept from before it cannot come to name a new
  // formula.
  EXPECT_NE(after_reset, first);
  EXPECT_NE(after_reset, second);
}

TEST_F(FormulaTest, NullArgumentsAreRefused) {
  FormulaId handle = 5;
  u16 offset = 9;
  EXPECT_EQ(FormulaCompile(nullptr, &handle, &offset), ERR_BAD_ARGUMENT);
  // Even a refused call clears its outputs, which started at 5 and 9.
  EXPECT_EQ(handle, FORMULA_NONE);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(FormulaCompile("A = 1", nullptr, &offset), ERR_BAD_ARGUMENT);
  // The offset is optional on failure too; the status stays that of the formula's error.
  EXPECT_EQ(FormulaCompile("A =", &handle, nullptr), ERR_FORMULA_EXPECTED_OPERAND);

  ASSERT_EQ(FormulaCompile("A = 1", &handle, nullptr), NOERROR);
  Note note;
  QBOOL result = FALSE;
  // The handle is good in these three calls, so the null pointer alone is what they refuse.
  EXPECT_EQ(FormulaEvaluate(handle, nullptr, &note, &result), ERR_BAD_ARGUMENT);
  EXPECT_EQ(FormulaEvaluate(handle, LookupNote, &note, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(FormulaItemNames(handle, nullptr), ERR_BAD_ARGUMENT);
}

TEST_F(FormulaTest, TableHoldsALimitedNumberOfFormulas) {
  std::vector<FormulaId> handles(FORMULA_MAX_FORMULAS);
  for (FormulaId& handle : handles) {
    // The same text each time, yet each compile takes a place of its own.
    ASSERT_EQ(FormulaCompile("@True", &handle, nullptr), NOERROR);
  }
  FormulaId extra = FORMULA_NONE;
  EXPECT_EQ(FormulaCompile("@True", &extra, nullptr), ERR_FORMULA_TABLE_FULL);
  EXPECT_EQ(extra, FORMULA_NONE);
  // One place freed makes room for one more formula.
  ASSERT_EQ(FormulaFree(handles[100]), NOERROR);
  EXPECT_EQ(FormulaCompile("@True", &extra, nullptr), NOERROR);
  // The vector still holds the freed handle, so this also shows that its place came back under a
  // new one.
  EXPECT_EQ(std::set<FormulaId>(handles.begin(), handles.end()).count(extra), 0u);
}

// Threads compiling, evaluating and freeing their own formulas while one formula is shared.
TEST_F(FormulaTest, ThreadsShareTheTable) {
  FormulaId shared = FORMULA_NONE;
  ASSERT_EQ(FormulaCompile("(S = 2) | (S = 3)", &shared, nullptr), NOERROR);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied, as the loop changes it while the threads run. The counter is
    // shared by reference and outlives them because of the join below.
    threads.emplace_back([&failures, shared, t] {
      // Thread t has S = t, so its own formula is always true, and the shared one only in threads
      // 2 and 3.
      const Note note = {{"S", Num(t)}};
      for (int round = 0; round < 500; ++round) {
        FormulaId own = FORMULA_NONE;
        QBOOL mine = FALSE;
        QBOOL theirs = FALSE;
        const std::string formula = "S = " + std::to_string(t);
        // The order matters: compile, evaluate both, free. The first failure ends the chain, and
        // the round counts as one failure whatever step it was.
        if (FormulaCompile(formula.c_str(), &own, nullptr) != NOERROR ||
            FormulaEvaluate(own, LookupNote, const_cast<Note*>(&note), &mine) != NOERROR ||
            FormulaEvaluate(shared, LookupNote, const_cast<Note*>(&note), &theirs) != NOERROR ||
            FormulaFree(own) != NOERROR || mine != TRUE || theirs != (t == 2 || t == 3)) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The threads only count; the check is made here, once all have ended.
  EXPECT_EQ(failures.load(), 0);
}

// Built from the note alone, with the count starting at 0.
struct CountingNote {
  Note note;
  int calls = 0;
};

bool CountingLookup(void* ctx, const char* name, FormulaValue* out) {
  auto* counting = static_cast<CountingNote*>(ctx);
  // Counted before the search, so questions about absent items count too.
  ++counting->calls;
  return LookupNote(&counting->note, name, out);
}

// Stands for a lookup that fails in the middle of an evaluation; the evaluator must turn the
// exception into a status.
bool ThrowingLookup(void*, const char*, FormulaValue*) { throw std::runtime_error("lookup"); }

// Says "absent" but leaves a value behind: the value must not be used.
bool AbsentWithLeftovers(void*, const char*, FormulaValue* out) {
  *out = Num(1);
  // Were the 1 used all the same, "A = 1" would be true and the formula tested with this lookup
  // would be false.
  return false;
}

TEST_F(FormulaTest, LookupIsAskedOncePerItem) {
  FormulaId handle = FORMULA_NONE;
  ASSERT_EQ(FormulaCompile("((WQMsgStatus = 3) | (WQMsgStatus = 4) | (wqmsgstatus = 5)) & "
                           "!@IsAvailable(Stop) & (stop != 1)",
                           &handle, nullptr),
            NOERROR);
  // Status 4 makes the second comparison true, and with Stop absent both "!@IsAvailable(Stop)" and
  // "stop != 1" are true, so the whole is TRUE.
  CountingNote counting{{{"WQMsgStatus", Num(4)}}};
  QBOOL result = FALSE;
  EXPECT_EQ(FormulaEvaluate(handle, CountingLookup, &counting, &result), NOERROR);
  EXPECT_EQ(result, TRUE);
  // Five uses of two names, without regard to case, give two calls; the answer "absent" for Stop
  // is remembered as well.
  EXPECT_EQ(counting.calls, 2);

  EXPECT_EQ(FormulaEvaluate(handle, ThrowingLookup, nullptr, &result), ERR_FORMULA_LOOKUP_FAILED);

  FormulaId absent = FORMULA_NONE;
  // Each of the four parts is true only for an absent item, so a left-over value used in any one
  // of them turns the result to FALSE.
  ASSERT_EQ(FormulaCompile("!@IsAvailable(A) & (A != 1) & !(A = 1) & !A", &absent, nullptr),
            NOERROR);
  EXPECT_EQ(FormulaEvaluate(absent, AbsentWithLeftovers, nullptr, &result), NOERROR);
  EXPECT_EQ(result, TRUE);
}

}  // namespace
