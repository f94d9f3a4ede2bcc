// Plain lines that fit, laid out as the renderer lays them out (cvslayout.cpp, cvstextpart.cpp):
// the state kept here is the part of the renderer's line state that such a text can move.
#include "conversion/cvsplainfit.h"

#include <cstring>

#include "conversion/cvsobj.h"
#include "conversion/cvsrender.h"
#include "platform/richtext/richtext.h"

namespace {

// CompoundText's longest run: a longer line is two runs of one paragraph.
inline constexpr u32 kRunMax = 60000;

// A unit the output set's encoder writes as its own byte.
bool SingleByte(u16 c) { return (c >= 0x20 && c < 0x80) || c == '\t' || c == '\r' || c == '\n'; }

bool LineEndOf(const CVSSettings& s, CVSPlainLayout* out) {
  u32 n = 0;
  for (u32 i = 0; i + 1 < CVS_LINE_END_BYTES; i += 2) {
    const u16 c = static_cast<u16>(s.lineEnd[i] | s.lineEnd[i + 1] << 8);
    if (c == 0) break;
    if (!SingleByte(c) || n + 1 >= sizeof out->lineEnd) return false;
    out->lineEnd[n++] = static_cast<char>(c);
  }
  out->lineEndLength = n;
  return n > 0;  // an empty line end counts as one character: the renderer's own case
}

bool SettingsSimple(const CVSSettings& s, CVSPlainLayout* out) {
  u16 margins[6] = {};
  std::memcpy(margins, s.margins, sizeof margins);
  const u32 style_codes = s.styleCodes;
  const u32 markup = s.markup;
  const u32 alignment = s.alignment;
  const u32 max = s.textLenMax;
  u8 plain_pair[4] = {};
  std::memcpy(plain_pair, s.attributeTexts, 2);  // the opening text of class 0
  std::memcpy(plain_pair + 2, s.attributeTexts + CVS_ATTRIBUTE_TEXT_BYTES, 2);  // its closing
  if (s.inputSet != CVS_SET_QMCS || s.renderOption36 == 1 || markup == 2 || style_codes == 1 ||
      style_codes == 2 || alignment != RT_ALIGN_LEFT || margins[0] != 0 || margins[1] != 0 ||
      margins[2] == 0) {
    return false;
  }
  for (u8 b : plain_pair)
    if (b != 0) return false;
  out->width = margins[2];
  out->textLenMax = max;
  return LineEndOf(s, out);
}

// The renderer's state over such a text: the line being built, blank lines owed, and whether
// the part has begun (blank lines owed at its start are never written).
struct PlainState {
  const CVSPlainLayout* layout;
  std::string* part;
  const char* line = nullptr;
  u32 lineLength = 0;
  bool lineOpen = false;
  bool partStart = true;
  bool paragraphNoText = false;
  u32 owed = 0;
};

void WriteLine(PlainState* st, const char* text, u32 n) {
  st->part->append(text, n);
  st->part->append(st->layout->lineEnd, st->layout->lineEndLength);
}

// The line ends without its trailing blanks.
void EndLine(PlainState* st) {
  u32 n = st->lineLength;
  while (n > 0 && st->line[n - 1] == ' ')
    --n;
  WriteLine(st, st->line, n);
  st->lineOpen = false;
}

void Paragraph(PlainState* st) {
  if (st->lineOpen) EndLine(st);
  if (st->paragraphNoText) ++st->owed;
  st->paragraphNoText = true;
}

void Run(PlainState* st, const char* text, u32 n) {
  if (st->partStart) {
    u32 i = 0;
    while (i < n && text[i] == ' ')
      ++i;
    if (i == n) return;  // blanks where the part begins show nothing
  }
  for (; st->owed > 0; --st->owed) {
    if (!st->partStart) WriteLine(st, nullptr, 0);
  }
  st->partStart = false;
  st->line = text;
  st->lineLength = n;
  st->lineOpen = true;
  st->paragraphNoText = false;
}

// A line of bytes the layout takes as they stand: printable ASCII within the width. Eight
// bytes are judged at a time: a byte below 0x20 borrows into its top bit, one above 0x7E
// carries into it.
bool LineFits(const CVSPlainLayout& layout, const char* text, u32 n) {
  if (n > layout.width || n > kRunMax) return false;
  constexpr u64 kOnes = 0x0101010101010101ull;
  constexpr u64 kTops = 0x8080808080808080ull;
  u64 outside = 0;
  u32 i = 0;
  for (; i + 8 <= n; i += 8) {
    u64 x = 0;
    std::memcpy(&x, text + i, 8);
    outside |= ((x - kOnes * 0x20) & ~x) | ((x + kOnes * 0x01) | x);
  }
  if ((outside & kTops) != 0) return false;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

u32 cvsPlainLayoutOf(CVSHANDLE session, u32 render_flags, u16 output_set, bool* retsimple,
                     CVSPlainLayout* retlayout) {
  *retsimple = false;
  *retlayout = CVSPlainLayout{};
  if ((render_flags & ~CVS_RENDER_FLAGS_KNOWN) != 0 || output_set != CVS_SET_QMCS || !cvsIsStarted()) return 0;
  if ((render_flags & CVS_RENDER_QUALIFIER) != 0 &&
      (render_flags & (CVS_RENDER_UNSUPPORTED | CVS_RENDER_TO_FILES)) != 0) {
    return 0;
  }
  CVSSettings settings{};
  if (u32 code = cvsConfigSnapshot(session, &settings); code != 0) return code;
  *retsimple = SettingsSimple(settings, retlayout);
  return 0;
}

bool cvsLayOutPlainLines(const CVSPlainLayout& layout, const char* text, u32 length,
                         bool leading_paragraph, std::string* retpart) {
  retpart->clear();
  retpart->reserve(length + length / 32 + 16);
  PlainState st{&layout, retpart};
  if (leading_paragraph) Paragraph(&st);
  u32 at = 0;
  for (bool first = true;; first = false) {
    const void* lf = at < length ? std::memchr(text + at, '\n', length - at) : nullptr;
    const u32 end = lf != nullptr ? static_cast<u32>(static_cast<const char*>(lf) - text) : length;
    const u32 stop = end > at && text[end - 1] == '\r' ? end - 1 : end;
    if (!LineFits(layout, text + at, stop - at)) return false;
    if (!first) Paragraph(&st);
    if (stop > at) Run(&st, text + at, stop - at);
    if (end >= length) break;
    at = end + 1;
  }
  if (st.lineOpen) EndLine(&st);
  return layout.textLenMax == 0 || retpart->size() <= layout.textLenMax;
}
