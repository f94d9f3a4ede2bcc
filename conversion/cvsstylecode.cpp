// Style codes in plain text: "^Cxy" changes the colour and attributes of the runs that
// follow, "^Bxy" (alone on the first line) gives the part's opening style. They are what the
// renderer writes into plain text, read back into font words; and the merge of a text with
// separate style runs into such codes.
#include <cstring>
#include <new>
#include <string>

#include "conversion/cvscfg.h"
#include "conversion/cvsinbound.h"

namespace {

// Colour by second digit (row) and first digit (column): the inverse of the renderer's
// second-digit table. Its rows 14 and 15 are equal, so colour 15 reads back as 14.
constexpr u8 kCodeColour[16][8] = {
    {1, 7, 14, 14, 14, 14, 14, 0},  {6, 1, 13, 13, 7, 5, 10, 10}, {3, 9, 1, 6, 13, 12, 3, 9},
    {13, 13, 6, 1, 11, 13, 6, 13},  {14, 3, 8, 8, 1, 12, 8, 8},   {11, 11, 12, 12, 12, 1, 11, 11},
    {12, 12, 7, 3, 9, 9, 1, 12},    {0, 0, 0, 0, 0, 0, 0, 1},     {14, 14, 3, 7, 14, 3, 7, 14},
    {7, 6, 5, 5, 6, 11, 5, 4},      {9, 8, 9, 9, 2, 2, 9, 3},     {4, 10, 10, 10, 10, 10, 13, 7},
    {2, 2, 2, 2, 3, 6, 2, 2},       {5, 5, 2, 2, 5, 7, 11, 5},    {10, 4, 4, 4, 4, 4, 4, 6},
    {8, 14, 11, 11, 8, 8, 12, 14},
};
// Marks a first digit that no attribute class maps to; cvsStyleCodeParse then keeps the default
// attributes.
constexpr u8 kNoEntry = 255;
// The caret, the letter and two hex digits.
constexpr u32 kCodeUnits = 4;

// The value for a non-digit, 0xFFFF, exceeds both limits tested in cvsStyleCodeParse, so bad
// digits need no test of their own.
u32 HexDigitValue(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
  if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
  return 0xFFFF;
}

char16_t HexDigit(u32 value) {
  return static_cast<char16_t>(value < 10 ? u'0' + value : u'A' + value - 10);
}

// Indexes outside the table, or two equal ones, leave it unchanged.
void SwapEntries(u8 table[8], u8 a, u8 b) {
  if (a >= 8 || b >= 8 || a == b) return;
  const u8 t = table[a];
  table[a] = table[b];
  table[b] = t;
}

// The high nibble gives the first digit, cut to 0..7, and the low nibble the second: 0x2A with
// letter C becomes "^C2A".
void AppendCode(std::u16string* out, char16_t letter, u8 style) {
  out->push_back(u'^');
  out->push_back(letter);
  out->push_back(HexDigit((style >> 4) & 0x7));
  out->push_back(HexDigit(style & 0xF));
}

}  // namespace

// The second digit picks the row: second 2 and first 0 give colour 3. Digits out of range give 0.
u8 cvsStyleCodeColour(u32 second_digit, u32 first_digit) {
  return second_digit < 16 && first_digit < 8 ? kCodeColour[second_digit][first_digit] : 0;
}

// Builds the default font word and the digit-to-attribute table that cvsStyleCodeParse works from.
// A failed configuration read returns at once, leaving the style only partly filled.
u32 cvsInStyleInit(CVSHANDLE session, CVSInStyle* style) {
  if (style == nullptr) return gnkCVSErrFailure;
  *style = CVSInStyle{};
  u32 code = 0;
  style->mode = cvsConfigGetU32(session, gnkCVSSELStyleCodes, &code);
  if (code != 0) return code;
  CVSFormat66 font{};
  if ((code = cvsConfigGet(session, gnkCVSSELFormat66, &font, sizeof font)) != 0) return code;
  u32 digits[2] = {7, 0};
  if ((code = cvsConfigGet(session, gnkCVSSELFormat65, digits, sizeof digits)) != 0) return code;
  u32 classes[8] = {};
  if ((code = cvsConfigGet(session, gnkCVSSELColours67, classes, sizeof classes)) != 0) return code;
  u32 colour = font.colour;
  // With style codes on, the default second digit decides the default colour; otherwise, or when
  // it exceeds 15, the configured font colour stays.
  if (style->mode != 0 && digits[1] <= 15) colour = cvsColourToInternal(digits[1]);
  style->font = RTFontWord(static_cast<u8>(font.mode), static_cast<u8>(font.second),
                           static_cast<u8>(colour), font.last);
  style->defaultFirst = static_cast<u8>(digits[0] & 7);
  style->defaultSecond = static_cast<u8>(digits[1] & 0xF);
  // Both defaults are read back out of the finished font word, so a code naming the default digits
  // reproduces exactly that word.
  style->defaultAttributes = static_cast<u8>(style->font >> 8);
  style->defaultColour = static_cast<u8>(style->font >> 16);
  // The renderer gives the default attribute class the default first digit; the table read
  // back is its inverse: first digit -> attribute class.
  const u32 default_class = style->defaultAttributes & 7;
  const u32 swapped = classes[default_class];
  if (swapped != style->defaultFirst) {
    // Exchanging the two values everywhere avoids giving the default digit to a second class. With
    // swapped 3 and default 7, each 3 becomes 7 and each 7 becomes 3.
    for (u32& c : classes) {
      if (c == swapped) c = style->defaultFirst;
      else if (c == style->defaultFirst) c = swapped;
    }
  }
  std::memset(style->colourTable, kNoEntry, sizeof style->colourTable);
  for (u32 c = 0; c < 8; ++c) {
    // If two classes share a digit, the lower class keeps it; digits above 7 are left out.
    // classes[2] = 5 gives colourTable[5] = 2.
    if (classes[c] < 8 && style->colourTable[classes[c]] == kNoEntry) {
      style->colourTable[classes[c]] = static_cast<u8>(c);
    }
  }
  return 0;
}

// Returns the units consumed, 4, or 0 when no code of the wanted kind starts at pos; *font is then
// untouched. b_only accepts only B codes, otherwise only C codes count. A B code also changes the
// defaults held in style, so later C codes are read against them.
u32 cvsStyleCodeParse(CVSInStyle* style, const char16_t* text, u32 count, u32 pos, u32* font,
                      bool b_only) {
  if (style == nullptr || text == nullptr || font == nullptr || pos + kCodeUnits > count ||
      text[pos] != u'^') {
    return 0;
  }
  const char16_t letter = text[pos + 1];
  const bool b_code = letter == u'B' || letter == u'b';
  const bool c_code = letter == u'C' || letter == u'c';
  if (b_only ? !b_code : !c_code) return 0;
  const u32 first = HexDigitValue(text[pos + 2]);
  const u32 second = HexDigitValue(text[pos + 3]);
  if (first > 7 || second > 15) return 0;
  if (b_code) {
    // The swap must come before defaultFirst changes, or it would exchange an entry with itself.
    // With default 7, "^B0A" exchanges entries 7 and 0, so digit 0 takes over what 7 meant.
    SwapEntries(style->colourTable, static_cast<u8>(first), style->defaultFirst);
    style->defaultFirst = static_cast<u8>(first);
    style->defaultSecond = static_cast<u8>(second);
  }
  u32 word = style->font;
  u8 attributes = style->defaultAttributes;
  u8 colour = style->defaultColour;
  // The default pair restores the default look without the tables, which is also how every B code
  // ends up. If either digit differs, both are looked up: "^C20" takes colour 14 from row 0,
  // column 2.
  if (first != style->defaultFirst || second != style->defaultSecond) {
    if (style->colourTable[first] != kNoEntry) attributes = style->colourTable[first];
    colour = kCodeColour[second][first];
  }
  // Only bits 8 to 23 are replaced: 0x01000002 with attributes 3 and colour 14 becomes 0x010E0302.
  word = (word & 0xFF0000FFu) | u32{attributes} << 8 | u32{colour} << 16;
  *font = word;
  return kCodeUnits;
}

namespace {

// runs holds byte pairs, a length in UTF-16 units and a style byte, with length 0 standing for a
// line end. The output opens with a B code on its own line, then each run gets a C code before its
// text. On success the caller receives the new block's handle in *retmerged.
u32 Merge(CVSHANDLE session, const CVSInStyle* style, const char16_t* text, u32 units,
          const u8* runs, u32 run_bytes, CVSTextDescriptor* retmerged) {
  if (style == nullptr || retmerged == nullptr || (text == nullptr && units > 0) ||
      (runs == nullptr && run_bytes > 0)) {
    return gnkCVSErrFailure;
  }
  *retmerged = CVSTextDescriptor{CVS_DATA_MEMORY, 0, 0};
  u8 line_end[CVS_LINE_END_BYTES] = {};
  if (u32 code = cvsConfigGet(session, gnkCVSSELLineEnd, line_end, sizeof line_end); code != 0) {
    return code;
  }
  std::u16string line_end16;
  for (u32 i = 0; i + 1 < sizeof line_end; i += 2) {
    // Units are stored low byte first and end at a zero unit or the end of the buffer: 0D 00 0A 00
    // yields two units.
    const char16_t unit = static_cast<char16_t>(line_end[i] | line_end[i + 1] << 8);
    if (unit == 0) break;
    line_end16.push_back(unit);
  }
  std::u16string out;
  const u8 first = style->defaultFirst > 7 ? 7 : style->defaultFirst;
  AppendCode(&out, u'B', static_cast<u8>(first << 4 | (style->defaultSecond & 0xF)));
  out += line_end16;
  u32 at = 0;
  // An odd byte at the end of runs is ignored, and runs left over once the text is used up add
  // nothing.
  for (u32 r = 0; r + 1 < run_bytes && at < units; r += 2) {
    const u32 run = runs[r];
    if (run == 0) {
      // A line end: as many characters as the line-end sequence has.
      for (u32 n = 0; n < line_end16.size() && at < units; ++n) {
        const u32 step = cvsNlsUnits(text, units, at);
        out.append(text + at, step);
        at += step;
      }
      continue;
    }
    AppendCode(&out, u'C', runs[r + 1]);
    for (u32 left = run; at < units;) {
      const u32 step = cvsNlsUnits(text, units, at);
      // A character is not split between runs: with 1 unit left and a step of 2, it goes to
      // whatever follows. This test also ends the run when left reaches 0.
      if (step > left) break;
      out.append(text + at, step);
      at += step;
      left -= step;
    }
  }
  // Text beyond the last run is kept and gets no code of its own, so it continues in the last
  // style written.
  if (at < units) out.append(text + at, units - at);
  const u32 bytes = static_cast<u32>(out.size() * 2);
  CMHANDLE block = CMHANDLE_NONE;
  if (u32 code = cvsMemAlloc(bytes + 2, &block); code != 0) return code;
  void* address = nullptr;
  if (u32 code = cvsMemLock(block, &address); code != 0) {
    cvsMemFree(block);
    return code;
  }
  std::memcpy(address, out.data(), bytes);
  cvsMemUnlock(block);
  *retmerged = CVSTextDescriptor{CVS_DATA_MEMORY, bytes, block};
  return 0;
}

}  // namespace

// Merge allocates its block only after the string is complete, so running out of memory while
// building the string leaves no block behind.
u32 cvsStyleCodeMerge(CVSHANDLE session, const CVSInStyle* style, const char16_t* text, u32 units,
                      const u8* runs, u32 run_bytes, CVSTextDescriptor* retmerged) {
  try {
    return Merge(session, style, text, units, runs, run_bytes, retmerged);
  } catch (const std::bad_alloc&) {
    return gnkCVSErrInsufficientMemory;  // the merged text is built in a string
  }
}
