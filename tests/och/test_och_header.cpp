// The RFC 822 header lines of the queue messages, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/charset/charset.h"
#include "platform/time/qtime.h"
#include "tests/och/och_fixture.h"

namespace ochtest {
namespace {

// Turns a UTF-8 literal into the QMCS text that the cases below put into a note's Subject and
// From. A failed conversion is recorded as a test failure but does not stop the caller, which goes
// on with whatever the output string holds.
std::string Qmcs(const std::string& utf8) {
  std::string out;
  EXPECT_EQ(CSTranslateString(CS_UTF8, CS_QMCS, nullptr, utf8.data(),
                              static_cast<u32>(utf8.size()), &out, nullptr),
            NOERROR);
  return out;
}

// Builds a TIMEDATE from a UTC wall clock time. The value-initialised parts leave the zone at 0,
// so the conversion shifts nothing; At(1998, 6, 9, 18, 5, 9) is 18:05:09 UTC whatever TZ says.
TIMEDATE At(int y, int mo, int d, int h, int mi, int s) {
  TimeParts t{};
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  EXPECT_EQ(TimeLocalToGmt(&t), NOERROR);  // zone 0: the values are UTC
  return t.gmt;
}

// Sets TZ for one scope and puts the former value back at its end, also when a failed ASSERT
// returns early. TZ belongs to the whole process, so a value left behind would reach later cases
// and tests.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
    // variable changes.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // The C library's zone data follows a changed TZ for certain only after tzset; localtime_r,
    // for one, need not read the variable again.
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
  // Tells an unset TZ from one set to an empty string, so that the destructor restores each as it
  // was.
  bool had_ = false;
  std::string old_;
};

TEST_F(OCTest, HeaderLinesComeInTheirOrderByteForByte) {
  Start();
  AddTestLanguage(ts_->i18n);
  struct Case {
    const char* name;
    const char* zone;
    NoteSpec note;
    const char* header;  // normalised
  };
  NoteSpec plain;
  // The empty middle entry must vanish from the To line without leaving a stray comma: the two
  // remaining addresses are joined by one comma and a fold.
  plain.sendTo = {"a@x.test", "", "c@x.test"};
  plain.copyTo = {"d@x.test"};
  plain.recipients = {"a@x.test", "c@x.test", "d@x.test"};
  plain.replyTo = {"reply@x.test"};
  plain.fromDomain = {"Kestrel"};
  plain.postedDate = At(1998, 6, 9, 18, 5, 9);
  // The later specs are copied from this one, not from plain, so the fields cleared here stay
  // empty in them unless they are set again.
  NoteSpec latin = plain;
  latin.sendTo = {"a@x.test"};
  latin.copyTo = {};
  latin.replyTo = {};
  latin.fromDomain = {};
  latin.recipients = {};
  // Too long for one line: the first comes to exactly 75 columns (9 for the field name, 15 for the
  // encoded word's opening, 49 of text, 2 to close), so "subject" is split before its last letter.
  latin.subject = {Qmcs("Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" " and a rather long subject that folds")};
  NoteSpec cjk = latin;
  cjk.subject = {Qmcs("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE4\xBB\xB6\xE5\x90\x8D")};
  NoteSpec winter = latin;
  winter.subject = {"Winter"};
  // The same UTC clock time as in June, but in winter: New York gives 13:05:09 -0500 instead of
  // 14:05:09 -0400, and Kolkata 23:35:09 +0530, still on the same day.
  winter.postedDate = At(1999, 1, 9, 18, 5, 9);
  // The form name makes this a report: From and Reply-To become the postmaster although the note
  // has no reply address, and the copy recipient set below gets no cc line.
  NoteSpec report = latin;
  report.form = "NonDelivery Report";
  report.smtpOriginator = {"sender@x.test"};
  report.recipients = {"sender@x.test"};
  report.copyTo = {"d@x.test"};
  report.subject = {"Delivery failure"};
  const Case cases[] = {
      {"lists, an empty middle entry, cc, Reply-To, FromDomain", "America/New_York", plain,
       "Received: by mta.example.com(Kestrel SMTP/MIME MTA, build 1, 2026-12-27)  id ID ; DATE\r\n"
       "X-Vantor-FromDomain: Kestrel\r\n"
       "From: Ann_Lee/Kestrel@kestrel.example\r\n"
       "Reply-To: reply@x.test\r\n"
       "To: a@x.test,\r\n\tc@x.test\r\n"
       "cc: d@x.test\r\n"
       "Message-ID: <ID.00@mta.example.com>\r\n"
       "Date: Tue, 9 Jun 1998 14:05:09 -0400\r\n"
       "Subject: Hello\r\n"},
      {"Latin-1 subject, encoded words folded within 75 columns", "America/New_York", latin,
       "Received: by mta.example.com(Kestrel SMTP/MIME MTA, build 1, 2026-12-27)  id ID ; DATE\r\n"
       "From: Ann_Lee/Kestrel@kestrel.example\r\n"
       "To: a@x.test\r\n"
       "Message-ID: <ID.00@mta.example.com>\r\n"
       "Date: Tue, 9 Jun 1998 14:05:09 -0400\r\n"
       // The Western plug-in claims the longest run its sets share: the ASCII words too.
       "Subject: =?iso-8859-1?Q?Caf=E9_cr=E8me_br=FBl=E9_and_a_rather_long_subjec?=\r\n"
       "\t=?iso-8859-1?Q?t_that_folds?=\r\n"},
      {"CJK subject", "America/New_York", cjk,
       "Received: by mta.example.com(Kestrel SMTP/MIME MTA, build 1, 2026-12-27)  id ID ; DATE\r\n"
       "From: Ann_Lee/Kestrel@kestrel.example\r\n"
       "To: a@x.test\r\n"
       "Message-ID: <ID.00@mta.example.com>\r\n"
       "Date: Tue, 9 Jun 1998 14:05:09 -0400\r\n"
       "Subject: =?iso-2022-jp?B?GyRCRnxLXDhsJE43b0w+GyhC?=\r\n"},
      {"January", "America/New_York", winter,
       "Received: by mta.example.com(Kestrel SMTP/MIME MTA, build 1, 2026-12-27)  id ID ; DATE\r\n"
       "From: Ann_Lee/Kestrel@kestrel.example\r\n"
       "To: a@x.test\r\n"
       "Message-ID: <ID.00@mta.example.com>\r\n"
       "Date: Sat, 9 Jan 1999 13:05:09 -0500\r\n"
       "Subject: Winter\r\n"},
      {"India, half an hour off the hour", "Asia/Kolkata", winter,
       "Received: by mta.example.com(Kestrel SMTP/MIME MTA, build 1, 2026-12-27)  id ID ; DATE\r\n"
       "From: Ann_Lee/Kestrel@kestrel.example\r\n"
       "To: a@x.test\r\n"
       "Message-ID: <ID.00@mta.example.com>\r\n"
       "Date: Sat, 9 Jan 1999 23:35:09 +0530\r\n"
       "Subject: Winter\r\n"},
      {"a report comes from the postmaster", "America/New_York", report,
       "Received: by mta.example.com(Kestrel SMTP/MIME MTA, build 1, 2026-12-27)  id ID ; DATE\r\n"
       "From: postmaster@mta.example.com\r\n"
       "Reply-To: postmaster@mta.example.com\r\n"
       "To: sender@x.test\r\n"
       "Message-ID: <ID.00@mta.example.com>\r\n"
       "Date: Tue, 9 Jun 1998 14:05:09 -0400\r\n"
       "Subject: Delivery failure\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In force before the note is deposited and converted, since the Date line is written in the
    // local zone.
    ZoneGuard zone(c.zone);
    const std::size_t before = Queue().size();
    Deposit(c.note);
    ASSERT_EQ(Pass(), NOERROR);
    const std::vector<QueueMsg> q = Queue();
    ASSERT_EQ(q.size(), before + 1);
    // A note that cannot be sent also adds one queue message, a record with an empty header. The
    // count above then still holds and this comparison fails, so status and reason are printed to
    // tell why.
    EXPECT_EQ(Normalised(q.back().header), c.header)
        << "status " << q.back().status << " reason " << q.back().state.dwFailReason;
  }
}

}  // namespace
}  // namespace ochtest

namespace ochtest {
namespace {

TEST_F(OCTest, AReturnReceiptIsAskedOnlyByTheEntryOneWhenTheServerAllowsIt) {
  Config().SMTPReturnReceipts = 1;
  Start();
  struct Case {
    const char* name;
    const char* value;
    bool written;
  } cases[] = {{"asked", "1", true}, {"another text", "Yes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteSpec n;
    n.sendTo = {"a@x.test"};
    n.from = {"sender@origin.test"};
    n.texts = {{"ReturnReceipt", c.value}};
    const std::size_t before = Queue().size();
    Deposit(n);
    ASSERT_EQ(Pass(), NOERROR);
    const std::vector<QueueMsg> q = Queue();
    ASSERT_EQ(q.size(), before + 1);
    // The leading line end ties the match to the start of a line, and the trailing "From: " fixes
    // the place: directly before the From line, carrying the note's own From address.
    const bool written =
        q.back().header.find("\r\nReturn-Receipt-To: sender@origin.test\r\nFrom: ") !=
        std::string::npos;
    EXPECT_EQ(written, c.written) << q.back().header;
  }
}

}  // namespace
}  // namespace ochtest

namespace ochtest {
namespace {

// The address services convert header phrases through the converter's own language session:
// a name in Latin-1 leaves as an encoded word, an ASCII one as it was.
TEST_F(OCTest, PhrasesOfHeaderAddressesAreEncodedThroughTheConvertersSession) {
  Start();
  AddTestLanguage(ts_->i18n);
  // Only the word that needs it is encoded: "Ruiz" and the address in angle brackets stay plain,
  // unlike the Subject above, where the ASCII words join the encoded run.
  struct Case {
    const char* name;
    std::string from;
    const char* line;
  } const cases[] = {
      {"Latin-1 name", Qmcs("Jos\xC3\xA9 Ruiz <jose@origin.test>"),
       "From: =?iso-8859-1?Q?Jos=E9?= Ruiz <jose@origin.test>"},
      {"ASCII name", "Joe Ruiz <joe@origin.test>", "From: Joe Ruiz <joe@origin.test>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteSpec n;
    n.sendTo = {"a@x.test"};
    n.from = {c.from};
    const std::size_t before = Queue().size();
    Deposit(n);
    ASSERT_EQ(Pass(), NOERROR);
    const std::vector<QueueMsg> q = Queue();
    ASSERT_EQ(q.size(), before + 1);
    const std::string& h = q.back().header;
    const std::size_t at = h.find("\r\nFrom: ");
    ASSERT_NE(at, std::string::npos) << h;
    // Cuts out the From line without its line ends. With the match at 100, the text starts at 102,
    // and a next line end at 160 gives a length of 160 - 100 - 2 = 58.
    EXPECT_EQ(h.substr(at + 2, h.find("\r\n", at + 2) - at - 2), c.line);
  }
}

}  // namespace
}  // namespace ochtest
