// The table of the platform's character sets: id, MIME name, aliases, pinned ICU converter.
// Converter names are ICU's canonical ones, so no alias ambiguity decides a mapping.
#include <iterator>
#include <cstring>
#include <strings.h>

#include "platform/charset/charset.h"

namespace {

using Names = const char* const[];

// Each alias list must end in a null pointer: CSSetByName walks it until it meets one and has no
// other bound. The row's MIME name is left out of the list because it is compared separately.
constexpr Names kQmcs = {"x-qmcs", nullptr};
constexpr Names kUnicode = {"UNICODE", nullptr};
constexpr Names kAscii = {"ascii", "us", "ANSI_X3.4-1968", "ISO646-US", "csASCII", "IBM367",
                          "cp367", nullptr};
constexpr Names k8859_1 = {"ISO_8859-1", "latin1", "l1", "IBM819", "CP819", "csISOLatin1",
                           nullptr};
constexpr Names k8859_2 = {"ISO_8859-2", "latin2", "l2", "csISOLatin2", nullptr};
constexpr Names k8859_3 = {"ISO_8859-3", "latin3", "l3", "csISOLatin3", nullptr};
constexpr Names k8859_4 = {"ISO_8859-4", "latin4", "l4", "csISOLatin4", nullptr};
constexpr Names k8859_5 = {"ISO_8859-5", "cyrillic", "csISOLatinCyrillic", nullptr};
constexpr Names k8859_6 = {"ISO_8859-6", "arabic", "ECMA-114", "ASMO-708", "csISOLatinArabic",
                           nullptr};
constexpr Names k8859_7 = {"ISO_8859-7", "greek", "greek8", "ELOT_928", "ECMA-118",
                           "csISOLatinGreek", nullptr};
// "ISO-8859-8-I" shares this set because the suffix tells how Hebrew text is ordered for display,
// not which bytes stand for which letters.
constexpr Names k8859_8 = {"ISO_8859-8", "hebrew", "csISOLatinHebrew", "ISO-8859-8-I", nullptr};
constexpr Names k8859_9 = {"ISO_8859-9", "latin5", "l5", "csISOLatin5", nullptr};
constexpr Names k8859_10 = {"latin6", "l6", "csISOLatin6", nullptr};
constexpr Names k8859_11 = {"ISO_8859-11", nullptr};
constexpr Names k8859_13 = {"latin7", "csISO885913", nullptr};
constexpr Names k8859_14 = {"latin8", "l8", "iso-celtic", nullptr};
constexpr Names k8859_15 = {"ISO_8859-15", "latin-9", "latin9", "csISO885915", nullptr};
constexpr Names k1250 = {"cp1250", "x-cp1250", "cswindows1250", nullptr};
constexpr Names k1251 = {"cp1251", "x-cp1251", "cswindows1251", nullptr};
constexpr Names k1252 = {"cp1252", "x-cp1252", "cswindows1252", nullptr};
constexpr Names k1253 = {"cp1253", "cswindows1253", nullptr};
constexpr Names k1254 = {"cp1254", "cswindows1254", nullptr};
constexpr Names k1255 = {"cp1255", "cswindows1255", nullptr};
constexpr Names k1256 = {"cp1256", "cswindows1256", nullptr};
constexpr Names k1257 = {"cp1257", "cswindows1257", nullptr};
constexpr Names k1258 = {"cp1258", "cswindows1258", nullptr};
constexpr Names k874 = {"cp874", "x-windows-874", "ms874", nullptr};
constexpr Names kUtf7 = {"unicode-1-1-utf-7", "csUnicode11UTF7", "x-utf-7", nullptr};
constexpr Names kUtf8 = {"utf8", "unicode-1-1-utf-8", "x-unicode20utf8", nullptr};
// Shift_JIS labels and the Windows code page names sit in one list, so "sjis" and "cp932" both
// resolve to CS_SHIFT_JIS and are decoded by the same converter.
constexpr Names kSjis = {"x-sjis", "sjis", "shift-jis", "ms_kanji", "csShiftJIS", "windows-31j",
                         "cp932", "ms932", "csWindows31J", nullptr};
constexpr Names kBig5 = {"x-big5", "big-5", "csBig5", "cp950", "ms950", "windows-950", nullptr};
constexpr Names kGbk = {"X-GBK", "cp936", "ms936", "windows-936", nullptr};
constexpr Names kIso2022jp = {"csISO2022JP", "jis", nullptr};
constexpr Names kEucjp = {"x-euc-jp", "x-eucjp", "eucjp", "csEUCPkdFmtJapanese", nullptr};
constexpr Names kEuctw = {"x-euc-tw", "x-euctw", "euctw", "cns11643", nullptr};
constexpr Names kGb2312 = {"EUC-CN", "x-euc-cn", "csGB2312", "chinese", "gb_2312-80", nullptr};
constexpr Names kHz = {"HZ", "x-hz", nullptr};
constexpr Names kGb18030 = {"gb-18030", "ibm-1392", "windows-54936", nullptr};
// TIS-620 has its own id and names, but its row pins the same converter as windows-874. Both
// therefore decode alike and differ only in the id and name that callers see.
constexpr Names kTis620 = {"TIS620", "TIS620-2533", nullptr};
constexpr Names kKoi8r = {"csKOI8R", "koi8", nullptr};
constexpr Names kMac = {"x-mac-roman", "mac", "macroman", "csMacintosh", "mac-roman", nullptr};

// Marks a set that implies no script. TranslateAll then keeps the script derived from the locale,
// whereas a row with its own script overrides it.
constexpr QMCSScript kAny = QMCSScript::Default;

// The columns are id, MIME name, aliases, ICU converter, terminator size in bytes, flags and
// script. A null converter means the translation code handles the set itself, by a case on its id
// in Decode, Encode and Prefix; a new row with a null converter needs those cases too, or the null
// name would reach ICU. Lookups take the first row that fits, so ids and names must not repeat
// across rows.
constexpr CSSETINFO kSets[] = {
    {CS_QMCS, "QMCS", kQmcs, nullptr, 1, CS_SET_UNICODE, kAny},
    {CS_UNICODE, "UTF-16LE", kUnicode, nullptr, 2, CS_SET_UNICODE, kAny},
    {CS_UTF8, "UTF-8", kUtf8, nullptr, 1, CS_SET_UNICODE, kAny},
    {CS_UTF7, "UTF-7", kUtf7, "UTF-7", 1, CS_SET_UNICODE, kAny},
    {CS_US_ASCII, "US-ASCII", kAscii, "US-ASCII", 1, 0, kAny},
    {32, "ISO-8859-1", k8859_1, "ISO-8859-1", 1, 0, kAny},
    {33, "ISO-8859-2", k8859_2, "ibm-912_P100-1995", 1, 0, kAny},
    {34, "ISO-8859-3", k8859_3, "ibm-913_P100-2000", 1, 0, kAny},
    {35, "ISO-8859-4", k8859_4, "ibm-914_P100-1995", 1, 0, kAny},
    {36, "ISO-8859-5", k8859_5, "ibm-915_P100-1995", 1, 0, kAny},
    {37, "ISO-8859-6", k8859_6, "ibm-1089_P100-1995", 1, 0, kAny},
    {38, "ISO-8859-7", k8859_7, "ibm-9005_X110-2007", 1, 0, kAny},
    {39, "ISO-8859-8", k8859_8, "ibm-5012_P100-1999", 1, 0, kAny},
    {40, "ISO-8859-9", k8859_9, "ibm-920_P100-1995", 1, 0, kAny},
    {CS_ISO_8859_10, "ISO-8859-10", k8859_10, "iso-8859_10-1998", 1, 0, kAny},
    {CS_ISO_8859_11, "ISO-8859-11", k8859_11, "iso-8859_11-2001", 1, 0, kAny},
    {CS_ISO_8859_13, "ISO-8859-13", k8859_13, "ibm-921_P100-1995", 1, 0, kAny},
    {CS_ISO_8859_14, "ISO-8859-14", k8859_14, "iso-8859_14-1998", 1, 0, kAny},
    {CS_ISO_8859_15, "ISO-8859-15", k8859_15, "ibm-923_P100-1998", 1, 0, kAny},
    {80, "windows-1250", k1250, "ibm-5346_P100-1998", 1, 0, kAny},
    {81, "windows-1251", k1251, "ibm-5347_P100-1998", 1, 0, kAny},
    {82, "windows-1252", k1252, "ibm-5348_P100-1997", 1, 0, kAny},
    {83, "windows-1253", k1253, "ibm-5349_P100-1998", 1, 0, kAny},
    {84, "windows-1254", k1254, "ibm-5350_P100-1998", 1, 0, kAny},
    {85, "windows-1255", k1255, "ibm-9447_P100-2002", 1, 0, kAny},
    {86, "windows-1256", k1256, "ibm-9448_X100-2005", 1, 0, kAny},
    {CS_WINDOWS_1257, "windows-1257", k1257, "ibm-9449_P100-2002", 1, 0, kAny},
    {CS_WINDOWS_1258, "windows-1258", k1258, "ibm-5354_P100-1998", 1, 0, kAny},
    {CS_WINDOWS_874, "windows-874", k874, "windows-874-2000", 1, 0, kAny},
    {CS_TIS_620, "TIS-620", kTis620, "windows-874-2000", 1, 0, kAny},
    {CS_KOI8_R, "KOI8-R", kKoi8r, "ibm-878_P100-1996", 1, 0, kAny},
    {CS_MACINTOSH, "macintosh", kMac, "macos-0_2-10.2", 1, 0, kAny},
    // Mail labelled Shift_JIS comes from Windows clients: decode it as CP932.
    {CS_SHIFT_JIS, "Shift_JIS", kSjis, "ibm-943_P15A-2003", 1, 0, QMCSScript::Japanese},
    {CS_EUC_JP, "EUC-JP", kEucjp, "euc-jp-2007", 1, 0, QMCSScript::Japanese},
    {CS_ISO_2022_JP, "ISO-2022-JP", kIso2022jp, "ISO_2022,locale=ja,version=0", 1, 0,
     QMCSScript::Japanese},
    {CS_BIG5, "Big5", kBig5, "windows-950-2000", 1, 0, QMCSScript::TraditionalChinese},
    {CS_EUC_TW, "EUC-TW", kEuctw, "euc-tw-2014", 1, 0, QMCSScript::TraditionalChinese},
    {CS_GBK, "GBK", kGbk, "windows-936-2000", 1, CS_SET_NO_TABLE, QMCSScript::SimplifiedChinese},
    // Mail labelled GB2312 is often GBK; GB18030 is the superset that decodes both.
    {CS_GB2312, "GB2312", kGb2312, "ibm-1383_P110-1999", 1, 0, QMCSScript::SimplifiedChinese},
    {CS_HZ_GB_2312, "HZ-GB-2312", kHz, "HZ", 1, 0, QMCSScript::SimplifiedChinese},
    {CS_GB18030, "GB18030", kGb18030, "gb18030", 1, CS_SET_UNICODE,
     QMCSScript::SimplifiedChinese},
};
// Taken from the array itself, so a new row reaches the lookups and the public enumeration without
// a second edit.
constexpr std::size_t kSetCount = std::size(kSets);

// Charset labels are case-insensitive, so "LATIN1" finds "latin1". Nothing is trimmed: a label
// with blanks or quotes around it does not match.
bool SameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

// The result points into the constant table, so it stays valid for the life of the process and
// must not be freed. An unknown id gives null, which callers have to test.
const CSSETINFO* CSFindSet(u16 set) {
  for (std::size_t i = 0; i < kSetCount; ++i) {
    if (kSets[i].id == set) return &kSets[i];
  }
  return nullptr;
}

u32 CSSetCount() { return kSetCount; }

// The index is a position in the table, not a set id: index 5 gives ISO-8859-1, whose id is 32.
// Valid indexes run from 0 to CSSetCount() - 1, and anything above gives null, so a caller can
// also loop until null.
const CSSETINFO* CSSetAt(u32 index) { return index < kSetCount ? &kSets[index] : nullptr; }

// Tries the MIME name of a row, then its aliases, before going on to the next row. "L1" passes the
// first five rows, fails against "ISO-8859-1", matches that row's third alias and gives 32. On
// failure *retset keeps its old value.
QSTATUS CSSetByName(const char* name, u16* retset) {
  if (name == nullptr || retset == nullptr) return ERR_BAD_ARGUMENT;
  for (std::size_t i = 0; i < kSetCount; ++i) {
    const CSSETINFO& set = kSets[i];
    bool match = SameName(set.name, name);
    // Testing !match first skips the aliases when the MIME name has already matched and ends the
    // walk at the first hit.
    for (const char* const* alias = set.aliases; !match && *alias != nullptr; ++alias) {
      match = SameName(*alias, name);
    }
    if (match) {
      *retset = set.id;
      return NOERROR;
    }
  }
  return ERR_CHARSET_UNKNOWN;
}

// An unknown set counts as having a one-byte terminator instead of being an error, so
// CSStringLength treats its text as a plain byte string.
u16 CSTerminatorSize(u16 set) {
  const CSSETINFO* info = CSFindSet(set);
  return info != nullptr ? info->terminator_size : 1;
}

// The length includes the terminator: "abc" gives 4 in a one-byte set, and the UTF-16LE bytes 41
// 00 00 00 also give 4.
QSTATUS CSStringLength(u16 set, const void* text, u32 max_bytes, u32* retbytes) {
  if (text == nullptr || retbytes == nullptr) return ERR_BAD_ARGUMENT;
  const auto* bytes = static_cast<const unsigned char*>(text);
  if (CSTerminatorSize(set) == 2) {
    // Stepping by two accepts a zero pair only on a unit boundary: in 41 00 00 42 the middle two
    // bytes are zero but belong to different units. The test for max_bytes >= 2 comes first
    // because the unsigned max_bytes - 2 would wrap for 0 or 1. With an odd limit the last byte is
    // not looked at.
    for (u32 i = 0; max_bytes >= 2 && i <= max_bytes - 2; i += 2) {
      if (bytes[i] == 0 && bytes[i + 1] == 0) {
        *retbytes = i + 2;
        return NOERROR;
      }
    }
  } else {
    // Has to come before the memchr below, which would take the marker for a real length. Without
    // a bound, the text must contain a NUL.
    if (max_bytes == CS_NUL_TERMINATED) {
      *retbytes = static_cast<u32>(std::strlen(static_cast<const char*>(text)) + 1);
      return NOERROR;
    }
    // A max_bytes of 0 finds nothing and ends as unterminated with a length of 0.
    if (const void* nul = std::memchr(bytes, 0, max_bytes); nul != nullptr) {
      *retbytes = static_cast<u32>(static_cast<const unsigned char*>(nul) - bytes + 1);
      return NOERROR;
    }
  }
  *retbytes = max_bytes;
  // The caller gets the length along with the error: all max_bytes bytes were given and no
  // terminator was found among them, so the text can still be used as counted text.
  return ERR_CHARSET_UNTERMINATED;
}
