// The Japanese plug-in's units: the byte classes of ISO-2022-JP, Shift-JIS and EUC-JP, and the
// slots the plug-in adds to the frame.
#pragma once

#include "mta/xlang/frame/xlang_frame.h"

// Table indexes.
inline constexpr i32 JP_ISO2022JP = 0;
inline constexpr i32 JP_SJIS = 1;
inline constexpr i32 JP_EUCJP = 2;

// QMCS group byte of Japanese characters: 0x10 + a Shift-JIS pair, 0x10 0x10 + a half-width
// katakana byte.
inline constexpr unsigned char JP_GROUP = 0x10;

inline bool JpIsSjisLead(unsigned char b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
inline bool JpIsSjisTrail(unsigned char b) {
  return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC);
}
inline bool JpIsSjisPair(unsigned char a, unsigned char b) {
  return JpIsSjisLead(a) && JpIsSjisTrail(b);
}
inline bool JpIsKana(unsigned char b) { return b >= 0xA1 && b <= 0xDF; }

// JIS pair -> Shift-JIS pair (arithmetic modulo 256).
inline void JpJisToSjis(unsigned char j1, unsigned char j2, unsigned char* s1, unsigned char* s2) {
  *s1 = static_cast<unsigned char>((j1 - 0x21) / 2 + (j1 < 0x5F ? 0x81 : 0xC1));
  if ((j1 & 1) != 0) {
    const auto t = static_cast<unsigned char>(j2 + 0x1F);
    *s2 = static_cast<unsigned char>(t >= 0x7F ? t + 1 : t);
  } else {
    *s2 = static_cast<unsigned char>(j2 + 0x7E);
  }
}

// A JIS pair: both bytes are 94-set positions (0x21-0x7E) and their Shift-JIS form is a
// Shift-JIS pair. The position range keeps CR, LF and blanks out of double-byte text.
inline bool JpIsJisPair(unsigned char j1, unsigned char j2) {
  if (j1 < 0x21 || j1 > 0x7E || j2 < 0x21 || j2 > 0x7E) return false;
  unsigned char s1 = 0, s2 = 0;
  JpJisToSjis(j1, j2, &s1, &s2);
  return JpIsSjisPair(s1, s2);
}

// Two high bytes whose low 7 bits are a JIS pair, or 0x8E + a half-width katakana byte.
inline bool JpIsEucPair(unsigned char a, unsigned char b) {
  if (a == 0x8E) return JpIsKana(b);
  return a >= 0x80 && b >= 0x80 && JpIsJisPair(a & 0x7F, b & 0x7F);
}

// Escape sequences at p (n bytes available).
enum class JpEscape { None, JisIn, JisOut, KanaIn };
inline JpEscape JpEscapeAt(const unsigned char* p, i32 n) {
  if (n < 3 || p[0] != 0x1B) return JpEscape::None;
  if (p[1] == '$' && (p[2] == 'B' || p[2] == '@')) return JpEscape::JisIn;
  if (p[1] == '(' && (p[2] == 'B' || p[2] == 'J')) return JpEscape::JisOut;
  if (p[1] == '(' && p[2] == 'I') return JpEscape::KanaIn;
  return JpEscape::None;
}

int JpDetectBodyCharset(void* ctx, MTAI18NDATADESC* body, MTAI18NCHARSET* out);
int JpDetectTextCharset(void* ctx, const MTAI18NDATADESC* body, i32 offset, MTAI18NFRAGMENT* out);
int JpScanFragment(void* ctx, const char** cursor, MTAI18NFRAGMENT* out);
int JpScanRun(void* ctx, const char** cursor, MTAI18NFRAGMENT* out);
int JpEncodedLength(void* ctx, i32 slot_index, const MTAI18NCHARSET* charset, i32 column,
                    i32 fold_column, const char* text, i32* count, i32 force);
int JpGetConverter(void* ctx, MTAI18NCONVERTER* converter, i32* flags, const char* charset_name,
                   i32* target_platform_id);

// The run-time converters into Shift-JIS (target platform id 18).
int JpIso2022ToSjis(MTAI18NSESSION* session, const char* in, i32 length, char* out, i32 out_size,
                    i32* out_length);
int JpEucToSjis(MTAI18NSESSION* session, const char* in, i32 length, char* out, i32 out_size,
                i32* out_length);

// JIS X 0212 (EUC-JP 0x8F b1 b2) -> the Shift-JIS (CP932) code of the same character: a pair,
// or one byte below 0x100 (the tilde); 0 when CP932 has none. Generated table
// (tools/xlang_jis0212_gen.py).
u16 JpJis0212ToSjis(unsigned char b1, unsigned char b2);
