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
    // The value is copied into old_ before setenv runs, because setenv may invalidate the pointer
    // that getenv returned.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ, so each change of the variable is followed by
    // tzset.
    tzset();
  }
  // Scopes may be nested: they end in reverse order, so an inner one puts back the zone of the
  // outer one.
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
  // Tells an unset TZ from one set to the empty string; the first has to be removed again, not set
  // to "".
  bool had_ = false;
  std::string old_;
};

// Takes the month as 1 to 12 and ignores TZ. timegm carries fields that are out of range, which
// the adjust table uses: Utc(2026, 1, 1, 0, -1, 30) is 23:59:30 on 31 December 2025.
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

// A failed conversion is recorded but does not stop the test; the caller then goes on with the
// value {0, 0}, which is not a valid TIMEDATE.
TIMEDATE Td(time_t t) {
  TIMEDATE td{};
  EXPECT_EQ(TimeFromTimeT(t, &td), NOERROR) << t;
  return td;
}

time_t Tt(const TIMEDATE& td) {
  time_t t = 0;
  EXPECT_EQ(TimeToTimeT(&td, &t), NOERROR);
  return t;
}

std::string Text(const TIMEDATE& td) {
  // Sized for the longest text plus its terminator, so each call also checks that
  // TIMEDATE_TEXT_MAX is large enough.
  char buf[TIMEDATE_TEXT_MAX + 1];
  u16 len = 0;
  EXPECT_EQ(TimeToText(&td, buf, sizeof buf, &len), NOERROR);
  EXPECT_EQ(len, std::strlen(buf));
  return buf;
}

// The RFC 822 offset as the converters compute it from zone and dst (Parts 7.1xx, 11.1xx).
int CallerOffsetMinutes(const TimeParts& t) {
  char digits[16];
  // The zone holds minutes * 100 + hours, with the sign opposite to the usual offset. For India,
  // -3005 gives the digits "3005", so 5 hours and 30 minutes, m = -330 and a result of +330.
  std::snprintf(digits, sizeof digits, "%04d", t.zone < 0 ? -t.zone : t.zone);
  int hours = (digits[2] - '0') * 10 + (digits[3] - '0');
  int mins = (digits[0] - '0') * 10 + (digits[1] - '0');
  int m = hours * 60 + mins;
  if (t.zone < 0) m = -m;
  // Daylight time counts as one whole hour on top of the zone: Berlin in summer has zone -1 and
  // dst 1, so 60 + 60 = 120 minutes.
  return -m + (t.dst ? 60 : 0);
}

// Times count hundredths of a second since midnight, so 02:00 is 720000. The date part is a
// wildcard.
constexpr TIMEDATE kTimeOnly0200{2 * 3600 * 100, TIMEDATE_NO_DATE};
constexpr TIMEDATE kDateOnly{TIMEDATE_NO_TIME, 2461402};  // 2026-12-27

}  // namespace

TEST(Time, ValueLayoutAndConstants) {
  static_assert(sizeof(TIMEDATE) == 8);
  EXPECT_EQ(TIMEDATE_JDN_1970, 2440588u);
  TIMEDATE e = TimeEarliest();
  TIMEDATE l = TimeLatest();
  EXPECT_EQ(Tt(e), Utc(1, 1, 1));
  EXPECT_EQ(Tt(l), Utc(9999, 12, 31, 23, 59, 59));
  // The last hundredth of a day is 24 * 360000 - 1, although the time_t above shows only the whole
  // second 23:59:59.
  EXPECT_EQ(l.time, 8639999u);
  EXPECT_TRUE(TimeIsFull(&e));
  EXPECT_EQ(TimeCompare(&e, &l), -1);
  TIMEDATE now;
  TimeNow(&now);
  EXPECT_TRUE(TimeIsFull(&now));
  // The clock may move on to the next second between the two readings, so a difference of one is
  // accepted.
  EXPECT_LE(std::llabs(static_cast<long long>(Tt(now) - time(nullptr))), 1);
  EXPECT_TRUE(TimeIsValid(&kTimeOnly0200));
  EXPECT_TRUE(TimeIsValid(&kDateOnly));
  EXPECT_FALSE(TimeIsFull(&kTimeOnly0200));
  // The three invalid kinds: a day number below the earliest date, both halves wildcards, and a
  // time one hundredth past the end of the day. A single wildcard is valid but not full.
  TIMEDATE zero{0, 0};
  TIMEDATE both{TIMEDATE_NO_TIME, TIMEDATE_NO_DATE};
  TIMEDATE bad_time{8640000, 2440588};
  EXPECT_FALSE(TimeIsValid(&zero));
  EXPECT_FALSE(TimeIsValid(&both));
  EXPECT_FALSE(TimeIsValid(&bad_time));
  EXPECT_FALSE(TimeIsValid(nullptr));
  TimeNow(nullptr);  // ignored
}

TEST(Time, TimeTRoundTrips) {
  struct Case {
    time_t t;
    u32 time, date;
  };
  // The value -1 needs a division that rounds down: it is the last second of the day before,
  // 8639900 on day 2440587, not a negative time on day 2440588. 13:52:23 is 49943 seconds, hence
  // 4994300.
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
    EXPECT_EQ(td.time, c.time) << c.t;
    EXPECT_EQ(td.date, c.date) << c.t;
    EXPECT_EQ(Tt(td), c.t);
  }
  // The odd start value shows whether a failed call touched its output. The two inputs lie just
  // outside years 1 to 9999.
  TIMEDATE td{1, 2};
  EXPECT_EQ(TimeFromTimeT(Utc(1, 1, 1) - 1, &td), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeFromTimeT(Utc(10000, 1, 1), &td), ERR_TIME_CONVERT);
  EXPECT_EQ(td.time, 1u);  // unchanged on failure
}

TEST(Time, BrokenDownLocalAndBack) {
  struct Case {
    const char* tz;
    time_t utc;
    int year, month, day, weekday, hour, minute, dst, zone;
  };
  // Weekdays count from Sunday as 1, so Thursday 15 January 2026 is 5. The zone keeps its value in
  // summer and only dst changes, as the two Berlin rows show. Lord Howe Island is at +11:00 in
  // January; since dst stands for a full hour, its zone has to be -10 there, although its standard
  // offset is +10:30.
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
    TimeParts t{};
    t.gmt = Td(c.utc);
    t.gmt.time += 42;  // hundredths survive
    ASSERT_EQ(TimeGmtToLocal(&t), NOERROR);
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
    // The C library's own offset for the same instant is the independent check on the pair of zone
    // and dst.
    EXPECT_EQ(CallerOffsetMinutes(t), lt.tm_gmtoff / 60);

    TimeParts back = t;
    // The results are cleared so that the way back has to compute them again. Zone and dst stay,
    // because TimeLocalToGmt works from them.
    back.gmt = TIMEDATE{};
    back.weekday = 0;
    ASSERT_EQ(TimeLocalToGmt(&back), NOERROR);
    EXPECT_EQ(TimeCompare(&back.gmt, &t.gmt), 0);
    EXPECT_EQ(back.weekday, c.weekday);
    back.gmt = TIMEDATE{};
    // Here the stored zone and dst agree with the TZ in force, so both functions have to reach the
    // same instant.
    ASSERT_EQ(TimeLocalToGmtSystem(&back), NOERROR);
    EXPECT_EQ(TimeCompare(&back.gmt, &t.gmt), 0);

    TimeParts g{};
    g.gmt = t.gmt;
    // The local TZ is still set, yet the fields must be those of GMT, with zone 0.
    ASSERT_EQ(TimeGmtToParts(&g), NOERROR);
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
  TimeParts t{};
  t.year = 1998;
  t.month = 6;
  t.day = 10;
  t.hour = 14;
  t.minute = 3;
  t.second = 12;
  t.zone = 4;
  // Zone 4 means four hours behind GMT, so 14:03:12 becomes 18:03:12.
  ASSERT_EQ(TimeLocalToGmt(&t), NOERROR);
  EXPECT_EQ(Tt(t.gmt), Utc(1998, 6, 10, 18, 3, 12));
  EXPECT_EQ(t.weekday, 4);  // 10 Jun 1998 was a Wednesday
  t.zone = 0;
  ASSERT_EQ(TimeGmtToLocalZone(&t), NOERROR);
  EXPECT_EQ(t.hour, 18);
  EXPECT_EQ(t.minute, 3);
  // India (+0530): zone -3005; Newfoundland (-0330): 3003.
  t = TimeParts{};
  t.year = 2026;
  t.month = 1;
  t.day = 1;
  t.zone = -3005;
  // Midnight on 1 January at +05:30 is 18:30 GMT on the last day of the old year.
  ASSERT_EQ(TimeLocalToGmt(&t), NOERROR);
  EXPECT_EQ(Tt(t.gmt), Utc(2025, 12, 31, 18, 30));
  t.zone = 3003;
  t.dst = 1;  // -02:30
  // 18:30 GMT less 2:30 is 16:00, still on 31 December.
  ASSERT_EQ(TimeGmtToLocalZone(&t), NOERROR);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.hour, 16);
  // year, month and day 0 make a time-only value.
  t = TimeParts{};
  t.hour = 2;
  t.zone = 5;
  // The zone is not applied to a value without a date: 02:00 with zone 5 stays 02:00 and does not
  // become 07:00.
  ASSERT_EQ(TimeLocalToGmt(&t), NOERROR);
  EXPECT_EQ(TimeCompare(&t.gmt, &kTimeOnly0200), 0);
}

TEST(Time, DailyTimeOfDayToday) {
  // The controller: wildcard-date 02:00 -> local broken-down -> back -> difference to now.
  for (const char* zone : {"Europe/Berlin", "America/New_York", "UTC"}) {
    TzScope tz(zone);
    TimeParts t{};
    t.gmt = kTimeOnly0200;
    // A time-only value is filled up with today's local date, so the way back gives a full value.
    ASSERT_EQ(TimeGmtToLocal(&t), NOERROR);
    EXPECT_EQ(t.hour, 2);
    time_t now_t = time(nullptr);
    struct tm lt {};
    localtime_r(&now_t, &lt);
    EXPECT_EQ(t.day, lt.tm_mday);
    EXPECT_EQ(t.month, lt.tm_mon + 1);
    ASSERT_EQ(TimeLocalToGmt(&t), NOERROR);
    ASSERT_TRUE(TimeIsFull(&t.gmt));
    time_t at = Tt(t.gmt);
    localtime_r(&at, &lt);
    EXPECT_EQ(lt.tm_hour, 2);
    TIMEDATE now;
    TimeNow(&now);
    // 02:00 today may lie ahead or be past already, so the sign is open, but the distance stays
    // below a day.
    i32 d = TimeDifference(&t.gmt, &now);
    EXPECT_LT(d, 86400);
    EXPECT_GT(d, -86400);
  }
}

TEST(Time, AdjustTable) {
  // The amounts stand in the order in which TimeAdjust takes them, seconds first and years last.
  struct Case {
    const char* tz;
    time_t from;
    int sec, min, hour, day, mon, year;
    time_t to;
  };
  // Berlin, 28 March, 11:00 GMT is 12:00 local. One day later 12:00 local is 10:00 GMT, because
  // the clocks went forward, while 24 hours later is 11:00 GMT. From 02:30 local, one day leads to
  // a time the clocks skip; the result is 01:30 GMT, which is 03:30 local. In the row with 30, 119
  // and -2 the parts add up first: 30 + 7140 - 7200 is -30 seconds.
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
    // Seven hundredths are added to see that they survive the change; the time_t comparison drops
    // them.
    td.time += 7;
    ASSERT_EQ(TimeAdjust(&td, c.sec, c.min, c.hour, c.day, c.mon, c.year), NOERROR)
        << c.tz << " " << c.from;
    EXPECT_EQ(Tt(td), c.to) << c.tz << " " << c.from;
    EXPECT_EQ(td.time % 100, 7u);
  }
  // Wildcard values.
  TIMEDATE t = kTimeOnly0200;
  // Without a date the time wraps at midnight: 02:00 less three hours is 23:00. A day count has
  // nothing to act on and is refused.
  ASSERT_EQ(TimeAdjust(&t, 0, 0, -3, 0, 0, 0), NOERROR);
  EXPECT_EQ(t.time, 23u * 360000u);
  EXPECT_EQ(t.date, TIMEDATE_NO_DATE);
  EXPECT_EQ(TimeAdjust(&t, 0, 0, 0, 1, 0, 0), ERR_TIME_CONVERT);
  TIMEDATE d = kDateOnly;
  ASSERT_EQ(TimeAdjust(&d, 0, 0, 0, 5, 1, 0), NOERROR);  // 2027-01-27 + 5 days
  // Months are applied before days: 27 December to 27 January is 31 days, then 5 more.
  EXPECT_EQ(d.date, 2461402u + 31u + 5u);
  EXPECT_EQ(d.time, TIMEDATE_NO_TIME);
  EXPECT_EQ(TimeAdjust(&d, 1, 0, 0, 0, 0, 0), ERR_TIME_CONVERT);
  // Out of range: unchanged.
  TIMEDATE l = TimeLatest();
  EXPECT_EQ(TimeAdjust(&l, 1, 0, 0, 0, 0, 0), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeCompare(&l, &TIMEDATE_LATEST), 0);
  TIMEDATE e = TimeEarliest();
  EXPECT_EQ(TimeAdjust(&e, 0, 0, 0, 0, 0, -1), ERR_TIME_CONVERT);
  // Huge month and year counts must end as an error and not wrap round to a date that looks valid.
  EXPECT_EQ(TimeAdjust(&e, 0, 0, 0, 0, 0x7FFFFFFF, 0x7FFFFFFF), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeCompare(&e, &TIMEDATE_EARLIEST), 0);
}

TEST(Time, IncrementCompareDifference) {
  TIMEDATE a = Td(Utc(2026, 12, 31, 23, 59));
  TIMEDATE b = a;
  // The step is in hundredths of a second, while TimeDifference answers in seconds: 30 * 6000
  // comes back as 1800.
  ASSERT_EQ(TimeDateIncrement(&b, 30 * 6000), NOERROR);  // retry interval 30 min
  EXPECT_EQ(Tt(b), Utc(2027, 1, 1, 0, 29));
  EXPECT_EQ(TimeDifference(&b, &a), 1800);
  EXPECT_EQ(TimeDifference(&a, &b), -1800);
  EXPECT_EQ(TimeCompare(&a, &b), -1);
  EXPECT_EQ(TimeCompare(&b, &a), 1);
  EXPECT_EQ(TimeCompare(&a, &a), 0);
  ASSERT_EQ(TimeDateIncrement(&b, -30 * 6000), NOERROR);
  EXPECT_EQ(TimeCompare(&a, &b), 0);
  TIMEDATE c = a;
  ASSERT_EQ(TimeDateIncrement(&c, 150), NOERROR);
  EXPECT_EQ(TimeDifference(&c, &a), 1);  // 1.5 s truncated
  // Truncation goes towards zero in both directions: -1.5 s gives -1, where rounding down would
  // give -2.
  EXPECT_EQ(TimeDifference(&a, &c), -1);

  TIMEDATE e = TimeEarliest();
  TIMEDATE l = TimeLatest();
  // The full range is over 300 billion seconds, too many for the 32-bit result, so it stops at the
  // limits instead of wrapping.
  EXPECT_EQ(TimeDifference(&l, &e), INT32_MAX);
  EXPECT_EQ(TimeDifference(&e, &l), INT32_MIN);
  EXPECT_EQ(TimeDateIncrement(&l, 1), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeDateIncrement(&e, -1), ERR_TIME_CONVERT);

  TIMEDATE t = kTimeOnly0200;
  ASSERT_EQ(TimeDateIncrement(&t, -3 * 360000), NOERROR);
  EXPECT_EQ(t.time, 23u * 360000u);
  // Two time-only values are compared within one day: 23:00 less 02:00 is 21 hours, although the
  // first was made by going back three.
  EXPECT_EQ(TimeDifference(&t, &kTimeOnly0200), 21 * 3600);
  TIMEDATE d = kDateOnly;
  EXPECT_EQ(TimeDateIncrement(&d, 1), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeDifference(&kTimeOnly0200, &a), 0);  // mixed kinds
  EXPECT_EQ(TimeCompare(&a, &kTimeOnly0200), -1);     // TIMEDATE_NO_DATE after every date
  // A null value sorts before a real one and equals another null; a difference with a null is 0.
  EXPECT_EQ(TimeCompare(nullptr, &a), -1);
  EXPECT_EQ(TimeCompare(&a, nullptr), 1);
  EXPECT_EQ(TimeCompare(nullptr, nullptr), 0);
  EXPECT_EQ(TimeDifference(nullptr, &a), 0);
}

TEST(Time, TextFormats) {
  TzScope tz("Europe/Berlin");
  EXPECT_EQ(Text(Td(Utc(2026, 12, 27, 13, 52, 23))), "12/27/2026 02:52:23 PM +0100");
  EXPECT_EQ(Text(Td(Utc(2026, 7, 1, 22, 5))), "07/02/2026 12:05:00 AM +0200");
  EXPECT_EQ(Text(kTimeOnly0200), "02:00:00 AM");
  EXPECT_EQ(Text(TIMEDATE{12 * 360000 + 30 * 6000, TIMEDATE_NO_DATE}), "12:30:00 PM");
  EXPECT_EQ(Text(kDateOnly), "12/27/2026");
  {
    TzScope ny("America/New_York");
    // The offset at that early date is 4:56:02 behind GMT. The clock time includes the two
    // seconds, but the written offset has no place for them.
    EXPECT_EQ(Text(TimeEarliest()), "12/31/0000 07:03:58 PM -0456");
  }
  {
    TzScope kolkata("Asia/Kolkata");
    EXPECT_EQ(Text(Td(Utc(2026, 6, 15, 6, 30))), "06/15/2026 12:00:00 PM +0530");
    EXPECT_EQ(Text(Td(Utc(2026, 1, 4, 18, 31, 9))), "01/05/2026 12:01:09 AM +0530");
  }
  {
    TzScope utc("UTC");
    EXPECT_EQ(Text(Td(Utc(9999, 12, 31, 23, 59, 59))), "12/31/9999 11:59:59 PM +0000");
  }
  struct Case {
    const char* text;
    u32 time, date;
  };
  // A date and time without an offset is read in the current zone: 14:52:23 in Berlin is 13:52:23
  // GMT, or 4994300. A written offset replaces that zone, so 19:22:23.5 at +05:30 gives 4994350.
  // Time-only and date-only texts are not shifted.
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
      {"02:00", 720000, TIMEDATE_NO_DATE},
      {"2:00:00 AM", 720000, TIMEDATE_NO_DATE},
      {"12:00 AM", 0, TIMEDATE_NO_DATE},
      {"12:30:15.07 PM", 4501507, TIMEDATE_NO_DATE},
      {"23:59:59", 8639900, TIMEDATE_NO_DATE},
      {"12/27/2026", TIMEDATE_NO_TIME, 2461402},
      {"2026-12-27", TIMEDATE_NO_TIME, 2461402},
  };
  for (const Case& c : cases) {
    TIMEDATE td{};
    ASSERT_EQ(TimeFromText(c.text, &td), NOERROR) << c.text;
    EXPECT_EQ(td.time, c.time) << c.text;
    EXPECT_EQ(td.date, c.date) << c.text;
  }
  // Buffer bounds: exact fit works, one byte less gives the empty text.
  TIMEDATE td = Td(Utc(2026, 12, 27, 13, 52, 23));
  char buf[64];
  u16 len = 99;
  // The text has 28 characters, so 29 bytes are the least that hold it with its terminator. With
  // 28 only buf[0] is written, no cut-off text.
  ASSERT_EQ(TimeToText(&td, buf, 29, &len), NOERROR);
  EXPECT_EQ(len, 28);
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(TimeToText(&td, buf, 28, &len), ERR_BAD_ARGUMENT);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'x');
  EXPECT_EQ(len, 0);
  EXPECT_EQ(TimeToText(&td, buf, 1, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(buf[0], 0);
}

TEST(Time, TextRoundTrip) {
  // The pairs lie on both sides of clock changes or share one local time. Only the written offset
  // tells such twins apart, so it must decide when the text is read.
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
      td.time += 99;  // hundredths are not written
      std::string s = Text(td);
      EXPECT_LE(s.size(), TIMEDATE_TEXT_MAX);
      TIMEDATE back{};
      ASSERT_EQ(TimeFromText(s.c_str(), &back), NOERROR) << zone << " " << s;
      // Early offsets have seconds that the text leaves out. Adding -0456 back to 07:03:58 PM
      // would give 23:59:58, two seconds short of the first instant of year 1, yet the reader has
      // to return the exact second.
      EXPECT_EQ(Tt(back), t) << zone << " " << s;
    }
  }
  for (u32 hs : {0u, 720000u, 4320000u, 8639900u}) {
    TIMEDATE td{hs, TIMEDATE_NO_DATE};
    TIMEDATE back{};
    ASSERT_EQ(TimeFromText(Text(td).c_str(), &back), NOERROR);
    EXPECT_EQ(TimeCompare(&back, &td), 0);
  }
  TIMEDATE back{};
  ASSERT_EQ(TimeFromText(Text(kDateOnly).c_str(), &back), NOERROR);
  EXPECT_EQ(TimeCompare(&back, &kDateOnly), 0);
}

TEST(Time, BadInput) {
  // Some of these look valid at first sight. A 12-hour clock has no hour 0 or 13, a zone needs a
  // date beside the time, and minutes need two digits. "1/1/1 12:00 AM +0100" is a proper local
  // time, but in GMT it falls before year 1; the -0100 text for 9999 passes the other end.
  const char* bad_texts[] = {
      "31/31/2026", "", "   ", "13/01/2026", "02/30/2026", "2026-02-29", "25:00", "12:60",
      "13:00 PM", "0:00 AM", "12/27/2026 02:52:23 XM", "02:00 Z", "abc", "12/27/2026 x",
      "12/27/2026 02:52:23 PM +2400", "12/27/2026 02:52:23 PM +1", "1/1/0", "1/1/10000",
      "12/31/9999 11:59:59 PM -0100", "1/1/1 12:00 AM +0100", "12/27/2026 14:5", "123:00",
      "2026-12-27 14:52:60", "2026-12-27T", "1.5", "12/27/2026 02:52:23 PM +01:",
      "12/27/2026 02:52:23 PM UTC1",
  };
  for (const char* text : bad_texts) {
    TIMEDATE td{5, 6};
    EXPECT_EQ(TimeFromText(text, &td), ERR_TIME_CONVERT) << "'" << text << "'";
    EXPECT_EQ(td.time, 5u) << text;
  }
  TIMEDATE td{};
  TimeParts t{};
  char buf[TIMEDATE_TEXT_MAX + 1];
  time_t tt;
  // Null pointers and a zero size give ERR_BAD_ARGUMENT, as opposed to ERR_TIME_CONVERT for values
  // that cannot be converted.
  EXPECT_EQ(TimeFromText(nullptr, &td), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeFromText("02:00", nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeToText(nullptr, buf, sizeof buf, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeToText(&kDateOnly, nullptr, sizeof buf, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeToText(&kDateOnly, buf, 0, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeAdjust(nullptr, 1, 0, 0, 0, 0, 0), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeDateIncrement(nullptr, 1), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeGmtToLocal(nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeGmtToLocalZone(nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeGmtToParts(nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeLocalToGmt(nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeLocalToGmtSystem(nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeFromTimeT(0, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeToTimeT(nullptr, &tt), ERR_BAD_ARGUMENT);
  EXPECT_EQ(TimeToTimeT(&kDateOnly, nullptr), ERR_BAD_ARGUMENT);

  // Invalid values and wildcards where a full time is needed.
  const TIMEDATE invalid[] = {{0, 0}, {TIMEDATE_NO_TIME, TIMEDATE_NO_DATE}, {8640000, 2461402},
                              {0, TIMEDATE_JDN_MAX + 1}};
  for (const TIMEDATE& v : invalid) {
    TIMEDATE w = v;
    EXPECT_EQ(TimeToText(&v, buf, sizeof buf, nullptr), ERR_TIME_CONVERT);
    // A failed conversion still leaves an empty text, so the caller does not find an old one in
    // the buffer.
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(TimeAdjust(&w, 1, 0, 0, 0, 0, 0), ERR_TIME_CONVERT);
    EXPECT_EQ(TimeDateIncrement(&w, 1), ERR_TIME_CONVERT);
    t.gmt = v;
    EXPECT_EQ(TimeGmtToLocal(&t), ERR_TIME_CONVERT);
  }
  EXPECT_EQ(TimeToTimeT(&kTimeOnly0200, &tt), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeToTimeT(&kDateOnly, &tt), ERR_TIME_CONVERT);
  t = TimeParts{};
  t.gmt = kDateOnly;
  // TimeGmtToLocal accepts a time-only value, which it fills up with today, but not a date-only
  // one. The two functions below need both halves.
  EXPECT_EQ(TimeGmtToLocal(&t), ERR_TIME_CONVERT);
  t.gmt = kTimeOnly0200;
  EXPECT_EQ(TimeGmtToParts(&t), ERR_TIME_CONVERT);
  EXPECT_EQ(TimeGmtToLocalZone(&t), ERR_TIME_CONVERT);

  // Out-of-range broken-down fields.
  struct Fields {
    int year, month, day, hour, minute, second, hundredth, dst, zone;
  };
  // Zone 99 means 99 hours and 6001 means 60 minutes. In the last row each field is valid, but one
  // hour ahead of GMT puts the instant before the earliest date. Year, month and day 0 mean
  // time-only, where hour 24 is still refused.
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
    // The single 0 after the day is the weekday, and the closing {7, 8} is the GMT value that has
    // to stay unchanged.
    TimeParts b{f.year, f.month, f.day, 0, f.hour, f.minute, f.second, f.hundredth, f.dst, f.zone,
           {7, 8}};
    EXPECT_EQ(TimeLocalToGmt(&b), ERR_TIME_CONVERT) << f.year << "-" << f.month << "-" << f.day;
    EXPECT_EQ(b.gmt.time, 7u);
  }
  t = TimeParts{};
  t.gmt = Td(0);
  t.zone = 99;
  EXPECT_EQ(TimeGmtToLocalZone(&t), ERR_TIME_CONVERT);
}

TEST(Time, TickCountMonotonic) {
  u32 a = TimeTickCount();
  u32 prev = a;
  for (int i = 0; i < 1000; ++i) {
    u32 now = TimeTickCount();
    // Ticks are compared as unsigned distances from the start, so a counter that wraps does no
    // harm: from 0xFFFFFFF0 to 0x10 is 32.
    EXPECT_LE(static_cast<u32>(now - a), 1000u);
    EXPECT_GE(static_cast<u32>(now - a), static_cast<u32>(prev - a));
    prev = now;
  }
  usleep(30000);
  u32 b = TimeTickCount();
  // The lower bound leaves room for a coarse clock and the upper one for a busy machine. Ticks in
  // microseconds would give about 30000 and fail.
  EXPECT_GE(static_cast<u32>(b - a), 25u);
  EXPECT_LT(static_cast<u32>(b - a), 5000u);
}
