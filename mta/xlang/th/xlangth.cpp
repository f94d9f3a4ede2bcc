// The Thai language plug-in (libxlangth.so, code "th"): Windows-874, always base64. QMCS
// writes a Thai character as the group byte 0x0B and one byte. Its one export is
// MTAi18nInit_th.
//
// Settings (quillon.ini, read once when the plug-in is loaded):
//    SMTP_TH_WINDOWS-874=   charset names, ',' between them, added as aliases of Windows-874
#include <cstring>

#include "mta/xlang/frame/xlang_frame.h"

namespace {

constexpr unsigned char kGroup = 0x0B;

const MTAI18NCHARSET kCharsets[] = {
    {"Windows-874", 0, 1, 1, MTAI18N_BODY_BASE64, MTAI18N_HEADER_B, 144, 66, "TH", "th", 144},
};
const char* const kAliasVariables[] = {"SMTP_TH_WINDOWS-874"};
const XLANGINFO kInfo = {"th", MTAI18N_KIND_RESIDENT, kCharsets, 1, kAliasVariables, true, false};

bool find_thai(const unsigned char* p, i32 n, void*) {
  for (i32 i = 0; i < n; ++i) {
    if (p[i] >= 0xA1 && p[i] <= 0xFB) return true;
  }
  return false;
}

int detect_body(void* ctx, MTAI18NDATADESC* body, MTAI18NCHARSET* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  if (c->lang.slotIndex == 0) {
    *out = XLangBodyDefault(c);
    return MTAi18nE_Success;
  }
  bool found = false;
  const int rc = XLangScanBody(c, body, find_thai, nullptr, &found);
  if (rc != MTAi18nE_Success) return rc;
  if (!found) return MTAi18nE_Undetermined;
  *out = XLangBodyDefault(c);
  return MTAi18nE_Success;
}

int detect_text(void* ctx, const MTAI18NDATADESC* body, i32 offset, MTAI18NFRAGMENT* out) {
  return XLangDetectGroupText(XLangCtx(ctx), body, offset, kGroup, 2, out);
}

int scan_fragment(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  return XLangScanGroupRun(XLangCtx(ctx), cursor, kGroup, 2, out);
}

int scan_run(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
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

// Header text is folded like any encoded word: as many characters as the word
// "=?name?B?...?=" holds within the rest of the line (the whole text when it fits). A Thai
// character is one byte in Windows-874, as an ASCII one is.
int encoded_length(void* /*ctx*/, i32 /*slot_index*/, const MTAI18NCHARSET* charset, i32 column,
                   i32 fold_column, const char* text, i32* count, i32 force) {
  *count = 0;
  if (charset == nullptr || text == nullptr) return MTAi18nE_InvArgument;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto len = static_cast<i32>(std::strlen(text));
  const i32 w = fold_column - column;
  const auto name = static_cast<i32>(strnlen(charset->name, sizeof charset->name));
  i32 budget = 0;  // bytes in the network set
  i32 thai_cost = 1;
  switch (charset->headerEncoding) {
    case MTAI18N_HEADER_NONE: *count = XLangPlainLength(w, text, force); return MTAi18nE_Success;
    case MTAI18N_HEADER_B: budget = w - name - 7 >= 4 ? (w - name - 7) / 4 * 3 : 0; break;
    case MTAI18N_HEADER_Q:
      budget = w - name - 7;
      thai_cost = 3;
      break;
    default: return MTAi18nE_Success;
  }
  i32 i = 0;
  while (i < len) {
    const bool thai = p[i] == kGroup && i + 1 < len;
    const i32 cost = thai ? thai_cost : (p[i] >= 0x80 ? 3 : 1);
    if (cost > budget) break;
    budget -= cost;
    i += thai ? 2 : 1;
  }
  if (i == 0 && force != 0 && len > 0) i = (p[0] == kGroup && len > 1) ? 2 : 1;
  *count = i;
  return MTAi18nE_Success;
}

}  // namespace

XLANG_EXPORT int MTAi18nInit_th(MTAI18NSESSION* /*session*/, i32 slot_index, MTAI18NLANGDESC* desc,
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
