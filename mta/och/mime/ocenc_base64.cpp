// Base64 in 76-character lines, one continuous stream over any number of calls.
#include <cstring>

#include "mta/och/mime/ocenc.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr u32 kLine = 76;
// A group and the line break that may follow it.
constexpr u32 kGroupRoom = 6;

// The two characters of every 12-bit value, so that a group is two look-ups.
struct Pairs {
  char c[4096][2];
  constexpr Pairs() : c{} {
    for (int v = 0; v < 4096; ++v) {
      c[v][0] = kAlphabet[v >> 6];
      c[v][1] = kAlphabet[v & 0x3F];
    }
  }
};
constexpr Pairs kPairs;

void put_group(OCBase64State* st, const u8* g, char* out, u32* used) {
  const u32 v = (u32{g[0]} << 16) | (u32{g[1]} << 8) | g[2];
  char* p = out + *used;
  std::memcpy(p, kPairs.c[v >> 12], 2);
  std::memcpy(p + 2, kPairs.c[v & 0xFFF], 2);
  *used += 4;
  st->column += 4;
  if (st->column >= kLine) {
    out[(*used)++] = '\r';
    out[(*used)++] = '\n';
    st->column = 0;
  }
}

}  // namespace

QSTATUS OCEncBase64(OCBase64State* st, const u8* in, u32 count, char* out, u32* length,
                    u32 flags, u32* consumed) {
  const u32 capacity = *length;
  u32 used = 0;
  if (consumed != nullptr) *consumed = 0;
  if (flags == OC_ENC_CLOSE) {
    if (st->held > 0) {
      // The last group, completed with zero bits; "=" stands for the characters it lacks.
      const u8 a = st->group[0];
      const u8 b = st->held > 1 ? st->group[1] : u8{0};
      out[used++] = kAlphabet[a >> 2];
      out[used++] = kAlphabet[((a & 0x03) << 4) | (b >> 4)];
      out[used++] = st->held > 1 ? kAlphabet[(b & 0x0F) << 2] : '=';
      out[used++] = '=';
      st->held = 0;
    }
    out[used++] = '\r';
    out[used++] = '\n';
    st->column = 0;
    *length = used;
    return NOERROR;
  }
  if (flags == OC_ENC_FIRST) *st = OCBase64State{};
  u32 i = 0;
  bool full = false;
  // Bytes that complete a group held from the last call, then whole groups straight from the
  // input, then what is left is held.
  for (; i < count && st->held != 0; ++i) {
    if (st->held == 2 && used + kGroupRoom > capacity) {
      full = true;
      break;
    }
    st->group[st->held++] = in[i];
    if (st->held == 3) {
      put_group(st, st->group, out, &used);
      st->held = 0;
    }
  }
  for (; !full && count - i >= 3; i += 3) {
    if (used + kGroupRoom > capacity) {
      full = true;
      break;
    }
    put_group(st, in + i, out, &used);
  }
  for (; !full && i < count; ++i) st->group[st->held++] = in[i];
  *length = used;
  if (consumed != nullptr) *consumed = i;
  return i == count ? NOERROR : OC_ERR_BASE64;
}
