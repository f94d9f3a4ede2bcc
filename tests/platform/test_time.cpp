// Platform time service: values, adjust, compare, broken-down time, text, tick count.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/time/qtime.h"

namespace {

// Sets TZ for the scope of a test and restores the previous value.
class TzScope {
 public:
  explicit TzScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TzScope(const TzScope&) = delete;
  TzScope& operator=(const TzScope&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

time_t Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

TIMEDATE Td(time_t t) {
  TIMEDATE td{};
  EXPECT_EQ(TimeDateFromTimeT(t, &td), NOERROR) << t;
  return td;
}

time_t Tt(const TIMEDATE& td) {
  time_t t = 0;
  EXPECT_EQ(TimeDateToTimeT(&td, &t), NOERROR);
  return t;
}

std::string Text(const TIMEDATE& td) {
  char buf[MAXTIMEDATETEXT + 1];
  WORD len = 0;
  EXPECT_EQ(ConvertTIMEDATEToText(&td, buf, sizeof buf, &len), NOERROR);
  EXPECT_EQ(len, std::strlen(buf));
  return buf;
}

// The RFC 822 offset as the converters compute it from zone and dst (Parts 7.1xx, 11.1xx).
int CallerOffsetMinutes(const TIME& t) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", t.zone < 0 ? -t.zone : t.zone);
  int hours = (digits[2] - '0') * 10 + (digits[3] - '0');
  int mins = (digits[0] - '0') * 10 + (digits[1] - '0');
  int m = hours * 60 + mins;
  if (t.zone < 0) m = -m;
  return -m + (t.dst ? 60 : 0);
}

constexpr TIMEDATE kTimeOnly0200{{2 * 3600 * 100, ANYDAY}};
constexpr TIMEDATE kDateOnly{{ALLDAY, 2461402}};  // 2026-12-27

}  // namespace

TEST(Time, ValueLayoutAndConstants) {
  static_assert(sizeof(TIMEDATE) == 8);
  EXPECT_EQ(TIMEDATE_JDN_1970, 2440588u);
  TIMEDATE e = TimeConstantEarliest();
  TIMEDATE l = TimeConstantLatest();
  EXPECT_EQ(Tt(e), Utc(1, 1, 1));
  EXPECT_EQ(Tt(l), Utc(9999, 12, 31, 23, 59, 59));
  EXPECT_EQ(l.Innards[0], 8639999u);
  EXPECT_TRUE(TimeDateIsFull(&e));
  EXPECT_EQ(TimeDateCompare(&e, &l), -1);
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  EXPECT_TRUE(TimeDateIsFull(&now));
  EXPECT_LE(std::llabs(static_cast<long long>(Tt(now) - time(nullptr))), 1);
  EXPECT_TRUE(TimeDateIsValid(&kTimeOnly0200));
  EXPECT_TRUE(TimeDateIsValid(&kDateOnly));
  EXPECT_FALSE(TimeDateIsFull(&kTimeOnly0200));
  TIMEDATE zero{{0, 0}};
  TIMEDATE both{{ALLDAY, ANYDAY}};
  TIMEDATE bad_time{{8640000, 2440588}};
  EXPECT_FALSE(TimeDateIsValid(&zero));
  EXPECT_FALSE(TimeDateIsValid(&both));
  EXPECT_FALSE(TimeDateIsValid(&bad_time));
  EXPECT_FALSE(TimeDateIsValid(nullptr));
  OSCurrentTIMEDATE(nullptr);  // ignored
}

TEST(Time, TimeTRoundTrips) {
  struct Case {
    time_t t;
    DWORD time, date;
  };
  const Case cases[] = {
      {0, 0, 2440588},
      {-1, 8639900, 2440587},
      {Utc(2000, 1, 1), 0, 2451545},
      {Utc(2000, 2, 29, 12), 4320000, 2451604},
      {Utc(2026, 12, 27, 13, 52, 23), 4994300, 2461402},
      {Utc(1, 1, 1), 0, TIMEDATE_JDN_MIN},
      {Utc(9999, 12, 31, 23, 59, 59), 8639900, TIMEDATE_JDN_MAX},
  };
  for (const Case& c : cases) {
    TIMEDATE td = Td(c.t);
    EXPECT_EQ(td.Innards[0], c.time) << c.t;
    EXPECT_EQ(td.Innards[1], c.date) << c.t;
    EXPECT_EQ(Tt(td), c.t);
  }
  TIMEDATE td{{1, 2}};
  EXPECT_EQ(TimeDateFromTimeT(Utc(1, 1, 1) - 1, &td), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeDateFromTimeT(Utc(10000, 1, 1), &td), ERR_TIME_CONVERT);
  EXPECT_EQ(td.Innards[0], 1u);  // unchanged on failure
}

TEST(Time, BrokenDownLocalAndBack) {
  struct Case {
    const char* tz;
    time_t utc;
    int year, month, day, weekday, hour, minute, dst, zone;
  };
  const Case cases[] = {
      {"UTC", Utc(2026, 1, 15, 12), 2026, 1, 15, 5, 12, 0, 0, 0},
      {"Europe/Berlin", Utc(2026, 1, 15, 12), 2026, 1, 15, 5, 13, 0, 0, -1},
      {"Europe/Berlin", Utc(2026, 7, 15, 12), 2026, 7, 15, 4, 14, 0, 1, -1},
      {"America/New_York", Utc(2026, 1, 15, 3), 2026, 1, 14, 4, 22, 0, 0, 5},
      {"America/New_York", Utc(2026, 7, 15, 12), 2026, 7, 15, 4, 8, 0, 1, 5},
      {"Asia/Kolkata", Utc(2026, 1, 15, 12), 2026, 1, 15, 5, 17, 30, 0, -3005},
      {"America/St_Johns", Utc(2026, 1, 15, 12), 2026, 1, 15, 5, 8, 30, 0, 3003},
      {"Australia/Lord_Howe", Utc(2026, 1, 15, 12), 2026, 1, 15, 5, 23, 0, 1, -10},
  };
  for (const Case& c : cases) {
    TzScope tz(c.tz);
    SCOPED_TRACE(c.tz);
    TIME t{};
    t.GM = Td(c.utc);
    t.GM.Innards[0] += 42;  // hundredths survive
    ASSERT_EQ(TimeGMToLocal(&t), NOERROR);
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.month, c.month);
    EXPECT_EQ(t.day, c.day);
    EXPECT_EQ(t.weekday, c.weekday);
    EXPECT_EQ(t.hour, c.hour);
    EXPECT_EQ(t.minute, c.minute);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.hundredth, 42);
    EXPECT_EQ(t.dst, c.dst);
    EXPECT_EQ(t.zone, c.zone);
    struct tm lt {};
    localtime_r(&c.utc, &lt);
    EXPECT_EQ(CallerOffsetMinutes(t), lt.tm_gmtoff / 60);

    TIME back = t;
    back.GM = TIMEDATE{};
    back.weekday = 0;
    ASSERT_EQ(TimeLocalToGM(&back), NOERROR);
    EXPECT_EQ(TimeDateCompare(&back.GM, &t.GM), 0);
    EXPECT_EQ(back.weekday, c.weekday);
    back.GM = TIMEDATE{};
    ASSERT_EQ(TimeLocalToGMSystem(&back), NOERROR);
    EXPECT_EQ(TimeDateCompare(&back.GM, &t.GM), 0);

    TIME g{};
    g.GM = t.GM;
    ASSERT_EQ(TimeGMToBroken(&g), NOERROR);
    struct tm gt {};
    gmtime_r(&c.utc, &gt);
    EXPECT_EQ(g.hour, gt.tm_hour);
    EXPECT_EQ(g.day, gt.tm_mday);
    EXPECT_EQ(g.zone, 0);
  }
}

TEST(Time, ExplicitZoneAsInboundDateHeader) {
  // "Tue, 10 Jun 98 14:03:12 -0400": zone value 4, dst 0, then back to GMT with zone 0.
  TzScope tz("Europe/Berlin");  // must not matter
  TIME t{};
  t.year = 1998;
  t.month = 6;
  t.day = 10;
  t.hour = 14;
  t.minute = 3;
  t.second = 12;
  t.zone = 4;
  ASSERT_EQ(TimeLocalToGM(&t), NOERROR);
  EXPECT_EQ(Tt(t.GM), Utc(1998, 6, 10, 18, 3, 12));
  EXPECT_EQ(t.weekday, 4);  // 10 Jun 1998 was a Wednesday
  t.zone = 0;
  ASSERT_EQ(TimeGMToLocalZone(&t), NOERROR);
  EXPECT_EQ(t.hour, 18);
  EXPECT_EQ(t.minute, 3);
  // India (+0530): zone -3005; Newfoundland (-0330): 3003.
  t = TIME{};
  t.year = 2026;
  t.month = 1;
  t.day = 1;
  t.zone = -3005;
  ASSERT_EQ(TimeLocalToGM(&t), NOERROR);
  EXPECT_EQ(Tt(t.GM), Utc(2025, 12, 31, 18, 30));
  t.zone = 3003;
  t.dst = 1;  // -02:30
  ASSERT_EQ(TimeGMToLocalZone(&t), NOERROR);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.hour, 16);
  // year, month and day 0 make a time-only value.
  t = TIME{};
  t.hour = 2;
  t.zone = 5;
  ASSERT_EQ(TimeLocalToGM(&t), NOERROR);
  EXPECT_EQ(TimeDateCompare(&t.GM, &kTimeOnly0200), 0);
}

TEST(Time, DailyTimeOfDayToday) {
  // The controller: wildcard-date 02:00 -> local broken-down -> back -> difference to now.
  for (const char* zone : {"Europe/Berlin", "America/New_York", "UTC"}) {
    TzScope tz(zone);
    TIME t{};
    t.GM = kTimeOnly0200;
    ASSERT_EQ(TimeGMToLocal(&t), NOERROR);
    EXPECT_EQ(t.hour, 2);
    time_t now_t = time(nullptr);
    struct tm lt {};
    localtime_r(&now_t, &lt);
    EXPECT_EQ(t.day, lt.tm_mday);
    EXPECT_EQ(t.month, lt.tm_mon + 1);
    ASSERT_EQ(TimeLocalToGM(&t), NOERROR);
    ASSERT_TRUE(TimeDateIsFull(&t.GM));
    time_t at = Tt(t.GM);
    localtime_r(&at, &lt);
    EXPECT_EQ(lt.tm_hour, 2);
    TIMEDATE now;
    OSCurrentTIMEDATE(&now);
    LONG d = TimeDateDifference(&t.GM, &now);
    EXPECT_LT(d, 86400);
    EXPECT_GT(d, -86400);
  }
}

TEST(Time, AdjustTable) {
  struct Case {
    const char* tz;
    time_t from;
    int sec, min, hour, day, mon, year;
    time_t to;
  };
  const Case cases[] = {
      // Month-end clamping and leap years.
      {"UTC", Utc(2026, 1, 31, 10), 0, 0, 0, 0, 1, 0, Utc(2026, 2, 28, 10)},
      {"UTC", Utc(2028, 1, 31, 10), 0, 0, 0, 0, 1, 0, Utc(2028, 2, 29, 10)},
      {"UTC", Utc(2028, 2, 29), 0, 0, 0, 0, 0, 1, Utc(2029, 2, 28)},
      {"UTC", Utc(2028, 2, 29), 0, 0, 0, 0, 0, 4, Utc(2032, 2, 29)},
      {"UTC", Utc(2026, 3, 31), 0, 0, 0, 0, -1, 0, Utc(2026, 2, 28)},
      {"UTC", Utc(2026, 5, 15), 0, 0, 0, 0, 14, 0, Utc(2027, 7, 15)},
      {"UTC", Utc(2026, 1, 1), 0, 0, 0, -1, 0, 0, Utc(2025, 12, 31)},
      {"UTC", Utc(2024, 2, 28), 0, 0, 0, 1, 0, 0, Utc(2024, 2, 29)},
      {"UTC", Utc(2026, 12, 31, 23, 59, 59), 1, 0, 0, 0, 0, 0, Utc(2027, 1, 1)},
      {"UTC", Utc(2026, 1, 1), 30, 119, -2, 0, 0, 0, Utc(2026, 1, 1, 0, -1, 30)},
      // Calendar days keep the local time over DST changes; hours are elapsed time.
      {"Europe/Berlin", Utc(2026, 3, 28, 11), 0, 0, 0, 1, 0, 0, Utc(2026, 3, 29, 10)},
      {"Europe/Berlin", Utc(2026, 3, 28, 11), 0, 0, 24, 0, 0, 0, Utc(2026, 3, 29, 11)},
      {"Europe/Berlin", Utc(2026, 10, 24, 10), 0, 0, 0, 1, 0, 0, Utc(2026, 10, 25, 11)},
      {"Europe/Berlin", Utc(2026, 3, 28, 1, 30), 0, 0, 0, 1, 0, 0, Utc(2026, 3, 29, 1, 30)},
      {"Europe/Berlin", Utc(2026, 2, 28, 11), 0, 0, 0, 0, 1, 0, Utc(2026, 3, 28, 11)},
      {"Europe/Berlin", Utc(2026, 3, 1, 11), 0, 0, 0, 0, 1, 0, Utc(2026, 4, 1, 10)},
      {"America/New_York", Utc(2026, 3, 7, 17), 0, 0, 0, 1, 0, 0, Utc(2026, 3, 8, 16)},
      {"America/New_York", Utc(2026, 10, 31, 16), 0, 0, 0, 1, 0, 0, Utc(2026, 11, 1, 17)},
      // 01:30 EDT + 1 day: 01:30 occurs twice on Nov 1; the DST one is kept.
      {"America/New_York", Utc(2026, 10, 31, 5, 30), 0, 0, 0, 1, 0, 0, Utc(2026, 11, 1, 5, 30)},
      {"America/New_York", Utc(2026, 11, 2, 6, 30), 0, 0, 0, -1, 0, 0, Utc(2026, 11, 1, 6, 30)},
  };
  for (const Case& c : cases) {
    TzScope tz(c.tz);
    TIMEDATE td = Td(c.from);
    td.Innards[0] += 7;
    ASSERT_EQ(TimeDateAdjust(&td, c.sec, c.min, c.hour, c.day, c.mon, c.year), NOERROR)
        << c.tz << " " << c.from;
    EXPECT_EQ(Tt(td), c.to) << c.tz << " " << c.from;
    EXPECT_EQ(td.Innards[0] % 100, 7u);
  }
  // Wildcard values.
  TIMEDATE t = kTimeOnly0200;
  ASSERT_EQ(TimeDateAdjust(&t, 0, 0, -3, 0, 0, 0), NOERROR);
  EXPECT_EQ(t.Innards[0], 23u * 360000u);
  EXPECT_EQ(t.Innards[1], ANYDAY);
  EXPECT_EQ(TimeDateAdjust(&t, 0, 0, 0, 1, 0, 0), ERR_TIME_CONVERT);
  TIMEDATE d = kDateOnly;
  ASSERT_EQ(TimeDateAdjust(&d, 0, 0, 0, 5, 1, 0), NOERROR);  // 2027-01-27 + 5 days
  EXPECT_EQ(d.Innards[1], 2461402u + 31u + 5u);
  EXPECT_EQ(d.Innards[0], ALLDAY);
  EXPECT_EQ(TimeDateAdjust(&d, 1, 0, 0, 0, 0, 0), ERR_TIME_CONVERT);
  // Out of range: unchanged.
  TIMEDATE l = TimeConstantLatest();
  EXPECT_EQ(TimeDateAdjust(&l, 1, 0, 0, 0, 0, 0), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeDateCompare(&l, &TIMEDATE_MAXIMUM), 0);
  TIMEDATE e = TimeConstantEarliest();
  EXPECT_EQ(TimeDateAdjust(&e, 0, 0, 0, 0, 0, -1), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeDateAdjust(&e, 0, 0, 0, 0, 0x7FFFFFFF, 0x7FFFFFFF), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeDateCompare(&e, &TIMEDATE_MINIMUM), 0);
}

TEST(Time, IncrementCompareDifference) {
  TIMEDATE a = Td(Utc(2026, 12, 31, 23, 59));
  TIMEDATE b = a;
  ASSERT_EQ(TimeDateIncrement(&b, 30 * 6000), NOERROR);  // retry interval 30 min
  EXPECT_EQ(Tt(b), Utc(2027, 1, 1, 0, 29));
  EXPECT_EQ(TimeDateDifference(&b, &a), 1800);
  EXPECT_EQ(TimeDateDifference(&a, &b), -1800);
  EXPECT_EQ(TimeDateCompare(&a, &b), -1);
  EXPECT_EQ(TimeDateCompare(&b, &a), 1);
  EXPECT_EQ(TimeDateCompare(&a, &a), 0);
  ASSERT_EQ(TimeDateIncrement(&b, -30 * 6000), NOERROR);
  EXPECT_EQ(TimeDateCompare(&a, &b), 0);
  TIMEDATE c = a;
  ASSERT_EQ(TimeDateIncrement(&c, 150), NOERROR);
  EXPECT_EQ(TimeDateDifference(&c, &a), 1);  // 1.5 s truncated
  EXPECT_EQ(TimeDateDifference(&a, &c), -1);

  TIMEDATE e = TimeConstantEarliest();
  TIMEDATE l = TimeConstantLatest();
  EXPECT_EQ(TimeDateDifference(&l, &e), INT32_MAX);
  EXPECT_EQ(TimeDateDifference(&e, &l), INT32_MIN);
  EXPECT_EQ(TimeDateIncrement(&l, 1), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeDateIncrement(&e, -1), ERR_TIME_CONVERT);

  TIMEDATE t = kTimeOnly0200;
  ASSERT_EQ(TimeDateIncrement(&t, -3 * 360000), NOERROR);
  EXPECT_EQ(t.Innards[0], 23u * 360000u);
  EXPECT_EQ(TimeDateDifference(&t, &kTimeOnly0200), 21 * 3600);
  TIMEDATE d = kDateOnly;
  EXPECT_EQ(TimeDateIncrement(&d, 1), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeDateDifference(&kTimeOnly0200, &a), 0);  // mixed kinds
  EXPECT_EQ(TimeDateCompare(&a, &kTimeOnly0200), -1);     // ANYDAY after every date
  EXPECT_EQ(TimeDateCompare(nullptr, &a), -1);
  EXPECT_EQ(TimeDateCompare(&a, nullptr), 1);
  EXPECT_EQ(TimeDateCompare(nullptr, nullptr), 0);
  EXPECT_EQ(TimeDateDifference(nullptr, &a), 0);
}

TEST(Time, TextFormats) {
  TzScope tz("Europe/Berlin");
  EXPECT_EQ(Text(Td(Utc(2026, 12, 27, 13, 52, 23))), "12/27/2026 02:52:23 PM +0100");
  EXPECT_EQ(Text(Td(Utc(2026, 7, 1, 22, 5))), "07/02/2026 12:05:00 AM +0200");
  EXPECT_EQ(Text(kTimeOnly0200), "02:00:00 AM");
  EXPECT_EQ(Text(TIMEDATE{{12 * 360000 + 30 * 6000, ANYDAY}}), "12:30:00 PM");
  EXPECT_EQ(Text(kDateOnly), "12/27/2026");
  {
    TzScope ny("America/New_York");
    EXPECT_EQ(Text(TimeConstantEarliest()), "12/31/0000 07:03:58 PM -0456");
  }
  struct Case {
    const char* text;
    DWORD time, date;
  };
  const Case cases[] = {
      {"12/27/2026 02:52:23 PM +0100", 4994300, 2461402},
      {"12/27/2026 02:52:23 pm", 4994300, 2461402},
      {"  12/27/2026 14:52:23  ", 4994300, 2461402},
      {"12/27/2026 14:52", 4992000, 2461402},
      {"2026-12-27 14:52:23", 4994300, 2461402},
      {"2026-12-27T13:52:23Z", 4994300, 2461402},
      {"2026-12-27 19:22:23.5 +05:30", 4994350, 2461402},
      {"2026-12-27 08:52:23.25 -0500", 4994325, 2461402},
      {"2026-12-27 13:52:23 GMT", 4994300, 2461402},
      {"1/2/2026 12:00 AM UTC", 0, 2461043},
      {"02:00", 720000, ANYDAY},
      {"2:00:00 AM", 720000, ANYDAY},
      {"12:00 AM", 0, ANYDAY},
      {"12:30:15.07 PM", 4501507, ANYDAY},
      {"23:59:59", 8639900, ANYDAY},
      {"12/27/2026", ALLDAY, 2461402},
      {"2026-12-27", ALLDAY, 2461402},
  };
  for (const Case& c : cases) {
    TIMEDATE td{};
    ASSERT_EQ(ConvertTextToTIMEDATE(c.text, &td), NOERROR) << c.text;
    EXPECT_EQ(td.Innards[0], c.time) << c.text;
    EXPECT_EQ(td.Innards[1], c.date) << c.text;
  }
  // Buffer bounds: exact fit works, one byte less gives the empty text.
  TIMEDATE td = Td(Utc(2026, 12, 27, 13, 52, 23));
  char buf[64];
  WORD len = 99;
  ASSERT_EQ(ConvertTIMEDATEToText(&td, buf, 29, &len), NOERROR);
  EXPECT_EQ(len, 28);
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(ConvertTIMEDATEToText(&td, buf, 28, &len), ERR_BAD_ARGUMENT);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'x');
  EXPECT_EQ(len, 0);
  EXPECT_EQ(ConvertTIMEDATEToText(&td, buf, 1, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(buf[0], 0);
}

TEST(Time, TextRoundTrip) {
  const time_t instants[] = {
      Utc(2026, 12, 27, 13, 52, 23), Utc(2026, 3, 29, 0, 59, 59), Utc(2026, 3, 29, 1),
      Utc(2026, 10, 25, 0, 30),  // 02:30 CEST
      Utc(2026, 10, 25, 1, 30),  // 02:30 CET: same local text but for the offset
      Utc(2026, 11, 1, 5, 30),   Utc(2026, 11, 1, 6, 30),  // New York 01:30 twice
      Utc(1969, 12, 31, 23, 59, 59), Utc(1890, 6, 1, 12), Utc(1, 1, 1),
      Utc(9999, 12, 31, 23, 59, 59), time(nullptr),
  };
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata",
                           "Australia/Lord_Howe", "Europe/Dublin"}) {
    TzScope tz(zone);
    for (time_t t : instants) {
      TIMEDATE td = Td(t);
      td.Innards[0] += 99;  // hundredths are not written
      std::string s = Text(td);
      EXPECT_LE(s.size(), MAXTIMEDATETEXT);
      TIMEDATE back{};
      ASSERT_EQ(ConvertTextToTIMEDATE(s.c_str(), &back), NOERROR) << zone << " " << s;
      EXPECT_EQ(Tt(back), t) << zone << " " << s;
    }
  }
  for (DWORD hs : {0u, 720000u, 4320000u, 8639900u}) {
    TIMEDATE td{{hs, ANYDAY}};
    TIMEDATE back{};
    ASSERT_EQ(ConvertTextToTIMEDATE(Text(td).c_str(), &back), NOERROR);
    EXPECT_EQ(TimeDateCompare(&back, &td), 0);
  }
  TIMEDATE back{};
  ASSERT_EQ(ConvertTextToTIMEDATE(Text(kDateOnly).c_str(), &back), NOERROR);
  EXPECT_EQ(TimeDateCompare(&back, &kDateOnly), 0);
}

TEST(Time, BadInput) {
  const char* bad_texts[] = {
      "31/31/2026", "", "   ", "13/01/2026", "02/30/2026", "2026-02-29", "25:00", "12:60",
      "13:00 PM", "0:00 AM", "12/27/2026 02:52:23 XM", "02:00 Z", "abc", "12/27/2026 x",
      "12/27/2026 02:52:23 PM +2400", "12/27/2026 02:52:23 PM +1", "1/1/0", "1/1/10000",
      "12/31/9999 11:59:59 PM -0100", "1/1/1 12:00 AM +0100", "12/27/2026 14:5", "123:00",
      "2026-12-27 14:52:60", "2026-12-27T", "1.5", "12/27/2026 02:52:23 PM +01:",
      "12/27/2026 02:52:23 PM UTC1",
  };
  for (const char* text : bad_texts) {
    TIMEDATE td{{5, 6}};
    EXPECT_EQ(ConvertTextToTIMEDATE(text, &td), ERR_TIME_CONVERT) << "'" << text << "'";
    EXPECT_EQ(td.Innards[0], 5u) << text;
  }
  TIMEDATE td{};
  TIME t{};
  char buf[MAXTIMEDATETEXT + 1];
  time_t tt;
  EXPECT_EQ(ConvertTextToTIMEDATE(nullptr, &td), ERR_BAD_ARGUMENT);
  EXPECT_EQ(ConvertTextToTIMEDATE("02:00", nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(ConvertTIMEDATEToText(nullptr, buf, sizeof buf, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(ConvertTIMEDATEToText(&kDateOnly, nullptr, sizeof buf, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(ConvertTIMEDATEToText(&kDateOnly, buf, 0, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeDateAdjust(nullptr, 1, 0, 0, 0, 0, 0), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeDateIncrement(nullptr, 1), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeGMToLocal(nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeGMToLocalZone(nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeGMToBroken(nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeLocalToGM(nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeLocalToGMSystem(nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeDateFromTimeT(0, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeDateToTimeT(nullptr, &tt), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeDateToTimeT(&kDateOnly, nullptr), ERR_BAD_ARGUMENT);

  // Invalid values and wildcards where a full time is needed.
  const TIMEDATE invalid[] = {{{0, 0}}, {{ALLDAY, ANYDAY}}, {{8640000, 2461402}},
                              {{0, TIMEDATE_JDN_MAX + 1}}};
  for (const TIMEDATE& v : invalid) {
    TIMEDATE w = v;
    EXPECT_EQ(ConvertTIMEDATEToText(&v, buf, sizeof buf, nullptr), ERR_TIME_CONVERT);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(TimeDateAdjust(&w, 1, 0, 0, 0, 0, 0), ERR_TIME_CONVERT);
    EXPECT_EQ(TimeDateIncrement(&w, 1), ERR_TIME_CONVERT);
    t.GM = v;
    EXPECT_EQ(TimeGMToLocal(&t), ERR_TIME_CONVERT);
  }
  EXPECT_EQ(TimeDateToTimeT(&kTimeOnly0200, &tt), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeDateToTimeT(&kDateOnly, &tt), ERR_TIME_CONVERT);
  t = TIME{};
  t.GM = kDateOnly;
  EXPECT_EQ(TimeGMToLocal(&t), ERR_TIME_CONVERT);
  t.GM = kTimeOnly0200;
  EXPECT_EQ(TimeGMToBroken(&t), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeGMToLocalZone(&t), ERR_TIME_CONVERT);

  // Out-of-range broken-down fields.
  struct Fields {
    int year, month, day, hour, minute, second, hundredth, dst, zone;
  };
  const Fields bad_fields[] = {
      {2026, 13, 1, 0, 0, 0, 0, 0, 0},  {2026, 2, 29, 0, 0, 0, 0, 0, 0},
      {2026, 1, 0, 0, 0, 0, 0, 0, 0},   {2026, 1, 1, 24, 0, 0, 0, 0, 0},
      {2026, 1, 1, 0, 60, 0, 0, 0, 0},  {2026, 1, 1, 0, 0, 60, 0, 0, 0},
      {2026, 1, 1, 0, 0, 0, 100, 0, 0}, {2026, 1, 1, 0, 0, 0, 0, 2, 0},
      {2026, 1, 1, 0, 0, 0, 0, 0, 99},  {2026, 1, 1, 0, 0, 0, 0, 0, 6001},
      {-1, 1, 1, 0, 0, 0, 0, 0, 0},     {10001, 1, 1, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 24, 0, 0, 0, 0, 0},     {1, 1, 1, 0, 0, 0, 0, 0, -1},
  };
  for (const Fields& f : bad_fields) {
    TIME b{f.year, f.month, f.day, 0, f.hour, f.minute, f.second, f.hundredth, f.dst, f.zone,
           {{7, 8}}};
    EXPECT_EQ(TimeLocalToGM(&b), ERR_TIME_CONVERT) << f.year << "-" << f.month << "-" << f.day;
    EXPECT_EQ(b.GM.Innards[0], 7u);
  }
  t = TIME{};
  t.GM = Td(0);
  t.zone = 99;
  EXPECT_EQ(TimeGMToLocalZone(&t), ERR_TIME_CONVERT);
}

TEST(Time, TickCountMonotonic) {
  DWORD a = OSGetTickCount();
  DWORD prev = a;
  for (int i = 0; i < 1000; ++i) {
    DWORD now = OSGetTickCount();
    EXPECT_LE(static_cast<DWORD>(now - a), 1000u);
    EXPECT_GE(static_cast<DWORD>(now - a), static_cast<DWORD>(prev - a));
    prev = now;
  }
  usleep(30000);
  DWORD b = OSGetTickCount();
  EXPECT_GE(static_cast<DWORD>(b - a), 25u);
  EXPECT_LT(static_cast<DWORD>(b - a), 5000u);
}
