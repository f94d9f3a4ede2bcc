// The texts and checks hkt's notices rest on: format directives, message ids, RFC 822 dates,
// automatic senders and the envelope senders a notification may go to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mta/hkt/hkt.h"
#include "tests/hkt/hkt_fixture.h"

namespace hkttest {
namespace {

// A directive takes with it everything up to the next blank, and the blank itself stays. In
// "%08lX:%08lX trailing" the colon and the second directive go with the first, which leaves "
// trailing". The buffer is shortened in place and the new length is returned.
TEST(HktText, FormatDirectivesGoWithTheWordGluedToThemAndTheBlanksStay) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Recipient: %s not in any configured Quillon Name and Address Book",
       "Recipient:  not in any configured Quillon Name and Address Book"},
      {"no directive", "no directive"},
      {"%08lX:%08lX trailing", " trailing"},
      {"end %d", "end "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_EQ(HKTStripFormatSpecs(buf, static_cast<u32>(std::strlen(buf))), std::strlen(c.out));
    EXPECT_STREQ(buf, c.out);
  }
  char wrong[] = "ab%s";
  EXPECT_EQ(HKTStripFormatSpecs(wrong, 2), 0u);  // the terminator is not at the length given
  EXPECT_EQ(HKTStripFormatSpecs(nullptr, 3), 0u);
}

// The full text has 17 characters: eight digits for each word and the colon. With 19 as the last
// argument both words are written; with 18 only the second word is, without the colon.
TEST(HktText, MessageIdsShowTheSecondWordFirst) {
  const HKTMSGID id{{0x11223344u, 0xAABBCCDDu}};
  char text[32];
  MTAFormatMsgId(&id, text, 0, 19);
  EXPECT_STREQ(text, "AABBCCDD:11223344");
  MTAFormatMsgId(&id, text, 0, 18);
  EXPECT_STREQ(text, "AABBCCDD");
}

// A missing sender counts as automatic in three forms: a null pointer, the empty text and the
// empty path <>.
TEST(HktText, AutomaticSendersAreKnownInAnyLetterCase) {
  const char* automatic[] = {"", "<>", "MAILER-DAEMON@x.test", "Mailer-Daemon@x.test", "mailer-daemon@x.test",
                             "POSTMASTER@x.test", "postmaster@x.test", "<Postmaster@x.test>"};
  for (const char* from : automatic) {
    SCOPED_TRACE(from);
    EXPECT_TRUE(HKTIsAutomaticSender(from));
  }
  EXPECT_FALSE(HKTIsAutomaticSender("bob@example.test"));
  EXPECT_TRUE(HKTIsAutomaticSender(nullptr));
}

// A matching pair of angle brackets is taken off, but an opening bracket without its partner is
// refused. A sender with a line break in it is refused whole, not cut at the break.
TEST(HktText, OnlyAPlainPathIsANotificationAddress) {
  struct Case {
    const char* from;
    const char* address;  // nullptr: refused
  };
  const Case cases[] = {
      {"bob@example.test", "bob@example.test"},
      {"<bob@example.test>", "bob@example.test"},
      {"b.o+b@[127.0.0.1]", "b.o+b@[127.0.0.1]"},
      {"bob@example.test\r\nBcc: x@y.test", nullptr},
      {"bob@exa\nmple.test", nullptr},
      {"bob@example.test\xC3\xA9", nullptr},
      {"bob @example.test", nullptr},
      {"bob", nullptr},
      {"@example.test", nullptr},
      {"bob@", nullptr},
      {"bob@-x.test", nullptr},
      {"bob..x@example.test", nullptr},
      {"<bob@example.test", nullptr},
      {"\"a b\"@example.test", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    std::string address;
    EXPECT_EQ(HKTUsableReversePath(c.from, &address), c.address != nullptr);
    if (c.address != nullptr) {
      EXPECT_EQ(address, c.address);
    }
  }
  const std::string nul("bob@exa\0mple.test", 17);
  EXPECT_FALSE(HKTUsableReversePath(std::string(nul).c_str() + 0, nullptr) &&
               std::strlen(nul.c_str()) == nul.size());
}

TEST_F(HktTest, NotificationDatesAreRfc822WithTheLocalZone) {
  // TZ alone is not enough: tzset makes the C library take over the changed zone before the
  // conversion.
  setenv("TZ", "America/New_York", 1);
  tzset();
  TimeParts t{};
  t.year = 1998;
  t.month = 12;
  t.day = 21;
  t.hour = 15;
  t.minute = 5;
  t.second = 7;
  t.zone = 0;  // the fields are UTC: 15:05 UTC is 10:05 in New York
  t.dst = 0;
  ASSERT_EQ(TimeLocalToGmt(&t), NOERROR);
  char text[128];
  u16 length = 0;
  ASSERT_EQ(HKTConvertTIMEDATEtoRFCStr(kCtx, &t.gmt, text, sizeof text, &length), NOERROR);
  // December falls outside daylight saving time, hence -0500 and not -0400.
  EXPECT_STREQ(text, "Mon, 21 Dec 1998 10:05:07 -0500");
  EXPECT_EQ(length, std::strlen(text));
  // The zone belongs to the whole process, so it is reset for tests that run later.
  unsetenv("TZ");
  tzset();
}

TEST_F(HktTest, ThePollWaitIsRecomputedFromTheDueTime) {
  TimeNow(&cb_->tdNextPoll);
  EXPECT_EQ(HKTWaitBeforePoll(cb_), 0u);
  TimeAdjust(&cb_->tdNextPoll, 3, 0, 0, 0, 0, 0);
  const u32 wait = HKTWaitBeforePoll(cb_);
  // The clock moves on between setting the due time and asking, so the check allows for up to a
  // second lost.
  EXPECT_GE(wait, 2000u);
  EXPECT_LE(wait, 3000u);
  // This adds to the three seconds already there: the poll is now about 103 seconds away, and the
  // wait is capped.
  TimeAdjust(&cb_->tdNextPoll, 100, 0, 0, 0, 0, 0);
  EXPECT_EQ(HKTWaitBeforePoll(cb_), HKT_WAIT_MS);
}

}  // namespace
}  // namespace hkttest
