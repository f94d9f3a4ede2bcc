// Japanese header folding: how many bytes of QMCS header text fit into the rest of a line in
// the charset's header encoding.
#include <cstring>

#include "mta/xlang/jp/jp_internal.h"

namespace {

// Bytes of the character at p: 3 for a Japanese one (group byte and two bytes), else 1.
i32 char_bytes(const unsigned char* p, i32 left) { return (p[0] == JP_GROUP && left >= 3) ? 3 : 1; }

bool is_japanese(const unsigned char* p, i32 left) { return char_bytes(p, left) == 3; }

// No encoding: an ASCII character takes a column, a Japanese one two, and each change between
// the two an escape sequence of three; a Japanese character also leaves room for the closing
// escape.
i32 plain_length(const unsigned char* p, i32 len, i32 w) {
  i32 i = 0;
  bool in_japanese = false;
  while (i < len) {
    const bool jp = is_japanese(p + i, len - i);
    const i32 cost = (jp ? 2 : 1) + (jp != in_japanese ? 3 : 0);
    if (w - cost <= (jp ? 3 : 0)) break;
    w -= cost;
    in_japanese = jp;
    i += char_bytes(p + i, len - i);
  }
  return i;
}

// B: a budget of 3 x k QMCS bytes, k an even number of base64 quads.
i32 b_length(const unsigned char* p, i32 len, i32 w, i32 name_length) {
  i32 k = (w - name_length - 7) / 4;
  k -= k % 2;
  i32 budget = 3 * k;
  i32 i = 0;
  bool in_japanese = false;
  while (budget > 0 && i < len) {
    const bool jp = is_japanese(p + i, len - i);
    if (jp != in_japanese) {
      budget -= 3;
      if (budget < 0) break;
      in_japanese = jp;
    }
    const i32 n = char_bytes(p + i, len - i);
    budget -= n;
    i += n;
  }
  return i;
}

}  // namespace

int JpEncodedLength(void* /*ctx*/, i32 /*slot_index*/, const MTAI18NCHARSET* charset, i32 column,
                    i32 fold_column, const char* text, i32* count, i32 force) {
  *count = 0;
  if (charset == nullptr || text == nullptr) return MTAi18nE_InvArgument;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto len = static_cast<i32>(std::strlen(text));
  const i32 w = fold_column - column;
  const auto name_length = static_cast<i32>(strnlen(charset->name, sizeof charset->name));
  const i32 first = len > 0 ? char_bytes(p, len) : 0;
  i32 n = 0;
  switch (charset->index) {
    case JP_ISO2022JP:
      switch (charset->headerEncoding) {
        case MTAI18N_HEADER_NONE: n = plain_length(p, len, w); break;
        case MTAI18N_HEADER_B: n = b_length(p, len, w, name_length); break;
        case MTAI18N_HEADER_Q: {
          const i32 k = (w - name_length - 7) / 3;
          n = k > 0 ? 3 * k : 0;
          break;
        }
        default: return MTAi18nE_Internal;
      }
      if (n == 0 && force != 0) n = first;
      break;
    case JP_SJIS:
    case JP_EUCJP: {
      const i32 even = w - (w % 2);
      n = even > 0 ? 3 * (even / 2) : 0;
      if (n == 0 && force != 0) n = 3;
      break;
    }
    default: return MTAi18nE_UnderConstruction;
  }
  *count = n < len ? n : len;
  return MTAi18nE_Success;
}
