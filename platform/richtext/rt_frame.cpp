// Record framing: the three header forms, the form each signature is written in.
#include "platform/richtext/rt_internal.h"

namespace richtext {
namespace {

// Packs a record's signature and length into a two, four or six byte header and reads such headers
// back. One constant table gives each defined signature its form and least length, and FixedIndex
// turns it at compile time into a direct lookup that FindFixed serves to the other functions.
// RTEncodeHeader writes the form RTFormFor picks, while RTDecodeHeader needs no table, since the
// first little-endian word alone tells the form.
struct FixedRecord {
  u16 signature;
  u8 form;
  u32 minimum;  // own length covering every field a reader takes
};

// Every signature FORMAT.md defines. Word-form signatures are word form by their value.
constexpr FixedRecord kFixed[] = {
    {RT_PARAGRAPH, RT_FORM_BYTE, 2},
    {RT_PARADEF_REF, RT_FORM_BYTE, 4},
    {RT_OBJECT_MARK, RT_FORM_BYTE, 2},
    {RT_ACTION_MARK, RT_FORM_BYTE, 2},
    {RT_PICTURE, RT_FORM_LONG, 10},
    {RT_BITMAP, RT_FORM_LONG, RT_BITMAP_LENGTH},
    {RT_BITMAP_SEGMENT, RT_FORM_LONG, 18},
    {RT_BITMAP_COLOURS, RT_FORM_LONG, 6},
    {RT_BITMAP_PATTERNS, RT_FORM_LONG, 6},
    {RT_TABLE_BEGIN, RT_FORM_BYTE, RT_TABLE_BEGIN_LENGTH},
    {RT_TABLE_CELL, RT_FORM_BYTE, RT_TABLE_CELL_LENGTH},
    {RT_TABLE_END, RT_FORM_BYTE, 2},
    {RT_ITEM, RT_FORM_BYTE, RT_ITEM_LENGTH},
    {RT_REGION_END, RT_FORM_BYTE, 2},
    {RT_ATTACHMENT_END, RT_FORM_BYTE, 2},
    {RT_NO_PICTURES, RT_FORM_BYTE, 2},
    {RT_PICTURES, RT_FORM_BYTE, 2},
    {RT_PARADEF, RT_FORM_WORD, RT_PARADEF_LENGTH},
    {RT_TEXT, RT_FORM_WORD, 8},
    {RT_CHOICE_LIST, RT_FORM_WORD, 14},
    {RT_LINK_TEXT, RT_FORM_WORD, 6},
    {RT_LINK_MARK, RT_FORM_WORD, 4},
    {RT_PICTURE_SMALL, RT_FORM_WORD, 18},
    {RT_REGION, RT_FORM_WORD, 12},
    {RT_ATTACHMENT, RT_FORM_WORD, 12},
};

// Signatures lie below 0x100 or from 0xFF00 on: slot 1 + the position in kFixed of each,
// 0 for none, so that a record's form is found without a search (every record asks).
struct FixedIndex {
  u8 slot[512] = {};
  constexpr FixedIndex() {
    for (std::size_t i = 0; i < std::size(kFixed); ++i) {
      const u16 sig = kFixed[i].signature;
      // Folds the two signature ranges into 512 slots: 0x85 lands in slot 133 and 0xFF85 in slot
      // 256 + 133 = 389.
      slot[sig >= 0xFF00 ? 256 + (sig & 0xFF) : sig] = static_cast<u8>(i + 1);
    }
  }
};
constexpr FixedIndex kFixedIndex{};
// A slot is one byte holding position plus one, with 0 meaning none, so the table has to stay
// small enough for that sum never to wrap.
static_assert(std::size(kFixed) < 255);

const FixedRecord* FindFixed(u16 signature) {
  std::size_t at = 0;
  if (signature < 0x100) at = signature;
  else if (signature >= 0xFF00) at = 256 + (signature & 0xFF);
  else return nullptr;
  const u8 slot = kFixedIndex.slot[at];
  return slot == 0 ? nullptr : &kFixed[slot - 1];
}

}  // namespace

u32 MinimumLength(u16 signature) {
  const FixedRecord* f = FindFixed(signature);
  return f == nullptr ? 0 : f->minimum;
}

}  // namespace richtext

using namespace richtext;

u8 RTFixedForm(u16 signature) {
  const FixedRecord* f = FindFixed(signature);
  return f == nullptr ? 0 : f->form;
}

// Returns the header size to use for a record whose total length, header included, is given, or 0
// when no form can carry it. A signature below 0x100 that is not in the table takes the byte form
// when the length fits and the long form otherwise.
u8 RTFormFor(u16 signature, u32 length) {
  if (signature >= 0xFF00) {
    return length >= RT_FORM_WORD && length <= RT_WORD_FORM_MAX ? RT_FORM_WORD : 0;
  }
  if (signature >= 0x0100) return 0;  // such a first word reads as a byte-form header
  const u8 fixed = RTFixedForm(signature);
  const bool byte_fits = length >= RT_FORM_BYTE && length <= RT_BYTE_FORM_MAX;
  if (fixed == RT_FORM_BYTE) return byte_fits ? RT_FORM_BYTE : 0;
  if (fixed == RT_FORM_LONG || !byte_fits) return length >= RT_FORM_LONG ? RT_FORM_LONG : 0;
  return RT_FORM_BYTE;
}

// Returns the number of header bytes written, or 0 with out untouched; the caller provides room
// for the form chosen.
u32 RTEncodeHeader(u16 signature, u32 length, u8* out) {
  const u8 form = RTFormFor(signature, length);
  if (out == nullptr || form == 0) return 0;
  if (form == RT_FORM_BYTE) {
    out[0] = static_cast<u8>(signature);
    out[1] = static_cast<u8>(length);
  } else {
    Put16(out, signature);
    if (form == RT_FORM_WORD)
      Put16(out + 2, length);
    else
      Put32(out + 2, length);
  }
  return form;
}

// Here avail counts the bytes readable at p and remaining those up to the end of the stream, so a
// header can be decoded before its body is in memory. On failure out is left as it was.
RTSTATUS RTDecodeHeader(const u8* p, u32 avail, std::uint64_t remaining, RTHEADER* out) {
  if (p == nullptr || out == nullptr) return RT_FAILURE;
  if (avail > remaining) avail = static_cast<u32>(remaining);
  if (avail < 2) return RT_TRUNCATED;
  const u16 word = Get16(p);
  RTHEADER h{};
  // A byte-form header holds its length in the high byte of this word: bytes 81 02 read as 0x0281,
  // signature 0x81 and length 2. A high byte of 0 marks the long form and 0xFF the word form.
  if (word < 0x0100) {
    if (avail < u32{RT_FORM_LONG}) return RT_TRUNCATED;
    h = {word, RT_FORM_LONG, Get32(p + 2)};
  } else if (word > 0xFEFF) {
    if (avail < u32{RT_FORM_WORD}) return RT_TRUNCATED;
    h = {word, RT_FORM_WORD, Get16(p + 2)};
  } else {
    h = {p[0], RT_FORM_BYTE, p[1]};
  }
  // The length counts the header too; a smaller one, such as 0, would keep a walker from moving
  // past the record.
  if (h.length < h.header_size) return RT_INVALID_DATA;
  if (h.length > remaining) return RT_TRUNCATED;
  *out = h;
  return RT_OK;
}

RTSTATUS RTRecordAt(const u8* bytes, u32 avail, RTRECORD* out) {
  if (out == nullptr) return RT_FAILURE;
  RTHEADER h{};
  const RTSTATUS st = RTDecodeHeader(bytes, avail, avail, &h);
  if (st != RT_OK) return st;
  *out = {h.signature, h.header_size, h.length, h.length, 0, bytes};
  return RT_OK;
}
