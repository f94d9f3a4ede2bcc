// Uuencode in lines of at most 45 bytes, with the staging that lets chunks of any size form
// one stream.
#include <cstring>

#include "mta/och/mime/ocenc.h"

namespace {

// Uuencodes a stream arriving in chunks of any size. OCEncUUStart prepares the name and empties
// the staging buffer; OCEncUU then takes a begin call, further data calls and an end call on the
// same state. At most 44 bytes stay staged between calls, and they go out ahead of the next chunk,
// which keeps the byte order.
constexpr u32 kLineBytes = 45;
constexpr char kBegin[] = "begin 644 ";
constexpr char kEnd[] = "end\r\n";

// Zero maps to a backquote, since adding 32 would give a blank; 45 maps to 'M', the first
// character of a full line.
char uu_char(u32 value) { return value == 0 ? '`' : static_cast<char>(value + 32); }

// Bytes the last group lacks are coded as zero; the leading count n tells a decoder how many are
// real.
void put_line(const u8* data, u32 n, char* out, u32* used) {
  out[(*used)++] = uu_char(n);
  for (u32 i = 0; i < n; i += 3) {
    const u8 a = data[i];
    const u8 b = i + 1 < n ? data[i + 1] : u8{0};
    const u8 c = i + 2 < n ? data[i + 2] : u8{0};
    out[(*used)++] = uu_char(a >> 2);
    out[(*used)++] = uu_char(((a & 0x03) << 4) | (b >> 4));
    out[(*used)++] = uu_char(((b & 0x0F) << 2) | (c >> 6));
    out[(*used)++] = uu_char(c & 0x3F);
  }
  out[(*used)++] = '\r';
  out[(*used)++] = '\n';
}

u32 line_size(u32 n) { return 1 + (n + 2) / 3 * 4 + 2; }

void encode_data(OCUUState* st, const u8* in, u32 count, char* out, u32* used) {
  u32 i = 0;
  if (st->staged > 0) {
    // With 10 bytes staged, a chunk of 100 gives 35 to complete a line, 45 to a second and 20 to
    // staging; a chunk of 20 gives one short line of 30.
    const u32 take = count < kLineBytes - st->staged ? count : kLineBytes - st->staged;
    std::memcpy(st->staging + st->staged, in, take);
    put_line(st->staging, st->staged + take, out, used);
    st->staged = 0;
    i = take;
  }
  for (; count - i >= kLineBytes; i += kLineBytes) put_line(in + i, kLineBytes, out, used);
  std::memcpy(st->staging, in + i, count - i);
  st->staged = count - i;
}

}  // namespace

void OCEncUUStart(OCUUState* st, const char* name, u32 length) {
  // Only the last path component, and none of the bytes that would end or split the line.
  u32 from = 0;
  for (u32 i = 0; i < length; ++i)
    if (name[i] == '/' || name[i] == '\\' || name[i] == ':') from = i + 1;
  u32 n = 0;
  for (u32 i = from; i < length && n < OC_UU_NAME_MAX; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;
    st->name[n++] = static_cast<char>(c);
  }
  if (n == 0 || (n == 1 && st->name[0] == '.') || (n == 2 && st->name[0] == '.' && st->name[1] == '.')) {
    std::memcpy(st->name, "unnamed", 7);
    n = 7;
  }
  st->name[n] = 0;
  st->mode = OC_UU_BEGIN;
  st->staged = 0;
}

u32 OCEncUUBound(u32 count) {
  // The extra line is for staged bytes: 100 input bytes count as 3 + 1 lines of 63 characters.
  const u32 lines = (count + kLineBytes - 1) / kLineBytes + 1;
  return sizeof kBegin + OC_UU_NAME_MAX + 2 + lines * line_size(kLineBytes) + 3 * line_size(0) +
         sizeof kEnd;
}

QSTATUS OCEncUU(OCUUState* st, const u8* in, u32 count, char* out, u32* length, u32 mode) {
  const u32 capacity = *length;
  u32 used = 0;
  *length = 0;
  if (mode != OC_UU_BEGIN && mode != OC_UU_DATA && mode != OC_UU_END) return NOERROR;
  // Checked before any output or state change, so a refused call can be repeated with a larger
  // buffer.
  if (mode != OC_UU_END && OCEncUUBound(count) > capacity) return ERR_BAD_ARGUMENT;
  if (mode == OC_UU_END && capacity < line_size(kLineBytes) + 3 + sizeof kEnd)
    return ERR_BAD_ARGUMENT;
  if (mode == OC_UU_BEGIN) {
    st->staged = 0;
    const u32 n = static_cast<u32>(std::strlen(st->name));
    std::memcpy(out, kBegin, sizeof kBegin - 1);
    used = sizeof kBegin - 1;
    std::memcpy(out + used, st->name, n);
    used += n;
    out[used++] = '\r';
    out[used++] = '\n';
  }
  if (mode == OC_UU_END) {
    // With nothing staged this writes a lone backquote line itself, ahead of the one below.
    put_line(st->staging, st->staged, out, &used);
    st->staged = 0;
    put_line(nullptr, 0, out, &used);
    std::memcpy(out + used, kEnd, sizeof kEnd - 1);
    used += sizeof kEnd - 1;
  } else {
    encode_data(st, in, count, out, &used);
  }
  *length = used;
  return NOERROR;
}
