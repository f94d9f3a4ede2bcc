// The built-in US-ASCII language "us": the language of 7-bit text, and the frame functions
// (properties, charset table, aliases) that language plug-ins share.
#include <cctype>
#include <cstring>

#include "mta/i18n/mtai18n_internal.h"

namespace {

// Serves one language slot from a small context: a heap table of charset entries, the indices of
// the body and header defaults, and a copy of the caller's services. MTAi18nInit_us builds that
// context with US-ASCII as entry 0 and hands it out through the descriptor, whose slots get it
// back as ctx. The scanning slots then report how much of a text is 7-bit and in which entry's
// charset, and the measuring slot says how much of it fits on a header line. Aliases are appended
// to the table, so indices stay valid while pointers into it do not. LangDestroyLanguage ends the
// context's life.
constexpr u16 kLangTag = I18N_TAG_LANGUAGE;
constexpr const char* kAliasVariable = "SMTP_US_US-ASCII";

// Template for entry 0. Each context gets its own copy, because the property setters rewrite
// entries in place.
const MTAI18NCHARSET kUsAscii = {"US-ASCII", 0, 1, 1, MTAI18N_BODY_NONE, MTAI18N_HEADER_NONE,
                                 MTAI18N_CS_US_ASCII, 1, "US", "en", MTAI18N_CS_US_ASCII};

MTAI18NLANGCTX* lang(void* ctx) { return static_cast<MTAI18NLANGCTX*>(ctx); }

// Index of the first entry named name (ASCII case ignored), or -1.
i32 find_entry(const MTAI18NLANGCTX* c, const char* name) {
  for (i32 i = 0; i < c->charsetCount; ++i) {
    char own[33];
    I18nCopy(own, sizeof own, c->charsets[i].name);
    if (MTAi18nStrCmpi(own, name) == 0) return i;
  }
  return -1;
}

// Applies set to the body default and the header default. When both indices name the same entry,
// set runs once. The setters passed in are lambdas without captures, which is what lets them
// convert to a plain function pointer; the value travels through v.
void for_defaults(MTAI18NLANGCTX* c, void (*set)(MTAI18NCHARSET*, const void*), const void* v) {
  set(&c->charsets[c->bodyDefault], v);
  if (c->headerDefault != c->bodyDefault) set(&c->charsets[c->headerDefault], v);
}

// A default charset by {name, platform id}: the entry of that name, else an alias of the first
// entry of that id, else an alias of entry 0.
int set_default(MTAI18NLANGCTX* c, const MTAI18NCHARSETPROP* prop, bool body) {
  if (prop == nullptr || prop->name == nullptr || prop->name[0] == 0) return MTAi18nE_InvArgument;
  // A name the 32-byte field cannot hold is refused rather than cut.
  if (strnlen(prop->name, 32) > 31) return MTAi18nE_InvArgument;
  i32 index = find_entry(c, prop->name);
  if (index < 0) {
    i32 base = 0;
    for (i32 i = 0; i < c->charsetCount; ++i) {
      if (c->charsets[i].platformCharsetId == prop->platformCharsetId) {
        base = i;
        break;
      }
    }
    // The alias copies everything but its name from base, so when no entry has the requested
    // platform id, the new entry carries entry 0's id and not the one in prop.
    const int rc = LangAddCharset(c, prop->name, base);
    if (rc != MTAi18nE_Success) return rc;
    // LangAddCharset returns a status and not an index, so the new entry is looked up by name.
    index = find_entry(c, prop->name);
    if (index < 0) return MTAi18nE_Internal;
  }
  // A body default also becomes the header default. A caller that wants them to differ must set
  // defaultCharset first and defaultHeaderCharset after it.
  if (body) c->bodyDefault = index;
  c->headerDefault = index;
  return MTAi18nE_Success;
}

// Keeps at most two characters and terminates them, so field needs three bytes: "USA" is stored as
// "US". v[1] is read only when v[0] is not the terminator, so an empty value is not read past its
// end.
void copy_id(char* field, const void* value) {
  const char* v = static_cast<const char*>(value);
  field[0] = v[0];
  field[1] = v[0] != 0 ? v[1] : 0;
  field[2] = 0;
}

// Copies the bytes instead of dereferencing a cast pointer, so value needs no particular
// alignment.
i32 read_long(const void* value) {
  i32 v = 0;
  std::memcpy(&v, value, sizeof v);
  return v;
}

// --- Scanning slots ---

int detect_body(void* ctx, MTAI18NDATADESC* body, MTAI18NCHARSET* out) {
  MTAI18NLANGCTX* c = lang(ctx);
  MTAI18NPIPE* pipe = nullptr;
  int rc = c->services.dpOpen(body, &pipe);
  if (rc != MTAi18nE_Success) return rc;
  bool seven_bit = true;
  char block[513];
  for (i32 n; seven_bit && (n = c->services.dpRead(block, sizeof block, pipe)) > 0;) {
    for (i32 i = 0; i < n && seven_bit; ++i) {
      const auto b = static_cast<unsigned char>(block[i]);
      // ESC (27) is refused along with the 8-bit bytes: stateful charsets such as ISO-2022-JP use
      // only 7-bit bytes but switch character sets with escape sequences, so their text is not
      // plain ASCII.
      seven_bit = b != 27 && b < 128;
    }
  }
  // Reached after a full read and after an early stop alike, so the pipe is closed before the
  // verdict is returned. An empty body counts as 7-bit.
  c->services.dpClose(pipe);
  if (!seven_bit) return MTAi18nE_Undetermined;
  *out = c->charsets[c->bodyDefault];
  return MTAi18nE_Success;
}

// Printable ASCII, TAB and CR (with the LF after it); a bare LF or any other control or 8-bit
// byte ends the run.
int detect_text(void* ctx, const MTAI18NDATADESC* body, i32 offset, MTAI18NFRAGMENT* out) {
  MTAI18NLANGCTX* c = lang(ctx);
  if (body == nullptr || body->kind != MTAI18N_DATA_MEMORY) return MTAi18nE_FileOpen;
  const auto* data = static_cast<const unsigned char*>(body->data);
  const u32 len = body->length;
  // The sign is tested before the cast, since a negative offset would turn into a huge unsigned
  // one. An offset at the end of the data, and so any offset into an empty body, is undetermined.
  if (offset < 0 || static_cast<u32>(offset) >= len) return MTAi18nE_Undetermined;
  u32 i = static_cast<u32>(offset);
  // A block is judged whole, without a branch per byte: printable ASCII, TABs, CRs and the LF
  // right after a CR. A block with anything else in it is walked byte by byte. The first block
  // is walked too, so that a block's look at the byte before it stays inside the run.
  constexpr u32 kBlock = 32;
  bool ended = false;
  while (i < len && !ended) {
    if (i > static_cast<u32>(offset) && len - i >= kBlock) {
      const unsigned char* block = data + i;
      unsigned other = 0;
      for (std::size_t k = 0; k < kBlock; ++k) {
        const unsigned char b = block[k];
        const unsigned char before = block[k - 1];
        // One unsigned comparison covers 32 to 127, because smaller bytes wrap around: 127 gives
        // 95 and passes, 128 gives 96 and fails, TAB (9) gives 233 and has to be admitted by its
        // own term.
        const unsigned ok = static_cast<unsigned>(static_cast<unsigned char>(b - 32) <= 95) |
                            static_cast<unsigned>(b == '\t') | static_cast<unsigned>(b == '\r') |
                            (static_cast<unsigned>(b == '\n') & static_cast<unsigned>(before == '\r'));
        other |= ok ^ 1u;
      }
      if (other == 0) {
        i += kBlock;
        continue;
      }
    }
    // Comparing the remaining length, rather than i + kBlock with len, keeps the sum from
    // overflowing near the top of the u32 range.
    const u32 stop = len - i > kBlock ? i + kBlock : len;
    while (i < stop) {
      const unsigned char b = data[i];
      if ((b >= 32 && b <= 127) || b == '\t') {
        ++i;
      } else if (b == '\r') {
        // A CR LF pair is taken in one step, so i may end one past stop. It cannot pass len,
        // because the LF is looked for only when i + 1 is inside the data.
        i += (i + 1 < len && data[i + 1] == '\n') ? 2 : 1;
      } else {
        ended = true;
        break;
      }
    }
  }
  if (i == static_cast<u32>(offset)) return MTAi18nE_Undetermined;
  *out = MTAI18NFRAGMENT{};
  // Reports entry 0, not the configured default; scan_run does the same, while scan_fragment uses
  // the header default.
  out->charset = c->charsets[0];
  out->languageIndex = c->slotIndex;
  out->offset = offset;
  out->length = static_cast<i32>(i - static_cast<u32>(offset));
  return MTAi18nE_Success;
}

// Outbound header runs: printable ASCII and TAB. CR, LF and BS are not claimed, so no raw
// line break can reach a header value through this language (0x08 is also a QMCS lead byte).
int scan_fragment(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  MTAI18NLANGCTX* c = lang(ctx);
  const char* p = *cursor;
  while ((*p >= 32 && *p <= 126) || *p == '\t') ++p;
  if (p == *cursor) return MTAi18nE_Undetermined;
  *out = MTAI18NFRAGMENT{};
  out->charset = c->charsets[c->headerDefault];
  out->languageIndex = c->slotIndex;
  // A length of 0 means "all the rest", which is how Divide reads it. "abc" followed by an 8-bit
  // byte gives 3, while "abc" at the end of the text gives 0.
  out->length = *p == 0 ? 0 : static_cast<i32>(p - *cursor);
  *cursor = p;
  return MTAi18nE_Success;
}

// Inbound header runs: in slot 0 the whole rest of the text; otherwise printable ASCII and
// BS, TAB, LF, CR.
int scan_run(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  MTAI18NLANGCTX* c = lang(ctx);
  const char* p = *cursor;
  // Needed ahead of the slot 0 branch, which would otherwise claim an empty text as a run.
  if (*p == 0) return MTAi18nE_Undetermined;
  if (c->slotIndex == 0) {
    p += std::strlen(p);
  } else {
    while ((*p >= 32 && *p <= 126) || *p == 8 || *p == 9 || *p == 10 || *p == 13) ++p;
    if (p == *cursor) return MTAi18nE_Undetermined;
  }
  *out = MTAI18NFRAGMENT{};
  out->charset = c->charsets[0];
  out->languageIndex = c->slotIndex;
  out->length = *p == 0 ? 0 : static_cast<i32>(p - *cursor);
  *cursor = p;
  return MTAi18nE_Success;
}

// Bytes of text that fit from column to fold_column. With force the answer is at least 1, so
// a caller's fold loop always makes progress.
int encoded_length(void* ctx, i32 /*slot_index*/, const MTAI18NCHARSET* charset, i32 column,
                   i32 fold_column, const char* text, i32* count, i32 force) {
  MTAI18NLANGCTX* c = lang(ctx);
  // Negative when the column is already past the fold column; each encoding below must cope with
  // that.
  const i32 room = fold_column - column;
  const i32 L = static_cast<i32>(std::strlen(text));
  const i32 N = static_cast<i32>(strnlen(c->charsets[c->headerDefault].name, 32));
  i32 n = 0;
  switch (charset->headerEncoding) {
    case MTAI18N_HEADER_NONE:
      if (room >= L) {
        n = L;
        break;
      }
      // Searches backwards for a blank or punctuation mark to break before; that character starts
      // the next piece. With room 10, "hello world again" gives 5, the index of the blank. Index 0
      // is not tried, since it would be an empty piece. If nothing is found and force is 0, the
      // answer 0 lets EncodeFragment try a fresh line before it asks again with force.
      for (i32 i = room - 1; i >= 1 && n == 0; --i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (std::isspace(b) != 0 || std::ispunct(b) != 0) n = i;
      }
      if (n == 0 && force != 0) n = room - 1 > 0 ? room - 1 : 1;
      break;
    case MTAI18N_HEADER_B:
      // The 7 is the frame "=?", "?B?" and "?=", and base64 turns 3 bytes into 4 characters. With
      // room 60 and the 8-character name US-ASCII, 45 - 8 - 7 gives 30 bytes: 40 characters of
      // base64 plus 15 of frame and name, 55 in all.
      n = (3 * room) / 4 - N - 7;
      n = n <= 0 ? 1 : (n < L ? n : L);
      break;
    case MTAI18N_HEADER_Q:
      // Counts one column per byte: room 60 with US-ASCII gives 45. Bytes written as "=XX" take
      // three columns, so EncodeFragment shortens a word that turns out too long.
      n = room - N - 7;
      n = n <= 0 ? 1 : (n < L ? n : L);
      break;
    default:
      n = 0;
      break;
  }
  // Matters for an empty text, where the minimum of 1 chosen above must fall back to 0.
  if (n > L) n = L;
  *count = n;
  return MTAi18nE_Success;
}

}  // namespace

int MTAi18nInit_us(MTAI18NSESSION* /*session*/, i32 slot_index, MTAI18NLANGDESC* desc,
                   MTAI18NSERVICES* services, const char* version) {
  // The version is compared before any structure is touched, since the caller's layouts can be
  // relied on only when both sides agree.
  if (version == nullptr || std::strcmp(version, MTAI18N_VERSION) != 0) return MTAi18nE_DLLVersion;
  if (desc == nullptr || services == nullptr) return MTAi18nE_InvArgument;
  auto* c = static_cast<MTAI18NLANGCTX*>(MTAi18nMalloc(kLangTag, sizeof(MTAI18NLANGCTX)));
  auto* table = static_cast<MTAI18NCHARSET*>(MTAi18nMalloc(kLangTag, sizeof(MTAI18NCHARSET)));
  // Either allocation may have failed alone, so both pointers are released.
  if (c == nullptr || table == nullptr) {
    MTAi18nFree(kLangTag, c);
    MTAi18nFree(kLangTag, table);
    return MTAi18nE_NoMemory;
  }
  *table = kUsAscii;
  *c = MTAI18NLANGCTX{0, 0, slot_index, 1, table, *services};

  I18nCopy(desc->code, sizeof desc->code, "us");
  desc->kind = MTAI18N_KIND_RESIDENT;
  desc->libraryHandle = nullptr;
  desc->context = c;
  desc->setProperty = LangSetProperty;
  desc->getProperty = LangGetProperty;
  desc->destroyLanguage = LangDestroyLanguage;
  desc->getDefaultCharset = LangGetDefaultCharset;
  desc->detectBodyCharset = detect_body;
  desc->findCharsetByName = LangFindCharsetByName;
  desc->detectTextCharset = detect_text;
  desc->scanFragment = scan_fragment;
  desc->scanRun = scan_run;
  desc->encodedLength = encoded_length;
  desc->extraConverter1 = nullptr;
  desc->extraConverter2 = nullptr;
  desc->getConverter = nullptr;

  // Must follow the setup of the context, because each alias is a copy of entry 0 and the variable
  // is read through the stored services.
  LangParseCharsetList(c, kAliasVariable, 0);  // aliases are a convenience: never fatal
  return MTAi18nE_Success;
}

// Reads a comma-separated list of names and adds each unknown one as an alias of base_index. Names
// consist of letters, digits and '-'; empty ones and those over 31 characters are skipped. An
// unset variable is a success with nothing added. Names added before a failure stay in the table.
int LangParseCharsetList(MTAI18NLANGCTX* ctx, const char* variable, i32 base_index) {
  char* value = nullptr;
  if (ctx->services.getEnv(variable, &value) != MTAi18nE_Success || value == nullptr) {
    return MTAi18nE_Success;
  }
  int rc = MTAi18nE_Success;
  const char* p = value;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* token = p;
    while (std::isalnum(static_cast<unsigned char>(*p)) != 0 || *p == '-') ++p;
    const auto n = static_cast<std::size_t>(p - token);
    if (n > 0 && n < 32) {
      char name[32];
      std::memcpy(name, token, n);
      name[n] = 0;
      if (find_entry(ctx, name) < 0) {
        rc = LangAddCharset(ctx, name, base_index);
        if (rc != MTAi18nE_Success) break;
      }
    }
    while (*p == ' ' || *p == '\t') ++p;
    // Anything but a comma after a name ends the list: "latin1,foo_bar,x" adds latin1 and foo,
    // then stops at the underscore.
    if (*p != ',') break;
    ++p;
  }
  MTAi18nFree(0, value);
  return rc;
}

// Grows the table by one through a new allocation, then swaps it in. On failure the old table is
// untouched. On success it is freed, so callers must not keep entry pointers across this call; the
// default indices still hold because the new entry goes last.
int LangAddCharset(MTAI18NLANGCTX* ctx, const char* name, i32 base_index) {
  if (base_index < 0 || base_index >= ctx->charsetCount) return MTAi18nE_Internal;
  const auto count = static_cast<std::size_t>(ctx->charsetCount);
  auto* table =
      static_cast<MTAI18NCHARSET*>(MTAi18nMalloc(kLangTag, (count + 1) * sizeof(MTAI18NCHARSET)));
  if (table == nullptr) return MTAi18nE_NoMemory;
  std::memcpy(table, ctx->charsets, count * sizeof(MTAI18NCHARSET));
  table[count] = ctx->charsets[base_index];
  // Clears the base entry's name first, so none of its bytes remain behind a shorter alias.
  std::memset(table[count].name, 0, sizeof table[count].name);
  I18nCopy(table[count].name, sizeof table[count].name, name);
  // The old table is released with kLangTag, so a context passed in here must have had its table
  // allocated under that tag.
  MTAi18nFree(kLangTag, ctx->charsets);
  ctx->charsets = table;
  ++ctx->charsetCount;
  return MTAi18nE_Success;
}

// Property names ignore case, and the name decides what value points to: a MTAI18NCHARSETPROP, an
// i32 or a short string. Apart from the defaults themselves and MacCharset, a property changes
// only the current default entries, so choose the defaults before setting the others.
int LangSetProperty(void* ctx, const char* name, const void* value) {
  MTAI18NLANGCTX* c = lang(ctx);
  auto is = [&](const char* n) { return MTAi18nStrCmpi(name, n) == 0; };
  if (is("defaultCharset") || is("defaultHeaderCharset")) {
    // Handled ahead of the null test below because set_default checks the value itself.
    return set_default(c, static_cast<const MTAI18NCHARSETPROP*>(value), is("defaultCharset"));
  }
  if (value == nullptr) return MTAi18nE_InvArgument;
  if (is("bodyEncoding")) {
    for_defaults(c, [](MTAI18NCHARSET* e, const void* v) { e->bodyEncoding = read_long(v); },
                 value);
  } else if (is("headerEncoding")) {
    for_defaults(c, [](MTAI18NCHARSET* e, const void* v) { e->headerEncoding = read_long(v); },
                 value);
  } else if (is("countryCode")) {
    for_defaults(c, [](MTAI18NCHARSET* e, const void* v) { e->countryCode = read_long(v); }, value);
  } else if (is("countryID")) {
    for_defaults(c, [](MTAI18NCHARSET* e, const void* v) { copy_id(e->countryID, v); }, value);
  } else if (is("languageID")) {
    for_defaults(c, [](MTAI18NCHARSET* e, const void* v) { copy_id(e->languageID, v); }, value);
  } else if (is("gnSTRID")) {
    for_defaults(c, [](MTAI18NCHARSET* e, const void* v) { e->platformCharsetId = read_long(v); },
                 value);
  } else if (is("MacCharset")) {
    const i32 mac = read_long(value);
    // Written to every entry, unlike the properties above; aliases added later inherit it from
    // their base entry.
    for (i32 i = 0; i < c->charsetCount; ++i) c->charsets[i].macCharset = mac;
  } else {
    return MTAi18nE_UnsupportedItem;
  }
  return MTAi18nE_Success;
}

// The caller's buffer must fit the property: a whole MTAI18NCHARSET for the two defaults, an i32
// for the country code, the full id field for the ids. The country and language values come from
// the body default, even if the header default differs.
int LangGetProperty(void* ctx, const char* name, void* out) {
  MTAI18NLANGCTX* c = lang(ctx);
  auto is = [&](const char* n) { return MTAi18nStrCmpi(name, n) == 0; };
  if (out == nullptr) return MTAi18nE_InvArgument;
  const MTAI18NCHARSET& body = c->charsets[c->bodyDefault];
  if (is("defaultCharset")) {
    std::memcpy(out, &body, sizeof body);
  } else if (is("defaultHeaderCharset")) {
    std::memcpy(out, &c->charsets[c->headerDefault], sizeof(MTAI18NCHARSET));
  } else if (is("CountryCode")) {
    std::memcpy(out, &body.countryCode, sizeof(i32));
  } else if (is("CountryID")) {
    std::memcpy(out, body.countryID, sizeof body.countryID);
  } else if (is("LanguageID")) {
    std::memcpy(out, body.languageID, sizeof body.languageID);
  } else {
    return MTAi18nE_UnsupportedItem;
  }
  return MTAi18nE_Success;
}

int LangGetDefaultCharset(void* ctx, MTAI18NCHARSET* out) {
  MTAI18NLANGCTX* c = lang(ctx);
  *out = c->charsets[c->bodyDefault];
  return MTAi18nE_Success;
}

int LangFindCharsetByName(void* ctx, const char* name, MTAI18NCHARSET* out) {
  MTAI18NLANGCTX* c = lang(ctx);
  // A null name takes the same path as an unknown one, and out is left unwritten.
  const i32 i = name != nullptr ? find_entry(c, name) : -1;
  if (i < 0) return MTAi18nE_UnsupportedCharset;
  *out = c->charsets[i];
  return MTAi18nE_Success;
}

int LangDestroyLanguage(void* ctx) {
  MTAI18NLANGCTX* c = lang(ctx);
  if (c == nullptr) return MTAi18nE_Success;
  // The table goes first, since its pointer lives in the context freed next.
  MTAi18nFree(kLangTag, c->charsets);
  MTAi18nFree(kLangTag, c);
  return MTAi18nE_Success;
}
