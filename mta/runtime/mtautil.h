// Small string and date routines shared by every task. All work on single-byte
// NUL-terminated strings; bytes are compared as unsigned values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/common/qtypes.h"
#include "platform/log/logformat.h"

// ---- Comparisons ------------------------------------------------------------------------

// Case-insensitive order (locale lower case): 0 exactly when both are null or equal ignoring
// case; otherwise -1 or 1. A null text comes before any text, a proper prefix before the
// longer text, else the first differing lower-cased byte decides.
int MTAStricmp(const char* a, const char* b);
// As MTAStricmp on at most the first n characters; 0 when n is 0 and neither is null.
int MTAStrnicmp(const char* a, const char* b, std::size_t n);

// ASCII-only case mapping: bytes of 0x80 and above are left alone.
char MTAUtilToUpper(char c);
char MTAUtilToLower(char c);
// ASCII case-insensitive comparison: at the first difference the difference of the two
// lower-cased bytes; 1 when b ends first, -1 when a ends first, 0 when equal. A null text
// counts as one that ends at once.
int MTAUtilStrICmp(const char* a, const char* b);
// As MTAUtilStrICmp on at most n characters, but any difference gives -1 or 1.
int MTAUtilStrNICmp(const char* a, const char* b, u16 n);

// ---- Small helpers ----------------------------------------------------------------------

// Stores value in *out and returns 1 when 0 <= value <= 0xFFFF and out is given; else 0.
int MTACheckUShort(std::int64_t value, u16* out);

// Copies n format arguments (as passed on to the logging calls, up to 6); 1, or 0 when
// source or destination is null. Arguments carry their kind, so a string address is never
// cut to 32 bits.
int MTACopyArgs(const LogArg* source, LogArg* destination, u16 n);

// Removes trailing bytes 0x20 and below, then leading blanks, and collapses each run of
// blanks (0x20) to one. Returns the new length; 0 for null.
std::size_t MTAUtilTrimSpaces(char* text);
// Copies text (up to its NUL or text_size bytes) into a field of size bytes, cut to size - 1
// and always NUL-terminated.
void MTAUtilCopyText(char* field, std::size_t size, const char* text, std::size_t text_size);
// Two 32-bit words as "HHHHHHHH.LLLLLLLL" (upper-case hex), cut to size - 1 bytes and terminated:
// the text of queue message ids and the conversion's note ids.
void MTAUtilFormatHexPair(char* out, std::size_t size, u32 high, u32 low);
// First occurrence of c (not the terminator), or null.
char* MTAUtilStrChr(char* text, char c);
const char* MTAUtilStrChr(const char* text, char c);
// Replaces every occurrence of from by to in place; the count, at most 0xFFFF.
u16 MTAUtilReplaceChar(char* text, char from, char to);

// 1 for a dotted-decimal IPv4 address after leading white space: four groups of 1 to 3
// digits, each below 256, and nothing else.
int MTAUtilIsIPAddress(const char* text);
// 1 for a canonical hierarchical name: "CN=" first (any case), and no "/A=", "/P=",
// "/ADMD=" or "/PRMD=" part (any case) in the first n characters (the whole name when n is
// 0). Never reads past the terminator.
int MTAUtilIsCanonicalName(const char* name, u16 n);

// ---- Quoting of address texts -----------------------------------------------------------

// Texts longer than this are passed through unchanged by both quoting routines.
inline constexpr std::size_t AS_QUOTE_MAX_TEXT = 1024;
// Room for the largest result of ASQuoteIfSpecial: quote, 1024 characters, quote, NUL.
inline constexpr std::size_t AS_QUOTE_BUFSIZE = AS_QUOTE_MAX_TEXT + 3;

// Writes text into out (outsize bytes), wrapped in the quote character when it holds one of
// the specials and no quote character yet (and is at most AS_QUOTE_MAX_TEXT long). out may
// be text itself. 1 on success; 0 with nothing written when text or out is null, and with
// out empty when the result does not fit.
int ASQuoteIfSpecial(const char* text, const char* specials, char quote, char* out,
                     std::size_t outsize);
// Writes text into out without the quotes of each quoted segment that holds a character of
// first_set and none of second_set (bytes outside both sets count as marker). out may be
// text itself. 1 on success; 0 as for ASQuoteIfSpecial.
int ASStripRedundantQuotes(const char* text, const char* first_set, const char* second_set,
                           char marker, char quote, char* out, std::size_t outsize);

// ---- RFC 822 dates ----------------------------------------------------------------------

#pragma pack(push, 1)
struct UTCTIME {
  i32 year;      // values below 100 mean 1900 + value
  i32 month;     // 1-12
  i32 day;
  i32 hour;
  i32 minute;
  i32 second;
  i32 reserved;  // not read
  i32 zone;      // offset in minutes east of UTC (negative west)
  i32 flags;     // UTC_ZONE_GIVEN, UTC_SECONDS_GIVEN
};
#pragma pack(pop)
static_assert(sizeof(UTCTIME) == 36, "UTCTIME is nine 32-bit fields");

inline constexpr i32 UTC_ZONE_GIVEN = 0x1;
inline constexpr i32 UTC_SECONDS_GIVEN = 0x2;
// Room for the longest text UTC2rfc can write (any field values) and its NUL.
inline constexpr std::size_t UTC2RFC_BUFSIZE = 96;

// Writes the RFC 822 date text ("Tue, 9 Jun 1998 14:05:09 -0400") into out (outsize bytes).
// 0 on success; -1 with out empty (when out has room for the NUL) for a null time, a month
// outside 1-12, a date without a weekday, a null out or a too small buffer.
int UTC2rfc(const UTCTIME* time, char* out, std::size_t outsize);

// ---- Tracing ----------------------------------------------------------------------------

// Flags of the traces written here (kind 1, component 0x80). They go to SMLSTraceText with
// context -1.
inline constexpr u32 MTAUTIL_TRACE_FLAGS = 0x10000080;
// Also receives each trace line, formatted, when set (tests watch the traces with it).
// Null, the default, removes it.
using MTAUtilTraceHook = void (*)(u32 flags, const char* text);
extern "C++" void MTAUtilSetTraceHook(MTAUtilTraceHook hook);
