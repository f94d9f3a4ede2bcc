// The address parser's hooks on this library: phrases and comments become encoded words
// outbound and are decoded inbound; the lexer steps over whole QMCS characters.
#include <cstring>
#include <new>

#include "address/asparse.h"
#include "mta/i18n/mtai18n_header.h"
#include "platform/charset/qmcs.h"

namespace {

int Deliver(int rc, char* result, char* out, std::size_t outsize) {
  if (rc == MTAi18nE_Success) {
    const std::size_t length = result == nullptr ? 0 : std::strlen(result);
    if (length < outsize) {
      if (length > 0) std::memcpy(out, result, length);
      out[length] = '\0';
    } else {
      rc = MTAi18nE_InvArgument;  // the parser keeps the text as it was
    }
  }
  MTAi18nFree(MTAI18N_TAG_HEADER, result);
  return rc;
}

// A parse without a language session (a caller that has none) keeps its text as the
// parser's own default does, instead of tracing an invalid handle for every address.
int PassThrough(const char* text, char* out, std::size_t outsize) {
  const std::size_t length = text == nullptr ? 0 : std::strlen(text);
  if (length >= outsize) return MTAi18nE_InvArgument;
  if (length > 0) std::memcpy(out, text, length);
  out[length] = '\0';
  return MTAi18nE_Success;
}

}  // namespace

// Phrase mode also suits comments: its words escape every character that could end a
// comment or a quoted string, and it never folds with a line break.
int MTAi18nEncodeTextHook(MTAI18NSESSION* session, const char* text, char* out,
                          std::size_t outsize) {
  if (out == nullptr || outsize == 0) return MTAi18nE_InvArgument;
  if (session == nullptr) return PassThrough(text, out, outsize);
  char* result = nullptr;
  const int rc = MTAi18nProcOutboundHeader(session, text, &result, 0, 1, MTAI18N_HEADER_PHRASE);
  return Deliver(rc, result, out, outsize);
}

int MTAi18nDecodeTextHook(MTAI18NSESSION* session, const char* text, char* out,
                          std::size_t outsize) {
  if (out == nullptr || outsize == 0) return MTAi18nE_InvArgument;
  if (session == nullptr) return PassThrough(text, out, outsize);
  char* result = nullptr;
  int rc = validateSessionHandle(session);
  if (rc == MTAi18nE_Success && text != nullptr && *text != '\0') {
    try {
      rc = I18nParseInboundHeader(session, text, &result, I18NWORDCONTEXT::Phrase);
    } catch (const std::bad_alloc&) {
      rc = MTAi18nE_NoMemory;
    }
    if (rc != MTAi18nE_Success) I18nTraceError(session, rc, "I18nParseInboundHeader", __LINE__);
  }
  return Deliver(rc, result, out, outsize);
}

std::size_t MTAi18nNextCharHook(const char* text, std::size_t available) {
  return QMCSNextChar(text, static_cast<u32>(available), 0);
}

void MTAi18nSetParserHooks() {
  ASSetEncodeTextHook(MTAi18nEncodeTextHook);
  ASSetDecodeTextHook(MTAi18nDecodeTextHook);
  ASSetNextCharHook(MTAi18nNextCharHook);
}
