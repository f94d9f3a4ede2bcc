// Western detection and scanning: pieces of QMCS text whose characters share a set, the
// inbound body and raw header answers, and header folding in quoted-printable and base64.
#include <cstring>

#include "mta/xlang/lt/lt_internal.h"

namespace {

bool is_group(unsigned char b) { return b >= 0x01 && b <= 0x08; }

// The entry for a mask: the default entry itself when the choice is its set (an alias keeps
// its name), else the table entry, or US-ASCII for text that needs none of the sets.
const MTAI18NCHARSET& chosen_entry(const XLANGCTX* c, u32 mask, const MTAI18NCHARSET& dflt) {
  const i32 choice = LtChoose(mask, dflt.index);
  if (choice == LT_NONE) return XLANG_US_ASCII;
  if (choice == dflt.index) return dflt;
  return c->lang.charsets[choice];
}

bool nothing(const unsigned char*, i32, void*) { return false; }

// Bytes of the first n characters of text (a group byte with its byte is one character).
i32 bytes_of_characters(const unsigned char* p, i32 len, i32 n) {
  i32 i = 0;
  for (; n > 0 && i < len; --n) i += (is_group(p[i]) && i + 1 < len) ? 2 : 1;
  return i;
}

}  // namespace

int LtWalk(const unsigned char* p, i32 len, i32 start, i32* end, u32* mask) {
  u32 m = 0;
  bool has_mask = false;
  i32 i = start;
  while (i < len && p[i] != 0) {
    const unsigned char b = p[i];
    if (b == '\r') {
      i += (i + 1 < len && p[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (b == 7 || (b >= 9 && b <= 31)) break;
    u32 cm = 0;
    i32 n = 1;
    if (is_group(b)) {
      if (i + 1 >= len || p[i + 1] == 0) return MTAi18nE_InvArgument;
      cm = LT_MASKS[b][p[i + 1]];
      n = 2;
    } else {
      cm = LT_MASKS[0][b];
    }
    // A character without a mask (ASCII, or one no set holds) goes with any piece; a group
    // character is stepped over whole, so that its second byte is never read as a character.
    if (cm != 0) {
      if (has_mask && (m & cm) == 0) break;
      m = has_mask ? (m & cm) : cm;
      has_mask = true;
    }
    i += n;
  }
  *end = i;
  *mask = m;
  return MTAi18nE_Success;
}

int LtDetectBodyCharset(void* ctx, MTAI18NDATADESC* body, MTAI18NCHARSET* /*out*/) {
  // Inbound bodies are left to the default charset; the body is still read through, as every
  // language's detection reads it.
  bool found = false;
  const int rc = XLangScanBody(XLangCtx(ctx), body, nothing, nullptr, &found);
  return rc != MTAi18nE_Success ? rc : MTAi18nE_Undetermined;
}

int LtDetectTextCharset(void* ctx, const MTAI18NDATADESC* body, i32 offset, MTAI18NFRAGMENT* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  if (body == nullptr || body->kind != MTAI18N_DATA_MEMORY) return MTAi18nE_FileOpen;
  const auto* p = static_cast<const unsigned char*>(body->data);
  const auto len = static_cast<i32>(body->length);
  if (p == nullptr || offset < 0 || offset >= len) return MTAi18nE_Undetermined;
  i32 end = offset;
  u32 mask = 0;
  const int rc = LtWalk(p, len, offset, &end, &mask);
  if (rc != MTAi18nE_Success) return rc;
  if (end == offset) return MTAi18nE_Undetermined;
  XLangFillFragment(out, chosen_entry(c, mask, XLangBodyDefault(c)), offset, end - offset);
  return MTAi18nE_Success;
}

int LtScanFragment(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  const auto* p = reinterpret_cast<const unsigned char*>(*cursor);
  const auto len = static_cast<i32>(std::strlen(*cursor));
  i32 end = 0;
  u32 mask = 0;
  const int rc = LtWalk(p, len, 0, &end, &mask);
  if (rc != MTAi18nE_Success) return rc;
  if (end == 0) return MTAi18nE_Undetermined;
  XLangFillFragment(out, chosen_entry(c, mask, XLangHeaderDefault(c)), 0, end);
  *cursor += end;
  return MTAi18nE_Success;
}

int LtScanRun(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  if (c->lang.slotIndex != 0) return MTAi18nE_Undetermined;
  const char* p = *cursor;
  const auto len = static_cast<i32>(std::strlen(p));
  bool eight_bit = false;
  for (i32 i = 0; i < len && !eight_bit; ++i) eight_bit = static_cast<unsigned char>(p[i]) >= 0x80;
  if (!eight_bit) return MTAi18nE_Undetermined;
  XLangFillFragment(out, XLangBodyDefault(c), 0, len);
  *cursor = p + len;
  return MTAi18nE_Success;
}

int LtEncodedLength(void* ctx, i32 /*slot_index*/, const MTAI18NCHARSET* charset, i32 column,
                    i32 fold_column, const char* text, i32* count, i32 force) {
  const XLANGCTX* c = XLangCtx(ctx);
  *count = 0;
  if (charset == nullptr || text == nullptr) return MTAi18nE_InvArgument;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto len = static_cast<i32>(std::strlen(text));
  const i32 w = fold_column - column;
  switch (charset->headerEncoding) {
    case MTAI18N_HEADER_NONE: *count = XLangPlainLength(w, text, force); break;
    case MTAI18N_HEADER_B: {
      const auto name = static_cast<i32>(strnlen(XLangHeaderDefault(c).name, 32));
      const i32 n = w * 3 / 4 - name;
      i32 k = 0;
      if (n >= 10) {
        k = n - 7;
      } else if (force != 0) {
        k = 3;
      } else {
        return MTAi18nE_Success;
      }
      *count = bytes_of_characters(p, len, k + 1);
      break;
    }
    case MTAI18N_HEADER_Q: {
      const auto name = static_cast<i32>(strnlen(charset->name, sizeof charset->name));
      i32 budget = 0;
      if (w - name >= 10) {
        budget = w - name - 7;
      } else if (force != 0) {
        budget = 3;
      } else {
        return MTAi18nE_Success;
      }
      i32 spent = 0;
      i32 i = 0;
      while (spent <= budget && i < len) {
        if (is_group(p[i]) && i + 1 < len) {
          spent += 3;
          i += 2;
        } else {
          spent += p[i] >= 0x80 ? 3 : 1;
          ++i;
        }
      }
      *count = i;
      break;
    }
    default: break;
  }
  if (*count > len) *count = len;
  return MTAi18nE_Success;
}
