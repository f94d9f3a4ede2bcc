// The plug-in frame: init, charset table and aliases, properties, look-up, destroy.
#include "mta/xlang/frame/xlang_frame.h"

#include <cctype>
#include <cstring>

// Answer of XLangDetectGroupText for a fragment without any group byte. It stands apart from the
// context's charset table, so property changes never reach it.
const MTAI18NCHARSET XLANG_US_ASCII = {
    "US-ASCII", 0,    1,    1, MTAI18N_BODY_NONE, MTAI18N_HEADER_NONE, MTAI18N_CS_US_ASCII,
    1,          "US", "en", 0};

namespace {

// The field is zeroed whole, so it ends in a zero byte even when the name is cut to size - 1
// bytes.
void copy_name(char* field, std::size_t size, const char* name) {
  std::memset(field, 0, size);
  const std::size_t n = strnlen(name, size - 1);
  std::memcpy(field, name, n);
}

// Copied bytewise because a property value comes as an untyped pointer, whose alignment is not
// known here.
i32 read_i32(const void* value) {
  i32 v = 0;
  std::memcpy(&v, value, sizeof v);
  return v;
}

// The field needs three bytes. The second byte of the value is read only when the first is not
// zero, so an empty string is not read past its end.
void copy_id(char* field, const void* value) {
  const char* v = static_cast<const char*>(value);
  field[0] = v[0];
  field[1] = v[0] != 0 ? v[1] : 0;
  field[2] = 0;
}

// Applies set to the body default and, when it is another entry, the header default.
template <typename F>
void for_defaults(XLANGCTX* c, F set) {
  set(c->lang.charsets[c->lang.bodyDefault]);
  if (c->lang.headerDefault != c->lang.bodyDefault) set(c->lang.charsets[c->lang.headerDefault]);
}

// "defaultCharset" (body and header) or "defaultHeaderCharset" (header only).
int set_default(XLANGCTX* c, const MTAI18NCHARSETPROP* prop, bool body) {
  // This check also covers a null property value, which XLangSetProperty passes on here before its
  // own null test.
  if (prop == nullptr || prop->name == nullptr || prop->name[0] == 0) return MTAi18nE_InvArgument;
  // A name the 32-byte field cannot hold is refused, as the alias reader skips such names.
  if (strnlen(prop->name, 32) > 31) return MTAi18nE_InvArgument;
  i32 index = XLangFindEntry(c, prop->name);
  if (index < 0) {
    // A new name becomes a copy of the first entry with the same platform id, which gives it that
    // entry's encodings and index. With no such entry, entry 0 serves as the base.
    i32 base = -1;
    for (i32 i = 0; i < c->lang.charsetCount && base < 0; ++i) {
      if (c->lang.charsets[i].platformCharsetId == prop->platformCharsetId) base = i;
    }
    const bool unknown_id = base < 0;
    const int rc = XLangAddCharset(c, prop->name, unknown_id ? 0 : base);
    if (rc != MTAi18nE_Success) return rc;
    // The new entry stays in the table here; only the defaults are left as they were.
    if (unknown_id && c->info->unknownIdKeepsDefaults) return MTAi18nE_InvCharset;
    index = XLangFindEntry(c, prop->name);
    if (index < 0) return MTAi18nE_Internal;
  }
  // Defaults are held as indexes, not pointers, so they survive the table being moved by
  // XLangAddCharset.
  if (body) c->lang.bodyDefault = index;
  c->lang.headerDefault = index;
  return MTAi18nE_Success;
}

}  // namespace

// Builds the context and fills the descriptor's common functions; the plug-in adds its detection
// and conversion functions after success. Version and arguments are checked before anything is
// allocated or written. The context belongs to the descriptor until XLangDestroyLanguage frees it.
int XLangInit(const XLANGINFO* info, i32 slot_index, MTAI18NLANGDESC* desc,
              MTAI18NSERVICES* services, const char* version) {
  if (version == nullptr || std::strcmp(version, MTAI18N_VERSION) != 0) return MTAi18nE_DLLVersion;
  if (desc == nullptr || services == nullptr) return MTAi18nE_InvArgument;
  auto* c = static_cast<XLANGCTX*>(MTAi18nMalloc(XLANG_TAG, sizeof(XLANGCTX)));
  const std::size_t table_size =
      static_cast<std::size_t>(info->charsetCount) * sizeof(MTAI18NCHARSET);
  auto* table = static_cast<MTAI18NCHARSET*>(MTAi18nMalloc(XLANG_TAG, table_size));
  if (c == nullptr || table == nullptr) {
    MTAi18nFree(XLANG_TAG, c);
    MTAi18nFree(XLANG_TAG, table);
    return MTAi18nE_NoMemory;
  }
  // The built-in table is constant and shared, while properties and aliases change entries, so
  // each context works on its own copy.
  std::memcpy(table, info->charsets, table_size);
  *c = XLANGCTX{};
  c->lang = MTAI18NLANGCTX{0, 0, slot_index, info->charsetCount, table, *services};
  // Only the pointer is kept, so info must outlive the context; the services table, in contrast,
  // was copied.
  c->info = info;

  copy_name(desc->code, sizeof desc->code, info->code);
  desc->kind = info->kind;
  desc->libraryHandle = nullptr;
  desc->context = c;
  desc->setProperty = XLangSetProperty;
  desc->getProperty = XLangGetProperty;
  desc->destroyLanguage = XLangDestroyLanguage;
  desc->getDefaultCharset = XLangGetDefaultCharset;
  desc->findCharsetByName = XLangFindCharsetByName;

  // Aliases are a convenience: a list cut short by memory still leaves a working language.
  for (i32 i = 0; i < info->charsetCount; ++i) {
    // The loop is bounded by the built-in count because charsetCount in the context grows with
    // each alias. aliasVariables therefore needs one name per built-in charset.
    XLangParseCharsetList(c, info->aliasVariables[i], i);
  }
  return MTAi18nE_Success;
}

i32 XLangFindEntry(const XLANGCTX* c, const char* name) {
  for (i32 i = 0; i < c->lang.charsetCount; ++i) {
    char own[33] = {};
    // The extra zero byte in own ends the string even if the name field is filled to its last
    // byte.
    std::memcpy(own, c->lang.charsets[i].name, sizeof c->lang.charsets[i].name);
    if (c->lang.services.strCmpi(own, name) == 0) return i;
  }
  return -1;
}

// Adds one entry at the end by moving the table to a larger block. Existing indexes stay valid,
// but pointers and references into the old table do not. If memory runs out, the old table is
// untouched.
int XLangAddCharset(XLANGCTX* c, const char* name, i32 base_index) {
  if (base_index < 0 || base_index >= c->lang.charsetCount) return MTAi18nE_Internal;
  const auto count = static_cast<std::size_t>(c->lang.charsetCount);
  auto* table =
      static_cast<MTAI18NCHARSET*>(MTAi18nMalloc(XLANG_TAG, (count + 1) * sizeof(MTAI18NCHARSET)));
  if (table == nullptr) return MTAi18nE_NoMemory;
  std::memcpy(table, c->lang.charsets, count * sizeof(MTAI18NCHARSET));
  // The alias takes over everything but the name, including the index. That is why a converter
  // testing for index 0 accepts an alias of entry 0 as well.
  table[count] = c->lang.charsets[base_index];
  copy_name(table[count].name, sizeof table[count].name, name);
  MTAi18nFree(XLANG_TAG, c->lang.charsets);
  c->lang.charsets = table;
  ++c->lang.charsetCount;
  return MTAi18nE_Success;
}

int XLangParseCharsetList(XLANGCTX* c, const char* variable, i32 base_index) {
  char* value = nullptr;
  if (c->lang.services.getEnv(variable, &value) != MTAi18nE_Success || value == nullptr) {
    return MTAi18nE_Success;
  }
  int rc = MTAi18nE_Success;
  const char* p = value;
  const char* const end = value + strnlen(value, MTAI18N_GETENV_SIZE);
  for (;;) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* token = p;
    while (p < end &&
           (std::isalnum(static_cast<unsigned char>(*p)) != 0 || *p == '-' || *p == '_')) {
      ++p;
    }
    const auto n = static_cast<std::size_t>(p - token);
    // Empty names, as between two commas, and names of 32 or more characters are skipped without
    // ending the list.
    if (n > 0 && n < 32) {
      char name[32] = {};
      std::memcpy(name, token, n);
      if (XLangFindEntry(c, name) < 0) {
        rc = XLangAddCharset(c, name, base_index);
        // Leaves the loop rather than the function, so that value is still freed below; names
        // added so far remain.
        if (rc != MTAi18nE_Success) break;
      }
    }
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // Blanks alone also separate names: "a b" gives two names, whereas "a;b" stops after the
    // first. Every round either moves p forward or ends the loop.
    if (p < end && *p == ',') {
      ++p;
    } else if (p >= end || p == token + n) {
      break;  // the end, or a character that belongs to no name
    }
  }
  MTAi18nFree(0, value);
  return rc;
}

// The name decides how value is read: a charset property, an i32 or a two-character id. Most
// settings change the entries that are the defaults at that moment, so a default charset has to be
// chosen before its encodings are set.
int XLangSetProperty(void* ctx, const char* name, const void* value) {
  XLANGCTX* c = XLangCtx(ctx);
  auto is = [&](const char* n) { return c->lang.services.strCmpi(name, n) == 0; };
  if (name == nullptr) return MTAi18nE_InvArgument;
  if (is("defaultCharset") || is("defaultHeaderCharset")) {
    return set_default(c, static_cast<const MTAI18NCHARSETPROP*>(value), is("defaultCharset"));
  }
  if (value == nullptr) return MTAi18nE_InvArgument;
  if (is("bodyEncoding")) {
    for_defaults(c, [&](MTAI18NCHARSET& e) { e.bodyEncoding = read_i32(value); });
  } else if (is("headerEncoding")) {
    for_defaults(c, [&](MTAI18NCHARSET& e) { e.headerEncoding = read_i32(value); });
  } else if (is("countryCode")) {
    for_defaults(c, [&](MTAI18NCHARSET& e) { e.countryCode = read_i32(value); });
  } else if (is("gnSTRID")) {
    // This id is also what set_default searches for, so a change here affects which entry later
    // serves as a base.
    for_defaults(c, [&](MTAI18NCHARSET& e) { e.platformCharsetId = read_i32(value); });
  } else if (is("countryID")) {
    for_defaults(c, [&](MTAI18NCHARSET& e) { copy_id(e.countryID, value); });
  } else if (is("languageID")) {
    for_defaults(c, [&](MTAI18NCHARSET& e) { copy_id(e.languageID, value); });
  } else if (is("MacCharset")) {
    const i32 mac = read_i32(value);
    // Unlike the other settings, this one reaches every entry, aliases included, but not entries
    // added later from outside the table's present values: those copy their base.
    for (i32 i = 0; i < c->lang.charsetCount; ++i) c->lang.charsets[i].macCharset = mac;
  } else {
    return MTAi18nE_UnsupportedItem;
  }
  return MTAi18nE_Success;
}

// The caller's buffer must match the property: a whole charset record, an i32 or an id field.
// Country and language come from the body default, even if the header default differs.
int XLangGetProperty(void* ctx, const char* name, void* out) {
  XLANGCTX* c = XLangCtx(ctx);
  auto is = [&](const char* n) { return c->lang.services.strCmpi(name, n) == 0; };
  if (name == nullptr || out == nullptr) return MTAi18nE_InvArgument;
  const MTAI18NCHARSET& body = XLangBodyDefault(c);
  if (is("defaultCharset")) {
    std::memcpy(out, &body, sizeof body);
  } else if (is("defaultHeaderCharset")) {
    std::memcpy(out, &XLangHeaderDefault(c), sizeof(MTAI18NCHARSET));
  } else if (is("CountryCode")) {
    std::memcpy(out, &body.countryCode, sizeof(i32));
  } else if (is("CountryID")) {
    std::memcpy(out, body.countryID, sizeof body.countryID);
  } else if (is("LanguageID")) {
    std::memcpy(out, body.languageID, sizeof body.languageID);
  } else if (is("forceFoldLines") && c->info->forceFoldLines) {
    const i32 one = 1;
    std::memcpy(out, &one, sizeof one);
  } else {
    return MTAi18nE_UnsupportedItem;
  }
  return MTAi18nE_Success;
}

int XLangDestroyLanguage(void* ctx) {
  XLANGCTX* c = XLangCtx(ctx);
  if (c == nullptr) return MTAi18nE_Success;
  // The table goes first, since its address is held in the context.
  MTAi18nFree(XLANG_TAG, c->lang.charsets);
  MTAi18nFree(XLANG_TAG, c);
  return MTAi18nE_Success;
}

int XLangGetDefaultCharset(void* ctx, MTAI18NCHARSET* out) {
  *out = XLangBodyDefault(XLangCtx(ctx));
  return MTAi18nE_Success;
}

int XLangFindCharsetByName(void* ctx, const char* name, MTAI18NCHARSET* out) {
  XLANGCTX* c = XLangCtx(ctx);
  // A null name is treated like an unknown one, and out is left unwritten in both cases.
  const i32 i = name != nullptr ? XLangFindEntry(c, name) : -1;
  if (i < 0) return MTAi18nE_UnsupportedCharset;
  *out = c->lang.charsets[i];
  return MTAi18nE_Success;
}

void XLangFillFragment(MTAI18NFRAGMENT* out, const MTAI18NCHARSET& charset, i32 offset,
                       i32 length) {
  *out = MTAI18NFRAGMENT{};
  out->charset = charset;
  out->languageIndex = -1;
  out->offset = offset;
  out->length = length;
}

int XLangScanBody(const XLANGCTX* c, MTAI18NDATADESC* body,
                  bool (*visit)(const unsigned char*, i32, void*), void* state, bool* found) {
  *found = false;
  MTAI18NPIPE* pipe = nullptr;
  const int rc = c->lang.services.dpOpen(body, &pipe);
  if (rc != MTAi18nE_Success) return rc;
  // dpRead gives at most size - 1 bytes: 513 for blocks of 512.
  char block[513];
  // A block boundary can split a character, so the visitor must carry what it needs in state from
  // one call to the next. A hit ends the reading early, and the pipe is closed either way.
  for (i32 n; !*found && (n = c->lang.services.dpRead(block, sizeof block, pipe)) > 0;) {
    *found = visit(reinterpret_cast<const unsigned char*>(block), n, state);
  }
  c->lang.services.dpClose(pipe);
  return MTAi18nE_Success;
}

// Gives how many bytes of text go on a line with the given room. "hello world" with room 10 gives
// 5: the search runs back from index 9 to the blank at 5, which starts the next piece.
i32 XLangPlainLength(i32 room, const char* text, i32 force) {
  const auto length = static_cast<i32>(std::strlen(text));
  if (length <= room) return length;
  for (i32 i = room - 1; i >= 1; --i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 && (std::isspace(b) != 0 || std::ispunct(b) != 0)) return i;
  }
  if (force == 0) return 0;
  // Without a break point, force demands progress: at least one byte is given even when no room is
  // left.
  return room - 1 > 0 ? room - 1 : 1;
}

int XLangDetectGroupText(const XLANGCTX* c, const MTAI18NDATADESC* body, i32 offset,
                         unsigned char group, i32 char_bytes, MTAI18NFRAGMENT* out) {
  if (body == nullptr || body->kind != MTAI18N_DATA_MEMORY) return MTAi18nE_FileOpen;
  const auto* p = static_cast<const unsigned char*>(body->data);
  const auto len = static_cast<i32>(body->length);
  if (p == nullptr || offset < 0 || offset >= len) return MTAi18nE_Undetermined;
  bool script = false;
  i32 i = offset;
  while (i < len) {
    const unsigned char b = p[i];
    if (b == group) {
      // A group cut off by the end of the data fails the whole call, even after good text. The
      // bytes after the group byte are counted but not examined.
      if (len - i < char_bytes) return MTAi18nE_InvArgument;
      i += char_bytes;
      script = true;
    } else if ((b >= 0x20 && b <= 0x7E) || b == 0 || b == '\t' || b == '\n' || b == '\r') {
      // 0x08 is no backspace in QMCS but the lead byte of a group: it ends the fragment.
      ++i;
    } else {
      break;
    }
  }
  if (i == offset) return MTAi18nE_Undetermined;
  // One group is enough to give the whole fragment the body default. With char_bytes 3, "Hi", one
  // group and then 0x08 give length 5.
  XLangFillFragment(out, script ? XLangBodyDefault(c) : XLANG_US_ASCII, offset, i - offset);
  return MTAi18nE_Success;
}

int XLangScanGroupRun(const XLANGCTX* c, const char** cursor, unsigned char group, i32 char_bytes,
                      MTAI18NFRAGMENT* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(*cursor);
  i32 i = 0;
  for (;;) {
    if (p[i] != group) break;
    i32 k = 1;
    while (k < char_bytes && p[i + k] != 0) ++k;
    // The inner loop stopped at the terminating zero, so nothing behind it is read and the
    // incomplete group stays outside the run.
    if (k < char_bytes) break;  // cut off by the end of the text
    i += char_bytes;
  }
  if (i == 0) return MTAi18nE_Undetermined;
  // Length 0 marks a run that reaches the end of the text. Two groups of three bytes followed by
  // "abc" give 6, but 0 when nothing follows; the cursor moves by 6 in both cases.
  XLangFillFragment(out, XLangHeaderDefault(c), 0, p[i] == 0 ? 0 : i);
  *cursor += i;
  return MTAi18nE_Success;
}

i32 XLangCjkLength(i32 column, i32 fold_column, const char* text, i32 force) {
  i32 w = fold_column - column;
  w -= w % 2;
  const auto len = static_cast<i32>(std::strlen(text));
  i32 n = 0;
  if (w > 0) {
    // Two columns hold one character of three bytes. From column 71 to fold column 76, the 5
    // columns are rounded down to 4, giving 6 bytes and never part of a character.
    n = w * 3 / 2;
  } else if (force != 0) {
    n = 3;
  }
  return n < len ? n : len;
}

int XLangDeliver(const unsigned char* bytes, i32 n, char* out, i32 out_size, i32* out_length) {
  // The buffer must have at least n + 2 bytes: for 10 bytes of result, a size of 11 is refused and
  // 12 accepted. Nothing is written on refusal.
  if (out == nullptr || n >= out_size - 1) return MTAi18nE_BufferTooSmall;
  std::memcpy(out, bytes, static_cast<std::size_t>(n));
  out[n] = 0;
  if (out_length != nullptr) *out_length = n;
  return MTAi18nE_Success;
}
