// Plain ASCII text into rich text, laid out as cvsplain.cpp lays out hard lines without style
// codes: a paragraph up to and with each empty line, its lines joined by line breaks (a 0
// byte), written in runs of at most CVS_RUN_UNITS cut at word boundaries. The text is read
// as bytes: in a set that keeps ASCII its units are those bytes.
#include "conversion/cvsplainascii.h"

#include <cstring>
#include <new>

#include "conversion/cvscfg.h"
#include "conversion/cvsplain.h"
#include "platform/charset/charset.h"

namespace {

bool g_road = true;

struct AsciiLineEnd {
  char bytes[4] = {};
  u32 length = 0;
};

// Whether table-less set `set` gives its ASCII bytes as they are, one byte each.
bool ByteSetKeepsAscii(u16 set) { return set != CVS_SET_UNICODE && CSKeepsAscii(set); }

bool SetOfTableKeepsAscii(CVSTABLE table) {
  u16 set = 0;
  return CSGetTableInfo(table, &set, nullptr) == NOERROR && ByteSetKeepsAscii(set);
}

// What the road takes from the session's settings; worked out once for each state of them.
struct AsciiSettings {
  u8 simple;  // hard lines of a text without style codes, a line end of CR and LF only
  AsciiLineEnd end;
  u32 font;
  u8 definition[RT_PARADEF_LENGTH];  // the paragraph definition the text is written under
};
static_assert(sizeof(AsciiSettings) <= CVS_DERIVED_BYTES);

// Marks the session's kept settings as this road's.
constexpr u32 kAsciiSettingsKind = 0x41534349;

u32 WorkOutSettings(CVSHANDLE session, AsciiSettings* ret) {
  CVSInStyle style{};
  if (u32 code = cvsInStyleInit(session, &style); code != 0) return code;
  if (style.mode == 1 || style.mode == 2) return 0;
  ret->font = style.font;
  u32 code = 0;
  const u32 line_mode = cvsConfigGetU32(session, gnkCVSSELInbound32, &code);
  const u32 grouping = code == 0 ? cvsConfigGetU32(session, gnkCVSSELInbound33, &code) : 0;
  const u16 output_set = code == 0 ? cvsConfigGetU16(session, gnkCVSSELCharSetInput, &code) : 0;
  if (code != 0) return code;
  if (line_mode != 0 || grouping != 0 || !ByteSetKeepsAscii(output_set)) return 0;
  u8 line_end[CVS_LINE_END_BYTES] = {};
  if (u32 c = cvsConfigGet(session, gnkCVSSELLineEnd, line_end, sizeof line_end); c != 0) {
    return c;
  }
  for (u32 i = 0; i + 1 < sizeof line_end && ret->end.length < 4; i += 2) {
    const u16 unit = static_cast<u16>(line_end[i] | line_end[i + 1] << 8);
    if (unit == 0) break;
    if (unit != '\r' && unit != '\n') return 0;
    ret->end.bytes[ret->end.length++] = static_cast<char>(unit);
  }
  if (ret->end.length == 0) ret->end.bytes[ret->end.length++] = '\n';
  if (u32 c = cvsBuildParaDefRecord(session, ret->definition); c != 0) return c;
  ret->simple = 1;
  return 0;
}

// The session's settings as the road needs them: kept from an earlier call while they have
// not changed, since a converter sets them once and then converts many texts.
u32 SessionSettings(CVSHANDLE session, AsciiSettings* ret) {
  *ret = AsciiSettings{};
  bool found = false;
  u32 generation = 0;
  if (u32 code = cvsConfigDerivedGet(session, kAsciiSettingsKind, ret, sizeof *ret, &found,
                                     &generation);
      code != 0 || found) {
    return code;
  }
  if (u32 code = WorkOutSettings(session, ret); code != 0) return code;
  return cvsConfigDerivedPut(session, kAsciiSettingsKind, generation, ret, sizeof *ret);
}

// The call's flags leave the text to this road: a working text in a file is read in chunks,
// whose ends the general road's lines follow.
bool FlagsSimple(u32 flags) {
  return (flags & gnkCVSConvRelativeIndent) != gnkCVSConvRelativeIndent &&
         (flags & gnkCVSConvToFile) != gnkCVSConvToFile &&
         (flags & gnkCVSConvMaySpill) != gnkCVSConvMaySpill;
}

bool Printable(u8 c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

// Eight bytes at once within 0x20-0x7E: a byte below 0x20 borrows into its top bit, one above
// 0x7E carries into it (a false alarm only sends the bytes to the test one by one).
bool EightPrintable(const u8* text) {
  constexpr u64 kOnes = 0x0101010101010101ull;
  constexpr u64 kTops = 0x8080808080808080ull;
  u64 x = 0;
  std::memcpy(&x, text, 8);
  return ((((x - kOnes * 0x20) & ~x) | ((x + kOnes) | x)) & kTops) == 0;
}

// Printable bytes, and CR or LF only inside a whole line end; fewer lines than one block of
// the general converter holds.
bool TextSimple(const u8* text, u32 length, const AsciiLineEnd& end) {
  u32 lines = 0;
  u32 line_start = 0;
  for (u32 i = 0; i < length;) {
    if (i + 8 <= length && EightPrintable(text + i)) {
      i += 8;
      continue;
    }
    if (Printable(text[i])) {
      ++i;
      continue;
    }
    if (text[i] != static_cast<u8>(end.bytes[0]) || length - i < end.length ||
        std::memcmp(text + i, end.bytes, end.length) != 0) {
      return false;
    }
    ++lines;
    i += end.length;
    line_start = i;
  }
  if (line_start < length) ++lines;
  return lines < CVS_LINES_PER_BLOCK;
}

// The run being gathered; a full one is cut at its last word boundary before it takes more.
struct AsciiRuns {
  CVSOutStream* stream;
  u32 font;
  u8 buffer[CVS_RUN_UNITS];
  u32 buffered;
};

u32 Flush(AsciiRuns* r, u32 bytes) {
  const u32 code = cvsStreamTextRun(r->stream, r->font, r->buffer, bytes);
  std::memmove(r->buffer, r->buffer + bytes, r->buffered - bytes);
  r->buffered -= bytes;
  return code;
}

u32 CutPoint(const AsciiRuns& r) {
  const u32 last = cvsNlsLastBreakBytes(r.buffer, r.buffered);
  return last != 0 ? last : r.buffered;
}

u32 Put(AsciiRuns* r, const u8* text, u32 length) {
  while (length > 0) {
    if (r->buffered == CVS_RUN_UNITS) {
      if (u32 code = Flush(r, CutPoint(*r)); code != 0) return code;
    }
    const u32 room = CVS_RUN_UNITS - r->buffered;
    const u32 take = length < room ? length : room;
    std::memcpy(r->buffer + r->buffered, text, take);
    r->buffered += take;
    text += take;
    length -= take;
  }
  return 0;
}

// The paragraphs of a text TextSimple took, on the locked stream.
u32 WriteParagraphs(AsciiRuns* r, const u8* text, u32 length, const AsciiLineEnd& end) {
  const u16* latin = cvsNlsLatinClasses();
  const u8 line_break = 0;
  u32 at = 0;
  while (at < length) {
    bool ended = false;  // the paragraph's last line had a line end
    while (at < length) {
      const void* found = std::memchr(text + at, end.bytes[0], length - at);
      const u32 stop = found != nullptr ? static_cast<u32>(static_cast<const u8*>(found) - text)
                                        : length;
      u32 kept = stop;
      ended = stop < length;
      if (ended) {
        while (kept > at && (latin[text[kept - 1]] & CS_CLASS_SPACE) != 0) --kept;
      }
      if (u32 code = Put(r, text + at, kept - at); code != 0) return code;
      const bool empty = kept == at;
      at = ended ? stop + end.length : length;
      if (empty || at >= length) break;
      if (u32 code = Put(r, &line_break, 1); code != 0) return code;
    }
    if (r->buffered > 0) {
      if (u32 code = Flush(r, r->buffered); code != 0) return code;
    }
    if (ended) {
      if (u32 code = cvsStreamParagraph(r->stream); code != 0) return code;
    }
  }
  return cvsStreamTextRun(r->stream, r->font, nullptr, 0);
}

u32 WriteBody(CVSHANDLE stream, u32 font, const u8* text, u32 length, const AsciiLineEnd& end,
              bool* retfits) {
  *retfits = false;
  return cvsWithLockedStream(stream, [&](CVSOutStream* s) -> u32 {
    *retfits = SetOfTableKeepsAscii(s->tableInput);
    if (!*retfits) return 0;
    AsciiRuns runs{s, font, {}, 0};
    return WriteParagraphs(&runs, text, length, end);
  });
}

}  // namespace

void cvsSetAsciiTextRoad(bool on) { g_road = on; }
bool cvsAsciiTextRoad() { return g_road; }

u32 cvsAsciiTextToRichText(CVSHANDLE session, const CVSTextDescriptor* input,
                           const CVSStyleRecord* style, u32 flags, u32 mode, bool* rettaken,
                           CVSTextDescriptor* retproduced) {
  *rettaken = false;
  if (!g_road || !cvsShortcuts() || input == nullptr || style == nullptr ||
      input->kind != CVS_DATA_MEMORY || input->data == 0 || input->length == 0 ||
      style->partType != gnkCVSPartText) {
    return 0;
  }
  if (!FlagsSimple(flags)) return 0;
  AsciiSettings settings;
  // A setting that cannot be read is the general road's to report.
  if (SessionSettings(session, &settings) != 0 || settings.simple == 0) return 0;
  const AsciiLineEnd& end = settings.end;
  const u8* text = reinterpret_cast<const u8*>(input->data);
  if (!TextSimple(text, input->length, end)) return 0;
  // Judged by the set alone: a table is not loaded for a set the general road may refuse.
  if (!ByteSetKeepsAscii(style->valueB)) return 0;
  CVSHANDLE stream = CVSHANDLE_NONE;
  u32 code = cvsOutStreamCreate(session, mode, 3, FALSE, &stream);
  if (code == 0) code = cvsWriteTextOpeningDefined(stream, style, flags, settings.definition);
  if (code == 0) code = cvsWriteParaDef(stream, settings.definition);
  bool fits = true;
  if (code == 0) code = WriteBody(stream, settings.font, text, input->length, end, &fits);
  if (code == 0 && !fits) {
    // The output set writes ASCII otherwise: the general road makes this one.
    cvsFinishStream(stream, gnkCVSErrFailure, retproduced);
    *retproduced = CVSTextDescriptor{CVS_DATA_MEMORY, 0, 0};
    return 0;
  }
  *rettaken = true;
  if (stream == CVSHANDLE_NONE) return code;
  return cvsFinishStream(stream, code, retproduced);
}
