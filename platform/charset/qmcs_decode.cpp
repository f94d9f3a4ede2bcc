// QMCS character steps and decoding (QMCS.md, "Sequences").
#include <cstring>

#include "platform/charset/qmcs_internal.h"
#include "platform/charset/unicode_text.h"

namespace qmcs {

namespace {

// StepLength decides from the lead byte and the bytes after it how long a character is, and
// DecodeChar then looks up the value for that length. QMCSNextChar and QMCSCharCount rest on
// StepLength too, so stepping, counting and decoding agree on the boundaries. The lookup helpers
// return 0 for anything unmapped, which DecodeChar turns into U+FFFD and a loss.
bool IsSingleControl(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0D; }

// Bytes after a lead are never below 0x20, so no step ever takes a NUL, TAB, CR or LF.
bool IsTrail(unsigned char b) { return b >= 0x20; }

// The unit of a catch-all sequence, or -1 when its bytes are out of range.
long UnicodeUnit(const unsigned char* p) {
  if (p[0] != kLeadUnicodeLow && p[0] != kLeadUnicodeHigh) return -1;
  if (p[1] < kUnicodeTrailBase || p[2] < kUnicodeTrailBase) return -1;
  // The two trail bytes are base-192 digits. For 0x14 0xA8 0x40 this gives 0 * 36864 + 104 * 192 +
  // 0 = 19968, which is U+4E00.
  const long unit = (p[0] - kLeadUnicodeLow) * long{kUnicodeUnitsPerLead} +
                    (p[1] - kUnicodeTrailBase) * long{kUnicodeTrailCount} +
                    (p[2] - kUnicodeTrailBase);
  // Lead 0x15 can spell values up to 0x11FFF, so those above 0xFFFF have to be refused.
  return unit <= 0xFFFF ? unit : -1;
}

// The second byte is tested before the third is read, because with terminated text avail is no
// real bound and a NUL may come right after the lead. 0x10 is accepted as second byte only after
// lead 0x10, the half-width katakana form.
bool IsThreeByteSequence(const unsigned char* p, std::size_t avail) {
  if (avail < 2 || !(IsTrail(p[1]) || (p[0] == kLeadJapanese && p[1] == kLeadJapanese))) {
    return false;
  }
  return avail >= 3 && IsTrail(p[2]);
}

// A catch-all high surrogate followed by a catch-all low surrogate is one character.
bool IsSurrogatePair(const unsigned char* p, std::size_t avail) {
  if (avail < 6) return false;
  const long high = UnicodeUnit(p);
  if (high < 0 || !charset::IsHighSurrogate(static_cast<char32_t>(high))) return false;
  // Each byte is looked at only after the one before it proved not to end the text.
  if (p[3] != kLeadUnicodeLow && p[3] != kLeadUnicodeHigh) return false;
  if (!IsThreeByteSequence(p + 3, avail - 3)) return false;
  const long low = UnicodeUnit(p + 3);
  return low >= 0 && charset::IsLowSurrogate(static_cast<char32_t>(low));
}

// Leads without a group, such as 0x07, give 0 here, yet StepLength still counts their trail byte,
// so the two bytes become one U+FFFD.
char16_t DecodeByteGroup(unsigned char lead, unsigned char trail) {
  const int group = GroupOfLead(lead);
  if (group < kGroupWestern || group > kGroupThai) return 0;
  return kByteGroupDecode[group - kGroupWestern][trail];
}

// Returns 0 outside the table's ranges. The check is needed because IsTrail lets through 0x20 to
// 0x3F, below the first trail. Shift-JIS 0x82 0xA0 reads entry 1 * 189 + 96 = 285.
char16_t DecodePair(const char16_t* table, int first_lead, int last_lead, int first_trail,
                    int last_trail, unsigned char lead, unsigned char trail) {
  if (lead < first_lead || lead > last_lead || trail < first_trail || trail > last_trail) return 0;
  return table[(lead - first_lead) * (last_trail - first_trail + 1) + (trail - first_trail)];
}

char32_t DecodeThreeBytes(const unsigned char* p) {
  switch (p[0]) {
    case kLeadJapanese:
      // Half-width katakana are computed, not looked up: 0x10 0x10 0xB1 gives 0xFF61 + 0x10 =
      // U+FF71.
      if (p[1] == kLeadJapanese) {
        return p[2] >= 0xA1 && p[2] <= 0xDF ? 0xFF61 + (p[2] - 0xA1) : 0;
      }
      return DecodePair(kSjisDecode, kSjisFirstLead, kSjisLastLead, kSjisFirstTrail,
                        kSjisLastTrail, p[1], p[2]);
    case kLeadTraditional:
      return DecodePair(kBig5Decode, kDbcsFirstLead, kDbcsLastLead, kDbcsFirstTrail,
                        kDbcsLastTrail, p[1], p[2]);
    case kLeadSimplified:
      return DecodePair(kGbkDecode, kDbcsFirstLead, kDbcsLastLead, kDbcsFirstTrail,
                        kDbcsLastTrail, p[1], p[2]);
    case kLeadUnicodeLow:
    case kLeadUnicodeHigh: {
      const long unit = UnicodeUnit(p);
      // A lone surrogate or an encoded NUL is no character.
      if (unit <= 0 || charset::IsSurrogate(static_cast<char32_t>(unit))) return 0;
      return static_cast<char32_t>(unit);
    }
    default:
      return 0;  // reserved lead byte
  }
}

}  // namespace

// Bytes that are characters by themselves and the catch-all leads 0x14 and 0x15 also give -1. The
// lead values must match those WriteInGroup writes.
int GroupOfLead(unsigned char lead) {
  switch (lead) {
    case 0x01: return kGroupWestern;
    case 0x02: return kGroupGreek;
    case 0x03: return kGroupHebrew;
    case 0x04: return kGroupArabic;
    case 0x05: return kGroupCyrillic;
    case 0x06: return kGroupCentral;
    case 0x08: return kGroupTurkish;
    case 0x0B: return kGroupThai;
    case kLeadJapanese: return kGroupJapanese;
    case kLeadTraditional: return kGroupTraditional;
    case kLeadSimplified: return kGroupSimplified;
    default: return -1;
  }
}

std::size_t StepLength(const unsigned char* p, std::size_t avail) {
  const unsigned char lead = p[0];
  if (lead == 0) return 0;
  // TAB, LF and CR must be taken out before the test for leads below 0x10, or a TAB followed by a
  // letter would count as one two-byte character.
  if (lead >= 0x20 || IsSingleControl(lead)) return 1;
  if (lead < 0x10) return avail >= 2 && IsTrail(p[1]) ? 2 : 1;
  if (!IsThreeByteSequence(p, avail)) return 1;
  return IsSurrogatePair(p, avail) ? 6 : 3;
}

// *bad is only ever set to true, never cleared, so the caller must start each character with it
// false.
std::size_t DecodeChar(const unsigned char* p, std::size_t avail, char32_t* c, bool* bad) {
  const std::size_t length = StepLength(p, avail);
  char32_t decoded = 0;
  switch (length) {
    case 0:
      *c = 0;
      return 0;
    case 1:
      if (p[0] >= 0x80) {
        decoded = kSingleHigh[p[0] - 0x80];
      } else if (p[0] >= 0x20 || IsSingleControl(p[0])) {
        decoded = p[0];
      }  // else a lead byte without its trail bytes
      break;
    case 2:
      decoded = DecodeByteGroup(p[0], p[1]);
      break;
    case 3:
      decoded = DecodeThreeBytes(p);
      break;
    default: {  // 6: a surrogate pair in the catch-all
      const long high = UnicodeUnit(p), low = UnicodeUnit(p + 3);
      // The units 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      decoded = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
                (static_cast<char32_t>(low) - 0xDC00);
      break;
    }
  }
  // 0 can stand for "no character" because a NUL has already returned above and DecodeThreeBytes
  // refuses an encoded one.
  if (decoded == 0) {
    *bad = true;
    decoded = charset::kReplacement;
  }
  *c = decoded;
  return length;
}

}  // namespace qmcs

u32 QMCSNextChar(const char* text, u32 len, u32 pos) {
  if (text == nullptr || pos >= len) return 0;
  // For terminated text the remaining length is as good as unlimited; the byte tests in StepLength
  // then stop at the NUL.
  const std::size_t avail = len == QMCS_NUL_TERMINATED ? SIZE_MAX - pos : len - pos;
  return static_cast<u32>(
      qmcs::StepLength(reinterpret_cast<const unsigned char*>(text) + pos, avail));
}

u32 QMCSCharCount(const char* text, u32 len) {
  u32 count = 0;
  // A step of 0 ends the count at the length, at a NUL or for null text, which counts as 0. The
  // six bytes 0x41, 0x05 0xC0, 0x14 0xA8 0x40 count as 3.
  for (u32 pos = 0, step; (step = QMCSNextChar(text, len, pos)) != 0; pos += step) ++count;
  return count;
}
