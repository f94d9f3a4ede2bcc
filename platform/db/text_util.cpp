// Small text helpers: ASCII case, item-name checks, bounded copies.
#include <algorithm>
#include <cstring>

#include "platform/db/db_internal.h"

namespace qdb {

// Only the bytes A to Z change. Digits, punctuation and the bytes of multi-byte characters pass
// through, whatever the locale.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds byte by byte as LowerAscii does, but without allocating a copy of either text.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

QSTATUS CheckItemName(const char* name, const char* where) {
  // A null name counts as length 0 and so fails like an empty one.
  std::size_t n = name == nullptr ? 0 : std::strlen(name);
  if (n == 0 || n > QDB_MAX_ITEM_NAME) {
    return Fail(ERR_ITEM_NAME, where, "item name empty or over 255 bytes");
  }
  return NOERROR;
}

u32 CopyBounded(std::string_view text, char* buf, u32 bufsize) {
  // One byte is kept for the terminating NUL, so bufsize must be at least 1. With bufsize 8, a
  // 10-byte text yields 7 bytes, a NUL at buf[7] and the result 7.
  std::size_t n = std::min<std::size_t>(text.size(), bufsize - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
  return static_cast<u32>(n);
}

}  // namespace qdb
