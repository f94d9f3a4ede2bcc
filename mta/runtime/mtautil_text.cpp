// In-place text helpers and the address and name tests.
#include <cctype>
#include <cstring>

#include "mta/runtime/mtautil.h"

// Small routines that check, copy or edit caller-owned memory and keep no state between calls.
// Null input is turned away first, giving 0, null, an untouched target or an empty field. Edits in
// place never lengthen a text, so the caller's buffer is large enough as it is. The hex pair is
// built in a local buffer and handed to the bounded copy, which decides the cut and the
// terminator.
int MTACheckUShort(std::int64_t value, u16* out) {
  if (out == nullptr || value < 0 || value > 0xFFFF) return 0;
  *out = static_cast<u16>(value);
  return 1;
}

int MTACopyArgs(const LogArg* source, LogArg* destination, u16 n) {
  if (source == nullptr || destination == nullptr) return 0;
  // n is not capped here, so both arrays must hold n entries.
  for (u16 i = 0; i < n; ++i) destination[i] = source[i];
  return 1;
}

std::size_t MTAUtilTrimSpaces(char* text) {
  if (text == nullptr) return 0;
  std::size_t len = std::strlen(text);
  while (len > 0 && static_cast<unsigned char>(text[len - 1]) <= 0x20) --len;
  std::size_t r = 0;
  while (r < len && text[r] == ' ') ++r;
  std::size_t w = 0;
  for (; r < len; ++r) {
    if (text[r] == ' ' && text[w - 1] == ' ') continue;  // w > 0: leading blanks are gone
    // w never passes r, so the text can be packed in place: "  a  b " becomes "a b" and 3 is
    // returned.
    text[w++] = text[r];
  }
  text[w] = '\0';
  return w;
}

const char* MTAUtilStrChr(const char* text, char c) {
  if (text == nullptr) return nullptr;
  for (; *text != '\0'; ++text)
    if (*text == c) return text;
  return nullptr;
}

char* MTAUtilStrChr(char* text, char c) {
  return const_cast<char*>(MTAUtilStrChr(static_cast<const char*>(text), c));
}

u16 MTAUtilReplaceChar(char* text, char from, char to) {
  if (text == nullptr || from == '\0') return 0;
  // The length is taken first so that replacing by NUL still visits the whole text.
  const std::size_t len = std::strlen(text);
  u16 count = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (text[i] != from) continue;
    text[i] = to;
    // The count stops at 0xFFFF while the replacing goes on to the end.
    if (count < 0xFFFF) ++count;
  }
  return count;
}

int MTAUtilIsIPAddress(const char* text) {
  if (text == nullptr) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  int dots = 0;
  int digits = 0;
  int value = 0;
  for (; *text != '\0'; ++text) {
    const char c = *text;
    if (c >= '0' && c <= '9') {
      // Three digits keep value at 999 or less, so it cannot overflow before the range test.
      if (++digits > 3) return 0;
      value = value * 10 + (c - '0');
    } else if (c == '.') {
      if (digits == 0 || value > 255 || ++dots > 3) return 0;
      digits = 0;
      value = 0;
    } else {
      return 0;
    }
  }
  // No dot follows the last group, so it is tested here; "10.0.0." fails with digits 0.
  return dots == 3 && digits > 0 && value <= 255 ? 1 : 0;
}

int MTAUtilIsCanonicalName(const char* name, u16 n) {
  if (name == nullptr) return 0;
  const std::size_t len = n == 0 ? std::strlen(name) : strnlen(name, n);
  if (len < 4 || MTAUtilStrNICmp(name, "CN=", 3) != 0) return 0;
  for (std::size_t i = 0; i + 1 < len; ++i) {
    if (name[i] != '/') continue;
    const char* part = name + i + 1;
    const std::size_t rest = len - i - 1;
    const char c = MTAUtilToUpper(part[0]);
    if (c != 'A' && c != 'P') continue;
    if (rest >= 2 && part[1] == '=') return 0;
    // rest keeps the match within the first n characters: "CN=x/ADMD=" with n = 9 leaves rest 4
    // and still passes.
    if (rest >= 5 && (MTAUtilStrNICmp(part, "ADMD=", 5) == 0 ||
                      MTAUtilStrNICmp(part, "PRMD=", 5) == 0))
      return 0;
  }
  return 1;
}

void MTAUtilFormatHexPair(char* out, std::size_t size, u32 high, u32 low) {
  if (out == nullptr || size == 0) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  char text[18];
  for (int i = 0; i < 8; ++i) {
    text[i] = kHex[(high >> (28 - 4 * i)) & 0xF];
    text[9 + i] = kHex[(low >> (28 - 4 * i)) & 0xF];
  }
  text[8] = '.';
  text[17] = '\0';
  MTAUtilCopyText(out, size, text, sizeof text);
}

void MTAUtilCopyText(char* field, std::size_t size, const char* text, std::size_t text_size) {
  if (field == nullptr || size == 0) return;
  std::size_t n = text == nullptr ? 0 : strnlen(text, text_size);
  if (n > size - 1) n = size - 1;
  // memcpy must not be given a null pointer even for zero bytes, hence the test.
  if (n != 0) std::memcpy(field, text, n);
  field[n] = 0;
}
