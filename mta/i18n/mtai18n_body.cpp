// Body division into charset fragments, charset lookup, the session's default charset, the
// cache of platform charset tables, and translation between QMCS and network charsets.
//
// Translation buffers start at the usual worst-case growth and grow to the size the platform
// reports when that is not enough (UTF-7 writes five bytes for one QMCS byte), a bounded
// number of times; a result is never cut short.
#include <cstdio>
#include <cstring>

#include "address/mts.h"
#include "mta/i18n/mtai18n_internal.h"

namespace {

// Counts all tries, the first one included, so translate and language_convert can enlarge a buffer
// at most three times before they give up.
constexpr int kGrowTries = 4;

// Starting record for a charset of which little is known. It is copied whole, so no field of the
// target keeps an old value. The values are positional and must follow the field order of
// MTAI18NCHARSET.
const MTAI18NCHARSET kUnknownCharset = {"", 0, 0, 0, MTAI18N_BODY_NONE, MTAI18N_HEADER_NONE, 0, 1,
                                        "US", "en", 0};

// Works in place and touches only A to Z, whatever the C locale: "UTF-8" becomes "utf-8". The text
// must end in a NUL, the only thing that stops the loop.
void lower_ascii(char* text) {
  for (; *text != 0; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
  }
}

// A usable table name: non-empty, not beginning with a blank, shorter than 32 characters.
bool usable_name(const MTSCHARSETINFO& info) {
  // strnlen stays inside the field even when the name fills it without a NUL.
  const std::size_t n = strnlen(info.name, sizeof info.name);
  return n > 0 && n < 32 && info.name[0] != ' ';
}

// Translates between two tables into a new NUL-terminated block, growing it as needed.
int translate(CSTableId from, CSTableId to, const char* text, i32 length,
              std::size_t first_size, char** result, i32* result_length) {
  // An empty text arrives here with a first size of 1 and still gets room for four bytes.
  std::size_t size = first_size < 4 ? 4 : first_size;
  for (int attempt = 0; attempt < kGrowTries; ++attempt) {
    // The block is two bytes larger than the size told to the platform, which leaves room for the
    // terminating zero bytes after a completely filled buffer.
    auto* buffer = static_cast<char*>(MTAi18nMalloc(I18N_TAG_TEXT, size + 2));
    if (buffer == nullptr) return MTAi18nE_NoMemory;
    CSTRANSLATION info{};
    const QSTATUS s = CSTranslateTables(from, to, text, static_cast<u32>(length), buffer,
                                       static_cast<u32>(size), &info);
    if (s != NOERROR) {
      MTAi18nFree(I18N_TAG_TEXT, buffer);
      return MTAi18nE_ConvError;
    }
    // Only a complete result is accepted. The two zero bytes are not counted in the length handed
    // back. The block now belongs to the caller, who releases it with MTAi18nFree.
    if ((info.flags & CS_TRANSLATE_INCOMPLETE) == 0 && info.written < size + 2) {
      buffer[info.written] = 0;
      if (info.written + 1 < size + 2) buffer[info.written + 1] = 0;
      *result = buffer;
      *result_length = static_cast<i32>(info.written);
      return MTAi18nE_Success;
    }
    MTAi18nFree(I18N_TAG_TEXT, buffer);
    // A reported need that is no larger than the size just tried cannot help, so the loop ends
    // with an error. The upper limit keeps the length within an i32.
    if (info.needed <= size || info.needed > 0x7FFFFFF0u) return MTAi18nE_ConvError;
    // For ten QMCS bytes going to UTF-7 the first size is 4 * 10 + 1 = 41. If the platform then
    // reports 50, the second try gets a block of 52 bytes and is told 50.
    size = info.needed;
  }
  return MTAi18nE_ConvError;
}

using LangConverter = int (*)(void*, const MTAI18NCHARSET*, const char*, i32, char*, i32, i32*);

// The charset converted by the first language that knows its name and offers a converter in
// that direction; 18 when none does. A converter that reports its output does not fit (26)
// gets a larger buffer, a bounded number of times.
int language_convert(MTAI18NSESSION* session, const MTAI18NCHARSET* charset, bool to_net,
                     const char* text, i32 length, char** result, i32* result_length) {
  // Slot order decides. Once a language knows the name and has the converter, its outcome is
  // final: a failure there is returned and later languages are not asked.
  for (int i = 0; i < session->languageCount; ++i) {
    MTAI18NLANGDESC& d = I18nSlot(session, i);
    if (!I18nIsCodeLanguage(d.kind) || d.findCharsetByName == nullptr) continue;
    const LangConverter convert = to_net ? d.extraConverter1 : d.extraConverter2;
    if (convert == nullptr) continue;
    MTAI18NCHARSET found{};
    if (d.findCharsetByName(d.context, charset->name, &found) != MTAi18nE_Success) continue;
    // The guess doubles on each retry. Ten bytes going to the network try 44, 88, 176 and 352
    // bytes; ten coming from it try 33, 66, 132 and 264.
    std::size_t size = to_net ? 4 * static_cast<std::size_t>(length) + 4
                              : 3 * static_cast<std::size_t>(length) + 3;
    for (int attempt = 0; attempt < kGrowTries; ++attempt) {
      // The converter takes the buffer size as an i32, so a larger size could not be passed on
      // correctly.
      if (size > 0x7FFFFFF0u) return MTAi18nE_NoMemory;
      auto* buffer = static_cast<char*>(MTAi18nMalloc(I18N_TAG_TEXT, size));
      if (buffer == nullptr) return MTAi18nE_NoMemory;
      i32 out_length = 0;
      const int rc = convert(d.context, charset, text, length, buffer, static_cast<i32>(size),
                             &out_length);
      // The output must be strictly shorter than the buffer, because the NUL is written inside it.
      // An output of exactly 44 bytes in a 44-byte buffer is therefore tried again with 88.
      if (rc == MTAi18nE_Success && out_length >= 0 &&
          static_cast<std::size_t>(out_length) < size) {
        buffer[out_length] = 0;
        *result = buffer;
        *result_length = out_length;
        return MTAi18nE_Success;
      }
      MTAi18nFree(I18N_TAG_TEXT, buffer);
      // A success that gets this far reported a length that leaves no room for the NUL or is out
      // of range. It is retried like "too small"; any other code goes straight back to the caller.
      if (rc != MTAi18nE_BufferTooSmall && rc != MTAi18nE_Success) return rc;
      size *= 2;
    }
    return MTAi18nE_ConvError;
  }
  return MTAi18nE_NoStrSession;
}

// Returns raw memory or null, so callers assign an empty MTAI18NFRAGMENT before using it. The call
// can block for long when memory is short: MTAi18nMalloc tries 100 times, and 99 waits of the
// default 500 ms make about 49.5 seconds.
MTAI18NFRAGMENT* new_fragment() {
  return static_cast<MTAI18NFRAGMENT*>(MTAi18nMalloc(I18N_TAG_FRAGMENT, sizeof(MTAI18NFRAGMENT)));
}

// A null text is accepted only with length 0. Negative lengths are refused here because the
// callers cast the length to unsigned types to size their buffers.
bool valid_text_args(const char* text, i32 length, char** result, i32* result_length) {
  return result != nullptr && result_length != nullptr && length >= 0 &&
         (text != nullptr || length == 0);
}

}  // namespace

void I18nUnknownCharset(MTAI18NCHARSET* out) { *out = kUnknownCharset; }

// Looks in the session's cache first and loads a table only on a miss. The handle stays in the
// cache and later calls return it again, so callers must not close it. CS_NO_TABLE stands for
// every kind of failure.
CSTableId I18nGetCSTable(MTAI18NSESSION* session, i32 platform_id) {
  // CSLoadTable takes a 16-bit number. Without the upper limit, 65537 would be cut to 1 and load a
  // different table.
  if (platform_id <= 0 || platform_id > 0xFFFF) return CS_NO_TABLE;
  for (i32 i = 0; i < session->csTableCount; ++i) {
    if (session->csTables[i].platformCharsetId == platform_id) return session->csTables[i].handle;
  }
  char locale[5];
  if (I18nSessionLocale(session, locale) != MTAi18nE_Success) return CS_NO_TABLE;
  // A full cache refuses new tables but still serves those it holds. The test comes before the
  // load, so no handle is obtained that could not be stored.
  if (session->csTableCount >= MTAI18N_MAX_CSTABLES) {
    I18N_TRACE(session, MTAi18nE_NoStrSession, "I18nGetCSTable: table cache full");
    return CS_NO_TABLE;
  }
  CSTableId table = CS_NO_TABLE;
  if (CSLoadTable(static_cast<u16>(platform_id), locale, &table) != NOERROR) return CS_NO_TABLE;
  // Only successful loads are stored; a table that failed to load is tried again on the next
  // request.
  session->csTables[session->csTableCount++] = MTAI18NCSTABLE{platform_id, table};
  return table;
}

// Replaces the name and table number a language gave with those of the MTS tables. Without an MTS
// handle, or when the mapping fails, the charset keeps its own values and only the name is
// lowered.
void I18nMapFragmentCharset(MTAI18NSESSION* session, MTAI18NCHARSET* charset) {
  // lower_ascii runs until it meets a NUL, so one is forced into the last byte first.
  charset->name[sizeof charset->name - 1] = 0;
  lower_ascii(charset->name);
  if (session->mtsHndl == nullptr) return;
  MTSCHARSETINFO info{};
  i16 extra = 0;
  if (MTSMapCharset(session->mtsHndl, charset->name, &info, &extra) != NOERROR) return;
  // Name and number are taken over independently: a blank name in the tables keeps the old name
  // but can still bring a new number, and the reverse.
  if (usable_name(info)) I18nCopy(charset->name, sizeof charset->name, info.name);
  if (info.platformCharsetId != 0) charset->platformCharsetId = info.platformCharsetId;
}

// Asks the MTS tables first, then the languages in slot order, and the first match wins. The
// caller's name is lowered in place, so it must be writable and NUL-terminated.
int I18nFindCharset(MTAI18NSESSION* session, char* name, MTAI18NCHARSET* out) {
  if (name == nullptr || out == nullptr) return MTAi18nE_InvArgument;
  lower_ascii(name);
  if (session->mtsHndl != nullptr) {
    MTSCHARSETINFO info{};
    i16 extra = 0;
    if (MTSMapCharset(session->mtsHndl, name, &info, &extra) == NOERROR &&
        info.platformCharsetId != 0) {
      // The tables give only a name and a set; the rest is that of a plain charset.
      *out = kUnknownCharset;
      out->defined = 1;
      // Falls back to the lowered name that was asked for when the tables hold no usable one.
      I18nCopy(out->name, sizeof out->name, usable_name(info) ? info.name : name);
      out->platformCharsetId = info.platformCharsetId;
      return MTAi18nE_Success;
    }
  }
  for (int i = 0; i < session->languageCount; ++i) {
    MTAI18NLANGSLOT& slot = session->languages[i];
    if (I18nIsCodeLanguage(slot.desc.kind)) {
      if (slot.desc.findCharsetByName != nullptr &&
          slot.desc.findCharsetByName(slot.desc.context, name, out) == MTAi18nE_Success) {
        return MTAi18nE_Success;
      }
    } else if (slot.lif.kind == MTAI18N_KIND_LIF) {
      char own[33];
      I18nCopy(own, sizeof own, slot.lif.charset.name);
      if (MTAi18nStrCmpi(own, name) == 0) {
        *out = slot.lif.charset;
        return MTAi18nE_Success;
      }
    } else {
      // A slot that is neither kind ends the search at once; the slots after it are not asked.
      return MTAi18nE_Internal;
    }
  }
  return MTAi18nE_UnsupportedCharset;
}

// Slot 0 alone decides the session's default. If that language has no default to give, the error
// is returned and slot 1 is not consulted.
int I18nGetDefaultCharsetInfo(MTAI18NSESSION* session, MTAI18NCHARSET* out) {
  if (session->languageCount < 1) return MTAi18nE_Undetermined;
  MTAI18NLANGSLOT& slot = session->languages[0];
  if (slot.desc.kind == MTAI18N_KIND_LIF) {
    *out = slot.lif.charset;
    return MTAi18nE_Success;
  }
  if (!I18nIsCodeLanguage(slot.desc.kind)) return MTAi18nE_Internal;
  if (slot.desc.getDefaultCharset == nullptr) return MTAi18nE_UnsupportedItem;
  return slot.desc.getDefaultCharset(slot.desc.context, out);
}

// The first language whose getConverter succeeds wins. Other return codes are dropped, so the
// caller learns only that no language could supply a converter.
int I18nGetDelegateCvtr(MTAI18NSESSION* session, MTAI18NCONVERTER* converter, i32* flags,
                        const char* charset_name, i32* target_platform_id) {
  for (int i = 0; i < session->languageCount; ++i) {
    MTAI18NLANGDESC& d = I18nSlot(session, i);
    if (!I18nIsCodeLanguage(d.kind) || d.getConverter == nullptr) continue;
    if (d.getConverter(d.context, converter, flags, charset_name, target_platform_id) ==
        MTAi18nE_Success) {
      return MTAi18nE_Success;
    }
  }
  return MTAi18nE_UnsupportedCharset;
}

void MTAi18nFreeFragments(MTAI18NFRAGMENT* list) {
  while (list != nullptr) {
    // The link is read before the block is released, since it lies inside that block.
    MTAI18NFRAGMENT* next = list->next;
    MTAi18nFree(I18N_TAG_FRAGMENT, list);
    list = next;
  }
}

// Cuts the body into consecutive runs, each labelled by the first language that recognises the
// text at the current position. If some position is recognised by none, or the fragment limit is
// reached, the runs are discarded and one fragment with the default charset covers the whole body.
// The caller frees the list with MTAi18nFreeFragments; after an error it is null.
int I18nDivideOutboundBody(MTAI18NSESSION* session, const MTAI18NDATADESC* body,
                           MTAI18NFRAGMENT** list) {
  *list = nullptr;
  const u32 length = body->length;
  // An empty body succeeds with a null list, so callers must not expect at least one fragment.
  if (length == 0) return MTAi18nE_Success;
  MTAI18NFRAGMENT* head = nullptr;
  MTAI18NFRAGMENT* tail = nullptr;
  // Captures head by reference, so it frees whatever has been linked by the time it is called.
  auto fail = [&](int rc) {
    MTAi18nFreeFragments(head);
    return rc;
  };
  bool whole = false;
  i32 taken = 0;
  u32 pos = 0;
  while (pos < length && !whole) {
    MTAI18NFRAGMENT* frag = nullptr;
    for (int i = 0; i < session->languageCount && frag == nullptr; ++i) {
      MTAI18NLANGSLOT& slot = session->languages[i];
      const bool code_lang = I18nIsCodeLanguage(slot.desc.kind);
      if (code_lang && slot.desc.detectTextCharset == nullptr) continue;
      // A LIF language cannot detect text, so it counts only in slot 0, where it takes all of the
      // remaining body as one run.
      if (!code_lang && !(slot.lif.kind == MTAI18N_KIND_LIF && i == 0)) continue;
      auto* f = new_fragment();
      if (f == nullptr) return fail(MTAi18nE_NoMemory);
      *f = MTAI18NFRAGMENT{};
      if (code_lang) {
        const int rc = slot.desc.detectTextCharset(slot.desc.context, body,
                                                   static_cast<i32>(pos), f);
        if (rc != MTAi18nE_Success) {
          MTAi18nFree(I18N_TAG_FRAGMENT, f);
          // Undetermined passes the position to the next language; any other failure abandons the
          // whole division.
          if (rc == MTAi18nE_Undetermined) continue;
          return fail(rc);
        }
        f->languageIndex = i;
      } else {
        f->charset = slot.lif.charset;
        f->languageIndex = -1;
        f->length = static_cast<i32>(length - pos);
      }
      // A run always moves on and never reaches past the body.
      if (f->length <= 0 || f->length > static_cast<i32>(length - pos)) {
        // With a body of 100 and a position of 60, a reported length of 70 becomes 40, and so does
        // a length of 0. Without this a zero length would keep the outer loop at the same position
        // for ever.
        f->length = static_cast<i32>(length - pos);
      }
      f->offset = static_cast<i32>(pos);
      f->prev = nullptr;
      f->next = nullptr;
      I18nMapFragmentCharset(session, &f->charset);
      frag = f;
    }
    // One unrecognised position is enough to give up the runs found so far.
    if (frag == nullptr) {
      whole = true;
      break;
    }
    if (tail == nullptr) {
      head = frag;
    } else {
      tail->next = frag;
    }
    tail = frag;
    pos += static_cast<u32>(frag->length);
    ++taken;
    // The limit is tested after counting, even when this run ends the body. With a limit of 3 the
    // third run already forces a single fragment, so a divided body has at most two. Zero or less
    // means no limit.
    if (session->outboundBodyFragments > 0 && taken >= session->outboundBodyFragments) whole = true;
  }
  if (!whole) {
    *list = head;
    return MTAi18nE_Success;
  }
  // head is still null if the very first position was unrecognised, which the free loop accepts.
  MTAi18nFreeFragments(head);
  auto* f = new_fragment();
  if (f == nullptr) return MTAi18nE_NoMemory;
  *f = MTAI18NFRAGMENT{};
  if (I18nGetDefaultCharsetInfo(session, &f->charset) == MTAi18nE_Success) {
    // The index names the code language behind the fragment; -1 says there is none, as for LIF
    // runs above.
    f->languageIndex = session->languages[0].desc.kind == MTAI18N_KIND_LIF ? -1 : 0;
  } else {
    // No language gives a default: the text goes out unlabelled.
    I18nUnknownCharset(&f->charset);
    f->languageIndex = -1;
  }
  f->offset = 0;
  f->length = static_cast<i32>(length);
  I18nMapFragmentCharset(session, &f->charset);
  *list = f;
  return MTAi18nE_Success;
}

int MTAi18nProcOutboundBody(MTAI18NSESSION* session, const MTAI18NDATADESC* body,
                            MTAI18NFRAGMENT** list) {
  // A session that fails validation cannot be used for tracing, so this message goes to stderr
  // instead.
  if (validateSessionHandle(session) != MTAi18nE_Success) {
    std::fprintf(stderr, "MTAi18nProcOutboundBody: invalid handle %p\n",
                 static_cast<void*>(session));
    return MTAi18nE_InvSession;
  }
  if (body == nullptr || list == nullptr) return MTAi18nE_InvArgument;
  const int rc = I18nDivideOutboundBody(session, body, list);
  if (rc != MTAi18nE_Success) I18N_TRACE(session, rc, "I18nDivideOutboundBody");
  return rc;
}

// Translates through the platform tables when the charset has one, otherwise through a language's
// own converter. On success the caller owns the result and frees it with MTAi18nFree; on failure
// the result stays null with length 0.
int I18nConvertQMCSToNet(MTAI18NSESSION* session, const MTAI18NCHARSET* charset,
                         const char* text, i32 length, char** result, i32* result_length) {
  if (charset == nullptr || !valid_text_args(text, length, result, result_length)) {
    return MTAi18nE_InvArgument;
  }
  *result = nullptr;
  *result_length = 0;
  const CSTableId qmcs = I18nGetCSTable(session, MTAI18N_CS_QMCS);
  const CSTableId unicode = I18nGetCSTable(session, MTAI18N_CS_UNICODE);
  // Both tables must load before the target is even looked at, so the language converters are out
  // of reach without them. The Unicode handle is only tested here, not passed on.
  if (qmcs == CS_NO_TABLE || unicode == CS_NO_TABLE) return MTAi18nE_NoStrSession;
  const CSTableId target = I18nGetCSTable(session, charset->platformCharsetId);
  if (target == CS_NO_TABLE) {
    return language_convert(session, charset, true, text, length, result, result_length);
  }
  return translate(qmcs, target, text, length, 4 * static_cast<std::size_t>(length) + 1, result,
                   result_length);
}

int I18nConvertNetToQMCS(MTAI18NSESSION* session, const MTAI18NCHARSET* charset,
                         const char* text, i32 length, char** result, i32* result_length) {
  if (charset == nullptr || !valid_text_args(text, length, result, result_length)) {
    return MTAi18nE_InvArgument;
  }
  *result = nullptr;
  *result_length = 0;
  // The source table is looked up first in this direction, so a charset known only to a language
  // converts even when the QMCS table cannot be loaded.
  const CSTableId source = I18nGetCSTable(session, charset->platformCharsetId);
  if (source == CS_NO_TABLE) {
    return language_convert(session, charset, false, text, length, result, result_length);
  }
  // Handles already set in the session take precedence over the table cache.
  const CSTableId qmcs = session->qmcsStrSession != CS_NO_TABLE
                                 ? session->qmcsStrSession
                                 : I18nGetCSTable(session, MTAI18N_CS_QMCS);
  const CSTableId unicode = session->unicodeStrSession != CS_NO_TABLE
                                    ? session->unicodeStrSession
                                    : I18nGetCSTable(session, MTAI18N_CS_UNICODE);
  if (qmcs == CS_NO_TABLE || unicode == CS_NO_TABLE) return MTAi18nE_NoStrSession;
  // Starts at three bytes for each input byte plus one, 31 for a text of ten; translate enlarges
  // this if the platform asks for more.
  return translate(source, qmcs, text, length, 3 * static_cast<std::size_t>(length) + 1, result,
                   result_length);
}

// Takes a table number instead of a charset record and has no fallback to the languages. A missing
// Mac table gives MTAi18nE_InvCharset, which sets it apart from missing QMCS or Unicode tables.
int I18nConvertQMCSToMacChar(MTAI18NSESSION* session, i32 mac_charset, const char* text,
                             i32 length, char** result, i32* result_length) {
  if (!valid_text_args(text, length, result, result_length)) return MTAi18nE_InvArgument;
  *result = nullptr;
  *result_length = 0;
  const CSTableId qmcs = I18nGetCSTable(session, MTAI18N_CS_QMCS);
  const CSTableId unicode = I18nGetCSTable(session, MTAI18N_CS_UNICODE);
  if (qmcs == CS_NO_TABLE || unicode == CS_NO_TABLE) return MTAi18nE_NoStrSession;
  const CSTableId mac = I18nGetCSTable(session, mac_charset);
  if (mac == CS_NO_TABLE) return MTAi18nE_InvCharset;
  return translate(qmcs, mac, text, length, 4 * static_cast<std::size_t>(length) + 1, result,
                   result_length);
}

// Needs only the Mac and QMCS tables. A failure to get either one gives the same code, so the
// caller cannot tell which was missing.
int I18nConvertMacCharToQMCS(MTAI18NSESSION* session, i32 mac_charset, const char* text,
                             i32 length, char** result, i32* result_length) {
  if (!valid_text_args(text, length, result, result_length)) return MTAi18nE_InvArgument;
  *result = nullptr;
  *result_length = 0;
  const CSTableId mac = I18nGetCSTable(session, mac_charset);
  if (mac == CS_NO_TABLE) return MTAi18nE_NoStrSession;
  const CSTableId qmcs = I18nGetCSTable(session, MTAI18N_CS_QMCS);
  if (qmcs == CS_NO_TABLE) return MTAi18nE_NoStrSession;
  return translate(mac, qmcs, text, length, 3 * static_cast<std::size_t>(length) + 1, result,
                   result_length);
}

// Form for plain pointers. A null target or bad text arguments are refused by the inner function,
// and that refusal is traced like any other failure.
int MTAi18nConvertQMCSToNet(MTAI18NSESSION* session, const char* text, i32 length,
                            char** result, i32* result_length, const MTAI18NCHARSET* target) {
  int rc = validateSessionHandle(session);
  if (rc != MTAi18nE_Success) return rc;
  rc = I18nConvertQMCSToNet(session, target, text, length, result, result_length);
  if (rc != MTAi18nE_Success) I18N_TRACE(session, rc, "I18nConvertQMCSToNet");
  return rc;
}

namespace {

// The descriptor form of a conversion: memory in, memory out; file data is not exchanged.
using TextConversion = int (*)(MTAI18NSESSION*, const MTAI18NCHARSET*, const char*, i32, char**,
                               i32*);

// Shared frame of the three descriptor calls: checks the session, the arguments and the data kind,
// runs the given conversion and fills the output descriptor. The output is written only on
// success, and its data block then belongs to the caller.
int convert_descriptor(MTAI18NSESSION* session, const MTAI18NDATADESC* in, MTAI18NDATADESC* out,
                       const MTAI18NCHARSET* target, TextConversion convert, const char* api,
                       const char* step) {
  int rc = validateSessionHandle(session);
  if (rc != MTAi18nE_Success) return rc;
  if (in == nullptr || out == nullptr || target == nullptr) return MTAi18nE_InvArgument;
  if (in->kind != MTAI18N_DATA_MEMORY) {
    char text[128];
    std::snprintf(text, sizeof text, "%s: File data exchange not supported", api);
    I18N_TRACE(session, MTAi18nE_Internal, text);
    return MTAi18nE_Internal;
  }
  char* result = nullptr;
  i32 result_length = 0;
  // A length above 0x7FFFFFFF turns negative in this cast, and each of the conversions used here
  // refuses it through valid_text_args.
  rc = convert(session, target, static_cast<const char*>(in->data),
               static_cast<i32>(in->length), &result, &result_length);
  if (rc != MTAi18nE_Success) {
    I18N_TRACE(session, rc, step);
    return rc;
  }
  *out = MTAI18NDATADESC{MTAI18N_DATA_MEMORY, static_cast<u32>(result_length), result};
  return MTAi18nE_Success;
}

// Fits the Mac conversion to the TextConversion signature by choosing the table from macCharset
// instead of platformCharsetId. The record must not be null, which convert_descriptor has checked.
// A macCharset of 0 finds no table and ends in MTAi18nE_InvCharset.
int to_mac_char(MTAI18NSESSION* session, const MTAI18NCHARSET* target, const char* text,
                i32 length, char** result, i32* result_length) {
  return I18nConvertQMCSToMacChar(session, target->macCharset, text, length, result,
                                  result_length);
}

// Counterpart for the other direction; here the record describes the input text, although
// convert_descriptor calls that parameter target.
int from_mac_char(MTAI18NSESSION* session, const MTAI18NCHARSET* source, const char* text,
                  i32 length, char** result, i32* result_length) {
  return I18nConvertMacCharToQMCS(session, source->macCharset, text, length, result,
                                  result_length);
}

}  // namespace

int MTAi18nConvertMacCharToQMCS(MTAI18NSESSION* session, const MTAI18NDATADESC* in,
                                MTAI18NDATADESC* out, const MTAI18NCHARSET* source) {
  return convert_descriptor(session, in, out, source, from_mac_char,
                            "MTAi18nConvertMacCharToQMCS", "I18nConvertMacCharToQMCS");
}

// Overload for descriptors; unlike the pointer form, it refuses null arguments without a trace.
int MTAi18nConvertQMCSToNet(MTAI18NSESSION* session, const MTAI18NDATADESC* in,
                            MTAI18NDATADESC* out, const MTAI18NCHARSET* target) {
  return convert_descriptor(session, in, out, target, I18nConvertQMCSToNet,
                            "MTAi18nConvertQMCSToNet", "I18nConvertQMCSToNet");
}

int MTAi18nConvertQMCSToMacChar(MTAI18NSESSION* session, const MTAI18NDATADESC* in,
                                MTAI18NDATADESC* out, const MTAI18NCHARSET* target) {
  return convert_descriptor(session, in, out, target, to_mac_char,
                            "MTAi18nConvertQMCSToMacChar", "I18nConvertQMCSToMacChar");
}
