// A session's configuration: creation with the defaults, queries, sets and restores.
#include <cstddef>
#include <cstring>

#include "conversion/cvscfg.h"
#include "conversion/cvsfile.h"
#include "conversion/cvsres.h"

namespace {

// Keeps a session's conversion settings in one packed block and moves values between the caller's
// form and the stored form. The public calls lock the config, hand a selector to Query, Set or
// Restore, and unlock it again; kFields tells where in CVSSettings the selector's bytes lie and
// how to treat them. Texts other than country and language are translated between the application
// set and set 160, and some numbers are renumbered. A change of country, language or application
// set also retakes the character tables that later translations use. A generation count, moved
// before a set or restore runs, marks derived results as outdated.
enum class FieldKind { Number, Text, Raw };

// One selector's place in CVSSettings. The same offset and size serve the current block and the
// defaults block, so Restore can copy a field from one to the other without knowing its type.
struct Field {
  u32 selector;
  u32 offset;
  u32 size;    // stored bytes
  FieldKind kind;
  u32 bound;   // texts: the caller's length with terminator must be below this
};

// Offset and size are taken from the member itself, so the table follows a change of the struct's
// layout. A new member still needs its own row before a selector can reach it.
#define CVS_FIELD(sel, member, kind, bound) \
  Field{sel, offsetof(CVSSettings, member), sizeof(CVSSettings::member), kind, bound}

// The selectors for the platform set, the unimplemented one and "all" have no row here. Functions
// that accept them must test for them before calling FindField, which would report them as
// unknown.
const Field kFields[] = {
    CVS_FIELD(gnkCVSSELCharSetInput, inputSet, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELCharSetApp, appSet, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELCountry, country, FieldKind::Text, 4),
    CVS_FIELD(gnkCVSSELLanguage, language, FieldKind::Text, 4),
    CVS_FIELD(gnkCVSSELInbound32, inbound32, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELInbound33, inbound33, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELLineEnd, lineEnd, FieldKind::Text, 10),
    CVS_FIELD(gnkCVSSELTextLenMax, textLenMax, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELRenderOption36, renderOption36, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELMarkup, markup, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELPghDefMargins, margins, FieldKind::Raw, 0),
    CVS_FIELD(gnkCVSSELAlignment, alignment, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELBitmapExport, bitmapExport, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELInbound52, inbound52, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELStyleCodes, styleCodes, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELFormat65, format65, FieldKind::Raw, 0),
    CVS_FIELD(gnkCVSSELFormat66, format66, FieldKind::Raw, 0),
    CVS_FIELD(gnkCVSSELColours67, colours67, FieldKind::Raw, 0),
    CVS_FIELD(gnkCVSSELAttributeTexts, attributeTexts, FieldKind::Raw, 0),
    CVS_FIELD(gnkCVSSELColours69, colours69, FieldKind::Raw, 0),
    CVS_FIELD(gnkCVSSELRenderOption70, renderOption70, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELTypeWord, typeWord, FieldKind::Number, 0),
    CVS_FIELD(gnkCVSSELWorkPath, workPath, FieldKind::Text, 258),
};
#undef CVS_FIELD

const Field* FindField(u32 selector) {
  for (const Field& f : kFields) {
    if (f.selector == selector) return &f;
  }
  return nullptr;
}

// Selector 50: caller 0..4 -> internal.
constexpr u32 kAlignment[5] = {0, 1, 3, 2, 4};
// Selector 66's colour table: caller -> internal.
constexpr u32 kColour[16] = {0, 10, 9, 13, 8, 11, 12, 15, 14, 4, 3, 7, 2, 5, 6, 1};
// Selector 66's first field: caller 1..3 -> internal.
constexpr u32 kFormatMode[4] = {0, 0, 1, 4};

// Shared by selector 66's second value and each of selector 69's eight numbers: 8 and 16 pass, 9
// and 254 do not.
bool InByteSet(u32 v) { return v <= 8 || v == 16 || v == 32 || v == 255; }

// Returns a byte pointer because the block is packed and its members may be unaligned; callers
// copy through it with memcpy instead of reading a u32 in place.
u8* FieldOf(CVSSettings* settings, const Field& f) {
  return reinterpret_cast<u8*>(settings) + f.offset;
}

// On success the config stays locked, and the caller must release it with cvsObjUnlock using the
// handle returned here. On failure the callers return at once and unlock nothing.
u32 LockConfig(CVSHANDLE session, u16 mode, CVSHANDLE* handle, CVSConfig** config) {
  if (session == CVSHANDLE_NONE) return gnkCVSErrInvalidHandle;
  void* address = nullptr;
  u32 code = cvsSessionLockPart(session, CVS_TAG_CONFIG, mode, handle, &address);
  *config = static_cast<CVSConfig*>(address);
  return code;
}

// A resource string into a set-160 field.
u32 CopyResourceText(u32 id, u8* field, u32 size) {
  const char16_t* text = nullptr;
  u32 units = 0;
  if (u32 code = cvsResGetString(id, &text, &units); code != 0) return code;
  // Counts the terminator in bytes: the 9-byte line end takes three units, (3 + 1) * 2 = 8, while
  // four would need 10 and fail. The field is cleared after this test, so a text that is too long
  // leaves it as it was.
  if ((units + 1) * 2 > size) return gnkCVSErrFailure;
  std::memset(field, 0, size);
  std::memcpy(field, text, units * 2);
  return 0;
}

// Writes the stored form directly, bypassing Validate, so new defaults must already be in internal
// numbering. The format's first value, 4, for instance, is what a caller sees as 3.
u32 WriteDefaults(CVSSettings* d) {
  d->inputSet = CVS_SET_QMCS;
  d->appSet = CVS_SET_ASCII;
  std::memcpy(d->country, "US", 3);
  std::memcpy(d->language, "**", 3);
  d->inbound33 = 3;
  d->unreached = 8;
  const u16 margins[6] = {2, 2, 75, 80, 1440, 1440};
  std::memcpy(d->margins, margins, sizeof margins);
  d->bitmapExport = 1;
  d->inbound52 = 1;
  d->format65[0] = 7;
  d->format66 = CVSFormat66{4, 0, 0, 10};
  const u32 colours[8] = {7, 1, 2, 3, 4, 5, 6, 0};
  std::memcpy(d->colours67, colours, sizeof colours);
  std::memcpy(d->colours69, colours, sizeof colours);
  u32 code = CopyResourceText(CVS_RES_LINE_END, d->lineEnd, CVS_LINE_END_BYTES);
  // The texts lie in pairs, a start text followed by its end text, 100 bytes each. Pair 8 begins
  // at byte 1600, which is entries 16 and 17, and pair 10 fills entries 20 and 21, the last of the
  // 22. A failed copy ends the loop through its condition.
  for (u32 pair = 8; pair <= 10 && code == 0; ++pair) {
    u8* first = d->attributeTexts + 2 * pair * CVS_ATTRIBUTE_TEXT_BYTES;
    code = CopyResourceText(CVS_RES_ATTRIBUTE_BOLD + pair - 8, first, CVS_ATTRIBUTE_TEXT_BYTES);
    if (code == 0) {
      code = CopyResourceText(CVS_RES_ATTRIBUTE_END, first + CVS_ATTRIBUTE_TEXT_BYTES,
                              CVS_ATTRIBUTE_TEXT_BYTES);
    }
  }
  return code;
}

// Used when InitConfig fails part way, so some tables may not have been taken yet. Codes from the
// drops are discarded, which lets InitConfig return the error that caused the failure.
void DropTables(CVSConfig* config) {
  u32 ignored = 0;
  cvsCharTableDrop(config->session, &config->table160, &ignored);
  cvsCharTableDrop(config->session, &config->tableApp, &ignored);
  cvsCharTableDrop(config->session, &config->table31, &ignored);
}

// The object layer passes the session handle in as a plain integer. Each step runs only while code
// is 0, and the defaults come last because they fill the block that current is then copied from.
u32 InitConfig(void* object, std::uintptr_t argument) {
  auto* config = static_cast<CVSConfig*>(object);
  config->session = static_cast<CVSHANDLE>(argument);
  u32 code = cvsCharTableGet(config->session, CVS_SET_UNICODE, &config->table160);
  if (code == 0) code = cvsCharTableGet(config->session, CVS_SET_ASCII, &config->table31);
  if (code == 0) code = cvsCharTableGet(config->session, CVS_SET_ASCII, &config->tableApp);
  if (code == 0) code = WriteDefaults(&config->defaults);
  if (code != 0) {
    DropTables(config);
    return code;
  }
  config->current = config->defaults;
  config->localeTaken = false;  // the tables above are not yet the locale's
  config->generation = 0;
  // Kind 0 marks the slot as empty. cvsConfigDerivedGet refuses kind 0 from its callers, so
  // derivedGeneration needs no starting value here.
  config->derivedKind = 0;
  config->derivedLength = 0;
  return 0;
}

// Unlike DropTables, this hands back the code gathered from the drops, and it goes on to the
// remaining tables when one of them reports an error.
u32 FreeConfig(void* object, std::uintptr_t) {
  auto* config = static_cast<CVSConfig*>(object);
  u32 first = 0;
  cvsCharTableDrop(config->session, &config->table160, &first);
  cvsCharTableDrop(config->session, &config->tableApp, &first);
  cvsCharTableDrop(config->session, &config->table31, &first);
  return first;
}

// Caller's text (application set) -> set-160 field. 10 when it is not terminated below the
// bound or its stored form does not fit the field.
u32 TextIn(const CVSConfig* config, const void* value, u32 bound, u8* field, u32 field_size) {
  u32 bytes = 0;
  if (cvsNlsStringBytes(config->tableApp, value, bound - 1, &bytes) != NLS_OK) {
    return gnkCVSErrInvalidBufferSize;
  }
  // The translation goes into this buffer first, so a text that fails leaves the stored field
  // untouched. It is as large as the work path, the longest field passed in; a longer field would
  // need a larger buffer, since field_size is given as the room in it.
  u8 work[CVS_WORK_PATH_BYTES];
  const u16 status = cvsNlsTranslateText(config->table160, config->tableApp, work, field_size, value);
  if (status == NLS_NO_ROOM) return gnkCVSErrInvalidBufferSize;
  if (u32 code = cvsMapNlsStatus(status); code != 0) return code;
  // Clearing the whole field first leaves zeros after the text, so no bytes of an earlier, longer
  // value remain behind a shorter one.
  std::memset(field, 0, field_size);
  u32 stored = 0;
  cvsNlsStringBytes(config->table160, work, field_size, &stored);
  std::memcpy(field, work, stored);
  return 0;
}

u32 TextOut(const CVSConfig* config, const u8* field, void* buffer, u32 size) {
  const u16 status = cvsNlsTranslateText(config->tableApp, config->table160, buffer, size, field);
  // Both statuses are reported as a wrong buffer size because the size comes straight from the
  // caller. The other statuses go through the general mapping.
  if (status == NLS_NO_ROOM || status == NLS_BAD_ARGUMENT) return gnkCVSErrInvalidBufferSize;
  return cvsMapNlsStatus(status);
}

// All 22 texts are translated into work before the field is touched, so an error in the last entry
// still leaves the earlier stored texts in place. The bound of 101 gives TextIn a limit of 100
// bytes, the full width of an entry.
u32 AttributeTextsIn(const CVSConfig* config, const u8* value, u8* field) {
  u8 work[CVS_ATTRIBUTE_TEXTS * CVS_ATTRIBUTE_TEXT_BYTES];
  for (u32 i = 0; i < CVS_ATTRIBUTE_TEXTS; ++i) {
    const u32 at = i * CVS_ATTRIBUTE_TEXT_BYTES;
    if (u32 code = TextIn(config, value + at, CVS_ATTRIBUTE_TEXT_BYTES + 1, work + at,
                          CVS_ATTRIBUTE_TEXT_BYTES);
        code != 0) {
      return code;
    }
  }
  std::memcpy(field, work, sizeof work);
  return 0;
}

u32 AttributeTextsOut(const CVSConfig* config, const u8* field, u8* buffer) {
  // Starts as zeros so that the bytes behind each short text reach the caller as zeros and not as
  // stack contents. The caller's buffer is written once all the texts have been translated.
  u8 work[CVS_ATTRIBUTE_TEXTS * CVS_ATTRIBUTE_TEXT_BYTES] = {};
  for (u32 i = 0; i < CVS_ATTRIBUTE_TEXTS; ++i) {
    const u32 at = i * CVS_ATTRIBUTE_TEXT_BYTES;
    if (u32 code = TextOut(config, field + at, work + at, CVS_ATTRIBUTE_TEXT_BYTES); code != 0) {
      return code;
    }
  }
  std::memcpy(buffer, work, sizeof work);
  return 0;
}

// Any size other than 2 is read as four bytes, so callers must pass 2 or 4. The copy allows for a
// value that is not aligned.
u32 Number(const void* value, u32 size) {
  if (size == 2) {
    u16 v;
    std::memcpy(&v, value, 2);
    return v;
  }
  u32 v;
  std::memcpy(&v, value, 4);
  return v;
}

// Validates a numeric or raw value; on success *stored holds the internal form.
u32 Validate(u32 selector, const void* value, u8* stored, u32 size) {
  // The raw bytes are copied first, and the cases that renumber overwrite them afterwards. After
  // an error stored may hold a rejected value, so Set copies it into the settings only when the
  // code is 0.
  std::memcpy(stored, value, size);
  const u32 v = size <= 4 ? Number(value, size) : 0;
  switch (selector) {
    case gnkCVSSELInbound32: case gnkCVSSELRenderOption70: case gnkCVSSELTypeWord:
      return v <= 1 ? 0 : gnkCVSErrInvalidData;
    case gnkCVSSELInbound33: case gnkCVSSELStyleCodes: return v <= 3 ? 0 : gnkCVSErrInvalidData;
    case gnkCVSSELMarkup: return v <= 2 ? 0 : gnkCVSErrInvalidData;
    case gnkCVSSELBitmapExport: return v >= 1 && v <= 2 ? 0 : gnkCVSErrInvalidData;
    case gnkCVSSELInbound52: return v >= 1 && v <= 4 ? 0 : gnkCVSErrInvalidData;
    case gnkCVSSELAlignment: {
      // The range test must come before the lookup, as kAlignment has five entries. Caller value 2
      // is stored as 3, and 3 as 2.
      if (v > 4) return gnkCVSErrInvalidData;
      const u32 internal = kAlignment[v];
      std::memcpy(stored, &internal, 4);
      return 0;
    }
    case gnkCVSSELPghDefMargins: {
      u16 w[6];
      std::memcpy(w, value, sizeof w);
      // The first two values must be below the third and the fourth must not be below it; the last
      // two are not checked. The defaults pass: 2 < 75, 2 < 75 and 80 >= 75.
      return w[0] < w[2] && w[1] < w[2] && w[3] >= w[2] ? 0 : gnkCVSErrInvalidData;
    }
    case gnkCVSSELFormat65: {
      u32 f[2];
      std::memcpy(f, value, sizeof f);
      return f[0] <= 7 && (f[1] <= 15 || f[1] == 255) ? 0 : gnkCVSErrInvalidData;
    }
    case gnkCVSSELFormat66: {
      CVSFormat66 f;
      std::memcpy(&f, value, sizeof f);
      // These tests also keep the two lookups below inside their tables. Mode 2 with colour 5, for
      // example, is stored as mode 1 and colour 11.
      if (f.mode < 1 || f.mode > 3 || !InByteSet(f.second) || f.colour > 15) {
        return gnkCVSErrInvalidData;
      }
      f.mode = kFormatMode[f.mode];
      f.colour = kColour[f.colour];
      std::memcpy(stored, &f, sizeof f);
      return 0;
    }
    case gnkCVSSELColours67: case gnkCVSSELColours69: {
      u32 c[8];
      std::memcpy(c, value, sizeof c);
      for (u32 x : c) {
        // The two colour selectors share a layout but not a range: 67 takes 0 to 7, while 69 takes
        // the values InByteSet allows, so 255 is valid for 69 alone.
        if (selector == gnkCVSSELColours67 ? x > 7 : !InByteSet(x)) return gnkCVSErrInvalidData;
      }
      return 0;
    }
    default: return 0;  // 35, 36: any value
  }
}

// Undoes Validate's renumbering in the caller's buffer, leaving the stored value alone. Stored
// mode 1 with colour 11 becomes 2 and 5 again; other selectors pass through unchanged.
void BackTranslate(u32 selector, u8* buffer) {
  if (selector == gnkCVSSELAlignment) {
    u32 v;
    std::memcpy(&v, buffer, 4);
    v = cvsAlignmentToCaller(v);
    std::memcpy(buffer, &v, 4);
  } else if (selector == gnkCVSSELFormat66) {
    CVSFormat66 f;
    std::memcpy(&f, buffer, sizeof f);
    f.mode = f.mode == 0 ? 1 : f.mode == 1 ? 2 : 3;
    f.colour = cvsColourToCaller(f.colour);
    std::memcpy(buffer, &f, sizeof f);
  }
}

// Re-applies the locale: the cache's key, the set-160 and application-set tables under it,
// and the file names' table.
bool LocaleTakenFor(const CVSConfig* config, const char* country, const char* language,
                    u16 set) {
  // Three bytes are compared, terminator and padding included. That works because the fields are
  // cleared before a shorter code is copied in, so equal codes have equal bytes.
  return config->localeTaken && std::memcmp(config->takenCountry, country, 3) == 0 &&
         std::memcmp(config->takenLanguage, language, 3) == 0 && config->takenAppSet == set;
}

// Records the key from current, so current must already hold the new values when this runs. After
// a failure the key is still copied but localeTaken is false, and the next ApplyLocale does the
// work again.
void NoteLocaleTaken(CVSConfig* config, u32 code) {
  config->localeTaken = code == 0;
  std::memcpy(config->takenCountry, config->current.country, 3);
  std::memcpy(config->takenLanguage, config->current.language, 3);
  config->takenAppSet = config->current.appSet;
}

// The locale is set before the old tables are dropped, so if that step fails the config still
// holds the tables it had. New tables are taken after it so that they come under the new locale.
// table31 is not retaken. A failure does not put the old country or language back in current.
u32 ApplyLocale(CVSConfig* config) {
  if (LocaleTakenFor(config, config->current.country, config->current.language,
                     config->current.appSet))
    return 0;
  const CVSHANDLE session = config->session;
  u32 first = cvsCharTableSetLocale(session, config->current.country, config->current.language);
  if (first != 0) {
    config->localeTaken = false;
    return first;
  }
  cvsCharTableDrop(session, &config->table160, &first);
  cvsCharTableDrop(session, &config->tableApp, &first);
  if (first == 0) first = cvsCharTableGet(session, CVS_SET_UNICODE, &config->table160);
  if (first == 0) first = cvsCharTableGet(session, config->current.appSet, &config->tableApp);
  if (first == 0) first = cvsFileNamesRetakeTable(session, config->current.appSet);
  NoteLocaleTaken(config, first);
  return first;
}

// Replaces the application-set table and the file names' table, leaving the locale and table160
// alone. Before any locale has been applied the shortcut cannot match, so setting the same set
// twice takes the table twice.
u32 RetakeAppSet(CVSConfig* config, u16 set) {
  if (LocaleTakenFor(config, config->current.country, config->current.language, set)) {
    config->current.appSet = set;
    return 0;
  }
  u32 first = 0;
  cvsCharTableDrop(config->session, &config->tableApp, &first);
  // Stored before the new table is requested, because NoteLocaleTaken reads the set from current.
  // It therefore stays changed even when taking the table fails.
  config->current.appSet = set;
  if (first == 0) first = cvsCharTableGet(config->session, set, &config->tableApp);
  if (first == 0) first = cvsFileNamesRetakeTable(config->session, set);
  // Tables taken for the locale now serve this set; without one taken, none is noted.
  if (config->localeTaken || first != 0) NoteLocaleTaken(config, first);
  return first;
}

// Passes on the path as it is stored, so it must run after workPath has been written or restored.
u32 RecomputeWorkPath(CVSConfig* config) {
  return cvsWorkPathSet(config->session,
                        reinterpret_cast<const char16_t*>(config->current.workPath));
}

u32 SetCharSet(CVSConfig* config, u32 selector, u16 set) {
  if (selector == gnkCVSSELCharSetInput && set == CVS_SET_UNICODE) return gnkCVSErrNotImplemented;
  // Checked before RetakeAppSet drops anything, so an unknown set number leaves the tables in use
  // as they are.
  if (u32 code = cvsCharTableCheckSet(config->session, set); code != 0) return code;
  if (selector == gnkCVSSELCharSetInput) {
    // Only the platform's text set is read as input; any other known set leaves it as it is.
    if (set == CVS_SET_QMCS) config->current.inputSet = set;
    return 0;
  }
  return RetakeAppSet(config, set);
}

u32 SetText(CVSConfig* config, const Field& f, const void* value) {
  u8* field = FieldOf(&config->current, f);
  if (f.selector == gnkCVSSELCountry || f.selector == gnkCVSSELLanguage) {
    const char* text = static_cast<const char*>(value);
    const std::size_t length = ::strnlen(text, f.bound);
    // With the bound of 4, "US" passes (2 + 1 = 3) and "USA" is refused (3 + 1 = 4). An empty text
    // passes and leaves the field all zeros.
    if (length + 1 >= f.bound) return gnkCVSErrInvalidBufferSize;
    std::memset(field, 0, f.size);
    std::memcpy(field, text, length);
    return ApplyLocale(config);
  }
  if (u32 code = TextIn(config, value, f.bound, field, f.size); code != 0) return code;
  return f.selector == gnkCVSSELWorkPath ? RecomputeWorkPath(config) : 0;
}

u32 Set(CVSConfig* config, u32 selector, u32 size, const void* value) {
  if (selector == gnkCVSSELCharSetPlatform) return gnkCVSErrInvalidSelector;
  if (selector == gnkCVSSELUnimplemented) return gnkCVSErrNotImplemented;
  const Field* f = FindField(selector);
  if (f == nullptr) return gnkCVSErrInvalidSelector;
  // Texts leave before the size test: their length is taken from the terminator, and the caller's
  // size is not looked at. Other values must match the stored size exactly.
  if (f->kind == FieldKind::Text) return SetText(config, *f, value);
  if (size != f->size) return gnkCVSErrInvalidBufferSize;
  if (selector == gnkCVSSELCharSetInput || selector == gnkCVSSELCharSetApp) {
    return SetCharSet(config, selector, static_cast<u16>(Number(value, 2)));
  }
  if (selector == gnkCVSSELAttributeTexts) {
    return AttributeTextsIn(config, static_cast<const u8*>(value), config->current.attributeTexts);
  }
  // Sized for the 32-byte colour arrays, the largest values that get this far. The 2200 bytes of
  // attribute texts must branch off above, and a new larger raw field would need more room here.
  u8 stored[sizeof(CVSSettings::colours67)];
  if (u32 code = Validate(selector, value, stored, size); code != 0) return code;
  std::memcpy(FieldOf(&config->current, *f), stored, size);
  return 0;
}

u32 Query(const CVSConfig* config, u32 selector, u32 size, void* buffer) {
  if (selector == gnkCVSSELCharSetPlatform) {
    if (size < 2) return gnkCVSErrInvalidBufferSize;
    const u16 set = CVS_SET_QMCS;
    std::memcpy(buffer, &set, 2);
    return 0;
  }
  if (selector == gnkCVSSELUnimplemented) return gnkCVSErrNotImplemented;
  const Field* f = FindField(selector);
  if (f == nullptr) return gnkCVSErrInvalidSelector;
  // FieldOf takes a block that is not const, while the config is const here, so the field is read
  // from a copy.
  CVSSettings copy = config->current;
  const u8* field = FieldOf(&copy, *f);
  if (f->kind == FieldKind::Text) {
    if (selector == gnkCVSSELCountry || selector == gnkCVSSELLanguage) {
      const std::size_t length = ::strnlen(reinterpret_cast<const char*>(field), f->size);
      // The test uses the text's own length, not the field's size: "US" needs 3 bytes and an empty
      // code needs 1.
      if (size < length + 1) return gnkCVSErrInvalidBufferSize;
      std::memcpy(buffer, field, length);
      static_cast<char*>(buffer)[length] = '\0';
      return 0;
    }
    return TextOut(config, field, buffer, size);
  }
  // A larger buffer is accepted, unlike in Set, and just the field's own bytes are written to it.
  if (size < f->size) return gnkCVSErrInvalidBufferSize;
  if (selector == gnkCVSSELAttributeTexts) {
    return AttributeTextsOut(config, field, static_cast<u8*>(buffer));
  }
  std::memcpy(buffer, field, f->size);
  BackTranslate(selector, static_cast<u8*>(buffer));
  return 0;
}

u32 Restore(CVSConfig* config, u32 selector) {
  if (selector == gnkCVSSELAll) {
    // The whole block is replaced first, since both steps below read from current. If country,
    // language and application set match the tables already held, ApplyLocale returns at once. The
    // work path is recomputed even when the locale step fails.
    config->current = config->defaults;
    u32 first = ApplyLocale(config);
    cvsKeepFirst(&first, RecomputeWorkPath(config));
    return first;
  }
  if (selector == gnkCVSSELCharSetPlatform) return gnkCVSErrNoDefault;
  if (selector == gnkCVSSELUnimplemented) return gnkCVSErrNotImplemented;
  const Field* f = FindField(selector);
  if (f == nullptr) return gnkCVSErrInvalidSelector;
  // Leaves before the plain copy below because RetakeAppSet stores the set itself and has to bring
  // the tables into line with it.
  if (selector == gnkCVSSELCharSetApp) return RetakeAppSet(config, config->defaults.appSet);
  // The defaults are already in internal form, so they are copied without validation or
  // renumbering.
  std::memcpy(FieldOf(&config->current, *f), FieldOf(&config->defaults, *f), f->size);
  if (selector == gnkCVSSELCountry || selector == gnkCVSSELLanguage) return ApplyLocale(config);
  if (selector == gnkCVSSELWorkPath) return RecomputeWorkPath(config);
  return 0;
}

}  // namespace

u32 cvsAlignmentToInternal(u32 caller) { return caller <= 4 ? kAlignment[caller] : caller; }
// Searches the table backwards: internal 3 gives caller 2. A value that is not in the table comes
// back unchanged.
u32 cvsAlignmentToCaller(u32 internal) {
  for (u32 i = 0; i < 5; ++i) {
    if (kAlignment[i] == internal) return i;
  }
  return internal;
}
u32 cvsColourToInternal(u32 caller) { return caller <= 15 ? kColour[caller] : caller; }
// The colour table is not its own inverse, so the two directions cannot be swapped: internal 10 is
// caller 1, but caller 10 is internal 3.
u32 cvsColourToCaller(u32 internal) {
  for (u32 i = 0; i < 16; ++i) {
    if (kColour[i] == internal) return i;
  }
  return internal;
}

// The session travels as the argument that InitConfig turns back into a handle, so the new config
// knows its session before it takes any table.
u32 cvsConfigCreate(CVSHANDLE session, CVSHANDLE* rethandle) {
  return cvsObjCreate(CVS_TAG_CONFIG, sizeof(CVSConfig), InitConfig, session, rethandle);
}

u32 cvsConfigDestroy(CVSHANDLE config) {
  return cvsObjDestroy(CVS_TAG_CONFIG, config, FreeConfig, 0);
}

u32 gnCVSQueryConfig(CVSHANDLE session, u32 selector, u32 size, void* buffer) {
  if (session == CVSHANDLE_NONE) return gnkCVSErrInvalidHandle;
  if (buffer == nullptr) return gnkCVSErrInvalidParameter;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSConfig* config = nullptr;
  if (u32 code = LockConfig(session, CVS_LOCK_SHARED, &handle, &config); code != 0) return code;
  // An error from Query does not return early, because the lock still has to be released.
  u32 code = Query(config, selector, size, buffer);
  cvsKeepFirst(&code, cvsObjUnlock(handle, config));
  return code;
}

u32 gnCVSSetConfig(CVSHANDLE session, u32 selector, u32 size, const void* value) {
  if (session == CVSHANDLE_NONE) return gnkCVSErrInvalidHandle;
  if (value == nullptr) return gnkCVSErrInvalidParameter;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSConfig* config = nullptr;
  if (u32 code = LockConfig(session, CVS_LOCK_EXCLUSIVE, &handle, &config); code != 0) {
    return code;
  }
  // Moved before Set runs because a failed set can still have changed something: a new country,
  // for example, stays stored when taking its tables fails.
  ++config->generation;
  u32 code = Set(config, selector, size, value);
  cvsKeepFirst(&code, cvsObjUnlock(handle, config));
  return code;
}

u32 gnCVSSetDefaultConfig(CVSHANDLE session, u32 selector) {
  if (session == CVSHANDLE_NONE) return gnkCVSErrInvalidHandle;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSConfig* config = nullptr;
  if (u32 code = LockConfig(session, CVS_LOCK_EXCLUSIVE, &handle, &config); code != 0) {
    return code;
  }
  ++config->generation;
  u32 code = Restore(config, selector);
  cvsKeepFirst(&code, cvsObjUnlock(handle, config));
  return code;
}

u32 cvsConfigGeneration(CVSHANDLE session, u32* retgeneration) {
  if (session == CVSHANDLE_NONE) return gnkCVSErrInvalidHandle;
  if (retgeneration == nullptr) return gnkCVSErrInvalidParameter;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSConfig* config = nullptr;
  if (u32 code = LockConfig(session, CVS_LOCK_SHARED, &handle, &config); code != 0) return code;
  *retgeneration = config->generation;
  return cvsObjUnlock(handle, config);
}

// A hit needs the same kind, the same generation and exactly the stored length; anything else is a
// success with *retfound false. The generation is handed out on a miss too, because the caller
// needs it for cvsConfigDerivedPut.
u32 cvsConfigDerivedGet(CVSHANDLE session, u32 kind, void* buffer, u32 size, bool* retfound,
                        u32* retgeneration) {
  if (buffer == nullptr || retfound == nullptr || retgeneration == nullptr || kind == 0) {
    return gnkCVSErrInvalidParameter;
  }
  *retfound = false;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSConfig* config = nullptr;
  if (u32 code = LockConfig(session, CVS_LOCK_SHARED, &handle, &config); code != 0) return code;
  *retgeneration = config->generation;
  if (config->derivedKind == kind && config->derivedGeneration == config->generation &&
      config->derivedLength == size) {
    std::memcpy(buffer, config->derived, size);
    *retfound = true;
  }
  return cvsObjUnlock(handle, config);
}

// There is a single slot, so keeping one kind replaces another. The lock is released between get
// and put, so the generation is compared again: if a caller read 7 and a set has since moved it to
// 8, nothing is stored and the call still succeeds.
u32 cvsConfigDerivedPut(CVSHANDLE session, u32 kind, u32 generation, const void* value,
                        u32 size) {
  if (value == nullptr || kind == 0 || size > CVS_DERIVED_BYTES) return gnkCVSErrInvalidParameter;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSConfig* config = nullptr;
  if (u32 code = LockConfig(session, CVS_LOCK_EXCLUSIVE, &handle, &config); code != 0) {
    return code;
  }
  if (config->generation == generation) {
    std::memcpy(config->derived, value, size);
    config->derivedKind = kind;
    config->derivedGeneration = generation;
    config->derivedLength = size;
  }
  return cvsObjUnlock(handle, config);
}

// Gives the internal form: no text translation and no renumbering, so alignment 2 set by a caller
// reads as 3 here. The selector and size are checked before the lock is taken.
u32 cvsConfigGet(CVSHANDLE session, u32 selector, void* buffer, u32 size) {
  if (buffer == nullptr) return gnkCVSErrFailure;
  const Field* f = FindField(selector);
  if (f == nullptr) return gnkCVSErrInvalidSelector;
  if (size < f->size) return gnkCVSErrInvalidBufferSize;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSConfig* config = nullptr;
  if (u32 code = LockConfig(session, CVS_LOCK_SHARED, &handle, &config); code != 0) return code;
  std::memcpy(buffer, FieldOf(&config->current, *f), f->size);
  return cvsObjUnlock(handle, config);
}

// One lock covers the whole copy, so the fields belong together; separate cvsConfigGet calls could
// have a set fall between them.
u32 cvsConfigSnapshot(CVSHANDLE session, CVSSettings* retsettings) {
  if (retsettings == nullptr) return gnkCVSErrFailure;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSConfig* config = nullptr;
  if (u32 code = LockConfig(session, CVS_LOCK_SHARED, &handle, &config); code != 0) return code;
  std::memcpy(static_cast<void*>(retsettings), &config->current, sizeof *retsettings);
  return cvsObjUnlock(handle, config);
}

// For 2-byte fields: a 4-byte field gives a buffer size error in *retcode and 0 as the value.
u16 cvsConfigGetU16(CVSHANDLE session, u32 selector, u32* retcode) {
  u16 value = 0;
  *retcode = cvsConfigGet(session, selector, &value, sizeof value);
  return value;
}

u32 cvsConfigGetU32(CVSHANDLE session, u32 selector, u32* retcode) {
  // Must start at 0, because a 2-byte field is accepted too and fills just the first two bytes.
  u32 value = 0;
  *retcode = cvsConfigGet(session, selector, &value, sizeof value);
  return value;
}

// The buffer must hold CVS_WORK_PATH_BYTES; the full size is passed on, so a shorter buffer would
// not be noticed.
u32 cvsConfigGetWorkPath(CVSHANDLE session, u8* buffer) {
  return cvsConfigGet(session, gnkCVSSELWorkPath, buffer, CVS_WORK_PATH_BYTES);
}
