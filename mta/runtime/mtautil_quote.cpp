// Quoting and unquoting of RFC 822 local parts and phrases.
#include <cstring>

#include "mta/runtime/mtautil.h"

namespace {

// Membership in a character set; the terminator is never a member.
bool InSet(const char* set, char c) { return c != '\0' && MTAUtilStrChr(set, c) != nullptr; }

bool HoldsAnyOf(const char* text, const char* set) {
  if (set == nullptr) return false;
  for (; *text != '\0'; ++text)
    if (InSet(set, *text)) return true;
  return false;
}

// Copies len bytes and a NUL; out may overlap text. False (out emptied) when it does not fit.
bool CopyOut(const char* text, std::size_t len, char* out, std::size_t outsize) {
  if (outsize == 0) return false;
  if (len + 1 > outsize) {
    out[0] = '\0';
    return false;
  }
  std::memmove(out, text, len);
  out[len] = '\0';
  return true;
}

}  // namespace

int ASQuoteIfSpecial(const char* text, const char* specials, char quote, char* out,
                     std::size_t outsize) {
  if (text == nullptr || out == nullptr) return 0;
  const std::size_t len = std::strlen(text);
  if (len > AS_QUOTE_MAX_TEXT || quote == '\0' || !HoldsAnyOf(text, specials) ||
      MTAUtilStrChr(text, quote) != nullptr)
    return CopyOut(text, len, out, outsize) ? 1 : 0;
  if (len + 3 > outsize) {
    if (outsize > 0) out[0] = '\0';
    return 0;
  }
  std::memmove(out + 1, text, len);
  out[0] = quote;
  out[len + 1] = quote;
  out[len + 2] = '\0';
  return 1;
}

int ASStripRedundantQuotes(const char* text, const char* first_set, const char* second_set,
                           char marker, char quote, char* out, std::size_t outsize) {
  if (text == nullptr || out == nullptr) return 0;
  const std::size_t len = std::strlen(text);
  if (len > AS_QUOTE_MAX_TEXT || quote == '\0' || MTAUtilStrChr(text, quote) == nullptr ||
      !HoldsAnyOf(text, first_set))
    return CopyOut(text, len, out, outsize) ? 1 : 0;
  if (len + 1 > outsize) {
    if (outsize > 0) out[0] = '\0';
    return 0;
  }
  // Bytes outside both sets are judged as the marker, so a caller's marker may itself
  // belong to a set.
  auto judged = [&](char c) {
    return (c == quote || InSet(first_set, c) || InSet(second_set, c)) ? c : marker;
  };
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < len) {
    if (text[i] != quote) {
      out[w++] = text[i++];
      continue;
    }
    std::size_t close = i + 1;
    while (close < len && text[close] != quote) ++close;
    if (close == len) {  // no closing quote: the rest stays as it is
      while (i < len) out[w++] = text[i++];
      break;
    }
    bool first = false;
    bool second = false;
    for (std::size_t k = i + 1; k < close; ++k) {
      const char c = judged(text[k]);
      first = first || InSet(first_set, c);
      second = second || InSet(second_set, c);
    }
    const bool keep = second || !first;
    // Writes never pass the reading position, so out may be text itself.
    if (keep) out[w++] = text[i];
    for (std::size_t k = i + 1; k < close; ++k) out[w++] = text[k];
    if (keep) out[w++] = text[close];
    i = close + 1;
  }
  out[w] = '\0';
  return 1;
}
