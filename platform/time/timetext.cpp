// Time values to and from text.
#include <time.h>

#include <cstdio>
#include <cstring>

#include "platform/time/qtime.h"
#include "platform/time/time_internal.h"

using namespace qtime;

namespace {

// Writes time values as text and reads them back. For output, TimeToText shifts a full value to
// system local time and appends the UTC offset, building the text in a local buffer before copying
// it out. For input, parse_text moves a Scanner over the text and fills a Parsed, and TimeFromText
// then checks the date and converts to UTC with the written zone or, without one, the system tz. A
// failed parse may leave Parsed half filled, so its contents count only on success.
const char* am_pm(int hour) { return hour < 12 ? "AM" : "PM"; }
// Hours 0 and 12 both show as 12, and 13 shows as 1.
int hour12(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }

// value (0 to 10^width - 1) as exactly width decimal digits; the end of them.
char* put_digits(char* p, int value, int width) {
  // Digits are filled from the right, and any beyond width are silently lost, so the caller must
  // check the range first.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// A cursor over NUL-terminated text.
struct Scanner {
  const char* p;

  void skip_blanks() {
    while (*p == ' ' || *p == '\t') ++p;
  }
  bool at_end() const { return *p == 0; }
  bool digit() const { return *p >= '0' && *p <= '9'; }
  // Reads min..max digits; false when fewer than min are there or more than max follow.
  bool number(int min, int max, int* out) {
    int n = 0;
    int v = 0;
    while (digit()) {
      // A digit beyond max is an error, not the start of the next field. The cursor is not put
      // back on failure, so callers give up instead of trying another form.
      if (n == max) return false;
      v = v * 10 + (*p - '0');
      ++n;
      ++p;
    }
    *out = v;
    return n >= min;
  }
  bool take(char c) {
    if (*p != c) return false;
    ++p;
    return true;
  }
  // Case-insensitive word, not followed by a letter.
  bool word(const char* w) {
    // w must be in upper case, as only the text is folded. The cursor moves only on a full match,
    // which lets callers try several words in turn.
    size_t n = std::strlen(w);
    for (size_t i = 0; i < n; ++i) {
      char c = p[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != w[i]) return false;
    }
    char next = p[n];
    if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) return false;
    p += n;
    return true;
  }
};

struct Parsed {
  bool has_date = false;
  bool has_time = false;
  // Distinguishes a written zone of zero from no zone at all, which means the system tz.
  bool has_zone = false;
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, hundredth = 0;
  int zone_minutes = 0;  // east of UTC
};

// H:MM[:SS[.ff]] [AM|PM]
bool parse_clock(Scanner& s, int first_hour, bool hour_read, bool allow_ampm, Parsed* r) {
  // With hour_read set, the caller has already consumed the hour and the cursor stands at the
  // colon.
  int h = first_hour;
  if (!hour_read && !s.number(1, 2, &h)) return false;
  if (!s.take(':') || !s.number(2, 2, &r->minute)) return false;
  if (s.take(':')) {
    if (!s.number(2, 2, &r->second)) return false;
    if (s.take('.')) {
      if (!s.digit()) return false;
      int digits = 0;
      int v = 0;
      while (s.digit()) {
        // Digits after the second are read but dropped without rounding: .5 becomes 50 and .999
        // becomes 99.
        if (digits < 2) v = v * 10 + (*s.p - '0');
        ++digits;
        ++s.p;
      }
      r->hundredth = digits == 1 ? v * 10 : v;
    }
  }
  s.skip_blanks();
  if (allow_ampm && (s.word("AM") || s.word("PM"))) {
    // word has moved past both letters, so the first of them is two back.
    bool pm = s.p[-2] == 'P' || s.p[-2] == 'p';
    if (h < 1 || h > 12) return false;
    // 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
    h = h % 12 + (pm ? 12 : 0);
  }
  if (h > 23 || r->minute > 59 || r->second > 59) return false;
  r->hour = h;
  r->has_time = true;
  return true;
}

// Z | UTC | GMT | +hh | +hhmm | +hh:mm
bool parse_zone(Scanner& s, Parsed* r) {
  s.skip_blanks();
  // A missing zone is no error; has_zone stays false.
  if (s.at_end()) return true;
  if (s.word("Z") || s.word("UTC") || s.word("GMT")) {
    r->has_zone = true;
    r->zone_minutes = 0;
    return true;
  }
  // The sign has to be read before take moves past it.
  bool neg = *s.p == '-';
  if (!s.take('+') && !s.take('-')) return false;
  int hh = 0;
  int mm = 0;
  const char* start = s.p;
  int v;
  if (!s.number(2, 4, &v)) return false;
  size_t n = static_cast<size_t>(s.p - start);
  // The digit count decides the form: +05 may be followed by :30, while +0530 is split by
  // division. Three digits are refused. -0430 gives -270 minutes.
  if (n == 2) {
    hh = v;
    if (s.take(':') && !s.number(2, 2, &mm)) return false;
  } else if (n == 4) {
    hh = v / 100;
    mm = v % 100;
  } else {
    return false;
  }
  if (hh > 23 || mm > 59) return false;
  r->has_zone = true;
  r->zone_minutes = (neg ? -1 : 1) * (hh * 60 + mm);
  return true;
}

bool parse_text(const char* text, Parsed* r) {
  Scanner s{text};
  s.skip_blanks();
  int first;
  const char* start = s.p;
  // The first number may be a month, a year or an hour, so up to five digits are read and the
  // separator after it decides; month and hour are then held to two digits.
  if (!s.number(1, 5, &first)) return false;
  size_t first_digits = static_cast<size_t>(s.p - start);
  if (s.take('/')) {
    if (first_digits > 2) return false;
    r->month = first;
    if (!s.number(1, 2, &r->day) || !s.take('/') || !s.number(1, 5, &r->year)) return false;
    r->has_date = true;
    s.skip_blanks();
    if (s.at_end()) return true;
    if (!parse_clock(s, 0, false, true, r) || !parse_zone(s, r)) return false;
  } else if (s.take('-')) {
    r->year = first;
    if (!s.number(1, 2, &r->month) || !s.take('-') || !s.number(1, 2, &r->day)) return false;
    r->has_date = true;
    // After a T a clock time must follow; without it the date may stand alone.
    if (!s.take('T') && !s.take('t')) {
      s.skip_blanks();
      if (s.at_end()) return true;
    }
    if (!parse_clock(s, 0, false, false, r) || !parse_zone(s, r)) return false;
  } else if (*s.p == ':') {
    // No zone is parsed after a bare clock time, so one written there fails the end check below.
    if (first_digits > 2 || !parse_clock(s, first, true, true, r)) return false;
  } else {
    return false;
  }
  s.skip_blanks();
  return s.at_end();
}

}  // namespace

QSTATUS TimeToText(const TIMEDATE* td, char* buf, u16 bufsize, u16* retlen) {
  if (retlen != nullptr) *retlen = 0;
  // From here on a failure leaves a zero length and, given a usable buffer, an empty string.
  if (buf == nullptr || bufsize == 0) return ERR_BAD_ARGUMENT;
  buf[0] = 0;
  if (td == nullptr) return ERR_BAD_ARGUMENT;
  char text[128];
  int n;
  switch (classify(*td)) {
    case Kind::Full: {
      zone_setup();
      long g;
      int dst;
      if (!system_offset(unix_seconds(*td), &g, &dst)) return ERR_TIME_CONVERT;
      TimeParts t{};
      t.gmt = *td;
      split_local(unix_seconds(*td) + g, &t);
      // The sign is written separately from g, and odd seconds of the offset are cut off.
      long off = (g < 0 ? -g : g) / 60;
      // Written digit by digit: every record of the tracking log carries one of these.
      if (t.year >= 0 && t.year <= 9999 && off / 60 < 100) {
        char* p = text;
        p = put_digits(p, t.month, 2);
        *p++ = '/';
        p = put_digits(p, t.day, 2);
        *p++ = '/';
        p = put_digits(p, t.year, 4);
        *p++ = ' ';
        p = put_digits(p, hour12(t.hour), 2);
        *p++ = ':';
        p = put_digits(p, t.minute, 2);
        *p++ = ':';
        p = put_digits(p, t.second, 2);
        *p++ = ' ';
        std::memcpy(p, am_pm(t.hour), 2);
        p += 2;
        *p++ = ' ';
        *p++ = g < 0 ? '-' : '+';
        p = put_digits(p, static_cast<int>(off / 60), 2);
        p = put_digits(p, static_cast<int>(off % 60), 2);
        *p = 0;
        n = static_cast<int>(p - text);
        break;
      }
      // Takes the years or offsets that do not fit the fixed digit counts above. Both branches
      // must keep the same layout.
      n = std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d %s %c%02ld%02ld",
                        t.month, t.day, t.year, hour12(t.hour), t.minute, t.second,
                        am_pm(t.hour), g < 0 ? '-' : '+', off / 60, off % 60);
      break;
    }
    case Kind::TimeOnly: {
      // Hundredths are dropped, as in the full form, so text does not carry them back.
      int secs = static_cast<int>(td->time / 100);
      int hour = secs / 3600;
      n = std::snprintf(text, sizeof text, "%02d:%02d:%02d %s", hour12(hour), secs / 60 % 60,
                        secs % 60, am_pm(hour));
      break;
    }
    case Kind::DateOnly: {
      i64 y;
      int m;
      int d;
      civil_from_julian(td->date, &y, &m, &d);
      n = std::snprintf(text, sizeof text, "%02d/%02d/%04d", m, d, static_cast<int>(y));
      break;
    }
    default:
      return ERR_TIME_CONVERT;
  }
  if (n < 0 || n > TIMEDATE_TEXT_MAX) return ERR_TIME_CONVERT;
  // The terminating NUL needs room too: a full value with a four-digit year takes 28 characters
  // and a buffer of at least 29.
  if (n >= bufsize) return ERR_BAD_ARGUMENT;
  std::memcpy(buf, text, static_cast<size_t>(n) + 1);
  if (retlen != nullptr) *retlen = static_cast<u16>(n);
  return NOERROR;
}

QSTATUS TimeFromText(const char* text, TIMEDATE* retTime) {
  if (text == nullptr || retTime == nullptr) return ERR_BAD_ARGUMENT;
  Parsed r;
  if (!parse_text(text, &r)) return ERR_TIME_CONVERT;
  TIMEDATE out;
  if (!r.has_date) {
    out.time = static_cast<u32>(
        ((r.hour * 60 + r.minute) * 60 + r.second) * 100 + r.hundredth);
    out.date = TIMEDATE_NO_DATE;
    *retTime = out;
    return NOERROR;
  }
  // parse_text limits only the number of digits, so impossible dates such as 02/30 are caught
  // here.
  if (!valid_ymd(r.year, r.month, r.day)) return ERR_TIME_CONVERT;
  i64 jdn = julian_day(r.year, r.month, r.day);
  if (!r.has_time) {
    if (jdn < TIMEDATE_JDN_MIN || jdn > TIMEDATE_JDN_MAX) return ERR_TIME_CONVERT;
    out.time = TIMEDATE_NO_TIME;
    out.date = static_cast<u32>(jdn);
    *retTime = out;
    return NOERROR;
  }
  // Year 10000 is let through because only the UTC instant decides whether the value is in range.
  if (r.year > 10000) return ERR_TIME_CONVERT;
  i64 local = (jdn - TIMEDATE_JDN_1970) * SECS_PER_DAY + r.hour * 3600 + r.minute * 60 + r.second;
  i64 u;
  if (r.has_zone) {
    u = local - i64{r.zone_minutes} * 60;
    // A tz offset with seconds (local mean time) is written truncated to the minute: when the
    // system tz has such an offset here, take it, so the round trip is exact.
    zone_setup();
    long g;
    int dst;
    long given = r.zone_minutes * 60L;
    // An offset of -17762 seconds is written as -0456, which reads back as -17760. Both come to
    // -296 whole minutes, so the system offset replaces the written one.
    if (system_offset(u, &g, &dst) && g != given && g / 60 == given / 60) {
      long g2;
      // The new instant is used only if that offset really holds there, since the shift could
      // cross a zone change.
      if (system_offset(local - g, &g2, &dst) && g2 == g) u = local - g;
    }
  } else {
    zone_setup();
    // A repeated local time without a zone takes the earlier instant.
    if (!system_local_to_utc(local, -1, &u)) return ERR_TIME_CONVERT;
  }
  if (!from_unix_seconds(u, r.hundredth, &out)) return ERR_TIME_CONVERT;
  *retTime = out;
  return NOERROR;
}
