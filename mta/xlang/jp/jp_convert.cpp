// The Japanese run-time converters: ISO-2022-JP and EUC-JP into Shift-JIS, for the inbound
// side's converter loop, which hands them pieces of lines.
//
// Both read exactly the length they are given: a piece need not be NUL-terminated, and a NUL
// inside it neither cuts it short nor is read past. Half-width katakana (ESC ( I in
// ISO-2022-JP, 0x8E in EUC-JP) become the Shift-JIS single bytes 0xA1-0xDF; JIS X 0212
// characters (EUC-JP 0x8F) become their CP932 pair where CP932 has the character, else the
// geta mark, Japanese mail's sign for a character that cannot be shown.
#include <cstring>

#include "mta/xlang/jp/jp_internal.h"

namespace {

constexpr unsigned char kGeta1 = 0x81, kGeta2 = 0xAC;  // U+3013

// The working buffer: the output never grows beyond the input.
struct JpOut {
  unsigned char* bytes = nullptr;
  i32 n = 0;
  void put(unsigned char b) { bytes[n++] = b; }
  void pair(unsigned char a, unsigned char b) {
    put(a);
    put(b);
  }
};

template <typename Convert>
int run(const char* in, i32 length, char* out, i32 out_size, i32* out_length, Convert convert) {
  if (in == nullptr && length > 0) return MTAi18nE_InvArgument;
  if (length < 0) return MTAi18nE_InvArgument;
  JpOut w;
  w.bytes =
      static_cast<unsigned char*>(MTAi18nMalloc(XLANG_TAG, static_cast<std::size_t>(length) + 1));
  if (w.bytes == nullptr) return MTAi18nE_NoMemory;
  convert(reinterpret_cast<const unsigned char*>(in), length, &w);
  const int rc = XLangDeliver(w.bytes, w.n, out, out_size, out_length);
  MTAi18nFree(XLANG_TAG, w.bytes);
  return rc;
}

enum class JisMode { Ascii, Double, Kana };

void iso2022_to_sjis(const unsigned char* p, i32 n, JpOut* w) {
  JisMode mode = JisMode::Ascii;
  for (i32 i = 0; i < n;) {
    switch (JpEscapeAt(p + i, n - i)) {
      case JpEscape::JisIn:
        mode = JisMode::Double;
        i += 3;
        continue;
      case JpEscape::JisOut:
        mode = JisMode::Ascii;
        i += 3;
        continue;
      case JpEscape::KanaIn:
        mode = JisMode::Kana;
        i += 3;
        continue;
      case JpEscape::None: break;
    }
    const unsigned char b = p[i];
    if (mode == JisMode::Double && b >= 0x21 && b <= 0x7E) {
      if (i + 1 >= n) break;  // half a pair at the end of the piece
      unsigned char s1 = 0, s2 = 0;
      JpJisToSjis(b, p[i + 1], &s1, &s2);
      w->pair(s1, s2);
      i += 2;
    } else if (mode == JisMode::Kana && b >= 0x21 && b <= 0x5F) {
      w->put(static_cast<unsigned char>(b + 0x80));
      ++i;
    } else {
      w->put(b);
      ++i;
    }
  }
}

void euc_to_sjis(const unsigned char* p, i32 n, JpOut* w) {
  for (i32 i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b == 0x8E) {
      if (i + 1 >= n) break;
      w->put(p[i + 1]);
      i += 2;
    } else if (b == 0x8F) {
      if (i + 2 >= n) break;
      const u16 sjis = JpJis0212ToSjis(p[i + 1], p[i + 2]);
      if (sjis >= 0x100) {
        w->pair(static_cast<unsigned char>(sjis >> 8), static_cast<unsigned char>(sjis));
      } else if (sjis != 0) {
        w->put(static_cast<unsigned char>(sjis));
      } else {
        w->pair(kGeta1, kGeta2);
      }
      i += 3;
    } else if (b >= 0x80) {
      if (i + 1 >= n) break;
      if (p[i + 1] < 0x80) {
        w->put(b);  // no pair: the byte stays as it is
        ++i;
        continue;
      }
      unsigned char s1 = 0, s2 = 0;
      JpJisToSjis(b & 0x7F, p[i + 1] & 0x7F, &s1, &s2);
      w->pair(s1, s2);
      i += 2;
    } else {
      w->put(b);
      ++i;
    }
  }
}

}  // namespace

int JpIso2022ToSjis(MTAI18NSESSION* /*session*/, const char* in, i32 length, char* out,
                    i32 out_size, i32* out_length) {
  return run(in, length, out, out_size, out_length, iso2022_to_sjis);
}

int JpEucToSjis(MTAI18NSESSION* /*session*/, const char* in, i32 length, char* out, i32 out_size,
                i32* out_length) {
  return run(in, length, out, out_size, out_length, euc_to_sjis);
}
