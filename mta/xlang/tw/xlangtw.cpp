// The traditional Chinese language plug-in (libxlangtw.so, code "tw"): Big5 and EUC-TW. The
// platform's tables convert both; the platform's detection service tells them apart. QMCS
// writes a traditional Chinese character as the group byte 0x12 and two bytes. Its one export
// is MTAi18nInit_tw.
//
// Settings (quillon.ini, read once when the plug-in is loaded; each a list of charset names,
// ',' between them, added as aliases of its charset):
//    SMTP_TW_X-BIG5=    aliases of big5
//    SMTP_TW_X-EUCTW=   aliases of x-euctw
#include <cstring>

#include "mta/xlang/frame/xlang_frame.h"

namespace {

constexpr unsigned char kGroup = 0x12;
// Bytes handed to one detection: enough to decide, and a body of megabytes is not read again
// from every 8-bit byte when the service cannot decide.
constexpr i32 kDetectWindow = 64 * 1024;

const MTAI18NCHARSET kCharsets[] = {
    {"big5", 0, 0, 1, MTAI18N_BODY_NONE, MTAI18N_HEADER_NONE, 26, 886, "TW", "zh", 26},
    {"x-euctw", 1, 0, 1, MTAI18N_BODY_NONE, MTAI18N_HEADER_NONE, 3302, 886, "TW", "zh", 26},
};
const char* const kAliasVariables[] = {"SMTP_TW_X-BIG5", "SMTP_TW_X-EUCTW"};
const XLANGINFO kInfo = {"tw", MTAI18N_KIND_RESIDENT, kCharsets, 2, kAliasVariables, true, true};

// The platform's answer for some bytes, with the body default's country and language. false
// when the service fails.
bool detect(const XLANGCTX* c, const char* text, i32 length, i32* platform_id) {
  const MTAI18NCHARSET& d = XLangBodyDefault(c);
  char language[3] = {d.languageID[0], d.languageID[1], 0};
  return c->lang.services.detectPlatformCS(text, length, d.countryCode, language, platform_id) ==
         MTAi18nE_Success;
}

int detect_body(void* ctx, MTAI18NDATADESC* body, MTAI18NCHARSET* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  if (body == nullptr || body->kind != MTAI18N_DATA_MEMORY) return MTAi18nE_FileOpen;
  const auto* p = static_cast<const char*>(body->data);
  const auto len = p != nullptr ? static_cast<i32>(body->length) : 0;
  for (i32 i = 0; i < len; ++i) {
    if (static_cast<unsigned char>(p[i]) < 0x80) continue;
    const i32 n = len - i < kDetectWindow ? len - i : kDetectWindow;
    i32 id = 0;
    if (!detect(c, p + i, n, &id)) continue;
    for (i32 k = 0; k < c->lang.charsetCount; ++k) {
      if (c->lang.charsets[k].platformCharsetId == id) {
        *out = c->lang.charsets[k];
        return MTAi18nE_Success;
      }
    }
    return MTAi18nE_Undetermined;
  }
  return MTAi18nE_Undetermined;
}

int detect_text(void* ctx, const MTAI18NDATADESC* body, i32 offset, MTAI18NFRAGMENT* out) {
  return XLangDetectGroupText(XLangCtx(ctx), body, offset, kGroup, 3, out);
}

int scan_fragment(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  return XLangScanGroupRun(XLangCtx(ctx), cursor, kGroup, 3, out);
}

int scan_run(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  const auto len = static_cast<i32>(std::strlen(*cursor));
  if (len == 0) return MTAi18nE_Undetermined;
  i32 id = 0;
  if (!detect(c, *cursor, len, &id)) return MTAi18nE_Undetermined;
  const MTAI18NCHARSET* entry = nullptr;
  if (id == 26) {
    entry = &c->lang.charsets[0];
  } else if (id == 3302) {
    entry = &c->lang.charsets[1];
  } else if (id == MTAI18N_CS_US_ASCII) {
    entry = &XLANG_US_ASCII;
  } else {
    return MTAi18nE_Undetermined;
  }
  XLangFillFragment(out, *entry, 0, 0);
  *cursor += len;
  return MTAi18nE_Success;
}

int encoded_length(void* ctx, i32 /*slot_index*/, const MTAI18NCHARSET* /*charset*/, i32 column,
                   i32 fold_column, const char* text, i32* count, i32 force) {
  *count = 0;
  const i32 index = XLangBodyDefault(XLangCtx(ctx)).index;
  if (index != 0 && index != 1) return MTAi18nE_UnderConstruction;
  *count = XLangCjkLength(column, fold_column, text, force);
  return MTAi18nE_Success;
}

}  // namespace

XLANG_EXPORT int MTAi18nInit_tw(MTAI18NSESSION* /*session*/, i32 slot_index, MTAI18NLANGDESC* desc,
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
