// The Japanese language plug-in (libxlangjp.so, code "jp"): ISO-2022-JP, Shift-JIS and EUC-JP.
// Its one export is MTAi18nInit_jp.
//
// Settings (quillon.ini, read once when the plug-in is loaded; each a list of charset names,
// ',' between them, added as aliases of its charset):
//    SMTP_JP_ISO-2022-JP=   aliases of ISO-2022-JP
//    SMTP_JP_X-SJIS=        aliases of x-sjis
//    SMTP_JP_X-EUCJP=       aliases of x-euc-jp
#include <cstring>

#include "mta/xlang/jp/jp_internal.h"

namespace {

const MTAI18NCHARSET kCharsets[] = {
    {"ISO-2022-JP", 0, 1, 1, MTAI18N_BODY_NONE, MTAI18N_HEADER_B, 3277, 81, "JP", "ja", 18},
    {"x-sjis", 1, 0, 1, MTAI18N_BODY_NONE, MTAI18N_HEADER_B, 18, 81, "JP", "ja", 18},
    {"x-euc-jp", 2, 0, 1, MTAI18N_BODY_NONE, MTAI18N_HEADER_B, 3301, 81, "JP", "ja", 18},
};
const char* const kAliasVariables[] = {"SMTP_JP_ISO-2022-JP", "SMTP_JP_X-SJIS", "SMTP_JP_X-EUCJP"};

const XLANGINFO kInfo = {"jp", MTAI18N_KIND_LIBRARY, kCharsets, 3, kAliasVariables, true, false};

}  // namespace

int JpGetConverter(void* ctx, MTAI18NCONVERTER* converter, i32* flags, const char* charset_name,
                   i32* target_platform_id) {
  const XLANGCTX* c = XLangCtx(ctx);
  if (charset_name == nullptr) return MTAi18nE_UnsupportedCharset;
  MTAI18NCONVERTER found = nullptr;
  if (c->lang.services.strCmpi(charset_name, "iso-2022-jp") == 0) {
    found = JpIso2022ToSjis;
  } else if (c->lang.services.strCmpi(charset_name, "x-eucjp") == 0) {
    found = JpEucToSjis;
  } else {
    return MTAi18nE_UnsupportedCharset;
  }
  if (converter != nullptr) *converter = found;
  if (flags != nullptr) *flags = 0;
  if (target_platform_id != nullptr) *target_platform_id = 18;
  return MTAi18nE_Success;
}

XLANG_EXPORT int MTAi18nInit_jp(MTAI18NSESSION* /*session*/, i32 slot_index, MTAI18NLANGDESC* desc,
                                MTAI18NSERVICES* services, const char* version) {
  const int rc = XLangInit(&kInfo, slot_index, desc, services, version);
  if (rc != MTAi18nE_Success) return rc;
  desc->detectBodyCharset = JpDetectBodyCharset;
  desc->detectTextCharset = JpDetectTextCharset;
  desc->scanFragment = JpScanFragment;
  desc->scanRun = JpScanRun;
  desc->encodedLength = JpEncodedLength;
  desc->getConverter = JpGetConverter;
  return MTAi18nE_Success;
}
