// What the controller's start-up does besides its units: the statistics it publishes.
#include <gtest/gtest.h>

#include "mta/addin/addin_entry.h"
#include "platform/log/log.h"
#include "tests/addin/addin_fixture.h"

namespace {

// Every counter is first set to seven, so a zero read after MTAResetStatistics can only come from
// the reset.
TEST(StartupTest, TheSevenStatisticsAreZeroAfterTheReset) {
  AddinInstance in;
  OpenAddinInstance(&in);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const i32 seven = 7;
  for (const char* name : ADDIN_STATISTICS)
    ASSERT_EQ(StatSet("MTA", name, 1, 0, &seven), NOERROR);
  // A statistic outside ADDIN_STATISTICS must keep its seven, which shows that the reset does not
  // clear everything under "MTA".
  ASSERT_EQ(StatSet("MTA", "Smtp.Other", 1, 0, &seven), NOERROR);
  MTAResetStatistics();
  for (const char* name : ADDIN_STATISTICS) {
    long long value = -1;
    EXPECT_EQ(StatGet("MTA", name, &value), NOERROR) << name;
    EXPECT_EQ(value, 0) << name;
  }
  long long other = 0;
  EXPECT_EQ(StatGet("MTA", "Smtp.Other", &other), NOERROR);
  EXPECT_EQ(other, 7);
  CloseAddinInstance(&in);
}

}  // namespace
