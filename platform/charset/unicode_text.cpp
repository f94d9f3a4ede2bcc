// UTF-8 and UTF-16 reading and writing with substitution of ill-formed input.
#include "platform/charset/unicode_text.h"

namespace charset {

// The lead byte sets the number of trail bytes and the range allowed for the first of them. It is
// consumed even when ill-formed, so a caller's loop always advances. *bad is set but never cleared
// here, so one flag can cover a whole text.
char32_t NextUTF8(const unsigned char* s, std::size_t n, std::size_t* i, bool* bad) {
  const unsigned char lead = s[(*i)++];
  if (lead < 0x80) return lead;
  int trail_count = 0;
  char32_t c = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the first trail byte
  // C0 and C1 could only start overlong forms, so they fall to the last branch with stray trail
  // bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail_count = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail_count = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail_count = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    *bad = true;
    return kReplacement;
  }
  for (int k = 0; k < trail_count; ++k) {
    // The offending byte stays unread and the next call takes it as a lead: E2 82 41 gives one
    // U+FFFD, then 'A'.
    if (*i >= n || s[*i] < low || s[*i] > high) {
      *bad = true;
      return kReplacement;
    }
    c = (c << 6) | (s[(*i)++] & 0x3F);
    // Only the first trail byte has a narrowed range.
    low = 0x80;
    high = 0xBF;
  }
  return c;
}

char32_t NextUTF16(const char16_t* s, std::size_t n, std::size_t* i, bool* bad) {
  const char32_t unit = s[(*i)++];
  if (!IsSurrogate(unit)) return unit;
  // After an unpaired high surrogate the following unit is left for the next call.
  if (IsHighSurrogate(unit) && *i < n && IsLowSurrogate(s[*i])) {
    const char32_t low = s[(*i)++];
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
    return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  *bad = true;
  return kReplacement;
}

void AppendUTF8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out->append(bytes, 2);
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC.
    const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out->append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (c >> 18)),
                          static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (c & 0x3F))};
    out->append(bytes, 4);
  }
}

void AppendUTF16(std::u16string* out, char32_t c) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
  } else {
    // The remaining 20 bits split into two tens: U+1F600 leaves 0xF600, giving D83D DE00.
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// The terminator is not counted; a surrogate pair counts as two.
std::size_t UTF16Length(const char16_t* s) {
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace charset
