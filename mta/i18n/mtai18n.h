// Character-set and language library: language sessions, the interface between the library
// and a language (built-in, plug-in library, or language information file), the data pipes
// and memory services handed to languages, header and body conversion between QMCS and the
// character sets of Internet mail, and charset lookup.
//
// Every operation returns an i18n code (MTAi18nE_*, an int: 0 success), never a platform
// status; CHMapI18nError (mta/ch) turns one into a message id. Failures are traced once where
// they arise, with the session's trace flags | SMLS_NORMAL and its task context.
//
// The records crossing the language interface are packed (1-byte alignment) with their fields
// in the fixed order. Where the interface had 4-byte pointer fields they are native pointers
// here (8 bytes on LP64): library and plug-ins are built from this one header, and no record
// holding a pointer is ever stored or shared between processes. The static_asserts below fix
// every offset in terms of sizeof(void*).
//
// A session belongs to one task thread; nothing is locked.
//
// Settings (quillon.ini), read when the built-in language starts (no task links this library yet):
//    SMTP_US_US-ASCII=   charset names, ',' between them, that the built-in language adds as
//                        aliases of US-ASCII
#pragma once

#include <cstddef>
#include <cstdint>

#include "mta/runtime/smls.h"
#include "platform/charset/charset.h"
#include "platform/common/qtypes.h"

struct MTSTABLES;
struct MTAI18NSESSION;
struct MTAI18NPIPE;

// --- i18n codes ---
inline constexpr int MTAi18nE_Success = 0;
inline constexpr int MTAi18nE_DLLOpen = 1;             // plug-in library cannot be loaded
inline constexpr int MTAi18nE_DLLVersion = 2;          // version text of a language init differs
inline constexpr int MTAi18nE_FileOpen = 3;            // file cannot be opened
inline constexpr int MTAi18nE_FileRead = 4;            // file read error
inline constexpr int MTAi18nE_Internal = 5;            // unknown slot kind or encoding, file data
inline constexpr int MTAi18nE_InvCharset = 6;          // invalid charset (no Macintosh table)
inline constexpr int MTAi18nE_DLLNoInit = 7;           // plug-in has no init entry
inline constexpr int MTAi18nE_InvSession = 8;          // invalid session handle
inline constexpr int MTAi18nE_InvLIF = 9;              // invalid language information file
inline constexpr int MTAi18nE_TooManyLangs = 10;       // all slots taken, ninth list entry
inline constexpr int MTAi18nE_NoMemory = 11;           // memory exhausted
inline constexpr int MTAi18nE_UnderConstruction = 12;
inline constexpr int MTAi18nE_UnsupportedCharset = 13; // charset name not found
inline constexpr int MTAi18nE_Undetermined = 14;       // a language does not claim the text
inline constexpr int MTAi18nE_UnsupportedItem = 15;    // unsupported configuration item / property
inline constexpr int MTAi18nE_InvVarName = 16;         // invalid configuration variable name
inline constexpr int MTAi18nE_InvChar = 17;            // invalid character (encoded word, name)
inline constexpr int MTAi18nE_NoStrSession = 18;       // no string session or charset table
inline constexpr int MTAi18nE_ConvError = 19;          // platform conversion error
inline constexpr int MTAi18nE_LIFLanguage = 20;        // the language is an info-file language
inline constexpr int MTAi18nE_UnsupportedFeature = 21; // the language lacks the needed slot
inline constexpr int MTAi18nE_LangNotLoaded = 22;      // language not loaded
inline constexpr int MTAi18nE_InvArgument = 23;        // invalid argument
inline constexpr int MTAi18nE_TooManyFragments = 24;   // too many charset fragments in the body
inline constexpr int MTAi18nE_InvConfig = 25;          // country or language id not 2 characters
inline constexpr int MTAi18nE_BufferTooSmall = 26;     // a plug-in converter's output does not fit

// Version text every language init must be given and must check.
inline constexpr const char* MTAI18N_VERSION = "mtai18n0.0 08/17/95";
// Source unit named in the library's trace lines.
inline constexpr const char* MTAI18N_SOURCE_UNIT = "mta\\i18n_pi.lib\\s\\mtai18n";
// Trace-flag bits every trace of the library carries besides the session's own.
inline constexpr u32 MTAI18N_TRACE_FLAGS = SMLS_NORMAL;

inline constexpr int MTAI18N_MAX_LANGUAGES = 8;       // slots of a session
inline constexpr int MTAI18N_MAX_LISTED = 7;          // languages a list may load
inline constexpr int MTAI18N_MAX_CSTABLES = 64;       // cached platform charset tables
inline constexpr int MTAI18N_GETENV_SIZE = 512;       // buffer of MTAi18nGetEnv

// Platform charset ids the library itself uses.
inline constexpr i32 MTAI18N_CS_QMCS = 256;
inline constexpr i32 MTAI18N_CS_UNICODE = 160;
inline constexpr i32 MTAI18N_CS_US_ASCII = 31;

// Body encodings (MTAI18NCHARSET.bodyEncoding) and header encodings (headerEncoding).
inline constexpr i32 MTAI18N_BODY_NONE = 1;
inline constexpr i32 MTAI18N_BODY_BASE64 = 2;
inline constexpr i32 MTAI18N_BODY_QP = 3;
inline constexpr i32 MTAI18N_BODY_UUENCODE = 4;
inline constexpr i32 MTAI18N_HEADER_NONE = 1;
inline constexpr i32 MTAI18N_HEADER_B = 2;
inline constexpr i32 MTAI18N_HEADER_Q = 3;

// Language kinds (MTAI18NLANGDESC.kind).
inline constexpr i32 MTAI18N_KIND_RESIDENT = 0;  // built in, or a library that stays loaded
inline constexpr i32 MTAI18N_KIND_LIF = 1;       // language information file
inline constexpr i32 MTAI18N_KIND_LIBRARY = 2;   // library freed when the language is unloaded

// Data descriptor kinds.
inline constexpr u16 MTAI18N_DATA_MEMORY = 0;
inline constexpr u16 MTAI18N_DATA_FILE = 1;  // any nonzero kind is a file

#pragma pack(push, 1)

// A charset entry: one row of a language's charset table; every fragment begins with one.
struct MTAI18NCHARSET {
  char name[32];           // as written in MIME and RFC 1522 words, NUL-terminated
  i32 index;              // position in its language's table
  i32 ianaRegistered;     // 1 when registered with IANA
  i32 defined;            // 1 in every table entry; 0 in the unknown-charset entry
  i32 bodyEncoding;       // MTAI18N_BODY_*
  i32 headerEncoding;     // MTAI18N_HEADER_*
  i32 platformCharsetId;  // platform set used for translation (31 = US-ASCII)
  i32 countryCode;        // telephone country code
  char countryID[3];       // "US"
  char languageID[3];      // "en"
  i32 macCharset;         // platform id of the Macintosh set that goes with it
};

// One run of text in one charset.
struct MTAI18NFRAGMENT {
  MTAI18NCHARSET charset;
  i32 languageIndex;      // slot of the language that claimed it, -1 for none
  i32 offset;             // byte offset in the whole input
  i32 length;             // byte length; 0 = to the end of the input (header scanners)
  MTAI18NFRAGMENT* prev;   // header division lists only, else null
  MTAI18NFRAGMENT* next;   // null at the end
};

// Data handed to the library or to a data pipe.
struct MTAI18NDATADESC {
  u16 kind;               // MTAI18N_DATA_MEMORY, else a file
  u32 length;            // bytes of memory data; an output pipe keeps it current
  void* data;              // the memory data, or the file path (char*) of a file
};

// Value of the "defaultCharset" and "defaultHeaderCharset" properties.
struct MTAI18NCHARSETPROP {
  const char* name;
  i32 platformCharsetId;
};

// A run-time converter a language offers for a network charset (inbound side):
// (session, input text (NUL-terminated), its length, output buffer, output size,
// out output length (may be null)) -> i18n code.
using MTAI18NCONVERTER = int (*)(MTAI18NSESSION* session, const char* in, i32 length, char* out,
                                 i32 out_size, i32* out_length);

// --- The 15 services a session hands to every language, in this order ---
struct MTAI18NSERVICES {
  // 0 when equal without regard to ASCII case, else the difference of the first differing
  // lower-cased bytes.
  int (*strCmpi)(const char* a, const char* b);
  // 0 with a new 512-byte buffer (free with MTAi18nFree) holding the variable's value; 16 when
  // absent (*value null); 11 without memory.
  int (*getEnv)(const char* name, char** value);
  int (*dpOpen)(MTAI18NDATADESC* desc, MTAI18NPIPE** pipe);    // input pipe; 3, 11
  int (*dpWOpen)(MTAI18NDATADESC* desc, MTAI18NPIPE** pipe);   // output pipe; 3, 11
  int (*dpClose)(MTAI18NPIPE* pipe);
  int (*dpWClose)(MTAI18NPIPE* pipe, int delete_output);
  i32 (*dpRead)(char* buffer, i32 size, MTAI18NPIPE* pipe);  // at most size - 1 bytes
  i32 (*dpReadUntil)(MTAI18NPIPE* pipe, char** text, const char* delimiter, i32 delimiter_length);
  i32 (*dpReadString)(MTAI18NPIPE* pipe, char** text);
  int (*dpWrite)(MTAI18NPIPE* pipe, const void* bytes, i32 count);
  int (*dpWriteBytes)(MTAI18NPIPE* pipe, const void* bytes, i32 count);
  int (*dpSeek)(MTAI18NPIPE* pipe, i32 offset, int whence);  // 0 start, 1 current, 2 end
  i32 (*dpTell)(MTAI18NPIPE* pipe);
  int (*dpEof)(MTAI18NPIPE* pipe);                            // nonzero at the end of the data
  // (text, length, country code, language id (may be null), out platform set id): 31 for text
  // of TAB and 0x20-0x7F only; otherwise the platform's detection; 14 when it fails.
  int (*detectPlatformCS)(const char* text, i32 length, i32 country_code,
                          const char* language_id, i32* platform_id);
};

// --- The slots a language fills; a null slot is not offered ---
struct MTAI18NLANGDESC {
  char code[16];           // language code, NUL-terminated ("us", "jp" ...)
  i32 kind;               // MTAI18N_KIND_*
  void* libraryHandle;     // set by the loader after a successful init
  void* context;           // the language's own state, first argument of every slot
  int (*setProperty)(void* ctx, const char* name, const void* value);   // 15 unknown name
  int (*getProperty)(void* ctx, const char* name, void* out);           // 15 unknown name
  int (*destroyLanguage)(void* ctx);
  int (*getDefaultCharset)(void* ctx, MTAI18NCHARSET* out);
  // Claims a whole inbound body (network set); 14 when not claimed.
  int (*detectBodyCharset)(void* ctx, MTAI18NDATADESC* body, MTAI18NCHARSET* out);
  int (*findCharsetByName)(void* ctx, const char* name, MTAI18NCHARSET* out);  // 13 absent
  // Claims the run of an outbound QMCS body at offset: fills charset, offset and length and
  // clears the links; 14 when not claimed.
  int (*detectTextCharset)(void* ctx, const MTAI18NDATADESC* body, i32 offset,
                           MTAI18NFRAGMENT* out);
  // Claims the run at *cursor of NUL-terminated outbound QMCS header text: fills the charset
  // and the length (0 = to the end of the text) and moves *cursor behind the run; 14 when
  // not claimed.
  int (*scanFragment)(void* ctx, const char** cursor, MTAI18NFRAGMENT* out);
  // The same for undecoded inbound header text in a network set.
  int (*scanRun)(void* ctx, const char** cursor, MTAI18NFRAGMENT* out);
  // How many bytes of text fit from column to fold_column in the charset's header encoding;
  // with force a line that takes nothing still takes a minimum.
  int (*encodedLength)(void* ctx, i32 slot_index, const MTAI18NCHARSET* charset, i32 column,
                       i32 fold_column, const char* text, i32* count, i32 force);
  // QMCS -> a charset the platform has no table for, and back. 13 when not the language's
  // charset, 26 when the output (NUL-terminated, length below size - 1) does not fit.
  int (*extraConverter1)(void* ctx, const MTAI18NCHARSET* charset, const char* text,
                         i32 length, char* out, i32 out_size, i32* out_length);
  int (*extraConverter2)(void* ctx, const MTAI18NCHARSET* charset, const char* text,
                         i32 length, char* out, i32 out_size, i32* out_length);
  // A run-time converter for a named network charset; 13 when none.
  int (*getConverter)(void* ctx, MTAI18NCONVERTER* converter, i32* flags,
                      const char* charset_name, i32* target_platform_id);
};

// Init entry of a language: the built-in MTAi18nInit_us, and "MTAi18nInit_<code>" exported
// (extern "C") by a plug-in library libxlang<code>.so. 2 unless version is MTAI18N_VERSION.
using MTAI18NINITFN = int (*)(MTAI18NSESSION* session, i32 slot_index, MTAI18NLANGDESC* desc,
                              MTAI18NSERVICES* services, const char* version);

// A session slot: the language's descriptor, or for an info-file language its code, kind and
// single charset entry (both begin with code and kind).
struct MTAI18NLIFLANG {
  char code[16];
  i32 kind;               // MTAI18N_KIND_LIF
  MTAI18NCHARSET charset;
};
#pragma pack(pop)

union MTAI18NLANGSLOT {
  MTAI18NLANGDESC desc;
  MTAI18NLIFLANG lif;
};

struct MTAI18NCSTABLE {
  i32 platformCharsetId;
  CSTableId handle;
};

// A language session. Callers treat it as an opaque handle except the fields the inbound
// helpers read (languageCount, languages, the string sessions, bodyLineDelimiter,
// charsetAutoDetect, logContext, traceFlags).
struct MTAI18NSESSION {
  i32 languageCount;                           // loaded languages, slots 0 .. count - 1
  MTAI18NLANGSLOT languages[MTAI18N_MAX_LANGUAGES];
  i32 csTableCount;
  MTAI18NCSTABLE csTables[MTAI18N_MAX_CSTABLES];
  CSTableId unicodeStrSession;              // set 160 for the session's locale
  CSTableId qmcsStrSession;                 // set 256 for the session's locale
  char version[20];                             // MTAI18N_VERSION while valid
  i32 bodyFoldColumn;                          // 75
  i32 headerFoldColumn;                        // 75
  i32 headerResetColumn;                       // 8
  char bodyLineDelimiter[16];                   // "\r\n"
  char headerLineDelimiter[16];                 // "\r\n\t"
  i32 charsetAutoDetect;                       // 1
  i32 outboundBodyFragments;                   // 128; 0 or less: no limit
  MTSTABLES* mtsHndl;                           // may be null
  MTAI18NSERVICES services;
  i32 logContext;
  u32 traceFlags;
};

// Context of the built-in language (and of the plug-ins that share its frame functions).
struct MTAI18NLANGCTX {
  i32 bodyDefault;        // index of the body default entry
  i32 headerDefault;      // index of the header default entry
  i32 slotIndex;
  i32 charsetCount;
  MTAI18NCHARSET* charsets;
  MTAI18NSERVICES services;
};

// One parsed entry of a language list.
struct MTAI18NLANGENTRY {
  char name[16];           // code, or "@" and an info-file name
  char defaultCharset[32]; // "" = not given
  char headerCharset[32];
  i32 bodyEncoding;       // 0 = not given
  i32 headerEncoding;
  i32 countryCode;
  char countryID[3];
  char languageID[3];
  i32 gnSTRID;
  i32 macCharset;
};

// Layout checks (P = pointer size).
inline constexpr std::size_t MTAI18N_P = sizeof(void*);
static_assert(sizeof(MTAI18NCHARSET) == 70);
static_assert(offsetof(MTAI18NCHARSET, index) == 32);
static_assert(offsetof(MTAI18NCHARSET, ianaRegistered) == 36);
static_assert(offsetof(MTAI18NCHARSET, defined) == 40);
static_assert(offsetof(MTAI18NCHARSET, bodyEncoding) == 44);
static_assert(offsetof(MTAI18NCHARSET, headerEncoding) == 48);
static_assert(offsetof(MTAI18NCHARSET, platformCharsetId) == 52);
static_assert(offsetof(MTAI18NCHARSET, countryCode) == 56);
static_assert(offsetof(MTAI18NCHARSET, countryID) == 60);
static_assert(offsetof(MTAI18NCHARSET, languageID) == 63);
static_assert(offsetof(MTAI18NCHARSET, macCharset) == 66);
static_assert(offsetof(MTAI18NFRAGMENT, languageIndex) == 70);
static_assert(offsetof(MTAI18NFRAGMENT, offset) == 74);
static_assert(offsetof(MTAI18NFRAGMENT, length) == 78);
static_assert(offsetof(MTAI18NFRAGMENT, prev) == 82);
static_assert(offsetof(MTAI18NFRAGMENT, next) == 82 + MTAI18N_P);
static_assert(sizeof(MTAI18NFRAGMENT) == 82 + 2 * MTAI18N_P);  // 90 with 4-byte pointers
static_assert(offsetof(MTAI18NDATADESC, length) == 2);
static_assert(offsetof(MTAI18NDATADESC, data) == 6);
static_assert(sizeof(MTAI18NDATADESC) == 6 + MTAI18N_P);         // 10 with 4-byte pointers
static_assert(sizeof(MTAI18NCHARSETPROP) == MTAI18N_P + 4);
static_assert(offsetof(MTAI18NLANGDESC, kind) == 16);
static_assert(offsetof(MTAI18NLANGDESC, libraryHandle) == 20);
static_assert(offsetof(MTAI18NLANGDESC, context) == 20 + MTAI18N_P);
static_assert(offsetof(MTAI18NLANGDESC, setProperty) == 20 + 2 * MTAI18N_P);
static_assert(offsetof(MTAI18NLANGDESC, getConverter) == 20 + 14 * MTAI18N_P);
static_assert(sizeof(MTAI18NLANGDESC) == 20 + 15 * MTAI18N_P);   // 80 with 4-byte pointers
static_assert(sizeof(MTAI18NSERVICES) == 15 * MTAI18N_P);        // 60 with 4-byte pointers
static_assert(offsetof(MTAI18NLIFLANG, charset) == 20);
static_assert(sizeof(MTAI18NLIFLANG) == 90);
static_assert(offsetof(MTAI18NSESSION, languageCount) == 0);

// --- Sessions ---

// A new session (no languages yet) with the defaults. 0, or 11. While a session is open the
// address parser's phrase and comment hooks (MTAi18nSetParserHooks) are installed; closing
// the last one removes them.
int MTAi18nOpen(MTAI18NSESSION** session, i32 log_context, u32 trace_flags);
// Unloads the languages, releases tables and string sessions, frees the session. First error.
int MTAi18nClose(MTAI18NSESSION* session);
// Closes every session still open in the process and removes the parser's hooks (tests).
void MTAi18nResetSessions();
// Sets a parameter: ":code:param" a property of a loaded language; "languages" (a list text
// or null) the load sequence; else "bodyFoldColumn", "headerFoldColumn", "headerResetColumn",
// "outboundBodyFragments" (decimal texts), "bodyLineDelimiter", "headerLineDelimiter" (texts),
// "charsetAutoDetect" (i32*), "mtsHndl" (MTSTABLES*).
int MTAi18nConfig(MTAI18NSESSION* session, const char* name, const void* value);
// Reads a parameter: ":code:param" a property of a loaded language; else "defaultCharset"
// (MTAI18NCHARSET), "CountryCode" (i32), "CountryID", "LanguageId" (char[3]), "gnSTRID",
// "forceFoldLines" (i32) from the language in slot 0. The language's own code when it fails.
int MTAi18nQuery(MTAI18NSESSION* session, const char* name, void* out);
// 0 for a valid session, else traced and 8.
int validateSessionHandle(MTAI18NSESSION* session);

int configure(MTAI18NSESSION* session, const char* name, const void* value);
int query(MTAI18NSESSION* session, const char* name, void* out);
// ":code:param" -> code (at most 15 characters) and param; otherwise code "" and the name.
// param points into name. 16 without a closing ':', or a code of 16 or more characters.
int parseParameterName(const char* name, char* lang, const char** param);
int I18nConfigLang(MTAI18NSESSION* session, const char* lang, const char* param,
                   const void* value);
int I18nQueryLang(MTAI18NSESSION* session, const char* lang, const char* param, void* out);
// Parses a language list into at most 8 entries (17, 10) and loads them in order.
int I18nLoadListedLibraries(MTAI18NSESSION* session, const char* list);
int I18nParseLanguageList(const char* list, MTAI18NLANGENTRY* entries, int* count);
// Releases the string sessions and every cached charset table.
int closegnTable(MTAI18NSESSION* session);
// Opens the string sessions for the locale of the language in slot 0.
int gnSTROpenStrSession(MTAI18NSESSION* session);
// The locale (country then language, 4 characters + NUL) from the language in slot 0. 25.
int I18nSessionLocale(MTAI18NSESSION* session, char* locale);

// --- Loading ---

int I18nLoadLanguage(MTAI18NSESSION* session, const MTAI18NLANGENTRY* entry);
// The built-in language into the next slot, unless one is loaded already (then 0).
int I18nLoadDefaultLanguage(MTAI18NSESSION* session);
int I18nLoadBuiltinLanguage(MTAI18NSESSION* session, i32 slot_index, int builtin_index);
// dlopen of <program directory>/libxlang<code>.so; codes of 1 to 15 letters and digits only.
int I18nLoadLanguageModule(MTAI18NSESSION* session, i32 slot_index, const char* code);
// Reads "xlang<name>.lif" from the data directory into the slot.
int I18nReadLanguageInfo(MTAI18NSESSION* session, i32 slot_index, const char* name);
int I18nUnloadLanguages(MTAI18NSESSION* session);
int I18nIsLanguageLoaded(MTAI18NSESSION* session, const char* name, QBOOL* loaded);
// Where plug-ins are loaded from (the program directory) and .lif files are read from (the
// data directory); tests may point them elsewhere. An empty text restores the default.
void I18nSetPluginDirectory(const char* dir);
void I18nSetLanguageInfoDirectory(const char* dir);

// --- Memory and services ---

// size bytes of platform memory, retried up to 100 times 500 ms apart; null when it fails.
void* MTAi18nMalloc(u16 tag, std::size_t size);
void MTAi18nFree(u16 tag, void* block);
// Number of MTAi18nMalloc failures a test wants before allocations succeed again (0 = none),
// and the wait between tries in ms (default 500).
void MTAi18nSetAllocFailures(int count);
void MTAi18nSetAllocRetryWait(int milliseconds);

int MTAi18nStrCmpi(const char* a, const char* b);
int MTAi18nGetEnv(const char* name, char** value);
int MTAi18nDPOpen(MTAI18NDATADESC* desc, MTAI18NPIPE** pipe);
int MTAi18nDPWOpen(MTAI18NDATADESC* desc, MTAI18NPIPE** pipe);
int MTAi18nDPClose(MTAI18NPIPE* pipe);
int MTAi18nDPWClose(MTAI18NPIPE* pipe, int delete_output);
i32 MTAi18nDPRead(char* buffer, i32 size, MTAI18NPIPE* pipe);
i32 MTAi18nDPReadUntil(MTAI18NPIPE* pipe, char** text, const char* delimiter,
                        i32 delimiter_length);
i32 MTAi18nDPReadString(MTAI18NPIPE* pipe, char** text);
int MTAi18nDPWrite(MTAI18NPIPE* pipe, const void* bytes, i32 count);
int MTAi18nDPWriteBytes(MTAI18NPIPE* pipe, const void* bytes, i32 count);
int MTAi18nDPSeek(MTAI18NPIPE* pipe, i32 offset, int whence);
i32 MTAi18nDPTell(MTAI18NPIPE* pipe);
int MTAi18nDPEof(MTAI18NPIPE* pipe);
int MTAi18nDetectPlatformCS(const char* text, i32 length, i32 country_code,
                            const char* language_id, i32* platform_id);

// --- Header conversion (RFC 1522 encoded words) ---

// MTAi18nProcOutboundHeader modes.
inline constexpr i32 MTAI18N_HEADER_COMMENTS = 0;  // encode comment contents only
inline constexpr i32 MTAI18N_HEADER_WHOLE = 1;     // divide, encode and fold the whole text
inline constexpr i32 MTAI18N_HEADER_PHRASE = 2;    // the whole text is one phrase: encoded
                                                     // words keep to the phrase-safe characters
// QMCS header text -> 7-bit header text in *out (free with MTAi18nFree), starting at column;
// encode 0: no run is encoded.
int MTAi18nProcOutboundHeader(MTAI18NSESSION* session, const char* text, char** out,
                              i32 column, i32 encode, i32 whole);
// Network header text with encoded words -> QMCS in *out (free with MTAi18nFree); null or
// empty text: *out null and 0.
int MTAi18nProcInboundHeader(MTAI18NSESSION* session, const char* text, char** out);

// --- Body conversion, charset lookup, translation ---

// Divides a QMCS body into charset fragments (*list: null for an empty body); free the list
// with MTAi18nFreeFragments.
int MTAi18nProcOutboundBody(MTAI18NSESSION* session, const MTAI18NDATADESC* body,
                            MTAI18NFRAGMENT** list);
int I18nDivideOutboundBody(MTAI18NSESSION* session, const MTAI18NDATADESC* body,
                           MTAI18NFRAGMENT** list);
void MTAi18nFreeFragments(MTAI18NFRAGMENT* list);
// QMCS memory data -> the target charset into a new memory descriptor (data freed with
// MTAi18nFree). 5 for file data.
int MTAi18nConvertQMCSToNet(MTAI18NSESSION* session, const MTAI18NDATADESC* in,
                            MTAI18NDATADESC* out, const MTAI18NCHARSET* target);
// The same on a plain text: *result (free with MTAi18nFree) and its length.
int MTAi18nConvertQMCSToNet(MTAI18NSESSION* session, const char* text, i32 length,
                            char** result, i32* result_length, const MTAI18NCHARSET* target);
// QMCS memory data -> the Macintosh set named by target->macCharset. 5 for file data.
int MTAi18nConvertQMCSToMacChar(MTAI18NSESSION* session, const MTAI18NDATADESC* in,
                                MTAI18NDATADESC* out, const MTAI18NCHARSET* target);
// Macintosh-set memory data (the set named by source->macCharset) -> QMCS. 5 for file data.
int MTAi18nConvertMacCharToQMCS(MTAI18NSESSION* session, const MTAI18NDATADESC* in,
                                MTAI18NDATADESC* out, const MTAI18NCHARSET* source);
// The translations themselves; results are NUL-terminated, freed with MTAi18nFree.
int I18nConvertQMCSToNet(MTAI18NSESSION* session, const MTAI18NCHARSET* charset,
                         const char* text, i32 length, char** result, i32* result_length);
int I18nConvertNetToQMCS(MTAI18NSESSION* session, const MTAI18NCHARSET* charset,
                         const char* text, i32 length, char** result, i32* result_length);
int I18nConvertQMCSToMacChar(MTAI18NSESSION* session, i32 mac_charset, const char* text,
                             i32 length, char** result, i32* result_length);
// 18 when the Macintosh set has no table.
int I18nConvertMacCharToQMCS(MTAI18NSESSION* session, i32 mac_charset, const char* text,
                             i32 length, char** result, i32* result_length);
// The session's table for a platform set, loaded once and cached; CS_NO_TABLE when it cannot
// be had.
CSTableId I18nGetCSTable(MTAI18NSESSION* session, i32 platform_id);
// The entry of a charset name: MTA tables first, then every loaded language. name is
// lower-cased in place. 0 or 13.
int I18nFindCharset(MTAI18NSESSION* session, char* name, MTAI18NCHARSET* out);
// The body default charset of the language in slot 0. 15, 5, or 14 with no language.
int I18nGetDefaultCharsetInfo(MTAI18NSESSION* session, MTAI18NCHARSET* out);
// Maps a fragment's charset through the MTA tables' Charset table (name lower-cased).
void I18nMapFragmentCharset(MTAI18NSESSION* session, MTAI18NCHARSET* charset);
// The first run-time converter a loaded language offers for the charset name; 13 when none.
int I18nGetDelegateCvtr(MTAI18NSESSION* session, MTAI18NCONVERTER* converter, i32* flags,
                        const char* charset_name, i32* target_platform_id);
// The unknown-charset entry (text no language claims).
void I18nUnknownCharset(MTAI18NCHARSET* out);

// --- The inbound side: the charset of a text, and texts into QMCS ---

// The charset of an inbound text. A named, nonempty charset the MTA tables or a language know
// is taken; otherwise, with "charsetAutoDetect" on, the text is detected (I18nDetectCS), else
// the default of the session's languages (its failure is traced; still 0). A named but empty
// charset is detected only when "charsetAutoDetect" is exactly 1, else *out stays as it was.
// No charset named: detected or the default, as for an unknown name. 8, or I18nDetectCS's code.
int MTAi18nDetectCharset(MTAI18NSESSION* session, int charset_named, const char* name,
                         MTAI18NDATADESC* text, MTAI18NCHARSET* out);
// Detection through the language in slot 0: its detection slot, or its default charset when
// the slot is absent or declines; an info-file language gives its one charset. 14 with no
// language, 5 for a slot of unknown kind.
int I18nDetectCS(MTAI18NSESSION* session, MTAI18NDATADESC* text, MTAI18NCHARSET* out);
// Network text (in) -> QMCS (out, an output pipe's descriptor: memory data is freed with
// MTAi18nFree), converted piece by piece, each up to and including the session's body line
// delimiter. On a failure the output is deleted and the code returned.
int MTAi18nConvertNetToQMCS(MTAI18NSESSION* session, MTAI18NDATADESC* in, MTAI18NDATADESC* out,
                            const MTAI18NCHARSET* charset);
// The same through the run-time converter the first language offers for charset_name
// (I18nGetDelegateCvtr), piece by piece up to and including each CR LF; *target_platform_id
// becomes the platform set of the output. 13 when no language offers one; 11, or the
// converter's code, with the output deleted.
int MTAi18nConvertWithDelegate(MTAI18NSESSION* session, MTAI18NDATADESC* in, MTAI18NDATADESC* out,
                               const char* charset_name, i32* target_platform_id);

// Traces a failure of the session once (flags | SMLS_NORMAL, the session's context).
void I18nTraceError(const MTAI18NSESSION* session, int code, const char* what, int line);

// --- The built-in US-ASCII language and the frame functions plug-ins share ---

int MTAi18nInit_us(MTAI18NSESSION* session, i32 slot_index, MTAI18NLANGDESC* desc,
                   MTAI18NSERVICES* services, const char* version);
int LangSetProperty(void* ctx, const char* name, const void* value);
int LangGetProperty(void* ctx, const char* name, void* out);
int LangGetDefaultCharset(void* ctx, MTAI18NCHARSET* out);
int LangFindCharsetByName(void* ctx, const char* name, MTAI18NCHARSET* out);
int LangDestroyLanguage(void* ctx);
int LangParseCharsetList(MTAI18NLANGCTX* ctx, const char* variable, i32 base_index);
int LangAddCharset(MTAI18NLANGCTX* ctx, const char* name, i32 base_index);
