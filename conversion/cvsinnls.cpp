// Character classes, word steps and sentence steps on the converters' set-160 text, from the
// platform's Unicode character classes.
#include <cstring>
#include <string>

#include "conversion/cvsinbound.h"
#include "platform/charset/charset.h"

namespace {

u16 PlatformClass(const char16_t* text, u32 count, u32 pos) {
  u16 classes = 0;
  CSUnicodeCharClass(text, count, pos, &classes, nullptr);
  return classes;
}

// The classes of the first 256 code points, asked once: the line and word steps ask for
// nearly every unit of a text, and a Latin text is almost all of them. A unit's class
// depends on that unit alone below 0x100 (no surrogate is there), so the answers are the
// platform's own.
struct LatinClasses {
  u16 classes[0x100];
  LatinClasses() {
    for (u32 c = 0; c < 0x100; ++c) {
      const char16_t unit = static_cast<char16_t>(c);
      classes[c] = PlatformClass(&unit, 1, 0);
    }
  }
};

const u16* LatinTable() {
  static const LatinClasses latin;
  return latin.classes;
}

// The loops below take the table once and look units up in it without a call per unit.
inline u16 ClassIn(const u16* latin, const char16_t* text, u32 count, u32 pos) {
  if (pos >= count) return 0;
  const char16_t unit = text[pos];
  return unit < 0x100 ? latin[unit] : PlatformClass(text, count, pos);
}

inline bool BlankIn(const u16* latin, const char16_t* text, u32 count, u32 pos) {
  return pos < count && text[pos] != 0 && (ClassIn(latin, text, count, pos) & CS_CLASS_SPACE) != 0;
}

u16 ClassAt(const char16_t* text, u32 count, u32 pos) {
  if (text == nullptr) return 0;
  return ClassIn(LatinTable(), text, count, pos);
}

bool IsWordUnit(u16 classes) {
  return (classes & (CS_CLASS_LETTER | CS_CLASS_DIGIT)) != 0 && (classes & CS_CLASS_WIDE) == 0;
}

// Characters that end a sentence, and those that may stand between it and the blanks.
bool EndsSentence(char16_t c) {
  return c == u'.' || c == u'!' || c == u'?' || c == u'\u3002' || c == u'\uFF01' ||
         c == u'\uFF1F' || c == u'\uFF0E';
}
bool ClosesSentence(char16_t c) {
  return c == u'"' || c == u'\'' || c == u')' || c == u']' || c == u'\u201D' || c == u'\u2019' ||
         c == u'\u300D' || c == u'\u300F' || c == u'\uFF09';
}
bool IsWide(char16_t c) { return c >= 0x3000 && c <= 0xFFEF; }

// Whether the last word boundary of a text of units below 0x100 can be found from its end: no
// such unit is both a word unit and a blank, and NUL is no word unit. A word run then never
// takes a blank in, and a blank skip never takes a word unit.
bool LatinBreaksFromTheEnd() {
  static const bool ok = [] {
    const u16* latin = LatinTable();
    if (IsWordUnit(latin[0])) return false;
    for (u32 c = 1; c < 0x100; ++c) {
      if (IsWordUnit(latin[c]) && (latin[c] & CS_CLASS_SPACE) != 0) return false;
    }
    return true;
  }();
  return ok;
}

bool BelowLatinEnd(const char16_t* text, u32 from, u32 limit) {
  u32 high = 0;
  for (u32 i = from; i < limit; ++i) high |= text[i] >> 8;
  return high == 0;
}

}  // namespace

bool cvsNlsIsPunct(const char16_t* text, u32 count, u32 pos) {
  return (ClassAt(text, count, pos) & CS_CLASS_PUNCT) != 0;
}

bool cvsNlsIsAlnum(const char16_t* text, u32 count, u32 pos) {
  return (ClassAt(text, count, pos) & (CS_CLASS_LETTER | CS_CLASS_DIGIT)) != 0;
}

bool cvsNlsIsBlankUnit(const char16_t* text, u32 count, u32 pos) {
  return text != nullptr && BlankIn(LatinTable(), text, count, pos);
}

const u16* cvsNlsLatinClasses() { return LatinTable(); }

u32 cvsNlsUnits(const char16_t* text, u32 count, u32 pos) {
  if (text == nullptr || pos >= count) return 0;
  if (text[pos] >= 0xD800 && text[pos] <= 0xDBFF && pos + 1 < count && text[pos + 1] >= 0xDC00 &&
      text[pos + 1] <= 0xDFFF) {
    return 2;
  }
  return 1;
}

u16 cvsNlsNextBreak(const char16_t* text, u32 limit, u32* pos) {
  if (text == nullptr || pos == nullptr) return NLS_BAD_ARGUMENT;
  u32 at = *pos;
  if (at >= limit) return NLS_FIXED_UNITS;
  const u16* latin = LatinTable();
  const u16 first = ClassIn(latin, text, limit, at);
  if (text[at] == 0 || (first & CS_CLASS_SPACE) == 0) {
    if (IsWordUnit(first)) {
      while (at < limit && text[at] != 0 && IsWordUnit(ClassIn(latin, text, limit, at))) {
        at += text[at] < 0xD800 ? 1 : cvsNlsUnits(text, limit, at);
      }
    } else {
      at += cvsNlsUnits(text, limit, at);
    }
  }
  while (BlankIn(latin, text, limit, at)) ++at;
  if (at >= limit) return NLS_FIXED_UNITS;
  *pos = at;
  return NLS_OK;
}

u16 cvsNlsNextSentence(const char16_t* text, u32 limit, u32* pos) {
  if (text == nullptr || pos == nullptr) return NLS_BAD_ARGUMENT;
  u32 at = *pos;
  while (at < limit) {
    const char16_t c = text[at++];
    if (!EndsSentence(c)) continue;
    while (at < limit && (EndsSentence(text[at]) || ClosesSentence(text[at]))) ++at;
    const u32 after_mark = at;
    const u16* latin = LatinTable();
    while (BlankIn(latin, text, limit, at)) ++at;
    // A full stop in "3.14" or "e.g." is no end; a wide full stop needs no blank.
    if (at < limit && (at > after_mark || IsWide(c))) {
      *pos = at;
      return NLS_OK;
    }
  }
  *pos = limit;
  return NLS_OK;
}

u32 cvsNlsLastBreak(const char16_t* text, u32 limit) {
  if (text == nullptr) return 0;
  const u16* latin = LatinTable();
  u32 pos = 0;
  while (BlankIn(latin, text, limit, pos)) ++pos;
  if (cvsShortcuts() && pos < limit && LatinBreaksFromTheEnd() &&
      BelowLatinEnd(text, pos, limit)) {
    // A boundary is a unit that is no blank and does not go on a word run: found from the
    // end, without the steps from the start.
    for (u32 p = limit - 1; p > pos; --p) {
      const u16 classes = latin[text[p]];
      if (text[p] != 0 && (classes & CS_CLASS_SPACE) != 0) continue;
      if (!IsWordUnit(classes) || !IsWordUnit(latin[text[p - 1]])) return p;
    }
    return 0;
  }
  u32 last = 0;
  while (cvsNlsNextBreak(text, limit, &pos) == NLS_OK) last = pos;
  return last;
}

u32 cvsNlsLastBreakBytes(const u8* text, u32 limit) {
  if (text == nullptr) return 0;
  const u16* latin = LatinTable();
  u32 pos = 0;
  while (pos < limit && text[pos] != 0 && (latin[text[pos]] & CS_CLASS_SPACE) != 0) ++pos;
  if (cvsShortcuts() && pos < limit && LatinBreaksFromTheEnd()) {
    for (u32 p = limit - 1; p > pos; --p) {
      const u16 classes = latin[text[p]];
      if (text[p] != 0 && (classes & CS_CLASS_SPACE) != 0) continue;
      if (!IsWordUnit(classes) || !IsWordUnit(latin[text[p - 1]])) return p;
    }
    return 0;
  }
  const std::u16string units(text, text + limit);
  return cvsNlsLastBreak(units.data(), limit);
}

u32 cvsNlsFindUnit(const char16_t* text, u32 from, u32 limit, char16_t a, char16_t b) {
  constexpr u32 kBlock = 32;
  u32 at = from;
  for (; at + kBlock <= limit; at += kBlock) {
    char16_t block[kBlock];
    std::memcpy(block, text + at, sizeof block);
    u32 any = 0;
    for (u32 k = 0; k < kBlock; ++k) any |= static_cast<u32>((block[k] == a) | (block[k] == b));
    if (any != 0) break;
  }
  while (at < limit && text[at] != a && text[at] != b) ++at;
  return at;
}
