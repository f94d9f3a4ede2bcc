// The QMCS mapping tables, generated at build time by tools/qmcs_gen.py from standard code
// pages (see QMCS.md). A 0 entry means "not mapped".
#pragma once

#include <cstdint>

namespace qmcs {

// Groups in the encoder's default order of preference; the index is the bit of a group in
// the masks of qmcs_internal.h.
enum Group : std::uint8_t {
  kGroupSingle = 0,   // single bytes 0x80-0xFF (CP850)
  kGroupWestern,      // lead 0x01: Windows-1252 extras, European supplement
  kGroupGreek,        // lead 0x02: CP869
  kGroupHebrew,       // lead 0x03: Windows-1255
  kGroupArabic,       // lead 0x04: Windows-1256
  kGroupCyrillic,     // lead 0x05: Windows-1251
  kGroupCentral,      // lead 0x06: CP852
  kGroupTurkish,      // lead 0x08: Windows-1254
  kGroupThai,         // lead 0x0B: Windows-874
  kGroupJapanese,     // lead 0x10: CP932 pairs, 0x10 0x10 + half-width katakana
  kGroupTraditional,  // lead 0x12: CP950 (Big5) pairs
  kGroupSimplified,   // lead 0x13: GBK pairs
  kGroupCount
};
inline constexpr int kByteGroupCount = 8;  // kGroupWestern .. kGroupThai

// Ranges of the double-byte tables, indexed (lead - first lead) * trail count + trail - first.
inline constexpr int kSjisFirstLead = 0x81, kSjisLastLead = 0xFC;
inline constexpr int kSjisFirstTrail = 0x40, kSjisLastTrail = 0xFC;
inline constexpr int kSjisTrailCount = kSjisLastTrail - kSjisFirstTrail + 1;
inline constexpr int kSjisTableSize = (kSjisLastLead - kSjisFirstLead + 1) * kSjisTrailCount;
inline constexpr int kDbcsFirstLead = 0x81, kDbcsLastLead = 0xFE;
inline constexpr int kDbcsFirstTrail = 0x40, kDbcsLastTrail = 0xFE;
inline constexpr int kDbcsTrailCount = kDbcsLastTrail - kDbcsFirstTrail + 1;
inline constexpr int kDbcsTableSize = (kDbcsLastLead - kDbcsFirstLead + 1) * kDbcsTrailCount;

// Decoding: the UTF-16 unit of each code (all tables hold BMP characters only).
extern const char16_t kSingleHigh[128];
extern const char16_t kByteGroupDecode[kByteGroupCount][256];  // by trail byte
extern const char16_t kSjisDecode[kSjisTableSize];
extern const char16_t kBig5Decode[kDbcsTableSize];
extern const char16_t kGbkDecode[kDbcsTableSize];

// Encoding: kEncodeBlocks[kEncodePages[group][unit >> 8]][unit & 0xFF] is the code of the unit
// in the group: the byte after the lead for one-byte groups and single bytes, the pair
// (first << 8 | second) for double-byte groups, 0x10XX for 0x10 0x10 XX; 0 when the group
// does not hold the unit. One-byte groups hold only what no earlier group holds; the
// double-byte groups hold everything they can encode.
extern const std::uint16_t kEncodeBlockCount;
extern const std::uint16_t kEncodeBlocks[][256];
extern const std::uint16_t kEncodePages[kGroupCount][256];

}  // namespace qmcs
