// Bitmap rows: the four codes of a segment's compressed rows, and numbers of descriptions.
#include <new>

#include "platform/richtext/rt_internal.h"

using namespace richtext;

namespace {

// Packs and unpacks single bitmap rows made of one or two byte units, and parses decimal numbers.
// The top two bits of a code byte choose its kind: 00 literal units, 01 a repeated pattern, 10 a
// long repeat and 11 a short repeat. RTCompressRow measures runs with RunAt and emits repeats and
// literals, never patterns; RTDecompressRow accepts all four and writes through Fill, which stops
// at the row's end.
constexpr u32 kShortMax = 0x3F;   // count of a one-byte code
constexpr u32 kLongMax = 0x3FFF;  // count of a two-byte code

bool SameUnit(const u8* a, const u8* b, u32 unit) { return std::memcmp(a, b, unit) == 0; }

// Units from i on that equal unit i (at most kLongMax).
u32 RunAt(const u8* row, u32 units, u32 unit, u32 i) {
  // Unit i counts as its own run, so the result is at least 1; the caller makes sure that i is
  // below units.
  u32 n = 1;
  while (i + n < units && n < kLongMax && SameUnit(row + (i + n) * unit, row + i * unit, unit)) ++n;
  return n;
}

void Repeat(std::vector<u8>* out, const u8* value, u32 unit, u32 count) {
  if (count <= kShortMax) {
    out->push_back(static_cast<u8>(0xC0 | count));
  } else {
    // A count of 300 is 0x12C and gives the bytes 81 2C; a count of 5 takes the short code C5. The
    // unit's value follows in both cases.
    out->push_back(static_cast<u8>(0x80 | count >> 8));
    out->push_back(static_cast<u8>(count));
  }
  out->insert(out->end(), value, value + unit);
}

// Writes count units of value (a repeat) or of src (literal) into row, cut to what fits.
u32 Fill(u8* row, u32 at, u32 row_bytes, const u8* src, u32 unit, u32 count, bool literal) {
  for (u32 k = 0; k < count && at + unit <= row_bytes; ++k, at += unit) {
    std::memcpy(row + at, literal ? src + k * unit : src, unit);
  }
  return at;
}

}  // namespace

u32 RTRowBytes(u16 width, u16 bits_per_pixel) {
  // One-bit rows round up to a whole byte: a width of 13 gives (13 + 7) / 8 = 2.
  if (bits_per_pixel <= 1) return (u32{width} + 7) / 8;
  return u32{width} * bits_per_pixel / 8;
}

// Appends to out without clearing it, so rows can be packed one after another; when memory runs
// out, part of the row may already be there. With one-byte units, 07 07 07 01 02 becomes C3 07 02
// 01 02.
RTSTATUS RTCompressRow(const u8* row, u32 row_bytes, u32 unit, std::vector<u8>* out) {
  if (out == nullptr || (unit != 1 && unit != 2) || row_bytes % unit != 0 ||
      (row == nullptr && row_bytes > 0)) {
    return RT_FAILURE;
  }
  try {
    const u32 units = row_bytes / unit;
    u32 i = 0;
    while (i < units) {
      const u32 run = RunAt(row, units, unit, i);
      if (run >= 2) {
        Repeat(out, row + i * unit, unit, run);
        i += run;
        continue;
      }
      // Literal units up to the next run of two or the code's limit.
      u32 n = 1;
      while (i + n < units && n < kShortMax && RunAt(row, units, unit, i + n) < 2) ++n;
      // The count is at most 63, so both top bits are clear and the byte is itself the literal
      // code.
      out->push_back(static_cast<u8>(n));
      out->insert(out->end(), row + i * unit, row + (i + n) * unit);
      i += n;
    }
    return RT_OK;
  } catch (const std::bad_alloc&) {
    return RT_NO_MEMORY;
  }
}

RTSTATUS RTDecompressRow(const u8* data, u32 size, u32 unit, const u8* patterns, u32 pattern_count,
                         u8* row, u32 row_bytes, u32* used) {
  if ((data == nullptr && size > 0) || (row == nullptr && row_bytes > 0) || used == nullptr ||
      (unit != 1 && unit != 2)) {
    return RT_FAILURE;
  }
  u32 pos = 0;
  u32 at = 0;
  // Every code moves pos on by at least one byte, even with a count of 0, so the loop ends either
  // with a full row or at the end of the data.
  while (at + unit <= row_bytes) {
    if (pos >= size) return RT_INVALID_DATA;  // the row is not complete
    const u8 code = data[pos];
    const bool two_bytes = code >= 0x40 && code < 0xC0;
    if (two_bytes && pos + 2 > size) return RT_INVALID_DATA;
    // The mask strips the two kind bits: 81 2C is 0x812C, and 0x012C remains, which is 300.
    const u32 count = two_bytes ? (u32{code} << 8 | data[pos + 1]) & kLongMax : code & kShortMax;
    if (code >= 0x80) {  // a repeated unit
      const u32 value = pos + (two_bytes ? 2 : 1);
      if (value + unit > size) return RT_INVALID_DATA;
      at = Fill(row, at, row_bytes, data + value, unit, count, false);
      pos = value + unit;
    } else if (code >= 0x40) {  // a repeated pattern
      if (pos + 3 > size) return RT_INVALID_DATA;
      const u32 index = data[pos + 2];
      if (patterns == nullptr || index >= pattern_count) return RT_INVALID_DATA;
      const u8* pattern = patterns + index * RT_PATTERN_SIZE;
      // Each count lays down eight units of the pattern, so a count of 3 with one-byte units fills
      // 24 bytes unless the row ends first.
      for (u32 k = 0; k < count && at + unit <= row_bytes; ++k) {
        at = Fill(row, at, row_bytes, pattern, unit, 8, true);
      }
      pos += 3;
    } else {  // literal units
      if (pos + 1 + u64{count} * unit > size) return RT_INVALID_DATA;
      at = Fill(row, at, row_bytes, data + pos + 1, unit, count, true);
      // Skips the whole literal even when Fill cut it short, so that used points at the code after
      // it.
      pos += 1 + count * unit;
    }
  }
  if (pos == 0 && row_bytes > 0) return RT_INVALID_DATA;
  *used = pos;
  return RT_OK;
}

RTSTATUS RTParseNumber(const char* text, u32 length, u32* out) {
  if (text == nullptr || out == nullptr) return RT_FAILURE;
  u32 i = 0;
  const bool negative = length > 0 && text[0] == '-';
  if (negative) ++i;
  if (i == length) return RT_INVALID_DATA;
  u64 value = 0;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return RT_INVALID_DATA;
    const u64 digit = static_cast<u64>(text[i] - '0');
    // Tests before multiplying, as the 64-bit value would otherwise wrap unnoticed.
    if (value > (UINT64_MAX - digit) / 10) return RT_INVALID_DATA;
    value = value * 10 + digit;
  }
  *out = static_cast<u32>(negative ? 0 - value : value);
  return RT_OK;
}
