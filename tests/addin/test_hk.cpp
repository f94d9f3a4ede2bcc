// The controller's schedules, run on a clock the test sets: the change test, the task check
// and the daily compaction with its deferral and retries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "mta/addin/addin_hk.h"
#include "mta/addin/addin_state.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "tests/addin/addin_fixture.h"

namespace {

// Drives the controller's housekeeping by handing MTARunScheduledHKAt chosen moments instead of
// waiting for real time to pass. The fixture opens an instance, takes t0_ as the base, and RunAt
// runs the schedules at an offset from it and collects the texts they posted to the public queue.
// Tests alter cfdata, the ini file's time or a child's last activity between runs, then compare
// the posted texts, the pending mask and the console log. Offsets within a test rise, because each
// run builds on the schedule state left by the one before. MTANextDailyTime is tested apart, under
// several time zones.
TIMEDATE At(const char* text) {
  TIMEDATE t{};
  EXPECT_EQ(TimeFromText(text, &t), NOERROR) << text;
  return t;
}

// TimeDateIncrement counts in hundredths of a second, hence the factor of 100. The product must
// fit in an i32; the longest offset here, 86495 s, gives 8649500.
TIMEDATE Plus(TIMEDATE t, i32 seconds) {
  TimeDateIncrement(&t, seconds * 100);
  return t;
}

// Sets TZ for one scope and puts the earlier value back on exit, or removes the variable if there
// was none. tzset must follow each change for the C library's local time to take it up.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // The text is copied because the pointer from getenv may no longer hold the old value after
    // setenv.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(NextDailyTimeTest, FirstMomentAtOrAfterNowWithThatLocalTime) {
  const struct {
    const char* zone;
    const char* daily;  // a time of day, or a full time
    const char* now;
    i32 seconds;  // from now to the next daily time
  } cases[] = {
      {"UTC", "02:00", "2026-06-10 01:59:00 Z", 60},
      {"UTC", "02:00", "2026-06-10 02:01:00 Z", 23 * 3600 + 59 * 60},
      {"UTC", "02:00", "2026-06-10 02:00:00 Z", 0},
      {"UTC", "23:30", "2026-12-31 23:45:00 Z", 23 * 3600 + 45 * 60},
      {"Europe/Berlin", "02:00", "2026-06-10 23:59:00 Z", 60},
      {"Europe/Berlin", "2020-01-01 07:15:00 Z", "2026-01-10 07:00:00 Z", 15 * 60},
      {"Europe/Berlin", "2020-01-01 07:15:00 Z", "2026-01-10 08:00:00 Z", 23 * 3600 + 15 * 60},
      // The clocks go back at 02:00 EDT that night: 02:00 EST comes 2.5 hours later.
      {"America/New_York", "02:00", "2026-11-01 04:30:00 Z", 9000},
  };
  // Each row is computed in its own zone. In the first Berlin row 23:59 UTC is 01:59 local summer
  // time on the next day, so 02:00 is 60 s away. A full daily time gives only its local time of
  // day: 07:15 UTC in January is 08:15 in Berlin.
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    const TIMEDATE daily = At(c.daily);
    const TIMEDATE now = At(c.now);
    TIMEDATE next{};
    ASSERT_EQ(MTANextDailyTime(&daily, &now, &next), NOERROR) << c.daily << " " << c.now;
    EXPECT_EQ(TimeDifference(&next, &now), c.seconds)
        << c.zone << " " << c.daily << " " << c.now;
  }
  // Without a setting the compaction runs at midnight.
  ZoneGuard zone("UTC");
  const TIMEDATE none{};
  const TIMEDATE now = At("2026-06-10 23:00:00 Z");
  TIMEDATE next{};
  ASSERT_EQ(MTANextDailyTime(&none, &now, &next), NOERROR);
  EXPECT_EQ(TimeDifference(&next, &now), 3600);
}

class ScheduleTest : public ::testing::Test {
 protected:
  void OpenWith(const AddinIni& ini) {
    OpenAddinInstance(&in_, ini);
    ASSERT_FALSE(HasFatalFailure());
    // The base is taken only once the instance is open; all offsets given to RunAt count from
    // here.
    TimeNow(&t0_);
  }
  void TearDown() override { CloseAddinInstance(&in_); }
  // Runs the schedules at t0 + seconds; the texts they posted.
  std::vector<std::string> RunAt(i32 seconds) {
    const TIMEDATE now = Plus(t0_, seconds);
    EXPECT_EQ(MTARunScheduledHKAt(in_.g, in_.ctx, &now), NOERROR);
    // Taking the texts empties the queue, so each result holds only what was posted since the
    // previous run.
    return TakePublic(in_);
  }
  // quillon.ini looks changed to the next change test.
  void TouchIni() {
    // Each touch moves the file time 100 s further ahead, so it differs from the real time and
    // from the touch before, even when both happen within the same second.
    touches_ += 100;
    const std::time_t later = std::time(nullptr) + touches_;
    utimbuf times{later, later};
    ASSERT_EQ(utime((in_.dir + "/quillon.ini").c_str(), &times), 0);
  }
  // A daily time one and a half minutes after t0, in local time.
  void DailyAtT0Plus90() {
    // The setting holds hundredths of a second since local midnight and no date. If t0 + 90 s is
    // 10:01:30 local time, the value is (601 * 60 + 30) * 100 = 3609000.
    TimeParts t{};
    t.gmt = Plus(t0_, 90);
    ASSERT_EQ(TimeGmtToLocal(&t), NOERROR);
    in_.g->cfdata.SMTPDailyHKAt =
        TIMEDATE{static_cast<u32>(((t.hour * 60 + t.minute) * 60 + t.second) * 100), TIMEDATE_NO_DATE};
  }
  // Adds a child whose last activity lies two hours back, well beyond the 30 minutes after which a
  // task is reported as unresponsive.
  i32 SilentTask(const char* name) {
    const i32 id = InsertFakeChild(in_, name);
    TIMEDATE old{};
    TimeNow(&old);
    TimeDateIncrement(&old, -2 * 3600 * 100);
    MTAGetCTXPtr(id)->last_activity = old;
    return id;
  }
  AddinInstance in_;
  TIMEDATE t0_{};
  std::time_t touches_ = 0;
};

using Texts = std::vector<std::string>;

TEST_F(ScheduleTest, ChangeTestAfterTwoMinutesThenEveryOneMinuteFiftyNine) {
  OpenWith({});
  // With the daily compaction off, no "Compact All" can mix with the texts expected below.
  in_.g->cfdata.SMTPEnableHK = 0;
  EXPECT_EQ(RunAt(0), Texts{});
  TouchIni();
  EXPECT_EQ(RunAt(30), Texts{});
  EXPECT_EQ(RunAt(60), Texts{});
  EXPECT_EQ(RunAt(90), Texts{});
  EXPECT_EQ(RunAt(119), Texts{});  // between two ticks
  EXPECT_EQ(RunAt(120), Texts{"Refresh Config"});
  EXPECT_EQ(RunAt(150), Texts{});
  // The next test, at 120 + 119 s, finds nothing new.
  EXPECT_EQ(RunAt(240), Texts{});
  TouchIni();
  EXPECT_EQ(RunAt(270), Texts{});
  // The test made at 240 s puts the next one at 359 s, so the second touch goes unnoticed at 270 s
  // and is found here.
  EXPECT_EQ(RunAt(360), Texts{"Refresh Config"});
}

// Only the exact value "1" switches the restart on; "10" begins with it and still does not count.
// The check itself runs and logs its line in all four cases.
TEST_F(ScheduleTest, TaskCheckRestartsMissingDefaultTasksOnlyWhenSwitchedOnExactly) {
  const struct {
    const char* value;  // KESTREL_ENABLE_STARTUPCHECK, null: absent
    bool restarts;
  } cases[] = {{"1", true}, {"yes", false}, {"10", false}, {nullptr, false}};
  for (const auto& c : cases) {
    AddinIni ini;
    if (c.value != nullptr) ini["KESTREL_ENABLE_STARTUPCHECK"] = c.value;
    OpenWith(ini);
    in_.g->cfdata.SMTPEnableHK = 0;
    RunAt(0);
    // The task check is not yet due at 210 s; it comes four minutes after the start.
    EXPECT_EQ(RunAt(210), Texts{}) << (c.value ? c.value : "absent");
    const Texts posted = RunAt(240);
    const bool start = std::find(posted.begin(), posted.end(), "Start") != posted.end();
    EXPECT_EQ(start, c.restarts) << (c.value ? c.value : "absent");
    const std::string log = TakeConsole(in_);
    EXPECT_NE(log.find("Performing less frequent housekeeping"), std::string::npos);
    EXPECT_EQ(log.find("Restarting default tasks, including: inxlat") != std::string::npos,
              c.restarts)
        << log;
    // The next round opens the same in_ again, so it has to be closed first.
    CloseAddinInstance(&in_);
  }
  OpenWith({});  // for TearDown
}

TEST_F(ScheduleTest, TaskCheckNamesATaskSilentForHalfAnHour) {
  OpenWith({});
  in_.g->cfdata.SMTPEnableHK = 0;
  SilentTask("hkt");
  RunAt(0);
  RunAt(240);
  EXPECT_NE(TakeConsole(in_).find("The hkt Task has been unresponsive for more than 30 minutes"),
            std::string::npos);
}

TEST_F(ScheduleTest, DailyCompactionIsPostedAtTheDailyTime) {
  OpenWith({});
  DailyAtT0Plus90();
  EXPECT_EQ(RunAt(0), Texts{});
  EXPECT_EQ(RunAt(60), Texts{});
  EXPECT_EQ(RunAt(95), Texts{"Compact All"});
  // Posting marks every database as pending. The test clears the mask itself below, standing in
  // for the compaction, as bits left set would bring retries.
  EXPECT_EQ(MTAAddinState().hk.pending_mask, ADDIN_PENDING_ALL);
  EXPECT_NE(TakeConsole(in_).find("Next Daily Compaction at:"), std::string::npos);
  // Every database compacted: nothing more until tomorrow.
  MTAAddinState().hk.pending_mask = 0;
  EXPECT_EQ(RunAt(130), Texts{});
  EXPECT_EQ(RunAt(3 * 3600), Texts{});
  // Switched off, it does not come.
  in_.g->cfdata.SMTPEnableHK = 0;
  // This is five seconds past the next day's compaction time, so only the switch keeps the text
  // from being posted.
  EXPECT_EQ(RunAt(24 * 3600 + 95), Texts{});
}

// A pending bit that stays set brings the text again at the next three runs. The fourth, at 220 s,
// posts nothing, clears the mask and logs that retrying is done.
TEST_F(ScheduleTest, ADatabaseLeftBusyIsRetriedThreeTimes) {
  OpenWith({});
  in_.g->cfdata.SMTPEnableHK = 1;
  DailyAtT0Plus90();
  RunAt(0);
  EXPECT_EQ(RunAt(95), Texts{"Compact All"});
  // smtp.box stayed busy; the retry time still lies in the past.
  MTAAddinState().hk.pending_mask = ADDIN_PENDING_MAILBOX;
  EXPECT_EQ(RunAt(130), Texts{"Compact All"});
  EXPECT_EQ(RunAt(160), Texts{"Compact All"});
  EXPECT_EQ(RunAt(190), Texts{"Compact All"});
  EXPECT_EQ(RunAt(220), Texts{});
  EXPECT_EQ(MTAAddinState().hk.pending_mask, 0);
  const std::string log = TakeConsole(in_);
  EXPECT_NE(log.find("Retry: 3 : "), std::string::npos) << log;
  EXPECT_NE(log.find("Retry: 1 : "), std::string::npos) << log;
  EXPECT_NE(log.find("Done retrying: 0 : "), std::string::npos) << log;
}

// Compaction waits while a child is silent. The run at 95 s defers it by 3540 s to 3635 s, so 3605
// s is too early and 3640 s is the first retry.
TEST_F(ScheduleTest, ASilentTaskDefersTheCompactionBy59Minutes) {
  OpenWith({});
  in_.g->cfdata.SMTPEnableHK = 1;
  DailyAtT0Plus90();
  const i32 hkt = SilentTask("hkt");
  RunAt(0);
  EXPECT_EQ(RunAt(95), Texts{});
  std::string log = TakeConsole(in_);
  EXPECT_NE(log.find("The hkt Task has been unresponsive"), std::string::npos) << log;
  EXPECT_NE(log.find("Next Compaction Retry at:"), std::string::npos) << log;
  EXPECT_EQ(RunAt(95 + 59 * 60 - 30), Texts{});
  // Still silent at the first retry: deferred again.
  EXPECT_EQ(RunAt(95 + 59 * 60 + 5), Texts{});
  // Fresh activity ends the silence, so the second retry, due by 7180 s, posts the text at last.
  MTATouchCTX(hkt);
  EXPECT_EQ(RunAt(95 + 2 * 59 * 60 + 5), Texts{"Compact All"});
}

}  // namespace
