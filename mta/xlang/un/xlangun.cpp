// The Unicode language plug-in (libxlangun.so, code "un"): UTF-7 for any text no other
// language claims. Its one export is MTAi18nInit_un.
//
// Settings (quillon.ini, read once when the plug-in is loaded):
//    SMTP_US_ISO-10646-UTF-7=   charset names, ',' between them, added as aliases of
//                               unicode-1-1-utf-7
#include <cstring>

#include "mta/xlang/frame/xlang_frame.h"

namespace {

const MTAI18NCHARSET kCharsets[] = {
    {"unicode-1-1-utf-7", 0, 1, 1, MTAI18N_BODY_NONE, MTAI18N_HEADER_B, 170, 1, "US", "en", 31},
};
const char* const kAliasVariables[] = {"SMTP_US_ISO-10646-UTF-7"};
const XLANGINFO kInfo = {"un", MTAI18N_KIND_LIBRARY, kCharsets, 1, kAliasVariables, false, false};

// Bytes of the QMCS character at p: a lead 0x10-0x1F with two bytes, a lead 0x01-0x0F with
// one, any other byte alone. TAB, LF and CR are single bytes, never leads. 0 when the
// character is cut off by the end of the text.
i32 char_bytes(const unsigned char* p) {
  const unsigned char b = p[0];
  i32 n = 1;
  if (b >= 0x10 && b <= 0x1F) {
    n = 3;
  } else if (b >= 0x01 && b <= 0x0F && b != '\t' && b != '\n' && b != '\r') {
    n = 2;
  }
  for (i32 k = 1; k < n; ++k) {
    if (p[k] == 0) return 0;
  }
  return n;
}

int detect_body(void* ctx, MTAI18NDATADESC* /*body*/, MTAI18NCHARSET* out) {
  *out = XLangBodyDefault(XLangCtx(ctx));
  return MTAi18nE_Success;
}

int detect_text(void* ctx, const MTAI18NDATADESC* body, i32 offset, MTAI18NFRAGMENT* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  if (body == nullptr) return MTAi18nE_InvArgument;
  const auto len = static_cast<i32>(body->length);
  if (offset < 0 || offset >= len) return MTAi18nE_Undetermined;
  XLangFillFragment(out, c->lang.charsets[0], offset, len - offset);
  return MTAi18nE_Success;
}

// Every character that is not printable ASCII (nor TAB, LF or CR, which the header writer
// handles itself).
int scan_fragment(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  const auto* p = reinterpret_cast<const unsigned char*>(*cursor);
  i32 i = 0;
  while (p[i] != 0 && !(p[i] >= 0x20 && p[i] <= 0x7F) && p[i] != '\t' && p[i] != '\n' &&
         p[i] != '\r') {
    const i32 n = char_bytes(p + i);
    if (n == 0) break;
    i += n;
  }
  if (i == 0) return MTAi18nE_Undetermined;
  XLangFillFragment(out, XLangHeaderDefault(c), 0, i);
  *cursor += i;
  return MTAi18nE_Success;
}

int scan_run(void*, const char**, MTAI18NFRAGMENT*) { return MTAi18nE_Undetermined; }

int encoded_length(void* /*ctx*/, i32 /*slot_index*/, const MTAI18NCHARSET* charset, i32 column,
                   i32 fold_column, const char* text, i32* count, i32 force) {
  *count = 0;
  if (charset == nullptr || text == nullptr) return MTAi18nE_InvArgument;
  const i32 w = fold_column - column;
  switch (charset->headerEncoding) {
    case MTAI18N_HEADER_NONE: *count = XLangPlainLength(w, text, force); return MTAi18nE_Success;
    case MTAI18N_HEADER_B: {
      const auto* p = reinterpret_cast<const unsigned char*>(text);
      const auto name = static_cast<i32>(strnlen(charset->name, sizeof charset->name));
      i32 n = (w - name - 7) * 3 / 4;
      i32 i = 0;
      for (i32 step; n > 0 && (step = char_bytes(p + i)) > 0 && p[i] != 0; n -= 4) i += step;
      if (i == 0 && force != 0 && p[0] != 0) i = char_bytes(p) > 0 ? char_bytes(p) : 1;
      *count = i;
      return MTAi18nE_Success;
    }
    case MTAI18N_HEADER_Q:
      return MTAi18nE_UnderConstruction;  // quoted-printable headers are not offered
    default: return MTAi18nE_Success;
  }
}

}  // namespace

XLANG_EXPORT int MTAi18nInit_un(MTAI18NSESSION* /*session*/, i32 slot_index, MTAI18NLANGDESC* desc,
                                MTAI18NSERVICES* services, const char* version) {
  const int rc = XLangInit(&kInfo, slot_index, desc, services, version);
  if (rc != MTAi18nE_Success) return rc;
  desc->detectBodyCharset = detect_body;
  desc->detectTextCharset = detect_text;
  desc->scanFragment = scan_fragment;
  desc->scanRun = scan_run;
  desc->encodedLength = encoded_length;
  return MTAi18nE_Success;
}
