// RFC 822 dates: the parser with its sliding two-digit-year window and zone table, and the
// conversion into the platform's UTC time. Every read stops at the end of the text.
#include <cctype>
#include <cstring>
#include <ctime>

#include "mta/ich/ich.h"

namespace {

// The offset is decimal digits read as hours and minutes, so 530 is 5 h 30 min and -330 is 3 h 30
// min west; ParseZone turns it into minutes.
struct ZONE {
  const char* name;
  int hhmm;  // east of Greenwich
};
// Sorted for the binary search (byte order, upper case).
const ZONE kZones[] = {
    {"A", -100}, {"AHST", -1000}, {"AST", -400}, {"AT", -200}, {"B", -200}, {"BST", 100},
    {"BT", -1100}, {"C", -300}, {"CAT", -1000}, {"CCT", 800}, {"CDT", -500}, {"CET", 100},
    {"CST", -600}, {"D", -400}, {"E", -500}, {"EAT", 1000}, {"EDT", -400}, {"EET", 200},
    {"EST", -500}, {"F", -600}, {"G", -700}, {"GMT", 0}, {"GST", 1000}, {"H", -800},
    {"HAT10", -1000}, {"HST", -1000}, {"I", -900}, {"IDLE", 1200}, {"IDLW", -1200},
    {"IST", 530}, {"IT", 300}, {"JST", 900}, {"JT", 730}, {"K", -1000}, {"L", -1100},
    {"M", -1200}, {"MDT", -600}, {"MET", 100}, {"MST", -700}, {"MT", 830}, {"N", 100},
    {"NFT", -330}, {"NST", 630}, {"NT", -1100}, {"NZT", 1130}, {"O", 200}, {"P", 300},
    {"PDT", -700}, {"PST", -800}, {"Q", 400}, {"R", 500}, {"S", 600}, {"SAST", 930},
    {"SST", 700}, {"T", 700}, {"U", 800}, {"UT", 0}, {"V", 900}, {"W", 1000}, {"WAT", -100},
    {"WDT", 100}, {"WET", 0}, {"X", 1100}, {"Y", 1200}, {"YST", -900}, {"Z", 0},
    {"ZE11", 1100}, {"ZE12", 1200}, {"ZE2", 200}, {"ZE3", 300}, {"ZE4", 400}, {"ZE5", 500},
    {"ZE6", 600}, {"ZE7", 700}, {"ZW1", -100}, {"ZW2", -200}, {"ZW3", -300}};

// Lower case and three letters, the form the parser reduces a month to; the index plus one is the
// month number.
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};

// CR and LF count as blanks, so a date folded over two header lines still parses. The terminating
// NUL is no blank, which ends the skipping loops.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Punct(char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; }

void SkipBlanks(const char** p) {
  while (Blank(**p)) ++*p;
}

// Digits into *out; false when there are none. Values are bounded so they cannot overflow.
bool Number(const char** p, int* out) {
  if (!Digit(**p)) return false;
  int v = 0;
  while (Digit(**p)) {
    // Further digits are consumed but dropped, so the value stays below 1,000,000: 1234567 gives
    // 123456.
    if (v < 100000) v = v * 10 + (**p - '0');
    ++*p;
  }
  *out = v;
  return true;
}

// A zone that is missing or unknown is no error: ICDATE_ZONE stays clear and ICDateToTime then
// takes the time as UTC.
void ParseZone(const char* p, ICDATEPARTS* out) {
  SkipBlanks(&p);
  if (*p == '+' || *p == '-') {
    const int sign = *p == '-' ? -1 : 1;
    const char* d = p + 1;
    // The NUL is not a digit either, so a short text returns here before anything behind its end
    // is read.
    for (int i = 0; i < 4; ++i)
      if (!Digit(d[i])) return;  // fewer than four digits: no zone
    const int hours = (d[0] - '0') * 10 + (d[1] - '0');
    const int minutes = (d[2] - '0') * 10 + (d[3] - '0');
    // For example, -0330 gives -(3 * 60 + 30) = -210.
    out->zone_minutes = sign * (hours * 60 + minutes);
    out->flags |= ICDATE_ZONE;
    return;
  }
  if (!Letter(*p)) return;
  char name[64];
  std::size_t n = 0;
  // Digits are accepted after the first letter for names such as HAT10 and ZE11.
  while ((Letter(*p) || Digit(*p)) && n + 1 < sizeof name) {
    name[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    ++p;
  }
  name[n] = 0;
  int low = 0;
  int high = static_cast<int>(sizeof kZones / sizeof kZones[0]) - 1;
  while (low <= high) {
    const int mid = (low + high) / 2;
    const int c = std::strcmp(name, kZones[mid].name);
    if (c == 0) {
      const int v = kZones[mid].hhmm;
      const int a = v < 0 ? -v : v;
      out->zone_minutes = (v < 0 ? -1 : 1) * ((a / 100) * 60 + a % 100);
      out->flags |= ICDATE_ZONE;
      return;
    }
    if (c < 0) high = mid - 1; else low = mid + 1;
  }
}

}  // namespace

// Returns 0 or -1. Day, month name and year are required, time and zone optional. Ranges are not
// checked here but in ICDateToTime, and after -1 the output may be partly filled.
int ICParseRFC822Date(const char* text, int current_year, ICDATEPARTS* out) {
  *out = ICDATEPARTS{};
  if (text == nullptr) return -1;
  // Two-digit years fall in the 100 years from current_year - 47 to current_year + 52. In 2024
  // that is 1977 to 2076: 77 becomes 1977 and 76 becomes 2076.
  const int low_year = (current_year - 47) % 100;
  const int low_century = ((current_year - 47) / 100) * 100;
  const int high_century = ((current_year + 52) / 100) * 100;
  const char* p = text;
  SkipBlanks(&p);
  // A leading weekday is skipped without being compared with the date.
  if (Letter(*p)) {
    while (Letter(*p)) ++p;
    while (Blank(*p) || Punct(*p)) ++p;
  }
  if (!Number(&p, &out->day)) return -1;
  SkipBlanks(&p);
  if (!Letter(*p)) return -1;
  char month[4] = {};
  std::size_t n = 0;
  while (Letter(*p)) {
    // Only the first three letters count, so "September" matches as "sep"; a shorter word fails
    // the n == 3 test below.
    if (n < 3) month[n++] = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    ++p;
  }
  out->month = 0;
  for (int i = 0; i < 12; ++i)
    if (n == 3 && std::strcmp(month, kMonths[i]) == 0) out->month = i + 1;
  if (out->month == 0) return -1;
  SkipBlanks(&p);
  int year = 0;
  if (!Number(&p, &year)) return -1;
  if (year < 100)
    year += year < low_year ? high_century : low_century;
  else if (year < 1000)
    year += low_century;
  out->year = year;
  SkipBlanks(&p);
  if (Number(&p, &out->hour)) {
    SkipBlanks(&p);
    if (*p == ':') {
      ++p;
      Number(&p, &out->minute);
      SkipBlanks(&p);
      if (*p == ':') {
        ++p;
        if (Number(&p, &out->second)) out->flags |= ICDATE_SECONDS;
        SkipBlanks(&p);
      }
    }
  }
  ParseZone(p, out);
  return 0;
}

bool ICIsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Zeller's congruence, from 1 for Sunday to 7 for Saturday; 1 January 2024 gives 2, a Monday. A
// date that does not exist, such as 30 February, gives -1.
int ICDayOfWeek(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 0 || m < 1 || m > 12 || d < 1) return -1;
  const int last = m == 2 && ICIsLeapYear(y) ? 29 : kDays[m - 1];
  if (d > last) return -1;
  int mm = m;
  int yy = y;
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  if (m <= 2) {
    mm += 12;
    --yy;
  }
  const int k = yy % 100;
  const int j = yy / 100;
  return ((mm + 1) * 26 / 10 + k / 4 + j / 4 + 5 * j + d + k - 1) % 7 + 1;
}

bool ICDateToTime(const ICDATEPARTS& parts, TIMEDATE* out) {
  TimeParts t{};
  t.year = parts.year;
  t.month = parts.month;
  t.day = parts.day;
  t.weekday = ICDayOfWeek(parts.year, parts.month, parts.day);
  // The weekday also serves as the check of year, month and day.
  if (t.weekday < 0 || parts.hour > 23 || parts.minute > 59 || parts.second > 60) return false;
  t.hour = parts.hour;
  t.minute = parts.minute;
  // A leap second, 60, is accepted but stored as 59.
  t.second = (parts.flags & ICDATE_SECONDS) != 0 ? (parts.second > 59 ? 59 : parts.second) : 0;
  t.hundredth = 0;
  t.dst = 0;
  const int m = (parts.flags & ICDATE_ZONE) != 0 ? parts.zone_minutes : 0;
  // The platform zone has the opposite sign, with minutes in the hundreds and hours in the units:
  // 330 east becomes -3005 and -210 becomes 3003.
  t.zone = -(m / 60 + (m % 60) * 100);
  if (TimeLocalToGmt(&t) != NOERROR) return false;
  *out = t.gmt;
  return true;
}

// The output always gets a time: text that is null, unparsable or out of range yields the current
// time with valid set to 0.
void ICCnvDate(ICHSTATE* h, const char* text, ICDATE* out) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  ICDATEPARTS parts;
  TIMEDATE time{};
  const bool ok = ICParseRFC822Date(text, local.tm_year + 1900, &parts) == 0 &&
                  ICDateToTime(parts, &time);
  if (!ok) TimeNow(&time);
  out->valid = ok ? 1 : 0;
  out->time = time;
  h->m.summary_total += 8;
}
