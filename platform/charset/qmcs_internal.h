// The QMCS codec's inner workings: one-character decoding and the group-choosing encoder.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/charset/qmcs.h"
#include "platform/charset/qmcs_tables.h"

namespace qmcs {

// Lead bytes (QMCS.md).
inline constexpr unsigned char kLeadJapanese = 0x10;
inline constexpr unsigned char kLeadTraditional = 0x12;
inline constexpr unsigned char kLeadSimplified = 0x13;
inline constexpr unsigned char kLeadUnicodeLow = 0x14;   // units 0x0000-0x8FFF
inline constexpr unsigned char kLeadUnicodeHigh = 0x15;  // units 0x9000-0xFFFF
// The catch-all writes a unit as two bytes 0x40-0xFF: base 192.
inline constexpr unsigned kUnicodeTrailBase = 0x40;
inline constexpr unsigned kUnicodeTrailCount = 0x100 - kUnicodeTrailBase;
inline constexpr unsigned kUnicodeUnitsPerLead = kUnicodeTrailCount * kUnicodeTrailCount;

// Length of the character at text[0..avail) as QMCSNextChar counts it (avail >= 1).
std::size_t StepLength(const unsigned char* text, std::size_t avail);

// Decodes the character at text[0..avail): returns its length (0 at a NUL) and sets *c;
// an undefined or broken character reads as U+FFFD and sets *bad.
std::size_t DecodeChar(const unsigned char* text, std::size_t avail, char32_t* c, bool* bad);

// The code of a BMP unit in a group, 0 when the group does not hold it.
inline std::uint16_t GroupCode(int group, char32_t unit) {
  return kEncodeBlocks[kEncodePages[group][(unit >> 8) & 0xFF]][unit & 0xFF];
}

// Turns scalar values into QMCS. Characters are buffered while they form a run of non-ASCII
// characters, so that a run of Han text goes into one double-byte group when one holds it.
class Encoder {
 public:
  Encoder(QMCSScript script, std::string* out);
  // Adds one scalar value; U+0000 and surrogates are written as U+FFFD.
  void Put(char32_t c);
  // Writes what is still buffered; call once at the end.
  void Finish();

 private:
  void FlushRun();
  int PreferredGroup(char32_t c) const;  // -1: catch-all

  std::string* out_;
  std::vector<int> order_;      // groups in order of preference for one character
  std::vector<int> cjk_order_;  // double-byte groups in order of preference for a run
  std::vector<char32_t> run_;
};

// Writes one character in the given group (code from GroupCode) or, for group -1, in the
// catch-all.
void WriteInGroup(std::string* out, int group, std::uint16_t code, char32_t c);
// Writes c in `group` when that group holds it, else where the default order puts it.
void WritePreferring(std::string* out, int group, char32_t c);
// The group a decoded character of this lead byte belongs to, or -1.
int GroupOfLead(unsigned char lead);

}  // namespace qmcs
