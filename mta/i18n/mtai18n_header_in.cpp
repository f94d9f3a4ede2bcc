// MTAi18nProcInboundHeader: network header text (encoded words, raw 8-bit bytes) as QMCS.
#include <algorithm>
#include <cstring>
#include <new>

#include "mta/i18n/mtai18n_header_internal.h"

using namespace i18nhdr;

namespace {

// Bytes no language claims. A control byte would be a QMCS lead byte, so it is marked too
// (TAB, CR and LF are single QMCS bytes and stay).
void MarkUnclaimed(const char* bytes, std::size_t count, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) continue;
    if ((c < 32 || c > 126) && c != 9 && c != 10 && c != 13) {
      // Byte 0x9C becomes "(?0x9C)": 0x9C >> 4 is 9 and 0x9C & 0xF is 12, the digit C.
      const char mark[] = {'(', '?', '0', 'x', kHex[c >> 4], kHex[c & 0xF], ')'};
      out->append(mark, sizeof mark);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

// Appends to out by one of three routes: a charset without a name has its bytes marked, US-ASCII
// text is searched for encoded words, and other text goes through the charset converter. A failed
// conversion is returned and ends the whole parse.
int ToQMCS(MTAI18NSESSION* session, const MTAI18NCHARSET& charset, const char* bytes,
           std::size_t count, I18NWORDCONTEXT context, std::string* out) {
  const std::size_t nameLength = ::strnlen(charset.name, sizeof charset.name);
  const std::string name(charset.name, nameLength);
  if (name.empty()) {
    MarkUnclaimed(bytes, count, out);
    return MTAi18nE_Success;
  }
  if (MTAi18nStrCmpi(name.c_str(), "US-ASCII") == 0)
    return I18nDecodeEncodedWords(session, bytes, count, out, context);
  const std::string input(bytes, count);
  char* converted = nullptr;
  i32 convertedLength = 0;
  const int rc = I18nConvertNetToQMCS(session, &charset, input.c_str(),
                                      static_cast<i32>(count), &converted, &convertedLength);
  // The length is bounded by both the first NUL and convertedLength; a negative length counts as
  // 0.
  if (rc == MTAi18nE_Success && converted != nullptr)
    out->append(converted, ::strnlen(converted, std::max<i32>(convertedLength, 0)));
  MTAi18nFree(MTAI18N_TAG_HEADER, converted);
  return rc;
}

}  // namespace

// Expects a validated session and a text that is not null, which both callers check first. *out is
// set only at the end, by CopyOut, so an error on the way leaves it as it was.
int I18nParseInboundHeader(MTAI18NSESSION* session, const char* text, char** out,
                           I18NWORDCONTEXT context) {
  const std::size_t length = std::strlen(text);
  std::string result;
  std::size_t pos = 0;
  while (pos < length) {
    MTAI18NCHARSET charset{};
    std::size_t take = 0;
    // Slots are asked in order and the first to claim text at pos wins, so the order of the
    // languages decides between overlapping claims.
    for (i32 i = 0; i < session->languageCount && take == 0; ++i) {
      const MTAI18NLANGSLOT& slot = session->languages[i];
      if (slot.desc.kind == MTAI18N_KIND_LIF) {
        // A LIF slot counts only as the first language, where it takes all the remaining text and
        // no other slot is asked.
        if (i != 0) continue;
        charset = slot.lif.charset;
        take = length - pos;
        break;
      }
      if (slot.desc.kind != MTAI18N_KIND_RESIDENT && slot.desc.kind != MTAI18N_KIND_LIBRARY)
        return MTAi18nE_Internal;
      if (slot.desc.scanRun == nullptr) continue;
      MTAI18NFRAGMENT f{};
      const char* cursor = text + pos;
      const int rc = slot.desc.scanRun(slot.desc.context, &cursor, &f);
      if (rc == MTAi18nE_Undetermined) continue;
      if (rc != MTAi18nE_Success) return rc;
      charset = f.charset;
      // With 10 bytes left, a fragment length of 4 takes 4, while 0 or 25 takes all 10, so pos
      // cannot pass the end.
      take = f.length <= 0 ? length - pos : std::min<std::size_t>(f.length, length - pos);
    }
    // Taking one byte keeps the loop moving; the next byte is offered to the first language again.
    if (take == 0) {
      I18nUnknownCharset(&charset);
      take = 1;
    }
    const int rc = ToQMCS(session, charset, text + pos, take, context, &result);
    if (rc != MTAi18nE_Success) return rc;
    pos += take;
  }
  return CopyOut(result, out);
}

// Null or empty text succeeds with *out null, so a caller must accept a null result along with
// success.
int MTAi18nProcInboundHeader(MTAI18NSESSION* session, const char* text, char** out) {
  int rc = validateSessionHandle(session);
  if (rc != MTAi18nE_Success) return rc;
  if (out == nullptr) {
    I18nTraceError(session, MTAi18nE_InvArgument, "MTAi18nProcInboundHeader", __LINE__);
    return MTAi18nE_InvArgument;
  }
  *out = nullptr;
  if (text == nullptr || *text == '\0') return MTAi18nE_Success;
  try {
    rc = I18nParseInboundHeader(session, text, out);
  } catch (const std::bad_alloc&) {
    rc = MTAi18nE_NoMemory;
  }
  if (rc != MTAi18nE_Success) {
    MTAi18nFree(MTAI18N_TAG_HEADER, *out);
    *out = nullptr;
    I18nTraceError(session, rc, "I18nParseInboundHeader", __LINE__);
  }
  return rc;
}
