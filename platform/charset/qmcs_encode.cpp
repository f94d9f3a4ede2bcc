// Unicode to QMCS: the choice of group for each character (QMCS.md, "Encoding").
#include <array>

#include "platform/charset/qmcs_internal.h"
#include "platform/charset/unicode_text.h"

namespace qmcs {

namespace {

// A run longer than this is cut and each stretch chooses its group on its own, which bounds the
// encoder's memory on text without any ASCII.
constexpr std::size_t kMaxRun = 4096;

// FlushRun also uses this list to tell which characters need a double-byte group: those that none
// of these groups holds.
constexpr std::array kDefaultOrder = {kGroupSingle,  kGroupWestern, kGroupGreek,
                                      kGroupHebrew,  kGroupArabic,  kGroupCyrillic,
                                      kGroupCentral, kGroupTurkish, kGroupThai};
constexpr std::array kDefaultCjkOrder = {kGroupJapanese, kGroupSimplified, kGroupTraditional};

int ScriptGroup(QMCSScript script) {
  switch (script) {
    case QMCSScript::Japanese: return kGroupJapanese;
    case QMCSScript::SimplifiedChinese: return kGroupSimplified;
    case QMCSScript::TraditionalChinese: return kGroupTraditional;
    default: return -1;
  }
}

bool IsSingleByte(char32_t c) {
  return (c >= 0x20 && c < 0x80) || c == 0x09 || c == 0x0A || c == 0x0D;
}

// The reverse of UnicodeUnit; unit must not exceed 0xFFFF. U+FFFD is 65533 = 1 * 36864 + 149 * 192
// + 61 and becomes 0x15 0xD5 0x7D.
void WriteUnit(std::string* out, char32_t unit) {
  const unsigned lead = unit / kUnicodeUnitsPerLead;
  const unsigned rest = unit % kUnicodeUnitsPerLead;
  const char bytes[] = {static_cast<char>(kLeadUnicodeLow + lead),
                        static_cast<char>(kUnicodeTrailBase + rest / kUnicodeTrailCount),
                        static_cast<char>(kUnicodeTrailBase + rest % kUnicodeTrailCount)};
  out->append(bytes, 3);
}

void WriteCatchAll(std::string* out, char32_t c) {
  if (c < 0x10000) {
    WriteUnit(out, c);
  } else {
    // A character beyond the BMP takes two units and so six bytes, which StepLength reads back as
    // one character.
    c -= 0x10000;
    WriteUnit(out, 0xD800 + (c >> 10));
    WriteUnit(out, 0xDC00 + (c & 0x3FF));
  }
}

// Indexed by group minus kGroupWestern, so the order must follow the Group enum, and the values
// must agree with GroupOfLead.
constexpr unsigned char kByteGroupLeads[kByteGroupCount] = {0x01, 0x02, 0x03, 0x04,
                                                            0x05, 0x06, 0x08, 0x0B};

}  // namespace

// The code is used by all branches but the last, which encodes c itself. A half-width katakana
// code 0x10XX needs no special case: its high byte is written as the second 0x10. The range tests
// rely on the order of the Group enum.
void WriteInGroup(std::string* out, int group, std::uint16_t code, char32_t c) {
  if (group == kGroupSingle) {
    out->push_back(static_cast<char>(code));
  } else if (group >= kGroupWestern && group <= kGroupThai) {
    const char bytes[] = {static_cast<char>(kByteGroupLeads[group - kGroupWestern]),
                          static_cast<char>(code)};
    out->append(bytes, 2);
  } else if (group >= kGroupJapanese && group <= kGroupSimplified) {
    const unsigned char lead = group == kGroupJapanese      ? kLeadJapanese
                               : group == kGroupTraditional ? kLeadTraditional
                                                            : kLeadSimplified;
    const char bytes[] = {static_cast<char>(lead), static_cast<char>(code >> 8),
                          static_cast<char>(code & 0xFF)};
    out->append(bytes, 3);
  } else {
    WriteCatchAll(out, c);
  }
}

void WritePreferring(std::string* out, int group, char32_t c) {
  if (IsSingleByte(c)) {
    out->push_back(static_cast<char>(c));
    return;
  }
  // GroupCode masks the page number to eight bits, so U+1F600 would be looked up as U+F600; larger
  // values must be kept away from it. A group of -1 must not index the page table either.
  if (c < 0x10000 && group >= 0) {
    if (const std::uint16_t code = GroupCode(group, c); code != 0) {
      WriteInGroup(out, group, code, c);
      return;
    }
  }
  if (c < 0x10000) {
    for (int each : kDefaultOrder) {
      if (const std::uint16_t code = GroupCode(each, c); code != 0) {
        WriteInGroup(out, each, code, c);
        return;
      }
    }
    for (int each : kDefaultCjkOrder) {
      if (const std::uint16_t code = GroupCode(each, c); code != 0) {
        WriteInGroup(out, each, code, c);
        return;
      }
    }
  }
  WriteCatchAll(out, c);
}

// A script's group goes ahead even of the single-byte groups in order_. Japanese gives Japanese,
// the nine single-byte and one-byte groups, simplified, traditional; Default starts with the nine
// and ends with Japanese, simplified, traditional.
Encoder::Encoder(QMCSScript script, std::string* out) : out_(out) {
  const int first = ScriptGroup(script);
  if (first >= 0) order_.push_back(first);
  order_.insert(order_.end(), kDefaultOrder.begin(), kDefaultOrder.end());
  if (first >= 0) cjk_order_.push_back(first);
  for (int group : kDefaultCjkOrder) {
    if (group != first) cjk_order_.push_back(group);
  }
  for (int group : cjk_order_) {
    if (group != first) order_.push_back(group);
  }
}

int Encoder::PreferredGroup(char32_t c) const {
  if (c >= 0x10000) return -1;
  for (int group : order_) {
    if (GroupCode(group, c) != 0) return group;
  }
  return -1;
}

void Encoder::Put(char32_t c) {
  // The replacement character is not ASCII, so it joins the run like any other character.
  if (c == 0 || charset::IsSurrogate(c) || c > 0x10FFFF) c = charset::kReplacement;
  if (IsSingleByte(c)) {
    // The buffered run comes before this character in the text, so it has to be written first.
    if (!run_.empty()) FlushRun();
    out_->push_back(static_cast<char>(c));
    return;
  }
  run_.push_back(c);
  if (run_.size() >= kMaxRun) FlushRun();
}

void Encoder::Finish() {
  if (!run_.empty()) FlushRun();
}

// Characters that only a double-byte group holds decide the run's group: the one that holds
// most of them (the first in order of preference on a tie). Every character of the run that
// this group holds goes there, so a Chinese run keeps its punctuation and symbols with it.
void Encoder::FlushRun() {
  std::array<std::size_t, kGroupCount> held{};
  std::size_t needing_cjk = 0;
  for (char32_t c : run_) {
    if (c >= 0x10000) continue;
    bool single_byte_group = false;
    for (int group : kDefaultOrder) {
      if (GroupCode(group, c) != 0) {
        single_byte_group = true;
        break;
      }
    }
    // Characters a smaller group can hold do not vote, so a run of accented letters alone leaves
    // run_group at -1.
    if (single_byte_group) continue;
    ++needing_cjk;
    // One character votes for every double-byte group that holds it. If Japanese holds two of
    // three such characters and simplified holds all three, simplified wins with 3 against 2, even
    // when Japanese is preferred.
    for (int group : cjk_order_) {
      if (GroupCode(group, c) != 0) ++held[group];
    }
  }
  int run_group = -1;
  if (needing_cjk > 0) {
    std::size_t best = 0;
    for (int group : cjk_order_) {
      // The strict comparison leaves a tie with the group that comes earlier in cjk_order_.
      if (held[group] > best) {
        best = held[group];
        run_group = group;
      }
    }
  }
  for (char32_t c : run_) {
    int group = -1;
    std::uint16_t code = 0;
    if (c < 0x10000 && run_group >= 0) code = GroupCode(run_group, c);
    if (code != 0) {
      group = run_group;
    } else {
      // Characters the run's group lacks are placed one by one, so a single run can mix groups.
      // When no group holds the character, group stays -1 with code 0 and WriteInGroup uses the
      // catch-all.
      group = PreferredGroup(c);
      if (group >= 0) code = GroupCode(group, c);
    }
    WriteInGroup(out_, group, code, c);
  }
  // The run must be emptied here, or the next flush would write these characters again.
  run_.clear();
}

}  // namespace qmcs
