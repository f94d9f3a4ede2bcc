// RFC 822 dates of the header conversion: the parser's fields, zones and two-digit-year
// window, and the UTC time a note's PostedDate gets.
#include <gtest/gtest.h>

#include "mta/ich/ich.h"
#include "platform/time/qtime.h"

namespace {

// Two stages are checked from tables: ICParseRFC822Date splits a text into fields, and
// ICDateToTime turns those fields into a UTC time or refuses them. Each call is given the current
// year, so two-digit years do not depend on the clock of the machine. The second test chains both
// stages and takes the time apart again with TimeGmtToParts to compare it.
TEST(IchDate, DatesParseIntoTheirFieldsZonesAndYears) {
  struct Case {
    const char* text;
    // Anchors the two-digit window, which runs from 47 years back to 52 ahead: with 1998, 50 gives
    // 2050 but 51 gives 1951.
    int current_year;
    // In flags, 1 means a zone was recognised and 2 that seconds were given; zone is in minutes
    // east of UTC, so -0400 is -240.
    int result, year, month, day, hour, minute, second, zone, flags;
  } const cases[] = {
      {"Tue, 10 Jun 98 14:03:12 -0400", 1998, 0, 1998, 6, 10, 14, 3, 12, -240, 3},
      {"10 Jun 1998 14:03 EST", 1998, 0, 1998, 6, 10, 14, 3, 0, -300, 1},
      {"10 Jun 1998 14:03 NFT", 1998, 0, 1998, 6, 10, 14, 3, 0, -210, 1},
      {"10 Jun 1998 14:03 ist", 2026, 0, 1998, 6, 10, 14, 3, 0, 330, 1},
      {"10 jun 1998 14:03 XYZ", 2026, 0, 1998, 6, 10, 14, 3, 0, 0, 0},
      {"10 Jun 1998 14:03 +04", 2026, 0, 1998, 6, 10, 14, 3, 0, 0, 0},   // too short: no zone
      {"10 Jun 1998 14:03:05", 2026, 0, 1998, 6, 10, 14, 3, 5, 0, 2},    // no zone at all
      {"10 June 1998 14:03:09 +0530", 2026, 0, 1998, 6, 10, 14, 3, 9, 330, 3},
      {"1 Jan 50 00:00", 1998, 0, 2050, 1, 1, 0, 0, 0, 0, 0},
      {"1 Jan 51 00:00", 1998, 0, 1951, 1, 1, 0, 0, 0, 0, 0},
      {"1 Jan 78 00:00", 2026, 0, 2078, 1, 1, 0, 0, 0, 0, 0},
      {"1 Jan 79 00:00", 2026, 0, 1979, 1, 1, 0, 0, 0, 0, 0},
      {"1 Jan 101 00:00", 1998, 0, 2001, 1, 1, 0, 0, 0, 0, 0},
      {"Jun 10 1998", 2026, -1, 0, 0, 0, 0, 0, 0, 0, 0},  // no leading day number
      {"10 Foo 1998", 2026, -1, 0, 0, 0, 0, 0, 0, 0, 0},
      {"10 Jun", 2026, -1, 0, 0, 0, 0, 0, 0, 0, 0},
      {"", 2026, -1, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ICDATEPARTS p;
    ASSERT_EQ(ICParseRFC822Date(c.text, c.current_year, &p), c.result);
    // Failing rows hold zeros only as fillers, so p is not compared for them.
    if (c.result != 0) continue;
    EXPECT_EQ(p.year, c.year);
    EXPECT_EQ(p.month, c.month);
    EXPECT_EQ(p.day, c.day);
    EXPECT_EQ(p.hour, c.hour);
    EXPECT_EQ(p.minute, c.minute);
    EXPECT_EQ(p.second, c.second);
    EXPECT_EQ(p.zone_minutes, c.zone);
    EXPECT_EQ(p.flags, c.flags);
  }
}

TEST(IchDate, ParsedDatesBecomeUtcAndImpossibleOnesFail) {
  struct Case {
    const char* text;
    bool ok;
    int year, month, day, hour, minute, second;
  } const cases[] = {
      {"Tue, 10 Jun 98 14:03:12 -0400", true, 1998, 6, 10, 18, 3, 12},
      {"10 Jun 1998 14:03 ist", true, 1998, 6, 10, 8, 33, 0},
      {"31 Dec 2025 23:30:00 -0100", true, 2026, 1, 1, 0, 30, 0},
      {"29 Feb 2000 12:00:00 GMT", true, 2000, 2, 29, 12, 0, 0},
      {"30 Feb 1998 10:00", false, 0, 0, 0, 0, 0, 0},
      {"29 Feb 1900 10:00", false, 0, 0, 0, 0, 0, 0},
      {"10 Jun 1998 25:00", false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ICDATEPARTS p;
    // Even 30 Feb and 25:00 must parse here; it is ICDateToTime that rejects them.
    ASSERT_EQ(ICParseRFC822Date(c.text, 2026, &p), 0);
    TIMEDATE t{};
    ASSERT_EQ(ICDateToTime(p, &t), c.ok);
    if (!c.ok) continue;
    TimeParts u{};
    u.gmt = t;
    ASSERT_EQ(TimeGmtToParts(&u), NOERROR);
    // UTC is the local time minus the zone: 23:30 at -0100 on 31 Dec 2025 becomes 00:30 on 1 Jan
    // 2026.
    EXPECT_EQ(u.year, c.year);
    EXPECT_EQ(u.month, c.month);
    EXPECT_EQ(u.day, c.day);
    EXPECT_EQ(u.hour, c.hour);
    EXPECT_EQ(u.minute, c.minute);
    EXPECT_EQ(u.second, c.second);
  }
  // An impossible date gives -1; otherwise days count from Sunday as 1.
  EXPECT_EQ(ICDayOfWeek(1998, 2, 30), -1);
  EXPECT_EQ(ICDayOfWeek(2026, 12, 27), 1);  // a Sunday
}

}  // namespace
