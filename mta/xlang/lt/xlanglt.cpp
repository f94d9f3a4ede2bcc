// The Western single-byte language plug-in (libxlanglt.so, code "lt"): ISO-8859-1 to -9,
// KOI8-R and Windows-1257, chosen for each piece of text by the characters it holds. Its one
// export is MTAi18nInit_lt.
//
// Settings (quillon.ini, read once when the plug-in is loaded; each a list of charset names,
// ',' between them, added as aliases of its charset):
//    SMTP_LT_ISO-8859-1= .. SMTP_LT_ISO-8859-9=   aliases of ISO-8859-1 .. ISO-8859-9
//    SMTP_LT_KOI8-R=                             aliases of KOI8-R
//    SMTP_LT_WINDOWS-1257=                       aliases of Windows-1257
#include <initializer_list>

#include "mta/xlang/lt/lt_internal.h"

namespace {

#define LT_ENTRY(name, index, id, cc, country, language) \
  { name, index, 1, 1, MTAI18N_BODY_QP, MTAI18N_HEADER_Q, id, cc, country, language, 31 }

const MTAI18NCHARSET kCharsets[] = {
    LT_ENTRY("ISO-8859-1", 0, 32, 1, "US", "en"),    LT_ENTRY("ISO-8859-2", 1, 33, 49, "DE", "de"),
    LT_ENTRY("ISO-8859-3", 2, 34, 90, "TR", "tr"),   LT_ENTRY("ISO-8859-4", 3, 35, 7, "LT", "lt"),
    LT_ENTRY("ISO-8859-5", 4, 36, 7, "RU", "ru"),    LT_ENTRY("ISO-8859-6", 5, 37, 20, "EG", "ar"),
    LT_ENTRY("ISO-8859-7", 6, 38, 30, "GR", "el"),   LT_ENTRY("ISO-8859-8", 7, 39, 972, "IL", "iw"),
    LT_ENTRY("ISO-8859-9", 8, 40, 90, "TR", "tr"),   LT_ENTRY("KOI8-R", 9, 3308, 7, "RU", "ru"),
    LT_ENTRY("Windows-1257", 10, 87, 7, "LT", "lt"),
};
#undef LT_ENTRY

const char* const kAliasVariables[] = {
    "SMTP_LT_ISO-8859-1", "SMTP_LT_ISO-8859-2", "SMTP_LT_ISO-8859-3",  "SMTP_LT_ISO-8859-4",
    "SMTP_LT_ISO-8859-5", "SMTP_LT_ISO-8859-6", "SMTP_LT_ISO-8859-7",  "SMTP_LT_ISO-8859-8",
    "SMTP_LT_ISO-8859-9", "SMTP_LT_KOI8-R",     "SMTP_LT_WINDOWS-1257"};

const XLANGINFO kInfo = {"lt", MTAI18N_KIND_RESIDENT, kCharsets, 11, kAliasVariables, false, false};

bool is_one_of(i32 d, std::initializer_list<i32> sets) {
  for (i32 s : sets) {
    if (d == s) return true;
  }
  return false;
}

// Masks the choice table names; any other goes by precedence.
i32 choose_listed(u32 m, i32 d) {
  switch (m) {
    case 0x1:
    case 0x40000:
    case 0x40001: return LT_ISO8859_1;
    case 0x2:
    case 0x10000:
    case 0x10002: return LT_ISO8859_2;
    case 0x8: return LT_ISO8859_4;
    case 0xA: return is_one_of(d, {LT_ISO8859_2, LT_ISO8859_4}) ? d : LT_ISO8859_2;
    // Cyrillic follows the default where both sets hold the text, and otherwise goes to the
    // one that does: KOI8-R lacks the Serbian, Macedonian and Ukrainian letters of ISO-8859-5.
    case 0x210:
    case 0x20000:
    case 0x20210: return is_one_of(d, {LT_ISO8859_5, LT_KOI8_R}) ? d : LT_KOI8_R;
    case 0x10:
    case 0x20010: return LT_ISO8859_5;
    case 0x200:
    case 0x20200: return LT_KOI8_R;
    case 0x20:
    case 0x400000:
    case 0x400020: return LT_ISO8859_6;
    case 0x40:
    case 0x80000:
    case 0x80040: return LT_ISO8859_7;
    case 0x80:
    case 0x200000:
    case 0x200080: return LT_ISO8859_8;
    case 0x100:
    case 0x100000:
    case 0x100100: return LT_ISO8859_9;
    case 0x102:
    case 0x110102: return is_one_of(d, {LT_ISO8859_2, LT_ISO8859_9}) ? d : LT_ISO8859_2;
    case 0x800000: return LT_WINDOWS_1257;
    case 0x800002: return is_one_of(d, {LT_ISO8859_2, LT_WINDOWS_1257}) ? d : LT_ISO8859_2;
    case 0x800008: return is_one_of(d, {LT_ISO8859_4, LT_WINDOWS_1257}) ? d : LT_ISO8859_4;
    case 0x80000A:
      return is_one_of(d, {LT_ISO8859_2, LT_ISO8859_4, LT_WINDOWS_1257}) ? d : LT_ISO8859_2;
    default: return LT_NONE;
  }
}

}  // namespace

i32 LtChoose(u32 mask, i32 default_index) {
  // ISO-8859-3 is never chosen for text another set can carry: its bit counts only when it is
  // the one set left.
  const u32 m = mask & ~LT_BIT_LATIN3;
  if (m == 0) return (mask & LT_BIT_LATIN3) != 0 ? LT_ISO8859_3 : LT_NONE;
  const i32 listed = choose_listed(m, default_index);
  if (listed != LT_NONE) return listed;
  if ((m & 0x1) != 0) return LT_ISO8859_1;
  if ((m & 0x2) != 0) return LT_ISO8859_2;
  if ((m & 0x8) != 0) return LT_ISO8859_4;
  if ((m & 0x100) != 0) return LT_ISO8859_9;
  if ((m & 0x800000) != 0) return LT_WINDOWS_1257;
  if ((m & 0x200) != 0) return LT_KOI8_R;
  if ((m & 0x10) != 0) return LT_ISO8859_5;
  if ((m & 0x20) != 0) return LT_ISO8859_6;
  if ((m & 0x40) != 0) return LT_ISO8859_7;
  if ((m & 0x80) != 0) return LT_ISO8859_8;
  return LT_ISO8859_1;
}

XLANG_EXPORT int MTAi18nInit_lt(MTAI18NSESSION* /*session*/, i32 slot_index, MTAI18NLANGDESC* desc,
                                MTAI18NSERVICES* services, const char* version) {
  const int rc = XLangInit(&kInfo, slot_index, desc, services, version);
  if (rc != MTAi18nE_Success) return rc;
  desc->detectBodyCharset = LtDetectBodyCharset;
  desc->detectTextCharset = LtDetectTextCharset;
  desc->scanFragment = LtScanFragment;
  desc->scanRun = LtScanRun;
  desc->encodedLength = LtEncodedLength;
  return MTAi18nE_Success;
}
