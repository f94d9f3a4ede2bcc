// Little-endian field access shared by the rich-text units.
#pragma once

#include <cstring>

#include "platform/richtext/richtext.h"

namespace richtext {

using u64 = std::uint64_t;

inline u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 Get32(const u8* p) {
  return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
}
inline void Put16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void Put32(u8* p, u32 v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// The least own length a record of a signature FORMAT.md defines must have; 0 for others.
u32 MinimumLength(u16 signature);

}  // namespace richtext
