// Character-set services: the platform's sets by id, translation between any two of them
// through Unicode, string lengths, charset tables by (set, locale), detection, and the text
// services on QMCS text (classes, widths, line breaks, case). QMCS itself is qmcs.h.
//
// Translation never fails on the text: a character the target cannot carry becomes the
// target's substitute ('?', or U+FFFD in the Unicode sets), bytes the source cannot decode
// become U+FFFD, and both are counted as losses. Network sets go through ICU with pinned
// converter names, its callbacks set explicitly (substitute and count; no best-fit fallbacks).
// Length arguments may be CS_NUL_TERMINATED: the text then ends at the source set's
// terminator. QMCS text always ends at its first NUL; in every other set a NUL inside an
// explicit length is replaced (U+FFFD) and counted, so it never cuts the text short.
// All calls may be made from any thread; no exception leaves this module.
#pragma once

#include <string>
#include <vector>

#include "platform/charset/qmcs.h"
#include "platform/common/status.h"

inline constexpr u32 CS_NUL_TERMINATED = QMCS_NUL_TERMINATED;

// Set ids. 256, 160 and 31 are the platform's own; the others name network sets.
inline constexpr u16 CS_QMCS = 256;
inline constexpr u16 CS_UNICODE = 160;  // UTF-16, little-endian units, 2-byte terminator
inline constexpr u16 CS_US_ASCII = 31;
inline constexpr u16 CS_ISO_8859_1 = 32;  // ISO-8859-n is 31 + n for n = 1..9
inline constexpr u16 CS_ISO_8859_9 = 40;
inline constexpr u16 CS_ISO_8859_10 = 41;
inline constexpr u16 CS_ISO_8859_11 = 42;
inline constexpr u16 CS_ISO_8859_13 = 43;
inline constexpr u16 CS_ISO_8859_14 = 44;
inline constexpr u16 CS_ISO_8859_15 = 45;
inline constexpr u16 CS_WINDOWS_1250 = 80;  // windows-125n is 80 + n for n = 0..8
inline constexpr u16 CS_WINDOWS_1257 = 87;
inline constexpr u16 CS_WINDOWS_1258 = 88;
inline constexpr u16 CS_WINDOWS_874 = 144;
inline constexpr u16 CS_UTF7 = 170;
inline constexpr u16 CS_UTF8 = 171;
inline constexpr u16 CS_SHIFT_JIS = 18;  // as Windows sends it (CP932)
inline constexpr u16 CS_BIG5 = 26;
inline constexpr u16 CS_GBK = 27;
inline constexpr u16 CS_ISO_2022_JP = 3277;
inline constexpr u16 CS_EUC_JP = 3301;
inline constexpr u16 CS_EUC_TW = 3302;
inline constexpr u16 CS_GB2312 = 3303;
inline constexpr u16 CS_HZ_GB_2312 = 3304;
inline constexpr u16 CS_GB18030 = 3305;
inline constexpr u16 CS_TIS_620 = 3306;
inline constexpr u16 CS_KOI8_R = 3308;
inline constexpr u16 CS_MACINTOSH = 3309;

// CSSETINFO.flags
inline constexpr u16 CS_SET_UNICODE = 0x0001;   // carries every character
inline constexpr u16 CS_SET_NO_TABLE = 0x0002;  // translates, but CSLoadTable refuses it
                                                 // (GBK: the language plug-in converts it)

struct CSSETINFO {
  u16 id;
  const char* name;                // preferred MIME name
  const char* const* aliases;      // further names, null-terminated list
  const char* converter;           // pinned ICU converter; null when the platform codes it
  u16 terminator_size;            // 1, or 2 for CS_UNICODE
  u16 flags;                      // CS_SET_*
  QMCSScript script;               // script of its text, for translation into QMCS
};

// The set of an id, or null. Sets are static: the pointer stays valid.
const CSSETINFO* CSFindSet(u16 set);
// Every set, for i = 0 .. CSSetCount() - 1.
u32 CSSetCount();
const CSSETINFO* CSSetAt(u32 index);
// The id of a name or alias, compared without ASCII case. ERR_CHARSET_UNKNOWN.
QSTATUS CSSetByName(const char* name, u16* retset);

// Size of the set's string terminator: 2 for CS_UNICODE, 1 for every other (or unknown) set.
u16 CSTerminatorSize(u16 set);
// Length of a terminated string in bytes, terminator included, looking at most at max_bytes
// bytes (CS_NUL_TERMINATED: no bound). A CS_UNICODE terminator is a 0 unit at an even
// offset. ERR_CHARSET_UNTERMINATED (with *retbytes = max_bytes) when none is within bound.
QSTATUS CSStringLength(u16 set, const void* text, u32 max_bytes, u32* retbytes);

// --- Translation ---

// CSTRANSLATION.flags
inline constexpr u32 CS_TRANSLATE_INCOMPLETE = 0x0020;   // out was too small
inline constexpr u32 CS_TRANSLATE_SUBSTITUTED = 0x0040;  // losses is not 0

struct CSTRANSLATION {
  u32 written;  // bytes of translated text in out, terminator not counted
  u32 needed;   // bytes the whole translation takes, terminator included
  u32 flags;    // CS_TRANSLATE_*
  u32 losses;   // characters replaced by a substitute
};

// Translates in_len bytes of text in from_set into to_set, into out (out_size bytes), and
// terminates it with to_set's terminator when out has room for one. When the whole text does
// not fit, out holds the longest translation of whole characters that fits with the
// terminator (for a stateful set such as ISO-2022-JP, HZ or UTF-7 a complete one, closing
// shift included), flags has CS_TRANSLATE_INCOMPLETE, and needed says how large out must be:
// grow and call again (out may be null with out_size 0 to ask for the size). The status is
// NOERROR then; the flag is the caller's to test. locale (4 characters "JPja", or null)
// chooses the double-byte group of Han characters written into QMCS when the source set does
// not (Shift_JIS, Big5, GBK ... do). Statuses: ERR_BAD_ARGUMENT (null retinfo, null in with a
// length, null out with a size), ERR_CHARSET_UNKNOWN, ERR_CHARSET_BAD_LOCALE,
// ERR_CHARSET_CONVERTER, ERR_NO_MEMORY.
QSTATUS CSTranslate(u16 from_set, u16 to_set, const char* locale, const void* in, u32 in_len,
                   void* out, u32 out_size, CSTRANSLATION* retinfo);
// The same into a string that grows as needed; *retout holds the text without terminator.
// *retlosses may be null.
QSTATUS CSTranslateString(u16 from_set, u16 to_set, const char* locale, const void* in,
                         u32 in_len, std::string* retout, u32* retlosses);
// Whether the set's bytes 0x20-0x7E, TAB, CR and LF are those ASCII characters, one byte
// each, without shift states or escapes: text of those bytes alone translates into the same
// bytes in any other such set, and into units of the same values in CS_UNICODE.
bool CSKeepsAscii(u16 set);

// --- Charset tables ---
// A table is a set opened for a locale: it checks once that the set can be translated and
// keeps the locale that translations into QMCS use. Loading the same (set, locale) again
// gives the same handle and must be matched by another unload. At most CS_MAX_TABLES
// distinct tables are loaded in a process.

using CSTableId = u32;
inline constexpr CSTableId CS_NO_TABLE = 0;
inline constexpr u32 CS_MAX_TABLES = 64;

// locale: null or empty for none, else 4 ASCII letters. ERR_BAD_ARGUMENT,
// ERR_CHARSET_UNKNOWN, ERR_CHARSET_NO_TABLE, ERR_CHARSET_BAD_LOCALE, ERR_CHARSET_TABLE_FULL,
// ERR_CHARSET_CONVERTER (ICU cannot open the set's converter).
QSTATUS CSLoadTable(u16 set, const char* locale, CSTableId* rettable);
// ERR_BAD_HANDLE for 0, unknown or already unloaded handles.
QSTATUS CSUnloadTable(CSTableId table);
// The table's set and locale (retlocale: 5 bytes, "" when none); either may be null.
QSTATUS CSGetTableInfo(CSTableId table, u16* retset, char* retlocale);
// CSTranslate between the sets of two tables, with the locale of the QMCS-side table (or of
// the target table, then of the source table).
QSTATUS CSTranslateTables(CSTableId from_table, CSTableId to_table, const void* in,
                         u32 in_len, void* out, u32 out_size, CSTRANSLATION* retinfo);
// The same as CSTranslateString, in one pass: *retout holds the text without terminator;
// *retlosses may be null.
QSTATUS CSTranslateTablesString(CSTableId from_table, CSTableId to_table, const void* in,
                                u32 in_len, std::string* retout, u32* retlosses);
// Number of distinct tables loaded.
u32 CSLoadedTableCount();
// Unloads every table; handles given out before are refused afterwards.
void CSResetTables();

// --- Detection ---

// The likely set of some bytes. Text of TAB, CR, LF and 0x20-0x7F only is CS_US_ASCII (also
// when empty); ISO-2022-JP and HZ escapes and well-formed UTF-8 are recognised by their
// structure. Otherwise the hints choose the candidates: country_code 886, 852 or 853, or a
// language "zh-TW", "zh-HK", "zh-MO" or "zh-Hant", tries Big5 and EUC-TW; 81 or "ja" the
// Japanese sets; 86 or another "zh" GB18030; 66 or "th" Windows-874. The candidate that
// decodes with the fewest errors wins (private-use characters count as errors). Without hints
// ICU's detector decides. country_code 0 and language null mean no hint.
// ERR_BAD_ARGUMENT, ERR_CHARSET_UNDETECTED.
QSTATUS CSDetect(const void* data, u32 len, u16 country_code, const char* language,
                u16* retset);

// --- Text services on QMCS text ---

// Class bits of a character.
inline constexpr u16 CS_CLASS_LETTER = 0x0001;   // alphabetic (Han and kana included)
inline constexpr u16 CS_CLASS_DIGIT = 0x0002;    // decimal digit
inline constexpr u16 CS_CLASS_SPACE = 0x0004;    // white space (TAB, CR, LF, NBSP, U+3000 ...)
inline constexpr u16 CS_CLASS_PUNCT = 0x0008;    // punctuation or symbol (as C's ispunct)
inline constexpr u16 CS_CLASS_UPPER = 0x0010;
inline constexpr u16 CS_CLASS_LOWER = 0x0020;
inline constexpr u16 CS_CLASS_CONTROL = 0x0040;
inline constexpr u16 CS_CLASS_WIDE = 0x0080;     // takes two columns

// Classes of the character at qmcs[pos]; *retlength (may be null) is its length in bytes.
// At the end of the text: class 0, length 0. A broken character is U+FFFD (a symbol).
QSTATUS CSCharClass(const char* qmcs, u32 len, u32 pos, u16* retclass, u32* retlength);
// The same for the character at units[pos] of UTF-16 text of count units (a surrogate pair
// is one character); *retunits (may be null) is its length in units.
QSTATUS CSUnicodeCharClass(const char16_t* units, u32 count, u32 pos, u16* retclass,
                          u32* retunits);
// Columns the text takes on a fixed-width display: 2 for wide and full-width characters, 0
// for controls, combining marks and format characters, 1 for the others.
QSTATUS CSDisplayWidth(const char* qmcs, u32 len, u32* retcolumns);

struct CSBREAK {
  u32 offset;  // byte offset of the character a new line may start with
  QBOOL hard;     // the line must break here (after LF, CR LF, ...)
};
// Line-break opportunities of the text (Unicode line breaking through ICU, for the locale or
// the root rules), in ascending order; the end of the text is not listed.
// ERR_CHARSET_TOO_LONG for text beyond ICU's 2^31 units.
QSTATUS CSLineBreaks(const char* qmcs, u32 len, const char* locale,
                    std::vector<CSBREAK>* retbreaks);

// Case mapping of QMCS text, character by character (simple mapping: "ß" stays "ß"). A
// mapped character stays in its group when the group holds it; characters without another
// case are copied byte for byte.
inline constexpr u16 CS_CASE_UPPER = 1;
inline constexpr u16 CS_CASE_LOWER = 2;
QSTATUS CSCaseMap(const char* qmcs, u32 len, u16 mode, std::string* retout);
// Compares two QMCS texts under full Unicode case folding ("STRASSE" equals "straße") in code
// point order; *retorder is -1, 0 or 1. ERR_CHARSET_TOO_LONG beyond 2^31 units.
QSTATUS CSCompareNoCase(const char* a, u32 alen, const char* b, u32 blen, int* retorder);
