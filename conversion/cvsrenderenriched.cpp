// Enriched markup (text/enriched) of the renderer's runs: tag texts built from the resource
// file's names and delimiters, the tags of a font word (face, size steps, attributes, colour)
// as an opening text and a closing text in reverse order, and the paragraph alignment tags.
#include "conversion/cvsattr.h"
#include "conversion/cvsrender.h"
#include "conversion/cvsres.h"

namespace {

inline constexpr u32 kResTagFirst = 25;     // tag ids 1-19
inline constexpr u32 kResColourFirst = 45;  // colours 0-15
inline constexpr u32 kResDelimiters = 61;   // opening, closing, end-tag marker
// The limit counts bytes, not units: a text of 41 units takes (41 + 1) * 2 = 84 bytes and passes,
// one of 42 takes 86 and is refused.
inline constexpr u32 kTagLimit = 85;        // bytes of a tag text, terminator included

inline constexpr u32 kTagSmaller = 8;
inline constexpr u32 kTagBigger = 9;
inline constexpr u32 kTagFixed = 10;
inline constexpr u32 kTagColour = 11;
inline constexpr u32 kTagBold = 12;
inline constexpr u32 kTagItalic = 13;
inline constexpr u32 kTagUnderline = 14;
inline constexpr u32 kTagStrike = 15;
inline constexpr u32 kTagSubscript = 16;
inline constexpr u32 kTagSuperscript = 17;
inline constexpr u32 kTagParam = 18;
inline constexpr u8 kFaceFixed = 4;

u32 Resource(u32 id, std::u16string* out) {
  const char16_t* text = nullptr;
  u32 units = 0;
  if (u32 code = cvsResGetString(id, &text, &units); code != 0) return code;
  // The context gets its own copy by length, so its names stay valid after the resource file is
  // unloaded.
  out->assign(text, units);
  return 0;
}

// Adds a tag's opening text to the opening buffer and its closing text before the closings.
u32 AddPair(const CVSRenderContext* ctx, u32 tag, std::u16string* open, std::u16string* close) {
  std::u16string text;
  if (u32 code = cvsTagText(ctx, tag, kTagLimit, &text); code != 0) return code;
  *open += text;
  if (u32 code = cvsTagText(ctx, tag | CVS_TAG_CLOSE, kTagLimit, &text); code != 0) return code;
  // Inserting at the front keeps the nesting right: bold and then italic opens as bold, italic and
  // closes as italic, bold.
  close->insert(0, text);
  return 0;
}

}  // namespace

u32 cvsNameTableLoad(CVSRenderContext* ctx) {
  // The tag id is the index, so slot 0 is not filled here; tag 1 comes from string 25 and tag 19
  // from string 43. The first missing string ends the load and leaves the earlier names in place.
  for (u32 tag = 1; tag <= 19; ++tag) {
    if (u32 code = Resource(kResTagFirst + tag - 1, &ctx->tagName[tag]); code != 0) return code;
  }
  for (u32 colour = 0; colour < 16; ++colour) {
    if (u32 code = Resource(kResColourFirst + colour, &ctx->colourName[colour]); code != 0) {
      return code;
    }
  }
  if (u32 code = Resource(kResDelimiters, &ctx->tagOpen); code != 0) return code;
  if (u32 code = Resource(kResDelimiters + 1, &ctx->tagClose); code != 0) return code;
  return Resource(kResDelimiters + 2, &ctx->tagEnd);
}

u32 cvsTagText(const CVSRenderContext* ctx, u32 tag, u32 limit, std::u16string* out) {
  // The mask separates the id from the close flag, which callers OR into the same word.
  const u32 id = tag & 0x7FF;
  if (id < 1 || id > 19) return gnkCVSErrFailure;
  *out = ctx->tagOpen;
  if ((tag & CVS_TAG_CLOSE) != 0) *out += ctx->tagEnd;
  *out += ctx->tagName[id];
  *out += ctx->tagClose;
  // The check comes after the text is built, so on this error out already holds the overlong text
  // and callers must go by the code.
  if ((out->size() + 1) * 2 > limit) return gnkCVSErrInvalidBufferSize;
  return 0;
}

// The font word holds the face in bits 0-7, attributes in 8-15, colour in 16-23 and size in 24-31.
// Tags are added from the outside in: face, size, attributes, script position, colour. After an
// error both buffers may hold a partial result.
u32 cvsEnrichedAttrTags(const CVSRenderContext* ctx, u32 font, std::u16string* open,
                        std::u16string* close) {
  open->clear();
  close->clear();
  const u8 face = static_cast<u8>(font);
  const u8 attributes = static_cast<u8>(font >> 8);
  const i32 size = static_cast<u8>(font >> 24);
  const i32 base = static_cast<u8>(ctx->codeFont >> 24);
  u32 code = 0;
  if (face == kFaceFixed) code = AddPair(ctx, kTagFixed, open, close);
  // One size step per two points away from the default size.
  for (i32 i = size + 1; code == 0 && size < base && i < base; i += 2)
    code = AddPair(ctx, kTagSmaller, open, close);
  // Both loops drop an odd point. With a default of 12, size 16 gives i = 15 and 13, two steps;
  // size 15 gives only 14, one step; size 11 starts the loop above at 12 and gives none.
  for (i32 i = size - 1; code == 0 && size > base && i > base; i -= 2)
    code = AddPair(ctx, kTagBigger, open, close);
  const struct {
    u8 bit;
    u32 tag;
  } kAttributeTags[] = {{RT_ATTR_BOLD, kTagBold},
                        {RT_ATTR_ITALIC, kTagItalic},
                        {RT_ATTR_UNDERLINE, kTagUnderline},
                        {RT_ATTR_STRIKE, kTagStrike}};
  for (const auto& a : kAttributeTags) {
    if (code == 0 && (attributes & a.bit) != 0) code = AddPair(ctx, a.tag, open, close);
  }
  // The shadow bit suppresses both script positions, and superscript wins when both bits are set.
  if (code == 0 && (attributes & RT_ATTR_SHADOW) == 0) {
    if ((attributes & RT_ATTR_SUPERSCRIPT) != 0) {
      code = AddPair(ctx, kTagSuperscript, open, close);
    } else if ((attributes & RT_ATTR_SUBSCRIPT) != 0) {
      code = AddPair(ctx, kTagSubscript, open, close);
    }
  }
  const u32 colour = cvsColourTo16(font >> 16 & 0xFF);
  // Colours are compared after reduction to 16, so two different colour bytes that reduce to the
  // same entry produce no tag.
  if (code == 0 && ctx->styleMode == 3 && colour != cvsColourTo16(ctx->codeFont >> 16 & 0xFF)) {
    // <color><param>name</param>text</color>
    code = AddPair(ctx, kTagColour, open, close);
    std::u16string text;
    if (code == 0) code = cvsTagText(ctx, kTagParam, kTagLimit, &text);
    if (code == 0) {
      *open += text;
      // The colour name is appended directly, without cvsTagText, so it needs its own length
      // check.
      if ((ctx->colourName[colour].size() + 1) * 2 > kTagLimit) return gnkCVSErrInvalidBufferSize;
      *open += ctx->colourName[colour];
      // The whole param pair belongs to the opening text; the closing text gets the colour tag
      // alone.
      code = cvsTagText(ctx, kTagParam | CVS_TAG_CLOSE, kTagLimit, &text);
    }
    if (code == 0) *open += text;
  }
  return code;
}

u32 cvsAlignmentTag(u32 alignment) {
  static const u32 kTags[] = {1, 2, 3, 5, 4};  // left, right, justified, centred, wide
  // The order is not the identity: alignment 3 gives tag 5 and alignment 4 gives tag 4. Values
  // from 5 up fall back to tag 1.
  return alignment < 5 ? kTags[alignment] : 1;
}

void cvsEscapeMarkup(std::u16string* line) {
  // Searching on from pos + 2 steps over the original and its double; from pos + 1 the loop would
  // find its own insertion again and never end.
  for (size_t pos = line->find(u'<'); pos != std::u16string::npos; pos = line->find(u'<', pos + 2))
    line->insert(pos, 1, u'<');
}

u32 cvsNofillLine(CVSRenderContext* ctx, bool closing) {
  constexpr u32 kTagNofill = 4;
  std::u16string line;
  if (u32 code = cvsTagText(ctx, kTagNofill | (closing ? CVS_TAG_CLOSE : 0), kTagLimit, &line);
      code != 0) {
    return code;
  }
  // The flag is cleared before the sink runs, so the sink already sees the part as begun. If the
  // tag text fails, the flag stays as it was.
  ctx->flags &= ~CVS_CTX_PART_START;
  return cvsPartLineSink(ctx, &ctx->main, line);
}
