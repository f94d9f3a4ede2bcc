// Text services on QMCS text through ICU's character properties, line breaking and case
// folding: each QMCS character is decoded, asked about, and (for case mapping) written back
// into its own group where the group holds the result.
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstring>
#include <memory>
#include <new>

#include "platform/charset/charset.h"
#include "platform/charset/qmcs_internal.h"
#include "platform/charset/unicode_text.h"

namespace {

// Answers questions about QMCS text (character class, column width, line breaks, case, order) by
// turning it into Unicode and asking ICU. The public calls check arguments, settle the length with
// TextLength and then step through the text with DecodeChar. Line breaking and comparison need the
// whole text as UTF-16, which Decode builds, with byte offsets where results must point back into
// the QMCS text. ICU takes lengths as int32_t, hence this limit on the decoded text. Calls that
// build strings or vectors turn bad_alloc into ERR_NO_MEMORY.
constexpr std::size_t kMaxIcuUnits = 0x7FFFFFFF;

const unsigned char* Bytes(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

// A counted text also ends at its first NUL, so "ab", NUL, "c" with len 4 has length 2.
std::size_t TextLength(const char* text, u32 len) {
  if (text == nullptr) return 0;
  if (len == CS_NUL_TERMINATED) return std::strlen(text);
  const void* nul = std::memchr(text, 0, len);
  return nul != nullptr ? static_cast<const char*>(nul) - text : len;
}

// The classes are independent bits and may combine: 'A' is letter and upper, TAB is space and
// control. Digits are decimal digits of any script, and symbols such as '+' count as punctuation.
u16 ClassOf(char32_t c) {
  const UChar32 u = static_cast<UChar32>(c);
  u16 classes = 0;
  if (u_isUAlphabetic(u)) classes |= CS_CLASS_LETTER;
  if (u_isdigit(u)) classes |= CS_CLASS_DIGIT;
  if (u_isUWhiteSpace(u)) classes |= CS_CLASS_SPACE;
  const int32_t mask = U_GET_GC_MASK(u);
  if ((mask & (U_GC_P_MASK | U_GC_S_MASK)) != 0) classes |= CS_CLASS_PUNCT;
  if (u_isUUppercase(u)) classes |= CS_CLASS_UPPER;
  if (u_isULowercase(u)) classes |= CS_CLASS_LOWER;
  if ((mask & U_GC_CC_MASK) != 0) classes |= CS_CLASS_CONTROL;
  return classes;
}

// Gives terminal-style columns: 0 for controls, format characters and combining marks, 2 for East
// Asian wide and fullwidth characters, 1 for the rest, including those of ambiguous width.
u32 WidthOf(char32_t c) {
  const UChar32 u = static_cast<UChar32>(c);
  const int32_t mask = U_GET_GC_MASK(u);
  if ((mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_MN_MASK | U_GC_ME_MASK | U_GC_ZL_MASK |
               U_GC_ZP_MASK)) != 0) {
    return 0;
  }
  // The leading consonant already counts 2, so a syllable spelled as separate jamo takes 2 columns
  // in all.
  if (u >= 0x1160 && u <= 0x11FF) return 0;  // Hangul medial vowels and final consonants join
  const int32_t width = u_getIntPropertyValue(u, UCHAR_EAST_ASIAN_WIDTH);
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

// The UTF-16 text of QMCS text and, for every unit, the byte offset of its character.
QSTATUS Decode(const char* qmcs, std::size_t n, std::u16string* units,
              std::vector<u32>* offsets) {
  for (std::size_t pos = 0; pos < n;) {
    char32_t c = 0;
    bool bad = false;
    const std::size_t step = qmcs::DecodeChar(Bytes(qmcs) + pos, n - pos, &c, &bad);
    const std::size_t before = units->size();
    charset::AppendUTF16(units, c);
    if (offsets != nullptr) {
      // A character outside the BMP adds two units, and both get the offset of its first byte.
      // Every unit index thus maps back to a character start.
      offsets->insert(offsets->end(), units->size() - before, static_cast<u32>(pos));
    }
    pos += step;
  }
  return units->size() > kMaxIcuUnits ? ERR_CHARSET_TOO_LONG : NOERROR;
}

// Turns country-language into ICU's form: "USen" becomes "en_US". The bit operations change case
// correctly for ASCII letters alone, and they are not checked here. Any other length gives "",
// ICU's root locale.
std::string IcuLocale(const char* locale) {
  if (locale == nullptr || std::strlen(locale) != 4) return "";
  std::string name;
  name += static_cast<char>(locale[2] | 0x20);
  name += static_cast<char>(locale[3] | 0x20);
  name += '_';
  name += static_cast<char>(locale[0] & ~0x20);
  name += static_cast<char>(locale[1] & ~0x20);
  return name;
}

struct BreakCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

QSTATUS FindBreaks(const char* qmcs, std::size_t n, const char* locale,
                  std::vector<CSBREAK>* retbreaks) {
  std::u16string units;
  std::vector<u32> offsets;
  if (QSTATUS status = Decode(qmcs, n, &units, &offsets); status != NOERROR) return status;
  // Empty text has no breaks, so no iterator is opened for it.
  if (units.empty()) return NOERROR;
  UErrorCode error = U_ZERO_ERROR;
  const std::string icu_locale = IcuLocale(locale);
  // The iterator refers to the buffer of units without copying it. units must stay unchanged while
  // it is in use and is declared earlier so that it is destroyed later.
  std::unique_ptr<UBreakIterator, BreakCloser> iterator(
      ubrk_open(UBRK_LINE, icu_locale.c_str(), reinterpret_cast<const UChar*>(units.data()),
                static_cast<int32_t>(units.size()), &error));
  if (U_FAILURE(error)) return ERR_CHARSET_CONVERTER;
  // Starting after 0 and stopping before the end leaves out the two boundaries that any text has.
  // For "ab cd" the boundaries are 3 and 5, and just 3 is reported.
  for (int32_t boundary = ubrk_following(iterator.get(), 0);
       boundary != UBRK_DONE && static_cast<std::size_t>(boundary) < units.size();
       boundary = ubrk_next(iterator.get())) {
    const int32_t rule = ubrk_getRuleStatus(iterator.get());
    // The status range tells breaks forced by a character such as a line feed from places where a
    // line merely may be broken.
    const QBOOL hard = rule >= UBRK_LINE_HARD && rule < UBRK_LINE_HARD_LIMIT;
    retbreaks->push_back({offsets[boundary], hard});
  }
  return NOERROR;
}

// The group a character was written in, or -1 (ASCII, catch-all).
int GroupOfChar(unsigned char first, std::size_t step) {
  // A single byte from 0x80 up belongs to the single-byte group, while an ASCII byte has none.
  // Longer forms are told apart by their lead byte.
  if (step == 1) return first >= 0x80 ? qmcs::kGroupSingle : -1;
  return qmcs::GroupOfLead(first);
}

// Uses ICU's one-to-one mappings, so the number of characters stays the same: "ß" has no single
// uppercase letter here and is kept. The byte length can still change.
QSTATUS MapCase(const char* qmcs, std::size_t n, u16 mode, std::string* retout) {
  retout->reserve(n);
  for (std::size_t pos = 0; pos < n;) {
    char32_t c = 0;
    bool bad = false;
    const std::size_t step = qmcs::DecodeChar(Bytes(qmcs) + pos, n - pos, &c, &bad);
    const UChar32 mapped = mode == CS_CASE_UPPER ? u_toupper(static_cast<UChar32>(c))
                                                 : u_tolower(static_cast<UChar32>(c));
    // Malformed bytes are copied as they are, so mapping case does not replace them with U+FFFD.
    if (bad || mapped == static_cast<UChar32>(c)) {
      retout->append(qmcs + pos, step);
    } else {
      qmcs::WritePreferring(retout, GroupOfChar(Bytes(qmcs)[pos], step),
                            static_cast<char32_t>(mapped));
    }
    pos += step;
  }
  return NOERROR;
}

}  // namespace

QSTATUS CSCharClass(const char* qmcs, u32 len, u32 pos, u16* retclass, u32* retlength) {
  if (qmcs == nullptr || retclass == nullptr) return ERR_BAD_ARGUMENT;
  const std::size_t n = TextLength(qmcs, len);
  *retclass = 0;
  if (retlength != nullptr) *retlength = 0;
  // The end of the text is no error: class 0 and length 0 tell a caller who steps by *retlength to
  // stop.
  if (pos >= n) return NOERROR;
  char32_t c = 0;
  bool bad = false;
  const std::size_t step = qmcs::DecodeChar(Bytes(qmcs) + pos, n - pos, &c, &bad);
  *retclass = ClassOf(c);
  if (WidthOf(c) == 2) *retclass |= CS_CLASS_WIDE;
  if (retlength != nullptr) *retlength = static_cast<u32>(step);
  return NOERROR;
}

// Here count is the exact number of units, and a NUL does not end the text. *retunits is 2 for a
// surrogate pair, so adding it to pos reaches the next character.
QSTATUS CSUnicodeCharClass(const char16_t* units, u32 count, u32 pos, u16* retclass,
                          u32* retunits) {
  if (units == nullptr || retclass == nullptr) return ERR_BAD_ARGUMENT;
  *retclass = 0;
  if (retunits != nullptr) *retunits = 0;
  if (pos >= count) return NOERROR;
  std::size_t next = pos;
  bool bad = false;
  const char32_t c = charset::NextUTF16(units, count, &next, &bad);
  *retclass = ClassOf(c);
  if (WidthOf(c) == 2) *retclass |= CS_CLASS_WIDE;
  if (retunits != nullptr) *retunits = static_cast<u32>(next - pos);
  return NOERROR;
}

QSTATUS CSDisplayWidth(const char* qmcs, u32 len, u32* retcolumns) {
  // A null text is accepted with length 0 and then has width 0.
  if ((qmcs == nullptr && len != 0) || retcolumns == nullptr) return ERR_BAD_ARGUMENT;
  const std::size_t n = TextLength(qmcs, len);
  u32 columns = 0;
  for (std::size_t pos = 0; pos < n;) {
    char32_t c = 0;
    bool bad = false;
    pos += qmcs::DecodeChar(Bytes(qmcs) + pos, n - pos, &c, &bad);
    columns += WidthOf(c);
  }
  *retcolumns = columns;
  return NOERROR;
}

QSTATUS CSLineBreaks(const char* qmcs, u32 len, const char* locale,
                    std::vector<CSBREAK>* retbreaks) {
  if ((qmcs == nullptr && len != 0) || retbreaks == nullptr) return ERR_BAD_ARGUMENT;
  retbreaks->clear();
  try {
    QSTATUS status = FindBreaks(qmcs, TextLength(qmcs, len), locale, retbreaks);
    // Breaks gathered before a failure are dropped, so the caller never sees a partial list.
    if (status != NOERROR) retbreaks->clear();
    return status;
  } catch (const std::bad_alloc&) {
    retbreaks->clear();
    return ERR_NO_MEMORY;
  }
}

// qmcs must not point into *retout, which is emptied before the text is read.
QSTATUS CSCaseMap(const char* qmcs, u32 len, u16 mode, std::string* retout) {
  if ((qmcs == nullptr && len != 0) || retout == nullptr ||
      (mode != CS_CASE_UPPER && mode != CS_CASE_LOWER)) {
    return ERR_BAD_ARGUMENT;
  }
  retout->clear();
  try {
    return MapCase(qmcs, TextLength(qmcs, len), mode, retout);
  } catch (const std::bad_alloc&) {
    retout->clear();
    return ERR_NO_MEMORY;
  }
}

QSTATUS CSCompareNoCase(const char* a, u32 alen, const char* b, u32 blen, int* retorder) {
  if ((a == nullptr && alen != 0) || (b == nullptr && blen != 0) || retorder == nullptr) {
    return ERR_BAD_ARGUMENT;
  }
  try {
    std::u16string ua, ub;
    if (QSTATUS status = Decode(a, TextLength(a, alen), &ua, nullptr); status != NOERROR) {
      return status;
    }
    if (QSTATUS status = Decode(b, TextLength(b, blen), &ub, nullptr); status != NOERROR) {
      return status;
    }
    UErrorCode error = U_ZERO_ERROR;
    // Full case folding makes "STRASSE" equal to "straße". Code point order puts characters
    // outside the BMP after all others; plain unit order would place their surrogates before
    // U+E000. Nothing is normalized, so "é" as one character differs from "e" with a combining
    // accent.
    const int32_t order = u_strCaseCompare(
        reinterpret_cast<const UChar*>(ua.data()), static_cast<int32_t>(ua.size()),
        reinterpret_cast<const UChar*>(ub.data()), static_cast<int32_t>(ub.size()),
        U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &error);
    if (U_FAILURE(error)) return ERR_CHARSET_CONVERTER;
    *retorder = order < 0 ? -1 : order > 0 ? 1 : 0;
    return NOERROR;
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
}
