// Shared helpers of the inbound conversion tests: conversions through the engine's entries,
// and the produced records read back through the rich-text reader as short lines.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "conversion/cvsinbound.h"
#include "tests/conversion/cvs_fixture.h"

using InBytes = std::vector<unsigned char>;

// One record as a line: "81", "ref 4", "def 4 align 0 left 1440 first 1440",
// "text 0A000001 a\0b" (bytes outside printable ASCII as \0 or \xHH), "region 1 13 <texts>",
// "aa", "bitmap 10x2 bpp 1", "segment 2", "colours 2", or the signature in hex.
inline std::string InShowBytes(const u8* p, u32 n) {
  std::string out;
  for (u32 i = 0; i < n; ++i) {
    if (p[i] == 0) {
      out += "\\0";
    } else if (p[i] < 0x20 || p[i] >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
      out += hex;
    } else {
      out += static_cast<char>(p[i]);
    }
  }
  return out;
}

inline std::string InShowRecord(const RTRECORD& r) {
  char line[96];
  switch (r.signature) {
    case RT_PARAGRAPH: return "81";
    case RT_REGION_END: return "aa";
    case RT_PARADEF_REF: {
      std::snprintf(line, sizeof line, "ref %u", r.bytes[2] | r.bytes[3] << 8);
      return line;
    }
    case RT_PARADEF: {
      RTPARADEF d{};
      if (RTGetParaDef(r, &d) != RT_OK) return "bad def";
      std::snprintf(line, sizeof line, "def %u align %u left %u first %u", d.id, d.alignment,
                    d.left_margin, d.first_line_margin);
      return line;
    }
    case RT_TEXT: {
      RTTEXT t{};
      if (RTGetText(r, &t) != RT_OK) return "bad text";
      std::snprintf(line, sizeof line, "text %08X ", t.font);
      return line + InShowBytes(t.text, t.length);
    }
    case RT_REGION: {
      RTREGION g{};
      if (RTGetRegion(r, &g) != RT_OK) return "bad region";
      std::snprintf(line, sizeof line, "region %u %u ", g.subtype, g.options);
      return line + InShowBytes(g.data, g.data_length);
    }
    case RT_BITMAP: {
      RTBITMAP b{};
      if (RTGetBitmap(r, &b) != RT_OK) return "bad bitmap";
      std::snprintf(line, sizeof line, "bitmap %ux%u bpp %u", b.width, b.height,
                    b.bits_per_pixel);
      return line;
    }
    case RT_BITMAP_SEGMENT: {
      RTSEGMENT s{};
      if (RTGetSegment(r, &s) != RT_OK) return "bad segment";
      std::snprintf(line, sizeof line, "segment %u", s.lines);
      return line;
    }
    case RT_BITMAP_COLOURS: {
      RTTABLEDATA c{};
      if (RTGetColours(r, &c) != RT_OK) return "bad colours";
      std::snprintf(line, sizeof line, "colours %u", c.count);
      return line;
    }
    default:
      std::snprintf(line, sizeof line, "sig %04X", r.signature);
      return line;
  }
}

// Every record of a stream; a refused stream ends with "refused ...".
inline std::vector<std::string> InRecords(const InBytes& bytes, bool skip_pictures = true) {
  std::vector<std::string> lines;
  RTREADER reader;
  if (RTReaderInit(&reader, bytes.data(), static_cast<u32>(bytes.size()), 0) != RT_OK) {
    return {"refused init"};
  }
  int in_picture = 0;
  while (true) {
    RTRECORD r{};
    bool end = false;
    if (RTReadRecord(&reader, &r, &end) != RT_OK) {
      lines.push_back("refused " + RTReaderError(reader));
      return lines;
    }
    if (end) return lines;
    const bool picture = r.signature == RT_BITMAP || r.signature == RT_BITMAP_SEGMENT ||
                         r.signature == RT_BITMAP_COLOURS || r.signature == RT_BITMAP_PATTERNS;
    if (skip_pictures && picture) {
      if (in_picture++ == 0) lines.push_back("picture");
      continue;
    }
    in_picture = 0;
    lines.push_back(InShowRecord(r));
  }
}

// The bytes of a result object (a file's contents for a file result, the file removed); the
// object is freed.
inline InBytes InResultBytes(CVSHANDLE result, u16* retkind = nullptr) {
  InBytes bytes;
  void* content = nullptr;
  if (gnCVSObjectLock(result, &content) != 0) return bytes;
  const auto* d = static_cast<const CVSTextDescriptor*>(content);
  const auto* p = reinterpret_cast<const unsigned char*>(d->data);
  if (retkind != nullptr) *retkind = d->kind;
  if (d->kind == CVS_DATA_FILE && p != nullptr) {
    bytes = CvsReadFile(reinterpret_cast<const char*>(p));
  } else if (p != nullptr) {
    bytes.assign(p, p + d->length);
  }
  gnCVSObjectUnlock(result);
  gnCVSObjectFree(result);
  return bytes;
}

// A style record for a text part: format, charset, flags and a description (may be null).
inline CVSStyleRecord InStyle(u32 format, u16 charset, u32 flags, const char* description) {
  CVSStyleRecord style{};
  style.partType = format;
  style.valueB = charset;
  style.valueC = flags;
  style.text[0] = reinterpret_cast<std::uintptr_t>(description);
  return style;
}

// Text (in the style's set) through gnCVSConvertTextToRichText; *retcode its code.
inline InBytes InConvertText(CVSHANDLE session, const std::string& text,
                             const CVSStyleRecord& style, u32 flags, u32* retcode,
                             u16* retkind = nullptr) {
  const CVSTextDescriptor input{CVS_DATA_MEMORY, static_cast<u32>(text.size()),
                                reinterpret_cast<std::uintptr_t>(text.data())};
  CVSHANDLE result = CVSHANDLE_NONE;
  *retcode = gnCVSConvertTextToRichText(session, &input, nullptr, &style, flags, &result);
  if (*retcode != 0) return {};
  return InResultBytes(result, retkind);
}

// The texts of the text runs, joined (NUL as \0), and how many runs there were.
inline std::string InJoinedText(const InBytes& bytes, u32* retruns = nullptr,
                                u32* retlongest = nullptr) {
  std::string out;
  u32 runs = 0, longest = 0;
  RTREADER reader;
  RTReaderInit(&reader, bytes.data(), static_cast<u32>(bytes.size()), 0);
  while (true) {
    RTRECORD r{};
    bool end = false;
    if (RTReadRecord(&reader, &r, &end) != RT_OK || end) break;
    RTTEXT t{};
    if (r.signature == RT_TEXT && RTGetText(r, &t) == RT_OK && t.length > 0) {
      out.append(reinterpret_cast<const char*>(t.text), t.length);
      ++runs;
      if (t.length > longest) longest = t.length;
    }
  }
  if (retruns != nullptr) *retruns = runs;
  if (retlongest != nullptr) *retlongest = longest;
  return out;
}
