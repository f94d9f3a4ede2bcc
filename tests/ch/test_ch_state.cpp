// The step-table runner: the loop back while a step asks to repeat, the transitions, and
// the error step that cleans up after a failure.
#include <gtest/gtest.h>

#include <string>

#include "mta/ch/ch.h"

namespace {

// Steps record their letter; a step fails or repeats as the run's script says.
struct RUN {
  std::string trace;
  int repeats = 0;         // times step 'b' asks to repeat
  char failAt = 0;         // the step that fails (once it is reached)
  char errorFails = 0;     // the error step fails too
};

QSTATUS Step(RUN* r, char name, i32* repeat) {
  r->trace += name;
  if (name == 'b' && r->repeats > 0) {
    --r->repeats;
    *repeat = 1;
  }
  if (name == r->failAt) return 14211;
  if (name == 'e' && r->errorFails) return 14212;
  return 0;
}

QSTATUS A(void* a, i32* rep) { return Step(static_cast<RUN*>(a), 'a', rep); }
QSTATUS B(void* a, i32* rep) { return Step(static_cast<RUN*>(a), 'b', rep); }
QSTATUS C(void* a, i32* rep) { return Step(static_cast<RUN*>(a), 'c', rep); }
QSTATUS E(void* a, i32* rep) { return Step(static_cast<RUN*>(a), 'e', rep); }
// Asks to repeat at a step that is not the loop-from step: the flag must be ignored.
QSTATUS R(void* a, i32* rep) {
  *rep = 1;
  return Step(static_cast<RUN*>(a), 'r', rep);
}

i32 Next(void*, const CHMsgStateDesc*, i32 index, i32) { return index + 1; }
i32 Wild(void*, const CHMsgStateDesc*, i32, i32) { return 99; }

// a, b (loop from b back to a), c, e (the close step, also the error step), end.
const CHMsgStateStep kSteps[] = {{1, A}, {2, B}, {3, C}, {4, E}, {-1, nullptr}};

TEST(ChMsgState, RunsTheTableWithItsLoopAndErrorRules) {
  struct Case {
    int repeats;
    char failAt;
    char errorFails;
    QSTATUS result;
    const char* trace;
  };
  const Case cases[] = {
      {0, 0, 0, 0, "abce"},
      {2, 0, 0, 0, "ababab" "ce"},
      {0, 'c', 0, 14211, "abce"},
      {1, 'a', 0, 14211, "ae"},
      // The error step failing as the last step: its own status, not run twice.
      {0, 'e', 0, 14211, "abce"},
      // When the error step fails too, the first failure is returned.
      {0, 'b', 1, 14211, "abe"},
  };
  for (const Case& c : cases) {
    RUN run{"", c.repeats, c.failAt, c.errorFails};
    const CHMsgStateDesc desc{7, 0, 1, 3, Next, kSteps};
    EXPECT_EQ(CHMsgState(&run, &desc), c.result) << c.trace;
    EXPECT_EQ(run.trace, c.trace);
  }
}

TEST(ChMsgState, EmptyTablesAndEdgeSteps) {
  RUN run;
  EXPECT_EQ(CHMsgState(&run, nullptr), 0);
  const CHMsgStateDesc noSteps{0, 0, 0, 0, Next, nullptr};
  EXPECT_EQ(CHMsgState(&run, &noSteps), 0);
  const CHMsgStateStep endOnly[] = {{-1, A}};
  const CHMsgStateDesc ends{0, 0, 0, 0, Next, endOnly};
  EXPECT_EQ(CHMsgState(&run, &ends), 0);
  EXPECT_EQ(run.trace, "");

  // A step without a function is passed; a repeat flag away from loop-from is ignored.
  const CHMsgStateStep mixed[] = {{1, nullptr}, {2, R}, {3, C}, {-1, nullptr}};
  const CHMsgStateDesc mixedDesc{0, 0, 0, 5, Next, mixed};
  EXPECT_EQ(CHMsgState(&run, &mixedDesc), 0);
  EXPECT_EQ(run.trace, "rc");

  // A transition out of the table fails after the error step, instead of reading past it.
  run = RUN{};
  const CHMsgStateDesc wild{0, 0, 1, 3, Wild, kSteps};
  EXPECT_EQ(CHMsgState(&run, &wild), ERR_BAD_ARGUMENT);
  EXPECT_EQ(run.trace, "ae");
}

}  // namespace
