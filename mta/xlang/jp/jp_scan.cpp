// Japanese detection and scanning: inbound bodies and raw header runs in the network sets,
// outbound body fragments and header runs in QMCS.
#include <cstring>

#include "mta/xlang/jp/jp_internal.h"

namespace {

enum JpClass { kJis = 0, kSjis = 1, kEuc = 2, kPlain = 3, kUndecided = 4 };

struct JpStep {
  JpClass cls;
  i32 bytes;
};

// One step of the body walk with the JIS flag as it stands; the flag follows the escapes.
JpStep body_step(const unsigned char* p, i32 n, bool* jis) {
  const JpEscape esc = JpEscapeAt(p, n);
  if (esc == JpEscape::JisIn) {
    *jis = true;
    return {kJis, 3};
  }
  if (esc != JpEscape::None) {
    *jis = false;
    return {kJis, 3};
  }
  if (*jis) {
    if (n >= 2 && JpIsJisPair(p[0], p[1])) return {kJis, 2};
    return {kUndecided, 1};
  }
  if (n >= 2 && JpIsSjisPair(p[0], p[1])) return {kSjis, 2};
  if (JpIsKana(p[0])) return {kSjis, 1};
  if (n >= 2 && JpIsEucPair(p[0], p[1])) return {kEuc, 2};
  if (p[0] < 0x80) return {kPlain, 1};
  return {kUndecided, 1};
}

const MTAI18NCHARSET& entry(const XLANGCTX* c, i32 index) { return c->lang.charsets[index]; }

// Every 8-bit byte up to the end or a NUL is part of an EUC-JP character (a pair, 0x8E with a
// katakana byte, or 0x8F with two high bytes), and there is at least one.
bool all_euc(const unsigned char* p, i32 len) {
  bool any = false;
  for (i32 i = 0; i < len && p[i] != 0;) {
    if (p[i] < 0x80) {
      ++i;
    } else if (p[i] == 0x8F && len - i >= 3 && p[i + 1] >= 0xA1 && p[i + 2] >= 0xA1 &&
               p[i + 1] != 0xFF && p[i + 2] != 0xFF) {
      i += 3;
      any = true;
    } else if (len - i >= 2 && JpIsEucPair(p[i], p[i + 1])) {
      i += 2;
      any = true;
    } else {
      return false;
    }
  }
  return any;
}

// Japanese QMCS characters at p: 3 bytes, or 0 when p holds none.
i32 qmcs_japanese(const unsigned char* p) {
  if (p[0] != JP_GROUP || p[1] == 0 || p[2] == 0) return 0;
  if (JpIsSjisPair(p[1], p[2])) return 3;
  if (p[1] == JP_GROUP && p[2] >= 0xA0 && p[2] <= 0xDF) return 3;
  return 0;
}

i32 run_length(const char* start, const char* end) {
  return *end == 0 ? 0 : static_cast<i32>(end - start);
}

}  // namespace

int JpDetectBodyCharset(void* ctx, MTAI18NDATADESC* body, MTAI18NCHARSET* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  if (body == nullptr || body->kind != MTAI18N_DATA_MEMORY) return MTAi18nE_FileOpen;
  const auto* p = static_cast<const unsigned char*>(body->data);
  const i32 len = p != nullptr ? static_cast<i32>(body->length) : 0;
  i32 count[4] = {0, 0, 0, 0};
  i32 kana_singles = 0;
  bool jis = false;
  bool evidence = false;
  i32 steps = 0;
  for (i32 i = 0; i < len && p[i] != 0;) {
    const JpStep s = body_step(p + i, len - i, &jis);
    i += s.bytes;
    ++steps;
    if (s.cls == kSjis && s.bytes == 1) ++kana_singles;
    if (s.cls <= kEuc) {
      ++count[s.cls];
      evidence = true;
      count[kPlain] = 0;
    } else if (s.cls == kPlain) {
      if (evidence) {
        count[kPlain] = 0;
      } else {
        ++count[kPlain];
        steps = 0;
      }
    }
    if (steps > 1024 && evidence) break;
  }
  // A tie between JIS and Shift-JIS goes to Shift-JIS, one between EUC and plain to plain; the
  // second pair wins only when strictly larger.
  const i32 first = count[kJis] > count[kSjis] ? kJis : kSjis;
  const i32 second = count[kEuc] > count[kPlain] ? kEuc : kPlain;
  if (count[second] > count[first]) {
    *out = second == kEuc ? entry(c, JP_EUCJP) : XLANG_US_ASCII;
  } else if (first == kJis) {
    *out = entry(c, JP_ISO2022JP);
  } else if (kana_singles * 2 >= count[kSjis] && count[kSjis] > 0 && all_euc(p, len)) {
    // EUC-JP text reads as Shift-JIS too, but mostly as half-width katakana, which Japanese
    // mail hardly uses: text that is EUC-JP throughout and reads so is EUC-JP.
    *out = entry(c, JP_EUCJP);
  } else {
    *out = entry(c, JP_SJIS);
  }
  return MTAi18nE_Success;
}

int JpDetectTextCharset(void* ctx, const MTAI18NDATADESC* body, i32 offset, MTAI18NFRAGMENT* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  if (body == nullptr || body->kind != MTAI18N_DATA_MEMORY) return MTAi18nE_FileOpen;
  const auto* p = static_cast<const unsigned char*>(body->data);
  const auto len = static_cast<i32>(body->length);
  if (p == nullptr || offset < 0 || offset >= len) return MTAi18nE_Undetermined;
  bool japanese = false;
  bool only_line_ends = true;
  i32 i = offset;
  while (i < len && p[i] != 0) {
    const unsigned char b = p[i];
    if (b == '\r') {
      i += (i + 1 < len && p[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (b == '\t' || (b >= 0x20 && b <= 0x7F)) {
      ++i;
      only_line_ends = false;
      continue;
    }
    if (b == JP_GROUP) {
      if (len - i < 3 || p[i + 1] == 0 || p[i + 2] == 0) return MTAi18nE_InvArgument;
      i += 3;
      japanese = true;
      only_line_ends = false;
      continue;
    }
    // A bare LF is taken only where nothing but line ends came before; every lead byte of
    // another script and every 8-bit byte ends the fragment.
    if (b == '\n' && only_line_ends) {
      ++i;
      continue;
    }
    break;
  }
  if (i == offset) return MTAi18nE_Undetermined;
  XLangFillFragment(out, japanese ? XLangBodyDefault(c) : XLANG_US_ASCII, offset, i - offset);
  return MTAi18nE_Success;
}

int JpScanFragment(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  const char* start = *cursor;
  const auto* p = reinterpret_cast<const unsigned char*>(start);
  bool japanese = false;
  i32 i = 0;
  while (p[i] != 0) {
    if (p[i] >= 0x20 && p[i] <= 0x7E) {
      ++i;
    } else if (p[i] == JP_GROUP) {
      const i32 n = qmcs_japanese(p + i);
      if (n > 0) {
        i += n;
        japanese = true;
      } else if (p[i + 1] == JP_GROUP) {
        i += 2;  // a doubled group byte without a katakana byte is stepped over
      } else {
        // A broken Japanese character ends the run behind its group byte, or takes the
        // end of the text when that comes within the next bytes.
        i32 rest = 1;
        while (rest < 3 && p[i + rest] != 0) ++rest;
        i += rest < 3 ? rest : 1;
        break;
      }
    } else {
      break;
    }
  }
  if (!japanese) return MTAi18nE_Undetermined;
  const char* end = start + i;
  XLangFillFragment(out, XLangHeaderDefault(c), 0, run_length(start, end));
  *cursor = end;
  return MTAi18nE_Success;
}

int JpScanRun(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  const char* start = *cursor;
  const auto* p = reinterpret_cast<const unsigned char*>(start);
  const auto n = static_cast<i32>(std::strlen(start));
  i32 i = 0;
  i32 index = -1;
  const JpEscape esc = JpEscapeAt(p, n);
  if (esc == JpEscape::JisIn) {
    index = JP_ISO2022JP;
    i = 3;
    for (;;) {
      const JpEscape e = JpEscapeAt(p + i, n - i);
      if (e == JpEscape::JisOut || e == JpEscape::JisIn) {
        i += 3;
      } else if (n - i >= 2 && JpIsJisPair(p[i], p[i + 1])) {
        i += 2;
      } else {
        break;
      }
    }
  } else if (esc == JpEscape::KanaIn) {
    index = JP_ISO2022JP;
    i = 3;
    for (;;) {
      if (JpEscapeAt(p + i, n - i) == JpEscape::JisOut) {
        i += 3;
      } else if (p[i] >= 0x21 && p[i] <= 0x5F) {
        ++i;
      } else {
        break;
      }
    }
  } else if ((n >= 2 && JpIsSjisPair(p[0], p[1])) || JpIsKana(p[0])) {
    index = JP_SJIS;
    for (;;) {
      if (n - i >= 2 && JpIsSjisPair(p[i], p[i + 1])) {
        i += 2;
      } else if (JpIsKana(p[i])) {
        ++i;
      } else {
        break;
      }
    }
  } else if (n >= 2 && JpIsEucPair(p[0], p[1])) {
    index = JP_EUCJP;
    while (n - i >= 2 && JpIsEucPair(p[i], p[i + 1])) i += 2;
  } else {
    return MTAi18nE_Undetermined;
  }
  const char* end = start + i;
  XLangFillFragment(out, entry(c, index), 0, run_length(start, end));
  *cursor = end;
  return MTAi18nE_Success;
}
