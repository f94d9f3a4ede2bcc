// Character attributes of runs: the attribute texts placed around a run in plain output
// (selector 68's pairs), the standard and extended colours with the nearest-colour search,
// and the "^Cxy"/"^Bxy" style codes.
#include <algorithm>
#include <cstdlib>

#include "conversion/cvsattr.h"
#include "conversion/cvsrender.h"

namespace {

// Turns a run's font word into plain-output markup, either open and close texts or a caret code
// built from a first digit for the attribute class and a second for the colour. cvsStyleSetup must
// run first: it fills the context's digits, font and style byte that the other style functions
// read. Colours are reduced to the 16 standard ones by a nearest-colour search before the digit
// table is consulted. cvsStripCodes goes the other way, splitting a coded line into text and
// width/style byte pairs, and carries the current style in the context from line to line.
inline constexpr u32 kPairStrike = 8;
inline constexpr u32 kPairSuperscript = 9;
inline constexpr u32 kPairSubscript = 10;

// Opening texts are appended and closing ones put in front, so pairs nest: adding 8 and then 1
// opens 8, 1 and closes 1, 8.
void AddPair(CVSRenderContext* ctx, u32 pair, std::u16string* open, std::u16string* close) {
  *open += ctx->attrOpen[pair];
  close->insert(0, ctx->attrClose[pair]);
}

// Red sits in the low byte: Rgb(255, 128, 0) is 0x0080FF.
constexpr u32 Rgb(u32 r, u32 g, u32 b) {
  return r | g << 8 | b << 16;
}

// The order is fixed: a position here is the colour number that picks the row of kSecondDigit.
const u32 kStandard[16] = {
    Rgb(0, 0, 0),     Rgb(255, 255, 255), Rgb(255, 0, 0),     Rgb(0, 255, 0),
    Rgb(0, 0, 255),   Rgb(255, 0, 255),   Rgb(255, 255, 0),   Rgb(0, 255, 255),
    Rgb(128, 0, 0),   Rgb(0, 128, 0),     Rgb(0, 0, 128),     Rgb(128, 0, 128),
    Rgb(128, 128, 0), Rgb(0, 128, 128),   Rgb(128, 128, 128), Rgb(192, 192, 192)};

// Second digit of a style code by standard colour and first digit.
const u8 kSecondDigit[16][8] = {
    {7, 7, 7, 7, 7, 7, 7, 0},     {0, 1, 2, 3, 4, 5, 6, 7},        {12, 12, 12, 12, 10, 10, 12, 12},
    {2, 4, 8, 6, 12, 8, 2, 10},   {11, 14, 14, 14, 14, 14, 14, 9}, {13, 13, 9, 9, 13, 1, 9, 13},
    {1, 9, 3, 2, 9, 12, 3, 14},   {9, 0, 6, 8, 1, 13, 8, 11},      {15, 10, 4, 4, 15, 15, 4, 4},
    {10, 2, 10, 10, 6, 6, 10, 2}, {14, 11, 11, 11, 11, 11, 1, 1},  {5, 5, 15, 15, 3, 9, 5, 5},
    {6, 6, 5, 5, 5, 2, 15, 6},    {3, 3, 1, 1, 2, 3, 11, 3},       {8, 15, 0, 0, 8, 0, 0, 8},
    {8, 15, 0, 0, 8, 0, 0, 8}};

// The extended palette: the standard colours, then a 6 x 6 x 6 colour cube (steps of 51,
// starting with white as entry 16), then greys. The rows the engine names are kept exactly.
struct ExtendedPalette {
  u32 entries[256];
  ExtendedPalette() {
    for (u32 i = 0; i < 16; ++i)
      entries[i] = kStandard[i];
    u32 n = 16;
    // Red changes slowest and blue fastest, so a colour lands at 16 + (5-r)*36 + (5-g)*6 + (5-b).
    // The 216 entries fill 16 to 231, black being the last.
    for (int r = 5; r >= 0 && n < 232; --r) {
      for (int g = 5; g >= 0 && n < 232; --g) {
        for (int b = 5; b >= 0 && n < 232; --b) {
          entries[n++] =
              Rgb(static_cast<u32>(r * 51), static_cast<u32>(g * 51), static_cast<u32>(b * 51));
        }
      }
    }
    // Fills entries 232 to 255 with greys from 8 to 238.
    for (u32 i = 0; n < 256; ++i)
      entries[n++] = Rgb(8 + i * 10, 8 + i * 10, 8 + i * 10);
    // These must follow the loops, which would otherwise overwrite them: the cube puts (204, 0,
    // 153) at entry 84, and it ends as pure green.
    entries[16] = Rgb(255, 255, 255);
    entries[17] = Rgb(255, 239, 206);
    entries[18] = Rgb(255, 255, 194);
    entries[84] = Rgb(0, 255, 0);
    entries[86] = Rgb(0, 255, 255);
    entries[134] = Rgb(63, 128, 128);
    entries[168] = Rgb(0, 0, 255);
    entries[186] = Rgb(0, 0, 128);
    entries[200] = Rgb(0, 0, 224);
  }
};

const ExtendedPalette& Extended() {
  static const ExtendedPalette palette;  // immutable once built
  return palette;
}

u32 Red(u32 v) {
  return v & 0xFF;
}
u32 Green(u32 v) {
  return v >> 8 & 0xFF;
}
u32 Blue(u32 v) {
  return v >> 16 & 0xFF;
}
bool IsGrey(u32 v) {
  return Red(v) == Green(v) && Green(v) == Blue(v);
}

}  // namespace

void cvsRunAttributeTexts(CVSRenderContext* ctx, u32 font, std::u16string* open,
                          std::u16string* close) {
  open->clear();
  close->clear();
  // The font word holds the attributes in bits 8-15 and the colour in bits 16-23.
  const u8 attributes = static_cast<u8>(font >> 8);
  if ((attributes & RT_ATTR_STRIKE) != 0) AddPair(ctx, kPairStrike, open, close);
  char16_t code[5];
  // Only the yes or no matters here; the code text itself is dropped. When a code exists it stands
  // for the class, so no pair is added.
  if (!ctx->styleCodes || !cvsStyleCodeFor(ctx, font, code)) {
    AddPair(ctx, attributes & 0x07, open, close);  // no code for the class: its pair
  }
  // Superscript wins if both bits are set. Added last, this pair is the innermost.
  if ((attributes & RT_ATTR_SUPERSCRIPT) != 0) {
    AddPair(ctx, kPairSuperscript, open, close);
  } else if ((attributes & RT_ATTR_SUBSCRIPT) != 0) {
    AddPair(ctx, kPairSubscript, open, close);
  }
}

namespace {

// The low three attribute bits pick the class; an entry of 255 means the class has no code.
u32 FirstDigit(const CVSRenderContext* ctx, u32 font) {
  return ctx->firstDigit[font >> 8 & 7];
}

}  // namespace

void cvsStyleSetup(CVSRenderContext* ctx, u32 style_mode, u32 markup, const u32 digits[2],
                   const CVSFormat66& font, const u32 first_digits[8]) {
  // A markup value of 2 turns codes off whatever the style mode.
  ctx->styleCodes = markup != 2 && (style_mode == 1 || style_mode == 2);
  ctx->separateMarkup = ctx->styleCodes && style_mode == 2;
  ctx->defaultDigit[0] = digits[0] & 7;
  ctx->defaultDigit[1] = digits[1] & 0x0F;
  ctx->codeFont = RTFontWord(static_cast<u8>(font.mode), static_cast<u8>(font.second),
                             static_cast<u8>(font.colour), font.last);
  for (int i = 0; i < 8; ++i)
    ctx->firstDigit[i] = first_digits[i];
  // The default font's class yields the default digit: its entry and the digit's swap.
  const u32 own = ctx->firstDigit[font.second & 7];
  // own is a copy, since the loop rewrites the entry it came from. With entries 0 to 7, class 5
  // and default digit 2, entry 5 becomes 2 and entry 2 becomes 5, so the digits stay distinct.
  if (own != ctx->defaultDigit[0]) {
    for (u32& d : ctx->firstDigit) {
      if (d == own) {
        d = ctx->defaultDigit[0];
      } else if (d == ctx->defaultDigit[0]) {
        d = own;
      }
    }
  }
  // First digit in bits 4-6, second in bits 0-3: digits 1 and 2 make 0x12, and the opening code is
  // "^B12".
  const u8 byte = static_cast<u8>(((ctx->defaultDigit[0] << 4) & 0x7F) | ctx->defaultDigit[1]);
  ctx->openingByte = ctx->styleByte = byte;
  char16_t opening[5];
  cvsMakeColourCode(1, byte, opening);
  ctx->openingCode = opening;
}

bool cvsStyleCodeFor(const CVSRenderContext* ctx, u32 font, char16_t out[5]) {
  const u32 colour = cvsColourTo16(font >> 16 & 0xFF);
  const u32 attributes = font >> 8 & 0xFF;
  u32 first = ctx->defaultDigit[0], second = ctx->defaultDigit[1];
  // The font given at setup takes the default digits directly; the table might yield another
  // second digit for it. The whole attribute byte must match, not just the class.
  if (colour != cvsColourTo16(ctx->codeFont >> 16 & 0xFF) ||
      attributes != (ctx->codeFont >> 8 & 0xFF)) {
    first = FirstDigit(ctx, font);
    // Returns with out unwritten, so the caller must not read it after false.
    if (first == 255) return false;
    // Red (2) with first digit 1 gives 12, hence "^C1C".
    second = cvsSecondDigit(colour, first);
  }
  out[0] = u'^';
  out[1] = u'C';
  static const char16_t kHex[] = u"0123456789ABCDEF";
  out[2] = kHex[first & 0xF];
  out[3] = kHex[second & 0xF];
  out[4] = 0;
  return true;
}

bool cvsFontChanged(const CVSRenderContext* ctx, u32 old_font, u32 new_font) {
  const u32 old_colour = cvsColourTo16(old_font >> 16 & 0xFF);
  const u32 new_colour = cvsColourTo16(new_font >> 16 & 0xFF);
  if (old_colour == new_colour && (old_font >> 8 & 0xFF) == (new_font >> 8 & 0xFF)) return false;
  const u32 f_old = FirstDigit(ctx, old_font), f_new = FirstDigit(ctx, new_font);
  // A new font without a code cannot be announced by one, so it counts as no change.
  if (f_new == 255) return false;
  // Testing for 255 first keeps that marker out of the digit lookup. Fonts that differ can still
  // share a code: colours 14 and 15 have equal rows, so going between them within one class is no
  // change.
  return f_old == 255 || f_old != f_new ||
         cvsSecondDigit(old_colour, f_old) != cvsSecondDigit(new_colour, f_new);
}

u32 cvsCodedWidth(const CVSRenderContext* ctx, const char16_t* text, u32 length) {
  if (!ctx->styleCodes) return cvsTextWidth(text, length);
  u32 width = 0;
  for (u32 pos = 0; pos < length;) {
    // Escaped carets are tested before codes: "^C12^^" measures 1, nothing for the code and one
    // for the pair.
    if (text[pos] == u'^' && pos + 1 < length && text[pos + 1] == u'^') {
      ++width;
      pos += 2;
    } else if (text[pos] == u'^' && pos + 3 < length &&
               (text[pos + 1] == u'C' || text[pos + 1] == u'B')) {
      pos += 4;
    } else {
      u32 units = 1;
      width += cvsCharWidth(text, length, pos, &units);
      // The step is whatever cvsCharWidth leaves in units, which must be at least 1 for the loop
      // to end.
      pos += units;
    }
  }
  return width;
}

namespace {

u8 HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return static_cast<u8>(c - u'0');
  if (c >= u'A' && c <= u'F') return static_cast<u8>(c - u'A' + 10);
  if (c >= u'a' && c <= u'f') return static_cast<u8>(c - u'a' + 10);
  return 0xFF;
}

// Zero width adds nothing, so a width byte is never 0. A width of 600 gives pairs of 255, 255 and
// 90.
void AddMarkupPair(std::string* markup, u32 width, u8 style) {
  while (width > 0) {  // a run wider than a byte holds takes more than one pair
    const u32 piece = width > 255 ? 255 : width;
    markup->push_back(static_cast<char>(piece));
    markup->push_back(static_cast<char>(style));
    width -= piece;
  }
}

}  // namespace

// text is replaced but markup is appended to, so several lines can collect in one string. From
// style S, "ab^C12cd" gives "abcd" and, at one column a letter, the pairs (2, S) and (2, 0x12),
// then a zero byte.
void cvsStripCodes(CVSRenderContext* ctx, const std::u16string& line, std::u16string* text,
                   std::string* markup) {
  text->clear();
  size_t run_start = 0;
  for (size_t pos = 0; pos < line.size();) {
    const char16_t c = line[pos];
    if (c == u'^' && pos + 1 < line.size() && line[pos + 1] == u'^') {
      text->push_back(u'^');
      pos += 2;
      continue;
    }
    // Both digits must be hexadecimal; otherwise the caret is copied as ordinary text. The "^B"
    // form is not taken as a code here.
    if (c == u'^' && pos + 3 < line.size() && (line[pos + 1] == u'C' || line[pos + 1] == u'c') &&
        HexValue(line[pos + 2]) != 0xFF && HexValue(line[pos + 3]) != 0xFF) {
      const u32 width =
          cvsTextWidth(text->data() + run_start, static_cast<u32>(text->size() - run_start));
      // The finished run is written with the old style, so this has to come before styleByte
      // changes.
      AddMarkupPair(markup, width, ctx->styleByte);
      // The first digit is cut to three bits: "^C9A" sets 0x1A. The value stays in the context for
      // the next line.
      ctx->styleByte =
          static_cast<u8>((HexValue(line[pos + 2]) & 7) << 4 | HexValue(line[pos + 3]));
      run_start = text->size();
      pos += 4;
      continue;
    }
    text->push_back(c);
    ++pos;
  }
  AddMarkupPair(markup,
                cvsTextWidth(text->data() + run_start, static_cast<u32>(text->size() - run_start)),
                ctx->styleByte);
  // Ends the line's pairs; a reader can tell it from a pair because width bytes are nonzero.
  markup->push_back('\0');
}

// Integer HSL with 100 hue units per sixth of the circle, saturation 0-100 and lightness 0-255.
// (255, 128, 0) gives hue 50, saturation 100, lightness 127.
void cvsRgbToHsl(u32 rgb, i32* reth, i32* rets, i32* retl) {
  const i32 r = static_cast<i32>(Red(rgb)), g = static_cast<i32>(Green(rgb)),
            b = static_cast<i32>(Blue(rgb));
  const i32 mn = std::min(r, std::min(g, b)), mx = std::max(r, std::max(g, b));
  const i32 l = (mn + mx) / 2;
  const i32 d = mx - mn;
  i32 s = 0, h = 0;
  // Greys keep hue and saturation 0; skipping them also avoids dividing by zero.
  if (d != 0) {
    s = l > 126 ? d * 100 / (510 - mx - mn) : d * 100 / (mn + mx);
    if (r == mx) {
      h = (g - b) * 100 / d;
    } else if (g == mx) {
      h = (b - r) * 100 / d + 200;
    } else {
      h = (r - g) * 100 / d + 400;
    }
    // Only the red branch goes negative: magenta starts at -100 and becomes 500.
    if (h < 0) h += 600;
    if (h > 600) h -= 600;
  }
  *reth = h;
  *rets = s;
  *retl = l;
}

u32 cvsNearestColour(u32 rgb, const u32* table, u32 count) {
  u32 best = 0;
  i32 best_distance = -1;
  const bool grey = IsGrey(rgb);
  i32 h = 0, s = 0, l = 0;
  if (!grey) cvsRgbToHsl(rgb, &h, &s, &l);
  for (u32 i = 0; i < count; ++i) {
    // Greys are matched only with greys and colours only with colours. If the table has none of
    // the kind, the result is 0.
    if (IsGrey(table[i]) != grey) continue;
    i32 distance = 0;
    if (grey) {
      // The three channels are equal, so one difference times three is their sum. Grey 100 is 84
      // from 128 and 276 from 192, so the standard table yields 14.
      distance = std::abs(static_cast<i32>(Red(rgb)) - static_cast<i32>(Red(table[i]))) * 3;
    } else {
      i32 h2 = 0, s2 = 0, l2 = 0;
      cvsRgbToHsl(table[i], &h2, &s2, &l2);
      distance = static_cast<u16>(std::abs(h - h2) + std::abs(s - s2) + std::abs(l - l2));
    }
    // The strict comparison keeps the earliest entry on a tie.
    if (best_distance < 0 || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

// The result is below 16 in both branches: standard numbers pass through, others are looked up and
// matched. Entry 84 is pure green and gives 3.
u32 cvsColourTo16(u32 colour) {
  if (colour < 16) return colour;
  return cvsNearestColour(Extended().entries[colour & 0xFF], kStandard, 16);
}

// The masks keep the lookup in bounds, but they would also turn the no-code marker 255 into 7, so
// callers test for it first.
u32 cvsSecondDigit(u32 colour16, u32 first_digit) {
  return kSecondDigit[colour16 & 15][first_digit & 7];
}

// out needs room for five units, the terminating zero included.
void cvsMakeColourCode(u32 mode, u8 byte, char16_t out[5]) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  out[0] = u'^';
  out[1] = mode == 1 ? u'B' : u'C';
  out[2] = kHex[byte >> 4 & 0xF];
  out[3] = kHex[byte & 0xF];
  out[4] = 0;
}
