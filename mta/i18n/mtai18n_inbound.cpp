// The inbound converter's operations: the charset of an inbound text (named, detected, or the
// languages' default), a network text into QMCS line by line through the data pipes, and a
// text through the run-time converter a language offers.
#include <cstring>

#include "mta/i18n/mtai18n_internal.h"

namespace {

// Detection asked of a language's slot, or of its default when it has no slot or declines.
int detect_in_slot(MTAI18NSESSION* session, MTAI18NDATADESC* text, MTAI18NCHARSET* out) {
  MTAI18NLANGDESC& d = I18nSlot(session, 0);
  if (d.detectBodyCharset != nullptr && d.detectBodyCharset(d.context, text, out) == MTAi18nE_Success) {
    return MTAi18nE_Success;
  }
  return I18nGetDefaultCharsetInfo(session, out);
}

// The default of the session's languages; a failure is traced, the choice still succeeds.
int take_default(MTAI18NSESSION* session, MTAI18NCHARSET* out) {
  const int rc = I18nGetDefaultCharsetInfo(session, out);
  if (rc != MTAi18nE_Success) I18N_TRACE(session, rc, "I18nGetDefaultCharsetInfo");
  return MTAi18nE_Success;
}

int detect(MTAI18NSESSION* session, MTAI18NDATADESC* text, MTAI18NCHARSET* out) {
  const int rc = I18nDetectCS(session, text, out);
  if (rc != MTAi18nE_Success) I18N_TRACE(session, rc, "I18nDetectCS");
  return rc;
}

// Opens both pipes; a failure is traced under its step and closes what was opened.
int open_pipes(MTAI18NSESSION* session, MTAI18NDATADESC* in, MTAI18NDATADESC* out,
               MTAI18NPIPE** input, MTAI18NPIPE** output) {
  int rc = MTAi18nDPOpen(in, input);
  if (rc != MTAi18nE_Success) {
    I18N_TRACE(session, rc, "MTAi18nDPOpen");
    return rc;
  }
  rc = MTAi18nDPWOpen(out, output);
  if (rc != MTAi18nE_Success) {
    I18N_TRACE(session, rc, "MTAi18nDPWOpen");
    MTAi18nDPClose(*input);
    return rc;
  }
  return MTAi18nE_Success;
}

// Ends a conversion: both pipes closed, the output deleted unless it finished.
int close_pipes(MTAI18NPIPE* input, MTAI18NPIPE* output, int rc) {
  MTAi18nDPClose(input);
  MTAi18nDPWClose(output, rc != MTAi18nE_Success ? 1 : 0);
  return rc;
}

// One piece of text converted into a new buffer (*result, *result_length), freed by the loop.
using PIECECONVERT = int (*)(void* arg, const char* piece, i32 length, char** result,
                             i32* result_length);

// Reads the input up to and including each delimiter, converts every nonempty piece and writes
// it out. A failing conversion or write is traced under its name and deletes the output.
int convert_lines(MTAI18NSESSION* session, MTAI18NDATADESC* in, MTAI18NDATADESC* out,
                  const char* delimiter, PIECECONVERT convert, void* arg, const char* step) {
  MTAI18NPIPE* input = nullptr;
  MTAI18NPIPE* output = nullptr;
  int rc = open_pipes(session, in, out, &input, &output);
  if (rc != MTAi18nE_Success) return rc;
  const auto delimiter_length = static_cast<i32>(std::strlen(delimiter));
  while (MTAi18nDPEof(input) == 0) {
    char* piece = nullptr;
    const i32 n = MTAi18nDPReadUntil(input, &piece, delimiter, delimiter_length);
    if (n <= 0) {
      MTAi18nFree(I18N_TAG_TEXT, piece);
      // Nothing read before the end means the pipe cannot go on (no memory for the piece).
      if (MTAi18nDPEof(input) == 0) return close_pipes(input, output, MTAi18nE_NoMemory);
      continue;
    }
    char* result = nullptr;
    i32 result_length = 0;
    rc = convert(arg, piece, n, &result, &result_length);
    MTAi18nFree(I18N_TAG_TEXT, piece);
    if (rc != MTAi18nE_Success) {
      I18N_TRACE(session, rc, step);
      return close_pipes(input, output, rc);
    }
    rc = MTAi18nDPWrite(output, result, result_length);
    MTAi18nFree(I18N_TAG_TEXT, result);
    if (rc != MTAi18nE_Success) {
      I18N_TRACE(session, rc, "MTAi18nDPWrite");
      return close_pipes(input, output, rc);
    }
  }
  return close_pipes(input, output, MTAi18nE_Success);
}

struct NETTOQMCS {
  MTAI18NSESSION* session;
  const MTAI18NCHARSET* charset;
};

int net_to_qmcs(void* arg, const char* piece, i32 length, char** result, i32* result_length) {
  const auto* c = static_cast<const NETTOQMCS*>(arg);
  return I18nConvertNetToQMCS(c->session, c->charset, piece, length, result, result_length);
}

struct DELEGATE {
  MTAI18NSESSION* session;
  MTAI18NCONVERTER converter;
};

// A language's run-time converter writes into a buffer of 4n + 4 bytes.
int with_delegate(void* arg, const char* piece, i32 length, char** result, i32* result_length) {
  const auto* d = static_cast<const DELEGATE*>(arg);
  const std::size_t size = 4 * static_cast<std::size_t>(length) + 4;
  if (size > 0x7FFFFFF0u) return MTAi18nE_NoMemory;
  auto* buffer = static_cast<char*>(MTAi18nMalloc(I18N_TAG_TEXT, size));
  if (buffer == nullptr) {
    I18N_TRACE(d->session, MTAi18nE_NoMemory, "MTAi18nMalloc returns NULL");
    return MTAi18nE_NoMemory;
  }
  i32 written = 0;
  const int rc = d->converter(d->session, piece, length, buffer, static_cast<i32>(size), &written);
  // What a converter says it wrote is checked against the buffer it was given.
  if (rc != MTAi18nE_Success || written < 0 || static_cast<std::size_t>(written) >= size) {
    MTAi18nFree(I18N_TAG_TEXT, buffer);
    return rc != MTAi18nE_Success ? rc : MTAi18nE_BufferTooSmall;
  }
  *result = buffer;
  *result_length = written;
  return MTAi18nE_Success;
}

}  // namespace

int I18nDetectCS(MTAI18NSESSION* session, MTAI18NDATADESC* text, MTAI18NCHARSET* out) {
  if (session->languageCount < 1) return MTAi18nE_Undetermined;
  const MTAI18NLANGSLOT& slot = session->languages[0];
  if (I18nIsCodeLanguage(slot.desc.kind)) return detect_in_slot(session, text, out);
  if (slot.lif.kind == MTAI18N_KIND_LIF) {
    *out = slot.lif.charset;
    return MTAi18nE_Success;
  }
  return MTAi18nE_Internal;
}

int MTAi18nDetectCharset(MTAI18NSESSION* session, int charset_named, const char* name,
                         MTAI18NDATADESC* text, MTAI18NCHARSET* out) {
  int rc = validateSessionHandle(session);
  if (rc != MTAi18nE_Success) return rc;
  if (out == nullptr || text == nullptr) return MTAi18nE_InvArgument;
  const bool detection = session->charsetAutoDetect != 0;
  if (charset_named != 0 && name != nullptr && name[0] != 0) {
    char lookup[sizeof out->name + 1];
    I18nCopy(lookup, sizeof lookup, name);
    MTAI18NCHARSET found{};
    // A name longer than any charset's is unknown, never a cut-off match of a shorter one.
    const bool fits = strnlen(name, sizeof lookup) < sizeof lookup;
    if (fits && I18nFindCharset(session, lookup, &found) == MTAi18nE_Success) {
      *out = found;
      return MTAi18nE_Success;
    }
    return detection ? detect(session, text, out) : take_default(session, out);
  }
  if (charset_named != 0) {
    return session->charsetAutoDetect == 1 ? detect(session, text, out) : MTAi18nE_Success;
  }
  return detection ? detect(session, text, out) : take_default(session, out);
}

int MTAi18nConvertNetToQMCS(MTAI18NSESSION* session, MTAI18NDATADESC* in, MTAI18NDATADESC* out,
                            const MTAI18NCHARSET* charset) {
  const int rc = validateSessionHandle(session);
  if (rc != MTAi18nE_Success) return rc;
  if (in == nullptr || out == nullptr || charset == nullptr) return MTAi18nE_InvArgument;
  NETTOQMCS converter{session, charset};
  const char* delimiter = session->bodyLineDelimiter[0] != 0 ? session->bodyLineDelimiter : "\r\n";
  return convert_lines(session, in, out, delimiter, net_to_qmcs, &converter, "I18nConvertNetToQMCS");
}

int MTAi18nConvertWithDelegate(MTAI18NSESSION* session, MTAI18NDATADESC* in, MTAI18NDATADESC* out,
                               const char* charset_name, i32* target_platform_id) {
  int rc = validateSessionHandle(session);
  if (rc != MTAi18nE_Success) return rc;
  if (in == nullptr || out == nullptr) return MTAi18nE_InvArgument;
  MTAI18NCONVERTER found = nullptr;
  i32 flags = 0;
  i32 target = 0;
  rc = I18nGetDelegateCvtr(session, &found, &flags, charset_name, &target);
  if (rc != MTAi18nE_Success) {
    I18N_TRACE(session, rc, "I18nGetDelegateCvtr");
    return rc;
  }
  if (found == nullptr) {
    I18N_TRACE(session, MTAi18nE_UnsupportedCharset, "I18nGetDelegateCvtr");
    return MTAi18nE_UnsupportedCharset;
  }
  DELEGATE converter{session, found};
  rc = convert_lines(session, in, out, "\r\n", with_delegate, &converter,
                     "charset converter (run time selected)");
  if (rc == MTAi18nE_Success && target_platform_id != nullptr) *target_platform_id = target;
  return rc;
}
