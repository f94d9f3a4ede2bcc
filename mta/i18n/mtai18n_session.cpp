// Language sessions: open, close, configuration and queries, and the string sessions of the
// session's locale.
#include <cstdlib>
#include <cstring>
#include <set>

#include "address/asparse.h"
#include "address/mts.h"
#include "mta/i18n/mtai18n_header.h"
#include "mta/i18n/mtai18n_internal.h"
#include "mta/runtime/mtaglob.h"
#include "mta/runtime/smls.h"

namespace {

// The languages loaded after the configured ones: only plug-ins that are delivered.
const char* const kDefaultList = "lt,jp,cn,tw";

// Registry of open sessions by address: MTAi18nOpen adds, MTAi18nClose removes and
// validateSessionHandle looks up. An address can thus be judged without reading the memory behind
// it. The set is built on the first call, so it does not depend on the order in which static
// objects are initialized.
std::set<const MTAI18NSESSION*>& open_sessions() {
  static std::set<const MTAI18NSESSION*> s;
  return s;
}

// Message numbers follow the error codes at a fixed distance, code 1 giving 14266, except for the
// out-of-memory code, which has a number of its own. Changing the value of an error code therefore
// changes the message that is logged.
QSTATUS message_id(int code) {
  if (code <= 0) return 0;
  if (code == MTAi18nE_NoMemory) return 14276;
  return static_cast<QSTATUS>(14265 + code);
}

bool equal_nocase(const char* a, const char* b) { return MTAi18nStrCmpi(a, b) == 0; }

// The usual leading-digits conversion: blanks, a sign, digits; no digits reads as 0.
i32 read_decimal(const char* text) {
  if (text == nullptr) return 0;
  // "72x" reads as 72 and "abc" as 0. Values beyond 32 bits are held at plus or minus 0x7FFFFFFF
  // instead of being cut by the cast.
  const long v = std::strtol(text, nullptr, 10);
  if (v > 0x7FFFFFFFL) return 0x7FFFFFFF;
  if (v < -0x7FFFFFFFL) return -0x7FFFFFFF;
  return static_cast<i32>(v);
}

int set_delimiter(char* field, const void* value) {
  const char* text = static_cast<const char*>(value);
  if (text == nullptr) return MTAi18nE_InvArgument;
  // Looking at 16 bytes is enough to tell a text of 15, the longest accepted, from one that is too
  // long. With its NUL an accepted delimiter takes up to 16 bytes of the field.
  const std::size_t n = strnlen(text, 16);
  if (n < 1 || n > 15) return MTAi18nE_InvArgument;
  std::memcpy(field, text, n);
  field[n] = 0;
  return MTAi18nE_Success;
}

// MTAi18nOpen has zeroed the session before this runs, so a field that needs a start value other
// than zero must be set here. The columns chosen also satisfy the limits that configure applies.
void set_session_defaults(MTAI18NSESSION* s) {
  s->bodyFoldColumn = 75;
  s->headerFoldColumn = 75;
  s->headerResetColumn = 8;
  I18nCopy(s->bodyLineDelimiter, sizeof s->bodyLineDelimiter, "\r\n");
  I18nCopy(s->headerLineDelimiter, sizeof s->headerLineDelimiter, "\r\n\t");
  s->charsetAutoDetect = 1;
  s->outboundBodyFragments = 128;
  s->mtsHndl = nullptr;
}

// Each session carries its own table of these functions. A new service has to be assigned here, or
// its entry stays null from the zeroing in MTAi18nOpen.
void fill_services(MTAI18NSERVICES* sv) {
  sv->strCmpi = MTAi18nStrCmpi;
  sv->getEnv = MTAi18nGetEnv;
  sv->dpOpen = MTAi18nDPOpen;
  sv->dpWOpen = MTAi18nDPWOpen;
  sv->dpClose = MTAi18nDPClose;
  sv->dpWClose = MTAi18nDPWClose;
  sv->dpRead = MTAi18nDPRead;
  sv->dpReadUntil = MTAi18nDPReadUntil;
  sv->dpReadString = MTAi18nDPReadString;
  sv->dpWrite = MTAi18nDPWrite;
  sv->dpWriteBytes = MTAi18nDPWriteBytes;
  sv->dpSeek = MTAi18nDPSeek;
  sv->dpTell = MTAi18nDPTell;
  sv->dpEof = MTAi18nDPEof;
  sv->detectPlatformCS = MTAi18nDetectPlatformCS;
}

// The language a per-language parameter addresses, with the kind rules of both directions.
int find_code_language(MTAI18NSESSION* session, const char* lang, MTAI18NLANGDESC** desc) {
  const int i = I18nFindLoaded(session, lang);
  if (i < 0) return MTAi18nE_LangNotLoaded;
  MTAI18NLANGDESC& d = I18nSlot(session, i);
  // The information-file kind is tested first so that it gets its own error code.
  // MTAi18nE_Internal remains for an entry that is neither that nor a code language.
  if (d.kind == MTAI18N_KIND_LIF) return MTAi18nE_LIFLanguage;
  if (!I18nIsCodeLanguage(d.kind)) return MTAi18nE_Internal;
  *desc = &d;
  return MTAi18nE_Success;
}

// The load sequence of "languages": the list, the built-in language, the default list, then
// the string sessions again. Only the last step decides the result.
int configure_languages(MTAI18NSESSION* session, const char* list) {
  int rc = MTAi18nE_Success;
  // A null list is allowed and skips just this step. A list that fails to load is traced and the
  // sequence goes on, so that the session can still get the built-in language and a locale.
  if (list != nullptr) {
    rc = configure(session, "languages", list);
    if (rc != MTAi18nE_Success) I18N_TRACE(session, rc, "configure");
  }
  rc = I18nLoadDefaultLanguage(session);
  if (rc != MTAi18nE_Success) I18N_TRACE(session, rc, "I18nLoadDefaultLanguage");
  rc = I18nLoadList(session, kDefaultList, true);
  if (rc != MTAi18nE_Success) I18N_TRACE(session, rc, "configure");
  // The configure call above may already have opened string sessions. They are closed first
  // because gnSTROpenStrSession overwrites the handles, and because the languages loaded since may
  // change the locale.
  rc = closegnTable(session);
  if (rc != MTAi18nE_Success) {
    I18N_TRACE(session, rc, "closegnTable");
    return rc;
  }
  rc = gnSTROpenStrSession(session);
  if (rc != MTAi18nE_Success) I18N_TRACE(session, rc, "initializegnTable");
  return rc;
}

// The country and language of the first code language after slot 0 that names both.
int later_locale(MTAI18NSESSION* session, char* country, char* language) {
  for (int i = 1; i < session->languageCount; ++i) {
    const MTAI18NLANGDESC& d = I18nSlot(session, i);
    if (!I18nIsCodeLanguage(d.kind) || d.getProperty == nullptr) continue;
    // A language that gives a country but no language id leaves its country in the buffer. That
    // does no harm: the next one that answers both overwrites it, and otherwise an error is
    // returned.
    if (d.getProperty(d.context, "countryId", country) == MTAi18nE_Success &&
        d.getProperty(d.context, "languageId", language) == MTAi18nE_Success)
      return MTAi18nE_Success;
  }
  return MTAi18nE_LIFLanguage;
}

}  // namespace

// Works without a session too, which is needed when opening fails or a handle is invalid. The
// session's trace flags are added to the fixed ones and cannot switch those off.
void I18nTraceError(const MTAI18NSESSION* session, int code, const char* what, int line) {
  const u32 flags = MTAI18N_TRACE_FLAGS | (session != nullptr ? session->traceFlags : 0);
  const i32 ctx = session != nullptr ? session->logContext : NULLTASKCONTEXT;
  SMLSTraceError(flags, ctx, message_id(code), what, line, MTAI18N_SOURCE_UNIT);
}

void I18nPrint(const char* text) { SMLSTraceText(3, NULLTASKCONTEXT, "%s", text); }
void I18nPrintName(const char* format, const std::string& name) {
  SMLSTraceText(3, NULLTASKCONTEXT, format, name);
}

// Cuts src to size - 1 bytes and ends dst with a NUL whenever size is not 0: "ABCDE" into 4 bytes
// gives "ABC". A null src gives an empty string.
void I18nCopy(char* dst, std::size_t size, const char* src) {
  if (size == 0) return;
  const std::size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
  if (n > 0) std::memcpy(dst, src, n);
  dst[n] = 0;
}

// Returns the slot index, or -1 if the code is not loaded. With duplicates the lowest slot wins.
// The code is copied into a buffer with its own NUL because the comparison runs until it meets
// one.
int I18nFindLoaded(MTAI18NSESSION* session, const char* code) {
  for (int i = 0; i < session->languageCount; ++i) {
    char own[17];
    I18nCopy(own, sizeof own, I18nSlot(session, i).code);
    if (equal_nocase(own, code)) return i;
  }
  return -1;
}

void I18nRegisterSession(const MTAI18NSESSION* session) { open_sessions().insert(session); }
void I18nForgetSession(const MTAI18NSESSION* session) { open_sessions().erase(session); }
bool I18nIsRegistered(const MTAI18NSESSION* session) { return open_sessions().count(session) != 0; }

// *session stays null until the session is complete. The struct lives in zeroed raw memory and no
// constructor runs, so a member that needs one cannot simply be added.
int MTAi18nOpen(MTAI18NSESSION** session, i32 log_context, u32 trace_flags) {
  if (session == nullptr) return MTAi18nE_InvArgument;
  *session = nullptr;
  auto* s = static_cast<MTAI18NSESSION*>(MTAi18nMalloc(I18N_TAG_SESSION, sizeof(MTAI18NSESSION)));
  if (s == nullptr) {
    I18nTraceError(nullptr, MTAi18nE_NoMemory, "MTAi18nMalloc returns NULL", __LINE__);
    return MTAi18nE_NoMemory;
  }
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  I18nCopy(s->version, sizeof s->version, MTAI18N_VERSION);
  s->logContext = log_context;
  s->traceFlags = trace_flags;
  set_session_defaults(s);
  fill_services(&s->services);
  I18nRegisterSession(s);
  // The address parser converts phrases and comments through the session its caller
  // passes; from now on this process has one to pass.
  MTAi18nSetParserHooks();
  *session = s;
  return MTAi18nE_Success;
}

// The order of the tests matters: the registry is asked before version is read, so the address of
// a closed session is refused without touching freed memory. The error is traced without the
// session for the same reason.
int validateSessionHandle(MTAI18NSESSION* session) {
  if (session == nullptr || !I18nIsRegistered(session) ||
      std::strncmp(session->version, MTAI18N_VERSION, sizeof session->version) != 0) {
    I18nTraceError(nullptr, MTAi18nE_InvSession, "Invalid Session Handle", __LINE__);
    return MTAi18nE_InvSession;
  }
  return MTAi18nE_Success;
}

int MTAi18nClose(MTAI18NSESSION* session) {
  int rc = validateSessionHandle(session);
  if (rc != MTAi18nE_Success) return rc;
  // Both cleanup steps run even if the first fails, and the first error is the one returned. After
  // a valid handle the session is freed in any case, so an error from here does not mean that it
  // can be closed again.
  const int unload = I18nUnloadLanguages(session);
  if (unload != MTAi18nE_Success) {
    I18N_TRACE(session, unload, "I18nUnloadLanguages");
    rc = unload;
  }
  const int tables = closegnTable(session);
  if (tables != MTAi18nE_Success) {
    I18N_TRACE(session, tables, "closegnTable");
    if (rc == MTAi18nE_Success) rc = tables;
  }
  session->version[0] = 0;
  I18nForgetSession(session);
  MTAi18nFree(I18N_TAG_SESSION, session);
  // The parser hooks serve all sessions of the process, so they are reset only when the last one
  // is gone.
  if (open_sessions().empty()) ASResetParseHooks();
  return rc;
}

void MTAi18nResetSessions() {
  while (!open_sessions().empty()) {
    auto* s = const_cast<MTAI18NSESSION*>(*open_sessions().begin());
    // If validation refuses the session, MTAi18nClose returns before removing it from the
    // registry. Forgetting it here makes the set shrink on every pass, so the loop ends.
    if (MTAi18nClose(s) != MTAi18nE_Success) I18nForgetSession(s);
  }
  ASResetParseHooks();
}

// Splits ":lt:defaultCharset" into lang "lt" and param "defaultCharset". A name without a leading
// colon gives an empty lang and is param as a whole. The lang buffer must hold 16 bytes, and param
// points into name, so it lives no longer than name does.
int parseParameterName(const char* name, char* lang, const char** param) {
  lang[0] = 0;
  *param = name;
  if (name[0] != ':') return MTAi18nE_Success;
  const char* end = std::strchr(name + 1, ':');
  // A leading colon without a second one is an error, not a session-wide name.
  if (end == nullptr) return MTAi18nE_InvVarName;
  const std::size_t n = static_cast<std::size_t>(end - (name + 1));
  if (n > 15) return MTAi18nE_InvVarName;
  std::memcpy(lang, name + 1, n);
  lang[n] = 0;
  *param = end + 1;
  return MTAi18nE_Success;
}

int MTAi18nConfig(MTAI18NSESSION* session, const char* name, const void* value) {
  int rc = validateSessionHandle(session);
  if (rc != MTAi18nE_Success) return rc;
  if (name == nullptr) return MTAi18nE_InvVarName;
  char lang[16];
  const char* param = nullptr;
  rc = parseParameterName(name, lang, &param);
  if (rc != MTAi18nE_Success) {
    I18N_TRACE(session, rc, "parseParameterName");
    return rc;
  }
  if (lang[0] != 0) {
    // A null value for a language parameter is accepted and ignored, before it is known whether
    // that language is loaded.
    if (value == nullptr) return MTAi18nE_Success;
    rc = I18nConfigLang(session, lang, param, value);
    if (rc != MTAi18nE_Success) I18N_TRACE(session, rc, "I18nConfigLang");
    return rc;
  }
  // Setting the languages here also brings in the built-in and default ones, which configure alone
  // does not do. A null value is valid and loads just those.
  if (std::strcmp(name, "languages") == 0) {
    return configure_languages(session, static_cast<const char*>(value));
  }
  rc = configure(session, name, value);
  if (rc != MTAi18nE_Success) I18N_TRACE(session, rc, "configure");
  return rc;
}

int MTAi18nQuery(MTAI18NSESSION* session, const char* name, void* out) {
  int rc = validateSessionHandle(session);
  if (rc != MTAi18nE_Success) return rc;
  if (name == nullptr || out == nullptr) return MTAi18nE_InvArgument;
  char lang[16];
  const char* param = nullptr;
  rc = parseParameterName(name, lang, &param);
  if (rc != MTAi18nE_Success) {
    I18N_TRACE(session, rc, "parseParameterName");
    return rc;
  }
  // A name with a language prefix goes to that language, any other to slot 0 through query. The
  // type and size of out depend on the parameter, so the caller must provide a buffer that fits.
  rc = lang[0] != 0 ? I18nQueryLang(session, lang, param, out) : query(session, name, out);
  if (rc != MTAi18nE_Success) I18N_TRACE(session, rc, lang[0] != 0 ? "I18nQueryLang" : "query");
  return rc;
}

int configure(MTAI18NSESSION* session, const char* name, const void* value) {
  const char* text = static_cast<const char*>(value);
  if (equal_nocase(name, "languages")) {
    if (text == nullptr) return MTAi18nE_InvArgument;
    // If loading fails, the function returns before the string sessions are closed, so this step
    // leaves the existing ones open.
    int rc = I18nLoadListedLibraries(session, text);
    if (rc != MTAi18nE_Success) {
      I18N_TRACE(session, rc, "I18nLoadListedLibraries");
      return rc;
    }
    rc = closegnTable(session);
    if (rc == MTAi18nE_Success) rc = gnSTROpenStrSession(session);
    return rc;
  }
  if (equal_nocase(name, "bodyFoldColumn") || equal_nocase(name, "headerFoldColumn")) {
    // Text that does not start with a number, or a null value, reads as 0 and is refused by the
    // lower limit of 10. The old column is then kept.
    const i32 v = read_decimal(text);
    if (v < 10) return MTAi18nE_InvArgument;
    i32& field = equal_nocase(name, "bodyFoldColumn") ? session->bodyFoldColumn
                                                        : session->headerFoldColumn;
    field = v;
    return MTAi18nE_Success;
  }
  if (equal_nocase(name, "headerResetColumn")) {
    const i32 v = read_decimal(text);
    if (v < 1 || v > 40) return MTAi18nE_InvArgument;
    session->headerResetColumn = v;
    return MTAi18nE_Success;
  }
  if (equal_nocase(name, "charsetAutoDetect")) {
    if (value == nullptr) return MTAi18nE_InvArgument;
    // Unlike the numeric settings around it, this one takes a pointer to an i32, not decimal text.
    // The copy works for any alignment of value.
    std::memcpy(&session->charsetAutoDetect, value, sizeof(i32));
    return MTAi18nE_Success;
  }
  if (equal_nocase(name, "outboundBodyFragments")) {
    // There is no range test here: null or text without digits stores 0.
    session->outboundBodyFragments = read_decimal(text);
    return MTAi18nE_Success;
  }
  if (equal_nocase(name, "bodyLineDelimiter")) {
    return set_delimiter(session->bodyLineDelimiter, value);
  }
  if (equal_nocase(name, "headerLineDelimiter")) {
    return set_delimiter(session->headerLineDelimiter, value);
  }
  if (equal_nocase(name, "mtsHndl")) {
    // Only the pointer is stored, so the tables must stay valid for as long as the session may use
    // them. Null is accepted and turns off the fallback lookup in I18nConfigLang.
    session->mtsHndl = const_cast<MTSTABLES*>(static_cast<const MTSTABLES*>(value));
    return MTAi18nE_Success;
  }
  return MTAi18nE_InvVarName;
}

// Session-wide queries go to the language in slot 0; its own answer is the result, so a
// failed query never passes for success with the output left unset.
int query(MTAI18NSESSION* session, const char* name, void* out) {
  static const char* const kNames[] = {"defaultCharset", "forceFoldLines", "CountryCode",
                                       "CountryID",      "LanguageId",     "gnSTRID"};
  bool known = false;
  // Case is ignored, so "countryId" from I18nSessionLocale matches "CountryID". A name missing
  // from this list is refused before slot 0 is asked, even if the language there would know it.
  for (const char* n : kNames) known = known || equal_nocase(name, n);
  if (!known) return MTAi18nE_UnsupportedItem;
  if (session->languageCount < 1) return MTAi18nE_LangNotLoaded;
  MTAI18NLANGSLOT& slot = session->languages[0];
  // An information-file entry has a charset but no country or language to report. For
  // "defaultCharset" the whole MTAI18NCHARSET is copied, so out must have room for that struct.
  if (slot.desc.kind == MTAI18N_KIND_LIF) {
    if (!equal_nocase(name, "defaultCharset")) return MTAi18nE_LIFLanguage;
    std::memcpy(out, &slot.lif.charset, sizeof(MTAI18NCHARSET));
    return MTAi18nE_Success;
  }
  if (!I18nIsCodeLanguage(slot.desc.kind)) return MTAi18nE_Internal;
  if (slot.desc.getProperty == nullptr) return MTAi18nE_UnsupportedItem;
  return slot.desc.getProperty(slot.desc.context, name, out);
}

int I18nConfigLang(MTAI18NSESSION* session, const char* lang, const char* param,
                   const void* value) {
  MTAI18NLANGDESC* desc = nullptr;
  int rc = find_code_language(session, lang, &desc);
  if (rc != MTAi18nE_Success) return rc;
  if (desc->setProperty == nullptr) return MTAi18nE_UnsupportedFeature;
  // The two charset parameters are not passed on as plain text: the language receives the name
  // together with a platform charset id. The id comes from I18nFindCharset, else from the
  // session's MTS tables, and stays US-ASCII if neither knows the name.
  if (equal_nocase(param, "defaultCharset") || equal_nocase(param, "defaultHeaderCharset")) {
    const char* given = static_cast<const char*>(value);
    // The lookup lower-cases its argument: it works on a copy.
    char name[64];
    I18nCopy(name, sizeof name, given);
    MTAI18NCHARSET found{};
    // The property keeps the caller's original spelling, not the lower-cased copy. It is a local
    // object, so prop is valid only during the setProperty call.
    MTAI18NCHARSETPROP prop{given, MTAI18N_CS_US_ASCII};
    if (I18nFindCharset(session, name, &found) == MTAi18nE_Success) {
      prop.platformCharsetId = found.platformCharsetId;
    } else if (session->mtsHndl != nullptr) {
      MTSCHARSETINFO info{};
      i16 extra = 0;
      // The first lookup may have changed the copy, so it is made afresh from the given name.
      I18nCopy(name, sizeof name, given);
      if (MTSMapCharset(session->mtsHndl, name, &info, &extra) == NOERROR &&
          info.platformCharsetId != 0) {
        prop.platformCharsetId = info.platformCharsetId;
      }
    }
    return desc->setProperty(desc->context, param, &prop);
  }
  return desc->setProperty(desc->context, param, value);
}

int I18nQueryLang(MTAI18NSESSION* session, const char* lang, const char* param, void* out) {
  MTAI18NLANGDESC* desc = nullptr;
  const int rc = find_code_language(session, lang, &desc);
  if (rc != MTAi18nE_Success) return rc;
  if (desc->getProperty == nullptr) return MTAi18nE_UnsupportedFeature;
  return desc->getProperty(desc->context, param, out);
}

// The locale is that of the language in slot 0. An information-file language names no
// country or language (its entry's other fields stay zero), so a session that begins with
// one takes the locale of the first language after it that names them, the built-in one
// at the latest; else its charset tables could never be loaded.
int I18nSessionLocale(MTAI18NSESSION* session, char* locale) {
  // The caller's locale buffer must hold 5 bytes and is written only on success. Country "US" and
  // language "EN" give "USEN", country first.
  char country[4] = {};
  char language[4] = {};
  if (session->languageCount > 0 && session->languages[0].desc.kind == MTAI18N_KIND_LIF) {
    const int rc = later_locale(session, country, language);
    if (rc != MTAi18nE_Success) {
      I18N_TRACE(session, rc, "query: countryId");
      return rc;
    }
  } else {
    int rc = query(session, "countryId", country);
    if (rc != MTAi18nE_Success) {
      I18N_TRACE(session, rc, "query: countryId");
      return rc;
    }
    rc = query(session, "languageId", language);
    if (rc != MTAi18nE_Success) {
      I18N_TRACE(session, rc, "query: languageId");
      return rc;
    }
  }
  // Ends both buffers before strlen runs over them, in case a language filled all four bytes.
  country[3] = 0;
  language[3] = 0;
  if (std::strlen(country) != 2 || std::strlen(language) != 2) return MTAi18nE_InvConfig;
  std::memcpy(locale, country, 2);
  std::memcpy(locale + 2, language, 2);
  locale[4] = 0;
  return MTAi18nE_Success;
}

// Existing handles are overwritten, not released, so closegnTable has to run first, as configure
// and configure_languages do. Both tables are loaded for the same locale.
int gnSTROpenStrSession(MTAI18NSESSION* session) {
  char locale[5];
  const int rc = I18nSessionLocale(session, locale);
  if (rc != MTAi18nE_Success) return rc;
  if (CSLoadTable(CS_QMCS, locale, &session->qmcsStrSession) != NOERROR) {
    session->qmcsStrSession = CS_NO_TABLE;
    I18N_TRACE(session, MTAi18nE_NoStrSession, "gnSTROpenStrSession: QMCS");
    return MTAi18nE_NoStrSession;
  }
  if (CSLoadTable(CS_UNICODE, locale, &session->unicodeStrSession) != NOERROR) {
    // The QMCS table loaded above stays open when this one fails. Its handle is still in the
    // session, so the next closegnTable releases it.
    session->unicodeStrSession = CS_NO_TABLE;
    I18N_TRACE(session, MTAi18nE_NoStrSession, "gnSTROpenStrSession: UNICODE");
    return MTAi18nE_NoStrSession;
  }
  return MTAi18nE_Success;
}

int closegnTable(MTAI18NSESSION* session) {
  int rc = MTAi18nE_Success;
  auto release = [&](CSTableId* h) {
    // CSUnloadTable must stand before the test of rc: with the two swapped, one failure would keep
    // all later tables from being unloaded. Just the first failure sets rc, and the handle is
    // cleared either way, so a second call does not unload it again.
    if (*h != CS_NO_TABLE && CSUnloadTable(*h) != NOERROR && rc == MTAi18nE_Success) {
      rc = MTAi18nE_NoStrSession;
    }
    *h = CS_NO_TABLE;
  };
  release(&session->qmcsStrSession);
  release(&session->unicodeStrSession);
  // The cached charset tables go together with the string sessions, and the count returns to 0 so
  // that later lookups start from an empty list.
  for (i32 i = 0; i < session->csTableCount; ++i) release(&session->csTables[i].handle);
  session->csTableCount = 0;
  return rc;
}
