// Case-insensitive comparisons and ASCII case mapping.
#include <cctype>

#include "mta/runtime/mtautil.h"

namespace {

// Both comparison families settle nulls in one shared helper before they read a byte. MTAStricmp
// and MTAStrnicmp then fold case through the C locale, while the MTAUtil pair folds A to Z alone,
// so the two can disagree on bytes of 0x80 and above. Each byte is widened as unsigned, which
// keeps such bytes after the ASCII ones.
int LocaleLower(char c) { return std::tolower(static_cast<unsigned char>(c)); }

int AsciiLower(char c) { return static_cast<unsigned char>(MTAUtilToLower(c)); }

int Sign(int d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// Nulls first, two nulls equal; returns 2 when neither is null.
int CompareNulls(const char* a, const char* b) {
  if (a == nullptr) return b == nullptr ? 0 : -1;
  if (b == nullptr) return 1;
  // 2 lies outside the results -1, 0 and 1, so a caller can tell "go on" from a finished
  // comparison.
  return 2;
}

}  // namespace

int MTAStricmp(const char* a, const char* b) {
  const int nulls = CompareNulls(a, b);
  if (nulls != 2) return nulls;
  for (;; ++a, ++b) {
    const int ca = LocaleLower(*a);
    const int cb = LocaleLower(*b);
    if (ca != cb) return Sign(ca - cb);
    // The bytes are equal here, so one zero test covers the end of both texts.
    if (ca == 0) return 0;
  }
}

int MTAStrnicmp(const char* a, const char* b, std::size_t n) {
  const int nulls = CompareNulls(a, b);
  if (nulls != 2) return nulls;
  for (std::size_t i = 0; i < n; ++i) {
    const int ca = LocaleLower(a[i]);
    const int cb = LocaleLower(b[i]);
    if (ca != cb) return Sign(ca - cb);
    if (ca == 0) return 0;
  }
  return 0;
}

char MTAUtilToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

char MTAUtilToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int MTAUtilStrICmp(const char* a, const char* b) {
  const int nulls = CompareNulls(a, b);
  if (nulls != 2) return nulls;
  for (;; ++a, ++b) {
    if (*a == '\0') return *b == '\0' ? 0 : -1;
    if (*b == '\0') return 1;
    // The raw difference is returned: "a" against "C" gives 97 - 99 = -2.
    const int d = AsciiLower(*a) - AsciiLower(*b);
    if (d != 0) return d;
  }
}

int MTAUtilStrNICmp(const char* a, const char* b, u16 n) {
  const int nulls = CompareNulls(a, b);
  if (nulls != 2) return nulls;
  for (u16 i = 0; i < n; ++i) {
    if (a[i] == '\0') return b[i] == '\0' ? 0 : -1;
    if (b[i] == '\0') return 1;
    const int d = AsciiLower(a[i]) - AsciiLower(b[i]);
    if (d != 0) return Sign(d);
  }
  return 0;
}
