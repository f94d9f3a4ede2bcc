// Language support of the inbound converter: the task's language session, and the decoding
// of RFC 2047 encoded words in header texts into QMCS.
#include <cstring>
#include <string>

#include "address/ascfg.h"
#include "mta/i18n/mtai18n.h"
#include "mta/ich/ich.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/charset/charset.h"
#include "platform/env/env.h"

namespace {

constexpr QSTATUS kI18nErrorBase = 14266;  // CHMapI18nError: language error 0 onward

bool DisabledBySetting() {
  char value[17] = "";
  if (EnvGetString("SMTP_ENABLE_I18N", value, sizeof value) == FALSE) return false;
  for (const char* off : {"0", "no", "disable", "vylqfipnkeoz"})
    if (MTAStrICmp(value, off) == 0) return true;
  return false;
}

}  // namespace

QSTATUS ICInitI18n(ICHSTATE* h) {
  h->i18n = nullptr;
  h->i18n_disabled = 0;
  if (h->ctx != NULLTASKCONTEXT) MTASetI18nDisabled(h->ctx, 0);
  if (DisabledBySetting()) {
    h->i18n_disabled = 1;
    if (h->ctx != NULLTASKCONTEXT) MTASetI18nDisabled(h->ctx, 1);
    ICLogText(h, SMLS_LEVEL_VERBOSE, "I18N disabled");
    return NOERROR;
  }
  MTAI18NSESSION* session = nullptr;
  int rc = MTAi18nOpen(&session, h->ctx, 1024);
  if (rc != 0) {
    ICLogText(h, SMLS_LEVEL_MINIMAL, "Can't open i18n handle");
    return static_cast<QSTATUS>(kI18nErrorBase + rc);
  }
  ICLogText(h, SMLS_LEVEL_VERBOSE, "i18n support ready");
  if (h->mts != nullptr) {
    rc = MTAi18nConfig(session, "mtsHndl", h->mts);
    if (rc != 0) {
      ICLogText(h, SMLS_LEVEL_MINIMAL, "Can't get MTS handle");
      MTAi18nClose(session);
      return static_cast<QSTATUS>(kI18nErrorBase + rc);
    }
  }
  i32 detect = h->cf->SMTPCharSetDetect;
  rc = MTAi18nConfig(session, "charsetAutoDetect", &detect);
  if (rc != 0) {
    ICLogText(h, SMLS_LEVEL_MINIMAL, "Can't config auto detect");
    MTAi18nClose(session);
    return static_cast<QSTATUS>(kI18nErrorBase + rc);
  }
  std::string languages;
  const i32 count = h->cf->language_param_count;
  for (i32 i = 0; i < count && i < static_cast<i32>(MTACF_MAX_LANGUAGE_PARAMS); ++i) {
    languages.append(h->cf->SMTPLanguageParam[i],
                     strnlen(h->cf->SMTPLanguageParam[i], MTACF_LANGUAGE_TEXT));
    languages += ',';
  }
  rc = MTAi18nConfig(session, "languages", count < 1 ? nullptr : languages.c_str());
  if (rc != 0) {
    ICLogText(h, SMLS_LEVEL_MINIMAL, "Can't config languages");
    MTAi18nClose(session);
    return static_cast<QSTATUS>(kI18nErrorBase + rc);
  }
  h->i18n = session;
  // The address services take it from the task (CHCfgAS): phrases and comments of header
  // addresses are decoded through it.
  if (h->ctx != NULLTASKCONTEXT) MTASetTaskI18nSession(h->ctx, session);
  return NOERROR;
}

void ICCloseI18n(ICHSTATE* h) {
  if (h->i18n == nullptr) return;
  // Nothing may decode through the session once it is closed.
  if (h->ctx != NULLTASKCONTEXT && MTAGetTaskI18nSession(h->ctx) == h->i18n)
    MTASetTaskI18nSession(h->ctx, nullptr);
  if (ASGetConfig()->i18nSession == h->i18n) ASGetConfig()->i18nSession = nullptr;
  if (MTAi18nClose(h->i18n) != 0)
    ICLogText(h, SMLS_LEVEL_MINIMAL, "Can't close i18n handle");
  else
    ICLogText(h, SMLS_LEVEL_VERBOSE, "Closed i18n module");
  h->i18n = nullptr;
}

std::string ICDecodeHeaderText(ICHSTATE* h, const char* text) {
  if (text == nullptr) return std::string();
  if (h->i18n == nullptr) return text;
  char* decoded = nullptr;
  if (MTAi18nProcInboundHeader(h->i18n, text, &decoded) != 0 || decoded == nullptr) return text;
  std::string out = decoded;
  MTAi18nFree(0, decoded);
  return out;
}

bool ICConvertMacName(ICHSTATE* h, const std::string& name, std::string* out) {
  if (h->i18n == nullptr || name.empty()) return false;
  MTAI18NCHARSET entry{};
  if (MTAi18nQuery(h->i18n, "defaultCharset", &entry) != 0) return false;
  // US-ASCII is the lower half of the Macintosh Roman set: where a language names it, the
  // Roman set reads the same names and keeps their upper half instead of losing it.
  if (entry.macCharset == MTAI18N_CS_US_ASCII) entry.macCharset = CS_MACINTOSH;
  MTAI18NDATADESC in{MTAI18N_DATA_MEMORY, static_cast<u32>(name.size()), const_cast<char*>(name.data())};
  MTAI18NDATADESC converted{};
  if (MTAi18nConvertMacCharToQMCS(h->i18n, &in, &converted, &entry) != 0) return false;
  out->assign(static_cast<const char*>(converted.data), converted.length);
  MTAi18nFree(0, converted.data);
  return true;
}
