// Text into rich text through the conversion engine: the session and its settings, the
// chunking the engine takes (at most 15,360 bytes and 900 lines, each chunk cut before a CR
// LF that is dropped), and each chunk's result stored as one more item of the note.
#include <cstring>
#include <string>
#include <string_view>

#include "conversion/gncvs.h"
#include "mta/ch/ch.h"
#include "mta/i18n/mtai18n.h"
#include "mta/ich/ich.h"
#include "mta/runtime/smls.h"
#include "platform/charset/charset.h"
#include "platform/env/env.h"

namespace {

constexpr u16 kBodyItemFlags = 2;
constexpr QSTATUS kMsgCvsVersion = 14217;  // "CVS Version #: %s"

// In blocks without a branch per byte (vector code): a body is looked at for every chunk.
bool IsAscii(const char* text, std::size_t length) {
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  for (; i + kBlock <= length; i += kBlock) {
    unsigned char block[kBlock];
    std::memcpy(block, text + i, kBlock);
    unsigned char high = 0;
    for (unsigned char c : block) high |= c;
    if ((high & 0x80) != 0) return false;
  }
  unsigned char high = 0;
  for (; i < length; ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x80) == 0;
}

bool IsUtf8(const char* text, std::size_t length) {
  std::size_t i = 0;
  while (i < length) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 1
                        : (c & 0xF0) == 0xE0                   ? 2
                        : (c & 0xF8) == 0xF0 && c <= 0xF4      ? 3
                                                               : 9;
    if (n == 9 || i + n >= length + (n == 0 ? 1 : 0)) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// The platform set of a text: the declared one, else US-ASCII, UTF-8 or ISO-8859-1 by its
// bytes.
u16 TextSet(const char* text, std::size_t length, const char* charset) {
  u16 set = CS_US_ASCII;
  if (charset != nullptr && CSSetByName(charset, &set) == NOERROR) return set;
  if (IsAscii(text, length)) return CS_US_ASCII;
  return IsUtf8(text, length) ? CS_UTF8 : CS_ISO_8859_1;
}

QSTATUS SetConfig(ICHSTATE* h, u32 selector, u32 size, const void* value) {
  const u32 code = gnCVSSetConfig(h->cvs_session, selector, size, value);
  if (code == 0) return NOERROR;
  SMLSTraceText(ICH_TRACE_FLAGS, h->ctx, "gnCVSSetConfig() returned cvsErr: %d", static_cast<int>(code));
  return CHMapCVSError(code);
}

// The engine's country and language (selectors 19 and 20) are those of the language session;
// without language support they stay the engine's own.
QSTATUS SetCVSLocale(ICHSTATE* h) {
  if (h->i18n == nullptr) return NOERROR;
  struct LOCALE {
    const char* query;
    u32 selector;
    const char* failure;
  };
  static constexpr LOCALE kLocale[] = {{"CountryID", gnkCVSSELCountry, "Can't get country ID"},
                                       {"LanguageID", gnkCVSSELLanguage, "Can't get language ID"}};
  for (const LOCALE& l : kLocale) {
    char id[16] = {};  // a language answers a two-letter id, terminated
    const int rc = MTAi18nQuery(h->i18n, l.query, id);
    // An information-file language first names no locale: the engine keeps its own.
    if (rc == MTAi18nE_LIFLanguage) continue;
    if (rc != 0) {
      ICLogText(h, SMLS_LEVEL_MINIMAL, l.failure);
      return CHMapI18nError(rc);
    }
    id[sizeof id - 1] = 0;
    // An id the engine does not take leaves its own locale: traced, not a failure.
    SetConfig(h, l.selector, 2, id);
  }
  return NOERROR;
}

}  // namespace

QSTATUS ICSetCVSText(ICHSTATE* h) {
  const u32 markup = 0;
  CVSFormat66 font{};
  font.mode = h->cf->SMTPTypeface > 0 && h->cf->SMTPTypeface <= 3 ? static_cast<u32>(h->cf->SMTPTypeface) : 1;
  font.last = static_cast<u8>(h->cf->SMTPPointSize > 0 && h->cf->SMTPPointSize < 256 ? h->cf->SMTPPointSize : 10);
  const u16 layout[6] = {0, 0, h->line_length, h->line_length, 1440, 1440};
  const u32 zero = 0;
  const u32 alignment = h->m.alignment;
  QSTATUS st = SetConfig(h, gnkCVSSELMarkup, sizeof markup, &markup);
  if (st == NOERROR) st = SetConfig(h, gnkCVSSELFormat66, sizeof font, &font);
  if (st == NOERROR) st = SetConfig(h, gnkCVSSELPghDefMargins, sizeof layout, layout);
  if (st == NOERROR) st = SetConfig(h, gnkCVSSELInbound32, sizeof zero, &zero);
  if (st == NOERROR) st = SetConfig(h, gnkCVSSELInbound33, sizeof zero, &zero);
  if (st == NOERROR) st = SetConfig(h, gnkCVSSELAlignment, sizeof alignment, &alignment);
  return st;
}

QSTATUS ICInitCVSSession(ICHSTATE* h) {
  gnCVSSetLockTimeout(5);
  CHCVSSESSION session = 0;
  QSTATUS st = CHInitCVSSession(&session);
  if (st != NOERROR) {
    ICTrace(h, st, "ICInitCVSSession() ");
    return st;
  }
  h->cvs_session = session;
  h->cvs_open = 1;
  st = ICInitI18n(h);
  if (st != NOERROR) {
    ICTrace(h, st, "ICInitI18n() ");
    return st;
  }
  u32 version = 0;
  u32 resource = 0;
  const u32 code = gnCVSVersion(&version, &resource);
  if (code != 0) {
    SMLSTraceText(ICH_TRACE_FLAGS, h->ctx, "gnCVSVersion() returned cvsErr: %d", static_cast<int>(code));
    return CHMapCVSError(code);
  }
  char text[32];
  std::snprintf(text, sizeof text, "%d.%02d.%02d", static_cast<int>(version / 10000),
                static_cast<int>(version / 100 % 100), static_cast<int>(version % 100));
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, h->ctx, 0, kMsgCvsVersion, text);
  const u16 platform_set = CS_QMCS;
  st = SetConfig(h, gnkCVSSELCharSetApp, sizeof platform_set, &platform_set);
  if (st == NOERROR) st = ICSetCVSText(h);
  if (st == NOERROR) st = SetCVSLocale(h);
  return st;
}

void ICFreeCVSSession(ICHSTATE* h) {
  if (h->cvs_open == 0) return;
  ICCloseI18n(h);
  u32 code = gnCVSCloseSession(h->cvs_session);
  if (code != 0)
    SMLSTraceText(ICH_TRACE_FLAGS, h->ctx, "gnCVSCloseSession() returned cvsErr: %d", static_cast<int>(code));
  code = gnCVSShutdown();
  if (code != 0 && code != gnkCVSErrSessionsOpen)
    SMLSTraceText(ICH_TRACE_FLAGS, h->ctx, "gnCVSShutdown() returned cvsErr: %d", static_cast<int>(code));
  h->cvs_open = 0;
  h->cvs_session = 0;
}

QSTATUS ICTextToRichText(ICHSTATE* h, const char* text, std::size_t length, const char* charset,
                         const char* description, std::string* records, u32 format) {
  return ICTextToRichText(h, text, length, TextSet(text, length, charset), description, records, format);
}

QSTATUS ICTextToRichText(ICHSTATE* h, const char* text, std::size_t length, u16 set,
                         const char* description, std::string* records, u32 format) {
  if (h->cvs_open == 0) return CHMapCVSError(gnkCVSErrInvalidSession);
  CVSStyleRecord style{};
  style.partType = format;
  style.valueB = set;
  style.valueC = gnkCVSStyleOpeningParagraph;
  style.text[0] = reinterpret_cast<std::uintptr_t>(description);
  const CVSTextDescriptor input{CVS_DATA_MEMORY, static_cast<u32>(length),
                                reinterpret_cast<std::uintptr_t>(text)};
  CVSHANDLE result = CVSHANDLE_NONE;
  u32 code = gnCVSConvertTextToRichText(h->cvs_session, &input, nullptr, &style, h->cvs_flags, &result);
  if (code != 0) {
    SMLSTraceText(ICH_TRACE_FLAGS, h->ctx, "gnCVSConvertTextToRichText() returned cvsErr: %d",
                  static_cast<int>(code));
    return CHMapCVSError(code);
  }
  // Later chunks of the same text get no body-part header.
  h->cvs_flags = gnkCVSConvNoPartHeader;
  void* content = nullptr;
  code = gnCVSObjectLock(result, &content);
  if (code == 0) {
    const auto* d = static_cast<const CVSTextDescriptor*>(content);
    if (d->kind == CVS_DATA_MEMORY && d->data != 0)
      records->assign(reinterpret_cast<const char*>(d->data), d->length);
    else
      code = gnkCVSErrInvalidData;
    gnCVSObjectUnlock(result);
  } else {
    SMLSTraceText(ICH_TRACE_FLAGS, h->ctx, "gnCVSLockObject() returned cvsErr: %d", static_cast<int>(code));
  }
  gnCVSObjectFree(result);
  return code == 0 ? NOERROR : CHMapCVSError(code);
}

namespace {

QSTATUS ChunksToRichText(ICHSTATE* h, QDBNote note, const char* text, std::size_t length,
                         const char* target, const char* charset, u16 set, const char* description,
                         u32 format) {
  std::size_t at = 0;
  QSTATUS last = NOERROR;
  while (at < length) {
    std::size_t n = length - at < ICH_CHUNK_BYTES ? length - at : ICH_CHUNK_BYTES;
    std::size_t skip = 0;
    // Cut before the last CR LF of the chunk; the pair itself is not converted.
    const std::string_view chunk(text + at, n);
    const std::size_t last_crlf = chunk.rfind("\r\n");
    if (last_crlf != std::string_view::npos) {
      n = last_crlf;
      skip = 2;
    }
    // At most 900 lines: cut before the 900th CR LF.
    const std::string_view lines(text + at, n);
    std::size_t pairs = 0;
    for (std::size_t p = lines.find("\r\n"); p != std::string_view::npos;
         p = lines.find("\r\n", p + 1)) {
      if (++pairs == ICH_CHUNK_LINES) {
        n = p;
        skip = 2;
        break;
      }
    }
    if (n > 0) {
      std::string records;
      const u16 chunk_set = set != 0 ? set : TextSet(text + at, n, charset);
      last = ICTextToRichText(h, text + at, n, chunk_set, description, &records, format);
      description = nullptr;
      if (last != NOERROR) return last;
      last = QDBItemAppend(note, kBodyItemFlags, target, QDB_TYPE_RICHTEXT, records.data(),
                           static_cast<u32>(records.size()));
      if (last != NOERROR) return last;
    }
    at += n + skip;
  }
  return last;
}

}  // namespace

QSTATUS ICCnvToRichText(ICHSTATE* h, QDBNote note, const char* text, std::size_t length,
                        const char* item, const char* charset, const char* description, u32 format) {
  h->cvs_flags = 0;  // the first chunk of a text carries its body-part header
  const bool headers = std::strcmp(item, "$AdditionalHeaders") == 0;
  const char* target = headers ? "Body" : item;
  // With language support the languages choose the set once for the whole text (and may give
  // a converted copy to convert instead); without it each chunk is read as before.
  u16 set = 0;
  void* converted = nullptr;
  if (!headers && h->i18n != nullptr) {
    set = CS_US_ASCII;
    ICDetectTextCharset(h, charset, &text, &length, &set, &converted);
    // Unlabelled text that the languages can only call US-ASCII would lose every 8-bit byte
    // it holds: it is read by its bytes, as without language support.
    if (charset == nullptr && converted == nullptr && set == CS_US_ASCII) set = 0;
  }
  const QSTATUS st = ChunksToRichText(h, note, text, length, target, charset, set, description, format);
  if (converted != nullptr) MTAi18nFree(0, converted);
  return st;
}

QSTATUS ICMTSMapFileId(ICHSTATE* h, const char* path, const char* data, u32 length, const char* name,
                       const char* type, const char* subtype, MTSFILEIDINFO* retinfo) {
  *retinfo = MTSFILEIDINFO{};
  if (h->mts == nullptr) return MTS_ERR_FILE_NOT_IDENTIFIED;
  i16 extra = 0;
  const QSTATUS st =
      path != nullptr
          ? MTSMapFileId(h->mts, path, name, type, subtype, retinfo, &extra, ICH_TRACE_FLAGS, h->ctx)
          : MTSMapFileIdData(h->mts, data, length, name, type, subtype, retinfo, &extra, ICH_TRACE_FLAGS,
                             h->ctx);
  if (st != NOERROR) {
    SMLSTraceText(ICH_TRACE_FLAGS, h->ctx, "MTSMapFileId() ");
    if (extra != 0) SMLSTraceText(ICH_TRACE_FLAGS, h->ctx, "Ext. error: MTSMapFileId()");
  }
  return st;
}
