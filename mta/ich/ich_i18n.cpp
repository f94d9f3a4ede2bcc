// Language support of the inbound converter: the task's language session, and the decoding
// of RFC 2047 encoded words in header texts into QMCS.
#include <cstdio>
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

void ICDetectTextCharset(ICHSTATE* h, const char* declared, const char** text, std::size_t* length,
                         u16* set, void** converted) {
  *converted = nullptr;
  if (h->i18n == nullptr) return;  // language support off: the caller's set
  MTAI18NDATADESC in{MTAI18N_DATA_MEMORY, static_cast<u32>(*length), const_cast<char*>(*text)};
  MTAI18NCHARSET entry{};
  // The MTA tables are made from the platform's sets: where they are not loaded, or lack a
  // name no language knows either, the platform's names stand in for them.
  if (declared != nullptr && declared[0] != 0 && std::strlen(declared) <= sizeof entry.name) {
    char name[sizeof entry.name + 1];
    std::snprintf(name, sizeof name, "%s", declared);
    u16 platform = 0;
    if (I18nFindCharset(h->i18n, name, &entry) != 0 && CSSetByName(declared, &platform) == NOERROR) {
      *set = platform;
      return;
    }
  }
  entry = MTAI18NCHARSET{};
  entry.platformCharsetId = *set;  // a choice that leaves the entry as it was keeps the set
  if (MTAi18nDetectCharset(h->i18n, declared != nullptr ? 1 : 0, declared, &in, &entry) != 0) {
    ICLogText(h, SMLS_LEVEL_VERBOSE, "Default charset undefined -- assuming US-ASCII");
    *set = CS_US_ASCII;
    return;
  }
  if (entry.platformCharsetId > 0 && entry.platformCharsetId <= 0xFFFF) {
    *set = static_cast<u16>(entry.platformCharsetId);
    return;
  }
  // Id 0: only the language's own converter reads this charset.
  char name[sizeof entry.name + 1];
  std::memcpy(name, entry.name, sizeof entry.name);
  name[sizeof entry.name] = 0;
  MTAI18NDATADESC out{};
  i32 target = *set;
  // A text the converter cannot take is converted as it is, in the caller's set (traced by
  // the library).
  if (MTAi18nConvertWithDelegate(h->i18n, &in, &out, name, &target) != 0) return;
  if (target <= 0 || target > 0xFFFF || out.data == nullptr) {
    MTAi18nFree(0, out.data);
    return;
  }
  *text = static_cast<const char*>(out.data);
  *length = out.length;
  *set = static_cast<u16>(target);
  *converted = out.data;
}
