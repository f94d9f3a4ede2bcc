// outxlat's language glue: whether language support is on, its session, the engine's country
// and language, and the encoding of header texts.
#include <cstring>

#include "address/ascfg.h"
#include "conversion/gncvs.h"
#include "mta/i18n/mtai18n.h"
#include "mta/och/och.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"

namespace {

constexpr u16 kI18nTag = 14189;

QSTATUS i18n_failure(OCTaskState* ts, int code, u16 level, const char* text) {
  SMLSQuickLogText(level == SMLS_LEVEL_MINIMAL ? SMLS_FAILURE : SMLS_NORMAL, level, ts->ctx, 0,
                   "%s", text);
  return CHMapI18nError(code);
}

}  // namespace

bool OCI18nDisabledBy(const char* value) {
  if (value == nullptr) return false;
  for (const char* word : {"0", "no", "disable", "vylqfipnkeoz"}) {
    if (MTAStricmp(value, word) == 0) return true;
  }
  return false;
}

QSTATUS OCINITi18n(OCTaskState* ts) {
  ts->i18nOff = 0;
  char value[16] = {};
  if (EnvGetString("SMTP_ENABLE_I18N", value, sizeof value) != FALSE && OCI18nDisabledBy(value)) {
    ts->i18nOff = 1;
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, ts->ctx, 0, "i18n disabled");
  }
  MTASetI18nDisabled(ts->ctx, ts->i18nOff);
  MTASetI18nFlag2(ts->ctx, 0);
  MTASetI18nFlag3(ts->ctx, 0);
  MTASetI18nFlag4(ts->ctx, 0);
  if (ts->i18nOff != 0) return NOERROR;
  int rc = MTAi18nOpen(&ts->i18n, ts->ctx, 0x400);
  if (rc != 0) return i18n_failure(ts, rc, SMLS_LEVEL_MINIMAL, "can't open i18n module");
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, ts->ctx, 0, "i18n support ready");
  rc = MTAi18nConfig(ts->i18n, "mtsHndl", &ts->tables);
  if (rc != 0) return i18n_failure(ts, rc, SMLS_LEVEL_MINIMAL, "Can't get MTS handle");
  std::string languages;
  const MTACFDATA* cf = ts->config;
  for (i32 i = 0; i < cf->language_param_count && i < static_cast<i32>(MTACF_MAX_LANGUAGE_PARAMS); ++i) {
    languages += std::string(cf->SMTPLanguageParam[i], strnlen(cf->SMTPLanguageParam[i], 100)) + ",";
  }
  rc = MTAi18nConfig(ts->i18n, "languages", languages.empty() ? nullptr : languages.c_str());
  if (rc != 0) return i18n_failure(ts, rc, SMLS_LEVEL_MINIMAL, "Can't configure the languages");
  // The address services take it from the task: phrases and comments of header addresses are
  // encoded through this session.
  MTASetTaskI18nSession(ts->ctx, ts->i18n);
  return NOERROR;
}

QSTATUS OCTERMi18n(OCTaskState* ts) {
  if (ts->i18n == nullptr) return NOERROR;
  // Nothing may convert through the session once it is closed.
  if (MTAGetTaskI18nSession(ts->ctx) == ts->i18n) MTASetTaskI18nSession(ts->ctx, nullptr);
  if (ASGetConfig()->i18nSession == ts->i18n) ASGetConfig()->i18nSession = nullptr;
  const int rc = MTAi18nClose(ts->i18n);
  ts->i18n = nullptr;
  if (rc != 0) return i18n_failure(ts, rc, SMLS_LEVEL_MINIMAL, "OCH: can't close i18n module\n");
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, ts->ctx, 0, "Closed i18n module");
  return NOERROR;
}

QSTATUS OCi18nConfig(OCTaskState* ts) {
  if (ts->i18n == nullptr) return NOERROR;
  char country[3] = {};
  int rc = MTAi18nQuery(ts->i18n, "CountryID", country);
  if (rc != 0) return i18n_failure(ts, rc, SMLS_LEVEL_MINIMAL, "Can't get country ID");
  u32 code = gnCVSSetConfig(ts->cvsSession, gnkCVSSELCountry, 2, country);
  if (code != 0) {
    QSTATUS s = CHMapCVSError(code);
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ts->ctx, 0, "gnCVSSetConfig:gnkCVSSELCountry");
    return s;
  }
  char language[3] = {};
  rc = MTAi18nQuery(ts->i18n, "LanguageId", language);
  if (rc != 0) return i18n_failure(ts, rc, SMLS_LEVEL_MINIMAL, "Can't get language ID");
  code = gnCVSSetConfig(ts->cvsSession, gnkCVSSELLanguage, 2, language);
  if (code != 0) {
    QSTATUS s = CHMapCVSError(code);
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ts->ctx, 0, "gnCVSSetConfig:gnkCVSSELLanguage");
    return s;
  }
  return NOERROR;
}

QSTATUS OCi18nConvertHeader(OCTaskState* ts, bool whole, i32 column, const std::string& text,
                           std::string* out) {
  // A header text never carries a raw line end or NUL into the header: a CR, LF or NUL from a
  // note (or from mail relayed through the platform) could start a header line of its own.
  const std::string clean = OCUnfoldHeaderText(text);
  if (ts->i18n == nullptr) {
    *out = clean;
    return NOERROR;
  }
  char* result = nullptr;
  // A note that asks for text only itself gets its header unencoded as well.
  const i32 encode = ts->switches.textOnly != 0 ? 0 : 1;
  const int rc = MTAi18nProcOutboundHeader(ts->i18n, clean.c_str(), &result, column, encode,
                                           whole ? MTAI18N_HEADER_WHOLE : MTAI18N_HEADER_COMMENTS);
  if (rc != 0) {
    if (result != nullptr) MTAi18nFree(kI18nTag, result);
    return i18n_failure(ts, rc, SMLS_LEVEL_NORMAL, "MTAi18nProcOutboundHeader");
  }
  out->assign(result != nullptr ? result : "");
  if (result != nullptr) MTAi18nFree(kI18nTag, result);
  return NOERROR;
}

QSTATUS OCi18nConvertFileNameHeader(OCTaskState* ts, const std::string& name, std::string* out) {
  return OCi18nConvertHeader(ts, true, 0, name, out);
}

QSTATUS OCi18nUUENCODEFileName(OCTaskState* ts, const std::string& name, std::string* out) {
  // The name ends the "begin 644 " line: a control character in it would end the line early.
  std::string clean;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean += c;
  }
  if (ts->i18n == nullptr) {
    *out = clean;
    return NOERROR;
  }
  MTAI18NCHARSET charset{};
  int rc = MTAi18nQuery(ts->i18n, "defaultCharset", &charset);
  if (rc != 0) return i18n_failure(ts, rc, SMLS_LEVEL_NORMAL, "MTAi18nQuery");
  char* result = nullptr;
  i32 length = 0;
  rc = MTAi18nConvertQMCSToNet(ts->i18n, clean.data(), static_cast<i32>(clean.size()), &result,
                               &length, &charset);
  if (rc != 0) {
    if (result != nullptr) MTAi18nFree(kI18nTag, result);
    return i18n_failure(ts, rc, SMLS_LEVEL_NORMAL, "MTAi18nConvertQMCSToNet");
  }
  out->assign(result != nullptr ? result : "", result != nullptr ? static_cast<std::size_t>(length) : 0);
  if (result != nullptr) MTAi18nFree(kI18nTag, result);
  return NOERROR;
}
