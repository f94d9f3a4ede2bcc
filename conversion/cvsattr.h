// Colours and style codes of the renderer's character attributes: the 16 standard colours,
// the 256-entry extended palette, the nearest standard colour of an extended one, and the
// "^Cxy"/"^Bxy" code texts. The palette is built once, on first use, and only read after.
#pragma once

#include "platform/common/qtypes.h"

// Hue, saturation and lightness of an RGB value (red in the low byte), integer arithmetic.
void cvsRgbToHsl(u32 rgb, i32* reth, i32* rets, i32* retl);
// The first entry nearest to rgb among count values: greys compare only with greys (sum of
// differences), colours only with colours (hue, saturation and lightness).
u32 cvsNearestColour(u32 rgb, const u32* table, u32 count);
// Colours 0-15 as they are; others the nearest standard colour of the extended entry.
u32 cvsColourTo16(u32 colour);
// The second digit of a style code for a standard colour and a first digit 0-7.
u32 cvsSecondDigit(u32 colour16, u32 first_digit);
// "^B" (mode 1) or "^C", then the byte in two uppercase hexadecimal digits, terminated.
void cvsMakeColourCode(u32 mode, u8 byte, char16_t out[5]);
