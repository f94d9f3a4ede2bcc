// The converters' error trace: written only while a global context traces the converters'
// bits, with the failing call's name followed by the status's text.
#include <gtest/gtest.h>

#include <string>

#include "mta/ch/ch.h"
#include "tests/i18n/test_i18n_fixture.h"

namespace {

using ChLog = I18nTest;

TEST_F(ChLog, ErrorTraceNamesTheCallAndTheStatusTextOnlyWhileTraced) {
  Console();
  g_.global->trace_mask = 0;
  EXPECT_EQ(CHLogError(MTA_FIRST_CTX, 14317, "gnCVSOpenSession() ", 77, "chcvs"), 14317);
  EXPECT_TRUE(Console().empty());

  g_.global->trace_mask = 1;
  EXPECT_EQ(CHLogError(MTA_FIRST_CTX, 14317, "gnCVSOpenSession() ", 77, "chcvs"), 14317);
  const std::vector<std::string> lines = Console();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("gnCVSOpenSession() CVS: UnsupportedCharSet"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("line 77 file 'chcvs'"), std::string::npos) << lines[0];

  // A status already reported is not traced again.
  EXPECT_EQ(CHLogError(MTA_FIRST_CTX, 14317 | 0x8000, "x() ", 1, "f"), 14317 | 0x8000);
  EXPECT_TRUE(Console().empty());
}

}  // namespace
