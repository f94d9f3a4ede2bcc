// BinHex 4.0 run-length coding and 6-bit packing into 64-character lines.
#include "mta/och/mime/ocenc.h"

namespace {

constexpr char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
constexpr char kLeader[] = "(This file must be converted with BinHex 4.0)\r\n:";
constexpr u8 kMarker = 0x90;
constexpr u32 kLine = 64;
constexpr u32 kLongestRun = 255;
constexpr u32 kShortestRun = 4;
// Most one coded item can write: three coded bytes as four characters and a line break.
constexpr u32 kItemRoom = 8;

struct Out {
  char* p;
  u32 used;
};

void put_char(OCBinHexState* st, Out* o, u32 value) {
  o->p[o->used++] = kAlphabet[value & 0x3F];
  if (++st->column == kLine) {
    o->p[o->used++] = '\r';
    o->p[o->used++] = '\n';
    st->column = 0;
  }
}

void pack(OCBinHexState* st, Out* o, u8 b) {
  st->group[st->held++] = b;
  if (st->held < 3) return;
  const u8* g = st->group;
  put_char(st, o, g[0] >> 2);
  put_char(st, o, ((g[0] & 0x03) << 4) | (g[1] >> 4));
  put_char(st, o, ((g[1] & 0x0F) << 2) | (g[2] >> 6));
  put_char(st, o, g[2]);
  st->held = 0;
}

// Codes the run starting at in[i]; returns the input bytes it took.
u32 code_item(OCBinHexState* st, Out* o, const u8* in, u32 i, u32 count) {
  const u8 b = in[i];
  if (b == kMarker) {
    pack(st, o, kMarker);
    pack(st, o, 0x00);
    return 1;
  }
  u32 run = 1;
  while (i + run < count && run < kLongestRun && in[i + run] == b) ++run;
  pack(st, o, b);
  if (run < kShortestRun) return 1;
  pack(st, o, kMarker);
  pack(st, o, static_cast<u8>(run));
  return run;
}

}  // namespace

u16 OCBinHexCRC(u16 crc, const u8* data, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    crc = static_cast<u16>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<u16>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

u32 OCEncBinHex40SafeInput(u32 capacity) {
  // Every input byte codes to at most two bytes (0x90 0x00): 8/3 characters, plus a line
  // break per 64 characters; the leader and one item's room stay aside.
  const u32 room = capacity > sizeof kLeader + kItemRoom ? capacity - sizeof kLeader - kItemRoom : 0;
  return static_cast<u32>(static_cast<unsigned long long>(room) * 3 * 64 / (8 * 66));
}

QSTATUS OCEncBinHex40(OCBinHexState* st, const u8* in, u32 count, char* out, u32* length,
                      u32 flags, u32* consumed) {
  const u32 capacity = *length;
  Out o{out, 0};
  if (consumed != nullptr) *consumed = 0;
  if (flags == OC_ENC_CLOSE) {
    if (st->held > 0) {
      const u8 a = st->group[0];
      const u8 b = st->held > 1 ? st->group[1] : u8{0};
      put_char(st, &o, a >> 2);
      put_char(st, &o, ((a & 0x03) << 4) | (b >> 4));
      if (st->held > 1) put_char(st, &o, (b & 0x0F) << 2);
      st->held = 0;
    }
    o.p[o.used++] = ':';
    o.p[o.used++] = '\r';
    o.p[o.used++] = '\n';
    st->column = 0;
    *length = o.used;
    return NOERROR;
  }
  if (flags == OC_ENC_FIRST) {
    *st = OCBinHexState{};
    if (capacity < sizeof kLeader) {
      *length = 0;
      return OC_ERR_BINHEX;
    }
    for (u32 k = 0; k + 1 < sizeof kLeader; ++k) o.p[o.used++] = kLeader[k];
    st->column = 1;
  }
  u32 i = 0;
  while (i < count) {
    if (o.used + kItemRoom > capacity) break;
    i += code_item(st, &o, in, i, count);
  }
  *length = o.used;
  if (consumed != nullptr) *consumed = i;
  return i == count ? NOERROR : OC_ERR_BINHEX;
}
